// CRepositoryMirrorCreator: the offline repository run (sync, query, filter, download, verify, copy, cache file).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/repository/metadata/metadata_processor.h"
#include "skerry/repository/offline/download_cache_files.h"
#include "skerry/repository/offline/repository.h"
#include "skerry/repository/publish/place/repository_publisher.h"
#include "skerry/repository/publish/files/run_lock.h"
#include "skerry/repository/selection/version.h"

namespace spdlog {
class logger;
}

namespace Skerry {

// A server-supplied URL that would land outside the repository folders. It
// fails its file at once: asking the server again cannot make it safe.
class RefusedPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run that tried everything and failed for some of it: what() is the whole
// collected text, one line (ending in a line feed) per failed package,
// document or query, in the order they failed.
class RepositoryRunFailure : public std::runtime_error {
 public:
  // published: the new tree was published, and only removing what it no
  // longer holds failed; notServed (with published): the new tree stands,
  // but the output no longer served it once it stood (the lines name each
  // file), and what it no longer holds was left in place.
  explicit RepositoryRunFailure(const std::string& collected, bool published = false, bool notServed = false);
  // The lines of the text, without their line feeds.
  const std::vector<std::string>& Lines() const { return m_lines; }
  bool Published() const { return m_published; }
  bool NotServed() const { return m_notServed; }

 private:
  std::vector<std::string> m_lines;
  bool m_published = false;
  bool m_notServed = false;
};

// The text of a path as UTF-8, with bytes that are no valid UTF-8 dropped.
std::string ToUtf8Path(const std::string& path);

// The path of url below the repository base url: what follows the base (less
// a final '/') and one '/', leading '/' dropped, unchanged. Throws
// RefusedPathError "Refused path for '<url>': not valid UTF-8" when the rest
// is not valid UTF-8, and "Refused path for '<url>': outside the repository"
// when url does not start so, or the rest is no safe relative name (an empty
// one, "..", an absolute path, control characters) or begins with a name the
// run keeps at the top of its folders (".skerry-lock", "CachingMetada.data",
// "CachingMetadaBackup.data", "lost+found", ".skerry-staging-...").
std::string RepositoryRelativePath(const std::string& baseUrl, const std::string& url);

// Builds an offline copy of the installer repository: synchronises the
// metadata through the chosen processors, lists and filters the products,
// downloads and checks every package and copies it, with the metadata files,
// into the output folder, laid out as on the server. The tree is built in a
// staging folder and published (CRepositoryPublisher) only when the whole run
// succeeded, so a failed run or a dry run leaves the output as it was. A run
// holds the locks of its output and intermediate folders for its whole
// length: a second run on either is refused at once.
// Made, configured, run once, destroyed; one thread.
class CRepositoryMirrorCreator {
 public:
  // The pause between two attempts of one package.
  using Sleeper = std::function<void(std::chrono::seconds)>;

  // Empty settings; takes the default logger as it is now.
  CRepositoryMirrorCreator();
  virtual ~CRepositoryMirrorCreator();
  CRepositoryMirrorCreator(const CRepositoryMirrorCreator&) = delete;
  CRepositoryMirrorCreator& operator=(const CRepositoryMirrorCreator&) = delete;

  // Replaces the three locations. The server may be "AUTOSELECT" (the default repository).
  void SetRepositoryLocations(const std::string& intermediateFolder,
                              const std::string& repositoryServer, const std::string& outputFolder);
  void SetProxy(const std::string& host, int port);
  void SetProxyCredentials(const std::string& userName, const std::string& password);
  // True: a package the server reports unchanged is not hash-checked again.
  void SetTrustDownloadedFiles(bool trust);
  // CVersion::Parse's errors pass through.
  void SetCompatibilityVersion(const std::string& version);
  void SetFilterFilePath(const std::string& path);
  void SetDryRunFile(const std::string& csvPath);
  // The output folder the command line of a dry run named (whose run uses
  // folders of its own): what its staging folders show of an interrupted
  // publish is said before the first request, and nothing in it changes
  // (CRepositoryPublisher::NameInterruptedPublishes).
  void SetDryRunNamedOutput(const std::string& folder) { m_dryRunNamedOutput = folder; }
  // The run's log file, which the publish must not remove (see
  // CRepositoryPublisher::SetLogFile); empty: none.
  void SetLogFile(const std::string& path) { m_logFile = path; }
  // Replaces the 10 s pause between package attempts (tests count instead).
  void SetSleeper(Sleeper sleeper);
  // Replaces the publisher's rename (tests see the order of a publish and force failures).
  void SetPublisherOperations(CRepositoryPublisher::Operations operations);
  // Computes the raw SHA-256 (true) or SHA-1 (false) digest of a package file;
  // replaces CRepository's file digests (tests count the files read).
  using FileDigest = std::function<std::string(const std::string& path, bool sha256)>;
  void SetFileDigest(FileDigest digest);
  // Replaces the most a package without a size may download
  // (CRepository::kUnsizedPackageCeiling; tests lower it).
  void SetUnsizedPackageCeiling(uint64_t bytes) { m_unsizedPackageCeiling = bytes; }

