// The HTTP/1.1 wire format: request heads, response heads, status mapping, keep-alive, body readers, Basic credentials, URL texts.
#include "common/net/http/http_message.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "common/platform/text/base64.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"

SKERRY_HTTP_NAMESPACE_BEGIN

namespace {

// Each value is the position of its name in kHeaderNames and must stay equal to it. Rows without
// an entry here, such as "HOST:" or "Range:", are still matched but fall to the default case of
// ParseHeaderLine and are ignored. Rows 25 and 26 exist only in the updater build; elsewhere
// FindIn never returns them.
enum HeaderRow : int32_t {
  kRowStatus = 0,
  kRowContentLength = 2,
  kRowContentRange = 3,
  kRowConnection = 4,
  kRowTransferEncoding = 6,
  kRowLocation = 8,
  kRowETag = 10,
  kRowContentType = 17,
  kRowProxyConnection = 20,
  kRowProxyAuthenticate = 21,
  kRowWwwAuthenticate = 22,
  kRowBlank = 23,
  kRowBypassCache = 24,
  kRowRetryAfter = 25,
  kRowLastModified = 26,
};

// The length leaves out the terminating NUL; for example, "HTTP/" gives {"HTTP/", 5}.
#define HTTP_ROW(text) {text, sizeof(text) - 1}
// Matching compares only each row's length bytes, case-insensitively, at the start of a line, and
// the first matching row wins. "X-Bypass-Cache" has no colon, so any line starting with that text
// counts. The blank row matches only a line that begins with CR LF.
constexpr HeaderName kHeaderNames[] = {
    HTTP_ROW("HTTP/"),           HTTP_ROW("HOST:"),
    HTTP_ROW("Content-Length:"), HTTP_ROW("Content-Range:"),
    HTTP_ROW("Connection:"),     HTTP_ROW("Content-Encoding:"),
    HTTP_ROW("Transfer-Encoding:"), HTTP_ROW("Accept-Encoding:"),
    HTTP_ROW("Location:"),       HTTP_ROW("Content-Location:"),
    HTTP_ROW("ETag:"),           HTTP_ROW("If-Match:"),
    HTTP_ROW("If-None-Match:"),  HTTP_ROW("If-Range:"),
    HTTP_ROW("X-KALVO-Mode:"),   HTTP_ROW("User-Agent:"),
    HTTP_ROW("Range:"),          HTTP_ROW("Content-Type:"),
    HTTP_ROW("DataLen:"),        HTTP_ROW("Referer:"),
    HTTP_ROW("Proxy-Connection:"), HTTP_ROW("Proxy-Authenticate:"),
    HTTP_ROW("WWW-Authenticate:"), HTTP_ROW("\r\n"),
    HTTP_ROW("X-Bypass-Cache"),
#if SKERRY_HTTP_IS_UPDATER
    HTTP_ROW("Retry-After:"),    HTTP_ROW("Last-Modified:"),
#endif
};
// The index is the stored value: 0 for Keep-Alive and 1 for Close. DecideKeepAlive tests for 1.
// Only a value that starts with one of the names matches; any other value gives -1.
constexpr HeaderName kConnectionValues[] = {HTTP_ROW("Keep-Alive"), HTTP_ROW("Close")};
// Index 1 means chunked, which ReadBody tests for. A value that does not start with "identity" or
// "chunked" leaves -1, and the body is then read by length.
constexpr HeaderName kCodingValues[] = {HTTP_ROW("identity"), HTTP_ROW("chunked")};
// ParseLocation stores the row index as the scheme and compares it with kHttpSchemeHttps, so this
// order has to agree with the values of kHttpSchemeHttp and kHttpSchemeHttps.
constexpr HeaderName kLocationSchemes[] = {HTTP_ROW("http://"), HTTP_ROW("https://")};
#undef HTTP_ROW

// The row count comes from the array type, so it follows the table even when the updater rows are
// compiled in.
template <size_t N>
int32_t FindIn(const char* text, const HeaderName (&table)[N]) {
  return FindHeaderName(text, table, static_cast<int32_t>(N));
}

// Base64 of a "user:password" pair that fits here is built on the stack; a longer one is built on
// the heap.
constexpr size_t kBasicBufferSize = 1024;

// This is also the largest single read while draining.
constexpr size_t kDrainBufferSize = 1024;

// The copy includes the NUL, comes from malloc and is released with std::free. A null input and a
// failed allocation both give null.
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Null and "" both count as absent, and the writers skip such fields.
bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// A URL part may hold no space, control byte or DEL: any of them could end
// the request line early or smuggle a header.
bool UrlPartIsSafe(const char* text) {
  // A null part is absent and is not written at all. Bytes below 0x21 include the space.
  if (text == nullptr) return true;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x21 || *p == 0x7F) return false;
  }
  return true;
}

// Header values may hold spaces, tabs and bytes from 0x80 up, but no CR, no LF, no other control
// byte and no DEL. A null value is accepted.
bool ValueIsSafe(const char* text) {
  if (text == nullptr) return true;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '\r' || *p == '\n' || (*p < 0x20 && *p != '\t') || *p == 0x7F) return false;
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  // The c > 0x20 test also keeps NUL out, for which strchr would otherwise find the terminator of
  // the separator list.
  return c > 0x20 && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// The extra header text must be whole "name: value" lines: a bare CR or LF,
