// CGetFile: the download client object callers construct; it forwards to the platform implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/platform/os/trace_log.h"
#include "skerry/net/get_file_interface.h"

namespace Orm::Common::Library::GetFile {

// The object callers construct and own; it hands every call to the platform
// implementation. Both implement IGetFile, so both declare its operations: the
// front holds nothing but the pointer it forwards to.
class CGetFile : public IGetFile {
 public:
  // flags: the value 4 keeps the HTTP connection between downloads of this
  // object; logger may be null (then nothing is logged). Throws when the
  // random source for the operation identifier cannot be read.
  CGetFile(int32_t flags, std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> logger);
  ~CGetFile() override;
  CGetFile(const CGetFile&) = delete;
  CGetFile& operator=(const CGetFile&) = delete;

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

 private:
  IGetFile* m_impl = nullptr;
};

}  // namespace Orm::Common::Library::GetFile

namespace Orm::Common::Repository {

// Destroys the downloader *downloader points to, when it is not null; the
// pointer itself is left as it was.
void ReleaseDownloader(Orm::Common::Library::GetFile::IGetFile** downloader);

}  // namespace Orm::Common::Repository
