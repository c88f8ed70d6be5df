// CRepositoryMirrorCreator: the offline repository run, its file traffic and the staging of its output tree.
#include "skerry/repository/offline/repository_mirror_creator.h"

#include <boost/locale/encoding_utf.hpp>
#include <spdlog/spdlog.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/text/strings.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/condition_filter_metadata_v1.h"
#include "skerry/repository/metadata/condition_text.h"
#include "skerry/repository/metadata/logger_adapter.h"
#include "skerry/repository/metadata/metadata_processor_v1.h"
#include "skerry/repository/metadata/metadata_processor_v3.h"
#include "skerry/repository/selection/csv_row.h"
#include "skerry/repository/selection/csv_writer.h"
#include "skerry/repository/publish/files/disk_full.h"
#include "skerry/repository/publish/files/local_files.h"
#include "skerry/repository/selection/mirror_repository_filter.h"
#include "skerry/repository/publish/place/repository_publisher.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::IGetFile;
using Orm::Common::Library::GetFile::ShownText;
using Orm::Common::Library::GetFile::ShownUrl;
using Orm::Common::Repository::CAbstractMetadataProcessor;
using Orm::Common::Repository::CMetadataProcessorV1;
using Orm::Common::Repository::ConditionFilterMetadataV1;
using Orm::Common::Repository::CProductCondition;
using Orm::Common::Repository::CRepository;
using Orm::Common::Repository::MetadataDownloadFunction;
using Orm::Common::Repository::MetadataContentFunction;
using Orm::Common::Repository::ProductInfoList;
using Orm::Common::Repository::ProductInfoPtr;
using Orm::Common::Repository::ResponseHeaders;
using Orm::Common::Repository::TraceLoggerPtr;
using Orm::Common::Repository::v3::CMetadataProcessorV3;
namespace Slot = Orm::Common::Repository::Slot;

constexpr std::chrono::seconds kAttemptPause(10);
constexpr CVersion kFilterThreshold(7, 1, 0, 0);
constexpr char kProductName[] = "Skerry";
constexpr char kComponent[] = "CRepositoryMirrorCreator";
constexpr int32_t kTraceError = 4;

constexpr fs::perms kPublishedFolderPerms = fs::perms(0755);
// How the two folders of a run are named when their disk is full.
constexpr char kWorkFolderWords[] = "intermediate directory";
constexpr char kOutputFolderWords[] = "output directory";

// A string attribute of the product, the empty text when it is absent; the
// record is not changed.
std::string Attribute(const ProductInfoPtr& product, uint32_t slot) {
  return product->Has(slot) ? product->Get<std::string>(slot) : std::string();
}

// The production pause. The sleep resumes after a signal for the time left.
void SleepFor(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

// Creates the parent folders, then writes the bytes beside the path and
// renames them over it once complete (mode 0644): a failed write leaves an
// earlier file as it was. A full disk is named as the disk holding the
// intermediate directory `work`, where these files live.
void WriteFileCreatingDirectories(const std::string& path, const std::string& content, const std::string& work) {
  try {
    SaveWholeFile(path, content, kPublishedFileMode);
  } catch (const FileWriteError& e) {
    ThrowWriteFailure(e.what(), e.Code(), kWorkFolderWords, work);
  }
}

// "xxxx-xxxx-xxxx-xxxx" in hexadecimal digits: the folder the download client
// makes for one download.
bool IsDownloadFolderName(const std::string& name) {
  if (name.size() != 19) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i % 5 == 4 ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Makes the folders of `relative` below `base` one by one; `base` itself
// must exist and is never made.
void CreateFoldersBelow(const fs::path& base, const fs::path& relative, std::error_code& error) {
  fs::path folder = base;
  for (const fs::path& part : relative) {
    folder /= part;
    fs::create_directory(folder, error);
    if (error) return;
  }
}

// True when the file system that holds folder has no room left: the cause
// that a failed download's own text ("Failed to write to output stream") loses.
bool DiskIsFull(const std::string& folder) {
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 && info.f_bavail == 0;
}

// The errno behind a failed write of a download (its output file, or the
// folder made for it), 0 when the failure was none.
int WriteErrorCode(const std::exception& e) {
  if (const auto* output = dynamic_cast<const Orm::Common::Library::GetFile::OutputWriteError*>(&e))
    return output->Code();
  if (const auto* folder = dynamic_cast<const fs::filesystem_error*>(&e)) return folder->code().value();
  return 0;
}

// "<file>.link-" and twelve lower-case hexadecimal digits: the second name a
// run gives a file for a moment while it makes it a name of another file.
constexpr std::string_view kLinkInfix = ".link-";
constexpr size_t kLinkDigits = 12;

// A random second name for `file`, beside it.
std::string LinkAsideName(const std::string& file) {
  return RandomHexName(file + std::string(kLinkInfix) + std::string(kLinkDigits, '%'));
}

// The name of the file whose second name `name` is, or empty when `name`
// is no such name.
std::string LinkedFileName(const std::string& name) {
  if (name.size() <= kLinkInfix.size() + kLinkDigits ||
      name.compare(name.size() - kLinkDigits - kLinkInfix.size(), kLinkInfix.size(), kLinkInfix) != 0)
    return {};
  const bool digits = std::all_of(name.end() - kLinkDigits, name.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 && !std::isupper(static_cast<unsigned char>(c));
  });
  return digits ? name.substr(0, name.size() - kLinkDigits - kLinkInfix.size()) : std::string();
}

// True when the first part of a repository path is a name the run keeps at
// the top of its work or output folder: the run's lock, its download cache,
// a fresh file system's lost+found, a staging folder. Both folders take the
// repository's layout, so a server file of such a name would land on the
// run's own file (let a second run in, publish the cache, replace what fsck
// keeps). Both separators end the part, as in the safe-path check.
bool IsRunOwnTopName(const std::string& relative) {
  const std::string first = relative.substr(0, relative.find_first_of("/\\"));
  for (const char* own : {kLockFileName, kDownloadCacheFileName, kDownloadCacheBackupFileName, kLostAndFoundName})
    if (first == own) return true;
  return std::string_view(first).starts_with(kStagingInfix);
}

}  // namespace

// What one run makes and releases at its end.
struct CRepositoryMirrorCreator::RunState {
  std::shared_ptr<IMirrorRepositoryFilter> filter;
  std::unique_ptr<CCsvWriter> csvWriter;
  std::ostringstream errorText;
};

