// IProtocol: the byte stream (plain TCP or TLS) under the updater's HTTP transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/net/tls/ssl_stream.h"

// Time-outs are in seconds. Results are the updater's codes (0 success) for
// Connect, byte counts or -1 (0: the peer closed) for Send and Recv.
class IProtocol {
 public:
  virtual ~IProtocol() = default;

  // Opens a connection to host ("name", "a.b.c.d" or "[v6]"; brackets are
  // removed) and port; serverName is what a TLS session names and checks.
  [[nodiscard]] virtual int32_t Connect(const char* host, uint32_t port, const char* serverName) = 0;
  // Ends the connection; always 0.
  virtual int32_t Close() = 0;
  // Sends all length bytes within the time-out: length, or -1.
  [[nodiscard]] virtual int64_t Send(const void* data, size_t length, int32_t timeoutSeconds) = 0;
  // Receives up to size bytes: the count, 0 when the peer closed, -1 on
  // failure or time-out.
  [[nodiscard]] virtual int64_t Recv(void* buffer, size_t size, int32_t timeoutSeconds) = 0;
  // Shuts both directions of a connected socket down.
  virtual void Shutdown() = 0;
  virtual bool IsConnected() const = 0;
  // The certificate decision for later TLS sessions (ignored by plain TCP).
  virtual void SetVerifyCallback(SslVerifyCallbackFn callback, void* context) = 0;
};
