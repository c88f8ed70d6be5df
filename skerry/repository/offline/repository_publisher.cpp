// CRepositoryPublisher: the output folder check, the staging folder of a run, and publishing it inside the output folder.
#include "skerry/repository/offline/repository_publisher.h"

#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr mode_t kPublishedFolderMode = 0755;
constexpr char kKeptName[] = "kept";
// What a publish keeps of a replaced file beside it, on a disk mounted in the
// output that the staging folder is not on, until the new tree stands.
constexpr char kKeptBesidePattern[] = ".skerry-kept-%%%%%%%%%%%%";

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

// Gives a folder `mode`, keeping the setgid bit it took from its parent, so
// that an administrator's group reaches every folder a run makes below a
// folder with the bit. 0, or the errno.
int SetFolderMode(const fs::path& folder, mode_t mode) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  return ::chmod(folder.c_str(), mode | (info.st_mode & S_ISGID)) == 0 ? 0 : errno;
}

// The folder whose disk holds `path` of the output: the output folder, or a
// file system mounted inside it, which a full disk is named by.
fs::path DiskFolderOf(const fs::path& path, const fs::path& output) {
  for (fs::path at = path.parent_path(); at != output && IsInside(at, output) && at.has_relative_path();
       at = at.parent_path()) {
    if (OsPathIsMountRoot(at.c_str()) == 1) return at;
  }
  return output;
}

// True when both names are one file.
bool IsSameFile(const fs::path& first, const fs::path& second) {
  struct stat a {};
  struct stat b {};
  return ::lstat(first.c_str(), &a) == 0 && ::lstat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// True when `to` holds what `from` holds already: the same file, or a plain
// file of the same size and bytes (a copy on a disk mounted in the output, a
// document fetched again unchanged).
bool HoldsTheSameFile(const fs::path& from, const fs::path& to) {
  struct stat source {};
  struct stat target {};
  if (::stat(from.c_str(), &source) != 0 || ::lstat(to.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
    return false;
  if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return true;
  if (source.st_size != target.st_size) return false;
  const int a = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = a < 0 ? -1 : ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = a >= 0 && b >= 0;
  std::vector<char> left(256 * 1024);
  std::vector<char> right(left.size());
  while (same) {
    const ssize_t got = ::read(a, left.data(), left.size());
    if (got <= 0) {
      same = got == 0 && ::read(b, right.data(), 1) == 0;
      break;
    }
    ssize_t have = 0;
    while (have < got) {
      const ssize_t more = ::read(b, right.data() + have, static_cast<size_t>(got - have));
      if (more <= 0) break;
      have += more;
    }
    same = have == got && std::memcmp(left.data(), right.data(), static_cast<size_t>(got)) == 0;
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return same;
}

// True when a file system is mounted at `path` or anywhere below it.
bool HoldsAMount(const fs::path& path) {
  if (OsPathIsMountRoot(path.c_str()) == 1) return true;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(path, error))) return false;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind) && OsPathIsMountRoot(it->path().c_str()) == 1) return true;
  }
  return false;
}

// Publishes a staged tree inside an existing output folder, all or nothing:
// every change to the output is noted, and what the publish replaced is kept
// (a hard link in the staging folder, or beside its place on a disk mounted
// in the output), so that a failure before the last document is in puts the
// output back as it was, name for name and byte for byte. A file the output
// holds unchanged is left as it is.
class CInsidePublish {
 public:
  using Rename = std::function<int(const char*, const char*)>;

  CInsidePublish(fs::path output, fs::path tree, fs::path kept, const std::string& outputName, const Rename& rename,
                 std::shared_ptr<spdlog::logger> logger)
      : m_output(std::move(output)),
        m_tree(std::move(tree)),
        m_kept(std::move(kept)),
        m_outputName(outputName),
        m_rename(rename),
        m_logger(std::move(logger)) {}

  // Places the new tree; throws naming the path and the cause, after putting
  // back everything it changed.
  void PlaceTree(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                 const std::vector<fs::path>& documents) {
    try {
      std::error_code error;
      fs::create_directory(m_kept, error);
      ThrowOnError(error, "create the staging folder", m_kept, m_outputName);
      // Every file that no document is, then the folders; an entry whose
      // way an entry of the other kind blocks (a file that became a folder,
      // or the other way round) waits for the rest.
      std::vector<std::pair<fs::path, bool>> waiting;
      for (const fs::path& name : files) {
        if (InTheWay(name, false)) {
          waiting.emplace_back(name, false);
          continue;
        }
        MakeFolders(name.parent_path());
        PlaceFile(name);
      }
      for (const fs::path& name : folders) {
        if (InTheWay(name, true))
          waiting.emplace_back(name, true);
        else
          MakeFolders(name);
      }
      for (const auto& [name, isFolder] : waiting) Place(name, isFolder);
      // The documents after every file they may name.
      for (const fs::path& name : documents) Place(name, false);
    } catch (...) {
      PutBack();
      throw;
    }
  }

