// CGetFile: owns the platform implementation and hands every call to it.
#include "skerry/net/get_file.h"

#include "skerry/net/get_file_common.h"

namespace Orm::Common::Repository {

// Deletes through the IGetFile pointer, so the destructor of the concrete downloader runs. A null
// outer or inner pointer does nothing, and the caller must not use *downloader afterwards, since
// it still holds the old address.
void ReleaseDownloader(Orm::Common::Library::GetFile::IGetFile** downloader) {
  if (downloader != nullptr && *downloader != nullptr) delete *downloader;
}

}  // namespace Orm::Common::Repository

namespace Orm::Common::Library::GetFile {

// Only the construction of CGetFileUnix can throw here, for example when its random source cannot
// be read. The exception is passed on unchanged once m_impl is null again.
CGetFile::CGetFile(int32_t flags,
                   std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> logger) {
  try {
    m_impl = new Platform::Unix::CGetFileUnix(flags, std::move(logger));
  } catch (...) {
    // Nothing of a half-made object stays behind.
    Orm::Common::Repository::ReleaseDownloader(&m_impl);
    m_impl = nullptr;
    throw;
  }
}

// Destroys the implementation, which closes any connection it still holds. A connection already
// put on a shared shelf belongs to the shelf, not to this object.
CGetFile::~CGetFile() { delete m_impl; }

// This method and those below forward without a null check. Once the constructor has returned,
// m_impl is always set.
void CGetFile::ShareConnections(std::shared_ptr<CConnectionShelf> shelf) {
  m_impl->ShareConnections(std::move(shelf));
}

// True only for a complete transfer. A not-modified answer makes the implementation return a
// non-zero code, so this gives false.
bool CGetFile::Download(ResponseHeaders& headers) { return m_impl->Download(headers); }

bool CGetFile::DownloadToStream(std::ostream& stream, ResponseHeaders& headers,
                                const std::optional<RequestBody>& body) {
  return m_impl->DownloadToStream(stream, headers, body);
}

void CGetFile::SetProxy(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password, bool directFallback) {
  m_impl->SetProxy(host, port, user, password, directFallback);
}

void CGetFile::SetUrl(const std::string& url, const std::string& destinationPath) {
  m_impl->SetUrl(url, destinationPath);
}

void CGetFile::SetUserAgent(const std::string& productName, const std::string& productVersion,
                            const std::string& identifier, const std::string& locale) {
  m_impl->SetUserAgent(productName, productVersion, identifier, locale);
}

void CGetFile::SetAuthToken(const std::string& token) { m_impl->SetAuthToken(token); }
void CGetFile::SetSpreadControl(bool on) { m_impl->SetSpreadControl(on); }
void CGetFile::SetProgressCallback(ProgressCallback callback) {
  m_impl->SetProgressCallback(std::move(callback));
}
void CGetFile::SetCertificateCallback(CertificateCallback callback) {
  m_impl->SetCertificateCallback(std::move(callback));
}
void CGetFile::SetUserAgentHeader(const std::string& line) { m_impl->SetUserAgentHeader(line); }
void CGetFile::EnablePost() { m_impl->EnablePost(); }
void CGetFile::DisablePost() { m_impl->DisablePost(); }
void CGetFile::SetExtraHeaders(const std::string& lines) { m_impl->SetExtraHeaders(lines); }

}  // namespace Orm::Common::Library::GetFile
