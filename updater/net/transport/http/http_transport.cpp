// CHttpTransport requests: request heads, the send loop with proxy fallback and tunnel, answers to
// authentication challenges, and the response head.
#include "updater/net/transport/http/http_transport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "updater/net/transport/http/http_auth.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/connection/host_port.h"

// Bounded copies of one request's inputs.
struct CHttpTransport::Texts {
  // Each field is filled by StrCopy, so longer inputs are cut to the field's size.
  char host[4096];
  char path[4096];
  char fileName[4096];
  char etag[64];
  char lastModified[64];
  char domain[64];
  char user[128];
  char password[128];
  char proxyHost[256];
  uint32_t proxyPort;
  char proxyUser[128];
  char proxyPassword[128];
};

// Where one request goes: the host and port to connect to (the proxy when one
// is used), the proxy credentials (empty without a proxy) and the port of the
// server itself (its host is the transport's targetHost_).
struct CHttpTransport::Route {
  // Filled from the proxy fields when a proxy host is set, otherwise from the URL's host and port.
  char connectHost[260];
  uint32_t connectPort;
  char proxyUser[128];
  char proxyPassword[128];
  uint32_t targetPort;
};

namespace {

// Appends printf output to the NUL-terminated text in head (size bytes).
// False, with the text cut back to what it was, when the result would leave
// fewer than 3 bytes free: every head must keep room for its closing "\r\n".
__attribute__((format(printf, 3, 4))) bool HeadAppend(char* head, size_t size,
                                                      const char* format, ...) {
  // Three bytes stay free: two for the head's closing CRLF and one for the NUL. With size 100 and
  // 90 bytes used, an 8-byte addition (90 + 8 + 3 = 101) fails and the head is cut back to 90
  // bytes.
  size_t used = std::strlen(head);
  if (used + 3 > size) return false;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(head + used, size - used, format, args);
  va_end(args);
  if (n < 0 || used + static_cast<size_t>(n) + 3 > size) {
    head[used] = '\0';
    return false;
  }
  return true;
}

// True when the text holds a CR or LF byte.
bool HasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Deletes every line of head that begins with `name` followed by ":".
void RemoveHeaderLines(char* head, const char* name) {
  // The name is compared case-sensitively and must be followed directly by a colon.
  size_t nameLength = std::strlen(name);
  char* line = head;
  while (*line != '\0') {
    char* end = std::strstr(line, "\r\n");
    char* next = end != nullptr ? end + 2 : line + std::strlen(line);
    if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
      // The rest of the head moves up over the line, so the same position is examined again
      // without advancing.
      std::memmove(line, next, std::strlen(next) + 1);
      continue;
    }
    line = next;
  }
}

// Ranks of the authentication schemes, by scheme number.
constexpr uint8_t kSchemeRank[5] = {0, 2, 4, 5, 6};

// Bytes that may not stand in a host, path or file name on the request line.
bool HasUnsafeUrlByte(const char* text) {
  // Control bytes, the space and DEL are refused, since any of them would end or split the request
  // line.
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c == 0x7f) return true;
  }
  return false;
}

// "HTTP/" and three decimal numbers (major, minor, status), each followed by
// one separator character (the status may also end the line).
bool ParseStatusLine(const char* line, uint32_t* status) {
  // For "HTTP/1.1 200 OK" the loop reads 1, 1 and 200, stepping over '.', ' ' and ' '. The status
  // is the third number; the text after it is not examined.
  if (std::strncmp(line, "HTTP/", 5) != 0) return false;
  const char* p = line + 5;
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // At most nine digits keep the value below 10^9, inside uint32_t.
      if (++digits > 9) return false;
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
    }
    if (*p == '\0') {
      // The line may end only after the status, so "HTTP/1.1" alone fails.
      if (i < 2) return false;
    } else {
      ++p;
    }
  }
  *status = value;
  return true;
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A Content-Length value: digits only (blanks around them allowed).
bool ParseContentLength(const char* text, uint64_t* value) {
  const char* p = SkipBlanks(text);
  if (*p < '0' || *p > '9') return false;
  uint64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Refuses, before multiplying, a value that would pass UINT64_MAX.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
    ++p;
  }
  // Only blanks may follow the digits, so "12abc" and "1, 2" both fail.
  if (*SkipBlanks(p) != '\0') return false;
  *value = n;
  return true;
}

bool StartsWith(const char* line, const char* prefix) {
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// The text after a header name's ":" and the blanks after it.
const char* HeaderValue(const char* line, const char* name) {
  return SkipBlanks(line + std::strlen(name));
}

}  // namespace

int ReadHeaderToken(const char* line, const char* prefix, char* out, size_t outSize) {
  // The prefix compares case-insensitively. The token is the first run of non-whitespace after it,
  // cut to outSize - 1 characters. The result is -1 for bad arguments, another prefix, or only
  // whitespace after the prefix.
  if (line == nullptr || prefix == nullptr || out == nullptr || outSize == 0) return -1;
  size_t n = std::strlen(prefix);
  if (StrNICmp(line, prefix, n) != 0) return -1;
  const char* p = line + n;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
  const char* end = p;
  while (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n' &&
         *end != '\v' && *end != '\f') {
    ++end;
  }
  if (end == p) return -1;
  StrCopyCount(out, outSize, p, static_cast<size_t>(end - p));
  return 0;
}