  // Runs the whole job. Every failure that ends the run is an exception
  // (std::runtime_error with the message unless the step's library throws
  // its own; RepositoryRunFailure when packages or documents failed); the
  // output folder is then left as it was. "The output directory '<dir>' is
  // in use by another run" and "The intermediate directory '<dir>' is in use
  // by another run" come before anything is touched, and before them a
  // filter file that cannot be used and a dry-run list that cannot be
  // written. A default run from a repository with metadata3 but without
  // "info.meta" fails saying so and that --compatibilityVersion 7.1 or
  // higher mirrors it.
  void CreateMirror();

  // True when the product filter of the last run restricts platforms; false before.
  bool HasPlatformRestrictions() const { return m_platformRestrictions; }
  // True when putting back an earlier run's interrupted publish, at the start
  // of this run, left entries of the output changed (each was logged).
  bool PutBackLeftChanges() const { return m_putBackLeftChanges; }

  // The per-package work, open to tests that drive one repository directly.
  // Uses `repository` for the downloads and `stagingFolder` as the output
  // folder; the download cache is the one of this object.
  void UseRepository(std::shared_ptr<Orm::Common::Repository::CRepository> repository,
                     const std::string& stagingFolder);
  // Downloads, checks and places one package and its changelog and EULA
  // document; tries 3 times with the pause between. False (the message in
  // errorText) when every attempt failed or the URL was refused.
  bool MirrorPackage(const Orm::Common::Repository::ProductInfoPtr& product,
                     std::unordered_set<std::string>& handledFiles,
                     const Orm::Common::Repository::TraceLoggerPtr& traceLogger,
                     std::ostringstream& errorText);
  const DownloadCache& Cache() const { return m_downloadCache; }

 private:
  using Processor = Orm::Common::Repository::MetadataProcessorPtr;
  struct RunState;

  void LoadDownloadCache();
  void SaveDownloadCache();
  // Makes the intermediate folder when missing and takes its lock (the lock
  // file inside it) for the run's length; throws "The intermediate directory
  // '<dir>' is in use by another run" when another run holds it.
  void LockIntermediateFolder();
  void RunProcessorPass(const Processor& processor, bool isVersion3, RunState& state);