  // After the last document is in: the kept files beside their places go.
  // Returns a line for each that could not.
  std::vector<std::string> DropKeptBeside() {
    std::vector<std::string> failures;
    for (const fs::path& kept : m_keptBeside) {
      // A replaced file, or a folder that gave way to a file.
      std::error_code error;
      if (!RemoveWithinFileSystem(kept, error) && !error)
        error = std::make_error_code(std::errc::device_or_resource_busy);
      if (error)
        failures.push_back("Unable to remove the replaced entry kept at '" + ShownText(kept.string()) +
                           "' Error:" + error.message());
    }
    return failures;
  }

  size_t FilesLeftInPlace() const { return m_leftInPlace; }

 private:
  enum class Kind { kMadeFolder, kAdded, kReplaced, kMovedAside };
  struct Step {
    Kind kind;
    fs::path path;  // in the output
    fs::path kept;  // where the replaced file or the entry moved aside waits
  };

  [[noreturn]] void FailOnDisk(const std::string& operation, const fs::path& path, int code) const {
    const fs::path disk = DiskFolderOf(path, m_output);
    const std::string text = "Unable to " + operation + " '" + ShownText(path.string()) + "' Error:" + ErrnoText(code);
    if (disk == m_output) ThrowWriteFailure(text, code, "output directory", m_outputName);
    ThrowWriteFailure(text, code, "folder", disk.string());
  }

  // The first entry on the way to `name` that the new tree has as another
  // kind of entry: anything but a folder where it has a folder, anything but
  // a plain file where it has a file. Folders of the output met on the way
  // stay as they are (inode, owner, mode, attributes).
  std::optional<fs::path> InTheWay(const fs::path& name, bool isFolder) {
    std::error_code unknown;
    fs::path at;
    for (const fs::path& part : isFolder ? name : name.parent_path()) {
      at /= part;
      if (m_folderOnTheWay.count(at) != 0) continue;
      const fs::file_status status = fs::symlink_status(m_output / at, unknown);
      if (!fs::exists(status)) return std::nullopt;  // made on the way
      if (!fs::is_directory(status)) return at;
      m_folderOnTheWay.insert(at);
    }
    if (isFolder) return std::nullopt;
    const fs::file_status status = fs::symlink_status(m_output / name, unknown);
    if (!fs::exists(status) || fs::is_regular_file(status)) return std::nullopt;
    return name;
  }

  // A place for what `path` holds now until the new tree stands: in the
  // staging folder, or beside it on its own disk when it lies on another
  // one. `link` keeps a file in place and only adds a name for it; else the
  // entry itself moves.
  std::optional<fs::path> Keep(const fs::path& path, bool link, int& code) {
    const auto keepAt = [&](const fs::path& place) {
      return (link ? ::link(path.c_str(), place.c_str()) : ::rename(path.c_str(), place.c_str())) == 0;
    };
    const fs::path inStaging = m_kept / std::to_string(++m_keptCount);
    if (keepAt(inStaging)) return inStaging;
    code = errno;
    const fs::path beside = path.parent_path() / RandomHexName(kKeptBesidePattern);
    if (code == EXDEV && keepAt(beside)) {
      m_keptBeside.push_back(beside);
      return beside;
    }
    if (code == EXDEV) code = errno;
    // A file system without hard links: a copy beside, which puts back the
    // bytes if not the very file.
    if (link && code != EXDEV) {
      struct stat info {};
      const uint32_t mode = ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : kPublishedFileMode;
      if (CopyFileAside(path.string(), beside.string(), mode) == 0) {
        m_keptBeside.push_back(beside);
        return beside;
      }
    }
    return std::nullopt;
  }

  // An entry of the other kind gives way by moving into the staging folder,
  // from where a failure puts it back; a file system mounted there cannot.
  void MoveAside(const fs::path& name) {
    const fs::path path = m_output / name;
    int code = EBUSY;
    std::optional<fs::path> kept;
    if (!HoldsAMount(path)) kept = Keep(path, false, code);
    if (!kept) FailOnDisk("remove the replaced entry", path, code);
    m_steps.push_back({Kind::kMovedAside, path, *kept});
  }