RepositoryRunFailure::RepositoryRunFailure(const std::string& collected, bool published, bool notServed)
    : std::runtime_error(collected), m_published(published || notServed), m_notServed(notServed) {
  std::istringstream in(collected);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) m_lines.push_back(line);
}

std::string ToUtf8Path(const std::string& path) {
  return boost::locale::conv::utf_to_utf<char>(path, boost::locale::conv::skip);
}

std::string RepositoryRelativePath(const std::string& baseUrl, const std::string& url) {
  std::string prefix = baseUrl;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  std::string relative;
  if (url.compare(0, prefix.size(), prefix) == 0) {
    const size_t start = url.find_first_not_of('/', prefix.size());
    if (start != std::string::npos) relative = url.substr(start);
  }
  // Dropping the bytes that are no UTF-8 would make two names one (a package
  // "metadata3<0xFF>" would land on the signed "metadata3"): such a name is
  // refused, never shortened.
  try {
    if (boost::locale::conv::utf_to_utf<char>(relative, boost::locale::conv::stop) != relative)
      throw boost::locale::conv::conversion_error();
  } catch (const boost::locale::conv::conversion_error&) {
    throw RefusedPathError("Refused path for '" + ShownUrl(url) + "': not valid UTF-8");
  }
  if (!PathIsSafeRelative(relative.c_str(), relative.size()) || IsRunOwnTopName(relative))
    throw RefusedPathError("Refused path for '" + ShownUrl(url) + "': outside the repository");
  return relative;
}

void ThrowIfError(const std::error_code& error, const std::string& message) {
  if (error) throw std::runtime_error(message + " Error:" + error.message());
}

CRepositoryMirrorCreator::CRepositoryMirrorCreator()
    : m_logger(spdlog::default_logger()), m_sleeper(SleepFor), m_fileDigest(CRepository::ComputeFileDigest) {}

CRepositoryMirrorCreator::~CRepositoryMirrorCreator() = default;

void CRepositoryMirrorCreator::SetRepositoryLocations(const std::string& intermediateFolder,
                                                      const std::string& repositoryServer,
                                                      const std::string& outputFolder) {
  m_intermediateFolder = intermediateFolder;
  m_repositoryServer = repositoryServer;
  m_outputFolder = outputFolder;
}

void CRepositoryMirrorCreator::SetProxy(const std::string& host, int port) {
  m_proxyHost = host;
  m_proxyPort = static_cast<uint16_t>(port);
}

void CRepositoryMirrorCreator::SetProxyCredentials(const std::string& userName,
                                                   const std::string& password) {
  m_proxyUserName = userName;
  m_proxyPassword = password;
}

void CRepositoryMirrorCreator::SetTrustDownloadedFiles(bool trust) { m_trustDownloadedFiles = trust; }

void CRepositoryMirrorCreator::SetCompatibilityVersion(const std::string& version) {
  m_compatibilityVersion = CVersion::Parse(version);
}

void CRepositoryMirrorCreator::SetFilterFilePath(const std::string& path) { m_filterFilePath = path; }

void CRepositoryMirrorCreator::SetDryRunFile(const std::string& csvPath) { m_dryRunFile = csvPath; }

void CRepositoryMirrorCreator::SetSleeper(Sleeper sleeper) {
  m_sleeper = sleeper ? std::move(sleeper) : Sleeper(SleepFor);
}

void CRepositoryMirrorCreator::SetFileDigest(FileDigest digest) {
  m_fileDigest = digest ? std::move(digest) : FileDigest(CRepository::ComputeFileDigest);
}

void CRepositoryMirrorCreator::SetPublisherOperations(CRepositoryPublisher::Operations operations) {
  m_publisherOperations = std::move(operations);
}

void CRepositoryMirrorCreator::UseRepository(std::shared_ptr<CRepository> repository,
                                             const std::string& stagingFolder) {
  m_repository = std::move(repository);
  m_stagingFolder = stagingFolder;
}

std::string CRepositoryMirrorCreator::BaseUrl() const {
  return m_repository ? m_repository->GetUrl() : CRepository::ResolveUrl(m_repositoryServer);
}

// ---- The run --------------------------------------------------------------

void CRepositoryMirrorCreator::LoadDownloadCache() {
  m_cacheFilePath = (fs::path(m_intermediateFolder) / kDownloadCacheFileName).string();
  std::error_code error;
  const fs::file_status status = fs::status(m_cacheFilePath, error);
  // status() reports a missing file as an error too: that is "no cache".
  if (error && error != std::errc::no_such_file_or_directory)
    ThrowIfError(error, "Problem with metadata in intermediate directory");
  m_downloadCache.clear();
  m_savedCache.reset();
  if (fs::exists(status)) m_downloadCache = CDownloadCacheFiles(m_intermediateFolder, m_logger).Load();
}

void CRepositoryMirrorCreator::LockIntermediateFolder() {
  MakeWorkFolder(m_intermediateFolder);
  m_workLock = LockWorkFolder(m_intermediateFolder);
}

void CRepositoryMirrorCreator::SaveDownloadCache() {
  // Unchanged entries (every package and document of an unchanged rerun)
  // would rewrite and flush both files once per file of the run.
  if (m_savedCache && *m_savedCache == m_downloadCache) return;
  m_savedCache.reset();
  try {
    CDownloadCacheFiles(m_intermediateFolder, m_logger).Save(m_downloadCache);
    m_savedCache = m_downloadCache;
  } catch (const FileWriteError& e) {
    ThrowWriteFailure(e.what(), e.Code(), kWorkFolderWords, m_intermediateFolder);
  }
}

