// A small local TLS echo server on 127.0.0.1 for tests of TLS clients.
#include "tests/support/peers/tls_test_server.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace test {
namespace {

// Any setup or wait failure ends the whole test program at once, so callers below never check a
// result after calling it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "TLS test server: %s failed\n", what);
  std::abort();
}

}  // namespace

// Builds the TLS context from the options first, then a loopback listening socket; any failure
// aborts through Fail.
TlsTestServer::TlsTestServer(const Options& options) {
  if (options.leaf == nullptr) Fail("finding a certificate in the options");
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) Fail("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx_, options.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_, options.maxVersion) != 1) {
    Fail("setting the protocol range");
  }
  if (SSL_CTX_use_certificate(ctx_, options.leaf->cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, options.leaf->key()) != 1) {
    Fail("loading the certificate");
  }
  // SSL_CTX_add1_chain_cert takes its own reference, so the TestCert objects keep their
  // certificates; they are sent after the leaf in vector order.
  for (const TestCert* extra : options.extraChain) {
    if (SSL_CTX_add1_chain_cert(ctx_, extra->cert()) != 1) Fail("adding a chain certificate");
  }

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back the one chosen.
  address.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("bind");
  if (listen(listenFd_, 8) != 0) Fail("listen");
  socklen_t length = sizeof(address);
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, after ctx_, listenFd_ and port_ are all set, because Run and Serve use
  // them.
  thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  // Stop joins the serving thread before the context is freed, since Serve may still be using
  // ctx_.
  Stop();
  SSL_CTX_free(ctx_);
}

void TlsTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call, such as the destructor after an explicit Stop, returns here and does nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes the blocked accept.
  shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, so the thread never calls accept4 on a descriptor that could
  // already be reused.
  close(listenFd_);
}

void TlsTestServer::Run() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // After shutdown, accept4 fails and the stopping flag ends the loop; other accept errors are
    // retried.
    if (fd < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      continue;
    }
    // Connections are served one at a time on this thread, so a second client waits in the backlog
    // until the first is done.
    Serve(fd);
    close(fd);
  }
}

void TlsTestServer::Serve(int fd) {
  // A client that stops talking must not hang the test program.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

  Connection connection;
  SSL* ssl = SSL_new(ctx_);
  // A failed handshake skips the echo loop, but the connection is still recorded below with
  // handshakeOk false.
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    connection.handshakeOk = true;
    connection.version = SSL_version(ssl);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) connection.serverName = name;
    char buffer[4096];
    for (;;) {
      int n = SSL_read(ssl, buffer, sizeof(buffer));
      // Zero or negative covers close_notify, a plain close and the 5 s receive timeout alike.
      if (n <= 0) break;
      connection.received.append(buffer, static_cast<size_t>(n));
      if (SSL_write(ssl, buffer, n) != n) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue so errors of one connection are not left behind for
  // the next.
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.push_back(connection);
  done_.notify_all();
}

TlsTestServer::Connection TlsTestServer::WaitForConnection() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Results come out in the order the connections finished.
  if (!done_.wait_for(lock, std::chrono::seconds(10), [this] { return !finished_.empty(); })) {
    Fail("waiting for a connection");
  }
  Connection connection = finished_.front();
  finished_.pop_front();
  return connection;
}

}  // namespace test