// an empty line or a line without a field name would change the request.
bool ExtraHeadersAreSafe(const char* text) {
  if (text == nullptr) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    // Each pass reads one line. The field name is a run of token bytes followed directly by the
    // colon, so "A : b" is refused.
    const unsigned char* name = p;
    while (IsTokenChar(*p)) ++p;
    if (p == name || *p != ':') return false;
    // The value runs up to CR and may contain tabs. Reaching NUL first means the last line lacks
    // its CR LF, so "A: b" alone is refused.
    for (++p; *p != '\r'; ++p) {
      if (*p == 0 || *p == '\n' || (*p < 0x20 && *p != '\t') || *p == 0x7F) return false;
    }
    // Every CR must be followed by LF, and the text must end right after one; "A: b\r\nC: d\r\n"
    // passes.
    if (p[1] != '\n') return false;
    p += 2;
  }
  return true;
}

bool Append(CBuffer* out, const char* text) {
  // A null text appends nothing and still counts as success. The result is false only when the
  // buffer fails.
  return text == nullptr || out->Append(text, std::strlen(text)) != kBufferFailed;
}

bool AppendLine(CBuffer* out, const char* name, const char* value) {
  return Append(out, name) && Append(out, value) && Append(out, "\r\n");
}

// The value of a header line: after the row's name, leading blanks skipped,
// trailing CR and LF removed.
bool LineValue(const char* line, uint32_t nameLength, http::CHTTPBuffer* out) {
  // nameLength includes the colon, so the value starts right after the matched name. Blanks inside
  // the value and trailing blanks are kept. For example, "Content-Length:  42\r\n" gives "42".
  const char* value = line + nameLength;
  while (*value == ' ' || *value == '\t') ++value;
  size_t n = std::strlen(value);
  while (n > 0 && (value[n - 1] == '\r' || value[n - 1] == '\n')) --n;
  return out->Assign(value, n);
}

bool AppendChallenge(HttpChallengeList* list, const char* line, uint32_t nameLength) {
  http::CHTTPBuffer value;
  if (!LineValue(line, nameLength, &value)) return false;
  // The list grows by one and the value moves into the new last slot. Several Authenticate lines
  // are therefore all kept, in the order they arrived.
  list->SetSize(list->GetCount() + 1);
  list->ElementAt(list->GetCount() - 1) = std::move(value);
  return true;
}

// The value is the text after "HTTP/", for example "1.1 200 OK", which gives major 1, minor 1 and
// status 200. The reason phrase is never read. Any failure gives kHttpMalformed, and
// ReadResponseHead then closes the connection.
int32_t ParseStatusLine(const char* value, HttpResponseHead* head) {
#if SKERRY_HTTP_IS_UPDATER
  const char* end = nullptr;
  int32_t major = 0;
  int32_t minor = 0;
  int32_t status = 0;
  if (StrToInt32(value, &major, &end, 0) != 0 || *end != '.') return kHttpMalformed;
  // The minor number must be followed by a byte, and parsing of the status starts one byte after
  // it, which skips the separator.
  if (StrToInt32(end + 1, &minor, &end, 0) != 0 || *end == '\0') return kHttpMalformed;
  if (StrToInt32(end + 1, &status, &end, 0) != 0) return kHttpMalformed;
#else
  int major = 0;
  int minor = 0;
  int status = 0;
  // Fewer than three numbers converted, such as "1.1 OK", counts as malformed.
  if (std::sscanf(value, "%d.%d %d", &major, &minor, &status) < 3) return kHttpMalformed;
#endif
  head->majorVersion = major;
  head->minorVersion = minor;
  head->statusCode = status;
  return kHttpOk;
}

// Content-Length: decimal digits (the updater also reads 0x hex). No number
// gives 0; a number that does not fit a signed 64-bit length is refused.
int32_t ParseContentLength(const char* value, int64_t* out) {
  const char* p = value;
  int base = 10;
#if SKERRY_HTTP_IS_UPDATER
  // Only the updater reads a "0x" or "0X" prefix, and the hex digits follow it.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
#endif
  uint64_t n = 0;
  // The scan stops at the first byte that is not a digit, so "12abc" gives 12, and "" or "-1"
  // gives 0.
  for (;; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      break;
    }
    // This refuses any step where n * base + digit would pass INT64_MAX. In base 10, n =
    // 922337203685477580 passes with digit 7, which reaches INT64_MAX exactly, but is refused with
    // digit 8.
    if (n > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(digit)) / base) {
      return kHttpMalformed;
    }
    n = n * base + static_cast<uint64_t>(digit);
  }
  *out = static_cast<int64_t>(n);
  return kHttpOk;
}

// The client result of a failed send: -2 a refused certificate, -3 a TLS
// handshake past its deadline, else the send failed.
int32_t SendFailure(int64_t sent) {
  if (sent == -2) return kHttpTlsFailure;
  if (sent == -3) return kHttpTimedOut;
  return kHttpSendFailed;
}

// These statuses carry no body, whatever the length headers say; reading or draining one ends at
// once.
bool NoBodyStatus(int32_t status) { return (status >= 100 && status <= 199) || status == 204 || status == 304; }

// wait chooses between the blocking ReceiveWait and ReceiveNow. A zero size is refused, so callers
// must cap their size before calling, never clip it down to zero.
int32_t ReceiveBodyBytes(CTransport* transport, void* buffer, uint64_t size, bool wait,
                         bool lengthKnown, uint64_t* count) {
  if (transport == nullptr || buffer == nullptr || count == nullptr || size == 0) return kHttpBadArgument;
  int32_t r = wait ? transport->ReceiveWait(buffer, size, count)
                   : transport->ReceiveNow(buffer, size, count);
  // Inside an announced length a TLS close without close_notify is the
  // same short body as a plain close.
  if ((r == kHttpEndOfBody || r == kHttpTruncated) && lengthKnown) return kHttpConnectionEnded;
  return r;
}

