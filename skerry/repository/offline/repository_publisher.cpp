// CRepositoryPublisher: the output folder check, the staging folder of a run, and publishing it by exchange or entry by entry.
#include "skerry/repository/offline/repository_publisher.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "skerry/repository/offline/local_files.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/product_id_static_info.h"
#include "skerry/repository/offline/disk_full.h"
#include "skerry/repository/offline/download_cache_files.h"
#include "skerry/repository/offline/run_lock.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

constexpr char kLockSuffix[] = ".skerry-lock";
constexpr char kPendingMarkerSuffix[] = ".new";
constexpr char kTreeName[] = "tree";
constexpr char kMarkerText[] = "skerry repository staging folder\n";
constexpr fs::perms kPublishedFolderPerms = fs::perms(0755);

// The staging folders of this process that are neither published nor
// abandoned, for the signal side.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& LiveStagingFolders() {
  static std::set<std::string> folders;
  return folders;
}
// Whether the latest run of this process published its tree (under the write lock).
bool& TreePublished() {
  static bool published = false;
  return published;
}

int SystemRename(const char* from, const char* to) { return std::rename(from, to); }

std::string ErrnoText(int code) { return std::strerror(code); }

// "Unable to <operation> '<path>' Error:<cause>". Everything the publisher
// writes lies on the disk of the output folder (or of its parent, for a new
// output), so a full disk is said in words naming the output folder.
[[noreturn]] void Fail(const std::string& operation, const std::string& path, int code, const std::string& output) {
  ThrowWriteFailure("Unable to " + operation + " '" + ShownText(path) + "' Error:" + ErrnoText(code), code,
                    "output directory", output);
}

void ThrowOnError(const std::error_code& error, const std::string& operation, const std::string& path,
                  const std::string& output) {
  if (error) Fail(operation, path, error.value(), output);
}

// The folder as an absolute path with links, "." and ".." resolved as far as
// it exists, without a trailing separator.
fs::path CanonicalFolder(const std::string& folder) {
  fs::path path = fs::weakly_canonical(fs::absolute(folder));
  if (path.has_parent_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// Where a link that leads to nothing ends: its own target when that is
// missing, else the missing path that the last link of its chain names.
std::string MissingTarget(const fs::path& link) {
  std::error_code error;
  const fs::path first = fs::read_symlink(link, error);
  fs::path at = link;
  fs::path target = first;
  for (int hop = 0; !error && hop < 40; ++hop) {
    const fs::path next = target.is_absolute() ? target : at.parent_path() / target;
    if (!fs::is_symlink(fs::symlink_status(next, error)))
      return hop == 0 ? first.string() : next.lexically_normal().string();
    at = next;
    target = fs::read_symlink(at, error);
  }
  return first.string();
}

// Why the absolute path `named` reaches neither a folder nor a place where
// one can be made: a symbolic link on it (or at its end) that runs into a
// loop or leads to nothing. Empty when no link on it does.
std::string BrokenLinkOnPath(const fs::path& named) {
  fs::path prefix;
  for (const fs::path& part : named) {
    prefix /= part;
    std::error_code error;
    const fs::file_status own = fs::symlink_status(prefix, error);
    // Missing from here on (a new output), or not ours to judge: the other checks say it.
    if (!fs::exists(own)) return {};
    if (!fs::is_symlink(own)) continue;
    (void)fs::status(prefix, error);
    const std::string where = prefix == named ? "it is" : "'" + ShownText(prefix.string()) + "' on its path is";
    if (error == std::errc::too_many_symbolic_link_levels) return where + " a loop of symbolic links";
    if (error == std::errc::no_such_file_or_directory)
      return where + " a symbolic link to '" + ShownText(MissingTarget(prefix)) + "', which does not exist";
  }
  return {};
}

bool IsInside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The names of staging folders inside the output folder, and beside it.
std::string InsidePrefix() { return kStagingInfix; }
std::string BesidePrefix(const fs::path& output) {
  std::string prefix(1, '.');
  prefix += output.filename().string();
  prefix += kStagingInfix;
  return prefix;
}

// The output's lock file beside it.
fs::path BesideLockFile(const fs::path& output) {
  std::string name(1, '.');
  name += output.filename().string();
  name += kLockSuffix;
  return output.parent_path() / name;
}

// Entries at the output's top that belong to neither tree: a fresh file
// system's lost+found, and a run's lock file.
bool IsKeptTopEntry(const std::string& name) { return name == kLostAndFoundName || name == kLockFileName; }

// The reasons a parent folder cannot take the lock file beside the output.
bool IsUnwritableCode(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// A staging folder is known by its name and by the marker a run wrote into
// it; a folder with only the name is someone else's and stays.
bool IsMarkedStaging(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
  return fs::is_regular_file(fs::symlink_status(folder / kStagingMarkerName, error));
}

// What a repository run writes at the top of its output: the version-1 index,
// the package list, and the first folder of every version-3 document path.
const std::set<std::string>& RepositoryTopNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> top = {"info.meta", kPackageListFileName};
    for (const ApplicationRow& row : Applications()) {
      const std::string path = Orm::Common::Repository::AppIdToMetadataPath(std::string(row.identifier));
      top.insert(path.substr(0, path.find('/')));
    }
    return top;
  }();
  return names;
}

dev_t DeviceOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_dev : static_cast<dev_t>(-1);
}

