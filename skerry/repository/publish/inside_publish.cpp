// CInsidePublish: places a staged repository tree inside an existing output folder, all or nothing under a durable record of every change, and removes what the new tree lacks.
#include "skerry/repository/publish/inside_publish.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/disk_full.h"
#include "skerry/repository/publish/local_files.h"
#include "skerry/repository/publish/publish_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

void LogError(const std::shared_ptr<spdlog::logger>& logger, const std::string& line) noexcept {
  if (!logger) return;
  try {
    logger->error("{}", line);
  } catch (...) {
  }
}

// True when the file at `path` is the one the publish placed there (`device`,
// `inode`): the very file it renamed there, or a copy of the staged file
// where a rename could not reach (a disk mounted in the output), while that
// staged file is still there.
bool IsPlacedFile(const fs::path& path, const struct stat& now, uint64_t device, uint64_t inode,
                  const fs::path& staged) {
  if (!S_ISREG(now.st_mode)) return false;
  if (static_cast<uint64_t>(now.st_dev) == device && static_cast<uint64_t>(now.st_ino) == inode) return true;
  struct stat own {};
  return ::lstat(staged.c_str(), &own) == 0 && S_ISREG(own.st_mode) &&
         CompareFiles(staged, path) != Sameness::kDifferent;
}

// The undo of a failed publish moves kept entries back itself: a rename the
// placing could not make may well fail again, where a put-back must not.
int SystemRename(const char* from, const char* to) { return ::rename(from, to); }

}  // namespace

std::vector<std::string> PutBackSteps(const fs::path& output, const fs::path& staging,
                                      const std::vector<PublishStep>& steps,
                                      const std::function<int(const char*, const char*)>& rename,
                                      const std::shared_ptr<spdlog::logger>& logger) noexcept {
  std::vector<std::string> left;
  const auto unable = [&](const fs::path& path, int code, const fs::path& kept) {
    try {
      std::string line = "Unable to put back '" + ShownText(path.string()) + "' Error:" + ErrnoText(code);
      if (!kept.empty()) line += ": what it held before is kept at '" + ShownText(kept.string()) + "'";
      LogError(logger, line);
      left.push_back(std::move(line));
    } catch (...) {
    }
  };
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    try {
      const fs::path path = output / step->path;
      struct stat now {};
      const bool there = ::lstat(path.c_str(), &now) == 0;
      // The file the step found there (a replaced file, one given a mode).
      const bool found = there && static_cast<uint64_t>(now.st_dev) == step->device &&
                         static_cast<uint64_t>(now.st_ino) == step->inode;
      switch (step->kind) {
        case PublishStep::Kind::kModeSet:
          if (found && S_ISREG(now.st_mode) && (now.st_mode & 07777) != step->mode &&
              ::chmod(path.c_str(), step->mode) != 0)
            unable(path, errno, {});
          break;
        case PublishStep::Kind::kAdded:
          // Anything else there is not the publish's to remove.
          if (there && IsPlacedFile(path, now, step->device, step->inode, staging / kStagedTreeName / step->path) &&
              ::unlink(path.c_str()) != 0 && errno != ENOENT)
            unable(path, errno, {});
          break;
        case PublishStep::Kind::kReplaced:
        case PublishStep::Kind::kMovedAside:
          for (const fs::path& kept : {staging / kKeptName / step->keptName, path.parent_path() / step->besideName}) {
            struct stat held {};
            if (::lstat(kept.c_str(), &held) != 0) continue;
            if (step->kind == PublishStep::Kind::kReplaced && found) {
              // Never replaced: the old file is in place as it was, and only
              // its second name (or copy) goes. One that stays is no entry of
              // the output that could not be put back.
              if (::unlink(kept.c_str()) != 0 && errno != ENOENT && logger) {
                const int code = errno;
                logger->warn("Unable to remove '{}' Error:{}", ShownText(kept.string()), ErrnoText(code));
              }
              continue;
            }
            // Only into the place the publish left: nothing there any more, or
            // the file it placed. Anything else there now (the output's
            // folder relinked since, another file put there) is not the
            // put-back's to replace: what it held stays kept, and is named.
            const bool placed =
                step->kind == PublishStep::Kind::kReplaced && there &&
                IsPlacedFile(path, now, step->newDevice, step->newInode, staging / kStagedTreeName / step->path);
            if (there && !placed) {
              unable(path, EEXIST, kept);
            } else if (rename(kept.c_str(), path.c_str()) != 0) {
              unable(path, errno, kept);
            }
            break;  // one place holds it
          }
          break;
        case PublishStep::Kind::kMadeFolder:
          if (there && S_ISDIR(now.st_mode) && ::rmdir(path.c_str()) != 0 && errno != ENOENT) unable(path, errno, {});
          break;
      }
    } catch (...) {
      // Not ours to word (no memory); the other steps are still taken back.
    }
  }
  return left;
}