int32_t ReadIdentityBody(BodyState* state, void* buffer, uint64_t size, uint64_t* count, bool wait) {
  // An expected value of -1 means no length was announced. The body then runs until the transport
  // ends, and kHttpEndOfBody passes through unchanged.
  bool known = state->expected != -1;
  if (known) {
    uint64_t expected = static_cast<uint64_t>(state->expected);
    if (state->bytesRead >= expected) return kHttpEndOfBody;
    // The read is clipped to what remains. For example, expected 100, bytesRead 90 and size 1024
    // reads at most 10 bytes, and the next call returns kHttpEndOfBody.
    if (size > expected - state->bytesRead) size = expected - state->bytesRead;
  }
  int32_t r = ReceiveBodyBytes(state->transport, buffer, size, wait, known, count);
  // Bytes that arrived are counted even when the receive also reports an error.
  state->bytesRead += *count;
  return r;
}

// One line of a chunked body: waiting through ReadLine, else resumable.
int32_t ReadBodyLine(BodyState* state, bool wait, char** line) {
  *line = nullptr;
  if (wait) {
    // ReadLineBounded allocates the line. Any failure other than the three passed through becomes
    // kHttpReceiveFailed.
    int32_t r = state->transport->ReadLineBounded(line, kHttpMaxHeaderLine);
    if (r == kHttpMalformed || r == kHttpTimedOut || r == kHttpNoMemory) return r;
    return r == kHttpOk ? kHttpOk : kHttpReceiveFailed;
  }
  // A partial line stays in state->pendingLine between calls. On kHttpWouldBlock the caller calls
  // again with the same state and the line resumes.
  int32_t r = state->transport->ReadLineResumable(&state->pendingLine, kHttpMaxHeaderLine);
  if (r != kHttpOk) return r;
  *line = state->pendingLine;
  // The line now belongs to the caller, who frees it.
  state->pendingLine = nullptr;
  return *line != nullptr ? kHttpOk : kHttpReceiveFailed;
}

// An expected value of -1 means the next line is a chunk-size line. Otherwise expected is the
// current chunk's size, and bytesRead counts the data read from it. For example,
// "5\r\nhello\r\n0\r\n\r\n" reads size 5, then five data bytes, then a blank line that resets
// expected to -1, then size 0. The blank line after it returns kHttpEndOfBody.
int32_t ReadChunkedBody(BodyState* state, void* buffer, uint64_t size, uint64_t* count, bool wait) {
  for (;;) {
    while (state->expected == -1) {
      char* line = nullptr;
      int32_t r = ReadBodyLine(state, wait, &line);
      if (r != kHttpOk) return r;
      size_t n = std::strlen(line);
      while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
      uint32_t chunk = 0;
      int parsed = StrToUInt32(line, &chunk, nullptr, 16);
      std::free(line);
      if (parsed != 0) return kHttpMalformed;
      state->bytesRead = 0;
      state->expected = chunk;
    }
    uint64_t expected = static_cast<uint64_t>(state->expected);
    // One call returns data from one receive within one chunk, so *count may be smaller than size
    // even when more data follows.
    if (state->bytesRead < expected) {
      uint64_t want = expected - state->bytesRead;
      if (size < want) want = size;
      int32_t r = ReceiveBodyBytes(state->transport, buffer, want, wait, true, count);
      state->bytesRead += *count;
      return r;
    }
    // The chunk is complete: its CR LF, then the next size line, or after the
    // last chunk trailer lines up to the blank line.
    for (;;) {
      char* line = nullptr;
      int32_t r = ReadBodyLine(state, wait, &line);
      if (r != kHttpOk) return r;
      // Only an exact "\r\n" counts as blank.
      bool blank = std::strcmp(line, "\r\n") == 0;
      uint64_t length = std::strlen(line);
      std::free(line);
      if (blank) {
        if (expected == 0) return kHttpEndOfBody;
        state->expected = -1;
        break;
      }
      // After a chunk that carries data, the next line must be blank; any other text there is
      // malformed.
      if (expected != 0) return kHttpMalformed;
      // Trailer lines are bounded like the header lines of a head: an
      // endless trailer must not keep the read going for good.
      state->trailerBytes += length;
      if (++state->trailerLines > kHttpMaxHeaderCount || state->trailerBytes > kHttpMaxHeadSize) {
        state->transport->Close();
        return kHttpMalformed;
      }
    }
  }
}

}  // namespace

// Only each row's length bytes are compared, so text after a name, such as the value, does not
// affect the match. A null text gives -1.
int32_t FindHeaderName(const char* text, const HeaderName* table, int32_t rows) {
  if (text == nullptr) return -1;
  for (int32_t i = 0; i < rows; ++i) {
    if (StrNICmp(text, table[i].name, table[i].length) == 0) return i;
  }
  return -1;
}

// The old value is released first, so the field must hold a malloc'd text or null. An absent value
// leaves null and returns true. The result is false only when the copy fails, and the field is
// then null.
bool SetHeadText(char** field, const char* value) {
  std::free(*field);
  *field = nullptr;
  if (Empty(value)) return true;
  *field = CopyText(value);
  return *field != nullptr;
}

