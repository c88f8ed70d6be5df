// Runs the standalone folder server (http_test_server) as a child process for one test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// Starts `program` with `args`, reads the "port N" line it prints and stops it
// (SIGTERM, then waits) when destroyed. port() is 0 when it did not start.
class HttpTestServerProcess {
 public:
  HttpTestServerProcess(const std::string& program, const std::vector<std::string>& args);
  ~HttpTestServerProcess();
  HttpTestServerProcess(const HttpTestServerProcess&) = delete;
  HttpTestServerProcess& operator=(const HttpTestServerProcess&) = delete;

  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace test