CHttpTransport::CHttpTransport(CTcpProtocol* protocol, bool tls, uint64_t fileInflateLimit,
                               uint64_t bufferInflateLimit)
    : protocol_(protocol),
      tls_(tls ? 1 : 0),
      fileInflateLimit_(fileInflateLimit),
      bufferInflateLimit_(bufferInflateLimit) {}

CHttpTransport::~CHttpTransport() {
  // Both blocks are made on first use and may still be null; delete[] of null does nothing. The
  // protocol is not deleted here.
  delete[] received_;
  delete[] bodyBlock_;
}

void CHttpTransport::Reset(bool forgetUserAgent) {
  // Clearing proxyFailed_ lets the next request try the proxy again.
  ClearAbort();
  if (forgetUserAgent) userAgent_.clear();
  proxyFailed_ = 0;
  protocol_->FreeAddressCache();
}

void CHttpTransport::CloseConnection() { protocol_->Close(); }

void CHttpTransport::SetCertificateCacheDir(const char* folder) {
  StrCopy(certificateCacheDir_, sizeof certificateCacheDir_, folder);
}

int32_t CHttpTransport::RequestWithProxyFallback(const HttpDownloadRequest& request,
                                                 HttpResponseInfo* info, bool* keepAlive,
                                                 uint64_t rangeStart, uint64_t rangeEnd) {
  Texts t;
  StrCopy(t.host, sizeof t.host, request.host);
  StrCopy(t.path, sizeof t.path, request.path);
  StrCopy(t.fileName, sizeof t.fileName, request.fileName);
  StrCopy(t.etag, sizeof t.etag, request.etag);
  StrCopy(t.lastModified, sizeof t.lastModified, request.lastModified);
  StrCopy(t.domain, sizeof t.domain, request.domain);
  StrCopy(t.user, sizeof t.user, request.user);
  StrCopy(t.password, sizeof t.password, request.password);
  const UPDATER_PARAMS* params = request.params;
  // Once the proxy could not be resolved or reached, later requests go direct until Reset clears
  // proxyFailed_.
  bool useProxy = params != nullptr && params->useProxy != 0 && proxyFailed_ == 0;
  StrCopy(t.proxyHost, sizeof t.proxyHost, useProxy ? params->proxyHost : "");
  t.proxyPort = params != nullptr ? params->proxyPort : 0;
  StrCopy(t.proxyUser, sizeof t.proxyUser, useProxy ? params->proxyUserName : "");
  StrCopy(t.proxyPassword, sizeof t.proxyPassword, useProxy ? params->proxyPassword : "");

  // Nothing from a server (a Location, an ETag) may add lines to the head or
  // break the request line.
  if (HasUnsafeUrlByte(t.host) || HasUnsafeUrlByte(t.path) || HasUnsafeUrlByte(t.fileName) ||
      HasLineBreak(t.etag) || HasLineBreak(t.lastModified) || HasLineBreak(t.domain) ||
      HasLineBreak(t.user)) {
    return kNetErrBadUrl;
  }

  params_ = params;
  // Exchange overwrites *keepAlive with what the answer allowed, so the caller's wish is saved for
  // the direct retry.
  bool askKeepAlive = *keepAlive;
  int32_t r = Request(t, info, keepAlive, request.spreadControl, request.skipHead, rangeStart,
                      rangeEnd);
  // Falls back only when a proxy was used, the host allows going direct, and the request failed to
  // connect, failed to resolve, or got a server or unavailable error.
  if (t.proxyHost[0] != '\0' && params != nullptr && params->proxyFallbackDirect != 0 &&
      (r == kNetErrConnect || r == kNetErrServer || r == kNetErrUnavailable ||
       r == kNetErrHostNotFound)) {
    // Only a proxy that could not be reached is remembered for later requests; after a server
    // error the fallback holds for this request alone.
    proxyFailed_ = (r == kNetErrHostNotFound || r == kNetErrConnect) ? 1 : 0;
    t.proxyHost[0] = '\0';
    t.proxyPort = 0;
    t.proxyUser[0] = '\0';
    t.proxyPassword[0] = '\0';
    *keepAlive = askKeepAlive;
    r = Request(t, info, keepAlive, request.spreadControl, request.skipHead, rangeStart, rangeEnd);
  }
  return r;
}

