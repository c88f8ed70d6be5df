// CGetFileCommon: settings, scheme dispatch, local copies, logging and the User-Agent lines of the download client.
#include "skerry/net/get_file_common.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "skerry/net/connection_shelf.h"
#include "skerry/net/shown_url.h"
#include "skerry/net/user_agent.h"

namespace Orm::Common::Library::GetFile {

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Serves as the default of m_sleep. A zero or negative pause returns at once, which is what the
// first retry asks for, since attempt 0 waits 0 ms.
void RealSleep(int64_t milliseconds) {
  // std::this_thread::sleep_for goes on after a signal with the time that is left.
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// Each downloader draws a random 32-bit operation identifier that Log appends to every line.
// Constructing std::random_device may throw, which then fails this constructor.
CGetFileCommon::CGetFileCommon(int32_t flags,
                               std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> logger)
    : m_flags(flags), m_logger(std::move(logger)), m_sleep(RealSleep) {
  std::random_device randomSource("default");
  m_operationId = static_cast<uint32_t>(randomSource());
  m_attempts = 3;
}

// Closes a connection this object still holds, one kept by flag 4 or left by a request. A
// connection handed to the shelf is no longer held here.
CGetFileCommon::~CGetFileCommon() { CloseResponse(); }

// The URL and path are stored before the check. A rejected URL therefore still replaces the
// earlier one, and a later Download throws on its scheme.
void CGetFileCommon::SetUrl(const std::string& url, const std::string& destinationPath) {
  m_url = url;
  m_destinationPath = destinationPath;
  for (const char* scheme : {"smb://", "http://", "https://", "file://"})
    if (StartsWith(url, scheme)) return;
  throw std::runtime_error("GetFile: Unknown url scheme in '" + ShownUrl(url) + "'");
}

void CGetFileCommon::SetProxy(const std::string& host, uint16_t port, const std::string& user,
                              const std::string& password, bool directFallback) {
  // Enables the proxy for later requests. directFallback lets ExecuteRequest try once more without
  // the proxy after a proxy or connection failure.
  m_proxyEnabled = true;
  m_proxyHost = host;
  m_proxyPort = port;
  m_proxyUser = user;
  m_proxyPassword = password;
  m_directFallback = directFallback;
}

void CGetFileCommon::SetUserAgent(const std::string& productName,
                                  const std::string& productVersion,
                                  const std::string& identifier, const std::string& locale) {
  // Both lines are built at once: flag 0 for direct requests and flag 1 for requests through the
  // proxy. BuildRequestHeaders picks between them by the proxy setting.
  m_userAgentLine = BuildUserAgentLine(productName, productVersion, identifier, locale, 0);
  m_proxyUserAgentLine = BuildUserAgentLine(productName, productVersion, identifier, locale, 1);
}

// Replaces only the direct line. A proxy line from an earlier SetUserAgent is still sent on
// requests through the proxy.
void CGetFileCommon::SetUserAgentHeader(const std::string& line) { m_userAgentLine = line; }

void CGetFileCommon::SetAuthToken(const std::string& token) {
  m_authToken = token;
  // The flag decides, not the text, so an empty token still sends an empty x-auth-token header.
  m_authTokenSet = true;
}

void CGetFileCommon::SetSpreadControl(bool on) { m_spreadControl = on; }
void CGetFileCommon::EnablePost() { m_usePost = true; }
void CGetFileCommon::DisablePost() { m_usePost = false; }
void CGetFileCommon::SetExtraHeaders(const std::string& lines) { m_extraHeaders = lines; }

void CGetFileCommon::SetProgressCallback(ProgressCallback callback) {
  m_progressCallback = std::move(callback);
}

void CGetFileCommon::SetCertificateCallback(CertificateCallback callback) {
  m_certificateCallback = std::move(callback);
  // A kept connection was accepted under the earlier decision.
  CloseResponse();
}

void CGetFileCommon::ShareConnections(std::shared_ptr<CConnectionShelf> shelf) {
  m_shelf = std::move(shelf);
}

void CGetFileCommon::SetSleepFunction(SleepFunction sleep) {
  // A null callable restores the real sleep, so m_sleep is never empty when the retry loops call
  // it.
  m_sleep = sleep ? std::move(sleep) : SleepFunction(RealSleep);
}

std::string CGetFileCommon::BuildUserAgentLine(const std::string& productName,
                                               const std::string& productVersion,
                                               const std::string& identifier,
                                               const std::string& locale, int proxyFlag) {
  // For example, an empty product name gives "User-Agent: orm" followed by CR LF, which equals the
  // member's default line.
  std::string line = "User-Agent: ";
  if (productName.empty()) {
    line += "orm";
  } else {
    // Zeroed, so when nothing is written the buffer is an empty, terminated string.
    char buffer[4096] = {};
    BuildUserAgent(buffer, sizeof buffer, productName.c_str(), productVersion.c_str(), "orm", 0,
                   identifier.c_str(), "", "", "", "", locale.c_str(), proxyFlag);
    line += buffer;
  }
  return line + "\r\n";
}

// The destination is required before the scheme is looked at, even for smb, which then always
// throws. An http or https result of 0 (complete) gives true, and the not-modified code gives
// false.
bool CGetFileCommon::Download(ResponseHeaders& headers) {
  if (m_destinationPath.empty()) throw std::runtime_error("GetFile: Destination path is not set");
  if (StartsWith(m_url, "smb://")) DownloadSmb();
  if (StartsWith(m_url, "http://")) return DownloadHttp(nullptr, std::nullopt, headers) == 0;
  if (StartsWith(m_url, "https://")) return DownloadHttps(nullptr, std::nullopt, headers) == 0;
  if (StartsWith(m_url, "file://")) {
    DownloadLocalFile();
    return true;
  }
  throw std::runtime_error("GetFile: Unsupported or unknown url scheme in '" + ShownUrl(m_url) +
                           "'");
}

// A stream has no destination file, so no path is checked and only http and https are served. The
// file and smb schemes throw here.
bool CGetFileCommon::DownloadToStream(std::ostream& stream, ResponseHeaders& headers,
                                      const std::optional<RequestBody>& body) {
  if (StartsWith(m_url, "http://")) return DownloadHttp(&stream, body, headers) == 0;
  if (StartsWith(m_url, "https://")) return DownloadHttps(&stream, body, headers) == 0;
  throw std::runtime_error("GetFile: Unsupported or unknown url scheme in '" + ShownUrl(m_url) +
                           "'");
}

void CGetFileCommon::DownloadSmb() {
  throw std::runtime_error(
      "GetFile: Downloading file using 'smb://' scheme is not supported on this platform");
}

void CGetFileCommon::DownloadLocalFile() {
  std::string source = m_url;
  const size_t scheme = source.find("file://");
  if (scheme != std::string::npos) source.erase(scheme, 7);
  uint32_t attributes = 0;
  if (OsGetFileAttributes(source.c_str(), &attributes) != 0) {
    // Read at once after the failed call, before another OS call can replace it. Only the
    // not-found reason gets its own message; any other reason is reported by its number.
    const uint32_t reason = OsGetLastError();
    if (reason == kOsErrNotFound)
      throw std::runtime_error("GetFile: Source path '" + ShownUrl(m_url) + "' does not exist");
    throw std::runtime_error("GetFile: Cannot read the status of '" + ShownText(source) +
                             "' (error " + std::to_string(reason) + ")");
  }
  // The copy is written beside the destination and renamed over it, so a
  // failed copy leaves the old destination as it was.
  if (OsFileCopyContents(source.c_str(), m_destinationPath.c_str(), kOsFileReplace) != 0)
    throw std::runtime_error("GetFile: Cannot copy '" + ShownText(source) + "' to '" +
                             ShownText(m_destinationPath) + "' (error " +
                             std::to_string(OsGetLastError()) + ")");
}

// Without a logger nothing is built or sent. Each line carries the operation identifier and ends
// in a newline.
void CGetFileCommon::Log(const std::string& message, int32_t level) {
  if (!m_logger) return;
  m_logger->Log(message + " [operation_id=" + std::to_string(m_operationId) + "]\n", level,
                "CGetFileCommon");
}

void CGetFileCommon::LogInfo(const std::string& message) {
  Log(message, Products::Common::Orm::TraceLog::kTraceLevelInfo);
}
void CGetFileCommon::LogWarning(const std::string& message) {
  Log(message, Products::Common::Orm::TraceLog::kTraceLevelWarning);
}
void CGetFileCommon::LogError(const std::string& message) {
  Log(message, Products::Common::Orm::TraceLog::kTraceLevelError);
}

namespace Platform::Unix {
// Defined out of line here. CGetFileUnix adds nothing of its own to CGetFileCommon.
CGetFileUnix::~CGetFileUnix() = default;
}  // namespace Platform::Unix

}  // namespace Orm::Common::Library::GetFile
