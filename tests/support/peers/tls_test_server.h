// A small local TLS echo server on 127.0.0.1 (ephemeral port, real OpenSSL) for tests of TLS clients.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pki/test_pki.h"

namespace test {

// Serves one connection at a time: TLS handshake with the given certificate,
// then echoes every byte it receives until the client closes, then sends
// close_notify. Starts listening in the constructor, stops in Stop() or the
// destructor.
class TlsTestServer {
 public:
  struct Options {
    const TestCert* leaf = nullptr;            // certificate and key served
    std::vector<const TestCert*> extraChain;   // sent after the leaf, in this order
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
  };

  // What one connection saw.
  struct Connection {
    bool handshakeOk = false;
    int version = 0;          // negotiated protocol (TLS1_2_VERSION, ...)
    std::string serverName;   // SNI host name sent by the client
    std::string received;     // plaintext received (and echoed)
  };

  explicit TlsTestServer(const Options& options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }

  // Waits up to 10 s for the next finished connection; aborts the test
  // program when none finishes in time.
  Connection WaitForConnection();

  void Stop();

 private:
  void Run();
  void Serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Connection> finished_;
};

}  // namespace test