void CHttpTransport::AskUserAgent() {
  // Asked only while no agent is known and the host has a callback; once set, the agent is kept
  // until Reset forgets it.
  if (!userAgent_.empty() || params_ == nullptr || params_->callback == nullptr) return;
  UserAgentRecord record{};
  record.mirrorMode =
      (params_->mirror != nullptr && params_->mirror->enabled != 0) ? 1 : 0;
  // The text is kept by the transport; the host only fills the record's text.
  record.userAgentText = nullptr;
  params_->callback(UPD_EVENT_USER_AGENT, &record, params_->userData);
  if (userAgent_.empty()) {
    // The record's last byte is forced to NUL, which bounds the copied text. The record starts
    // zeroed, so a host that fills nothing leaves the agent empty and it is asked again next time.
    record.userAgent[sizeof record.userAgent - 1] = '\0';
    userAgent_ = record.userAgent;
  }
}

int32_t CHttpTransport::Request(const Texts& t, HttpResponseInfo* info, bool* keepAlive,
                                bool spreadControl, bool skipHead, uint64_t rangeStart,
                                uint64_t rangeEnd) {
  // Port and connect host from the URL's host text.
  uint32_t port = tls_ != 0 ? 443 : 80;
  char connectHost[256];
  // connectHost holds at most 255 characters of the URL's host text.
  StrCopy(connectHost, sizeof connectHost, t.host);
  // For "[::1]:8080" the port becomes 8080 and the text is cut after ']', leaving "[::1]". For
  // "example.org:8443" the result is example.org and 8443. A port text that PortNumber reads as 0
  // leaves both the text and the default port.
  if (std::strchr(connectHost, '[') != nullptr) {
    char* close = std::strchr(connectHost, ']');
    if (close != nullptr && close[1] == ':' && PortNumber(close + 2) != 0) {
      port = PortNumber(close + 2);
      close[1] = '\0';
    }
  } else if (char* colon = std::strchr(connectHost, ':')) {
    if (PortNumber(colon + 1) != 0) {
      port = PortNumber(colon + 1);
      *colon = '\0';
    }
  }
  // targetHost_ names the server for a CONNECT tunnel and is passed to every Connect.
  StrCopy(targetHost_, sizeof targetHost_, connectHost);

  Route route{};
  route.targetPort = port;
  const char* absolutePrefix = "";
  const char* absoluteHost = "";
  if (t.proxyHost[0] != '\0') {
    StrCopy(route.connectHost, sizeof route.connectHost, t.proxyHost);
    route.connectPort = t.proxyPort;
    StrCopy(route.proxyUser, sizeof route.proxyUser, t.proxyUser);
    StrCopy(route.proxyPassword, sizeof route.proxyPassword, t.proxyPassword);
    proxyInUse_ = 1;
    if (tls_ == 0) {
      absolutePrefix = "http://";
      absoluteHost = t.host;
    }
  } else {
    StrCopy(route.connectHost, sizeof route.connectHost, connectHost);
    route.connectPort = port;
    proxyInUse_ = 0;
  }

  AskUserAgent();
  // The agent is written into both heads as it is, so a line break in it refuses the request.
  if (HasLineBreak(userAgent_.c_str())) return kNetErrBadUrl;

  // A ranged request asks for an uncoded body, so the received bytes continue the stored part
  // directly.
  const char* encoding = rangeStart != 0 ? "identity" : "gzip, deflate";
  const char* connection = *keepAlive ? "Keep-Alive" : "close";
  const char* spread = spreadControl ? "yes" : "no";
  const char* cdn = (params_ != nullptr && params_->useCdn != 0) ? "yes" : "no";
  char get[kHeadSize];
  char head[kHeadSize];
  get[0] = '\0';
  head[0] = '\0';
  // Both heads are built up front. The HEAD copy adds no-cache lines, and only the GET copy later
  // gets a Range line. Neither has its closing empty line yet; SendHead adds it.
  bool fits =
      HeadAppend(get, sizeof get,
                 "GET %s%s%s%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                 "Accept-Encoding: %s\r\nConnection: %s\r\n"
                 "Vorn-Spread-Control: %s; domain=%s; cdn=%s\r\n",
                 absolutePrefix, absoluteHost, t.path, t.fileName, userAgent_.c_str(), t.host,
                 encoding, connection, spread, t.domain, cdn) &&
      HeadAppend(head, sizeof head,
                 "HEAD %s%s%s%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                 "Accept-Encoding: %s\r\nConnection: %s\r\nPragma: no-cache\r\n"
                 "Cache-Control: no-cache, no-store\r\n"
                 "Vorn-Spread-Control: %s; domain=%s; cdn=%s\r\n",
                 absolutePrefix, absoluteHost, t.path, t.fileName, userAgent_.c_str(), t.host,
                 encoding, connection, spread, t.domain, cdn);
  // The same optional lines go into both heads. Once an append fails, fits stays false and the &&
  // skips every later append.
  for (char* h : {get, head}) {
    if (t.user[0] != '\0') fits = fits && HeadAppend(h, kHeadSize, "X-Vorn-UpdateID: %s\r\n", t.user);
    if (t.lastModified[0] != '\0') {
      fits = fits && HeadAppend(h, kHeadSize, "If-Modified-Since: %s\r\n", t.lastModified);
    }
    if (t.etag[0] != '\0') fits = fits && HeadAppend(h, kHeadSize, "If-None-Match: %s\r\n", t.etag);
  }
  if (rangeStart != 0) {
    if (rangeEnd != 0) {
      // rangeEnd 0 means open-ended: rangeStart 1000 gives "bytes=1000-".
      fits = fits && HeadAppend(get, sizeof get, "Range: bytes=%llu-%llu\r\n",
                                static_cast<unsigned long long>(rangeStart),
                                static_cast<unsigned long long>(rangeEnd));
    } else {
      fits = fits && HeadAppend(get, sizeof get, "Range: bytes=%llu-\r\n",
                                static_cast<unsigned long long>(rangeStart));
    }
  }
  // A cut head would ask for another file, or for nothing valid.
  if (!fits) return kNetErrBadUrl;

  // attempts bounds the fresh starts that an X-Bypass-Cache answer asks for; reconnects bounds the
  // sends cut off by an interrupted connection.
  int attempts = kAttempts;
  int reconnects = kInterruptedSends;
  // When true, the HEAD is skipped. It also turns true after the first GET, so retries go straight
  // to GET.
  bool getNow = skipHead;
  int32_t r;
  for (;;) {
    r = kNetOk;
    // With TLS through a proxy, every pass first makes sure a tunnel to the target is open.
    if (tls_ != 0 && proxyInUse_ != 0) {
      info->Clear();
      r = OpenTunnel(route, info);
    }
    if (r == kNetOk) {
      bool sendGet = true;
      if (!getNow) {
        info->Clear();
        r = SendRequest(head, sizeof head, info, route, keepAlive, kHttpModeHead);
        // A successful HEAD, or a server that does not allow HEAD.
        getNow = r == kNetOk || r == kNetErrMethodNotAllowed;
        // Any other HEAD failure skips the GET, and its result ends the loop unless it is an
        // interruption.
        sendGet = getNow;
      }
      // A HEAD answer that ended the connection took its tunnel with it.
      if (sendGet && tls_ != 0 && proxyInUse_ != 0 && !protocol_->IsConnected()) {
        info->Clear();
        r = OpenTunnel(route, info);
        sendGet = r == kNetOk;
      }
      if (sendGet) {
        info->Clear();
        r = SendRequest(get, sizeof get, info, route, keepAlive, kHttpModeGet);
        getNow = true;
      }
    }
    --attempts;
    // With reconnects starting at kInterruptedSends, interrupted sends are retried until that many
    // were cut off in all; the last one ends the loop with kNetErrInterrupted.
    if (r == kNetErrInterrupted && !AbortSet() && reconnects > 0) {
      --reconnects;
      protocol_->Close();
      if (reconnects > 0) continue;
    } else if (info->bypassCache != 0 && attempts > 0) {
      // The answer's body still waits on the connection: start afresh.
      protocol_->Close();
      continue;
    }
    break;
  }

  // A server's 401 is answered only with the GET head and only when the request has a user, using
  // the strongest scheme the answer offered.
  if (r == kNetErrServerAuth && t.user[0] != '\0') {
    if (info->authScheme == kAuthBasic) {
      r = AnswerBasic(get, sizeof get, info, route, false, t.user, t.password, keepAlive,
                      kHttpModeGet);
    } else if (info->authScheme >= kAuthDigestMd5 && info->authScheme <= kAuthDigestSha512_256) {
      r = AnswerDigest(get, sizeof get, info, route, false, t.user, t.password, keepAlive,
                       kHttpModeGet);
    }
  }
  // An abort during any step overrides the result and drops the connection.
  if (AbortSet()) {
    protocol_->Close();
    r = kNetErrAborted;
  }
  return r;
}

