// HttpProxySettings: owning the proxy host text and borrowing the proxy login.
#include "updater/net/transport/http/http_proxy_settings.h"

#include <cstdlib>
#include <cstring>

HttpProxySettings::~HttpProxySettings() { std::free(host_); }

bool HttpProxySettings::SetAddress(const char* host, int32_t port) noexcept {
  if (host == nullptr) return false;
  // The old host is freed first, so a failed copy leaves no host and the old port.
  std::free(host_);
  host_ = strdup(host);
  if (host_ == nullptr) return false;
  port_ = port;
  return true;
}

bool HttpProxySettings::SetCredential(const NetworkCredential* credential) noexcept {
  if (credential == nullptr) return false;
  // Only the pointer is kept; the caller keeps ownership.
  credential_ = credential;
  return true;
}