  // A signed metadata document (checkSignature) or an unsigned licence
  // document through the download cache; counts the signed ones.
  bool DownloadDocument(Orm::Common::Library::GetFile::IGetFile& client, const std::string& url,
                        std::string& etag, std::string& content, bool checkSignature);
  void DownloadFileWithCache(Orm::Common::Library::GetFile::IGetFile& client,
                             const std::string& url, std::string& etag,
                             const std::string& relativePath, std::string& content,
                             bool checkSignature);
  // One package for one record: taken from this run's checked downloads, or
  // fetched, checked, kept in the work folder and placed, by the steps below.
  void DownloadAndVerifyPackage(const Orm::Common::Repository::ProductInfoPtr& product,
                                const std::string& relativePath, std::string& etag,
                                const Orm::Common::Repository::TraceLoggerPtr& traceLogger);
  // What the download step gives: the file (a fresh download, or the kept
  // copy the server called unchanged) and the answer's headers.
  struct FetchedPackage {
    std::string file;
    bool downloaded = false;
    Orm::Common::Repository::ResponseHeaders headers;
  };
  // What a digest check read: the file, its stamp as it stood all through
  // the read, and the raw digests (by kind, true: SHA-256).
  struct CheckedPackage {
    std::string file;
    OsPathStamp stamp;
    std::map<bool, std::string> digests;
  };
  // A step of its own because reuse has its own rule: for a record of a URL
  // whose download this run checked, places that file while it still shows
  // the stamp it was taken under and meets the record's digest. False (the
  // record downloads) otherwise; throws as PlaceCheckedPackage.
  [[nodiscard]] bool PlaceCheckedDownload(const Orm::Common::Repository::ProductInfoPtr& product,
                                          const std::string& url, const std::string& relativePath);
  // A step of its own because a failed download must leave no partial copy
  // and tell a full disk apart: downloads with the ETag (a "not modified"
  // answer gives the kept copy). Throws DiskFullError, or what the download threw.
  [[nodiscard]] FetchedPackage FetchPackage(const Orm::Common::Repository::ProductInfoPtr& product,
                                            const std::string& url, std::string& etag,
                                            const Orm::Common::Repository::TraceLoggerPtr& traceLogger);
  // A step of its own because its stamp is what every later use of the file
  // is compared with: checks the file against the record's strongest digest
  // and stamps it as it was read. A file that fails goes with its cache
  // entry ("Package is corrupted or incomplete"); one replaced while it was
  // read fails as FailChangedPackage.
  [[nodiscard]] CheckedPackage CheckPackage(const Orm::Common::Repository::ProductInfoPtr& product,
                                            const std::string& url, const FetchedPackage& fetched);
  // A step of its own because placing may change the work copy (it may
  // become a name of the output's file): stages the checked file, or leaves
  // the output's file of the checked digest in place, and makes sure that
  // what now stands for the record is the checked file or its bytes;
  // otherwise FailChangedPackage. Returns the stamp under which the work
  // copy may serve later records (the checked one, or the output's file as
  // the placement compared it), or nothing when it may not.
  [[nodiscard]] std::optional<OsPathStamp> PlaceCheckedPackage(const std::string& url, const std::string& relativePath,
                                                               const CheckedPackage& checked);
  // Removes a package file that is not (or no longer) the checked one, its
  // remembered digests, its download folder (downloaded) and its cache entry.
  void DropPackageCopy(const std::string& url, const std::string& file, bool downloaded);
  // The attempt fails for a file that is not the one whose digest was
  // checked: drops it (DropPackageCopy) and whatever this run would reuse of
  // the URL, and throws std::runtime_error "The package file <file> changed
  // after its digest was checked".
  [[noreturn]] void FailChangedPackage(const std::string& url, const std::string& file, bool downloaded);
  // Moves a checked download to the package's one place in the work folder
  // and returns that place; the cache entry follows it.
  std::string KeepPackageCopy(const std::string& url, const std::string& downloadedFile,
                              const std::string& relativePath,
                              const Orm::Common::Repository::ResponseHeaders& headers);
  void RemoveDownloadFolder(const std::string& localFile);
  // Makes way for a copy kept at relativePath (a checked server path) in the
  // work folder, and makes its folders. The work folder takes the server's
  // layout, so a kept file where one of those folders goes, or a kept folder
  // where the file goes, is a copy of an earlier layout: it is removed, and
  // the cache forgets every entry whose file it was or held. Only plain
  // files and folders give way; a link is never followed to find them.
  // Throws (ThrowWriteFailure) "Unable to create intermediate directory
  // <folder> Error:<cause>" or "Unable to remove <path> from the
  // intermediate directory Error:<cause>".
  void MakeWayInWorkFolder(const std::string& relativePath);
  // Removes the kept file or folder at path and forgets the cache entries of
  // what it held.
  void RemoveKeptCopy(const std::string& path);
  // The digest of a package file: computed, or remembered from an earlier
  // check in this run of the same file unchanged (same path, device, inode,
  // size and modification time), so a package that several languages or
  // passes name is read once per run.
  std::string PackageDigest(const std::string& path, bool sha256);
  // The digest this run remembers of the file at `path` as it is now
  // (SHA-256 when there is one), for comparing it with the output's file.
  std::optional<KnownDigest> RememberedDigestOf(const std::string& path) const;
  // Removes the second names ("<file>.link-<random>") that a run killed
  // while sharing a file with the output left in the work folder: only one
  // that is the very file the output holds at the same place.
  void SweepLinkLeftovers();
  // The remembered digests of `from` follow the file renamed to `to`.
  void MoveRememberedDigests(const std::string& from, const std::string& to);
  // Puts a file into the new tree at relativePath without moving its bytes
  // where the file system allows: a file of the work folder (only ever
  // replaced by rename, never written in place) by a hard link, else by a
  // reflink, else by a copy. A file the output holds already is not staged:
  // then how it holds it (kSameFile, kSameBytes), else kNo. `checked`: the
  // digest the output's file is compared with (else the one this run
  // remembers of localFile as it is now); callers that need not know what
  // stands for the file may leave the answer.
  InPlace StageFile(const std::string& localFile, const std::string& relativePath,
                    const KnownDigest* checked = nullptr);
  // The copy (a reflink where possible), written aside and renamed over the destination.
  void CopyFileReplacing(const std::string& source, const std::string& destination);
  // Links the work-folder file source at destination (0644), replacing what
  // is there. False when the file system cannot link them (nothing changed).
  bool LinkFileReplacing(const std::string& source, const std::string& destination);
  // Makes the work-folder file localFile a second name of `published`, the
  // output's file of the same bytes, where one disk holds both.
  void ShareWithOutput(const std::string& localFile, const std::string& published);
  std::string GetCachedETag(const std::string& url) const;
  // The local file the download cache keeps for url; throws
  // std::runtime_error "Missing caching data for url: <url>" when it keeps none.
  std::string CachedLocalFile(const std::string& url) const;
  std::string GetOutputPath(const std::string& relativePath) const;
  std::string BaseUrl() const;

