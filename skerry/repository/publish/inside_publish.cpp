// CInsidePublish: places a staged repository tree inside an existing output folder, all or nothing, and removes what the new tree lacks.
#include "skerry/repository/publish/inside_publish.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/disk_full.h"
#include "skerry/repository/publish/kept_index.h"
#include "skerry/repository/publish/local_files.h"
#include "skerry/repository/publish/publish_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

}  // namespace

CInsidePublish::CInsidePublish(fs::path output, fs::path tree, fs::path kept, std::string outputName,
                               CPublishWalk walk, Rename rename, Sync sync, std::shared_ptr<spdlog::logger> logger)
    : m_output(std::move(output)),
      m_tree(std::move(tree)),
      m_kept(std::move(kept)),
      m_outputName(std::move(outputName)),
      m_walk(std::move(walk)),
      m_rename(std::move(rename)),
      m_sync(std::move(sync)),
      m_logger(std::move(logger)) {}

void CInsidePublish::PlaceTree(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                               const std::set<fs::path>& inPlace, const std::vector<fs::path>& documents) {
  try {
    // Every file that no document is, then the folders; an entry whose way
    // an entry of the other kind blocks (a file that became a folder, or the
    // other way round) waits for the rest.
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
    for (const fs::path& name : inPlace) GivePublishedMode(m_output / name);
    // What the documents name is on the disk before any document names it.
    SyncChangedFolders(true);
    for (const fs::path& name : documents) Place(name, false);
  } catch (const std::exception& e) {
    const std::vector<std::string> left = PutBack();
    if (left.empty()) throw;
    throw OutputNotRestoredError(e.what());
  } catch (...) {
    // Not ours to word; the output is put back all the same.
    if (!PutBack().empty()) throw OutputNotRestoredError("The publish stopped on an unknown error");
    throw;
  }
  SyncChangedFolders(false);
}

void CInsidePublish::FailOnDisk(const std::string& operation, const fs::path& path, int code) const {
  // A full disk is named by the folder whose disk it is: the output, a file
  // system mounted in it, or a folder link out of it.
  const fs::path relative = path.lexically_relative(m_output);
  const fs::path disk = relative.empty() || *relative.begin() == ".." ? m_output : m_walk.DiskOf(relative.parent_path());
  const std::string text = "Unable to " + operation + " '" + ShownText(path.string()) + "' Error:" + ErrnoText(code);
  if (disk == m_output) ThrowWriteFailure(text, code, "output directory", m_outputName);
  ThrowWriteFailure(text, code, "folder", disk.string());
}

// The first entry on the way to `name` that the new tree has as another kind
// of entry: anything but a folder (or a folder link the walk goes through)
// where it has a folder, anything but a plain file where it has a file.
// Folders of the output met on the way stay as they are (inode, owner, mode,
// attributes).
std::optional<fs::path> CInsidePublish::InTheWay(const fs::path& name, bool isFolder) {
  std::error_code unknown;
  fs::path at;
  for (const fs::path& part : isFolder ? name : name.parent_path()) {
    at /= part;
    if (m_folderOnTheWay.count(at) != 0) continue;
    const fs::path path = m_output / at;
    if (!fs::exists(fs::symlink_status(path, unknown))) return std::nullopt;  // made on the way
    if (!m_walk.IsFolderOnTheWay(at)) return at;
    m_folderOnTheWay.insert(at);
  }
  if (isFolder) return std::nullopt;
  const fs::file_status status = fs::symlink_status(m_output / name, unknown);
  if (!fs::exists(status) || fs::is_regular_file(status)) return std::nullopt;
  return name;
}

// A place for what `path` holds now until the new tree stands: in the
// staging folder, or beside it on its own disk when it lies on another one.
// `link` keeps a file in place and only adds a name for it; else the entry
// itself moves. On failure `code` says why.
std::optional<fs::path> CInsidePublish::Keep(const fs::path& path, bool link, int& code) {
  const auto keepAt = [&](const fs::path& place) {
    return (link ? ::link(path.c_str(), place.c_str()) : ::rename(path.c_str(), place.c_str())) == 0;
  };
  // The staging folder's place for kept entries is made on first use: a
  // publish that keeps nothing writes nothing there.
  int madeCode = 0;
  if (!m_keptMade) {
    if (::mkdir(m_kept.c_str(), 0700) == 0 || errno == EEXIST)
      m_keptMade = true;
    else
      madeCode = errno;
  }
  const fs::path inStaging = m_kept / std::to_string(++m_keptCount);
  if (m_keptMade && m_keptNote) m_keptNote(path, inStaging);
  if (m_keptMade && keepAt(inStaging)) {
    m_changed.insert(m_kept);
    return inStaging;
  }
  code = m_keptMade ? errno : madeCode;
  const fs::path beside = path.parent_path() / RandomHexName(kKeptBesidePattern);
  // Noted before it is kept there too, so that a later run can judge it.
  if ((code == EXDEV || link) && m_keptNote) m_keptNote(path, beside);
  if (code == EXDEV) {
    if (keepAt(beside)) {
      m_keptBeside.push_back(beside);
      return beside;
    }
    code = errno;
  }
  // No second name for the file (a file system without hard links, a file
  // made immutable): a copy beside it, which puts back the bytes if not the
  // very file. Its own failure says why (a full disk, say).
  if (link && code != EXDEV) {
    struct stat info {};
    const uint32_t mode = ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : kPublishedFileMode;
    code = CopyFileAside(path.string(), beside.string(), mode);
    if (code == 0) {
      m_keptBeside.push_back(beside);
      return beside;
    }
  }
  return std::nullopt;
}

