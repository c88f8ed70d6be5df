// HttpProxySettings: the proxy host, port, login and direct-fallback flag used by the certificate download client.
#pragma once

#include <cstdint>

class NetworkCredential;

// Not copyable. Nothing throws; setters report failure as false.
class HttpProxySettings {
 public:
  // No host, port 0, no credential, flag 0.
  HttpProxySettings() noexcept = default;
  HttpProxySettings(const HttpProxySettings&) = delete;
  HttpProxySettings& operator=(const HttpProxySettings&) = delete;
  // Frees the host.
  ~HttpProxySettings();

  // Replaces the host with a copy of `host` and stores the port. False for a
  // null host; false, with no host left, when the copy cannot be made.
  [[nodiscard]] bool SetAddress(const char* host, int32_t port) noexcept;
  // Stores the credential (borrowed: it must outlive these settings). False
  // for null.
  [[nodiscard]] bool SetCredential(const NetworkCredential* credential) noexcept;
  // Non-zero: go directly to the server when the proxy cannot be reached.
  void SetFlag(int32_t value) noexcept { flag_ = value; }

  // The host text (owned by the settings) or null.
  const char* GetHost() const noexcept { return host_; }
  int32_t GetPort() const noexcept { return port_; }
  const NetworkCredential* GetCredential() const noexcept { return credential_; }
  int32_t GetFlag() const noexcept { return flag_; }

 private:
  char* host_ = nullptr;
  int32_t port_ = 0;
  const NetworkCredential* credential_ = nullptr;
  int32_t flag_ = 0;
};