// The result is "name: value\r\n" followed by a NUL, in the shape ExtraHeadersAreSafe accepts. A
// null value gives "name: \r\n". A missing or non-token name, or a value with CR, LF or other
// control bytes, gives null.
char* HttpFormatHeaderLine(const char* name, const char* value) {
  if (Empty(name)) return nullptr;
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (!IsTokenChar(*p)) return nullptr;
  }
  if (!ValueIsSafe(value)) return nullptr;
  CBuffer out;
  if (!Append(&out, name) || !Append(&out, ": ") || !AppendLine(&out, "", value) ||
      out.Append("", 1) == kBufferFailed) {
    return nullptr;
  }
  return static_cast<char*>(out.Detach());
}

char* WriteRequestHead(const HttpRequestHead* head) {
  if (head == nullptr || Empty(head->method) || Empty(head->hostHeader)) return nullptr;
  bool connect = StrICmp(head->method, "CONNECT") == 0;
  if (!connect && Empty(head->path)) return nullptr;
  // Nothing that could split the request line or a header is written.
  if (!UrlPartIsSafe(head->method) || !UrlPartIsSafe(head->absoluteHost) ||
      !UrlPartIsSafe(head->path) || !UrlPartIsSafe(head->query) ||
      !UrlPartIsSafe(head->hostHeader) || !ValueIsSafe(head->contentType) ||
      !ValueIsSafe(head->transferEncoding) || !ValueIsSafe(head->connection) ||
      !ValueIsSafe(head->proxyConnection) || !ValueIsSafe(head->authorization) ||
      !ValueIsSafe(head->proxyAuthorization) || !ExtraHeadersAreSafe(head->extraHeaders)) {
    return nullptr;
  }
  CBuffer out;
  bool ok = Append(&out, head->method) && Append(&out, " ");
  if (ok && !Empty(head->absoluteHost)) {
    const char* prefix = head->scheme == kHttpSchemeHttps ? "https://"
                         : head->scheme == kHttpSchemeHttp ? "http://"
                                                           : "";
    char port[16];
    std::snprintf(port, sizeof(port), ":%u", head->port);
    ok = Append(&out, prefix) && Append(&out, head->absoluteHost) && Append(&out, port);
  }
  if (ok && !Empty(head->path)) ok = Append(&out, head->path);
  if (ok && !Empty(head->query)) ok = Append(&out, "?") && Append(&out, head->query);
  ok = ok && Append(&out, " HTTP/1.1\r\n") && AppendLine(&out, "Host: ", head->hostHeader);
  if (ok && !Empty(head->contentType)) ok = AppendLine(&out, "Content-Type: ", head->contentType);
  // A contentLength of -1 writes no header, while 0 writes "Content-Length: 0".
  if (ok && head->contentLength != -1) {
    char length[32];
    std::snprintf(length, sizeof(length), "%lld", static_cast<long long>(head->contentLength));
    ok = AppendLine(&out, "Content-Length: ", length);
  }
  if (ok && !Empty(head->transferEncoding)) {
    ok = AppendLine(&out, "Transfer-Encoding: ", head->transferEncoding);
  }
  if (ok && !Empty(head->connection)) ok = AppendLine(&out, "Connection: ", head->connection);
  if (ok && !Empty(head->proxyConnection)) {
    ok = AppendLine(&out, "Proxy-Connection: ", head->proxyConnection);
  }
  // A value without a space is no "scheme credentials" pair and is left out.
  if (ok && !Empty(head->authorization) && std::strchr(head->authorization, ' ') != nullptr) {
    ok = AppendLine(&out, "Authorization: ", head->authorization);
  }
  if (ok && !Empty(head->proxyAuthorization) &&
      std::strchr(head->proxyAuthorization, ' ') != nullptr) {
    ok = AppendLine(&out, "Proxy-Authorization: ", head->proxyAuthorization);
  }
  // The extra text is written as it stands, after the generated headers; it has already been
  // checked to be whole CR LF lines.
  if (ok && !Empty(head->extraHeaders)) ok = Append(&out, head->extraHeaders);
  // The blank line ends the head, and the NUL makes the detached buffer a C string.
  // SendRequestHead releases it with std::free.
  ok = ok && Append(&out, "\r\n") && out.Append("", 1) != kBufferFailed;
  return ok ? static_cast<char*>(out.Detach()) : nullptr;
}

void FreeRequestHead(HttpRequestHead* head) {
  if (head == nullptr) return;
  // hostHeader may point at the same text as absoluteHost. It is freed on its own only when it
  // differs, so a shared text is released once, through absoluteHost.
  if (head->hostHeader != head->absoluteHost) std::free(head->hostHeader);
  char* texts[] = {head->method, head->absoluteHost, head->path, head->query, head->contentType,
                   head->transferEncoding, head->connection, head->proxyConnection,
                   head->authorization, head->proxyAuthorization, head->extraHeaders};
  for (char* text : texts) std::free(text);
  *head = HttpRequestHead{};
}

// A head that cannot be written reports kHttpSendFailed. Without flush, the head stays buffered so
// that a body can follow in the same flush.
int32_t SendRequestHead(CTransport* transport, const HttpRequestHead* head, bool flush) {
  if (transport == nullptr) return kHttpBadArgument;
  char* text = WriteRequestHead(head);
  if (text == nullptr) return kHttpSendFailed;
  // A new exchange: the low-speed rule of the last body is over.
  transport->DisarmLowSpeedGuard();
  int32_t result = kHttpOk;
  if (transport->Reconnect() != kHttpOk) {
    result = kHttpSendFailed;
  } else {
    int64_t written = transport->WriteBuffered(text, std::strlen(text));
    if (written < 0) {
      result = SendFailure(written);
    } else if (flush) {
      int64_t sent = transport->FlushBuffered();
      if (sent < 0) result = SendFailure(sent);
    }
  }
  std::free(text);
  return result;
}