  void MakeFolders(const fs::path& name) {
    fs::path at;
    for (const fs::path& part : name) {
      at /= part;
      if (m_folderOnTheWay.count(at) != 0) continue;
      const fs::path path = m_output / at;
      if (::mkdir(path.c_str(), kPublishedFolderMode) == 0) {
        m_steps.push_back({Kind::kMadeFolder, path, {}});
        if (const int code = SetFolderMode(path, kPublishedFolderMode); code != 0)
          FailOnDisk("create the directory", path, code);
      } else if (const int code = errno; code != EEXIST) {
        FailOnDisk("create the directory", path, code);
      } else if (std::error_code kind; !fs::is_directory(fs::symlink_status(path, kind))) {
        FailOnDisk("create the directory", path, ENOTDIR);
      }
      m_folderOnTheWay.insert(at);
    }
  }

  // The new file in place of what the output holds there (nothing, or a
  // plain file): left as it is when unchanged, else the old file is kept and
  // the new one renamed over it. A file system mounted inside the output (a
  // bigger disk for part of the tree) is reached by no rename: the file is
  // copied beside its target there and renamed over it.
  void PlaceFile(const fs::path& name) {
    const fs::path from = m_tree / name;
    const fs::path to = m_output / name;
    struct stat old {};
    const bool replacing = ::lstat(to.c_str(), &old) == 0;
    if (replacing) {
      if (HoldsTheSameFile(from, to)) {
        ++m_leftInPlace;
        return;
      }
      int code = 0;
      const std::optional<fs::path> kept = Keep(to, true, code);
      if (!kept) FailOnDisk("keep the replaced file", to, code);
      m_steps.push_back({Kind::kReplaced, to, *kept});
    }
    if (m_rename(from.c_str(), to.c_str()) != 0) {
      const int code = errno;
      if (code != EXDEV) FailOnDisk("rename the new file into", to, code);
      if (const int copied = CopyFileAside(from.string(), to.string(), kPublishedFileMode); copied != 0)
        FailOnDisk("copy the new file into", to, copied);
    }
    if (!replacing) m_steps.push_back({Kind::kAdded, to, {}});
  }

  void Place(const fs::path& name, bool isFolder) {
    while (const std::optional<fs::path> other = InTheWay(name, isFolder)) MoveAside(*other);
    MakeFolders(isFolder ? name : name.parent_path());
    if (!isFolder) PlaceFile(name);
  }

  // Takes back every step, newest first; what cannot be put back is logged by name.
  void PutBack() noexcept {
    for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step) {
      int result = 0;
      switch (step->kind) {
        case Kind::kMadeFolder: result = ::rmdir(step->path.c_str()); break;
        case Kind::kAdded: result = ::unlink(step->path.c_str()); break;
        case Kind::kReplaced:
          // Still the old file (its replacement never went in): a rename
          // between two names of one file does nothing, so the second goes.
          result = IsSameFile(step->kept, step->path) ? ::unlink(step->kept.c_str())
                                                      : ::rename(step->kept.c_str(), step->path.c_str());
          break;
        case Kind::kMovedAside: result = ::rename(step->kept.c_str(), step->path.c_str()); break;
      }
      if (result == 0 || errno == ENOENT || !m_logger) continue;
      const int code = errno;
      try {
        m_logger->error("Unable to put back '{}' Error:{}", ShownText(step->path.string()), ErrnoText(code));
      } catch (...) {
      }
    }
    // A kept file that could not be put back keeps its name beside its place.
    m_steps.clear();
    m_keptBeside.clear();
  }

  fs::path m_output;
  fs::path m_tree;
  fs::path m_kept;
  const std::string& m_outputName;
  const Rename& m_rename;
  std::shared_ptr<spdlog::logger> m_logger;
  std::vector<Step> m_steps;
  std::vector<fs::path> m_keptBeside;
  std::set<fs::path> m_folderOnTheWay;
  size_t m_keptCount = 0;
  size_t m_leftInPlace = 0;
};