int32_t CHttpTransport::SendRequest(char* head, size_t size, HttpResponseInfo* info,
                                    const Route& route, bool* keepAlive, int32_t mode) {
  // A different connect host or port makes the open connection and the cached addresses of no use.
  if (route.connectPort != lastPort_ || StrICmp(route.connectHost, lastHost_) != 0) {
    protocol_->FreeAddressCache();
    if (protocol_->IsConnected()) protocol_->Close();
  }
  if (!protocol_->IsConnected()) {
    StrCopy(lastHost_, sizeof lastHost_, route.connectHost);
    lastPort_ = route.connectPort;
    // A fresh connection has no tunnel yet.
    tunnelHost_[0] = '\0';
    tunnelPort_ = 0;
    int32_t r = protocol_->Connect(lastHost_, lastPort_, targetHost_);
    if (r != kNetOk) return r;
  }
  int32_t r = Exchange(head, info, keepAlive, mode);

  // Proxy credentials answer only the proxy: its own CONNECT answers, or any
  // answer it relays on the plain transport. A 407 from inside a TLS tunnel
  // comes from the server.
  bool fromProxy = proxyInUse_ != 0 && (mode == kHttpModeConnect || tls_ == 0);
  // Without proxy credentials, or for a 407 the proxy did not send, the result is returned as it
  // is.
  if (r != kNetErrProxyAuth || route.proxyUser[0] == '\0' || !fromProxy) return r;
  // At most three answers, each using the scheme of the latest 407. When the proxy asks again with
  // the same scheme, the credentials were refused and the loop stops; a different scheme gets
  // another pass.
  for (int pass = 0; pass < 3; ++pass) {
    // The previous answer may have ended the connection, so it is reopened to the same proxy.
    if (!protocol_->IsConnected()) {
      r = protocol_->Connect(lastHost_, lastPort_, targetHost_);
      if (r != kNetOk) return r;
    }
    int32_t offered = info->authScheme;
    if (offered == kAuthBasic) {
      r = AnswerBasic(head, size, info, route, true, route.proxyUser, route.proxyPassword,
                      keepAlive, mode);
    } else if (offered >= kAuthDigestMd5 && offered <= kAuthDigestSha512_256) {
      r = AnswerDigest(head, size, info, route, true, route.proxyUser, route.proxyPassword,
                       keepAlive, mode);
    } else {
      return kNetErrProxyAuth;
    }
    if (r != kNetErrProxyAuth) return r;
    if (info->authScheme == offered) return kNetErrProxyAuth;
  }
  return kNetErrProxyAuth;
}

