// CRepository: the offline run's access to one installer repository (synchronisation, filtered and sorted products, file traffic).
#pragma once

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/platform/os/trace_log.h"
#include "skerry/net/connection_shelf.h"
#include "skerry/net/get_file.h"
#include "skerry/repository/metadata/metadata_processor.h"
#include "skerry/repository/selection/package_list_filter.h"

namespace spdlog {
class logger;
}

namespace Orm::Common::Repository {

using MetadataProcessorPtr = boost::shared_ptr<IMetadataProcessor>;
using TraceLoggerPtr = std::shared_ptr<Products::Common::Orm::TraceLog::ILogger>;
using Library::GetFile::ResponseHeaders;

// One installer repository as the offline run uses it for one processor
// pass: made, configured, synchronised once, queried, then used for the
// pass's downloads. Used from one thread. Every RepositoryException it
// throws has code 2.
class CRepository {
 public:
  // Reads the monotonic clock; tests give a clock of their own.
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // server goes through ResolveUrl; downloaded packages go below
  // temporaryFolder. An empty processor makes the repository build a
  // version-3 processor of its own that downloads with DownloadWithETag and
  // reads only content that passes VerifyFileContentSignature (EULAs processed).
  CRepository(const std::string& server, const std::string& temporaryFolder,
              MetadataProcessorPtr processor);
  // The same, with every download sent through the proxy; proxyFlag goes to
  // the download client as its direct-fallback switch.
  CRepository(const std::string& server, const std::string& temporaryFolder,
              const std::string& proxyHost, int32_t proxyPort, const std::string& proxyUser,
              const std::string& proxyPassword, int32_t proxyFlag, MetadataProcessorPtr processor);
  CRepository(const CRepository&) = delete;
  CRepository& operator=(const CRepository&) = delete;

  // The default repository URL (DefaultRepositoryUrl(), which may throw for
  // a bad override) for exactly "AUTOSELECT"; any other text unchanged.
  static std::string ResolveUrl(const std::string& server);
  const std::string& GetUrl() const { return m_url; }
  // The version-1 index: the URL and "info.meta", joined with one '/'.
  std::string GetIndexUrl() const;

  // Replaces the processor by a new version-3 processor bound to this
  // object: it downloads with DownloadWithETag and parses only content that
  // passes VerifyFileContentSignature.
  void ConfigureMetadataProcessor(bool processEulas);

  // Stored and passed on to the processor.
  void SetProductName(const std::string& name);
  void SetProductVersion(const std::string& version);
  void SetLogger(const std::shared_ptr<spdlog::logger>& logger);
  void SetClock(SteadyClock clock) { m_clock = std::move(clock); }

  // The most a package download may write when its record gives no size
  // (absent, 0 or below): 16 GiB. A size is an int, so a record states at
  // most 2 GiB and leaves the size out of a larger package; the ceiling is
  // far above any real installer and still keeps a server from filling the
  // work disk. Tests lower it.
  static constexpr uint64_t kUnsizedPackageCeiling = 16ull << 30;
  void SetUnsizedPackageCeiling(uint64_t bytes) { m_unsizedPackageCeiling = bytes; }

  // Refreshes the package-list filter (GetPackageList), then synchronises the
  // processor with the URL, GetIndexUrl() and mode 1.
  // The processor's exceptions pass through.
  void Synchronize();

  // Appends the processor's products for the condition to result, keeps those
  // the package list names (when one was read), and sorts them by VersionID
  // (numeric), then with "en-us" first and the other languages in byte order.
  // With two or more products every VersionID must be a decimal number: one
  // that is not throws boost::bad_lexical_cast before anything is reordered.
  // Exceptions of the processor or the filter pass through.
  void GetProductInfos(const CProductCondition& condition, ProductInfoList& result);

  // A download client with the product name and version as User-Agent and
  // spread control off, sharing this repository's kept connections; the
  // trace logger may be null.
  std::unique_ptr<Library::GetFile::CGetFile> CreateDownloader(const TraceLoggerPtr& traceLogger) const;

  // Downloads url into content with the client, asking only for a changed
  // document when etag is not empty; etag takes the answer's "ETag". True
  // when new content arrived, false for "not modified". Client errors pass
  // through.
  bool DownloadWithETag(Library::GetFile::IGetFile& client, const std::string& url, std::string& etag,
                        std::string& content, ResponseHeaders& headers) const;

