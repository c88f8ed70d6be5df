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

#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "skerry/repository/offline/local_files.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/product_id_static_info.h"
#include "skerry/repository/offline/disk_full.h"
#include "skerry/repository/offline/download_cache_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

constexpr char kStagingInfix[] = ".skerry-staging-";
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

void MakeStagingFolder(const fs::path& staging, const std::string& output) {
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
  // Marked before anything else lands in it, so a killed run's folder is always known.
  try {
    SaveWholeFile((staging / kStagingMarkerName).string(), std::string(kMarkerText, sizeof kMarkerText - 1));
  } catch (const FileWriteError& e) {
    fs::remove_all(staging, error);
    Fail("write the marker of the staging folder", staging, e.Code(), output);
  }
  fs::create_directory(staging / kTreeName, error);
  if (!error) fs::permissions(staging / kTreeName, kPublishedFolderPerms, error);
  if (error) {
    const int code = error.value();
    fs::remove_all(staging, error);
    Fail("create the staging folder", staging / kTreeName, code, output);
  }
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
  return TreePublished();
}

CRepositoryPublisher::CRepositoryPublisher(std::string outputFolder, std::shared_ptr<spdlog::logger> logger)
    : m_outputFolder(std::move(outputFolder)),
      m_logger(std::move(logger)),
      m_operations{OsPathExchange, SystemRename} {}

CRepositoryPublisher::~CRepositoryPublisher() { Abandon(); }

void CRepositoryPublisher::SetOperations(Operations operations) {
  m_operations.exchange = operations.exchange ? std::move(operations.exchange) : OsPathExchange;
  m_operations.rename = operations.rename ? std::move(operations.rename) : SystemRename;
}

void CRepositoryPublisher::CheckOutputFolder(const std::string& intermediateFolder) const {
  if (m_outputFolder.empty()) throw std::runtime_error("Refused output directory: none was given");
  const fs::path output = CanonicalFolder(m_outputFolder);
  const fs::path intermediate = CanonicalFolder(intermediateFolder);
  const auto refuse = [&](const std::string& reason) {
    throw std::runtime_error("Refused output directory '" + ShownText(m_outputFolder) + "': " + reason);
  };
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
    if (StartsWith(name, InsidePrefix()) && IsMarkedStaging(entry.path())) continue;
    holdsSomething = true;
  }
  if (error) refuse(error.message());
  if (holdsSomething) refuse("it is not empty and holds no repository written by this program");
}

std::string CRepositoryPublisher::BeginStaging() {
  const fs::path output = CanonicalFolder(m_outputFolder);
  const fs::path parent = output.parent_path();
  std::error_code error;

  // Folders that a killed run left, here or inside the output folder.
  for (const auto& [folder, prefix] : {std::pair{parent, BesidePrefix(output)}, std::pair{output, InsidePrefix()}}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      if (!StartsWith(entry.path().filename().string(), prefix) || !IsMarkedStaging(entry.path())) continue;
      if (m_logger) m_logger->info("Removing the staging folder of an earlier run: {}", ShownText(entry.path().string()));
      std::error_code removal;
      fs::remove_all(entry.path(), removal);
      if (removal && m_logger)
        m_logger->warn("Unable to remove '{}' Error:{}", ShownText(entry.path().string()), removal.message());
    }
    error.clear();
  }

  const bool outputExists = fs::exists(fs::symlink_status(output, error));
  if (!outputExists) {
    // The new tree is renamed into the output's place; its parent must exist.
    fs::create_directories(parent, error);
    ThrowOnError(error, "create the output directory", parent, m_outputFolder);
  }
  const std::string suffix = RandomHexName("%%%%%%%%");
  fs::path staging = parent / (BesidePrefix(output) + suffix);
  m_inside = false;
  try {
    MakeStagingFolder(staging, m_outputFolder);
    // A mount point cannot be exchanged or reached by renames from beside it.
    if (outputExists && DeviceOf(staging) != DeviceOf(output)) {
      fs::remove_all(staging, error);
      m_inside = true;
    }
  } catch (const std::runtime_error&) {
    // A parent the user cannot write (a service account's folder below a
    // system folder) or another file system: the output's own folder serves.
    if (!outputExists) throw;
    m_inside = true;
  }
  if (m_inside) {
    staging = output / (InsidePrefix() + suffix);
    MakeStagingFolder(staging, m_outputFolder);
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

void CRepositoryPublisher::Publish() {
  if (m_staging.empty()) throw std::runtime_error("CRepositoryPublisher: nothing was staged");
  // Signals wait until the tree is published whole.
  {
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    const fs::path output = CanonicalFolder(m_outputFolder);
    std::error_code error;
    if (!m_inside && !fs::exists(fs::symlink_status(output, error))) {
      if (m_operations.rename(m_tree.c_str(), output.c_str()) != 0)
        Fail("rename the new repository into", output, errno, m_outputFolder);
    } else if (m_inside || m_operations.exchange(m_tree.c_str(), output.c_str()) != 0) {
      if (!m_inside && m_logger)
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
  // by a rename, so a reader sees the old file or the new one, whole.
  std::vector<fs::path> pending = {fs::path()};
  while (!pending.empty()) {
    const fs::path relative = pending.back();
    pending.pop_back();
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(tree / relative, error)) entries.push_back(entry);
    ThrowOnError(error, "read the staging folder", tree / relative, m_outputFolder);
    for (const fs::directory_entry& entry : entries) {
      const fs::path name = relative / entry.path().filename();
      const fs::path target = output / name;
      published.insert(name);
      const bool isFolder = entry.is_directory(error) && !entry.is_symlink(error);
      const fs::file_status old = fs::symlink_status(target, error);
      const bool oldIsFolder = fs::is_directory(old);
      if (fs::exists(old) && isFolder != oldIsFolder) {
        // A file became a folder or the other way round: the old entry
        // gives way to its replacement.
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
    }
  }

  // What the new tree no longer holds goes last.
  std::vector<fs::path> obsolete;
  for (auto it = fs::recursive_directory_iterator(output, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path name = fs::relative(it->path(), output);
    if (it.depth() == 0 && it->path().filename() == ownName) {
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
  fs::remove_all(m_staging, error);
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