// Makes the staging folder with its marker, which the returned lock holds for
// the run's length.
std::unique_ptr<CRunLock> MakeStagingFolder(const fs::path& staging, const std::string& output) {
  std::error_code error;
  if (!fs::create_directory(staging, error) && !error) error = std::make_error_code(std::errc::file_exists);
  ThrowOnError(error, "create the staging folder", staging, output);
  // Closed to everyone else: a web server that serves the output folder must
  // not serve a half-built tree staged inside it.
  fs::permissions(staging, fs::perms::owner_all, error);
  if (error) {
    const int code = error.value();
    fs::remove_all(staging, error);
    Fail("create the staging folder", staging, code, output);
  }
  // Marked before anything else lands in it, so a killed run's folder is
  // always known; the marker is locked before it takes its name, so no other
  // run ever finds this folder marked and not held.
  const fs::path marker = staging / kStagingMarkerName;
  const fs::path pending = marker.string() + kPendingMarkerSuffix;
  std::unique_ptr<CRunLock> lock;
  int markerError = 0;
  if (CRunLock::Take(pending, CRunLock::Kind::kNew, std::nullopt, false, &lock, &markerError) ==
      CRunLock::Outcome::kTaken) {
    markerError = lock->Write(std::string(kMarkerText, sizeof kMarkerText - 1));
    if (markerError == 0 && OsFileMove(pending.c_str(), marker.c_str(), 0) != 0) markerError = errno;
  } else if (markerError == 0) {
    markerError = EAGAIN;
  }
  if (markerError != 0) {
    lock.reset();
    fs::remove_all(staging, error);
    Fail("write the marker of the staging folder", staging, markerError, output);
  }
  lock->Renamed(marker);
  fs::create_directory(staging / kTreeName, error);
  if (!error) fs::permissions(staging / kTreeName, kPublishedFolderPerms, error);
  if (error) {
    const int code = error.value();
    fs::remove_all(staging, error);
    Fail("create the staging folder", staging / kTreeName, code, output);
  }
  return lock;
}

}  // namespace

std::unique_lock<std::mutex> StagingWriteLock() { return std::unique_lock<std::mutex>(WriteMutex()); }

bool RemoveStagingFoldersForExit() {
  WriteMutex().lock();  // kept: the process ends with no run writing any more
  for (const std::string& folder : LiveStagingFolders()) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  LiveStagingFolders().clear();
  // The lock files beside the folders go too; the locks go with the process.
  RemoveRunLockFilesForExit();
  return TreePublished();
}

