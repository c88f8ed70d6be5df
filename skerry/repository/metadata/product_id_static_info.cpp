// The product-identifier table: registration, lookups with logged misses, and the JSON application list.
#include "skerry/repository/metadata/product_id_static_info.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <sstream>

#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/maker_values.h"

namespace Orm::Common::Repository {

namespace TraceLog = Products::Common::Orm::TraceLog;

std::string AppIdToMetadataPath(const std::string& appId) {
  std::string path = appId;
  std::replace(path.begin(), path.end(), '.', '/');
  return path + "/metadata3";
}

void CProductIdStaticInfo::Add(const std::string& appId, uint64_t productId,
                               int32_t softwareFamily) {
  m_entries.emplace(appId, Entry{productId, AppIdToMetadataPath(appId), softwareFamily});
}

void CProductIdStaticInfo::SetLogger(std::shared_ptr<TraceLog::ILogger> logger) {
  m_logger = std::move(logger);
}

void CProductIdStaticInfo::LogMiss(const char* what, const std::string& appId) const {
  if (!m_logger) return;
  // The identifier may come from a server or a filter file.
  m_logger->Log(std::string("CProductIdStaticInfo: ") + what + " for " +
                    Library::GetFile::ShownText(appId),
                TraceLog::kTraceLevelError, "CProductIdStaticInfo");
}

uint64_t CProductIdStaticInfo::GetAppId(const std::string& appId) const {
  const auto found = m_entries.find(appId);
  if (found == m_entries.end()) {
    LogMiss("Cant get appid", appId);
    return 0;
  }
  return found->second.productId;
}

std::string CProductIdStaticInfo::GetSoftwareFamilyName(const std::string& appId) const {
  const auto found = m_entries.find(appId);
  if (found == m_entries.end()) {
    LogMiss("Cant get softver family", appId);
    return std::string();
  }
  const int32_t family = found->second.softwareFamily;
  const auto& names = Skerry::SoftwareFamilyNames();
  if (family < 1 || static_cast<size_t>(family) > names.size()) return std::string();
  return std::string(names[static_cast<size_t>(family) - 1]);
}

std::string CProductIdStaticInfo::GetAppListJson() const {
  // The writer makes an empty tree an empty text; the list is still an object.
  if (m_entries.empty()) return "{}";
  using boost::property_tree::ptree;
  ptree list;
  // '|' never occurs in identifiers, so their dots stay inside one member name.
  for (const auto& [appId, entry] : m_entries)
    list.put(ptree::path_type(appId, '|'), entry.metadataPath);
  std::ostringstream out;
  boost::property_tree::write_json(out, list, false);
  std::string text = out.str();
  // The writer ends even its compact form with a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace Orm::Common::Repository