CInsidePublish::CInsidePublish(fs::path output, fs::path tree, fs::path staging, std::string outputName,
                               CPublishWalk walk, Rename rename, Sync sync, std::shared_ptr<spdlog::logger> logger)
    : m_output(std::move(output)),
      m_tree(std::move(tree)),
      m_staging(std::move(staging)),
      m_kept(m_staging / kKeptName),
      m_outputName(std::move(outputName)),
      m_walk(std::move(walk)),
      m_rename(std::move(rename)),
      m_sync(std::move(sync)),
      m_logger(std::move(logger)) {}

void CInsidePublish::PlaceTree(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                               const std::map<fs::path, FoundFile>& inPlace, const std::vector<fs::path>& documents) {
  // Every change is known before the first is made: what cannot be planned
  // (a file system mounted where an entry must give way) fails with the
  // output as it was.
  Plan(files, folders, inPlace, documents);
  try {
    RecordPlan();
    MakeSteps();
    SyncChangedFolders(false);
    MarkStands();
  } catch (const std::exception& e) {
    if (!m_recorded) throw;  // nothing changed
    const std::vector<std::string> left = PutBackSteps(m_output, m_staging, m_steps, SystemRename, m_logger);
    m_keptBeside.clear();
    if (left.empty()) throw;
    throw OutputNotRestoredError(e.what());
  } catch (...) {
    // Not ours to word; the output is put back all the same.
    if (!m_recorded) throw;
    const bool whole = PutBackSteps(m_output, m_staging, m_steps, SystemRename, m_logger).empty();
    m_keptBeside.clear();
    if (!whole) throw OutputNotRestoredError("The publish stopped on an unknown error");
    throw;
  }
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

// ---- Planning --------------------------------------------------------------
// The plan walks the tree as the placing does, against the output as it is
// now with the plan's own changes laid over it, so that each step it records
// is the step the placing makes.

void CInsidePublish::Plan(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                          const std::map<fs::path, FoundFile>& inPlace, const std::vector<fs::path>& documents) {
  // Every file that no document is, then the folders; an entry whose way an
  // entry of the other kind blocks (a file that became a folder, or the
  // other way round) waits for the rest.
  std::vector<std::pair<fs::path, bool>> waiting;
  for (const fs::path& name : files) {
    if (InTheWay(name, false)) {
      waiting.emplace_back(name, false);
      continue;
    }
    PlanFolders(name.parent_path());
    PlanFile(name);
  }
  for (const fs::path& name : folders) {
    if (InTheWay(name, true))
      waiting.emplace_back(name, true);
    else
      PlanFolders(name);
  }
  for (const auto& [name, isFolder] : waiting) PlanPlace(name, isFolder);
  for (const auto& [name, found] : inPlace) {
    PlanModeOf(name);
    m_served[name] = Served{found.stamp, true, found.folder};
  }
  // What the documents name is on the disk before any document names it.
  m_firstDocumentStep = m_steps.size();
  for (const fs::path& name : documents) PlanPlace(name, false);
}

std::optional<CInsidePublish::Planned> CInsidePublish::PlannedAt(const fs::path& name) const {
  const auto found = m_planned.find(name);
  if (found != m_planned.end()) return found->second;
  // Below a folder the plan makes, or an entry it moves aside, nothing of
  // the output's own is left.
  for (fs::path above = name.parent_path(); !above.empty(); above = above.parent_path()) {
    const auto planned = m_planned.find(above);
    if (planned != m_planned.end() && planned->second != Planned::kFile) return Planned::kNothing;
  }
  return std::nullopt;
}

// The first entry on the way to `name` that the new tree has as another kind
// of entry: anything but a folder (or a folder link the walk goes through)
// where it has a folder, anything but a plain file where it has a file.
// Folders of the output met on the way stay as they are (inode, owner, mode,
// attributes).
std::optional<fs::path> CInsidePublish::InTheWay(const fs::path& name, bool isFolder) {
  fs::path at;
  for (const fs::path& part : isFolder ? name : name.parent_path()) {
    at /= part;
    if (m_folderOnTheWay.count(at) != 0) continue;
    if (const std::optional<Planned> planned = PlannedAt(at)) {
      if (*planned == Planned::kNothing) return std::nullopt;  // made on the way
      if (*planned == Planned::kFile) return at;
    } else {
      struct stat own {};
      if (::lstat((m_output / at).c_str(), &own) != 0) return std::nullopt;  // made on the way
      if (!m_walk.IsFolderOnTheWay(at)) return at;
    }
    m_folderOnTheWay.insert(at);
  }
  if (isFolder) return std::nullopt;
  if (const std::optional<Planned> planned = PlannedAt(name))
    return *planned == Planned::kFolder ? std::optional<fs::path>(name) : std::nullopt;
  struct stat own {};
  if (::lstat((m_output / name).c_str(), &own) != 0 || S_ISREG(own.st_mode)) return std::nullopt;
  return name;
}

PublishStep& CInsidePublish::AddStep(PublishStep::Kind kind, const fs::path& name) {
  PublishStep& step = m_steps.emplace_back();
  step.kind = kind;
  step.path = name;
  if (kind == PublishStep::Kind::kReplaced || kind == PublishStep::Kind::kMovedAside) {
    // Both places are named before the entry is kept in either: kept/ when
    // it lies on the staging folder's disk, else beside its place.
    step.keptName = std::to_string(++m_keptCount);
    step.besideName = RandomHexName(kKeptBesidePattern);
  }
  return step;
}

// An entry of the other kind gives way by moving into the staging folder,
// from where a failure puts it back; a file system mounted there cannot.
void CInsidePublish::PlanMoveAside(const fs::path& name) {
  const fs::path path = m_output / name;
  if (HoldsAMount(path)) FailOnDisk("remove the replaced entry", path, EBUSY);
  AddStep(PublishStep::Kind::kMovedAside, name);
  m_planned[name] = Planned::kNothing;
}

void CInsidePublish::PlanFolders(const fs::path& name) {
  fs::path at;
  for (const fs::path& part : name) {
    at /= part;
    if (m_folderOnTheWay.count(at) != 0) continue;
    const std::optional<Planned> planned = PlannedAt(at);
    struct stat own {};
    const bool there =
        planned ? *planned != Planned::kNothing : ::lstat((m_output / at).c_str(), &own) == 0;
    if (!there) {
      AddStep(PublishStep::Kind::kMadeFolder, at);
      m_planned[at] = Planned::kFolder;
    } else if (planned ? *planned != Planned::kFolder : !m_walk.IsFolderOnTheWay(at)) {
      FailOnDisk("create the directory", m_output / at, ENOTDIR);
    }
    m_folderOnTheWay.insert(at);
  }
}

// A file left in place is readable by all, as one placed is; its bytes stay
// untouched.
void CInsidePublish::PlanModeOf(const fs::path& name) {
  struct stat info {};
  const fs::path path = m_output / name;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) == kPublishedFileMode)
    return;
  PublishStep& step = AddStep(PublishStep::Kind::kModeSet, name);
  step.mode = static_cast<mode_t>(info.st_mode & 07777);
  step.device = static_cast<uint64_t>(info.st_dev);
  step.inode = static_cast<uint64_t>(info.st_ino);
}

