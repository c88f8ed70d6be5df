// Authenticode::HttpClient: URL checks, request headers and logins, and the bounded body read of certificate downloads.
#include "updater/net/trust/engine/authenticode_http_client.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/crypto/bytes/byte_array.h"
#include "common/platform/text/buffer.h"
#include "common/platform/text/strings.h"
#include "updater/net/transport/http/http_client_updater.h"
#include "updater/net/transport/http/http_proxy_settings.h"
#include "updater/net/transport/http/network_credential.h"
#include "updater/net/transport/http/secure_string.h"

namespace {

// Buffer for the provider's User-Agent text; it is zero-filled, so a provider that writes nothing
// leaves an empty value.
constexpr size_t kUserAgentSize = 200;
// Bytes asked of HttpReadResponse per read; each piece is then appended to the response.
constexpr size_t kReadPiece = 256;

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// Splits "name", "name:port", "[v6]" or "[v6]:port" (no port: 80). False for
// an empty name or a port that is not a number from 1 to 65535.
bool SplitHostPort(std::string_view authority, std::string& name, uint32_t& port) {
  std::string_view portText;
  // A bracketed name is an address whose colons belong to it, so the port is looked for only after
  // ']': "[::1]:8080" gives name "::1" and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name.assign(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else {
    // rfind takes the last colon, so "host:81" gives name "host" and port 81; an empty text after
    // the colon is refused rather than read as port 80.
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      name.assign(authority);
    } else {
      name.assign(authority.substr(0, colon));
      portText = authority.substr(colon + 1);
      if (portText.empty()) return false;
    }
  }
  if (name.empty()) return false;
  port = 80;
  if (!portText.empty()) {
    // More than five digits cannot be a port, and this cap keeps `value` from overflowing in the
    // loop; "65536" passes this test but fails the range test below.
    if (portText.size() > 5) return false;
    uint32_t value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = value;
  }
  return true;
}

// The plain passwords of one request: zeroed and freed when it ends, however
// it ends.
struct PlainLogins {
  SecureString serverPassword;
  SecureString proxyPassword;
  HttpCredentials record;

  // The destructor body runs before the members are destroyed, so the pointers into the plain
  // passwords are cleared while those passwords still exist.
  ~PlainLogins() { WipeMemory(&record, sizeof record); }
};

// Fills `logins` from a credential: the user name as stored (plain) and a
// plain copy of the password, each only when set.
bool AddLogin(const NetworkCredential* credential, SecureString& plainPassword,
              const char** user, const char** password) {
  // No credential is not an error: the login fields stay as they were.
  if (credential == nullptr) return true;
  if (credential->GetUserName().IsSet()) *user = credential->GetUserName().GetData();
  if (credential->GetPassword().IsSet()) {
    // A failed plain copy returns false, which Get turns into kCertDownloadNoMemory; the password
    // pointer is set only after the copy succeeded.
    if (!credential->GetPassword().CopyPlain(plainPassword)) return false;
    *password = plainPassword.GetData();
  }
  return true;
}

}  // namespace

bool AppendHeaderLine(CBuffer& block, const char* name, const char* value) noexcept {
  if (name == nullptr || value == nullptr) return false;
  // Checked before anything is appended, so a refused line leaves `block` as it was.
  if (HasLineBreak(name) || HasLineBreak(value)) return false;
  if (block.AppendString(name) == kBufferFailed) return false;
  if (block.AppendString(":") == kBufferFailed) return false;
  if (block.AppendString(value) == kBufferFailed) return false;
  return block.AppendString("\r\n") != kBufferFailed;
}

