// Test helper: moves a TLS session's ciphertext over a TCP connection to 127.0.0.1, as a transport does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/tls/ssl_stream.h"

namespace test {

class TlsClientPump {
 public:
  TlsClientPump() = default;
  ~TlsClientPump();
  TlsClientPump(const TlsClientPump&) = delete;
  TlsClientPump& operator=(const TlsClientPump&) = delete;

  // Connects to 127.0.0.1:port; false when that fails.
  bool Connect(uint16_t port);

  // Starts the session and exchanges handshake messages until it is finished.
  // Returns 0, the first failing result of the session, or -1 when the
  // connection failed or closed.
  int32_t Handshake(SslSession* session);

  // Sends everything the session has waiting; false when sending failed.
  bool Flush(SslSession* session);

  // Encrypts and sends text; returns the session's result or -1.
  int32_t Send(SslSession* session, const std::string& text);

  // Receives until n decrypted bytes are ready and reads them. Every result of
  // the feeds on the way is appended to feedResults. Empty when the
  // connection ended first or a feed failed.
  std::string Receive(SslSession* session, size_t n, std::vector<int32_t>* feedResults);

  void Close();

 private:
  int fd_ = -1;
};

}  // namespace test
