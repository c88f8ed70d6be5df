// The download client's http and https transfers: requests with retries, proxy fallback, ETag, body streaming and Range follow-ups.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <streambuf>

#include "common/net/http/http_client.h"
#include "common/net/tls/ssl_host_check.h"
#include "common/net/tls/ssl_stream.h"
#include "common/platform/os/os_file.h"
#include "skerry/net/connection_shelf.h"
#include "skerry/net/get_file_common.h"
#include "skerry/net/shown_url.h"
#include "skerry/net/url.h"

namespace Orm::Common::Library::GetFile {

namespace {

// Body bytes are gathered into blocks of this size before they are written:
// few large reads and writes instead of many small ones.
constexpr size_t kReadSize = 256 * 1024;

// An output stream over an open file of the OS layer; a failed write fails
// the stream and keeps its errno.
class OsFileStreamBuf : public std::streambuf {
 public:
  explicit OsFileStreamBuf(OsFile* file) : m_file(file) {}
  // The errno of the first failed write or flush; 0 while none failed.
  int Error() const { return m_error; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    if (n <= 0) return 0;
    if (OsFileWrite(m_file, data, static_cast<size_t>(n)) == n) return n;
    Failed();
    return 0;
  }
  int sync() override {
    if (OsFileFlush(m_file) == 0) return 0;
    Failed();
    return -1;
  }

 private:
  void Failed() {
    if (m_error == 0) m_error = errno != 0 ? errno : EIO;
  }