  // Downloads the product's URL into a new temporary path (localFile) below
  // the temporary folder: "<folder>/<xxxx-xxxx-xxxx-xxxx>/<file name>" with
  // uniqueFolder, else "<folder>/orm.repository.<16 hex><extension>". A file
  // name that is empty, "." or ".." or otherwise not a plain name becomes
  // "file.dat". A body past the record's size, or past the ceiling for a
  // record without one, throws std::runtime_error "Repository: Refused
  // package '<url>': larger than ..." and leaves no file. With verify and
  // new content, checks the file against Hash256
  // (SHA-256) when that is set, else against Hash (SHA-1); a mismatch throws
  // RepositoryException "Package is corrupted or incomplete" and leaves the
  // file. Returns whether new content arrived (false: not modified, nothing
  // checked).
  bool DownloadPackage(const ProductInfoPtr& product, std::string& etag, std::string& localFile,
                       ResponseHeaders& headers, bool verify, bool uniqueFolder,
                       const TraceLoggerPtr& traceLogger) const;

  // Raw digests of a file's bytes; RepositoryException when it cannot be read.
  static std::string ComputeFileSha1(const std::string& path);
  static std::string ComputeFileSha256(const std::string& path);
  // ComputeFileSha256 when sha256, else ComputeFileSha1.
  static std::string ComputeFileDigest(const std::string& path, bool sha256);
  // Two lower-case hexadecimal digits per byte.
  static std::string ToHexString(const std::string& bytes);

  // A package file measured against the strongest digest its metadata gives:
  // SHA-256 when Hash256 is set, else SHA-1 against Hash.
  struct PackageDigest {
    std::string computed;  // lower-case hexadecimal
    std::string expected;  // as the metadata gives it; empty when it gives none
    bool matches = false;  // the two agree, letter case aside
  };
  // Gives the raw digest of a file (SHA-256 when sha256, else SHA-1).
  using FileDigestFunction = std::function<std::string(const std::string& path, bool sha256)>;
  // RepositoryException when the file cannot be read. fileDigest, when given,
  // computes the raw digest in place of reading the file here (a caller that
  // remembers digests within a run).
  static PackageDigest CheckPackageDigest(const ProductInfoPtr& product, const std::string& localFile,
                                          const FileDigestFunction& fileDigest = {});

  // Checks an OpenPGP signed message against the trusted certifier (see
  // PgpCertifier::Load) for the repository signer's name and gives the signed
  // payload. Throws std::runtime_error naming the reason on every failure.
  static void VerifyFileContentSignature(const std::string& signedContent, std::string& payload);

  // Rebuilds the package-list filter from the text download() returns,
  // unless a refresh happened at most 900 s ago. A failure of download() is
  // logged and leaves no filter.
  void RefreshPackageListFilter(const std::function<std::string()>& download);

 private:
  void GetPackageList();
  std::string DownloadText(const std::string& url) const;
  void ApplyProxy(Library::GetFile::IGetFile& client) const;
  std::string TemporaryPath(const std::string& url, bool uniqueFolder) const;

  std::string m_url;
  std::string m_temporaryFolder;
  bool m_proxyOn = false;
  std::string m_proxyHost;
  int32_t m_proxyPort = 0;
  std::string m_proxyUser;
  std::string m_proxyPassword;
  bool m_proxyFlag = false;
  std::shared_ptr<spdlog::logger> m_logger;
  std::string m_productName;
  std::string m_productVersion;
  std::shared_ptr<IProductFilter> m_packageListFilter;
  std::chrono::steady_clock::time_point m_lastRefresh;
  bool m_refreshed = false;
  // Connections the server keeps open, shared by every download of this
  // repository (documents and packages), so one server is asked over one.
  std::shared_ptr<Library::GetFile::CConnectionShelf> m_connections =
      std::make_shared<Library::GetFile::CConnectionShelf>();
  MetadataProcessorPtr m_processor;
  SteadyClock m_clock = [] { return std::chrono::steady_clock::now(); };
  uint64_t m_unsizedPackageCeiling = kUnsizedPackageCeiling;
};

}  // namespace Orm::Common::Repository