// The head, the optional body and a single flush go out together. The body length is not added to
// the head here, so head->contentLength must announce it. The result is the class from
// MapHttpStatus, and the raw status stays in response.
int32_t SendRequest(CTransport* transport, const HttpRequestHead* head, const void* body,
                    int64_t length, HttpResponseHead* response) {
  int32_t r = SendRequestHead(transport, head, false);
  if (r != kHttpOk) return r;
  if (body != nullptr && length > 0) {
    int64_t written = transport->WriteBuffered(body, static_cast<uint64_t>(length));
    if (written < 0) return SendFailure(written);
  }
  int64_t sent = transport->FlushBuffered();
  if (sent < 0) return SendFailure(sent);
  r = ReadResponseHead(transport, response, true, nullptr);
  if (r != kHttpOk) return r;
  return MapHttpStatus(response->statusCode);
}

// Returns null when allocation fails.
HttpResponseHead* CreateResponseHead() { return new (std::nothrow) HttpResponseHead(); }

// A value of -1 marks a header not seen. The counters are zeroed because they hold the budget of
// one response. The nonwaiting read never calls this, so a new response needs a cleared head
// before its first nonwaiting read.
void ClearResponseHead(HttpResponseHead* head) {
  head->statusCode = 0;
  head->majorVersion = 0;
  head->minorVersion = 0;
  head->contentType.Clear();
  head->location.Clear();
  head->entityTag.Clear();
  head->contentRange.Clear();
#if SKERRY_HTTP_IS_UPDATER
  head->lastModified.Clear();
  head->retryAfter = 0;
#endif
  head->transferCoding = -1;
  head->connection = -1;
  head->proxyConnection = -1;
  head->contentLength = -1;
  head->headComplete = 0;
  head->bypassCache = 0;
  head->headLines = 0;
  head->headBytes = 0;
  head->interimHeads = 0;
  head->proxyChallenges.RemoveAll();
  head->serverChallenges.RemoveAll();
}

int32_t ParseHeaderLine(const char* line, HttpResponseHead* head) {
  int32_t row = FindIn(line, kHeaderNames);
  // Lines whose name is not in the table, including unknown headers, are skipped without error.
  if (row < 0) return kHttpOk;
  uint32_t nameLength = kHeaderNames[row].length;
  http::CHTTPBuffer value;
  if (row != kRowBlank && row != kRowBypassCache && !LineValue(line, nameLength, &value)) {
    return kHttpNoMemory;
  }
  switch (row) {
    case kRowStatus:
      return ParseStatusLine(value.Text(), head);
    case kRowContentLength:
      return ParseContentLength(value.Text(), &head->contentLength);
    case kRowConnection:
      // Only the first Connection, Transfer-Encoding or Proxy-Connection line counts. A later
      // Location, ETag, Content-Range, Content-Type or Content-Length line replaces the earlier
      // value.
      if (head->connection == -1) head->connection = FindIn(value.Text(), kConnectionValues);
      return kHttpOk;
    case kRowTransferEncoding:
      if (head->transferCoding == -1) head->transferCoding = FindIn(value.Text(), kCodingValues);
      return kHttpOk;
    case kRowProxyConnection:
      if (head->proxyConnection == -1) head->proxyConnection = FindIn(value.Text(), kConnectionValues);
      return kHttpOk;
    case kRowLocation:
      head->location = std::move(value);
      return kHttpOk;
    case kRowETag:
      head->entityTag = std::move(value);
      return kHttpOk;
    case kRowContentRange:
      head->contentRange = std::move(value);
      return kHttpOk;
    case kRowContentType:
      head->contentType = std::move(value);
      return kHttpOk;
    case kRowProxyAuthenticate:
      return AppendChallenge(&head->proxyChallenges, line, nameLength) ? kHttpOk : kHttpNoMemory;
    case kRowWwwAuthenticate:
      return AppendChallenge(&head->serverChallenges, line, nameLength) ? kHttpOk : kHttpNoMemory;
    case kRowBlank:
      head->headComplete = 1;
      return kHttpOk;
    case kRowBypassCache:
      head->bypassCache = 1;
      return kHttpOk;
#if SKERRY_HTTP_IS_UPDATER
    case kRowRetryAfter:
      // Only a number of seconds is read; a date, or any text that is not a number, gives 0.
      head->retryAfter = static_cast<int32_t>(std::strtol(value.Text(), nullptr, 10));
      return kHttpOk;
    case kRowLastModified:
      head->lastModified = std::move(value);
      return kHttpOk;
#endif
    default:
      return kHttpOk;
  }
}