void CRepositoryMirrorCreator::CreateMirror() {
  if (m_logger) m_logger->info("Starting offline repository creation");
  // The user's own files are looked at first: a filter file that cannot be
  // used, or a list that cannot be written, is said before any folder is
  // made and before anything is asked of the server.
  RunState state;
  state.filter = CreateMirrorRepositoryFilter(m_filterFilePath.value_or(std::string()));
  if (m_dryRunFile) {
    state.csvWriter = std::make_unique<CCsvWriter>(*m_dryRunFile);
    state.csvWriter->CheckWritable();
  }
  // Whatever way the run ends, the output folder keeps its tree unless the
  // whole run succeeded; the staging folder never stays behind (the
  // publisher removes it when it goes).
  m_publisher = std::make_unique<CRepositoryPublisher>(m_outputFolder, m_logger);
  // The output's files are digested the way the run digests its own, so a
  // file in place is read once for the comparison.
  CRepositoryPublisher::Operations operations = m_publisherOperations.value_or(CRepositoryPublisher::Operations{});
  if (!operations.fileDigest)
    operations.fileDigest = [this](const std::string& path, bool sha256) { return m_fileDigest(path, sha256); };
  m_publisher->SetOperations(std::move(operations));
  m_publisher->SetLogFile(m_logFile);
  struct StagingCleanup {
    CRepositoryMirrorCreator& creator;
    ~StagingCleanup() {
      creator.m_publisher.reset();
      creator.m_stagingFolder.clear();
      creator.m_workLock.reset();
    }
  } cleanup{*this};
  m_publisher->CheckOutputFolder(m_intermediateFolder);
  // Both locks before anything is swept or written: a second run on either
  // folder would remove this run's staging folder and share its cache files.
  // And both before any folder is made, so that a refused run leaves none:
  // the output's lock comes first unless its parents are to be made and the
  // work folder is there to be locked as it is (a folder that is not there
  // yet holds no run's lock).
  std::error_code unknown;
  const bool workFirst =
      !m_publisher->OutputLockMakesNoFolder() && fs::exists(fs::symlink_status(m_intermediateFolder, unknown));
  if (workFirst) LockIntermediateFolder();
  m_publisher->LockOutput();
  if (!workFirst) LockIntermediateFolder();
  // A run that is to publish first puts back what an interrupted publish
  // changed, before anything is asked of the server; a dry run publishes
  // nothing and leaves that to the next run that does.
  m_stagingFolder = m_publisher->BeginStaging(!m_dryRunFile.has_value());
  if (m_dryRunFile) CRepositoryPublisher::NameInterruptedPublishes(m_dryRunNamedOutput, m_logger);
  m_putBackLeftChanges = m_publisher->PutBackLeftChanges();
  m_metadataDocuments = 0;
  m_packageDigests.clear();
  m_checkedDownloads.clear();

  LoadDownloadCache();
  SweepLinkLeftovers();
  const std::string baseUrl = CRepository::ResolveUrl(m_repositoryServer);

  const MetadataDownloadFunction withCheck = [this](IGetFile& client, const std::string& url,
                                                    std::string& etag, std::string& content,
                                                    std::map<std::string, std::string>&) {
    return DownloadDocument(client, url, etag, content, true);
  };
  const MetadataDownloadFunction withoutCheck = [this](IGetFile& client, const std::string& url,
                                                       std::string& etag, std::string& content,
                                                       std::map<std::string, std::string>&) {
    return DownloadDocument(client, url, etag, content, false);
  };
  // The download callbacks hand back content that passed its check already.
  const MetadataContentFunction passThrough = [](const std::string& input, std::string& output) {
    output = input;
  };
  auto version3 = boost::shared_ptr<CMetadataProcessorV3>(
      new CMetadataProcessorV3(withCheck, withoutCheck, passThrough, baseUrl, false));
  // A copy made with a filter file holds metadata3 only: without this the
  // run would end on the index "not found" and leave the user guessing.
  const MetadataDownloadFunction version1Download = [this, withCheck](IGetFile& client, const std::string& url,
                                                                       std::string& etag, std::string& content,
                                                                       std::map<std::string, std::string>& headers) {
    try {
      return withCheck(client, url, etag, content, headers);
    } catch (const std::exception& e) {
      if (m_metadataDocuments == 0 || !m_repository || url != m_repository->GetIndexUrl() ||
          !Orm::Common::Repository::v3::IsAbsentDocumentError(e.what()))
        throw;
      throw std::runtime_error("The repository " + ShownUrl(m_repository->GetUrl()) +
                               " holds no version-1 metadata (" + ShownUrl(url) +
                               " was not found), only metadata3, as a copy made with --filterFilePath does: "
                               "--compatibilityVersion 7.1 or higher mirrors it");
    }
  };
  auto version1 =
      boost::shared_ptr<CMetadataProcessorV1>(new CMetadataProcessorV1(version1Download, passThrough));
  version1->SetConditionFilter(std::make_unique<ConditionFilterMetadataV1>());
  version3->SetConditionFilter(std::make_unique<ConditionFilterMetadataV1>());

  const CVersion compatibility = m_compatibilityVersion.value_or(kNoVersion);
  const bool hasFilter = m_filterFilePath.has_value();
  std::vector<std::pair<Processor, bool>> processors;
  if (compatibility == kNoVersion) {
    processors.emplace_back(version3, true);
    if (!hasFilter) processors.emplace_back(version1, false);
  } else if (compatibility < kFilterThreshold) {
    if (hasFilter)
      throw std::runtime_error(
          "Invalid option: Cannot run filter with compatibility version older than " +
          kFilterThreshold.ToString());
    processors.emplace_back(version1, false);
  } else {
    processors.emplace_back(version3, true);
  }

  state.filter->AddBuiltInProducts();
  m_platformRestrictions = state.filter->HasPlatformRestrictions();

  for (const auto& [processor, isVersion3] : processors) RunProcessorPass(processor, isVersion3, state);

  // A repository that answered "not found" for every document is a wrong
  // address or a moved repository, not an empty one: publishing an empty
  // tree over the copy clients use would lose it.
  if (m_metadataDocuments == 0)
    throw std::runtime_error("The repository " + ShownUrl(baseUrl) +
                             " holds no metadata: no metadata document was found there");
  // A dry run whose list cannot be written has not done its work.
  if (state.csvWriter) state.csvWriter->Write();
  if (m_dryRunFile) return;
  try {
    m_publisher->Publish();
  } catch (const PublishEntriesError& e) {
    // Entries the published tree no longer holds that stayed; a tree the
    // output did not serve, taken back; or one it stopped serving once it
    // stood.
    throw RepositoryRunFailure(e.what(), e.WhatFailed() == PublishEntriesError::Kind::kObsoleteEntries,
                               e.WhatFailed() == PublishEntriesError::Kind::kStandsNotServed);
  }
}

