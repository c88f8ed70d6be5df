// CMetadataProcessorV3: the processor of metadata3 repositories (synchronisation and queries).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "common/metadata/package_condition.h"
#include "common/metadata/package_selector.h"
#include "skerry/net/get_file.h"
#include "skerry/repository/metadata/eula_cache.h"
#include "skerry/repository/metadata/metadata_processor.h"
#include "skerry/repository/metadata/product_id_static_info.h"

namespace Orm::Common::Repository::v3 {

// One synchronised metadata3 document: the ETag it came with (empty when the
// server sent none) and its parsed decision tree. An entry made by the
// dependency resolver for a document it could not get has neither.
struct MetadataEntry {
  std::string etag;
  std::shared_ptr<const ::Repository::PackageSelector> selector;
};

// An application document that could be read neither on the first attempt
// nor on the retry (for another reason than its absence): its URL and the
// last failure's text.
struct SyncFailure {
  std::string url;
  std::string reason;

  friend bool operator==(const SyncFailure&, const SyncFailure&) = default;
};

// True when text is a download client's failure for a document the server
// does not hold (404, "[error code: 20011]" at its end), told apart from
// every other failure as the synchronisation does.
bool IsAbsentDocumentError(const std::string& text);

// The pause between two attempts of a download.
using WaitFunction = std::function<void(std::chrono::milliseconds)>;

// The production pause: a sleep of the threading library, so that a pending
// interruption request of the calling thread ends it with
// boost::thread_interrupted.
void InterruptibleWait(std::chrono::milliseconds duration);

// The version text "a.b.c.d" as one number: each of the first four pieces
// (split at every '.', empty pieces kept, further pieces ignored) shifted left
// by 48, 32, 16 and 0 bits and ORed, computed in unsigned 64 bits, so a piece
// above 65535 or below 0 spills into its neighbours ("7.1" equals "7.1.0.0").
// A piece that is not an optional sign followed by decimal digits within the
// signed 64-bit range throws boost::bad_lexical_cast.
uint64_t ParseVersionString(const std::string& text);

// Fetches one metadata3 document per registered application, keeps each as a
// package selector, and answers product conditions from their decision trees.
// Not copied; one thread at a time.
class CMetadataProcessorV3 : public CAbstractMetadataProcessor {
 public:
  // download fetches the application documents and the dependency documents,
  // eulaDownload the EULA files; content turns a downloaded document into the
  // JSON text that is parsed. repositoryUrl is the base of the application
  // documents; processEulas goes to every product-information build. Throws
  // when the download client cannot be made.
  CMetadataProcessorV3(MetadataDownloadFunction download, MetadataDownloadFunction eulaDownload,
                       MetadataContentFunction content, const std::string& repositoryUrl,
                       bool processEulas);
  ~CMetadataProcessorV3() override;

  // Hands the logger to the product-identifier table, then keeps it.
  void SetLogger(const std::shared_ptr<spdlog::logger>& logger) override;
  // Each stores its text and passes the four User-Agent texts on to the
  // processor's download client.
  void SetProductName(const std::string& name) override;
  void SetProductVersion(const std::string& version) override;
  void SetUserAgentPlid(const std::string& plid) override;
  void SetUserAgentPloc(const std::string& ploc) override;
  // Stores the flag and switches the download client's spread-control header.
  void SetSpreadControl(bool on) override;
  // Whether the last document of the last synchronisation was absent, could
  // not be read, or the host was not found.
  bool IsNotSynchronized() override;
  // The identifiers of the stored documents, in ascending byte order.
  std::vector<std::string> GetKeys() override;

  // Fetches the document of every registered application relative to the
  // repository URL given at construction (baseUrl only names it in the log;
  // indexUrl is not used), then applies mode: 1 runs the full sync query
  // (which fills the EULA cache), 3 switches EULA downloads off for good.
  // A document that is absent, or that fails twice, is skipped (a failure
  // is logged and listed in GetSyncFailures). A host that is not found ends
  // the synchronisation at once. Failures leave as RepositoryException with
  // code 0 and the text of the underlying failure.
  void Synchronize(const std::string& baseUrl, const std::string& indexUrl, int mode) override;
  // The same for the given application identifiers, relative to baseUrl; the
  // first document that cannot be had ends it with RepositoryException. An
  // empty set does exactly what Synchronize does.
  void SynchronizeUrls(const std::string& baseUrl, const std::string& indexUrl,
                       const std::set<std::string>& identifiers, int mode) override;
  // Appends the products the synchronised documents select for condition.
  void QueryProductInfos(const CProductCondition& condition, ProductInfoList& result) override;

  // The documents of the last synchronisation, and the licence manifests and
  // dependency documents of the queries since, that could not be read (not
  // metadata documents that are absent from the repository); emptied when a
  // synchronisation starts.
  const std::vector<SyncFailure>& GetSyncFailures() const { return m_syncFailures; }

  // Replaces the pause between download attempts (50 ms); an empty function
  // restores InterruptibleWait.
  void SetWaitFunction(WaitFunction wait) {
    m_wait = wait ? std::move(wait) : WaitFunction(InterruptibleWait);
  }

  // Appends the products for condition to result (nothing with discard,
  // which only fills the EULA cache). A condition that cannot be translated
  // is logged and gives nothing; see QueryProductInfos for what leaves.
  void QueryRepository(const CProductCondition& condition, bool discard, ProductInfoList& result);
  // The content of a EULA file, or the empty text when EULA downloads are
  // off; counts each download in counter. After four failed attempts the
  // failure is logged, listed in GetSyncFailures and thrown again.
  std::string FetchEulaFile(const std::string& url, int64_t& counter);
  // The records that conditions select from the metadata3 document at url,
  // fetched at most once per synchronisation; after four failed attempts
  // (logged and listed in GetSyncFailures) an empty list.
  std::vector<ApplicationInfo> ResolveDependency(const std::string& url,
                                                 const std::vector<PackageCondition>& conditions);

 private:
  using MetadataMap = std::map<std::string, MetadataEntry>;

  void PushUserAgent();
  void SyncMetadataFiles(const std::map<std::string, std::string>& entries, const std::string& base,
                         bool ignoreAbsent);
  void SyncMetadataFile(MetadataMap& map, const std::string& key, const std::string& url);
  std::shared_ptr<const ::Repository::PackageSelector> MakePackageSelector(
      const std::string& content);
  void ApplySyncMode(int mode);
  void Pause();

  MetadataMap m_metadata;
  std::set<std::string> m_attemptedDependencies;
  // Licence manifests that failed every attempt in this synchronisation, with
  // the reason: other records naming one fail at once instead of fetching it
  // again.
  std::map<std::string, std::string> m_failedEulaFiles;
  MetadataMap m_dependencyMetadata;
  std::map<std::string, std::string> m_applications;
  CProductIdStaticInfo m_productIds;
  std::string m_repositoryUrl;
  Library::GetFile::CGetFile m_getFile;
  MetadataDownloadFunction m_eulaDownload;
  boost::shared_ptr<CEulaCache> m_eulaCache;
  bool m_downloadEulas = true;
  bool m_processEulas;
  bool m_notSynchronized = false;
  std::vector<SyncFailure> m_syncFailures;
  WaitFunction m_wait = InterruptibleWait;
};

}  // namespace Orm::Common::Repository::v3
