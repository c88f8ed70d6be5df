// CRepositoryPublisher: the output folder check, the staging folder of a run, and publishing it inside the output folder.
#include "skerry/repository/offline/repository_publisher.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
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

// Removes `path` with everything below it, without ever crossing into
// another file system: a mount point met on the way stays, with what it
// holds and the folders that lead to it. False when something stayed so, or
// (with `error` set) when a removal failed.
bool RemoveWithinFileSystem(const fs::path& path, std::error_code& error) {
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) {
    error.clear();
    return true;
  }
  if (error) return false;
  if (fs::is_directory(status)) {
    if (OsPathIsMountRoot(path.c_str()) == 1) return false;
    std::vector<fs::path> children;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) children.push_back(entry.path());
    if (error) return false;
    bool whole = true;
    for (const fs::path& child : children) {
      whole = RemoveWithinFileSystem(child, error) && whole;
      if (error) return false;
    }
    if (!whole) return false;
  }
  fs::remove(path, error);
  return !error;
}

// Removes a staging folder, its marker last: a folder that cannot go whole
// (a file system mounted in it) stays known as a staging folder, and the
// next run tries again. The error says what stayed.
void RemoveStagingFolder(const fs::path& staging, std::error_code& error) {
  std::vector<fs::path> children;
  for (const fs::directory_entry& entry : fs::directory_iterator(staging, error))
    if (entry.path().filename() != kStagingMarkerName) children.push_back(entry.path());
  if (error) {
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return;
  }
  bool whole = true;
  for (const fs::path& child : children) {
    whole = RemoveWithinFileSystem(child, error) && whole;
    if (error) return;
  }
  if (whole) whole = RemoveWithinFileSystem(staging, error);
  if (!whole && !error) error = std::make_error_code(std::errc::device_or_resource_busy);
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
    RemoveStagingFolder(folder, ignored);
  }
  LiveStagingFolders().clear();
  // The lock files beside the folders go too; the locks go with the process.
  RemoveRunLockFilesForExit();
  return TreePublished();
}

CRepositoryPublisher::CRepositoryPublisher(std::string outputFolder, std::shared_ptr<spdlog::logger> logger)
    : m_outputFolder(std::move(outputFolder)),
      m_logger(std::move(logger)),
      m_operations{SystemRename} {}

CRepositoryPublisher::~CRepositoryPublisher() {
  Abandon();
  // The output's lock goes last: until then the staging folder is this run's.
  m_otherOutputLock.reset();
  m_outputLock.reset();
}

void CRepositoryPublisher::SetOperations(Operations operations) {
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
  const fs::path beside = BesideLockFile(output);
  const auto inUse = [&] {
    m_otherOutputLock.reset();
    m_outputLock.reset();
    throw std::runtime_error("The output directory '" + ShownText(m_outputFolder) + "' is in use by another run");
  };
  std::error_code error;
  int code = 0;
  if (!fs::exists(fs::symlink_status(output, error))) {
    // A new output: the tree is renamed into its place, so its parent must
    // exist, and the lock lies there. Readable by all, so that a run of a
    // user who cannot write the parent can still ask.
    fs::create_directories(output.parent_path(), error);
    ThrowOnError(error, "create the output directory", output.parent_path(), m_outputFolder);
    switch (CRunLock::Take(beside, CRunLock::Kind::kCreate, 0644u, true, &m_outputLock, &code)) {
      case CRunLock::Outcome::kTaken: return;
      case CRunLock::Outcome::kBusy: inUse(); break;
      default: Fail("lock the output directory with", beside, code, m_outputFolder);
    }
  }
  // An existing output stays in place, so the lock file inside it is one
  // file under every name of the folder: a link, a bind mount, the folder
  // behind one. Closed to others, so a web server serving the output does not
  // serve it.
  const fs::path inside = output / kLockFileName;
  switch (CRunLock::Take(inside, CRunLock::Kind::kCreate, 0600u, true, &m_outputLock, &code)) {
    case CRunLock::Outcome::kTaken: break;
    case CRunLock::Outcome::kBusy: inUse(); break;
    default: Fail("lock the output directory with", inside, code, m_outputFolder);
  }
  // A run that began before the folder was there holds the lock beside it.
  // Asked only now that our own lock is held: of two runs that each take
  // their own place, the later one to ask finds the other's lock. One that
  // nobody holds is a killed run's, and goes with this run; one this user
  // cannot write is only asked.
  CRunLock::Outcome other =
      CRunLock::Take(beside, CRunLock::Kind::kExisting, std::nullopt, true, &m_otherOutputLock, &code);
  if (other == CRunLock::Outcome::kFailed)
    other = CRunLock::Take(beside, CRunLock::Kind::kProbe, std::nullopt, false, &m_otherOutputLock, &code);
  if (other == CRunLock::Outcome::kBusy) inUse();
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
      RemoveStagingFolder(entry.path(), removal);
      if (removal && m_logger)
        m_logger->warn("Unable to remove '{}' Error:{}", ShownText(entry.path().string()), removal.message());
    }
    error.clear();
  }

  // An existing output takes the new tree inside, staged there on its own
  // disk; a new one is staged beside its place.
  m_inside = fs::exists(fs::symlink_status(output, error));
  const std::string suffix = RandomHexName("%%%%%%%%");
  const fs::path staging =
      m_inside ? output / (InsidePrefix() + suffix) : parent / (BesidePrefix(output) + suffix);
  m_stagingLock = MakeStagingFolder(staging, m_outputFolder);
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

