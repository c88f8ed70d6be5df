// CGetFileCommon: the download client's implementation (settings, schemes, local copies, http and https transfers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/platform/os/trace_log.h"
#include "skerry/net/get_file_interface.h"

namespace Orm::Common::Library {
struct HttpResponse;
}

namespace Orm::Common::Library::GetFile {

// Outcome of one request: the HTTP client's result code and the HTTP status.
struct RequestResult {
  int32_t code = 0;
  uint32_t httpStatus = 0;
};

// Progress of one download across its first body and its Range follow-ups.
struct TransferState {
  int32_t status = 0;  // result of the last body read; 0 while reading
  uint64_t expectedSize = 0;
  uint64_t receivedSize = 0;
  bool lengthKnown = false;  // the first answer announced its length
  std::string stopped;       // why the last body read stopped short; empty when it did not
};

// Waits the given milliseconds; the retry pauses go through it.
using SleepFunction = std::function<void(int64_t milliseconds)>;

class CGetFileCommon : public IGetFile {
 public:
  CGetFileCommon(int32_t flags, std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> logger);
  ~CGetFileCommon() override;
  CGetFileCommon(const CGetFileCommon&) = delete;
  CGetFileCommon& operator=(const CGetFileCommon&) = delete;

  bool Download(ResponseHeaders& headers) override;
  bool DownloadToStream(std::ostream& stream, ResponseHeaders& headers,
                        const std::optional<RequestBody>& body = std::nullopt) override;
  void SetProxy(const std::string& host, uint16_t port, const std::string& user,
                const std::string& password, bool directFallback) override;
  void SetUrl(const std::string& url, const std::string& destinationPath) override;
  void SetUserAgent(const std::string& productName, const std::string& productVersion,
                    const std::string& identifier, const std::string& locale) override;
  void SetAuthToken(const std::string& token) override;
  void SetSpreadControl(bool on) override;
  void SetProgressCallback(ProgressCallback callback) override;
  void SetCertificateCallback(CertificateCallback callback) override;
  void SetUserAgentHeader(const std::string& line) override;
  void EnablePost() override;
  void DisablePost() override;
  void SetExtraHeaders(const std::string& lines) override;
  void ShareConnections(std::shared_ptr<CConnectionShelf> shelf) override;

  // Replaces the retry pause (by default a real sleep of that many milliseconds).
  void SetSleepFunction(SleepFunction sleep);
  // How long one wait for the server may take (60 s by default; 0 keeps it).
  void SetTimeoutSeconds(uint32_t seconds) {
    if (seconds != 0) m_timeoutSeconds = seconds;
  }

  // "User-Agent: " + the User-Agent text (or "orm" for an empty product
  // name) + "\r\n"; proxyFlag selects the text for requests through the proxy.
  static std::string BuildUserAgentLine(const std::string& productName,
                                        const std::string& productVersion,
                                        const std::string& identifier, const std::string& locale,
                                        int proxyFlag);

  // The server-certificate check handed to the HTTP client when the caller
  // set a certificate callable, with the downloader as context: the callable
  // decides (0 accepts). Without a callable the chain must lead to a trusted
  // root of the system and name the host of the URL; transfers without a
  // callable leave the check to the client, which checks the host actually
  // connected to. A null context or a callable that throws refuses (an
  // exception must not cross the TLS layer).
  static int32_t CertificateCallbackThunk(const uint8_t* chain, uint64_t length, void* context,
                                          int32_t reserved);

  uint64_t OperationId() const { return m_operationId; }

 protected:
  // Always throws: smb is not available here.
  [[noreturn]] virtual void DownloadSmb();
  // Copies the file of a "file://" URL to the destination.
  virtual void DownloadLocalFile();
  // The http transfer: 0 when the body is complete, 20034 when not modified;
  // everything else is thrown. Without a stream the body goes to the
  // destination (through a temporary file).
  virtual int32_t DownloadHttp(std::ostream* stream, const std::optional<RequestBody>& body,
                               ResponseHeaders& headers);
  // DownloadHttp while holding the process-wide TLS library.
  virtual int32_t DownloadHttps(std::ostream* stream, const std::optional<RequestBody>& body,
                                ResponseHeaders& headers);

  void LogInfo(const std::string& message);
  void LogWarning(const std::string& message);
  void LogError(const std::string& message);

 private:
  RequestResult ExecuteRequest(const std::optional<RequestBody>& body, const std::string* extraLine,
                               ResponseHeaders& headers);
  // resumed: the answer must continue the received part (a 206 from receivedSize).
  void ReceiveBody(std::ostream& stream, TransferState& state, bool resumed);
  void ResumeDownload(std::ostream& stream, TransferState& state, RequestResult& last,
                      const std::optional<RequestBody>& body, ResponseHeaders& headers);
  std::string BuildRequestHeaders(const std::string* extraLine, bool throughProxy) const;
  void CloseResponse();
  // Ends a download: a connection the server keeps open goes onto the shelf
  // (when one is shared) or stays with this object (flag 4); else it closes.
  void ReleaseConnection();
  // The shelf key of the current URL and proxy; empty when this downloader
  // does not share (no shelf, a certificate callable of its own, a URL that
  // does not parse).
  std::string ShelfKey() const;
  void Log(const std::string& message, int32_t level);

  std::string m_url;
  std::string m_destinationPath;
  int32_t m_flags = 0;
  std::string m_extraHeaders;
  std::string m_authToken;
  bool m_authTokenSet = false;
  bool m_spreadControl = false;
  bool m_usePost = false;
  bool m_proxyEnabled = false;
  std::string m_proxyHost;
  uint16_t m_proxyPort = 0;
  std::string m_proxyUser;
  std::string m_proxyPassword;
  bool m_directFallback = false;
  HttpResponse* m_response = nullptr;
  std::string m_userAgentLine = "User-Agent: orm\r\n";
  std::string m_proxyUserAgentLine;
  std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> m_logger;
  uint64_t m_operationId = 0;
  ProgressCallback m_progressCallback;
  CertificateCallback m_certificateCallback;
  int32_t m_attempts = 3;
  uint32_t m_timeoutSeconds = 60;
  SleepFunction m_sleep;
  // Host of the request being made, for the default certificate check.
  std::string m_requestHost;
  // The block that body bytes are gathered in, made on the first body.
  std::unique_ptr<char[]> m_readBlock;
  std::shared_ptr<CConnectionShelf> m_shelf;
};

namespace Platform::Unix {

class CGetFileUnix : public CGetFileCommon {
 public:
  using CGetFileCommon::CGetFileCommon;
  ~CGetFileUnix() override;
};

}  // namespace Platform::Unix

}  // namespace Orm::Common::Library::GetFile
