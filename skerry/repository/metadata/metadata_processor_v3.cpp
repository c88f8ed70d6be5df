// The metadata3 processor: construction, settings, synchronisation of the application documents.
#include "skerry/repository/metadata/metadata_processor_v3.h"

#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>
#include <spdlog/logger.h>

#include "common/platform/json/json_document.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/logger_adapter.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/repository_url.h"

namespace Orm::Common::Repository::v3 {

namespace {

using Library::GetFile::ShownText;
using Library::GetFile::ShownUrl;

constexpr std::chrono::milliseconds kRetryPause(50);

// Download failures as the download client words them. They are tested
// against the whole text: a second code in the brackets ("previous: ...") or
// anything after them makes a text match neither.
const boost::regex& HostMissing() {
  static const boost::regex pattern(R"(GetFile:.*\[error code: 20002\])", boost::regex::ECMAScript);
  return pattern;
}

const boost::regex& ObjectMissing() {
  static const boost::regex pattern(R"(GetFile:.*\[error code: 20011\])", boost::regex::ECMAScript);
  return pattern;
}

bool Matches(const std::string& text, const boost::regex& pattern) {
  // As in ECMAScript, '.' does not cross a line break.
  return boost::regex_match(text, pattern, boost::match_not_dot_newline);
}

// Identifier -> location of its metadata3 document, relative to a repository base.
std::map<std::string, std::string> DocumentPaths(const std::set<std::string>& identifiers) {
  std::map<std::string, std::string> paths;
  for (const std::string& identifier : identifiers)
    paths.emplace(identifier, AppIdToMetadataPath(identifier));
  return paths;
}

}  // namespace

bool IsAbsentDocumentError(const std::string& text) { return Matches(text, ObjectMissing()); }

void InterruptibleWait(std::chrono::milliseconds duration) {
  boost::this_thread::sleep_for(boost::chrono::milliseconds(duration.count()));
}

CMetadataProcessorV3::CMetadataProcessorV3(MetadataDownloadFunction download,
                                           MetadataDownloadFunction eulaDownload,
                                           MetadataContentFunction content,
                                           const std::string& repositoryUrl, bool processEulas)
    : CAbstractMetadataProcessor(std::move(download), std::move(content)),
      m_repositoryUrl(repositoryUrl),
      m_getFile(6, nullptr),
      m_eulaDownload(std::move(eulaDownload)),
      m_eulaCache(boost::make_shared<CEulaCache>()),
      m_processEulas(processEulas) {
  std::set<std::string> identifiers;
  for (const Skerry::ApplicationRow& row : Skerry::Applications()) {
    const std::string identifier(row.identifier);
    m_productIds.Add(identifier, row.productCode, row.family);
    identifiers.insert(identifier);
  }
  // The same map the table's JSON application list gives: every registered
  // identifier with the location of its document.
  m_applications = DocumentPaths(identifiers);
}

CMetadataProcessorV3::~CMetadataProcessorV3() = default;

void CMetadataProcessorV3::SetLogger(const std::shared_ptr<spdlog::logger>& logger) {
  m_productIds.SetLogger(logger ? std::make_shared<Skerry::LoggerAdapter>(logger) : nullptr);
  CAbstractMetadataProcessor::SetLogger(logger);
}

void CMetadataProcessorV3::PushUserAgent() {
  m_getFile.SetUserAgent(m_productName, m_productVersion, m_userAgentPlid, m_userAgentPloc);
}

void CMetadataProcessorV3::SetProductName(const std::string& name) {
  CAbstractMetadataProcessor::SetProductName(name);
  PushUserAgent();
}

void CMetadataProcessorV3::SetProductVersion(const std::string& version) {
  CAbstractMetadataProcessor::SetProductVersion(version);
  PushUserAgent();
}

void CMetadataProcessorV3::SetUserAgentPlid(const std::string& plid) {
  CAbstractMetadataProcessor::SetUserAgentPlid(plid);
  PushUserAgent();
}

void CMetadataProcessorV3::SetUserAgentPloc(const std::string& ploc) {
  CAbstractMetadataProcessor::SetUserAgentPloc(ploc);
  PushUserAgent();
}

void CMetadataProcessorV3::SetSpreadControl(bool on) {
  CAbstractMetadataProcessor::SetSpreadControl(on);
  m_getFile.SetSpreadControl(m_spreadControl);
}

bool CMetadataProcessorV3::IsNotSynchronized() { return m_notSynchronized; }

std::vector<std::string> CMetadataProcessorV3::GetKeys() {
  std::vector<std::string> keys;
  keys.reserve(m_metadata.size());
  for (const auto& [identifier, entry] : m_metadata) keys.push_back(identifier);
  return keys;
}

void CMetadataProcessorV3::Synchronize(const std::string& baseUrl, const std::string&, int mode) {
  m_syncFailures.clear();
  try {
    if (m_logger) m_logger->info("Synchronizing repository with url '{}'", ShownUrl(baseUrl));
    SyncMetadataFiles(m_applications, m_repositoryUrl, true);
    ApplySyncMode(mode);
  } catch (const std::exception& e) {
    // A thread interruption is no std::exception and passes unchanged.
    throw RepositoryException(e.what(), 0);
  }
}

void CMetadataProcessorV3::SynchronizeUrls(const std::string& baseUrl, const std::string& indexUrl,
                                           const std::set<std::string>& identifiers, int mode) {
  if (identifiers.empty()) {
    Synchronize(baseUrl, indexUrl, mode);
    return;
  }
  m_syncFailures.clear();
  try {
    SyncMetadataFiles(DocumentPaths(identifiers), baseUrl, false);
    ApplySyncMode(mode);
  } catch (const std::exception& e) {
    throw RepositoryException(e.what(), 0);
  }
}

void CMetadataProcessorV3::Pause() { m_wait(kRetryPause); }

void CMetadataProcessorV3::SyncMetadataFiles(const std::map<std::string, std::string>& entries,
                                             const std::string& base, bool ignoreAbsent) {
  m_attemptedDependencies.clear();
  m_failedEulaFiles.clear();
  for (const auto& [identifier, path] : entries) {
    const std::string url = ComposeRepositoryUrl(base, path);
    for (bool retried = false;; retried = true) {
      try {
        SyncMetadataFile(m_metadata, identifier, url);
        m_notSynchronized = false;
        break;
      } catch (const std::exception& e) {
        const std::string text = e.what();
        if (Matches(text, HostMissing())) {
          // No document of this repository can be had: saying nothing and
          // mirroring nothing would look like success.
          m_notSynchronized = true;
          throw RepositoryException(text, 0);
        }
        const bool absent = IsAbsentDocumentError(text);
        if (!absent && !retried) {
          Pause();
          continue;
        }
        if (absent) {
          if (m_logger) {
            m_logger->info("CMetadataProcessorV3: {} is not synchronized (not exist in repository)",
                           ShownUrl(url));
          }
        } else {
          // A document that is there but cannot be read (server error, bad
          // signature, bad content) is not the same as an absent one: the
          // run must be able to tell that its output misses it.
          if (m_logger) {
            m_logger->error("CMetadataProcessorV3: {} is not synchronized: {}", ShownUrl(url),
                            ShownText(text));
          }
          m_syncFailures.push_back(SyncFailure{url, text});
        }
        if (!ignoreAbsent) throw;
        m_notSynchronized = true;
        break;
      }
    }
  }
}

void CMetadataProcessorV3::SyncMetadataFile(MetadataMap& map, const std::string& key,
                                            const std::string& url) {
  auto found = map.find(key);
  std::string etag = found == map.end() ? std::string() : found->second.etag;
  std::string content;
  std::map<std::string, std::string> headers;
  if (!m_download(m_getFile, url, etag, content, headers)) return;
  // The new ETag is kept only with the selector built from its content: a
  // document whose content failed must be fetched in full next time, not
  // answered "not modified" while the old selector stays.
  auto selector = MakePackageSelector(content);
  found = map.find(key);
  if (found == map.end()) {
    map.emplace(key, MetadataEntry{std::move(etag), std::move(selector)});
  } else {
    found->second.etag = std::move(etag);
    found->second.selector = std::move(selector);
  }
}

std::shared_ptr<const ::Repository::PackageSelector> CMetadataProcessorV3::MakePackageSelector(
    const std::string& content) {
  std::string payload;
  m_content(content, payload);
  auto selector = std::make_shared<const ::Repository::PackageSelector>(payload, nullptr);
  // An unreadable document would select nothing: its products would vanish
  // from the copy without a word.
  if (!selector->IsParsed())
    throw std::runtime_error("the document is not JSON or nests deeper than " +
                             std::to_string(kJsonDefaultDepthLimit) + " levels");
  return selector;
}

void CMetadataProcessorV3::ApplySyncMode(int mode) {
  if (mode == 1) {
    if (m_logger) m_logger->info("CMetadataProcessorV3 running full sync query");
    // Fills the EULA cache for every selected record; the answer is dropped.
    ProductInfoList discarded;
    QueryRepository(CProductCondition(), true, discarded);
  } else if (mode == 3) {
    if (m_logger) m_logger->info("CMetadataProcessorV3 do not download any eula while do query");
    m_downloadEulas = false;
  }
}

}  // namespace Orm::Common::Repository::v3
