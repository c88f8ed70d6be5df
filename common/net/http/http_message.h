// The HTTP/1.1 wire format: request heads, response heads, status mapping, keep-alive, body readers, Basic credentials, URL texts.
#pragma once

#include <cstdint>

#include "common/net/http/http_build.h"
#include "common/net/http/http_result.h"
#include "common/net/http/http_transport.h"
#include "common/platform/text/array.h"

SKERRY_HTTP_NAMESPACE_BEGIN

// Schemes of a request head and of a location.
enum : int32_t {
  kHttpSchemeNone = -1,
  kHttpSchemeHttp = 0,
  kHttpSchemeHttps = 1,
};

// One request to write. Every text is owned (malloc'd; FreeRequestHead frees
// them) or null. The host header may be the same pointer as the absolute host.
struct HttpRequestHead {
  char* method = nullptr;            // "GET", "POST", "CONNECT"
  int32_t scheme = kHttpSchemeNone;  // prefix of an absolute request target
  char* absoluteHost = nullptr;      // set: absolute target (proxy) or host:port (CONNECT)
  uint32_t port = 0;
  char* path = nullptr;
  char* query = nullptr;             // without "?"
  char* hostHeader = nullptr;
  char* contentType = nullptr;
  int64_t contentLength = -1;        // -1: no Content-Length line
  char* transferEncoding = nullptr;
  char* connection = nullptr;
  char* proxyConnection = nullptr;
  char* authorization = nullptr;     // whole value, e.g. "Basic dTpw"
  char* proxyAuthorization = nullptr;
  char* extraHeaders = nullptr;      // complete lines, each ending in CR LF
};

using HttpChallengeList = CArray<http::CHTTPBuffer, http::CHTTPBuffer const&>;

// What a response head said. One per response handle, cleared before each
// response is read.
struct HttpResponseHead {
  int32_t statusCode = 0;
  int32_t majorVersion = 0;
  int32_t minorVersion = 0;
  http::CHTTPBuffer contentType;
  int32_t transferCoding = -1;   // -1 not given, 0 identity, 1 chunked
  int32_t connection = -1;       // -1 not given, 0 Keep-Alive, 1 Close
  int32_t proxyConnection = -1;  // same values
  int64_t contentLength = -1;
  HttpChallengeList proxyChallenges;   // Proxy-Authenticate values in arrival order
  HttpChallengeList serverChallenges;  // WWW-Authenticate values
  http::CHTTPBuffer location;
  http::CHTTPBuffer entityTag;
  http::CHTTPBuffer contentRange;  // the Content-Range value, for resumed downloads
#if SKERRY_HTTP_IS_UPDATER
  http::CHTTPBuffer lastModified;
  int32_t retryAfter = 0;
#endif
  uint8_t headComplete = 0;
  uint8_t bypassCache = 0;  // an "X-Bypass-Cache" line was seen
  uint32_t headLines = 0;   // lines of this response's heads so far, status lines included
  uint64_t headBytes = 0;   // their bytes
  uint32_t interimHeads = 0;  // 100 Continue heads skipped so far
};

// Where a body read stands (part of a response handle).
struct BodyState {
  CTransport* transport = nullptr;
  HttpResponseHead* head = nullptr;
  uint64_t bytesRead = 0;      // of the body, or of the current chunk
  int64_t expected = -1;       // of the body or chunk; -1 unknown
  char* pendingLine = nullptr; // partial line of a non-waiting read (malloc'd)
  uint32_t trailerLines = 0;   // after the last chunk, bounded like header lines
  uint64_t trailerBytes = 0;
};

// One row of a name table: a line belongs to the first row whose name is a
// case-insensitive prefix of it.
struct HeaderName {
  const char* name;
  uint32_t length;
};

// The row index of the first name that prefixes text, or -1 (also for null).
int32_t FindHeaderName(const char* text, const HeaderName* table, int32_t rows);

// The request head as text (malloc'd; the caller frees it), or null when the
// method or host header is empty, a non-CONNECT request has no path, a URL
// part holds a byte below 0x21 or 0x7F, a header value holds CR or LF, or the
// extra header text is not a run of "name: value" CR LF lines.
char* WriteRequestHead(const HttpRequestHead* head);

// Frees every text of the head and resets it.
void FreeRequestHead(HttpRequestHead* head);

// Replaces a text field with a copy of value (null or "" leaves it null).
// False when memory runs out (the field is then null).
[[nodiscard]] bool SetHeadText(char** field, const char* value);

// "name: value" CR LF as a malloc'd text for the extra header text, or null
// when the value holds CR or LF (or a control byte other than tab), the name
// is empty or not a token, or memory runs out.
char* HttpFormatHeaderLine(const char* name, const char* value);

// Writes the head into the send buffer (re-opening a closed connection first)
// and, with flush, sends it. 0, 20006 (not built, not connected or not sent)
// or 20031 (TLS failure of the certificate kind).
int32_t SendRequestHead(CTransport* transport, const HttpRequestHead* head, bool flush);