// The new file in place of what the output holds there (nothing, or a plain
// file): left as it is when unchanged, else the old file is kept and the new
// one goes in over it.
void CInsidePublish::PlanFile(const fs::path& name) {
  const fs::path from = m_tree / name;
  const fs::path to = m_output / name;
  OsPathStamp old;
  const std::optional<Planned> planned = PlannedAt(name);
  if (planned || OsGetPathStamp(to.c_str(), false, &old) != 0) {
    OsPathStamp staged;
    if (OsGetPathStamp(from.c_str(), false, &staged) != 0) FailOnDisk("read the staged file", from, errno);
    PublishStep& step = AddStep(PublishStep::Kind::kAdded, name);
    step.device = staged.device;
    step.inode = staged.inode;
    m_planned[name] = Planned::kFile;
    return;
  }
  if (CompareFiles(from, to) != Sameness::kDifferent) {
    ++m_leftInPlace;
    PlanModeOf(name);
    m_served[name] = Served{old, true, FolderIdOf(to.parent_path())};
    return;
  }
  OsPathStamp staged;
  if (OsGetPathStamp(from.c_str(), false, &staged) != 0) FailOnDisk("read the staged file", from, errno);
  PublishStep& step = AddStep(PublishStep::Kind::kReplaced, name);
  step.device = old.device;
  step.inode = old.inode;
  step.newDevice = staged.device;
  step.newInode = staged.inode;
  m_planned[name] = Planned::kFile;
}