void CRepositoryMirrorCreator::RunProcessorPass(const Processor& processor, bool isVersion3,
                                                RunState& state) {
  if (m_proxyHost) {
    m_repository = std::make_shared<CRepository>(
        m_repositoryServer, m_intermediateFolder, *m_proxyHost, m_proxyPort.value_or(0),
        m_proxyUserName.value_or(std::string()), m_proxyPassword.value_or(std::string()), 0, processor);
  } else {
    m_repository = std::make_shared<CRepository>(m_repositoryServer, m_intermediateFolder, processor);
  }
  m_repository->SetProductName(kProductName);
  if (m_compatibilityVersion) m_repository->SetProductVersion(m_compatibilityVersion->ToString());
  m_repository->SetLogger(m_logger);
  m_repository->SetUnsizedPackageCeiling(m_unsizedPackageCeiling);

  MakeWorkFolder(m_intermediateFolder);
  // The staging folder is made once, by the publisher; one that went is not made again.
  m_publisher->CheckOwnStaging();

  if (m_logger) m_logger->info("Updating local repository cache...");
  m_repository->Synchronize();

  bool failed = false;
  if (m_logger) m_logger->info("Starting product downloads according given filters...");
  CProductCondition condition;
  ProductInfoList products;
  try {
    m_repository->GetProductInfos(condition, products);
  } catch (const std::exception& e) {
    std::string json;
    Orm::Common::Repository::ConditionToJson(condition, json);
    const std::string text = "Error filling condition " + json + " reason:" + e.what();
    if (m_logger) m_logger->error("{}", ShownText(text));
    state.errorText << ShownText(text) << '\n';
    failed = true;
  }
  if (isVersion3) {
    // A document that is there but could not be read (bad signature, server
    // error), or a licence manifest or dependency document the query could
    // not fetch, leaves products out of the copy: the run must not look complete.
    const auto* version3 = dynamic_cast<const CMetadataProcessorV3*>(processor.get());
    if (version3 != nullptr) {
      for (const auto& failure : version3->GetSyncFailures()) {
        state.errorText << "CMetadataProcessorV3: " << ShownUrl(failure.url)
                        << " is not synchronized: " << ShownText(failure.reason) << '\n';
        failed = true;
      }
    }
  }

  const TraceLoggerPtr traceLogger = std::make_shared<LoggerAdapter>(m_logger);
  std::unordered_set<std::string> handledFiles;
  std::unordered_set<std::string> packageList;
  for (const ProductInfoPtr& product : products) {
    const CCsvRow row = MakeCsvRow(product);
    if (m_logger)
      m_logger->debug("Processing package with name: {}, language: {}, legacy info: {}", ShownText(row.name),
                      ShownText(row.language), row.legacy);
    if (state.filter->IsFilteredOut(row)) {
      if (m_logger)
        m_logger->debug("Skipping package {} because it was filtered out.",
                        ShownUrl(product->Get<std::string>(Slot::URL)));
      continue;
    }
    if (state.csvWriter) {
      CCsvRow copy = row;
      if (product->Has(Slot::MultiLanguage) && product->Get<bool>(Slot::MultiLanguage))
        copy.language = "multilang";
      state.csvWriter->AddRow(copy);
      continue;
    }
    if (!MirrorPackage(product, handledFiles, traceLogger, state.errorText)) {
      failed = true;
      continue;
    }
    packageList.insert(product->Get<std::string>(Slot::Path));
  }

  if (failed) throw RepositoryRunFailure(state.errorText.str());
  if (m_filterFilePath) {
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    m_publisher->CheckOwnStaging();
    try {
      WritePackageList(m_stagingFolder, packageList);
      // It names the packages: published after them.
      m_publisher->NoteDocument(kPackageListFileName);
    } catch (const FileWriteError& e) {
      ThrowWriteFailure(e.what(), e.Code(), kOutputFolderWords, m_outputFolder);
    }
  }
}

// ---- One package -------------------------------------------------------------

bool CRepositoryMirrorCreator::MirrorPackage(const ProductInfoPtr& product,
                                             std::unordered_set<std::string>& handledFiles,
                                             const TraceLoggerPtr& traceLogger,
                                             std::ostringstream& errorText) {
  const std::string url = Attribute(product, Slot::URL);
  // The last failure of a package goes to the trace log and the run's error text.
  const auto fail = [&](const std::string& current, const std::exception& e) {
    const std::string text = "Downloading product: " + ShownUrl(url) + " (file: " + ShownUrl(current) +
                             " ) failed with : " + ShownText(e.what()) + "\n";
    if (traceLogger) traceLogger->Log(text, kTraceError, kComponent);
    errorText << text;
    return false;
  };
  for (uint64_t attempt = 1; attempt <= m_downloadAttempts; ++attempt) {
    std::string current = "none";
    try {
      if (handledFiles.count(url) == 0) current = url;
      // Checked before anything is asked of the server.
      const std::string relative = RepositoryRelativePath(BaseUrl(), url);
      std::string etag = GetCachedETag(url);
      DownloadAndVerifyPackage(product, relative, etag, traceLogger);
      handledFiles.insert(url);

      const std::unique_ptr<Orm::Common::Library::GetFile::CGetFile> downloader =
          m_repository->CreateDownloader(traceLogger);
      for (const uint32_t slot : {Slot::ChangelogURL, Slot::EulaURL}) {
        const std::string document = Attribute(product, slot);
        if (document.empty() || handledFiles.count(document) != 0) continue;
        current = document;
        const std::string documentPath = RepositoryRelativePath(BaseUrl(), document);
        std::string documentEtag = GetCachedETag(document);
        std::string scratch;
        DownloadFileWithCache(*downloader, document, documentEtag, documentPath, scratch, false);
        if (m_publisher) m_publisher->NotePlainFile(documentPath);
        handledFiles.insert(document);
      }
      return true;
    } catch (const RefusedPathError& e) {
      // Asking again cannot make the name safe.
      return fail(current, e);
    } catch (const StagingLostError& e) {
      // Nothing more can be staged in this run.
      return fail(current, e);
    } catch (const DiskFullError& e) {
      // Nor can asking again make room on a full disk.
      return fail(current, e);
    } catch (const std::exception& e) {
      if (attempt >= m_downloadAttempts) return fail(current, e);
      if (m_logger)
        m_logger->warn("Downloading product: {} (file: {} ) failed with: {}", ShownUrl(url), ShownUrl(current),
                       ShownText(e.what()));
      m_sleeper(kAttemptPause);
    }
  }
  return false;
}

