// Authenticode::HttpClient: the certificate code's plain-HTTP GET client over the updater's HTTP/1.1 client, and the forwarding User-Agent provider.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/net/trust/engine/authenticode_http_client_interface.h"

class CBuffer;
class HttpProxySettings;
class NetworkCredential;

// Appends "name:value\r\n" (no space after the colon) to the text in
// `block`. False for a null name or value, a name or value holding CR or LF
// (no header may be smuggled in), or a failed append.
bool AppendHeaderLine(CBuffer& block, const char* name, const char* value) noexcept;

namespace Authenticode {

// Hands out one text (borrowed) as the User-Agent of kind 2.
class ForwardingUserAgentProvider final : public UserAgentProvider {
 public:
  explicit ForwardingUserAgentProvider(const char* text) noexcept : text_(text) {}
  // Always true; copies the text only for kind 2 and a text present,
  // otherwise leaves the buffer as it is.
  bool GetUserAgent(char* buffer, size_t size, int32_t kind) override;

 private:
  const char* text_;
};

// One GET per call over a new connection: directly, or through the proxy of
// the proxy settings (with its login answering a Basic challenge once). The
// credentials, settings and provider are borrowed and must outlive the client.
// Passwords are copied out of their scrambled form only for the one request
// and zeroed before Get returns.
class HttpClient final : public AuthenticodeHttpClientInterface {
 public:
  explicit HttpClient(UserAgentProvider* userAgent) noexcept : userAgent_(userAgent) {}
  ~HttpClient() override = default;

  void SetCredential(const NetworkCredential* credential) noexcept { credential_ = credential; }
  void SetProxySettings(const HttpProxySettings* settings) noexcept { proxy_ = settings; }

  // "http://host[:port]/path": the port written in the URL (80 without one).
  // 0 with the body in `response`; 12 for a URL without a path or a body
  // (announced or received) above maxSize; 18 for no URL; 36 for another
  // scheme (nothing is sent); 38 when the server says the file is not there
  // (404 among others); 37 for every other failure.
  int32_t Get(ByteArray& response, const char* url, uint64_t urlLength, int32_t timeoutSeconds,
              uint64_t maxSize, const char* extraHeader, int32_t userAgentKind) override;

 private:
  const NetworkCredential* credential_ = nullptr;
  const HttpProxySettings* proxy_ = nullptr;
  UserAgentProvider* userAgent_ = nullptr;
};

}  // namespace Authenticode
