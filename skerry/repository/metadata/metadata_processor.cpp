// The shared base of the metadata processors: stored settings, the owned condition filter, the query entry.
#include "skerry/repository/metadata/metadata_processor.h"

#include <spdlog/logger.h>

namespace Orm::Common::Repository {

// The callables are stored unchecked; an empty one fails only when a download or a parse first
// calls it.
CAbstractMetadataProcessor::CAbstractMetadataProcessor(MetadataDownloadFunction download,
                                                       MetadataContentFunction content)
    : m_download(std::move(download)), m_content(std::move(content)) {}

void CAbstractMetadataProcessor::SetLogger(const std::shared_ptr<spdlog::logger>& logger) {
  // Shares ownership, so the logger stays alive for as long as this processor holds it, whatever
  // other owners do.
  m_logger = logger;
}

void CAbstractMetadataProcessor::SetProductName(const std::string& name) { m_productName = name; }

void CAbstractMetadataProcessor::SetProductVersion(const std::string& version) {
  m_productVersion = version;
}

void CAbstractMetadataProcessor::SetUserAgentPlid(const std::string& plid) {
  m_userAgentPlid = plid;
}

void CAbstractMetadataProcessor::SetUserAgentPloc(const std::string& ploc) {
  m_userAgentPloc = ploc;
}

void CAbstractMetadataProcessor::SetSpreadControl(bool on) { m_spreadControl = on; }

// Nothing in this base records a synchronisation state.
bool CAbstractMetadataProcessor::IsNotSynchronized() { return false; }

void CAbstractMetadataProcessor::GetProductInfos(const CProductCondition& condition,
                                                 ProductInfoList& result) {
  // Without a filter no copy is made.
  if (!m_conditionFilter) {
    QueryProductInfos(condition, result);
    return;
  }
  // The filter rewrites this copy, which is why the caller's condition stays as it was.
  CProductCondition filtered = condition;
  m_conditionFilter->Apply(filtered);
  QueryProductInfos(filtered, result);
}

void CAbstractMetadataProcessor::SetConditionFilter(std::unique_ptr<IConditionFilter> filter) {
  m_conditionFilter = std::move(filter);
}

}  // namespace Orm::Common::Repository