CRepositoryPublisher::CRepositoryPublisher(std::string outputFolder, std::shared_ptr<spdlog::logger> logger)
    : m_outputFolder(std::move(outputFolder)),
      m_logger(std::move(logger)),
      m_operations{OsPathExchange, SystemRename} {}

CRepositoryPublisher::~CRepositoryPublisher() {
  Abandon();
  // The output's lock goes last: until then the staging folder is this run's.
  m_otherOutputLock.reset();
  m_outputLock.reset();
  m_folderLock.reset();
}

void CRepositoryPublisher::FolderLockRelease::operator()(OsDirectoryLock* lock) const { (void)OsUnlockDirectory(lock); }

void CRepositoryPublisher::SetOperations(Operations operations) {
  m_operations.exchange = operations.exchange ? std::move(operations.exchange) : OsPathExchange;
  m_operations.rename = operations.rename ? std::move(operations.rename) : SystemRename;
}

void CRepositoryPublisher::CheckOutputFolder(const std::string& intermediateFolder) const {
  if (m_outputFolder.empty()) throw std::runtime_error("Refused output directory: none was given");
  const auto refuse = [&](const std::string& reason) {
    throw std::runtime_error("Refused output directory '" + ShownText(m_outputFolder) + "': " + reason);
  };
  // A link to nothing would be taken for a missing output (the new tree would
  // replace the link instead of landing where it points), and one on the way
  // would fail later in words of the library: each is said here, in ours.
  fs::path named = fs::absolute(m_outputFolder);
  while (named.has_parent_path() && named != named.root_path() && named.filename().empty())
    named = named.parent_path();
  if (const std::string broken = BrokenLinkOnPath(named); !broken.empty()) refuse(broken);

  const fs::path output = CanonicalFolder(m_outputFolder);
  const fs::path intermediate = CanonicalFolder(intermediateFolder);
  // Whatever the output folder holds is replaced by the run's tree: it must
  // not be a folder that holds the system, the run's own downloads, or files
  // some other program put there.
  if (output == output.root_path()) refuse("it is the root folder");
  if (output == intermediate) refuse("it is the intermediate directory");
  if (IsInside(intermediate, output)) refuse("it contains the intermediate directory");

  std::error_code error;
  const fs::file_status status = fs::status(output, error);
  if (error && error != std::errc::no_such_file_or_directory) refuse(error.message());
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status)) refuse("it is not a directory");
  bool holdsSomething = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(output, error)) {
    const std::string name = entry.path().filename().string();
    if (RepositoryTopNames().count(name) != 0) return;
    if (IsKeptTopEntry(name)) continue;
    if (StartsWith(name, InsidePrefix()) && IsMarkedStaging(entry.path())) continue;
    holdsSomething = true;
  }
  if (error) refuse(error.message());
  if (holdsSomething) refuse("it is not empty and holds no repository written by this program");
}

