// The HTTP/1.1 client requests: GET and POST with redirects, proxies, CONNECT tunnels and Basic authentication.
#include "common/net/http/http_client.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"

SKERRY_HTTP_NAMESPACE_BEGIN

namespace {

enum : int32_t { kMethodGet = 0, kMethodPost = 1 };
enum : int32_t { kModeReadAll = 0, kModeLeaveBody = 1, kModeDrain = 2 };

constexpr size_t kHostTextSize = 256;

// What one request sees of its connection across redirects.
struct ConnectionRecord {
  CTransportSSL* transport = nullptr;
  bool createdHere = false;
  HttpResponseHead* head = nullptr;
  char* authorization = nullptr;
  char* proxyAuthorization = nullptr;
  int32_t scheme = kHttpSchemeHttp;
  char* host = nullptr;
  uint32_t port = 0;
  char* path = nullptr;
};

// The parts of a tunnelled request that the CONNECT needs again when the
// tunnel has to be re-opened.
struct TunnelRequest {
  const char* absoluteHost;
  uint32_t port;
  const char* hostHeader;
  const char* proxyConnection;
  char** proxyAuthorization;
};

using ReconnectFn = int32_t (*)(CTransportSSL*, const HttpCredentials*, const TunnelRequest*);

char* Copy(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void Replace(char** field, char* value) {
  std::free(*field);
  *field = value;
}

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// True when the extra header text carries an x-auth-token line.
bool CarriesToken(const char* extra) {
  for (const char* line = extra; line != nullptr && *line != '\0';) {
    if (StrNICmp(line, "x-auth-token:", 13) == 0) return true;
    const char* next = std::strstr(line, "\r\n");
    line = next != nullptr ? next + 2 : nullptr;
  }
  return false;
}

int32_t ExchangeWithAuthentication(CTransportSSL* transport, const HttpCredentials* credentials,
                                   HttpRequestHead* request, const void* body, int64_t length,
                                   HttpResponseHead* head, void* buffer, uint64_t size,
                                   uint64_t* count, int32_t mode, int32_t attempts,
                                   ReconnectFn reconnect, const TunnelRequest* tunnel) {
  if (request == nullptr || head == nullptr) return kHttpBadArgument;
  bool get = StrICmp(request->method, "GET") == 0;
  if (get && body != nullptr && length != 0) return kHttpBadArgument;
  if (!get && !IsEmpty(request->query)) return kHttpBadArgument;
  if (get) request->contentLength = -1;
  if (attempts == 0) return kHttpOk;
  HttpCredentials none;
  if (credentials == nullptr) credentials = &none;
  bool serverAnswered = false;
  bool proxyAnswered = false;
  int32_t answered = 0;
  int32_t bypassBudget = 10;
  int32_t r = kHttpOk;
  while (attempts == -1 || answered < attempts) {
    r = SendRequest(transport, request, body, length, head);
    if (r == kHttpServerAuthFailed && serverAnswered) return r;
    if (r == kHttpProxyAuthFailed && proxyAnswered) return r;
    if (r == kHttpServerAuthFailed || r == kHttpProxyAuthFailed) {
      // A challenge's page past the bound closes the connection; the answer
      // goes on a new one.
      int32_t drained = DrainErrorBody(transport, head);
      if (drained != kHttpOk) return drained;
      DecideKeepAlive(head, transport);
      if (!transport->IsConnected() && reconnect != nullptr) {
        int32_t reopened = reconnect(transport, credentials, tunnel);
        if (reopened != kHttpOk) return reopened;
      }
      bool proxy = r == kHttpProxyAuthFailed;
      if (!proxy) Replace(&request->authorization, nullptr);
      // Without server credentials (none given, or an origin they were not
      // meant for) a 401 is final.
      if (!proxy && credentials->serverUser == nullptr && credentials->serverPassword == nullptr) {
        return r;
      }
      const HttpChallengeList& challenges = proxy ? head->proxyChallenges : head->serverChallenges;
      if (SelectBasicChallenge(challenges, nullptr) != 0) return r;
      int32_t set = proxy ? HttpSetBasicCredentials(credentials->proxyUser, credentials->proxyPassword,
                                                    true, request)
                          : HttpSetBasicCredentials(credentials->serverUser,
                                                    credentials->serverPassword, false, request);
      if (set != kHttpOk) return set;
      (proxy ? proxyAnswered : serverAnswered) = true;
      ++answered;
      continue;
    }
    if (r != kHttpOk) {
      // The status is the answer, whatever its body: a long one is left
      // unread on a connection that is closed.
      DrainErrorBody(transport, head);
      DecideKeepAlive(head, transport);
      return r;
    }
    if (head->bypassCache != 0 || mode == kModeDrain) {
      // An answer that is only thrown away is read no further than an error
      // page: past the bound its connection is closed, and the next send
      // reconnects.
      r = DrainErrorBody(transport, head);
    } else if (mode == kModeLeaveBody) {
      return kHttpOk;
    } else {
      uint64_t got = 0;
      r = ReadWholeBody(transport, head, buffer, size, count != nullptr ? count : &got);
    }
    DecideKeepAlive(head, transport);
    if (head->bypassCache == 0) return r;
    if (--bypassBudget == 0) return kHttpBypassCacheLoop;
    // A plain reconnect would reach the proxy, not the origin: a closed
    // tunnel is opened again before the request is sent anew.
    if (!transport->IsConnected() && reconnect != nullptr) {
      int32_t reopened = reconnect(transport, credentials, tunnel);
      if (reopened != kHttpOk) return reopened;
    }
  }
  return r;
}

int32_t OpenTunnel(CTransportSSL* transport, const HttpCredentials* credentials,
                   const TunnelRequest* tunnel) {
  if (tunnel == nullptr) return kHttpBadArgument;
  int32_t mode = transport->TlsMode();
  transport->SetTlsMode(0);
  HttpRequestHead connect;
  bool ok = SetHeadText(&connect.method, "CONNECT") &&
            SetHeadText(&connect.absoluteHost, tunnel->absoluteHost) &&
            SetHeadText(&connect.hostHeader, tunnel->hostHeader) &&
            SetHeadText(&connect.proxyConnection, tunnel->proxyConnection) &&
            SetHeadText(&connect.proxyAuthorization, *tunnel->proxyAuthorization);
  connect.scheme = kHttpSchemeNone;
  connect.port = tunnel->port;
  connect.contentLength = 0;
  int32_t r = kHttpNoMemory;
  if (ok) {
    HttpResponseHead head;
    r = ExchangeWithAuthentication(transport, credentials, &connect, nullptr, 0, &head, nullptr, 0,
                                   nullptr, kModeLeaveBody, -1, nullptr, nullptr);
    if (r == kHttpOk || connect.proxyAuthorization != nullptr) {
      Replace(tunnel->proxyAuthorization, connect.proxyAuthorization);
      connect.proxyAuthorization = nullptr;
    }
  }
  FreeRequestHead(&connect);
  int32_t restored = transport->SetTlsMode(mode);
  return r != kHttpOk ? r : restored;
}

int32_t ExchangeOnConnection(CTransportSSL* transport, const HttpCredentials* credentials,
                             HttpRequestHead* request, const void* body, int64_t length,
                             HttpResponseHead* head, int32_t mode, int32_t attempts,
                             bool newConnection) {
  if (request == nullptr) return kHttpBadArgument;
  bool tunnelled = request->scheme == kHttpSchemeHttps && !IsEmpty(request->absoluteHost);
  if (tunnelled) {
    TunnelRequest tunnel{request->absoluteHost, request->port, request->hostHeader,
                         request->proxyConnection, &request->proxyAuthorization};
#if !SKERRY_HTTP_IS_UPDATER
    transport->SetServerName(request->hostHeader);
#endif
    if (newConnection) {
      int32_t r = OpenTunnel(transport, credentials, &tunnel);
      if (r != kHttpOk) return r;
    }
    int32_t r = transport->SetTlsMode(1);
    if (r != kHttpOk) return r;
    // Inside the tunnel the request is one to the origin.
    char* absoluteHost = request->absoluteHost;
    char* proxyConnection = request->proxyConnection;
    char* proxyAuthorization = request->proxyAuthorization;
    request->absoluteHost = nullptr;
    request->proxyConnection = nullptr;
    request->proxyAuthorization = nullptr;
    TunnelRequest reopen{absoluteHost, request->port, request->hostHeader, proxyConnection,
                         &proxyAuthorization};
    r = ExchangeWithAuthentication(transport, credentials, request, body, length, head, nullptr, 0,
                                   nullptr, mode, attempts, OpenTunnel, &reopen);
    request->absoluteHost = absoluteHost;
    request->proxyConnection = proxyConnection;
    request->proxyAuthorization = proxyAuthorization;
    return r;
  }
#if !SKERRY_HTTP_IS_UPDATER
  transport->SetServerName(nullptr);
#endif
  int32_t r = transport->SetTlsMode(request->scheme == kHttpSchemeHttp ? 0 : 1);
  if (r != kHttpOk) return r;
  return ExchangeWithAuthentication(transport, credentials, request, body, length, head, nullptr, 0,
                                    nullptr, mode, attempts, nullptr, nullptr);
}

void ReleaseRecord(ConnectionRecord* record) {
  std::free(record->authorization);
  std::free(record->proxyAuthorization);
  std::free(record->host);
  std::free(record->path);
  record->authorization = record->proxyAuthorization = record->host = record->path = nullptr;
}

// Resolves the location of a redirect against the current URL.
int32_t FollowLocation(const HttpResponseHead* head, int32_t* scheme, char** host, uint32_t* port,
                       char** path) {
  // A Location with a control byte, a space or DEL (a bare CR or LF among
  // them) could never be asked for; it is a refused redirect, not a failed
  // connection.
  for (const auto* p = reinterpret_cast<const unsigned char*>(head->location.Text()); *p != 0; ++p) {
    if (*p < 0x21 || *p == 0x7F) return kHttpBadLocation;
  }
  std::string absolute =
      HttpResolveLocation(head->location.Text(), *scheme, *host, *port, *path);
  int32_t newScheme = 0;
  char* newHost = nullptr;
  char* newPath = nullptr;
  uint32_t newPort = 0;
  int32_t r = ParseLocation(absolute.c_str(), &newScheme, &newHost, &newPort, &newPath);
  if (r != kHttpOk) return r;
  *scheme = newScheme;
  Replace(host, newHost);
  *port = newPort;
  Replace(path, newPath);
  return kHttpOk;
}

#if SKERRY_HTTP_IS_UPDATER
void FillDetails(const HttpResponseHead* head, HttpResponseDetails* details) {
  if (details == nullptr || head == nullptr || head->statusCode == 0) return;
  details->statusCode = head->statusCode;
  details->retryAfter = head->statusCode == 503 ? head->retryAfter : 0;
  details->entityTag = head->entityTag.Text();
  details->lastModified = head->lastModified.Text();
}
#endif

struct RequestArguments {
  int32_t method;
  const HttpTarget* target;
  const HttpCredentials* credentials;
  const char* query;
  const char* contentType;
  int64_t length;
  const void* body;
  const char* extraHeaders;
  uint32_t timeout;
#if !SKERRY_HTTP_IS_UPDATER
  const HttpClientCertificate* certificate;
#endif
  const HttpCertificateCheck* check;
#if SKERRY_HTTP_IS_UPDATER
  HttpResponseDetails* details;
#endif
};

// Ends a request that failed: the record forgets its origin and its head, and
// a connection object made for this request is closed and freed (a lent one
// is only closed).
int32_t FailRequest(ConnectionRecord* record, int32_t code) {
  ReleaseRecord(record);
  delete record->head;
  record->head = nullptr;
  record->transport->Close();
  if (record->createdHere) {
    delete record->transport;
    record->transport = nullptr;
  }
  return code;
}

// Gives the record a connection object with the caller's TLS settings, and a
// response head.
int32_t PrepareConnection([[maybe_unused]] const RequestArguments& a, ConnectionRecord* record) {
  if (record->transport == nullptr) {
    record->transport = new (std::nothrow) CTransportSSL();
    if (record->transport == nullptr) return kHttpNoMemory;
    record->createdHere = true;
  }
#if !SKERRY_HTTP_IS_UPDATER
  CTransportSSL* transport = record->transport;
  if (a.certificate != nullptr && transport->ApplyClientCertificate(a.certificate) != kHttpOk) {
    return FailRequest(record, kHttpServerAuthFailed);
  }
  if (a.check != nullptr) transport->SetVerifyCallback(a.check->callback, a.check->userData);
#endif
  if (record->head == nullptr) record->head = CreateResponseHead();
  if (record->head == nullptr) return FailRequest(record, kHttpNoMemory);
  return kHttpOk;
}

// The encoded path of a target with its encoded query, always beginning with
// "/"; null when memory runs out. The caller frees it.
char* EncodedRequestPath(const char* targetPath, const char* queryText) {
  CBuffer path;
  char* encoded = EncodePath(targetPath);
  char* query = IsEmpty(queryText) ? nullptr : EncodeQuery(queryText);
  bool ok = encoded != nullptr && (targetPath[0] == '/' || path.Append("/", 1) != kBufferFailed) &&
            path.Append(encoded, std::strlen(encoded)) != kBufferFailed &&
            (query == nullptr || (path.Append("?", 1) != kBufferFailed &&
                                  path.Append(query, std::strlen(query)) != kBufferFailed)) &&
            path.Append("", 1) != kBufferFailed;
  std::free(encoded);
  std::free(query);
  return ok ? static_cast<char*>(path.Detach()) : nullptr;
}

// Points the record at the caller's target: host, encoded path, scheme, port.
int32_t StartAtTarget(const RequestArguments& a, ConnectionRecord* record) {
  const HttpTarget* target = a.target;
  ReleaseRecord(record);
  record->host = Copy(target->host);
  record->path = IsEmpty(target->path) ? Copy("/") : EncodedRequestPath(target->path, a.query);
  if ((target->host != nullptr && record->host == nullptr) || record->path == nullptr) {
    return FailRequest(record, kHttpNoMemory);
  }
  record->scheme = target->useTls != 0 ? kHttpSchemeHttps : kHttpSchemeHttp;
  record->port = target->port;
  return kHttpOk;
}

#if !SKERRY_HTTP_IS_UPDATER
// A lent connection is used only where it leads: the same host and port (the
// proxy's when going through it), the same TLS mode, and inside a tunnel the
// same origin. Anything else is closed, to be opened anew.
void CloseConnectionLeadingElsewhere(const HttpTarget* target, const ConnectionRecord* record) {
  CTransportSSL* transport = record->transport;
  if (!transport->IsConnected()) return;
  const bool viaProxy = !IsEmpty(target->proxyHost);
  const bool tunnel = viaProxy && record->scheme == kHttpSchemeHttps;
  const char* host = viaProxy ? target->proxyHost : record->host;
  const uint32_t port = viaProxy ? target->proxyPort : record->port;
  const int32_t tls = !viaProxy && record->scheme == kHttpSchemeHttps ? 1 : 0;
  bool leads = StrICmp(transport->Host(), host) == 0 && transport->Port() == port;
  if (tunnel) {
    leads = leads && transport->TlsMode() == 1 && StrICmp(transport->ServerName(), record->host) == 0;
  } else {
    leads = leads && transport->TlsMode() == tls;
  }
  if (!leads) transport->Close();
}
#endif

// Opens the connection for the record's current origin unless one is open:
// directly, or to the proxy (in the updater's build falling back to a direct
// connection where the caller allows it). Says whether the connection is new
// and whether the request goes through the proxy.
int32_t ConnectForRequest(const RequestArguments& a, const ConnectionRecord* record,
                          bool* newConnection, bool* proxied) {
  const HttpTarget* target = a.target;
  CTransportSSL* transport = record->transport;
  const bool viaProxy = !IsEmpty(target->proxyHost);
  *newConnection = false;
  *proxied = viaProxy;
#if !SKERRY_HTTP_IS_UPDATER
  CloseConnectionLeadingElsewhere(target, record);
#endif
  if (transport->IsConnected()) return kHttpOk;
  if (!viaProxy) {
    int32_t r = transport->Connect(record->host, record->port, 0, a.timeout);
    if (r != kHttpOk) return r;
    *newConnection = true;
    return kHttpOk;
  }
#if SKERRY_HTTP_IS_UPDATER
  int32_t r = transport->ConnectVia(record->host, target->proxyPort, 0, a.timeout,
                                    target->proxyHost);
#else
  int32_t r = transport->Connect(target->proxyHost, target->proxyPort, 0, a.timeout);
#endif
  if (r == kHttpHostNotResolved) r = kHttpProxyNotResolved;
  if (r == kHttpConnectFailed) r = kHttpProxyConnectFailed;
#if SKERRY_HTTP_IS_UPDATER
  if ((r == kHttpProxyNotResolved || r == kHttpProxyConnectFailed) && target->directFallback != 0) {
    r = transport->Connect(record->host, record->port, 0, a.timeout);
    *proxied = false;
  }
#endif
  if (r != kHttpOk) return r;
  *newConnection = true;
  return kHttpOk;
}

// Fills the request head for the record's current origin; false when memory
// runs out (the head then still has to be freed).
bool FillRequestHead(const RequestArguments& a, const ConnectionRecord* record,
                     const char* extraHeaders, bool proxied, HttpRequestHead* request) {
  bool ok = SetHeadText(&request->method, a.method == kMethodGet ? "GET" : "POST") &&
            SetHeadText(&request->path, record->path) &&
            SetHeadText(&request->hostHeader, record->host) &&
            SetHeadText(&request->contentType, a.contentType) &&
            SetHeadText(&request->connection, "Keep-Alive") &&
            SetHeadText(&request->authorization, record->authorization) &&
            SetHeadText(&request->proxyAuthorization, record->proxyAuthorization) &&
            SetHeadText(&request->extraHeaders, extraHeaders);
  if (ok && proxied) {
    ok = SetHeadText(&request->absoluteHost, record->host) &&
         SetHeadText(&request->proxyConnection, "Keep-Alive");
  }
  if (!ok) return false;
  request->scheme = record->scheme;
  request->port = record->port;
  request->contentLength = a.length;
  return true;
}

// What the caller's request carries to the origin it started at.
struct FirstOriginItems {
  HttpCredentials credentials;
  const char* extraHeaders;
  bool token;
};

// Moves the record to the redirect's location. A token never leaves TLS, and
// nothing of the caller's goes to another origin. A proxy connection is kept
// for plain requests; a tunnel leads to one origin only and is built anew.
int32_t FollowRedirect(const RequestArguments& a, ConnectionRecord* record, FirstOriginItems* items) {
  int32_t oldScheme = record->scheme;
  std::string oldHost = record->host;
  uint32_t oldPort = record->port;
  int32_t followed = FollowLocation(record->head, &record->scheme, &record->host, &record->port,
                                    &record->path);
  if (followed != kHttpOk) return followed;
  bool sameOrigin = oldScheme == record->scheme && oldPort == record->port &&
                    StrICmp(oldHost.c_str(), record->host) == 0;
  if (items->token && oldScheme == kHttpSchemeHttps && record->scheme == kHttpSchemeHttp) {
    return kHttpBadLocation;
  }
  if (!sameOrigin) {
    items->extraHeaders = nullptr;
    items->credentials.serverUser = nullptr;
    items->credentials.serverPassword = nullptr;
  }
  Replace(&record->authorization, nullptr);
  const bool viaProxy = !IsEmpty(a.target->proxyHost);
  if (!viaProxy || oldScheme != kHttpSchemeHttp || record->scheme != kHttpSchemeHttp) {
    record->transport->Close();
  }
  return kHttpOk;
}

// One request with its redirects: prepare the connection, then per origin
// connect, send the head, read the answer, and follow a redirect.
int32_t PerformRequest(const RequestArguments& a, ConnectionRecord* record, int32_t mode) {
  if (a.method == kMethodPost && !IsEmpty(a.query)) return kHttpBadArgument;
  if (int32_t r = PrepareConnection(a, record); r != kHttpOk) return r;
  if (int32_t r = StartAtTarget(a, record); r != kHttpOk) return r;
  CTransportSSL* transport = record->transport;

  // Server credentials and the caller's lines belong to the first origin.
  FirstOriginItems items{a.credentials != nullptr ? *a.credentials : HttpCredentials{}, a.extraHeaders,
                         CarriesToken(a.extraHeaders)};
  int32_t previous = kHttpBadArgument;
  int32_t redirects = 0;
  for (;;) {
    ClearResponseHead(record->head);
    if (a.method > kMethodPost || IsEmpty(record->path) || IsEmpty(record->host)) {
      return FailRequest(record, previous == kHttpStatusRedirect ? kHttpMalformed : kHttpBadArgument);
    }
#if SKERRY_HTTP_IS_UPDATER
    // This build carries no TLS.
    if (record->scheme == kHttpSchemeHttps) return FailRequest(record, kHttpTlsNotSupported);
#endif
    bool newConnection = false;
    bool proxied = false;
    if (int32_t r = ConnectForRequest(a, record, &newConnection, &proxied); r != kHttpOk) {
      return FailRequest(record, r);
    }
    HttpRequestHead request;
    if (!FillRequestHead(a, record, items.extraHeaders, proxied, &request)) {
      FreeRequestHead(&request);
      return FailRequest(record, kHttpNoMemory);
    }
    int32_t r = ExchangeOnConnection(transport, &items.credentials, &request, a.body, a.length,
                                     record->head, mode, -1, newConnection);
#if SKERRY_HTTP_IS_UPDATER
    FillDetails(record->head, a.details);
#endif
    Replace(&record->authorization, request.authorization);
    Replace(&record->proxyAuthorization, request.proxyAuthorization);
    request.authorization = request.proxyAuthorization = nullptr;
    FreeRequestHead(&request);
    if (r == kHttpOk || r == kHttpStatusNotModified) return r;
    if (r == kHttpTlsFailure && a.check != nullptr && a.check->refusedHost != nullptr) {
      *a.check->refusedHost = record->host;
    }
#if !SKERRY_HTTP_IS_UPDATER
    // An absent document is an answer like any other: its body was drained,
    // and a connection the server keeps stays for the next request (one
    // whose page was too long to read away is closed already).
    if (r == kHttpStatusNotFound && record->head->statusCode == 404 && transport->IsConnected()) {
      ReleaseRecord(record);
      return r;
    }
#endif
    if (r != kHttpStatusRedirect) return FailRequest(record, r);

    if (redirects == kHttpMaxRedirects) return FailRequest(record, kHttpTooManyRedirects);
    ++redirects;
    if (int32_t followed = FollowRedirect(a, record, &items); followed != kHttpOk) {
      return FailRequest(record, followed);
    }
    previous = r;
  }
}

void ClearResponseHandle(HttpResponse* response) {
  if (response == nullptr) return;
  if (response->uploadHead != nullptr) {
    FreeRequestHead(response->uploadHead);
    delete response->uploadHead;
    response->uploadHead = nullptr;
  }
  delete response->body.head;
  response->body.head = nullptr;
  std::free(response->body.pendingLine);
  response->body.pendingLine = nullptr;
}

// Opens the record's tunnel again on its closed connection, TLS to the origin
// included. Only the proxy's credentials go with the CONNECT.
int32_t ReopenTunnel(const RequestArguments& a, ConnectionRecord* record) {
  HttpCredentials proxy;
  if (a.credentials != nullptr) {
    proxy.proxyUser = a.credentials->proxyUser;
    proxy.proxyPassword = a.credentials->proxyPassword;
  }
  TunnelRequest tunnel{record->host, record->port, record->host, "Keep-Alive",
                       &record->proxyAuthorization};
  return OpenTunnel(record->transport, &proxy, &tunnel);
}

int32_t OpenRequestOnce(const RequestArguments& args, HttpResponse** response) {
  if (response == nullptr) return kHttpBadArgument;
  ConnectionRecord record;
  if (*response != nullptr) record.transport = (*response)->transport;
  const HttpRequestBody empty;
  int32_t r;
  int32_t state = kHttpStateBody;
  HttpRequestHead* uploadHead = nullptr;
  RequestArguments a = args;
  if (a.method == kMethodGet) {
    a.length = 0;
    a.body = nullptr;
    r = PerformRequest(a, &record, kModeLeaveBody);
  } else if (a.method == kMethodPost && (a.body != nullptr || a.length == 0)) {
    r = a.length == -1 ? kHttpBadArgument : PerformRequest(a, &record, kModeLeaveBody);
  } else if (a.method == kMethodPost) {
    // A streamed upload: connect, tunnel and authenticate with an empty
    // POST, then send only the real head.
    RequestArguments prepare = a;
    prepare.length = 0;
    prepare.body = nullptr;
    prepare.contentType = nullptr;
    prepare.extraHeaders = nullptr;
    r = PerformRequest(prepare, &record, kModeDrain);
    // An answer past the drain's bound closed the connection. A plain
    // reconnect would reach the proxy, not the origin: a closed tunnel is
    // opened again before the upload head goes.
    const bool tunnelled = !IsEmpty(a.target->proxyHost) && record.scheme == kHttpSchemeHttps;
    if (r == kHttpOk && tunnelled && !record.transport->IsConnected()) {
      r = ReopenTunnel(a, &record);
    }
    if (r == kHttpOk) {
      uploadHead = new (std::nothrow) HttpRequestHead();
      bool proxied = !IsEmpty(a.target->proxyHost) && record.scheme != kHttpSchemeHttps;
      bool ok = uploadHead != nullptr && SetHeadText(&uploadHead->method, "POST") &&
                SetHeadText(&uploadHead->path, record.path) &&
                SetHeadText(&uploadHead->hostHeader, record.host) &&
                SetHeadText(&uploadHead->contentType, a.contentType) &&
                SetHeadText(&uploadHead->connection, "Keep-Alive") &&
                SetHeadText(&uploadHead->authorization, record.authorization) &&
                SetHeadText(&uploadHead->extraHeaders, a.extraHeaders) &&
                (a.length != -1 || SetHeadText(&uploadHead->transferEncoding, "chunked"));
      if (ok && proxied) {
        ok = SetHeadText(&uploadHead->absoluteHost, record.host) &&
             SetHeadText(&uploadHead->proxyConnection, "Keep-Alive") &&
             SetHeadText(&uploadHead->proxyAuthorization, record.proxyAuthorization);
      }
      if (uploadHead != nullptr) {
        uploadHead->scheme = record.scheme;
        uploadHead->port = record.port;
        uploadHead->contentLength = a.length;
      }
      r = ok ? SendRequestHead(record.transport, uploadHead, true) : kHttpNoMemory;
      state = a.length == -1 ? kHttpStateUploadChunked : kHttpStateUploadLength;
    }
  } else {
    r = kHttpBadArgument;
  }
  (void)empty;
#if SKERRY_HTTP_IS_UPDATER
  bool keep = r == kHttpOk;
#else
  bool keep = r == kHttpOk || r == kHttpStatusNotModified;
#endif
#if !SKERRY_HTTP_IS_UPDATER
  // A 404 whose connection stays open: the handle keeps the connection (to
  // lend it to the next request) and reads nothing.
  const bool keepAbsent = r == kHttpStatusNotFound && uploadHead == nullptr &&
                          record.transport != nullptr && record.transport->IsConnected() &&
                          record.head != nullptr && record.head->statusCode == 404;
  if (keepAbsent) keep = true;
#else
  const bool keepAbsent = false;
#endif
  HttpResponse* handle = *response;
  if (keep) {
    if (handle != nullptr) {
      ClearResponseHandle(handle);
    } else {
      handle = new (std::nothrow) HttpResponse();
      if (handle == nullptr) r = kHttpNoMemory;
    }
  }
  if (keep && handle != nullptr) {
    handle->transport = record.transport;
    handle->uploadHead = uploadHead;
    handle->body = BodyState{};
    handle->body.transport = record.transport;
    handle->body.head = record.head;
    handle->state = keepAbsent ? kHttpStateFailed : state;
    ReleaseRecord(&record);
    *response = handle;
    return r;
  }
  if (uploadHead != nullptr) {
    FreeRequestHead(uploadHead);
    delete uploadHead;
  }
  ReleaseRecord(&record);
  delete record.head;
  CTransportSSL* lent = handle != nullptr ? handle->transport : nullptr;
  if (handle != nullptr) {
    ClearResponseHandle(handle);
    delete handle;
  }
  // The request's own transport is gone already when it failed; a lent one
  // dies with its handle.
  if (record.transport != nullptr) {
    record.transport->Close();
    delete record.transport;
  } else if (lent != nullptr && lent != record.transport) {
    delete lent;
  }
  *response = nullptr;
  return r;
}

}  // namespace

std::string HttpRedactUrl(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

std::string HttpResolveLocation(const char* location, int32_t scheme, const char* host,
                                uint32_t port, const char* path) {
  std::string value = location != nullptr ? location : "";
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  // Anything with a scheme of its own stays as it is (and is judged by the
  // location parser).
  size_t colon = value.find(':');
  if (colon != std::string::npos && value.find_first_of("/?#") > colon) return value;
  if (value.empty()) return value;
  std::string origin = std::string(scheme == kHttpSchemeHttps ? "https" : "http") + "://";
  if (value.compare(0, 2, "//") == 0) return origin.substr(0, origin.size() - 2) + value;
  origin += host != nullptr ? host : "";
  uint32_t standard = scheme == kHttpSchemeHttps ? 443 : 80;
  if (port != standard) {
    origin += ':';
    origin += std::to_string(port);
  }
  if (value[0] == '/') return origin + value;
  std::string base = path != nullptr && *path == '/' ? path : "/";
  base = base.substr(0, base.find_first_of("?#"));
  if (value[0] == '?') return origin + base + value;
  return origin + base.substr(0, base.rfind('/') + 1) + value;
}

#if !SKERRY_HTTP_IS_UPDATER
int32_t HttpOpenRequest(int32_t method, const HttpTarget* target, const HttpCredentials* credentials,
                        const HttpRequestBody* request, HttpResponse** response,
                        const char* extraHeaders, uint32_t timeoutSeconds,
                        const HttpClientCertificate* certificate, const HttpCertificateCheck* check) {
#else
int32_t HttpOpenRequest(int32_t method, const HttpTarget* target, const HttpCredentials* credentials,
                        const HttpRequestBody* request, HttpResponse** response,
                        const char* extraHeaders, uint32_t timeoutSeconds, const void*,
                        const HttpCertificateCheck* check, HttpResponseDetails* details) {
#endif
  if (target == nullptr || response == nullptr) return kHttpBadArgument;
  const HttpRequestBody none;
  if (request == nullptr) request = &none;
  RequestArguments a{method, target, credentials, request->query, request->contentType,
                     request->length, request->body, extraHeaders, timeoutSeconds,
#if !SKERRY_HTTP_IS_UPDATER
                     certificate, check
#else
                     check, details
#endif
  };
  if (target->resolveEachAddress == 0) return OpenRequestOnce(a, response);

  char text[kHostTextSize];
  StrCopy(text, sizeof(text), target->host);
  OsAddress* list = OsResolveAddress(text, static_cast<int32_t>(target->port), kOsResolveStream);
  if (list == nullptr) return kHttpHostNotResolved;
  int32_t r = kHttpHostNotResolved;
  for (OsAddress* entry = list; entry != nullptr; entry = OsAddressNext(entry)) {
    if (OsAddressToText(entry, text, sizeof(text), nullptr) == nullptr) continue;
    HttpTarget one = *target;
    one.host = text;
    one.resolveEachAddress = 0;
    a.target = &one;
    r = OpenRequestOnce(a, response);
    if (r == kHttpOk) break;
  }
  OsAddressListFree(list);
  return r;
}

int32_t HttpReadResponse(HttpResponse* response, void* buffer, uint64_t size, uint64_t* count,
                         bool wait) {
  if (count != nullptr) *count = 0;
  if (response == nullptr) return kHttpBadArgument;
  if (response->transport == nullptr || !response->transport->IsConnected() || buffer == nullptr ||
      size == 0 || count == nullptr) {
    // A body that has ended before is still ended.
    if (response->state == kHttpStateBody && response->body.head != nullptr &&
        response->transport != nullptr && buffer != nullptr && size != 0 && count != nullptr) {
      int32_t r = ReadBody(&response->body, buffer, size, count, wait);
      if (r == kHttpEndOfBody) {
        response->state = kHttpStateDone;
        return r;
      }
    }
    response->state = kHttpStateFailed;
    return kHttpBadArgument;
  }
  if (response->state == kHttpStateHead) {
    if (response->body.head == nullptr) response->body.head = CreateResponseHead();
    if (response->body.head == nullptr) {
      response->state = kHttpStateFailed;
      return kHttpNoMemory;
    }
    int32_t r = ReadResponseHead(response->transport, response->body.head, wait,
                                 &response->body.pendingLine);
    if (r == kHttpEndOfBody || r == kHttpWouldBlock) return r;
    if (r == kHttpOk) r = MapHttpStatus(response->body.head->statusCode);
    if (r != kHttpOk) {
      response->state = kHttpStateFailed;
      return r;
    }
    response->state = kHttpStateBody;
  }
  if (response->state != kHttpStateBody) {
    response->state = kHttpStateFailed;
    return kHttpBadArgument;
  }
  int32_t r = ReadBody(&response->body, buffer, size, count, wait);
  if (r == kHttpOk || r == kHttpWouldBlock) return r;
  if (r == kHttpEndOfBody) {
    response->state = kHttpStateDone;
    DecideKeepAlive(response->body.head, response->transport);
    return r;
  }
  response->state = kHttpStateFailed;
  return r;
}

int32_t HttpCloseResponse(HttpResponse* response) {
  if (response == nullptr) return kHttpBadArgument;
  if (response->transport != nullptr) {
    response->transport->Close();
    delete response->transport;
    response->transport = nullptr;
  }
  ClearResponseHandle(response);
  delete response;
  return kHttpOk;
}

int32_t HttpGetStatusCode(HttpResponse* const* response) {
  if (response == nullptr || *response == nullptr || (*response)->body.head == nullptr) return 0;
  return (*response)->body.head->statusCode;
}

int32_t HttpGetContentLength(HttpResponse* response, int64_t* length) {
  if (response == nullptr) return kHttpBadArgument;
  if (response->state != kHttpStateBody && response->state != kHttpStateDone) return kHttpWrongState;
  if (response->body.head == nullptr) return kHttpNoHead;
  if (length != nullptr) *length = response->body.head->contentLength;
  return kHttpOk;
}

#if !SKERRY_HTTP_IS_UPDATER
int32_t HttpGetETag(HttpResponse* response, char** etag) {
  int32_t r = HttpGetContentLength(response, nullptr);
  if (r != kHttpOk) return r;
  if (response->body.head->entityTag.IsEmpty()) return kHttpNoETag;
  if (etag != nullptr) {
    *etag = Copy(response->body.head->entityTag.Text());
    if (*etag == nullptr) return kHttpNoMemory;
  }
  return kHttpOk;
}
#endif

SKERRY_HTTP_NAMESPACE_END