// Makes the staging folder with its marker, which the returned lock holds for
// the run's length.
std::unique_ptr<CRunLock> MakeStagingFolder(const fs::path& staging, const std::string& output) {
  std::error_code error;
  if (!fs::create_directory(staging, error) && !error) error = std::make_error_code(std::errc::file_exists);
  ThrowOnError(error, "create the staging folder", staging, output);
  // Closed to everyone else: a web server that serves the output folder must
  // not serve a half-built tree staged inside it. A setgid bit it took from
  // its parent stays, so that the tree made in it takes the parent's group.
  if (const int code = SetFolderMode(staging, 0700); code != 0) {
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
  int code = error.value();
  if (code == 0) code = SetFolderMode(staging / kTreeName, kPublishedFolderMode);
  if (code != 0) {
    fs::remove_all(staging, error);
    Fail("create the staging folder", staging / kTreeName, code, output);
  }
  return lock;
}

}  // namespace

ObsoleteEntriesError::ObsoleteEntriesError(std::vector<std::string> lines)
    : std::runtime_error([&lines] {
        std::string text;
        for (const std::string& line : lines) text += line + '\n';
        return text;
      }()),
      m_lines(std::move(lines)) {}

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
  // A stop by signal waits until the publish is done or taken back and the
  // staging folder is gone: the two never remove it at once.
  const std::unique_lock<std::mutex> lock = StagingWriteLock();
  CheckOwnStaging();
  const fs::path output = CanonicalFolder(m_outputFolder);
  std::vector<std::string> leftovers;
  std::error_code error;
  if (!m_inside && !fs::exists(fs::symlink_status(output, error))) {
    // The tree's folders were made under the run's umask; the published
    // ones are open to the web server, whatever the umask.
    for (auto it = fs::recursive_directory_iterator(m_tree, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      std::error_code kind;
      if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
      if (const int code = SetFolderMode(it->path(), kPublishedFolderMode); code != 0)
        Fail("set the mode of the directory", it->path(), code, m_outputFolder);
    }
    ThrowOnError(error, "read the staging folder", m_tree, m_outputFolder);
    if (m_operations.rename(m_tree.c_str(), output.c_str()) != 0)
      Fail("rename the new repository into", output, errno, m_outputFolder);
  } else {
    leftovers = PublishInside();
  }
  TreePublished() = true;
  // The staging folder now holds what was left of the new tree, and the
  // files it replaced.
  AbandonLocked();
  if (!leftovers.empty()) throw ObsoleteEntriesError(leftovers);
}

std::vector<std::string> CRepositoryPublisher::PublishInside() {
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

  CInsidePublish publish(output, tree, fs::path(m_staging) / kKeptName, m_outputFolder, m_operations.rename,
                         m_logger);
  publish.PlaceTree(files, folders, documents);
  if (m_logger && publish.FilesLeftInPlace() != 0)
    m_logger->debug("CRepositoryPublisher: {} files of the output were unchanged and left in place",
                    publish.FilesLeftInPlace());

  // The new tree stands. What it no longer holds goes now; a failure does
  // not stop the rest, and each is named. A file system mounted inside the
  // output where the new tree has a folder stays mounted, with its
  // lost+found: only what the new tree lacks goes from it. One mounted at a
  // name the new tree lacks is the administrator's and stays whole. The
  // staging folders at the top are the runs' own.
  std::vector<std::string> failures = publish.DropKeptBeside();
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
    it.disable_recursion_pending();
    if (OsPathIsMountRoot(path.c_str()) == 1) {
      if (m_logger)
        m_logger->info("Keeping '{}': a file system is mounted there, at a name the new repository does not have",
                       ShownText(path.string()));
      continue;
    }
    obsolete.push_back(path);
  }
  if (error)
    failures.push_back("Unable to read the output directory '" + ShownText(output.string()) +
                       "' Error:" + error.message());
  for (const fs::path& path : obsolete) {
    error.clear();
    if (!RemoveWithinFileSystem(path, error) && !error && m_logger)
      m_logger->info("Keeping '{}': a file system is mounted below it", ShownText(path.string()));
    if (error)
      failures.push_back("Unable to remove the obsolete entry '" + ShownText(path.string()) +
                         "' Error:" + error.message());
  }
  return failures;
}

void CRepositoryPublisher::Abandon() noexcept {
  if (m_staging.empty()) return;
  // Never at once with the signal side's removal of the same folder.
  const std::unique_lock<std::mutex> lock = StagingWriteLock();
  AbandonLocked();
}

void CRepositoryPublisher::AbandonLocked() noexcept {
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
  LiveStagingFolders().erase(m_staging);
  m_staging.clear();
  m_tree.clear();
}

}  // namespace Skerry
