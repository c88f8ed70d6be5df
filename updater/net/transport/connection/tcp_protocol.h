// CTcpProtocol: a plain TCP connection with resolve and connect retries, per-call time-outs and a cached address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/platform/os/os_socket.h"
#include "updater/net/transport/connection/protocol.h"

class CTcpProtocol : public IProtocol {
 public:
  // Name resolution (OsResolveAddress by default); returns a list the
  // protocol frees, or null.
  using Resolver = std::function<OsAddress*(const char* host, int32_t port, uint32_t flags)>;
  // The pause between retries, in milliseconds (OsSleep by default).
  using Sleeper = std::function<void(int32_t ms)>;

  // Pause before each resolve or connect retry.
  static constexpr int32_t kRetryPauseMs = 1000;
  // Retries after a failed resolution, and connect retries per address.
  static constexpr int kResolveRetries = 5;
  static constexpr int kConnectRetries = 3;
  static constexpr int32_t kConnectTimeoutMs = 60000;

  CTcpProtocol();
  // Closes an open socket and frees the cached addresses.
  ~CTcpProtocol() override;
  CTcpProtocol(const CTcpProtocol&) = delete;
  CTcpProtocol& operator=(const CTcpProtocol&) = delete;

  // 0, 12547 when the host does not resolve (after the retries, or earlier
  // when the cancel byte is set), 8449 when no address accepts a connection.
  // Starts from the cached addresses when there are any.
  [[nodiscard]] int32_t Connect(const char* host, uint32_t port, const char* serverName) override;
  int32_t Close() override;
  [[nodiscard]] int64_t Send(const void* data, size_t length, int32_t timeoutSeconds) override;
  [[nodiscard]] int64_t Recv(void* buffer, size_t size, int32_t timeoutSeconds) override;
  void Shutdown() override;
  bool IsConnected() const override { return connected_ != 0; }
  void SetVerifyCallback(SslVerifyCallbackFn, void*) override {}

  // Forgets the cached addresses (the socket stays open).
  void FreeAddressCache();
  bool HasAddressCache() const { return addresses_ != nullptr; }

  // The cancel byte ends the resolve and connect retries; written by another thread.
  void SetCancel(bool on) { cancel_.store(on ? 1 : 0); }
  bool Cancelled() const { return cancel_.load() != 0; }

  // While the tunnel byte is set, a TLS protocol passes bytes unencrypted.
  void SetTunnel(bool on) { tunnel_ = on ? 1 : 0; }
  bool Tunnel() const { return tunnel_ != 0; }

  // Seams for tests; an empty function restores the default.
  void SetResolver(Resolver resolver);
  void SetSleeper(Sleeper sleeper);

 protected:
  [[nodiscard]] int64_t TcpSend(const void* data, size_t length, int32_t timeoutMs);
  [[nodiscard]] int64_t TcpRecv(void* buffer, size_t size, int32_t timeoutMs);

  OsAddress* addresses_ = nullptr;  // from the address that last connected on
  std::atomic<uint8_t> cancel_{0};
  uint8_t tunnel_ = 0;
  OsSocket socket_ = kOsInvalidSocket;
  uint8_t connected_ = 0;

 private:
  // Tries one address: a socket and a connect, then the retries. True when connected.
  bool ConnectAddress(const OsAddress* address);

  Resolver resolver_;
  Sleeper sleeper_;
};