// With wait, the head is cleared, any pending partial line is dropped and a deadline covers the
// whole head. Without wait, *pending carries a partial line between calls, and the fields already
// parsed stay in head. The result is kHttpOk only after the blank line of a head whose status is
// not 100. Budget, parse and deadline failures close the transport.
int32_t ReadResponseHead(CTransport* transport, HttpResponseHead* head, bool wait,
                         char** pending) {
  if (transport == nullptr || head == nullptr) return kHttpBadArgument;
  if (!wait && pending == nullptr) return kHttpBadArgument;
  char* partial = nullptr;
  // The caller's partial line is taken over here and is either handed back or released.
  if (pending != nullptr) {
    partial = *pending;
    *pending = nullptr;
  }
  // A head belongs to a new exchange: the body's low-speed rule is over.
  transport->DisarmLowSpeedGuard();
  uint64_t deadline = 0;
  if (wait) {
    std::free(partial);
    partial = nullptr;
    ClearResponseHead(head);
    // A server that drips its head byte by byte never lets one read time
    // out: the whole head has its own deadline.
    deadline = OsMonotonicMs() + static_cast<uint64_t>(HttpHeadDeadlineMs());
    transport->SetReadDeadline(deadline);
  }
  // Every return in waiting mode clears the read deadline, so a later body read is not held to the
  // deadline of the head.
  struct DeadlineEnd {
    CTransport* transport;
    bool set;
    ~DeadlineEnd() {
      if (set) transport->SetReadDeadline(0);
    }
  } deadlineEnd{transport, wait};
  for (;;) {
    char* line = nullptr;
    if (wait) {
      int32_t r = transport->ReadLineBounded(&line, kHttpMaxHeaderLine);
      if (r != kHttpOk) {
        // Every other failure of the waiting read is reported as kHttpConnectionEnded.
        return r == kHttpMalformed || r == kHttpTimedOut || r == kHttpNoMemory
                   ? r
                   : kHttpConnectionEnded;
      }
    } else {
      int32_t r = transport->ReadLineResumable(&partial, kHttpMaxHeaderLine);
      if (r != kHttpOk) {
        // The partial line goes back to the caller, who passes the same pointer on the next call.
        if (r == kHttpWouldBlock) {
          *pending = partial;
          return kHttpWouldBlock;
        }
        std::free(partial);
        return r == kHttpMalformed || r == kHttpNoMemory ? r : kHttpConnectionEnded;
      }
      line = partial;
      partial = nullptr;
    }
    // The status line, at most kHttpMaxHeaderCount header lines and the
    // blank line, within kHttpMaxHeadSize bytes: nothing more of a head is
    // kept in memory.
    head->headBytes += std::strlen(line);
    ++head->headLines;
    // The +2 allows for the status line and the blank line, so the line after the status line,
    // kHttpMaxHeaderCount headers and the blank line is refused.
    if (head->headBytes > kHttpMaxHeadSize || head->headLines > kHttpMaxHeaderCount + 2) {
      std::free(line);
      transport->Close();
      return kHttpMalformed;
    }
    int32_t r = ParseHeaderLine(line, head);
    std::free(line);
    // After a failed line the rest of the head is unread, so the connection is closed rather than
    // reused.
    if (r != kHttpOk) {
      transport->Close();
      return r;
    }
    if (head->headComplete != 0) {
      // Only 100 is skipped as interim. Any other 1xx status returns as the final head, and its
      // body reads as empty.
      if (head->statusCode != 100) return kHttpOk;
      // Interim heads are few; their lines, bytes and time count towards
      // the response's one budget, so an endless run of them ends.
      uint32_t lines = head->headLines;
      uint64_t bytes = head->headBytes;
      uint32_t interim = head->interimHeads + 1;
      ClearResponseHead(head);
      head->headLines = lines;
      head->headBytes = bytes;
      head->interimHeads = interim;
      if (interim > kHttpMaxInterimHeads) {
        transport->Close();
        return kHttpMalformed;
      }
    }
    // Lines that are already buffered never wait, so the deadline is looked
    // at here as well.
    if (deadline != 0 && OsMonotonicMs() >= deadline) {
      transport->Close();
      return kHttpTimedOut;
    }
  }
}

// Listed statuses come first, then the ranges. For example, 203 gives kHttpOk, 226 gives a client
// error, 399 gives not found, 418 gives a client error and 500 gives a server error. Anything
// below 200, 100 included, maps to not found. Without the updater, 308 falls in the range up to
// 399 and gives not found, and 511 gives a server error.
int32_t MapHttpStatus(int32_t status) {
  if (status < 200) return kHttpStatusNotFound;
  switch (status) {
    case 200: return kHttpOk;
    case 201: return kHttpStatusRedirect;
    case 202: return kHttpStatusClientError;
    case 300: return kHttpStatusNotFound;
    case 301:
    case 302: return kHttpStatusRedirect;
    case 303: return kHttpStatusNotFound;
    case 304: return kHttpStatusNotModified;
    case 305: return kHttpStatusUseProxy;
    case 306: return kHttpStatusNotFound;
    case 307: return kHttpStatusRedirect;
#if SKERRY_HTTP_IS_UPDATER
    case 308: return kHttpStatusRedirect;
    case 410: return kHttpStatusNotFound;
    case 511: return kHttpStatusNetworkAuth;
#endif
    case 400: return kHttpStatusClientError;
    case 401: return kHttpServerAuthFailed;
    case 402: return kHttpStatusClientError;
    case 403: return kHttpStatusForbidden;
    case 404: return kHttpStatusNotFound;
    case 405: return kHttpStatusMethodNotAllowed;
    case 406: return kHttpStatusClientError;
    case 407: return kHttpProxyAuthFailed;
    case 502: return kHttpStatusBadGateway;
    case 503: return kHttpStatusUnavailable;
    default: break;
  }
  if (status <= 206) return kHttpOk;
  if (status <= 299) return kHttpStatusClientError;
  if (status <= 399) return kHttpStatusNotFound;
  if (status <= 499) return kHttpStatusClientError;
  return kHttpStatusServerError;
}