void CInsidePublish::PlanPlace(const fs::path& name, bool isFolder) {
  while (const std::optional<fs::path> other = InTheWay(name, isFolder)) PlanMoveAside(*other);
  PlanFolders(isFolder ? name : name.parent_path());
  if (!isFolder) PlanFile(name);
}

// ---- Placing ---------------------------------------------------------------

// Before the first change: a run killed at any later moment leaves, in its
// staging folder, what each change it may have made replaced. A publish that
// changes nothing (an unchanged rerun) writes nothing, so it needs no room.
void CInsidePublish::RecordPlan() {
  if (m_steps.empty()) return;
  if (const int code = WritePublishRecord(m_staging, m_steps, m_sync); code != 0)
    FailOnDisk("write", m_staging / kPublishRecordName, code);
  m_recorded = true;
}

void CInsidePublish::MakeSteps() {
  for (size_t index = 0; index < m_steps.size(); ++index) {
    if (index == m_firstDocumentStep) SyncChangedFolders(true);
    MakeStep(m_steps[index]);
  }
  if (m_firstDocumentStep >= m_steps.size()) SyncChangedFolders(true);
}

void CInsidePublish::MakeStep(const PublishStep& step) {
  const fs::path path = m_output / step.path;
  switch (step.kind) {
    case PublishStep::Kind::kMadeFolder:
      if (const int code = MakeOpenFolder(path); code != 0) FailOnDisk("create the directory", path, code);
      m_changed.insert(path.parent_path());
      break;
    case PublishStep::Kind::kAdded: {
      // Nothing was there when the plan was made, and nothing that came
      // since is replaced unkept.
      struct stat own {};
      if (::lstat(path.c_str(), &own) == 0) FailOnDisk("rename the new file into", path, EEXIST);
      PlaceNewFile(step.path);
      break;
    }
    case PublishStep::Kind::kReplaced: {
      OsPathStamp now;
      if (OsGetPathStamp(path.c_str(), false, &now) != 0 || !now.regular || now.device != step.device ||
          now.inode != step.inode)
        throw std::runtime_error("Unable to replace '" + ShownText(path.string()) +
                                 "': it is no longer the file this run compared, the output changed while the run "
                                 "published");
      (void)Keep(step, true);
      PlaceNewFile(step.path);
      break;
    }
    case PublishStep::Kind::kMovedAside:
      if (HoldsAMount(path)) FailOnDisk("remove the replaced entry", path, EBUSY);
      (void)Keep(step, false);
      m_changed.insert(path.parent_path());
      break;
    case PublishStep::Kind::kModeSet:
      // A mode the run may not set (a service user's run over an
      // administrator's file) is said, and the file stays as it is.
      if (::chmod(path.c_str(), kPublishedFileMode) != 0 && m_logger)
        m_logger->warn("Unable to make '{}' readable by all Error:{}", ShownText(path.string()), ErrnoText(errno));
      break;
  }
}

