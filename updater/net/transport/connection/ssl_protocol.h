// CSslProtocol: a TLS client session of the updater's TLS layer over a CTcpProtocol connection.
#pragma once

#include <cstdint>

#include "common/net/tls/ssl_stream.h"
#include "updater/net/transport/connection/tcp_protocol.h"

// Ciphertext moves between the socket and the session's memory buffers in
// blocks of kBlockSize, through one buffer that lives as long as the
// protocol. While the tunnel byte is set (a proxy's CONNECT exchange) bytes
// pass unencrypted.
class CSslProtocol : public CTcpProtocol {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;

  // Initialises the process's TLS layer when it holds no function table.
  CSslProtocol();
  // Frees the session, then closes as TCP.
  ~CSslProtocol() override;

  // 8464 without the TLS layer; the TCP results; 8465 when no session can be
  // created or started (for one, without a verify callback: peer checks are
  // never left out). The handshake runs with the first Send.
  [[nodiscard]] int32_t Connect(const char* host, uint32_t port, const char* serverName) override;
  int32_t Close() override;
  // Encrypts and sends; -1 when the handshake fails (a refused certificate included).
  [[nodiscard]] int64_t Send(const void* data, size_t length, int32_t timeoutSeconds) override;
  // Decrypted bytes; 0 when the peer sent close_notify or closed the socket.
  // Records that carry no application data (TLS 1.3 tickets) are read past.
  [[nodiscard]] int64_t Recv(void* buffer, size_t size, int32_t timeoutSeconds) override;
  void SetVerifyCallback(SslVerifyCallbackFn callback, void* context) override;

  // Drives the handshake to its end; false on any failure.
  [[nodiscard]] bool Handshake(int32_t timeoutSeconds);

 private:
  void FreeSession();
  // Sends every waiting ciphertext byte; false on a send failure.
  bool Flush(uint8_t* block, int32_t timeoutMs);
  // The ciphertext block, made on first use; null when memory runs out.
  uint8_t* Block();

  SslSession* session_ = nullptr;
  SslVerifyCallbackFn verify_ = nullptr;
  void* verifyContext_ = nullptr;
  uint8_t* block_ = nullptr;
};