void CRepositoryPublisher::LockOutput() {
  if (m_outputLock) return;
  const fs::path output = CanonicalFolder(m_outputFolder);
  const fs::path parent = output.parent_path();
  const fs::path beside = BesideLockFile(output);
  const fs::path inside = output / kLockFileName;
  const auto inUse = [&] {
    m_otherOutputLock.reset();
    m_outputLock.reset();
    m_folderLock.reset();
    throw std::runtime_error("The output directory '" + ShownText(m_outputFolder) + "' is in use by another run");
  };
  std::error_code error;
  const bool outputExists = fs::exists(fs::symlink_status(output, error));
  if (!outputExists) {
    // The new tree is renamed into the output's place; its parent must exist.
    fs::create_directories(parent, error);
    ThrowOnError(error, "create the output directory", parent, m_outputFolder);
  } else {
    // A run that names the folder through a bind mount keeps its lock file
    // inside it, one that names the folder behind the mount beside that:
    // either may miss the other's file, but both meet on the folder itself,
    // which every name of it shows. A file system that cannot lock folders
    // keeps the lock files alone, as before. (A folder that does not exist
    // yet is shown by no mount.)
    OsDirectoryLock* folderLock = OsLockDirectory(output.c_str());
    if (folderLock == nullptr && OsGetLastError() == kOsErrTimedOut) inUse();
    m_folderLock.reset(folderLock);
  }

  // A mount point (a bind mount of a folder of the same file system too) is
  // reached from beside it by no rename, and its folder may be named through
  // another mount, whose parent holds no lock of ours: its lock lies inside.
  const bool mountRoot = outputExists && OsPathIsMountRoot(output.c_str()) == 1;
  int code = 0;
  if (!mountRoot) {
    // Beside the output the lock file is never part of a tree, never served,
    // and stays where it is when the output folder is exchanged. Readable by
    // all, so that a run of a user who cannot write the parent can still ask.
    const CRunLock::Outcome besideOutcome =
        CRunLock::Take(beside, CRunLock::Kind::kCreate, 0644u, true, &m_outputLock, &code);
    if (besideOutcome == CRunLock::Outcome::kBusy) inUse();
    if (besideOutcome == CRunLock::Outcome::kTaken) {
      // A run that could not write the parent, or that named the folder
      // through a mount, holds its lock inside the output.
      if (outputExists && CRunLock::Take(inside, CRunLock::Kind::kProbe, std::nullopt, true, &m_otherOutputLock,
                                         &code) == CRunLock::Outcome::kBusy)
        inUse();
      return;
    }
    if (!outputExists || !IsUnwritableCode(code))
      Fail("lock the output directory with", beside, code, m_outputFolder);
  }
  // A mount point, or a parent this user cannot write (a service account's
  // output below a system folder): the lock file lies inside the output, and
  // the output is then published file by file, so that it stays in place.
  // Closed to others, so a web server serving the output does not serve it.
  switch (CRunLock::Take(inside, CRunLock::Kind::kCreate, 0600u, true, &m_outputLock, &code)) {
    case CRunLock::Outcome::kTaken: break;
    case CRunLock::Outcome::kBusy: inUse(); break;
    default: Fail("lock the output directory with", inside, code, m_outputFolder);
  }
  m_lockInside = true;
  // Asked only now that our own lock is held: of two runs that each take
  // their own place, the later one to ask finds the other's lock.
  if (CRunLock::Take(beside, CRunLock::Kind::kProbe, std::nullopt, false, &m_otherOutputLock, &code) ==
      CRunLock::Outcome::kBusy)
    inUse();
}

bool CRepositoryPublisher::OutputLockMakesNoFolder() const {
  const fs::path output = CanonicalFolder(m_outputFolder);
  std::error_code error;
  return fs::exists(fs::symlink_status(output, error)) || fs::exists(fs::status(output.parent_path(), error));
}