int32_t CHttpTransport::OpenTunnel(const Route& route, HttpResponseInfo* info) {
  // The open tunnel is reused only when it runs through the same proxy to the same target host and
  // port.
  bool sameProxy = route.connectPort == lastPort_ && StrICmp(route.connectHost, lastHost_) == 0;
  if (sameProxy && protocol_->IsConnected() && tunnelPort_ == route.targetPort &&
      StrICmp(tunnelHost_, targetHost_) == 0) {
    return kNetOk;
  }
  if (!sameProxy) protocol_->FreeAddressCache();
  // An open connection here is another tunnel (or none that can be used).
  protocol_->Close();
  char head[kHeadSize];
  head[0] = '\0';
  // The target is named twice, on the request line and in Host: a target example.org on port 443
  // gives example.org:443 in both.
  if (!HeadAppend(head, sizeof head, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\nProxyCache: %s\r\n",
                  targetHost_, route.targetPort, targetHost_, route.targetPort, "false")) {
    return kNetErrBadUrl;
  }
  bool keepAlive = true;
  // Tunnel mode is set on the protocol only for the CONNECT exchange and is cleared whatever the
  // result.
  protocol_->SetTunnel(true);
  int32_t r = SendRequest(head, sizeof head, info, route, &keepAlive, kHttpModeConnect);
  protocol_->SetTunnel(false);
  // The tunnel is recorded only on success, so a failed one never passes the reuse check.
  if (r == kNetOk) {
    StrCopy(tunnelHost_, sizeof tunnelHost_, targetHost_);
    tunnelPort_ = route.targetPort;
  }
  return r;
}

int64_t CHttpTransport::Receive(void* buffer, size_t size, int32_t timeoutSeconds) {
  // Bytes read along with the head are handed out first. Only when none are left does the call
  // read from the connection.
  if (receivedEnd_ > receivedStart_ && size != 0) {
    size_t n = std::min(size, receivedEnd_ - receivedStart_);
    std::memcpy(buffer, received_ + receivedStart_, n);
    receivedStart_ += n;
    return static_cast<int64_t>(n);
  }
  return protocol_->Recv(buffer, size, timeoutSeconds);
}

int CHttpTransport::ReadLine(char* line, size_t max, size_t* length) {
  // Returns 0 for a line, -1 when a read failed or the buffer could not be allocated, -2 for a
  // line too long, and -3 when the head deadline passed.
  size_t n = 0;
  *length = 0;
  line[0] = '\0';
  for (;;) {
    if (receivedStart_ == receivedEnd_) {
      int32_t timeout = kTimeoutSeconds;
      // While a head deadline runs, each wait is shortened to the time left.
      if (headDeadline_ != 0) {
        uint64_t now = OsMonotonicMs();
        if (now >= headDeadline_) {
          protocol_->Close();
          return -3;
        }
        // Whole seconds, rounded up: the check above ends the head in time.
        uint64_t left = (headDeadline_ - now + 999) / 1000;
        // For example, 1500 ms left gives a 2-second wait when that is below kTimeoutSeconds.
        if (left < static_cast<uint64_t>(timeout)) timeout = static_cast<int32_t>(left);
      }
      // The receive buffer is made on first use and kept for later answers.
      if (received_ == nullptr) received_ = new (std::nothrow) uint8_t[kReceiveBufferSize];
      if (received_ == nullptr) return -1;
      int64_t got = protocol_->Recv(received_, kReceiveBufferSize, timeout);
      receivedStart_ = 0;
      receivedEnd_ = got > 0 ? static_cast<size_t>(got) : 0;
      // headArrived_ records that some of this head came in, which decides below between a
      // deadline failure and a silent server.
      if (got > 0 && headDeadline_ != 0) headArrived_ = true;
      if (got <= 0) {
        line[n] = '\0';
        *length = n;
        // A wait that the head deadline cut short is the deadline's failure
        // when the head was trickling in; a server that sent nothing at all
        // is silent, and its wait simply timed out (a failed read).
        if (got < 0 && headArrived_ && headDeadline_ != 0 && OsMonotonicMs() >= headDeadline_) {
          protocol_->Close();
          return -3;
        }
        return -1;
      }
    }
    const uint8_t* begin = received_ + receivedStart_;
    size_t available = receivedEnd_ - receivedStart_;
    const auto* feed = static_cast<const uint8_t*>(std::memchr(begin, '\n', available));
    // Takes bytes up to and including the next LF. When no LF has come yet, it takes everything
    // buffered and reads more.
    size_t take = feed != nullptr ? static_cast<size_t>(feed - begin) + 1 : available;
    // max - 1 keeps one byte free for the NUL.
    if (n + take > max - 1) {
      // A line longer than any this client reads must not fill the memory,
      // nor be cut into lines the server did not send.
      protocol_->Close();
      // Buffered bytes of the overlong line are discarded along with the connection.
      DropReceived();
      line[n] = '\0';
      *length = n;
      return -2;
    }
    std::memcpy(line + n, begin, take);
    n += take;
    receivedStart_ += take;
    if (feed != nullptr) break;
  }
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
  // Trailing CR and LF bytes are removed, so the empty line that ends a head has length 0.
  line[n] = '\0';
  *length = n;
  return 0;
}

