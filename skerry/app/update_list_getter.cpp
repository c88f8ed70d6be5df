// CUpdateListGetter: downloads the products list through the download client and reads its enabled keys.
#include "skerry/app/update_list_getter.h"

#include <spdlog/spdlog.h>

#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "skerry/app/log_text.h"
#include "skerry/repository/metadata/logger_adapter.h"
#include "skerry/net/bounded_string_buf.h"
#include "skerry/net/get_file.h"

namespace Skerry {

namespace {

// The list is a small text: a body beyond this is not a products list, and
// must not fill the memory.
constexpr size_t kMaxListSize = 4 * 1024 * 1024;

std::string Trim(const std::string& line) {
  const std::locale locale;
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && std::isspace(line[begin], locale)) ++begin;
  while (end > begin && std::isspace(line[end - 1], locale)) --end;
  return line.substr(begin, end - begin);
}

}  // namespace

CUpdateListGetter::CUpdateListGetter(std::string versionText)
    : m_versionText(std::move(versionText)) {}

CUpdateListGetter::~CUpdateListGetter() = default;

void CUpdateListGetter::SetProxy(const std::string& host, int32_t port) {
  m_proxyHost = host;
  m_proxyPort = port;
}

void CUpdateListGetter::SetProxy(const std::string& host, int32_t port, const std::string& userName,
                                 const std::string& password) {
  SetProxy(host, port);
  m_proxyUserName = userName;
  m_proxyPassword = password;
}

std::string CUpdateListGetter::Download(const std::string& url) {
  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> sink;
  if (logger->level() <= spdlog::level::debug) sink = std::make_shared<LoggerAdapter>(logger);

  Orm::Common::Library::GetFile::CGetFile getFile(6, sink);
  if (!m_proxyHost.empty())
    getFile.SetProxy(m_proxyHost, static_cast<uint16_t>(m_proxyPort), m_proxyUserName,
                     m_proxyPassword, false);
  if (!m_versionText.empty()) getFile.SetUserAgent("Skerry", m_versionText, "", "en");
  getFile.SetUrl(url, "");

  Orm::Common::Library::GetFile::BoundedStringBuf body(kMaxListSize);
  std::ostream stream(&body);
  Orm::Common::Library::GetFile::ResponseHeaders headers;
  try {
    if (getFile.DownloadToStream(stream, headers)) return body.Text();
  } catch (const std::exception& e) {
    // The reason goes to the log as well: without it the user only learns
    // that the list is missing, not why. A list past its cap is named as
    // such, not as the write failure that stopped it.
    if (body.Exceeded())
      logger->error("The products list at '{}' is larger than its limit of {} bytes", LogUrl(url),
                    kMaxListSize);
    else
      logger->error("{}", LogText(e.what()));
  }
  logger->error("Unable to download products list.");
  return {};
}

std::set<std::string> CUpdateListGetter::GetProductsList(const std::string& url) {
  const std::string body = Download(url);
  // A page without the section (a captive portal's, a proxy's error page) is
  // no products list, while an empty section is one that lists nothing.
  if (body.empty() || !HasEndpointsSection(body))
    throw std::runtime_error("Invalid response for products list request.");
  return SplitKeyValue(ParseProductsList(body));
}

std::set<std::string> CUpdateListGetter::ParseProductsList(const std::string& body) {
  std::set<std::string> lines;
  std::istringstream in(body);
  bool inSection = false;
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = Trim(raw);
    if (line == "[ENDPOINTS]") {
      inSection = true;
    } else if (!line.empty() && line[0] == '[') {
      inSection = false;
    } else if (inSection) {
      lines.insert(line);
    }
  }
  return lines;
}

bool CUpdateListGetter::HasEndpointsSection(const std::string& body) {
  std::istringstream in(body);
  for (std::string raw; std::getline(in, raw);) {
    if (Trim(raw) == "[ENDPOINTS]") return true;
  }
  return false;
}

std::set<std::string> CUpdateListGetter::SplitKeyValue(const std::set<std::string>& lines) {
  std::set<std::string> keys;
  for (const std::string& line : lines) {
    const size_t equals = line.find('=');
    const std::string value = equals == std::string::npos ? line : line.substr(equals + 1);
    if (value == "1") keys.insert(equals == std::string::npos ? line : line.substr(0, equals));
  }
  return keys;
}

}  // namespace Skerry