void DecideKeepAlive(const HttpResponseHead* head, CTransport* transport) {
  if (head == nullptr || transport == nullptr) return;
  // The connection stays open only for HTTP/1.1 or later, and only when neither Connection nor
  // Proxy-Connection starts with Close. HTTP/1.0 is closed even with "Connection: Keep-Alive". A
  // head without a parsed status has major 0 and is closed too.
  bool reusable = head->majorVersion > 0 && !(head->majorVersion == 1 && head->minorVersion <= 0) &&
                  head->connection != 1 && head->proxyConnection != 1;
  if (!reusable) transport->Close();
}

int32_t ReadBody(BodyState* state, void* buffer, uint64_t size, uint64_t* count, bool wait) {
  // *count is zeroed first, so every error return reports no bytes.
  if (count != nullptr) *count = 0;
  if (state == nullptr || state->transport == nullptr || state->head == nullptr ||
      buffer == nullptr || size == 0 || count == nullptr) {
    return kHttpBadArgument;
  }
  if (NoBodyStatus(state->head->statusCode)) return kHttpEndOfBody;
  // The low-speed guard stays armed until the next head is sent or read.
  state->transport->ArmLowSpeedGuard();
  // For chunked bodies, state->expected and bytesRead hold the position inside the current chunk
  // between calls, so the whole body must be read through one BodyState.
  if (state->head->transferCoding == 1) return ReadChunkedBody(state, buffer, size, count, wait);
  // For identity bodies the length is taken from the head again on each call, and bytesRead alone
  // tracks progress.
  state->expected = state->head->contentLength;
  return ReadIdentityBody(state, buffer, size, count, wait);
}

int32_t ReadWholeBody(CTransport* transport, HttpResponseHead* head, void* buffer, uint64_t size,
                      uint64_t* count) {
  if (count == nullptr) return kHttpBadArgument;
  BodyState state;
  state.transport = transport;
  state.head = head;
  // *count on entry is the number of bytes already in buffer. Reading continues from there; for
  // example, size 100 and *count 20 read at most 80 more bytes, starting at buffer + 20.
  uint64_t total = *count;
  auto* bytes = static_cast<uint8_t*>(buffer);
  int32_t r = kHttpOk;
  while (total < size) {
    uint64_t got = 0;
    r = ReadBody(&state, bytes + total, size - total, &got, true);
    total += got;
    // A full buffer ends the loop with kHttpOk, and any body bytes beyond it stay unread on the
    // transport.
    if (r != kHttpOk) break;
  }
  std::free(state.pendingLine);
  *count = total;
  return r == kHttpEndOfBody ? kHttpOk : r;
}

namespace {

// Reads the body away; with a limit, stops once more than `limit` bytes came
// (or are announced) and closes the connection instead.
int32_t DrainUpTo(CTransport* transport, HttpResponseHead* head, std::optional<uint64_t> limit) {
  // Without a complete head, the body's position is unknown, so nothing is read.
  if (head == nullptr || head->headComplete == 0) return kHttpOk;
  if (NoBodyStatus(head->statusCode)) return kHttpOk;
  // A body whose announced length is above the limit is never read; the connection is closed
  // instead.
  if (limit && head->transferCoding != 1 && head->contentLength > 0 &&
      static_cast<uint64_t>(head->contentLength) > *limit) {
    if (transport != nullptr) transport->Close();
    return kHttpOk;
  }
  BodyState state;
  state.transport = transport;
  state.head = head;
  uint8_t scratch[kDrainBufferSize];
  uint64_t drained = 0;
  int32_t r;
  do {
    if (limit && drained > *limit) {
      if (transport != nullptr) transport->Close();
      // A body past the limit closes the connection and is reported as kHttpOk, like a drained
      // body.
      r = kHttpEndOfBody;
      break;
    }
    // One byte past the limit tells a body of exactly the limit from a longer one.
    uint64_t size = sizeof(scratch);
    // For example, limit 4096 with 4000 drained reads at most 97 bytes. If all 97 arrive, drained
    // is 4097 and the next pass closes. A body of exactly 4096 bytes ends with kHttpEndOfBody
    // first.
    if (limit && *limit + 1 - drained < size) size = *limit + 1 - drained;
    uint64_t got = 0;
    r = ReadBody(&state, scratch, size, &got, true);
    drained += got;
  } while (r == kHttpOk);
  std::free(state.pendingLine);
  return r == kHttpEndOfBody ? kHttpOk : r;
}

}  // namespace

// Without a limit, the whole body is read, so the next response starts at its own head.
int32_t DrainBody(CTransport* transport, HttpResponseHead* head) {
  return DrainUpTo(transport, head, std::nullopt);
}

// An error body larger than kHttpMaxErrorBodyDrain costs the connection instead of a longer read.
int32_t DrainErrorBody(CTransport* transport, HttpResponseHead* head) {
  return DrainUpTo(transport, head, kHttpMaxErrorBodyDrain);
}

// The first challenge whose text starts with BASIC, in any case, is used: the result is 0 when one
// is found and -1 when none is. The parameters are the text after the first space, with blanks
// skipped. For example, "Basic realm=x" gives "realm=x", and a bare "Basic" gives a copy of "".
// The caller frees the parameters.
int32_t SelectBasicChallenge(const HttpChallengeList& challenges, char** parameters) {
  for (int64_t i = 0; i < challenges.GetCount(); ++i) {
    const char* value = challenges[i].Text();
    if (StrNICmp(value, "BASIC", 5) != 0) continue;
    if (parameters != nullptr) {
      const char* p = std::strchr(value, ' ');
      p = p != nullptr ? p + 1 : value + std::strlen(value);
      while (*p == ' ' || *p == '\t') ++p;
      *parameters = CopyText(p);
    }
    return 0;
  }
  return -1;
}