  OsFile* m_file;
  int m_error = 0;
};

// The errno behind a failed write of the output: known for the download's
// own file, not for a stream of the caller's (0).
int OutputErrorOf(const std::ostream& stream) {
  const auto* own = dynamic_cast<const OsFileStreamBuf*>(stream.rdbuf());
  return own != nullptr ? own->Error() : 0;
}

// Failures that say the way through the proxy (or the connection) did not
// work; only these are tried again without the proxy. An answer of the
// server (an HTTP status, 304 included) or a refused certificate is not.
bool IsProxyOrConnectionFailure(int32_t code) {
  switch (code) {
    case kHttpHostNotResolved:
    case kHttpConnectFailed:
    case kHttpProxyAuthFailed:
    case kHttpSendFailed:
    case kHttpProxyNotResolved:
    case kHttpProxyConnectFailed:
    case kHttpReceiveFailed:
    case kHttpConnectionEnded:
    case kHttpTimedOut:
      return true;
    default:
      return false;
  }
}

// The first byte position of a "Content-Range: bytes <first>-<last>/<total>"
// value, or -1 when the value is not of that form.
int64_t ContentRangeFirst(const char* value) {
  if (value == nullptr) return -1;
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  static const char kUnit[] = "bytes ";
  for (const char* u = kUnit; *u != '\0'; ++u, ++p)
    if (*p != *u) return -1;
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return -1;
  char* end = nullptr;
  errno = 0;
  const unsigned long long first = std::strtoull(p, &end, 10);
  if (errno != 0 || end == nullptr || *end != '-' || first > INT64_MAX) return -1;
  return static_cast<int64_t>(first);
}

// The error text of a body that did not end in order, naming why it
// stopped: cut, too slow, or past the bound of its trailer.
std::string BodyStopText(int32_t status, const std::string& shownUrl, const HttpResponse* response,
                         const TransferState& state) {
  const std::string suffix = " [error code: " + std::to_string(status) + "]";
  if (status == kHttpTruncated)
    return "GetFile: The response body of '" + shownUrl +
           "' is truncated: the TLS connection ended without close_notify" + suffix;
  if (status == kHttpTimedOut)
    return "GetFile: Reading the response body of '" + shownUrl +
           "' timed out: the server sent it too slowly" + suffix;
  if (status == kHttpConnectionEnded || status == kHttpReceiveFailed) {
    std::string text = "GetFile: The response body of '" + shownUrl +
                       "' is truncated: the connection ended after " + std::to_string(state.receivedSize);
    if (state.lengthKnown) text += " of " + std::to_string(state.expectedSize);
    return text + " bytes" + suffix;
  }
  if (status == kHttpMalformed && response != nullptr &&
      (response->body.trailerLines > kHttpMaxHeaderCount || response->body.trailerBytes > kHttpMaxHeadSize))
    return "GetFile: The response body of '" + shownUrl + "' was refused: its trailer has more than " +
           std::to_string(kHttpMaxHeaderCount) + " lines or " + std::to_string(kHttpMaxHeadSize) + " bytes" +
           suffix;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%" PRIx32, static_cast<uint32_t>(status));
  return std::string("GetFile: Error reading HTTP response data (0x") + hex + ")";
}

// A failure that another attempt cannot mend: it ends the download at once.
class FinalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string CGetFileCommon::BuildRequestHeaders(const std::string* extraLine,
                                                bool throughProxy) const {
  std::string block =
      throughProxy && !m_proxyUserAgentLine.empty() ? m_proxyUserAgentLine : m_userAgentLine;
  block += m_extraHeaders;
  if (extraLine != nullptr) block += *extraLine;
  if (m_authTokenSet) block += "x-auth-token: " + m_authToken + "\r\n";
  if (m_spreadControl) block += "Vorn-Spread-Control: yes; domain=production\r\n";
  return block;
}

void CGetFileCommon::CloseResponse() {
  if (m_response != nullptr) {
    HttpCloseResponse(m_response);
    m_response = nullptr;
  }
}

std::string CGetFileCommon::ShelfKey() const {
  // A callable of the caller's may accept what the default check refuses:
  // its connections stay with it. A tunnel through the proxy cannot be told
  // apart by its ends, so it is not shared either.
  if (!m_shelf || m_certificateCallback) return {};
  try {
    const CUrl url(m_url);
    const bool tls = url.Scheme() == "https";
    if (tls && m_proxyEnabled) return {};
    const std::string portText = url.Port();
    const int port = portText.empty() ? (tls ? 443 : 80) : std::stoi(portText);
    if (port <= 0 || port > 65535) return {};
    return CConnectionShelf::Key(tls ? "https" : "http", url.Host(), static_cast<uint32_t>(port),
                                 m_proxyEnabled ? m_proxyHost : std::string(), m_proxyEnabled ? m_proxyPort : 0);
  } catch (const std::exception&) {
    return {};
  }
}

void CGetFileCommon::ReleaseConnection() {
  if (m_response == nullptr) return;
  if (m_shelf) {
    CTransportSSL* transport = m_response->transport;
    // Only a connection whose answer was read to its end, and that still
    // leads where the URL does (a redirect may have moved it), is shared.
    const int32_t status = HttpGetStatusCode(&m_response);
    const bool finished = m_response->state == kHttpStateDone ||
                          (m_response->state == kHttpStateBody && status == 304) ||
                          (m_response->state == kHttpStateFailed && status == 404);
    const std::string key = ShelfKey();
    bool leads = false;
    if (transport != nullptr && transport->IsConnected() && finished && !key.empty()) {
      try {
        const CUrl url(m_url);
        const std::string host = m_proxyEnabled ? m_proxyHost : url.Host();
        const uint32_t port = m_proxyEnabled ? m_proxyPort
                                             : static_cast<uint32_t>(url.Port().empty()
                                                                         ? (url.Scheme() == "https" ? 443 : 80)
                                                                         : std::stoi(url.Port()));
        leads = CConnectionShelf::Key("", transport->Host(), transport->Port(), "", 0) ==
                    CConnectionShelf::Key("", host, port, "", 0) &&
                transport->TlsMode() == (url.Scheme() == "https" && !m_proxyEnabled ? 1 : 0);
      } catch (const std::exception&) {
        leads = false;
      }
    }
    if (leads) {
      m_shelf->Put(key, m_response);
      m_response = nullptr;
      return;
    }
  }
  if ((m_flags & 4) == 0) CloseResponse();
}

int32_t CGetFileCommon::CertificateCallbackThunk(const uint8_t* chain, uint64_t length,
                                                 void* context, int32_t reserved) {
  // An exception must not cross the TLS layer: a missing context or a
  // throwing callable refuses the server instead.
  auto* self = static_cast<CGetFileCommon*>(context);
  if (self == nullptr) return 1;
  if (self->m_certificateCallback) {
    try {
      return self->m_certificateCallback(chain, length, context, reserved);
    } catch (...) {
      return 1;
    }
  }
  return SslVerifyChainForHost(chain, length, self->m_requestHost.c_str());
}

RequestResult CGetFileCommon::ExecuteRequest(const std::optional<RequestBody>& body,
                                             const std::string* extraLine,
                                             ResponseHeaders& headers) {
  std::string host;
  std::string path;
  int32_t port = 80;
  uint8_t tls = 0;
  try {
    const CUrl url(m_url);
    host = url.Host();
    path = url.Path();
    tls = url.Scheme() == "https" ? 1 : 0;
    port = tls != 0 ? 443 : 80;
    const std::string portText = url.Port();
    if (!portText.empty()) port = std::stoi(portText);
    // Name resolution would wrap a larger number onto another port.
    if (port > 65535) throw std::out_of_range("Port " + portText + " is out of range");
  } catch (const std::exception& e) {
    throw std::runtime_error("GetFile: Error parsing location from url '" + ShownUrl(m_url) +
                             "': " + e.what());
  }
  m_requestHost = host;

  HttpTarget target;
  target.host = host.c_str();
  target.port = static_cast<uint32_t>(port);
  target.path = path.c_str();
  target.proxyHost = m_proxyEnabled ? m_proxyHost.c_str() : "";
  target.proxyPort = m_proxyEnabled ? m_proxyPort : 0;
  target.useTls = tls;
  target.resolveEachAddress = 0;

  HttpCredentials credentials;
  credentials.serverUser = "";
  credentials.serverPassword = "";
  credentials.proxyUser = m_proxyEnabled ? m_proxyUser.c_str() : "";
  credentials.proxyPassword = m_proxyEnabled ? m_proxyPassword.c_str() : "";

  HttpRequestBody request;
  request.query = "";
  if (body) {
    request.length = static_cast<int64_t>(body->body.size());
    request.body = body->body.data();
    request.contentType = body->contentType.c_str();
  } else {
    request.length = 0;
    request.body = nullptr;
    request.contentType = "application/json";
  }

  // Without a callable of the caller the client checks the certificate of
  // the host it actually connected to (after a redirect, the new host).
  HttpCertificateCheck check;
  std::string refusedHost;
  check.refusedHost = &refusedHost;
  if (m_certificateCallback) {
    check.callback = &CGetFileCommon::CertificateCallbackThunk;
    check.userData = this;
  }

  const int32_t method = m_usePost ? 1 : 0;
  if (m_response == nullptr && m_shelf) {
    const std::string key = ShelfKey();
    if (!key.empty()) m_response = m_shelf->Take(key);
  }
  const bool reused = m_response != nullptr && m_response->transport != nullptr &&
                      m_response->transport->IsConnected();
  std::string block = BuildRequestHeaders(extraLine, m_proxyEnabled);
  int32_t code = HttpOpenRequest(method, &target, &credentials, &request, &m_response,
                                 block.c_str(), m_timeoutSeconds, nullptr, &check);
  if ((code == kHttpConnectionEnded && ((m_flags & 4) != 0 || reused)) ||
      (code == kHttpSendFailed && reused)) {
    // The kept connection was closed by the server meanwhile (servers end
    // idle connections when they like): once more on a new one, which is
    // not a failed attempt.
    block = BuildRequestHeaders(extraLine, m_proxyEnabled);
    code = HttpOpenRequest(method, &target, &credentials, &request, &m_response, block.c_str(),
                           m_timeoutSeconds, nullptr, &check);
  }
  const int32_t firstStatus = HttpGetStatusCode(&m_response);

  bool fallback = false;
  int32_t previous = 0;
  if (m_proxyEnabled && m_directFallback && IsProxyOrConnectionFailure(code)) {
    previous = code;
    fallback = true;
    block = BuildRequestHeaders(extraLine, false);
    target.proxyHost = nullptr;
    target.proxyPort = 0;
    code = HttpOpenRequest(method, &target, &credentials, &request, &m_response, block.c_str(),
                           m_timeoutSeconds, nullptr, &check);
  }

  if (m_response != nullptr) {
    char* etag = nullptr;
    if (HttpGetETag(m_response, &etag) == kHttpOk && etag != nullptr) headers.emplace("ETag", etag);
    std::free(etag);
  }
  const int32_t finalStatus = HttpGetStatusCode(&m_response);

  std::string suffix = "[error code: " + std::to_string(code);
  if (fallback) suffix += ", previous: " + std::to_string(previous);
  suffix += "]";

  if (code == kHttpOk || code == kHttpStatusNotModified)
    return {code, static_cast<uint32_t>(finalStatus)};
  // Whatever else failed, the connection is not used again; an absent
  // document leaves it for the next request.
  if (code == kHttpStatusNotFound && m_response != nullptr)
    ReleaseConnection();
  else
    CloseResponse();

  const std::string shownUrl = ShownUrl(m_url);
  const std::string shownHost = ShownText(host);
  switch (code) {
    case kHttpHostNotResolved:
      throw std::runtime_error("GetFile: Host '" + shownHost + "' not found " + suffix);
    case kHttpConnectFailed:
    case kHttpSendFailed:
      throw std::runtime_error("GetFile: Cannot connect to host '" + shownHost + "' " + suffix);
    case kHttpProxyNotResolved:
    case kHttpProxyConnectFailed:
      throw std::runtime_error("GetFile: Failed to connect to HTTP proxy server '" +
                               ShownText(m_proxyHost) + "' (port: " + std::to_string(m_proxyPort) +
                               ") " + suffix);
    case kHttpStatusNotFound:
      throw std::runtime_error("GetFile: Object '" + shownUrl + "' not found " + suffix);
    case kHttpTlsFailure:
      // After a redirect the refused certificate is the new host's.
      throw std::runtime_error("GetFile: Certificate for host '" +
                               (refusedHost.empty() ? shownHost : ShownText(refusedHost)) + "' (" +
                               shownUrl + ") is invalid " + suffix);
    case kHttpTimedOut:
      throw std::runtime_error("GetFile: Request to host '" + shownHost + "' (" + shownUrl +
                               ") timed out " + suffix);
    case kHttpBadLocation:
      throw FinalError("GetFile: Refused redirect of '" + shownUrl + "' " + suffix);
    default: {
      std::string text = "GetFile: Failed to process HTTP request (error code: " + std::to_string(code);
      if (fallback) text += ", previous: " + std::to_string(previous);
      if (firstStatus != 0) text += ", HTTP response code: " + std::to_string(firstStatus);
      if (finalStatus != 0 && finalStatus != firstStatus)
        text += " (fallback: " + std::to_string(finalStatus) + ")";
      text += ", url: '" + shownUrl + "')";
      throw std::runtime_error(text);
    }
  }
}

void CGetFileCommon::ReceiveBody(std::ostream& stream, TransferState& state, bool resumed) {
  state.status = 0;
  int64_t length = -1;
  const int32_t lengthCode = HttpGetContentLength(m_response, &length);
  if (lengthCode != kHttpOk)
    throw std::runtime_error("GetFile: Failed to extract content length with error: " +
                             std::to_string(lengthCode));
  if (resumed) {
    // Only the rest of this very file may be appended: a 206 that starts
    // where the received part ends, of the remaining size when that is known.
    const uint64_t remaining =
        state.expectedSize > state.receivedSize ? state.expectedSize - state.receivedSize : 0;
    const HttpResponseHead* head = m_response->body.head;
    const int64_t first = head != nullptr ? ContentRangeFirst(head->contentRange.Text()) : -1;
    const bool sizeFits = state.expectedSize == 0 || (length >= 0 && static_cast<uint64_t>(length) == remaining);
    if (HttpGetStatusCode(&m_response) != 206 || first < 0 ||
        static_cast<uint64_t>(first) != state.receivedSize || !sizeFits)
      throw std::runtime_error(
          "GetFile: Failed to continue with download due to content size mismatch (expected=" +
          std::to_string(remaining) + ", current=" + std::to_string(length) + ")");
  } else {
    state.expectedSize = length < 0 ? 0 : static_cast<uint64_t>(length);
    state.lengthKnown = length >= 0;
  }

  if (!m_readBlock) m_readBlock = std::make_unique<char[]>(kReadSize);
  char* const buffer = m_readBlock.get();
  while (state.status == 0) {
    // Fill the block (or take what the body still holds), then write it.
    uint64_t filled = 0;
    while (filled < kReadSize) {
      uint64_t count = 0;
      const int32_t status =
          HttpReadResponse(m_response, buffer + filled, kReadSize - filled, &count, true);
      if (status != kHttpOk) {
        state.status = status;
        break;
      }
      filled += count;
    }
    // A cut body without length cannot be resumed against a known size: it
    // fails as truncated, and what came is never taken for the whole.
    if (state.status == kHttpTruncated)
      throw std::runtime_error(BodyStopText(state.status, ShownUrl(m_url), m_response, state));
    if (filled == 0) break;
    stream.write(buffer, static_cast<std::streamsize>(filled));
    if (!stream) throw OutputWriteError("GetFile: Failed to write to output stream", OutputErrorOf(stream));
    state.receivedSize += filled;
    if (m_progressCallback) m_progressCallback(state.receivedSize, state.expectedSize);
  }
  if (state.status != kHttpEndOfBody) state.stopped = BodyStopText(state.status, ShownUrl(m_url), m_response, state);
}

void CGetFileCommon::ResumeDownload(std::ostream& stream, TransferState& state,
                                    RequestResult& last, const std::optional<RequestBody>& body,
                                    ResponseHeaders& headers) {
  const std::string shownUrl = ShownUrl(m_url);
  ReceiveBody(stream, state, false);
  for (int32_t i = 0; i < m_attempts; ++i) {
    if (state.status == kHttpEndOfBody) {
      LogInfo("Downloading of object " + shownUrl +
              " passed, downloaded size : " + std::to_string(state.receivedSize) +
              ", expected size: " + std::to_string(state.expectedSize));
      return;
    }
    // Only a body of a known length is continued where it stopped: of any
    // other, nothing tells what is missing, and why it stopped is the last word.
    if (!state.lengthKnown) {
      const std::string stopped =
          state.stopped.empty() ? BodyStopText(state.status, shownUrl, m_response, state) : state.stopped;
      LogError("Failed Downoloading of object " + shownUrl + ", downoloaded size: " +
               std::to_string(state.receivedSize) + ", context status: " + std::to_string(state.status) +
               ", sendRequestStatus: " + std::to_string(last.code) + ", http reply code " +
               std::to_string(last.httpStatus) + ", error: " + stopped);
      throw std::runtime_error(stopped);
    }
    LogWarning("Creating partial downoloading request of object " + shownUrl + ", " +
               std::to_string(i) + ". attempt, downloaded size: " +
               std::to_string(state.receivedSize) + ", context status: " +
               std::to_string(state.status) + ", expected size: " +
               std::to_string(state.expectedSize) + ", sendRequestStatus: " +
               std::to_string(last.code) + ", http reply code " + std::to_string(last.httpStatus));
    // The broken connection is not reused.
    CloseResponse();
    const std::string range = "Range: bytes=" + std::to_string(state.receivedSize) + "-\r\n";
    try {
      last = ExecuteRequest(body, &range, headers);
      ReceiveBody(stream, state, state.receivedSize != 0);
      LogInfo("Partial download request of object" + shownUrl + " finished. Downloaded size: " +
              std::to_string(state.receivedSize) + ", context status: " +
              std::to_string(state.status) + ", expected size: " +
              std::to_string(state.expectedSize) + ", sendRequestStatus: " +
              std::to_string(last.code) + ", http reply code " + std::to_string(last.httpStatus));
    } catch (const FinalError&) {
      CloseResponse();
      throw;
    } catch (const OutputWriteError&) {
      CloseResponse();
      throw;
    } catch (const std::exception& e) {
      CloseResponse();
      if (i == m_attempts - 1) {
        LogError("Failed Downoloading of object " + shownUrl + ", downoloaded size: " +
                 std::to_string(state.receivedSize) + ", context status: " +
                 std::to_string(state.status) + ", sendRequestStatus: " +
                 std::to_string(last.code) + ", http reply code " +
                 std::to_string(last.httpStatus) + ", error: " + e.what());
        // Why the body stopped comes first: the failed resume is only the sequel.
        if (state.stopped.empty()) throw;
        throw std::runtime_error(state.stopped + "; resuming it failed: " + e.what());
      }
      LogWarning("Partial download failed - trying again..., product: " + shownUrl +
                 ", error: " + e.what());
      m_sleep(static_cast<int64_t>(i) * 1000);
    }
  }
}

int32_t CGetFileCommon::DownloadHttp(std::ostream* stream, const std::optional<RequestBody>& body,
                                     ResponseHeaders& headers) {
  const std::string shownUrl = ShownUrl(m_url);
  LogInfo("Starting Download of object " + shownUrl);
  RequestResult result;
  try {
    for (int32_t i = 0; i < m_attempts; ++i) {
      try {
        result = ExecuteRequest(body, nullptr, headers);
        break;
      } catch (const FinalError& e) {
        LogError("Http request failed for " + shownUrl + " failed with error: " + e.what());
        throw;
      } catch (const std::exception& e) {
        if (i == m_attempts - 1) {
          LogError("Http request failed for " + shownUrl + " failed with error: " + e.what());
          throw;
        }
        LogWarning("Http request failed for " + shownUrl + " failed with error: " + e.what() +
                   ", " + std::to_string(i) + ". attempt, retrying...");
        m_sleep(static_cast<int64_t>(i) * 1000);
      }
    }

    if (result.code != kHttpStatusNotModified) {
      TransferState state;
      if (stream != nullptr) {
        ResumeDownload(*stream, state, result, body, headers);
      } else {
        // The body goes to a temporary file beside the destination, which
        // replaces the destination only once it is complete.
        OsFileSave* save = OsFileSaveBegin(m_destinationPath.c_str());
        if (save == nullptr) {
          const int code = errno;
          throw OutputWriteError("GetFile: Error opening output file '" + ShownText(m_destinationPath) + "'", code);
        }
        OsFileStreamBuf buffer(OsFileSaveHandle(save));
        std::ostream file(&buffer);
        try {
          ResumeDownload(file, state, result, body, headers);
          if (state.status == kHttpEndOfBody) {
            file.flush();
            if (!file) throw OutputWriteError("GetFile: Failed to write to output stream", buffer.Error());
          }
        } catch (...) {
          OsFileSaveAbort(save);
          throw;
        }
        if (state.status != kHttpEndOfBody) {
          OsFileSaveAbort(save);
        } else if (OsFileSaveCommit(save) != 0) {
          const int code = errno;
          throw OutputWriteError("GetFile: Error writing output file '" + ShownText(m_destinationPath) + "'", code);
        }
      }
      if (state.status != kHttpEndOfBody)
        throw std::runtime_error(state.stopped.empty() ? BodyStopText(state.status, shownUrl, m_response, state)
                                                       : state.stopped);
    }
  } catch (...) {
    CloseResponse();
    throw;
  }
  ReleaseConnection();
  return result.code;
}

int32_t CGetFileCommon::DownloadHttps(std::ostream* stream, const std::optional<RequestBody>& body,
                                      ResponseHeaders& headers) {
  SslGlobalInitAcquire(0);
  struct Release {
    ~Release() { SslGlobalInitRelease(0); }
  } release;
  return DownloadHttp(stream, body, headers);
}

}  // namespace Orm::Common::Library::GetFile