void CRepositoryMirrorCreator::DownloadAndVerifyPackage(const ProductInfoPtr& product,
                                                        const std::string& relativePath, std::string& etag,
                                                        const TraceLoggerPtr& traceLogger) {
  const std::string url = Attribute(product, Slot::URL);
  if (etag.empty() && PlaceCheckedDownload(product, url, relativePath)) return;
  const FetchedPackage fetched = FetchPackage(product, url, etag, traceLogger);
  if (m_logger)
    m_logger->info("CRepositoryMirrorCreator: Verifying integrity of downloaded repository package '{}'",
                   ShownUrl(url));
  if (!fetched.downloaded && m_trustDownloadedFiles) {
    if (m_logger)
      m_logger->info(
          "CRepositoryMirrorCreator: Skipping verifying integrity of package, it was not changed and trust "
          "allready downloaded data was set ");
    StageFile(fetched.file, relativePath);
    SaveDownloadCache();
    return;
  }
  CheckedPackage checked = CheckPackage(product, url, fetched);
  if (fetched.downloaded) {
    checked.file = KeepPackageCopy(url, fetched.file, relativePath, fetched.headers);
    MoveRememberedDigests(fetched.file, checked.file);
  }
  const std::optional<OsPathStamp> reusable = PlaceCheckedPackage(url, relativePath, checked);
  if (fetched.downloaded) {
    if (reusable)
      m_checkedDownloads[url] = CheckedDownload{checked.file, *reusable, std::move(checked.digests)};
    else
      m_checkedDownloads.erase(url);
  }
  SaveDownloadCache();
}

bool CRepositoryMirrorCreator::PlaceCheckedDownload(const ProductInfoPtr& product, const std::string& url,
                                                    const std::string& relativePath) {
  // A package that several records name, from a server that sends no ETag
  // to ask with, would be sent whole once per record: the file this run
  // downloaded and checked for it, while it still shows the stamp it was
  // taken under, serves every record whose digest it meets (remembered, not
  // read again).
  const auto found = m_checkedDownloads.find(url);
  if (found == m_checkedDownloads.end() || !ShowsStamp(found->second.localFile, found->second.stamp)) return false;
  // Out of the list while it is placed: a placement that fails leaves nothing to reuse.
  CheckedPackage checked{found->second.localFile, found->second.stamp, std::move(found->second.digests)};
  m_checkedDownloads.erase(found);
  bool matches = false;
  try {
    matches = CRepository::CheckPackageDigest(product, checked.file,
                                              [&](const std::string& path, bool sha256) {
                                                const auto known = checked.digests.find(sha256);
                                                if (known != checked.digests.end()) return known->second;
                                                return checked.digests[sha256] = PackageDigest(path, sha256);
                                              })
                  .matches;
  } catch (const std::exception&) {
    // Unreadable now: downloaded again, as any package.
  }
  if (!matches) {
    // Another record's digest: that record downloads, and this file still
    // serves the records it met while it stays as it was checked.
    if (ShowsStamp(checked.file, checked.stamp))
      m_checkedDownloads[url] = CheckedDownload{checked.file, checked.stamp, std::move(checked.digests)};
    return false;
  }
  if (m_logger)
    m_logger->info("CRepositoryMirrorCreator: Package '{}' was downloaded and verified earlier in this run",
                   ShownUrl(url));
  const std::optional<OsPathStamp> reusable = PlaceCheckedPackage(url, relativePath, checked);
  if (reusable) m_checkedDownloads[url] = CheckedDownload{checked.file, *reusable, std::move(checked.digests)};
  SaveDownloadCache();
  return true;
}

CRepositoryMirrorCreator::FetchedPackage CRepositoryMirrorCreator::FetchPackage(const ProductInfoPtr& product,
                                                                                const std::string& url,
                                                                                std::string& etag,
                                                                                const TraceLoggerPtr& traceLogger) {
  FetchedPackage fetched;
  try {
    fetched.downloaded =
        m_repository->DownloadPackage(product, etag, fetched.file, fetched.headers, false, true, traceLogger);
  } catch (const std::exception& e) {
    // The write's own errno says it; otherwise the disk is looked at before
    // the partial copy goes and frees its room again.
    const bool full = IsDiskFullCode(WriteErrorCode(e)) || DiskIsFull(m_intermediateFolder);
    // A cut or refused download leaves no partial copy in the work folder.
    RemoveDownloadFolder(fetched.file);
    if (full) throw DiskFullError(DiskFullText(kWorkFolderWords, m_intermediateFolder, e.what()));
    throw;
  }
  if (!fetched.downloaded) {
    // Nothing was written into the fresh folder made for the download.
    RemoveDownloadFolder(fetched.file);
    fetched.file = CachedLocalFile(url);
  }
  return fetched;
}

CRepositoryMirrorCreator::CheckedPackage CRepositoryMirrorCreator::CheckPackage(const ProductInfoPtr& product,
                                                                                const std::string& url,
                                                                                const FetchedPackage& fetched) {
  CheckedPackage checked{fetched.file, {}, {}};
  OsPathStamp before;
  const bool stamped = IdentityOf(checked.file, &before);
  // The strongest digest the metadata gives decides.
  const CRepository::PackageDigest digest =
      CRepository::CheckPackageDigest(product, checked.file, [&](const std::string& path, bool sha256) {
        return checked.digests[sha256] = PackageDigest(path, sha256);
      });
  if (!digest.matches) {
    DropPackageCopy(url, checked.file, fetched.downloaded);
    if (m_logger)
      m_logger->error(
          "CRepositoryMirrorCreator: Downloaded repository package verification failed (computed: {}, "
          "expected: {})",
          digest.computed, ShownText(digest.expected));
    throw std::runtime_error("Package is corrupted or incomplete");
  }
  // The digest is of the file that showed this stamp all through its read;
  // a file replaced meanwhile was checked by no one.
  OsPathStamp after;
  if (!stamped || !IdentityOf(checked.file, &after) || !StampsShowSameFile(after, before))
    FailChangedPackage(url, checked.file, fetched.downloaded);
  checked.stamp = before;
  if (m_logger)
    m_logger->info("CRepositoryMirrorCreator: Successfully verified downloaded repository package (checksum: {})",
                   digest.computed);
  return checked;
}