int32_t HttpSetBasicCredentials(const char* user, const char* password, bool proxy,
                                HttpRequestHead* head) {
  // A null head, and any encoder failure, report the auth failure of the requested side.
  int32_t failure = proxy ? kHttpProxyAuthFailed : kHttpServerAuthFailed;
  if (head == nullptr) return failure;
  // Null names and passwords count as empty. For example, user "a" and password "b" give "a:b",
  // which becomes "Basic YTpi".
  CBuffer pair;
  if (!Append(&pair, user != nullptr ? user : "") || !Append(&pair, ":") ||
      !Append(&pair, password != nullptr ? password : "")) {
    return kHttpNoMemory;
  }
  char fixed[kBasicBufferSize];
  char* encoded = fixed;
  char* allocated = nullptr;
  uint64_t needed = 0;
  const void* data = pair.Length() != 0 ? static_cast<const void*>(pair.Data()) : "";
  // When the encoding does not fit, needed gives the size to allocate and the encoding is repeated
  // on the heap. A needed of 0 gives no size to retry with.
  if (!Base64Encode(data, pair.Length(), fixed, sizeof(fixed), &needed)) {
    if (needed == 0) return failure;
    allocated = static_cast<char*>(std::malloc(needed));
    if (allocated == nullptr) return kHttpNoMemory;
    if (!Base64Encode(data, pair.Length(), allocated, needed, &needed)) {
      std::free(allocated);
      return failure;
    }
    encoded = allocated;
  }
  CBuffer value;
  bool ok = Append(&value, "Basic ") && Append(&value, encoded) && value.Append("", 1) != kBufferFailed;
  std::free(allocated);
  if (!ok) return kHttpNoMemory;
  // Any earlier credentials in the chosen field are replaced.
  char** field = proxy ? &head->proxyAuthorization : &head->authorization;
  std::free(*field);
  *field = static_cast<char*>(value.Detach());
  return *field != nullptr ? kHttpOk : kHttpNoMemory;
}

#if SKERRY_HTTP_IS_UPDATER
int32_t HttpAnswerBasicChallenge(const char* user, const char* password, bool proxy,
                                 const HttpChallengeList& challenges, HttpRequestHead* head) {
  // Credentials are set only when a Basic challenge was offered.
  if (SelectBasicChallenge(challenges, nullptr) != 0) {
    return proxy ? kHttpProxyAuthFailed : kHttpServerAuthFailed;
  }
  return HttpSetBasicCredentials(user, password, proxy, head);
}
#endif

// Each byte in set becomes %XX in uppercase hex, and every other byte is copied unchanged, '%'
// included. For example, "a b(c)" through EncodePath gives "a%20b%28c%29". A null text gives null;
// the caller frees the result.
char* PercentEncode(const char* text, const char* set) {
  if (text == nullptr) return nullptr;
  static const char kHex[] = "0123456789ABCDEF";
  CBuffer out;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    bool encode = std::strchr(set, *p) != nullptr;
    char bytes[3] = {'%', kHex[*p >> 4], kHex[*p & 0xF]};
    bool ok = encode ? out.Append(bytes, 3) != kBufferFailed : out.Append(p, 1) != kBufferFailed;
    if (!ok) return nullptr;
  }
  if (out.Append("", 1) == kBufferFailed) return nullptr;
  return static_cast<char*>(out.Detach());
}

char* EncodePath(const char* text) { return PercentEncode(text, " ()"); }

// This also encodes '/', so "x/y z" gives "x%2Fy%20z".
char* EncodeQuery(const char* text) { return PercentEncode(text, " ()/"); }

int32_t ParseLocation(const char* location, int32_t* scheme, char** host, uint32_t* port,
                      char** path) {
  if (location == nullptr || scheme == nullptr || host == nullptr || port == nullptr ||
      path == nullptr) {
    return kHttpBadArgument;
  }
  *host = nullptr;
  *path = nullptr;
  char* copy = CopyText(location);
  if (copy == nullptr) return kHttpNoMemory;
  StrReplaceChar(copy, '\\', '/');
  int32_t found = FindIn(copy, kLocationSchemes);
  if (found < 0) {
    std::free(copy);
    return kHttpBadLocation;
  }
  char* rest = copy + kLocationSchemes[found].length;
  char* slash = std::strchr(rest, '/');
  *path = CopyText(slash != nullptr ? slash : "/");
  // Cutting the text at the slash leaves only host and port for the colon search.
  if (slash != nullptr) *slash = '\0';
  uint32_t number = found == kHttpSchemeHttps ? 443 : 80;
  char* colon = std::strchr(rest, ':');
  int32_t result = kHttpOk;
  if (colon != nullptr) {
    *colon = '\0';
    const char* end = nullptr;
    // The port must be all digits up to the end and within 1 to 65535; anything after it, such as
    // "80x", is malformed.
    if (StrToUInt32(colon + 1, &number, &end, 0) != 0 || *end != '\0' || number == 0 ||
        number > 65535) {
      result = kHttpMalformed;
    }
  }
  if (result == kHttpOk && *rest == '\0') result = kHttpBadLocation;
  if (result == kHttpOk) {
    *host = CopyText(rest);
    if (*host == nullptr || *path == nullptr) result = kHttpNoMemory;
  }
  if (result != kHttpOk) {
    std::free(*host);
    std::free(*path);
    *host = nullptr;
    *path = nullptr;
  } else {
    *scheme = found;
    *port = number;
  }
  std::free(copy);
  return result;
}

SKERRY_HTTP_NAMESPACE_END