namespace Authenticode {

bool ForwardingUserAgentProvider::GetUserAgent(char* buffer, size_t size, int32_t kind) {
  // `size` is passed through, so the copy is bounded by the caller's buffer.
  if (kind == kUserAgentUpdater && text_ != nullptr && buffer != nullptr) StrCopy(buffer, size, text_);
  return true;
}

int32_t HttpClient::Get(ByteArray& response, const char* url, uint64_t urlLength,
                        int32_t timeoutSeconds, uint64_t maxSize, const char* extraHeader,
                        int32_t userAgentKind) {
  if (url == nullptr || urlLength == 0) return kCertDownloadBadArgument;
  try {
    // strnlen stops at a NUL within the first urlLength bytes, so the view never runs past either
    // limit.
    const std::string_view text(url, strnlen(url, static_cast<size_t>(urlLength)));
    // Only "http://" exactly: the client has no TLS, and an https URL must
    // not be fetched in the clear.
    if (text.substr(0, 7) != "http://") return kCertDownloadNotHttp;
    const size_t slash = text.find('/', 7);
    if (slash == std::string_view::npos) return kCertDownloadNoMemory;
    std::string host;
    uint32_t port = 0;
    if (!SplitHostPort(text.substr(7, slash - 7), host, port)) return kCertDownloadFailed;
    const std::string path(text.substr(slash));

    HttpTarget target;
    target.host = host.c_str();
    target.port = port;
    target.path = path.c_str();
    // TLS stays off because only http URLs get this far.
    target.useTls = 0;
    if (proxy_ != nullptr) {
      target.proxyHost = proxy_->GetHost();
      target.proxyPort = static_cast<uint32_t>(proxy_->GetPort());
      target.directFallback = proxy_->GetFlag() != 0 ? 1 : 0;
    }

    CBuffer headers;
    if (!AppendHeaderLine(headers, "Accept", "*/*")) return kCertDownloadNoMemory;
    // Kind 0 sends no User-Agent header; a provider that leaves the buffer empty still yields
    // "User-Agent:" with an empty value.
    if (userAgent_ != nullptr && userAgentKind != 0) {
      char userAgent[kUserAgentSize] = {};
      userAgent_->GetUserAgent(userAgent, sizeof userAgent, userAgentKind);
      if (!AppendHeaderLine(headers, "User-Agent", userAgent)) return kCertDownloadFailed;
    }
    // Texts of two characters or fewer are ignored; a longer one is appended as it stands, without
    // the line-break check of AppendHeaderLine, and gets a CRLF only when it does not already end
    // in '\n'.
    if (extraHeader != nullptr && std::strlen(extraHeader) > 2) {
      if (headers.AppendString(extraHeader) == kBufferFailed) return kCertDownloadNoMemory;
      if (extraHeader[std::strlen(extraHeader) - 1] != '\n' &&
          headers.AppendString("\r\n") == kBufferFailed) {
        return kCertDownloadNoMemory;
      }
    }

    HttpResponse* handle = nullptr;
    int32_t opened = 0;
    {
      // The inner scope ends the plain logins as soon as the request is open, so they are wiped
      // before the body is read.
      PlainLogins logins;
      if (!AddLogin(credential_, logins.serverPassword, &logins.record.serverUser,
                    &logins.record.serverPassword) ||
          !AddLogin(proxy_ != nullptr ? proxy_->GetCredential() : nullptr, logins.proxyPassword,
                    &logins.record.proxyUser, &logins.record.proxyPassword)) {
        return kCertDownloadNoMemory;
      }
      HttpRequestBody request;
      // A zero or negative timeout is passed as 0.
      const uint32_t timeout = timeoutSeconds > 0 ? static_cast<uint32_t>(timeoutSeconds) : 0;
      opened = HttpOpenRequest(0, &target, &logins.record, &request, &handle,
                               reinterpret_cast<const char*>(headers.Data()), timeout, nullptr,
                               nullptr, nullptr);
    }
    if (opened != kHttpOk) {
      if (handle != nullptr) HttpCloseResponse(handle);
      // Only the not-found status is told apart; every other open failure becomes
      // kCertDownloadFailed.
      return opened == kHttpStatusNotFound ? kCertDownloadNotFound : kCertDownloadFailed;
    }

    int32_t result = kCertDownloadFailed;
    int64_t announced = -1;
    const int32_t lengthResult = HttpGetContentLength(handle, &announced);
    // kHttpNoHead counts as success here; `announced` then stays -1, no length is known, and only
    // the running total below limits the body.
    if (lengthResult != kHttpOk && lengthResult != kHttpNoHead) {
      result = kCertDownloadFailed;
    } else if (announced != -1 && static_cast<uint64_t>(announced) > maxSize) {
      // Refused before a body byte is read.
      result = kCertDownloadNoMemory;
    } else {
      response.Clear();
      uint8_t piece[kReadPiece];
      uint64_t total = 0;
      uint64_t count = 0;
      int32_t read = kHttpOk;
      result = kCertDownloadFailed;
      while ((read = HttpReadResponse(handle, piece, sizeof piece, &count, true)) == kHttpOk) {
        // The second test catches wraparound of the sum; with maxSize 51200, 51100 bytes held and
        // a 256-byte piece, 51356 is over the limit and the read stops.
        if (total + count > maxSize || total + count < total) {
          result = kCertDownloadNoMemory;
          break;
        }
        // Grow by at least half again each time, so that a large body is not
        // copied over and over.
        const int64_t step = std::max<int64_t>(65536, response.GetLength() / 2);
        if (response.Append(static_cast<int64_t>(count), piece, step) == 0) {
          result = kCertDownloadNoMemory;
          break;
        }
        total += count;
      }
      // Only a clean end of body gives 0; a size or memory break keeps kCertDownloadNoMemory, and
      // any other read code keeps kCertDownloadFailed.
      if (read == kHttpEndOfBody) result = 0;
    }
    // Reached on every path after a successful open, so the handle is always closed.
    HttpCloseResponse(handle);
    return result;
  } catch (const std::bad_alloc&) {
    // Allocations of the std::string objects above can throw; such a throw becomes
    // kCertDownloadNoMemory.
    return kCertDownloadNoMemory;
  }
}

}  // namespace Authenticode