std::optional<OsPathStamp> CRepositoryMirrorCreator::PlaceCheckedPackage(const std::string& url,
                                                                         const std::string& relativePath,
                                                                         const CheckedPackage& checked) {
  if (!ShowsStamp(checked.file, checked.stamp)) FailChangedPackage(url, checked.file, false);
  // The output's file is compared with the digest the check computed, never
  // with whatever the work copy holds by then.
  const auto sha256 = checked.digests.find(true);
  const KnownDigest digest = sha256 != checked.digests.end()
                                 ? KnownDigest{true, sha256->second}
                                 : KnownDigest{false, checked.digests.empty() ? std::string()
                                                                             : checked.digests.begin()->second};
  const InPlace placed = StageFile(checked.file, relativePath, &digest);
  OsPathStamp now;
  const bool nowKnown = IdentityOf(checked.file, &now);
  const bool unchanged = nowKnown && StampsShowSameFile(now, checked.stamp);
  std::optional<OsPathStamp> compared;
  bool placedChecked = unchanged;
  if (placed == InPlace::kNo) {
    // A link of the checked file is that file, whatever became of the work
    // copy since; a copy holds its bytes when the work copy stayed that file
    // all the while.
    OsPathStamp staged;
    placedChecked = unchanged || (IdentityOf(GetOutputPath(relativePath), &staged) &&
                                  StampsShowSameFile(staged, checked.stamp));
  } else {
    // Left in place: a file of the checked digest, or the checked file itself.
    if (m_publisher) compared = m_publisher->ComparedInPlace(relativePath);
    placedChecked = placed == InPlace::kSameBytes || (compared && StampsShowSameFile(*compared, checked.stamp));
  }
  if (!placedChecked) FailChangedPackage(url, checked.file, false);
  if (unchanged) return checked.stamp;
  // Placing it made the work copy a second name of the output's file of the
  // same bytes: that file, as it was compared, serves later records.
  if (placed == InPlace::kSameBytes && compared && nowKnown && StampsShowSameFile(now, *compared)) return compared;
  return std::nullopt;
}

void CRepositoryMirrorCreator::DropPackageCopy(const std::string& url, const std::string& file, bool downloaded) {
  for (const bool sha256 : {false, true}) m_packageDigests.erase({file, sha256});
  std::error_code error;
  fs::remove(file, error);
  if (error && m_logger)
    m_logger->error("CRepositoryMirrorCreator: Unable to remove file {} Error:{}", ShownText(file),
                    error.message());
  if (downloaded) RemoveDownloadFolder(file);
  m_downloadCache.erase(url);
  SaveDownloadCache();
}

void CRepositoryMirrorCreator::FailChangedPackage(const std::string& url, const std::string& file,
                                                  bool downloaded) {
  // Nothing of this attempt is taken as checked: the next attempt fetches
  // the package whole and checks it again.
  m_checkedDownloads.erase(url);
  DropPackageCopy(url, file, downloaded);
  const std::string text = "The package file " + ShownText(file) + " changed after its digest was checked";
  if (m_logger) m_logger->error("CRepositoryMirrorCreator: {}", text);
  throw std::runtime_error(text);
}

std::string CRepositoryMirrorCreator::KeepPackageCopy(const std::string& url, const std::string& downloadedFile,
                                                      const std::string& relativePath,
                                                      const ResponseHeaders& headers) {
  // One place per package, laid out as on the server: a package fetched
  // again replaces its copy, so the work folder does not grow run by run
  // (servers without ETags send every package every time).
  const fs::path kept = fs::absolute(fs::path(m_intermediateFolder) / relativePath).lexically_normal();
  MakeWayInWorkFolder(relativePath);
  std::error_code error;
  if (std::rename(downloadedFile.c_str(), kept.c_str()) != 0) {
    const int code = errno;
    ThrowWriteFailure("Unable to keep the downloaded package as " + ShownText(kept.string()) +
                          " Error:" + ErrnoText(code),
                      code, kWorkFolderWords, m_intermediateFolder);
  }
  RemoveDownloadFolder(downloadedFile);

  // A copy an earlier run kept elsewhere (a folder of its own) goes now that
  // the new one is checked and in place.
  const auto cached = m_downloadCache.find(url);
  if (cached != m_downloadCache.end() && cached->second.localFile != kept.string()) {
    const fs::path old = cached->second.localFile;
    const fs::path work = ResolvedPath(m_intermediateFolder);
    if (PathIsInside(work.c_str(), old.c_str()) && !fs::equivalent(old, kept, error)) {
      fs::remove(old, error);
      RemoveDownloadFolder(old.string());
    }
  }
  const auto etag = headers.find("ETag");
  if (etag != headers.end())
    m_downloadCache[url] = DownloadCacheEntry{etag->second, kept.string()};
  else if (cached != m_downloadCache.end())
    cached->second.localFile = kept.string();
  return kept.string();
}

bool CRepositoryMirrorCreator::IdentityOf(const std::string& path, OsPathStamp* identity) {
  return OsGetPathStamp(path.c_str(), true, identity) == 0 && identity->regular;
}

bool CRepositoryMirrorCreator::ShowsStamp(const std::string& path, const OsPathStamp& stamp) {
  OsPathStamp now;
  return IdentityOf(path, &now) && StampsShowSameFile(now, stamp);
}

std::string CRepositoryMirrorCreator::PackageDigest(const std::string& path, bool sha256) {
  const std::pair<std::string, bool> key{path, sha256};
  OsPathStamp before;
  const bool known = IdentityOf(path, &before);
  if (known) {
    const auto remembered = m_packageDigests.find(key);
    if (remembered != m_packageDigests.end() && StampsShowSameFile(remembered->second.identity, before))
      return remembered->second.digest;
  }
  std::string digest = m_fileDigest(path, sha256);
  // Remembered only when the file did not change while it was read.
  OsPathStamp after;
  if (known && IdentityOf(path, &after) && StampsShowSameFile(after, before))
    m_packageDigests[key] = RememberedDigest{after, digest};
  else
    m_packageDigests.erase(key);
  return digest;
}

std::optional<KnownDigest> CRepositoryMirrorCreator::RememberedDigestOf(const std::string& path) const {
  OsPathStamp now;
  if (!IdentityOf(path, &now)) return std::nullopt;
  for (const bool sha256 : {true, false}) {
    const auto remembered = m_packageDigests.find({path, sha256});
    if (remembered != m_packageDigests.end() && StampsShowSameFile(remembered->second.identity, now))
      return KnownDigest{sha256, remembered->second.digest};
  }
  return std::nullopt;
}