  uint64_t m_downloadAttempts = 3;
  std::string m_intermediateFolder;
  std::string m_logFile;
  std::string m_repositoryServer;
  std::string m_outputFolder;
  std::optional<std::string> m_proxyHost;
  std::optional<uint16_t> m_proxyPort;
  std::optional<std::string> m_proxyUserName;
  std::optional<std::string> m_proxyPassword;
  std::shared_ptr<Orm::Common::Repository::CRepository> m_repository;
  DownloadCache m_downloadCache;
  // What the cache files hold since this object last wrote them: a save
  // that would write the same again leaves them alone. Unknown (written by
  // the first save) until then.
  std::optional<DownloadCache> m_savedCache;
  std::string m_cacheFilePath;
  bool m_trustDownloadedFiles = false;
  bool m_platformRestrictions = false;
  std::optional<CVersion> m_compatibilityVersion;
  std::optional<std::string> m_filterFilePath;
  std::optional<std::string> m_dryRunFile;
  std::string m_dryRunNamedOutput;
  std::shared_ptr<spdlog::logger> m_logger;

  // Where this run builds the output tree (the output folder's stand-in).
  std::string m_stagingFolder;
  std::unique_ptr<CRepositoryPublisher> m_publisher;
  bool m_putBackLeftChanges = false;
  // The intermediate folder's lock, held while the run lives.
  std::unique_ptr<CRunLock> m_workLock;
  std::optional<CRepositoryPublisher::Operations> m_publisherOperations;
  // Signed metadata documents this run synchronised.
  size_t m_metadataDocuments = 0;
  Sleeper m_sleeper;
  FileDigest m_fileDigest;
  uint64_t m_unsizedPackageCeiling = Orm::Common::Repository::CRepository::kUnsizedPackageCeiling;
  // What a package file looked like when its digest was computed.
  struct RememberedDigest {
    OsPathStamp identity;
    std::string digest;
  };
  // The stamp of the regular file at `path` (a link followed); false when it
  // cannot be read or is no regular file.
  static bool IdentityOf(const std::string& path, OsPathStamp* identity);
  // True when the regular file at `path` shows `stamp` (StampsShowSameFile).
  static bool ShowsStamp(const std::string& path, const OsPathStamp& stamp);
  // Digests computed in this run, by path and kind (true: SHA-256); never
  // kept from one run to the next.
  std::map<std::pair<std::string, bool>, RememberedDigest> m_packageDigests;
  // Package URLs this run downloaded and whose digest check passed, with the
  // work copy, the stamp under which it serves later records (the one taken
  // when its digest was checked, or that of the output's file which its
  // placement compared as the same bytes and made it a name of) and the raw
  // digests known of it (by kind, true: SHA-256); never one whose check
  // failed, never kept from one run to the next.
  struct CheckedDownload {
    std::string localFile;
    OsPathStamp stamp;
    std::map<bool, std::string> digests;
  };
  std::map<std::string, CheckedDownload> m_checkedDownloads;
};

// Throws std::runtime_error "<message> Error:<system text>" when error is set.
void ThrowIfError(const std::error_code& error, const std::string& message);

}  // namespace Skerry