// Keeps what the output holds at the step's path until the new tree stands:
// in kept/, or beside it on its own disk when it lies on another one. `link`
// keeps a file in place and only adds a name for it; else the entry itself
// moves. Returns where.
fs::path CInsidePublish::Keep(const PublishStep& step, bool link) {
  const fs::path path = m_output / step.path;
  const auto keepAt = [&](const fs::path& place) {
    return (link ? ::link(path.c_str(), place.c_str()) : ::rename(path.c_str(), place.c_str())) == 0;
  };
  // The staging folder's place for kept entries is made on first use: a
  // publish that keeps nothing writes nothing there.
  int code = 0;
  if (!m_keptMade) {
    if (::mkdir(m_kept.c_str(), 0700) == 0 || errno == EEXIST)
      m_keptMade = true;
    else
      code = errno;
  }
  const fs::path inStaging = m_kept / step.keptName;
  if (m_keptMade && keepAt(inStaging)) {
    m_changed.insert(m_kept);
    return inStaging;
  }
  if (m_keptMade) code = errno;
  const fs::path beside = path.parent_path() / step.besideName;
  if (code == EXDEV) {
    if (keepAt(beside)) {
      m_keptBeside.push_back(beside);
      m_changed.insert(path.parent_path());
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
      m_changed.insert(path.parent_path());
      return beside;
    }
  }
  FailOnDisk(link ? "keep the replaced file" : "remove the replaced entry", path, code);
}

// A file system mounted inside the output (a bigger disk for part of the
// tree) is reached by no rename: the file is copied beside its target there
// and renamed over it.
void CInsidePublish::PlaceNewFile(const fs::path& name) {
  const fs::path from = m_tree / name;
  const fs::path to = m_output / name;
  if (m_rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    if (code != EXDEV) FailOnDisk("rename the new file into", to, code);
    if (const int copied = CopyFileAside(from.string(), to.string(), kPublishedFileMode); copied != 0)
      FailOnDisk("copy the new file into", to, copied);
  }
  m_changed.insert(to.parent_path());
  OsPathStamp placed;
  if (OsGetPathStamp(to.c_str(), false, &placed) != 0) placed = OsPathStamp{};
  m_served[name] = Served{placed, false, FolderIdOf(to.parent_path())};
}

// Once the last document is in and synced: from here on the tree stands,
// and a run stopped at any later moment is never put back.
void CInsidePublish::MarkStands() {
  if (!m_recorded) return;
  if (const int code = MarkPublishRecord(m_staging, PublishRecord::State::kStands, m_sync); code != 0)
    FailOnDisk("write", m_staging / kTreeStandsName, code);
}

std::vector<std::string> CInsidePublish::NotServed() const {
  std::vector<std::string> lines;
  std::map<fs::path, std::optional<FolderId>> folders;
  for (const auto& [name, served] : m_served) {
    const fs::path path = m_output / name;
    OsPathStamp now;
    bool same = OsGetPathStamp(path.c_str(), false, &now) == 0 &&
                (served.wholeStamp ? StampsShowSameFile(now, served.stamp)
                                   : now.device == served.stamp.device && now.inode == served.stamp.inode);
    if (same) {
      const auto [folder, fresh] = folders.try_emplace(path.parent_path());
      if (fresh) folder->second = FolderIdOf(path.parent_path());
      same = folder->second && folder->second == served.folder;
    }
    if (!same)
      lines.push_back("The output directory does not serve the file this run published at '" +
                      ShownText(path.string()) + "': a folder on its way was relinked or unmounted, or the file "
                      "changed, while the run published");
  }
  return lines;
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

}  // namespace Skerry
