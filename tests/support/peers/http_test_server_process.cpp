// Runs the standalone folder server as a child process for one test.
#include "tests/support/peers/http_test_server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace test {

// Starts program with args as a child whose stdout is piped back, then reads its first output,
// "port <n>", to learn the port; when pipe, fork or fdopen fails, or the text does not parse or
// exceeds 65535, port_ is not set here.
HttpTestServerProcess::HttpTestServerProcess(const std::string& program,
                                             const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the parent's copied atexit handlers and buffers.
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  FILE* lines = fdopen(out[0], "r");
  if (lines == nullptr) {
    close(out[0]);
    return;
  }
  unsigned port = 0;
  if (std::fscanf(lines, "port %u", &port) == 1 && port <= 65535) port_ = static_cast<uint16_t>(port);
  std::fclose(lines);
}

HttpTestServerProcess::~HttpTestServerProcess() {
  if (pid_ > 0) {
    // SIGTERM, then a blocking waitpid, so the child is reaped before the destructor returns.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace test
