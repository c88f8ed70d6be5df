// The HTTP/1.1 client requests: GET and POST with redirects, proxies, CONNECT tunnels and Basic authentication.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/http/http_build.h"
#include "common/net/http/http_message.h"
#include "common/net/http/http_result.h"
#include "common/net/http/http_transport.h"

SKERRY_HTTP_NAMESPACE_BEGIN

// Redirects followed for one request; one more fails with 20028.
inline constexpr int32_t kHttpMaxRedirects = 10;

// What to ask (caller-owned, read only).
struct HttpTarget {
  const char* host = nullptr;
  uint32_t port = 0;
  const char* path = nullptr;       // null: "/"
  const char* proxyHost = nullptr;  // null or empty: direct
  uint32_t proxyPort = 0;
  uint8_t useTls = 0;               // 1 https
  uint8_t resolveEachAddress = 0;   // try each resolved address of the host in turn
#if SKERRY_HTTP_IS_UPDATER
  uint8_t directFallback = 0;       // go direct when the proxy cannot be reached
#endif
};

// Caller-owned; null texts read as empty.
struct HttpCredentials {
  const char* serverUser = nullptr;
  const char* serverPassword = nullptr;
  const char* proxyUser = nullptr;
  const char* proxyPassword = nullptr;
};

// Caller-owned request body.
struct HttpRequestBody {
  int64_t length = 0;              // -1: chunked upload of unknown length
  const void* body = nullptr;
  const char* query = nullptr;     // without "?", GET only
  const char* contentType = nullptr;
};

// The server-certificate decision handed to the TLS session (null callback:
// the system's roots and the host name decide).
struct HttpCertificateCheck {
  int32_t (*callback)(const uint8_t* blob, uint64_t length, void* userData, int32_t reserved) = nullptr;
  void* userData = nullptr;
  // When set, receives the host whose certificate was refused (after a
  // redirect, not the host first asked for).
  std::string* refusedHost = nullptr;
};

#if SKERRY_HTTP_IS_UPDATER
// Filled whenever a response head was read.
struct HttpResponseDetails {
  int32_t retryAfter = 0;  // only for status 503
  int32_t statusCode = 0;
  std::string entityTag;
  std::string lastModified;
};
#endif

// States of a response handle.
enum : int32_t {
  kHttpStateUploadLength = 1,
  kHttpStateUploadChunked = 2,
  kHttpStateHead = 3,
  kHttpStateBody = 4,
  kHttpStateDone = 5,
  kHttpStateFailed = 6,
};

// A response handle: the connection (kept for reuse) and the body reader.
struct HttpResponse {
  CTransportSSL* transport = nullptr;
  HttpRequestHead* uploadHead = nullptr;
  BodyState body;
  int32_t state = kHttpStateFailed;
};

// Opens a GET (method 0) or POST (1) request. On 0 (and on 20034 in Skerry's
// build) *response holds a handle ready for HttpReadResponse; a handle already
// there lends its connection. On any other code the handle and its
// connection are gone and *response is null, except for a 404 (20011) whose
// connection the server keeps (and whose page was short enough to be read
// away, see DrainErrorBody): then *response holds a handle that reads
// nothing (failed state) and lends its connection to the next request, and
// the caller closes it as any other. extraHeaders: complete
// "name: value" CR LF lines, or null; they, x-auth-token among them, and the
// server credentials go only to the origin first asked for.
#if !SKERRY_HTTP_IS_UPDATER
int32_t HttpOpenRequest(int32_t method, const HttpTarget* target, const HttpCredentials* credentials,
                        const HttpRequestBody* request, HttpResponse** response,
                        const char* extraHeaders, uint32_t timeoutSeconds,
                        const HttpClientCertificate* certificate, const HttpCertificateCheck* check);
#else
int32_t HttpOpenRequest(int32_t method, const HttpTarget* target, const HttpCredentials* credentials,
                        const HttpRequestBody* request, HttpResponse** response,
                        const char* extraHeaders, uint32_t timeoutSeconds, const void* unused,
                        const HttpCertificateCheck* check, HttpResponseDetails* details);
#endif

// Reads body bytes: 0 with *count > 0, 20020 at the end, 20021 when not
// waiting and nothing has arrived, else an error (the handle then fails).
int32_t HttpReadResponse(HttpResponse* response, void* buffer, uint64_t size, uint64_t* count,
                         bool wait);

// Closes the connection and frees the handle. 0, or 20005 for null.
int32_t HttpCloseResponse(HttpResponse* response);

// The status code of the handle's head, 0 without handle or head.
int32_t HttpGetStatusCode(HttpResponse* const* response);

// The Content-Length (-1 when absent). 20005, 20026 (no head state), 20018.
int32_t HttpGetContentLength(HttpResponse* response, int64_t* length);

#if !SKERRY_HTTP_IS_UPDATER
// A malloc'd copy of the entity tag (the caller frees it). 20029 when the
// response has none; the checks of HttpGetContentLength first.
int32_t HttpGetETag(HttpResponse* response, char** etag);
#endif

// The URL with any user-info ("user:password@") shown as "***", for log
// lines and error texts.
std::string HttpRedactUrl(const std::string& url);

// Makes a Location value absolute against the URL that was asked for
// (scheme, host, port, path): "//host/p" keeps the scheme, "/p" the host,
// "p" and "?q" the path's folder (RFC 7231 reference resolution without dot
// segments). Absolute values are returned unchanged.
std::string HttpResolveLocation(const char* location, int32_t scheme, const char* host,
                                uint32_t port, const char* path);

SKERRY_HTTP_NAMESPACE_END