namespace {

bool IsRedirectStatus(uint32_t status) {
  return status == 301 || status == 302 || status == 307 || status == 308;
}

// The result a status line stands for. Statuses that end the exchange at once
// (no head worth reading, no body to keep the connection for) set endNow.
int32_t StatusResult(uint32_t status, bool* endNow) {
  *endNow = false;
  if (status >= 200 && status <= 299) return kNetOk;
  if (status == 304) return kNetErrNotModified;
  // A redirect stays unexpected unless a Location comes.
  if (IsRedirectStatus(status)) return kNetErrUnexpectedAnswer;
  // Reached for 1xx statuses and for 3xx statuses other than 304 and the four redirects.
  if (status < 200 || status <= 399) {
    *endNow = true;
    return kNetErrUnexpectedAnswer;
  }
  // These statuses keep endNow false, so their head is read in full.
  switch (status) {
    case 401: return kNetErrServerAuth;
    case 403: return kNetErrForbidden;
    case 404:
    case 410: return kNetErrNotFound;
    case 405: return kNetErrMethodNotAllowed;
    case 407: return kNetErrProxyAuth;
    case 416: return kNetErrRangeNotSatisfiable;
    default: break;
  }
  *endNow = true;
  if (status <= 499) return kNetErrUnexpectedAnswer;
  if (status == 503) return kNetErrUnavailable;
  if (status == 511) return kNetErrNetworkAuth;
  return kNetErrServer;
}

// Takes what one header line says into info, keepAlive and result. The line's
// name is upper-cased here. False for a Content-Length that is no number.
bool TakeHeaderLine(char* line, uint32_t status, HttpResponseInfo* info, bool* keepAlive,
                    int32_t* result) {
  char word[CHttpTransport::kHeadSize];
  // Only the name is upper-cased, so the prefix checks below ignore its case while the value keeps
  // its own.
  for (char* p = line; *p != '\0' && *p != ':'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  if (StartsWith(line, "ETAG:")) {
    // An ETag line without a value leaves etag empty.
    if (ReadHeaderToken(line, "ETAG:", info->etag, sizeof info->etag) != 0) info->etag[0] = '\0';
  }
  if (StartsWith(line, "TRANSFER-ENCODING:") &&
      ReadHeaderToken(line, "TRANSFER-ENCODING:", word, sizeof word) == 0 &&
      StrICmp(word, "CHUNKED") == 0) {
    info->chunked = 1;
  }
  if (StartsWith(line, "CONTENT-ENCODING:") &&
      ReadHeaderToken(line, "CONTENT-ENCODING:", word, sizeof word) == 0) {
    if (StrICmp(word, "GZIP") == 0) {
      info->contentCoding = kCodingGzip;
    } else if (StrICmp(word, "DEFLATE") == 0) {
      info->contentCoding = kCodingDeflate;
    } else if (StrICmp(word, "IDENTITY") != 0) {
      // Written undecoded it would pass for the file itself.
      info->contentCoding = kCodingUnsupported;
    }
  }
  // keepAlive starts false in Exchange, so only a Connection header whose first word is not close
  // keeps the connection. An answer without that header counts as not keep-alive.
  if (StartsWith(line, "CONNECTION:") &&
      ReadHeaderToken(line, "CONNECTION:", word, sizeof word) == 0 &&
      StrICmp(word, "CLOSE") != 0) {
    *keepAlive = true;
  }
  if (StartsWith(line, "CONTENT-LENGTH:")) {
    // A Content-Length that is not a plain number fails the whole head.
    if (!ParseContentLength(line + std::strlen("CONTENT-LENGTH:"), &info->contentLength)) {
      return false;
    }
    info->hasContentLength = 1;
  }
  if (StartsWith(line, "LAST-MODIFIED:")) {
    StrCopy(info->lastModified, sizeof info->lastModified, HeaderValue(line, "LAST-MODIFIED:"));
  }
  // Challenges are read only from a 401 or 407 answer, each from its own header name.
  const char* challengeName = status == 401   ? "WWW-AUTHENTICATE:"
                              : status == 407 ? "PROXY-AUTHENTICATE:"
                                              : nullptr;
  if (challengeName != nullptr && StartsWith(line, challengeName)) {
    const char* value = HeaderValue(line, challengeName);
    // Basic gives 1 and Digest gives 2 to 4 by algorithm; anything else gives 0, whose rank 0
    // never replaces a stored scheme. Of several challenges the highest rank wins: Digest SHA-256
    // after Basic replaces it, but a later Basic does not.
    int32_t scheme = StrNICmp(value, "BASIC", 5) == 0 ? kAuthBasic : DigestAlgorithmOf(value);
    if (kSchemeRank[scheme] > kSchemeRank[info->authScheme]) {
      info->authScheme = scheme;
      // The stored challenge is the text after the scheme word and its blanks: Digest realm="x",
      // nonce="y" stores realm="x", nonce="y".
      const char* rest = value;
      while (*rest != '\0' && *rest != ' ' && *rest != '\t') ++rest;
      if (*rest != '\0') ++rest;
      StrCopy(info->challenge, sizeof info->challenge, SkipBlanks(rest));
    }
  }
  // The name comparison ignores case, so the upper-cased name still matches. The header is read
  // only on a 200 answer.
  if (status == 200 && StrNICmp(line, "X-Bypass-Cache", 14) == 0) info->bypassCache = 1;
  if (IsRedirectStatus(status) && StartsWith(line, "LOCATION:")) {
    StrCopy(info->location, sizeof info->location, HeaderValue(line, "LOCATION:"));
    // An empty Location leaves the redirect as an unexpected answer.
    if (info->location[0] != '\0') *result = kNetErrRedirect;
  }
  return true;
}

}  // namespace

int32_t CHttpTransport::SendHead(const char* head) {
  char message[kHeadSize];
  size_t length = std::strlen(head);
  // length + 2 must stay below the buffer size so the closing CRLF fits.
  if (length + 2 >= sizeof message) return kNetErrBadUrl;
  std::memcpy(message, head, length);
  std::memcpy(message + length, "\r\n", 2);
  length += 2;

  // When the server ended the last connection, a new one is opened to the last host and port.
  if (!protocol_->IsConnected()) {
    int32_t r = protocol_->Connect(lastHost_, lastPort_, targetHost_);
    if (r != kNetOk) return r;
  }
  // Bytes left from an earlier answer belong to none.
  DropReceived();
  // A short or failed send closes the connection and is reported as a connect failure.
  if (protocol_->Send(message, length, kTimeoutSeconds) != static_cast<int64_t>(length)) {
    protocol_->Close();
    return kNetErrConnect;
  }
  return kNetOk;
}

int32_t CHttpTransport::ReadHeadLine(char* line, size_t max, size_t* length) {
  // A head cut off is never taken for a whole one.
  if (int read = ReadLine(line, max, length); read != 0) {
    protocol_->Close();
    // A failed or timed-out read becomes kNetErrInterrupted, which the send loop may retry on a
    // new connection. An overlong line or a passed deadline is a bad response.
    return read == -1 ? kNetErrInterrupted : kNetErrBadResponse;
  }
  return kNetOk;
}

int32_t CHttpTransport::Exchange(const char* head, HttpResponseInfo* info, bool* keepAlive,
                                 int32_t mode) {
  *keepAlive = false;
  info->Clear();
  if (int32_t r = SendHead(head); r != kNetOk) return r;

  // The head deadline holds for this response's head only.
  struct HeadDeadline {
    uint64_t* deadline;
    // Clears the deadline on every return, so later body reads wait without it.
    ~HeadDeadline() { *deadline = 0; }
  } headDeadline{&headDeadline_};
  // One deadline covers the status line and all header lines of this answer together.
  headDeadline_ = OsMonotonicMs() + static_cast<uint64_t>(headDeadlineSeconds_) * 1000;
  headArrived_ = false;
  char line[kMaxHeaderLine + 1];
  size_t n = 0;
  if (int32_t r = ReadHeadLine(line, sizeof line, &n); r != kNetOk) return r;
  // headBytes counts line lengths without their CRLF, measured against kMaxHeadSize.
  size_t headBytes = n;
  int headerLines = 0;
  uint32_t status = 0;
  if (!ParseStatusLine(line, &status)) {
    protocol_->Close();
    return kNetErrBadResponse;
  }
  info->status = status;
  bool endNow = false;
  int32_t result = StatusResult(status, &endNow);
  // An answer that ends at once is closed without reading its headers.
  if (endNow) {
    protocol_->Close();
    return result;
  }

  for (;;) {
    if (int32_t r = ReadHeadLine(line, sizeof line, &n); r != kNetOk) return r;
    // An empty line ends the head.
    if (n == 0) break;
    headBytes += n;
    if (++headerLines > kMaxHeaderCount || headBytes > kMaxHeadSize ||
        !TakeHeaderLine(line, status, info, keepAlive, &result)) {
      protocol_->Close();
      return kNetErrBadResponse;
    }
  }

  headDeadline_ = 0;
  // A connection the server did not keep alive is closed after a failure or a HEAD. After a
  // successful GET it stays open for the body.
  if (!*keepAlive && (result != kNetOk || mode == kHttpModeHead)) protocol_->Close();
  // A 304 has no body, whatever length it names.
  if (protocol_->IsConnected() && result != kNetOk && status != 304 &&
      (mode == kHttpModeGet || mode == kHttpModeConnect)) {
    // The body of a failed GET or CONNECT answer is skipped while the connection is live; a HEAD
    // answer has no body.
    SkipBody(info);
  }
  return result;
}

int32_t CHttpTransport::AnswerBasic(char* head, size_t size, HttpResponseInfo* info,
                                    const Route& route, bool proxy, const char* user,
                                    const char* password, bool* keepAlive, int32_t mode) {
  // A failure to build or add the answer reports the challenge's own code, so the caller sees the
  // request as still unanswered.
  const int32_t fallback = proxy ? kNetErrProxyAuth : kNetErrServerAuth;
  char credentials[kHeadSize];
  if (!BuildBasicCredentials(user, password, credentials, sizeof credentials)) return fallback;
  const char* name = proxy ? "Proxy-Authorization" : "Authorization";
  // An earlier answer line of the same name is removed first, so repeated answers do not stack
  // these lines.
  RemoveHeaderLines(head, name);
  if (!HeadAppend(head, size, "%s: %s\r\n", name, credentials)) return fallback;
  return Resend(head, size, info, route, proxy, keepAlive, mode);
}

// The Digest helper copies the challenge into kDigestChallengeSize bytes; this keeps a stored
// challenge whole in that copy.
static_assert(sizeof(HttpResponseInfo::challenge) <= kDigestChallengeSize,
              "a stored challenge must fit the Digest helper's copy");

int32_t CHttpTransport::AnswerDigest(char* head, size_t size, HttpResponseInfo* info,
                                     const Route& route, bool proxy, const char* user,
                                     const char* password, bool* keepAlive, int32_t mode) {
  const int32_t fallback = proxy ? kNetErrProxyAuth : kNetErrServerAuth;
  // Method and URI of the request line.
  const char* lineEnd = std::strstr(head, "\r\n");
  size_t lineLength = lineEnd != nullptr ? static_cast<size_t>(lineEnd - head) : std::strlen(head);
  char requestLine[kHeadSize];
  StrCopyCount(requestLine, sizeof requestLine, head, lineLength);
  char* firstSpace = std::strchr(requestLine, ' ');
  if (firstSpace == nullptr) return fallback;
  *firstSpace = '\0';
  const char* method = requestLine;
  char* uri = firstSpace + 1;
  // A request line without a second space keeps all its text after the method as the uri.
  if (char* secondSpace = std::strchr(uri, ' ')) *secondSpace = '\0';

  char credentials[kHeadSize];
  if (!BuildDigestCredentials(info->challenge, method, uri, user, password, credentials,
                              sizeof credentials)) {
    return fallback;
  }
  const char* name = proxy ? "Proxy-Authorization" : "Authorization";
  RemoveHeaderLines(head, name);
  if (!HeadAppend(head, size, "%s: %s\r\n", name, credentials)) return fallback;
  return Resend(head, size, info, route, proxy, keepAlive, mode);
}

int32_t CHttpTransport::Resend(char* head, size_t size, HttpResponseInfo* info, const Route& route,
                               bool proxy, bool* keepAlive, int32_t mode) {
  // Two sends at most. An interruption, or any code not listed below, gets the second send; the
  // listed results end the loop at once.
  int32_t r = proxy ? kNetErrProxyAuth : kNetErrServerAuth;
  for (int pass = 0; pass < 2; ++pass) {
    // A proxy answer is resent on the proxy connection as it stands. A server answer goes through
    // SendRequest, reopening the tunnel first with TLS through a proxy, so it can also answer a
    // proxy challenge.
    if (proxy) {
      r = Exchange(head, info, keepAlive, mode);
    } else {
      r = kNetOk;
      if (tls_ != 0 && proxyInUse_ != 0) r = OpenTunnel(route, info);
      if (r == kNetOk) r = SendRequest(head, size, info, route, keepAlive, mode);
    }
    switch (r) {
      case kNetOk:
      case kNetErrServerAuth:
      case kNetErrProxyAuth:
      case kNetErrForbidden:
      case kNetErrNotFound:
      case kNetErrNotModified:
      case kNetErrRangeNotSatisfiable:
      case kNetErrUnexpectedAnswer:
      case kNetErrRedirect:
        return r;
      case kNetErrInterrupted:
        // Closed so that the next pass starts on a new connection.
        protocol_->Close();
        break;
      default:
        break;
    }
  }
  return r;
}