// An entry of the other kind gives way by moving into the staging folder,
// from where a failure puts it back; a file system mounted there cannot.
void CInsidePublish::MoveAside(const fs::path& name) {
  const fs::path path = m_output / name;
  int code = EBUSY;
  std::optional<fs::path> kept;
  if (!HoldsAMount(path)) kept = Keep(path, false, code);
  if (!kept) FailOnDisk("remove the replaced entry", path, code);
  m_steps.push_back({Kind::kMovedAside, path, *kept});
  m_changed.insert(path.parent_path());
}

void CInsidePublish::MakeFolders(const fs::path& name) {
  fs::path at;
  for (const fs::path& part : name) {
    at /= part;
    if (m_folderOnTheWay.count(at) != 0) continue;
    const fs::path path = m_output / at;
    if (const int code = MakeOpenFolder(path); code == 0) {
      m_steps.push_back({Kind::kMadeFolder, path, {}});
      m_changed.insert(path.parent_path());
    } else if (code != EEXIST) {
      FailOnDisk("create the directory", path, code);
    } else if (!m_walk.IsFolderOnTheWay(at)) {
      FailOnDisk("create the directory", path, ENOTDIR);
    }
    m_folderOnTheWay.insert(at);
  }
}

// A file left in place is readable by all, as one placed is; its bytes stay
// untouched. A mode the run may not set (a service user's run over an
// administrator's file) is said, and the file stays as it is.
void CInsidePublish::GivePublishedMode(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) == kPublishedFileMode)
    return;
  if (::chmod(path.c_str(), kPublishedFileMode) != 0) {
    if (m_logger)
      m_logger->warn("Unable to make '{}' readable by all Error:{}", ShownText(path.string()), ErrnoText(errno));
    return;
  }
  m_steps.push_back({Kind::kModeSet, path, {}, false, static_cast<mode_t>(info.st_mode & 07777)});
}

// The new file in place of what the output holds there (nothing, or a plain
// file): left as it is when unchanged, else the old file is kept and the new
// one renamed over it. A file system mounted inside the output (a bigger disk
// for part of the tree) is reached by no rename: the file is copied beside
// its target there and renamed over it.
void CInsidePublish::PlaceFile(const fs::path& name) {
  const fs::path from = m_tree / name;
  const fs::path to = m_output / name;
  struct stat old {};
  const bool replacing = ::lstat(to.c_str(), &old) == 0;
  size_t step = 0;
  if (replacing) {
    if (CompareFiles(from, to) != Sameness::kDifferent) {
      ++m_leftInPlace;
      GivePublishedMode(to);
      return;
    }
    int code = 0;
    const std::optional<fs::path> kept = Keep(to, true, code);
    if (!kept) FailOnDisk("keep the replaced file", to, code);
    step = m_steps.size();
    m_steps.push_back({Kind::kReplaced, to, *kept});
  }
  if (m_rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    if (code != EXDEV) FailOnDisk("rename the new file into", to, code);
    if (const int copied = CopyFileAside(from.string(), to.string(), kPublishedFileMode); copied != 0)
      FailOnDisk("copy the new file into", to, copied);
  }
  if (replacing)
    m_steps[step].replaced = true;
  else
    m_steps.push_back({Kind::kAdded, to, {}});
  m_changed.insert(to.parent_path());
}

void CInsidePublish::Place(const fs::path& name, bool isFolder) {
  while (const std::optional<fs::path> other = InTheWay(name, isFolder)) MoveAside(*other);
  MakeFolders(isFolder ? name : name.parent_path());
  if (!isFolder) PlaceFile(name);
}

// Syncs the folders changed since the last sync. Before the documents go in a
// failure fails the publish (what they name might not survive a power cut);
// once the tree stands it is said and the run goes on.
void CInsidePublish::SyncChangedFolders(bool mustSucceed) {
  std::set<fs::path> changed;
  changed.swap(m_changed);
  for (const fs::path& folder : changed) {
    const int code = m_sync(folder.c_str());
    if (code == 0 || code == ENOENT) continue;
    if (mustSucceed) FailOnDisk("sync the directory", folder, code);
    if (m_logger) m_logger->warn("Unable to sync the directory '{}' Error:{}", ShownText(folder.string()), ErrnoText(code));
  }
}