std::string CRepositoryPublisher::BeginStaging() {
  // No other run of this output sweeps or publishes from here on.
  LockOutput();
  const fs::path output = CanonicalFolder(m_outputFolder);
  const fs::path parent = output.parent_path();
  std::error_code error;

  // Folders that a killed run left, here or inside the output folder. A
  // folder whose marker is still locked belongs to a live run (of this output
  // under another name, such as a bind mount) and stays.
  for (const auto& [folder, prefix] : {std::pair{parent, BesidePrefix(output)}, std::pair{output, InsidePrefix()}}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      if (!StartsWith(entry.path().filename().string(), prefix) || !IsMarkedStaging(entry.path())) continue;
      std::unique_ptr<CRunLock> held;
      int code = 0;
      const CRunLock::Outcome outcome = CRunLock::Take(entry.path() / kStagingMarkerName,
                                                       CRunLock::Kind::kExisting, std::nullopt, false, &held, &code);
      if (outcome == CRunLock::Outcome::kBusy) {
        if (m_logger)
          m_logger->info("Keeping the staging folder of a run in progress: {}", ShownText(entry.path().string()));
        continue;
      }
      if (outcome != CRunLock::Outcome::kTaken) {
        if (outcome == CRunLock::Outcome::kFailed && m_logger)
          m_logger->warn("Unable to tell whether the staging folder '{}' is in use Error:{}",
                         ShownText(entry.path().string()), ErrnoText(code));
        continue;
      }
      if (m_logger) m_logger->info("Removing the staging folder of an earlier run: {}", ShownText(entry.path().string()));
      std::error_code removal;
      fs::remove_all(entry.path(), removal);
      if (removal && m_logger)
        m_logger->warn("Unable to remove '{}' Error:{}", ShownText(entry.path().string()), removal.message());
    }
    error.clear();
  }

  const bool outputExists = fs::exists(fs::symlink_status(output, error));
  const std::string suffix = RandomHexName("%%%%%%%%");
  fs::path staging = parent / (BesidePrefix(output) + suffix);
  m_inside = m_lockInside;
  if (!m_inside) {
    try {
      m_stagingLock = MakeStagingFolder(staging, m_outputFolder);
      // A folder on another device than its parent (a file system's own
      // subvolume) cannot be reached by renames from beside it either.
      if (outputExists && DeviceOf(staging) != DeviceOf(output)) {
        fs::remove_all(staging, error);
        m_stagingLock.reset();
        m_inside = true;
      }
    } catch (const std::runtime_error&) {
      // A parent the user cannot write (a service account's folder below a
      // system folder) or another file system: the output's own folder serves.
      if (!outputExists) throw;
      m_inside = true;
    }
  }
  if (m_inside) {
    staging = output / (InsidePrefix() + suffix);
    m_stagingLock = MakeStagingFolder(staging, m_outputFolder);
  }
  m_staging = staging.string();
  m_tree = (staging / kTreeName).string();
  {
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    LiveStagingFolders().insert(m_staging);
    TreePublished() = false;
  }
  return m_tree;
}

bool CRepositoryPublisher::OwnsStaging() const {
  return !m_staging.empty() && m_stagingLock &&
         m_stagingLock->IsAt((fs::path(m_staging) / kStagingMarkerName).string());
}

void CRepositoryPublisher::CheckOwnStaging() const {
  if (m_staging.empty()) throw std::runtime_error("CRepositoryPublisher: nothing was staged");
  std::error_code error;
  if (!OwnsStaging() || !fs::is_directory(fs::symlink_status(m_tree, error)))
    throw StagingLostError("The staging folder '" + ShownText(m_staging) +
                           "' of this run was removed or replaced: nothing of it is published");
}

void CRepositoryPublisher::Publish() {
  if (m_staging.empty()) throw std::runtime_error("CRepositoryPublisher: nothing was staged");
  // Signals wait until the tree is published whole.
  {
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    CheckOwnStaging();
    const fs::path output = CanonicalFolder(m_outputFolder);
    std::error_code error;
    // lost+found must stay where it is (fsck finds it there), so an output
    // that holds it takes the new tree file by file.
    const bool keepsLostAndFound = fs::exists(fs::symlink_status(output / kLostAndFoundName, error));
    if (!m_inside && !fs::exists(fs::symlink_status(output, error))) {
      if (m_operations.rename(m_tree.c_str(), output.c_str()) != 0)
        Fail("rename the new repository into", output, errno, m_outputFolder);
    } else if (m_inside || keepsLostAndFound || m_operations.exchange(m_tree.c_str(), output.c_str()) != 0) {
      if (!m_inside && !keepsLostAndFound && m_logger)
        m_logger->info("The output directory cannot be exchanged in one step ({}): publishing file by file",
                       ErrnoText(errno));
      PublishEntryByEntry();
    }
    TreePublished() = true;
  }
  // The staging folder now holds the previous tree, or what was left of the new one.
  Abandon();
}