void CRepositoryMirrorCreator::SweepLinkLeftovers() {
  // Files the download cache names are the server's, whatever their names.
  std::set<fs::path> known;
  std::error_code error;
  for (const auto& [url, entry] : m_downloadCache) known.insert(ResolvedPath(entry.localFile));
  const fs::path output = ResolvedPath(m_outputFolder);
  const fs::path work = ResolvedPath(m_intermediateFolder);
  // A leftover is the second name of the output's file at the same place,
  // the very file; anything else of such a name (an administrator's notes)
  // is not the run's to remove.
  std::vector<std::pair<fs::path, fs::path>> leftovers;
  for (auto it = fs::recursive_directory_iterator(work, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind) || known.count(it->path()) != 0) continue;
    const std::string linked = LinkedFileName(it->path().filename().string());
    if (linked.empty()) continue;
    const fs::path published = output / it->path().parent_path().lexically_relative(work) / linked;
    OsPathStamp leftover;
    OsPathStamp file;
    if (OsGetPathStamp(it->path().c_str(), false, &leftover) == 0 &&
        OsGetPathStamp(published.c_str(), false, &file) == 0 && file.regular && leftover.device == file.device &&
        leftover.inode == file.inode)
      leftovers.emplace_back(it->path(), published);
  }
  for (const auto& [path, published] : leftovers) {
    if (m_logger)
      m_logger->info("CRepositoryMirrorCreator: Removing {}, a second name of the published file {} that a run "
                     "left when it stopped",
                     ShownText(path.string()), ShownText(published.string()));
    fs::remove(path, error);
  }
}

void CRepositoryMirrorCreator::MoveRememberedDigests(const std::string& from, const std::string& to) {
  OsPathStamp moved;
  const bool known = IdentityOf(to, &moved);
  for (const bool sha256 : {false, true}) {
    m_packageDigests.erase({to, sha256});
    auto node = m_packageDigests.extract({from, sha256});
    // A rename keeps the inode and the times: anything else is another file.
    if (node.empty() || !known || !StampsShowSameFile(node.mapped().identity, moved)) continue;
    node.key().first = to;
    m_packageDigests.insert(std::move(node));
  }
}

void CRepositoryMirrorCreator::RemoveDownloadFolder(const std::string& localFile) {
  // The download client puts each download in a fresh folder of its own
  // directly below the work folder; nothing else is removed here.
  if (localFile.empty()) return;
  const fs::path folder = fs::path(localFile).parent_path();
  const fs::path work = ResolvedPath(m_intermediateFolder);
  std::error_code error;
  const fs::path canonical = ResolvedPath(folder);
  if (canonical.parent_path() != work || !IsDownloadFolderName(canonical.filename().string()) ||
      !fs::is_directory(fs::symlink_status(canonical, error)))
    return;
  fs::remove_all(canonical, error);
}

void CRepositoryMirrorCreator::MakeWayInWorkFolder(const std::string& relativePath) {
  // Callers pass checked server paths; nothing here may reach the work
  // folder itself or the run's own files at its top.
  if (!PathIsSafeRelative(relativePath.c_str(), relativePath.size()) || IsRunOwnTopName(relativePath))
    throw RefusedPathError("Refused path for '" + ShownText(relativePath) + "': outside the repository");
  const fs::path work = fs::absolute(m_intermediateFolder).lexically_normal();
  const fs::path file = (work / relativePath).lexically_normal();
  std::error_code error;
  // Down the folders of the path while they are folders. Below a missing one
  // nothing can be in the way; a link is not judged, and making the folders
  // through it says what is wrong with it.
  fs::path folder = work;
  bool reached = true;
  for (const fs::path& part : fs::path(relativePath).parent_path()) {
    folder /= part;
    const fs::file_type type = fs::symlink_status(folder, error).type();
    if (type == fs::file_type::directory) continue;
    if (type == fs::file_type::regular) RemoveKeptCopy(folder.string());
    reached = false;
    break;
  }
  // A file (or a link) where the copy goes is renamed over; a folder is not.
  if (reached && fs::symlink_status(file, error).type() == fs::file_type::directory) RemoveKeptCopy(file.string());
  fs::create_directories(file.parent_path(), error);
  if (error)
    ThrowWriteFailure("Unable to create intermediate directory " + ShownText(file.parent_path().string()) +
                          " Error:" + error.message(),
                      error.value(), kWorkFolderWords, m_intermediateFolder);
}

void CRepositoryMirrorCreator::RemoveKeptCopy(const std::string& path) {
  // The cache's files are compared where they really are (the cache loader
  // keeps them so), however the work folder was named when they were kept.
  std::error_code error;
  const fs::path gone = ResolvedPath(path);
  for (auto entry = m_downloadCache.begin(); entry != m_downloadCache.end();) {
    const fs::path local = ResolvedPath(entry->second.localFile);
    if (local == gone || PathIsInside(gone.c_str(), local.c_str()))
      entry = m_downloadCache.erase(entry);
    else
      ++entry;
  }
  // Saved before the copies go: a run cut short here leaves no entry that
  // names a path which now holds something else.
  SaveDownloadCache();
  if (m_logger)
    m_logger->info("CRepositoryMirrorCreator: Removing {} from the intermediate directory: the server's layout "
                   "changed",
                   ShownText(path));
  fs::remove_all(path, error);
  if (error)
    ThrowWriteFailure("Unable to remove " + ShownText(path) + " from the intermediate directory Error:" +
                          error.message(),
                      error.value(), kWorkFolderWords, m_intermediateFolder);
}

InPlace CRepositoryMirrorCreator::StageFile(const std::string& localFile, const std::string& relativePath,
                                            const KnownDigest* checked) {
  // Every file of the new tree comes from the work folder through here.
  const std::string destination = GetOutputPath(relativePath);
  const std::unique_lock<std::mutex> lock = StagingWriteLock();
  std::error_code error;
  // A staging folder that went is not made again: the folders of the file
  // are made below the tree, never the tree itself (only a test's folder
  // without a publisher is made whole).
  if (m_publisher) {
    m_publisher->CheckOwnStaging();
    // A file the output holds already is not staged: an unchanged rerun
    // writes nothing on the output's disk and needs no room there. A copy
    // staged for the same name earlier in this run goes.
    std::string published;
    const std::optional<KnownDigest> known =
        checked != nullptr ? std::optional<KnownDigest>(*checked) : RememberedDigestOf(localFile);
    const InPlace inPlace = m_publisher->NoteInPlace(localFile, relativePath, &published, known ? &*known : nullptr);
    if (inPlace != InPlace::kNo) {
      if (fs::is_regular_file(fs::symlink_status(destination, error))) fs::remove(destination, error);
      if (m_logger) m_logger->debug("File {} is in the output already", ShownText(published));
      if (inPlace == InPlace::kSameBytes) ShareWithOutput(localFile, published);
      return inPlace;
    }
  } else {
    fs::create_directories(m_stagingFolder, error);
  }
  if (!error) CreateFoldersBelow(m_stagingFolder, fs::path(relativePath).parent_path(), error);
  // The new tree is built on the output directory's disk.
  if (error)
    ThrowWriteFailure("Unable to create output directory " + ShownText(fs::path(destination).parent_path().string()) +
                          " Error:" + error.message(),
                      error.value(), kOutputFolderWords, m_outputFolder);
  if (m_logger) m_logger->debug("Copy file: {} To: {}", ShownText(localFile), ShownText(destination));
  // A hard link shares the one file, so an unchanged rerun publishes the
  // very files of the last run and moves no bytes: only for files of the work folder,
  // which this program replaces by rename and never writes in place, so a
  // published file never changes under its clients (a changed package is a
  // new file). A file from elsewhere (a local repository) is the user's to
  // change, and is copied.
  const fs::path work = ResolvedPath(m_intermediateFolder);
  const fs::path source = ResolvedPath(localFile);
  if (PathIsInside(work.c_str(), source.c_str()) && LinkFileReplacing(source.string(), destination))
    return InPlace::kNo;
  CopyFileReplacing(localFile, destination);
  return InPlace::kNo;
}