std::vector<std::string> CInsidePublish::RemoveObsolete(const std::set<fs::path>& published,
                                                        const std::function<bool(const fs::path&)>& isOwnTopEntry) {
  std::vector<std::string> failures;
  std::vector<fs::path> found;
  CollectObsolete(m_output, {}, published, isOwnTopEntry, found, failures);
  // What was kept beside its place goes with the rest. Each entry is tried
  // once, and one that stayed is named once, and only while it is still
  // there when the removals are done.
  found.insert(found.end(), m_keptBeside.begin(), m_keptBeside.end());
  m_keptBeside.clear();
  std::set<fs::path> tried;
  std::map<fs::path, std::error_code> stuck;
  for (const fs::path& path : found) {
    if (!tried.insert(path).second) continue;
    std::vector<RemovalFailure> stayed;
    if (!RemoveWithinFileSystem(path, stayed) && stayed.empty() && m_logger)
      m_logger->info("Keeping '{}': a file system is mounted below it", ShownText(path.string()));
    m_changed.insert(path.parent_path());
    for (const RemovalFailure& failure : stayed) stuck.emplace(failure.path, failure.error);
  }
  for (const auto& [path, error] : stuck) {
    std::error_code gone;
    if (!fs::exists(fs::symlink_status(path, gone))) continue;
    failures.push_back("Unable to remove the obsolete entry '" + ShownText(path.string()) +
                       "' Error:" + error.message());
  }
  SyncChangedFolders(false);
  return failures;
}

// Walks a folder of the output that the new tree has: a folder, a disk
// mounted there, or a folder link out of the output. The runs' own entries
// at the top, and a disk's lost+found, are not the tree's to judge.
void CInsidePublish::CollectObsolete(const fs::path& folder, const fs::path& relative,
                                     const std::set<fs::path>& published,
                                     const std::function<bool(const fs::path&)>& isOwnTopEntry,
                                     std::vector<fs::path>& obsolete, std::vector<std::string>& failures) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  if (error) {
    failures.push_back((relative.empty() ? "Unable to read the output directory '" : "Unable to read the folder '") +
                       ShownText(folder.string()) + "' Error:" + error.message());
    return;
  }
  const bool diskRoot = !relative.empty() && OsPathIsMountRoot(folder.c_str()) == 1;
  for (const fs::path& path : entries) {
    const fs::path leaf = path.filename();
    if (relative.empty() ? isOwnTopEntry(path) : diskRoot && leaf == kLostAndFoundName) continue;
    const fs::path name = relative / leaf;
    if (published.count(name) != 0) {
      // A folder of the tree: a folder, a disk mounted there, or a folder
      // link the walk goes through (one that gave way is a folder by now).
      std::error_code kind;
      const fs::file_status own = fs::symlink_status(path, kind);
      if (fs::is_directory(own) || (fs::is_symlink(own) && m_walk.WayOf(name) == CPublishWalk::Way::kLink))
        CollectObsolete(path, name, published, isOwnTopEntry, obsolete, failures);
      continue;
    }
    if (IsMountPoint(path)) {
      if (m_logger)
        m_logger->info("Keeping '{}': a file system is mounted there, at a name the new repository does not have",
                       ShownText(path.string()));
      continue;
    }
    obsolete.push_back(path);
  }
}

// Takes back every step, newest first. What cannot be put back stays where
// the publish kept it; a line for each says where. Returns those lines.
std::vector<std::string> CInsidePublish::PutBack() noexcept {
  std::vector<std::string> left;
  for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step) {
    int result = 0;
    bool goneIsDone = false;
    switch (step->kind) {
      case Kind::kMadeFolder:
        result = ::rmdir(step->path.c_str());
        goneIsDone = true;
        break;
      case Kind::kAdded:
        result = ::unlink(step->path.c_str());
        goneIsDone = true;
        break;
      case Kind::kReplaced:
        if (step->replaced) {
          result = ::rename(step->kept.c_str(), step->path.c_str());
        } else {
          // Never replaced: the old file is still in place, as it was, and
          // only the second name (or copy) of it goes. One that stays is no
          // entry of the output that could not be put back.
          if (::unlink(step->kept.c_str()) != 0 && errno != ENOENT && m_logger) {
            const int code = errno;
            try {
              m_logger->warn("Unable to remove '{}' Error:{}", ShownText(step->kept.string()), ErrnoText(code));
            } catch (...) {
            }
          }
          continue;
        }
        break;
      case Kind::kMovedAside: result = ::rename(step->kept.c_str(), step->path.c_str()); break;
      case Kind::kModeSet: result = ::chmod(step->path.c_str(), step->mode); break;
    }
    if (result == 0 || (goneIsDone && errno == ENOENT)) continue;
    const int code = errno;
    std::string line = "Unable to put back '" + ShownText(step->path.string()) + "' Error:" + ErrnoText(code);
    if ((step->kind == Kind::kReplaced && step->replaced) || step->kind == Kind::kMovedAside)
      line += ": what it held before is kept at '" + ShownText(step->kept.string()) + "'";
    LogError(line);
    left.push_back(std::move(line));
  }
  m_steps.clear();
  m_keptBeside.clear();
  return left;
}

void CInsidePublish::LogError(const std::string& line) const noexcept {
  if (!m_logger) return;
  try {
    m_logger->error("{}", line);
  } catch (...) {
  }
}

}  // namespace Skerry