void CRepositoryPublisher::PublishEntryByEntry() {
  const fs::path output = CanonicalFolder(m_outputFolder);
  const fs::path tree = m_tree;
  const std::string ownName = fs::path(m_staging).filename().string();
  std::set<fs::path> published;
  std::error_code error;

  // Every new entry is in place before any old one goes; a file is replaced
  // by a rename, so a reader sees the old file or the new one, whole. An old
  // entry of the other kind (a file that became a folder, or the other way
  // round) can only give way by going: that waits until every other new
  // entry is in, so that a rename that cannot be done at all (the staging
  // folder on another mount) fails before anything of the old tree went.
  std::vector<fs::path> pending = {fs::path()};
  std::vector<std::pair<fs::directory_entry, fs::path>> otherKind;
  const auto place = [&](const fs::directory_entry& entry, const fs::path& name, bool replace) {
    const fs::path target = output / name;
    const bool isFolder = entry.is_directory(error) && !entry.is_symlink(error);
    const fs::file_status old = fs::symlink_status(target, error);
    const bool oldIsFolder = fs::is_directory(old);
    if (fs::exists(old) && isFolder != oldIsFolder) {
      if (!replace) {
        otherKind.emplace_back(entry, name);
        return;
      }
      fs::remove_all(target, error);
      ThrowOnError(error, "remove the replaced entry", target, m_outputFolder);
    }
    if (isFolder) {
      if (!oldIsFolder) {
        fs::create_directory(target, error);
        if (!error) fs::permissions(target, kPublishedFolderPerms, error);
        ThrowOnError(error, "create the directory", target, m_outputFolder);
      }
      pending.push_back(name);
    } else if (m_operations.rename(entry.path().c_str(), target.c_str()) != 0) {
      Fail("rename the new file into", target, errno, m_outputFolder);
    }
  };
  const auto placePending = [&] {
    while (!pending.empty()) {
      const fs::path relative = pending.back();
      pending.pop_back();
      std::vector<fs::directory_entry> entries;
      for (const fs::directory_entry& entry : fs::directory_iterator(tree / relative, error))
        entries.push_back(entry);
      ThrowOnError(error, "read the staging folder", tree / relative, m_outputFolder);
      for (const fs::directory_entry& entry : entries) {
        const fs::path name = relative / entry.path().filename();
        published.insert(name);
        place(entry, name, false);
      }
    }
  };
  placePending();
  // Below a replacement folder everything is new: nothing there is of the
  // other kind, and the list does not grow.
  for (size_t i = 0; i < otherKind.size(); ++i) {
    const auto [entry, name] = otherKind[i];
    place(entry, name, true);
    placePending();
  }

  // What the new tree no longer holds goes last.
  std::vector<fs::path> obsolete;
  for (auto it = fs::recursive_directory_iterator(output, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path name = fs::relative(it->path(), output);
    if (it.depth() == 0 &&
        (it->path().filename() == ownName || IsKeptTopEntry(it->path().filename().string()))) {
      it.disable_recursion_pending();
      continue;
    }
    if (published.count(name) != 0) continue;
    obsolete.push_back(it->path());
    it.disable_recursion_pending();
  }
  ThrowOnError(error, "read the output directory", output, m_outputFolder);
  for (const fs::path& path : obsolete) {
    fs::remove_all(path, error);
    ThrowOnError(error, "remove the obsolete entry", path, m_outputFolder);
  }
}

void CRepositoryPublisher::Abandon() noexcept {
  if (m_staging.empty()) return;
  std::error_code error;
  // A folder that is no longer this run's is not this run's to remove.
  if (OwnsStaging()) fs::remove_all(m_staging, error);
  m_stagingLock.reset();
  if (error && m_logger) {
    try {
      m_logger->error("Unable to remove the staging folder '{}' Error:{}", ShownText(m_staging), error.message());
    } catch (...) {
    }
  }
  {
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    LiveStagingFolders().erase(m_staging);
  }
  m_staging.clear();
  m_tree.clear();
}

}  // namespace Skerry