void CRepositoryPublisher::NoteDocument(const std::string& relativePath) {
  m_documents.emplace(fs::path(relativePath).lexically_normal().string(), m_documents.size());
}

void CRepositoryPublisher::NotePlainFile(const std::string& relativePath) {
  m_plainFiles.insert(fs::path(relativePath).lexically_normal().string());
}

void CRepositoryPublisher::Publish() {
  if (m_staging.empty()) throw std::runtime_error("CRepositoryPublisher: nothing was staged");
  // Signals wait until the tree is published whole.
  {
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    CheckOwnStaging();
    const fs::path output = CanonicalFolder(m_outputFolder);
    std::error_code error;
    if (!m_inside && !fs::exists(fs::symlink_status(output, error))) {
      if (m_operations.rename(m_tree.c_str(), output.c_str()) != 0)
        Fail("rename the new repository into", output, errno, m_outputFolder);
    } else {
      PublishInside();
    }
    TreePublished() = true;
  }
  // The staging folder now holds what was left of the new tree.
  Abandon();
}

void CRepositoryPublisher::PublishInside() {
  const fs::path output = CanonicalFolder(m_outputFolder);
  const fs::path tree = m_tree;
  std::error_code error;

  // The new tree's folders and files, by relative name.
  std::set<fs::path> published;
  std::vector<fs::path> folders;
  std::vector<fs::path> files;
  std::vector<fs::path> documents;
  for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path name = it->path().lexically_relative(tree);
    published.insert(name);
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind))
      folders.push_back(name);
    else
      (m_documents.count(name.string()) != 0 && m_plainFiles.count(name.string()) == 0 ? documents : files)
          .push_back(name);
  }
  ThrowOnError(error, "read the staging folder", tree, m_outputFolder);
  std::sort(files.begin(), files.end());
  // A document is fetched before the files it names, so the later one goes first.
  std::sort(documents.begin(), documents.end(), [this](const fs::path& a, const fs::path& b) {
    return m_documents.at(a.string()) > m_documents.at(b.string());
  });

  // The first entry on the way to `name` that the new tree has as another
  // kind of entry: anything but a folder where it has a folder, anything but
  // a plain file where it has a file. Folders of the output met on the way
  // stay as they are (inode, owner, mode, attributes).
  std::set<fs::path> folderOnTheWay;
  const auto inTheWay = [&](const fs::path& name, bool isFolder) -> std::optional<fs::path> {
    std::error_code unknown;
    fs::path at;
    for (const fs::path& part : isFolder ? name : name.parent_path()) {
      at /= part;
      if (folderOnTheWay.count(at) != 0) continue;
      const fs::file_status status = fs::symlink_status(output / at, unknown);
      if (!fs::exists(status)) return std::nullopt;  // made on the way
      if (!fs::is_directory(status)) return at;
      folderOnTheWay.insert(at);
    }
    if (isFolder) return std::nullopt;
    const fs::file_status status = fs::symlink_status(output / name, unknown);
    if (!fs::exists(status) || fs::is_regular_file(status)) return std::nullopt;
    return name;
  };
  // An entry of the other kind can only give way by going; a file system
  // mounted there cannot.
  const auto clear = [&](const fs::path& name) {
    const fs::path path = output / name;
    if (!RemoveWithinFileSystem(path, error) && !error) error = std::make_error_code(std::errc::device_or_resource_busy);
    ThrowOnError(error, "remove the replaced entry", path, m_outputFolder);
  };
  const auto makeFolders = [&](const fs::path& name) {
    fs::path at;
    for (const fs::path& part : name) {
      at /= part;
      if (folderOnTheWay.count(at) != 0) continue;
      if (fs::create_directory(output / at, error)) fs::permissions(output / at, kPublishedFolderPerms, error);
      ThrowOnError(error, "create the directory", output / at, m_outputFolder);
      folderOnTheWay.insert(at);
    }
  };
  const auto move = [&](const fs::path& name) {
    const fs::path from = tree / name;
    const fs::path to = output / name;
    if (m_operations.rename(from.c_str(), to.c_str()) == 0) return;
    const int code = errno;
    // A file system mounted inside the output (a bigger disk for part of
    // the tree) is reached by no rename: the file is copied beside its
    // target there and renamed over it.
    if (code != EXDEV) Fail("rename the new file into", to, code, m_outputFolder);
    if (const int copied = CopyFileAside(from.string(), to.string(), kPublishedFileMode); copied != 0)
      Fail("copy the new file into", to, copied, m_outputFolder);
  };
  const auto place = [&](const fs::path& name, bool isFolder) {
    while (const std::optional<fs::path> other = inTheWay(name, isFolder)) clear(*other);
    makeFolders(isFolder ? name : name.parent_path());
    if (!isFolder) move(name);
  };

  // Every file that no document is, each in place before anything old goes:
  // a rename that cannot be done at all fails while the old tree is whole.
  // One whose way an entry of the other kind blocks (a file that became a
  // folder, or the other way round) waits for the rest.
  std::vector<std::pair<fs::path, bool>> waiting;
  for (const fs::path& name : files) {
    if (inTheWay(name, false)) {
      waiting.emplace_back(name, false);
      continue;
    }
    makeFolders(name.parent_path());
    move(name);
  }
  for (const fs::path& name : folders) {
    if (inTheWay(name, true))
      waiting.emplace_back(name, true);
    else
      makeFolders(name);
  }
  for (const auto& [name, isFolder] : waiting) place(name, isFolder);
  // The documents after every file they may name.
  for (const fs::path& name : documents) place(name, false);

  // What the new tree no longer holds goes last. A file system mounted
  // inside the output stays mounted where it is, with its lost+found: only
  // what the new tree lacks goes from it. The staging folders at the top
  // are the runs' own.
  const std::string ownName = fs::path(m_staging).filename().string();
  std::vector<fs::path> obsolete;
  for (auto it = fs::recursive_directory_iterator(output, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    const std::string leaf = path.filename().string();
    const bool kept =
        it.depth() == 0 ? leaf == ownName || IsKeptTopEntry(leaf) ||
                              (StartsWith(leaf, InsidePrefix()) && IsMarkedStaging(path))
                        : leaf == kLostAndFoundName && OsPathIsMountRoot(path.parent_path().c_str()) == 1;
    if (kept) {
      it.disable_recursion_pending();
      continue;
    }
    if (published.count(path.lexically_relative(output)) != 0) continue;
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind) && OsPathIsMountRoot(path.c_str()) == 1) continue;
    obsolete.push_back(path);
    it.disable_recursion_pending();
  }
  ThrowOnError(error, "read the output directory", output, m_outputFolder);
  for (const fs::path& path : obsolete) {
    if (!RemoveWithinFileSystem(path, error) && !error && m_logger)
      m_logger->info("Keeping '{}': a file system is mounted below it", ShownText(path.string()));
    ThrowOnError(error, "remove the obsolete entry", path, m_outputFolder);
  }
}

void CRepositoryPublisher::Abandon() noexcept {
  if (m_staging.empty()) return;
  std::error_code error;
  // A folder that is no longer this run's is not this run's to remove.
  if (OwnsStaging()) RemoveStagingFolder(m_staging, error);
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