// Sends head and body (when both body and length are given), then reads the
// response head with waiting. The head-read failure, or MapHttpStatus.
int32_t SendRequest(CTransport* transport, const HttpRequestHead* head, const void* body,
                    int64_t length, HttpResponseHead* response);

// A new empty response head (delete it), or null.
HttpResponseHead* CreateResponseHead();
// Resets the head to its state before a response.
void ClearResponseHead(HttpResponseHead* head);

// Applies one header line to the head. 0, or 20007 for a bad status line (or
// a Content-Length that does not fit).
int32_t ParseHeaderLine(const char* line, HttpResponseHead* head);

// Interim (100 Continue) heads skipped before the final head of one response;
// one more is refused as malformed.
inline constexpr uint32_t kHttpMaxInterimHeads = 8;

// Reads header lines until the blank line; 100 Continue heads are skipped,
// at most kHttpMaxInterimHeads of them. wait: whole lines with waiting (the
// head is cleared first). Without wait a pending-line pointer is required
// (20005), lines are read without waiting and 20021 means "call again" (the
// partial line is in *pending). 0, 20019 when the connection ends first,
// 20036 when a wait or the head deadline ran out, 20007 (transport closed)
// for a bad line, too many interim heads, or heads past the bounds of
// kHttpMaxHeaderLine, kHttpMaxHeaderCount and kHttpMaxHeadSize (the interim
// heads and the final one share the count, the size and the deadline).
int32_t ReadResponseHead(CTransport* transport, HttpResponseHead* head, bool wait,
                         char** pending);

// The client result of an HTTP status (rows of this build).
int32_t MapHttpStatus(int32_t status);

// Closes the transport unless the response lets the connection be reused
// (HTTP/1.1 or later, no "Close" in Connection or Proxy-Connection).
void DecideKeepAlive(const HttpResponseHead* head, CTransport* transport);

// Reads body bytes: 0 with *count > 0, 20020 at the end, 20021 when not
// waiting and nothing is there yet, else an error (20019 when the connection
// ends inside an announced length, 20007 for bad chunk framing or trailer
// lines past the bounds of a head, 20036 when a wait timed out or the body
// fell below the low-speed rule, 20037 when a TLS body without length ended
// without close_notify). Waiting reads run under the transport's low-speed
// guard.
int32_t ReadBody(BodyState* state, void* buffer, uint64_t size, uint64_t* count, bool wait);

// Reads the body with waiting into buffer until it is full or the body ends.
// *count: in, bytes already in the buffer; out, the total. 0 when the body
// ended (or the buffer is full), else the failure.
int32_t ReadWholeBody(CTransport* transport, HttpResponseHead* head, void* buffer, uint64_t size,
                      uint64_t* count);

// Reads and drops the rest of the body, however long it is. 0, or the
// failure. An answer read only to be thrown away goes to DrainErrorBody.
int32_t DrainBody(CTransport* transport, HttpResponseHead* head);

// The most of an error answer's body that is read away to keep its
// connection for the next request.
inline constexpr uint64_t kHttpMaxErrorBodyDrain = 64 * 1024;

// DrainBody for the body of an answer that is not a success (an error, a
// redirect, an authentication challenge) or whose success body is thrown
// away (one that asks to bypass caches, the answer to the empty request
// before a streamed upload), bounded: a body that announces more
// than kHttpMaxErrorBodyDrain bytes, or has not ended after them, is not read
// on; the connection is closed instead (a long or endless error page must
// not keep the client reading, and a closed connection is never reused with
// the rest of the body on it). 0 when the body ended or the connection was
// closed at the bound; else the failure.
int32_t DrainErrorBody(CTransport* transport, HttpResponseHead* head);

// 0 when a challenge of the list starts with "Basic" (its parameters, after
// the first space, go to *parameters as a malloc'd text when that is not
// null); -1 otherwise.
int32_t SelectBasicChallenge(const HttpChallengeList& challenges, char** parameters);

// Stores "Basic " + base64(user ":" password) as the head's proxy
// authorization (proxy true) or authorization. 0, 20000, or 20004 / 20015.
int32_t HttpSetBasicCredentials(const char* user, const char* password, bool proxy,
                                HttpRequestHead* head);

#if SKERRY_HTTP_IS_UPDATER
// HttpSetBasicCredentials when the list holds a Basic challenge; 20004
// (proxy) or 20015 otherwise.
int32_t HttpAnswerBasicChallenge(const char* user, const char* password, bool proxy,
                                 const HttpChallengeList& challenges, HttpRequestHead* head);
#endif

// Copies text with each byte of `set` written as "%XX" (upper-case hex).
// malloc'd, or null when memory runs out.
char* PercentEncode(const char* text, const char* set);
// PercentEncode with " ()" (paths) and " ()/" (queries).
char* EncodePath(const char* text);
char* EncodeQuery(const char* text);

// Splits an absolute http or https location ("\" read as "/"). *host and
// *path are malloc'd. 0; 20022 for another scheme or an empty host; 20007 for
// a bad port; 20000.
int32_t ParseLocation(const char* location, int32_t* scheme, char** host, uint32_t* port,
                      char** path);

SKERRY_HTTP_NAMESPACE_END