void CRepositoryMirrorCreator::ShareWithOutput(const std::string& localFile, const std::string& published) {
  // The work folder's copy becomes a second name of the published file, so
  // that later reruns find the very file in place and compare no bytes. Only
  // for files of the work folder, on the same disk; where no link can be
  // made (another disk, a file of another user) the next run compares again.
  const fs::path work = ResolvedPath(m_intermediateFolder);
  const fs::path source = ResolvedPath(localFile);
  if (!PathIsInside(work.c_str(), source.c_str())) return;
  const std::string aside = LinkAsideName(source.string());
  if (OsPathLink(published.c_str(), aside.c_str()) != 0) return;
  std::error_code error;
  if (std::rename(aside.c_str(), source.c_str()) != 0) fs::remove(aside, error);
}

bool CRepositoryMirrorCreator::LinkFileReplacing(const std::string& source, const std::string& destination) {
  // The link takes a random name beside the destination first: a fixed one
  // could be a file of the tree itself, staged already and lost here. A name
  // that is taken fails the link, and the file is copied instead.
  const std::string aside = LinkAsideName(destination);
  std::error_code error;
  if (OsPathLink(source.c_str(), aside.c_str()) != 0) return false;
  // The one file is published: readable by all (the work folder keeps its own mode).
  const bool linked =
      OsSetFileMode(aside.c_str(), kPublishedFileMode) == 0 && std::rename(aside.c_str(), destination.c_str()) == 0;
  // Renaming onto a name of the same file (a file staged twice) changes
  // nothing and leaves the aside name behind.
  fs::remove(aside, error);
  return linked;
}

void CRepositoryMirrorCreator::CopyFileReplacing(const std::string& source, const std::string& destination) {
  // Written beside the destination and renamed over it: a reader of the tree
  // sees the earlier file or the whole new one. The copy keeps the cause of
  // a failed write, so that a full disk is named as such.
  const std::string text = "Unable to copy file " + ShownText(source) + " to " + ShownText(destination);
  if (const int code = CopyFileAside(source, destination, kPublishedFileMode); code != 0)
    ThrowWriteFailure(text + " Error:" + ErrnoText(code), code, kOutputFolderWords, m_outputFolder);
}

std::string CRepositoryMirrorCreator::GetCachedETag(const std::string& url) const {
  const auto found = m_downloadCache.find(url);
  return found == m_downloadCache.end() ? std::string() : found->second.etag;
}

std::string CRepositoryMirrorCreator::CachedLocalFile(const std::string& url) const {
  const auto found = m_downloadCache.find(url);
  if (found == m_downloadCache.end()) throw std::runtime_error("Missing caching data for url: " + ShownUrl(url));
  return found->second.localFile;
}

std::string CRepositoryMirrorCreator::GetOutputPath(const std::string& relativePath) const {
  // Local folders are used as the user named them, whatever their bytes.
  return (fs::path(m_stagingFolder) / relativePath).string();
}

// ---- Metadata files --------------------------------------------------------

bool CRepositoryMirrorCreator::DownloadDocument(IGetFile& client, const std::string& url, std::string& etag,
                                                std::string& content, bool checkSignature) {
  const std::string relative = RepositoryRelativePath(BaseUrl(), url);
  etag = GetCachedETag(url);
  DownloadFileWithCache(client, url, etag, relative, content, checkSignature);
  // What the metadata processors fetch names other files (packages, licence
  // texts, further documents), which a client must find once it reads it.
  if (m_publisher) m_publisher->NoteDocument(relative);
  // Only signed documents are metadata; the others are licences and changelogs.
  if (checkSignature) ++m_metadataDocuments;
  return true;
}

void CRepositoryMirrorCreator::DownloadFileWithCache(IGetFile& client, const std::string& url, std::string& etag,
                                                     const std::string& relativePath, std::string& content,
                                                     bool checkSignature) {
  std::string received;
  ResponseHeaders headers;
  const bool downloaded = m_repository->DownloadWithETag(client, url, etag, received, headers);
  const std::string intermediateFile = (fs::path(m_intermediateFolder) / relativePath).string();

  if (downloaded) {
    // Nothing is written before the content passed its check.
    if (checkSignature)
      CRepository::VerifyFileContentSignature(received, content);
    else
      content = received;
    if (m_logger) m_logger->debug("Write file: {}", ShownText(GetOutputPath(relativePath)));
    MakeWayInWorkFolder(relativePath);
    WriteFileCreatingDirectories(intermediateFile, received, m_intermediateFolder);
    StageFile(intermediateFile, relativePath);
    const auto found = headers.find("ETag");
    if (found != headers.end()) m_downloadCache[url] = DownloadCacheEntry{found->second, intermediateFile};
  } else {
    // Not modified: the copy kept from the last run is the content, for
    // signed and unsigned files alike.
    const std::string kept = ReadWholeFile(intermediateFile);
    if (checkSignature) {
      try {
        CRepository::VerifyFileContentSignature(kept, content);
      } catch (const std::exception&) {
        fs::remove(intermediateFile);
        m_downloadCache.erase(url);
        SaveDownloadCache();
        throw;
      }
    } else {
      content = kept;
    }
    StageFile(CachedLocalFile(url), relativePath);
  }
  SaveDownloadCache();
}

}  // namespace Skerry
