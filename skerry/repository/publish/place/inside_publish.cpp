// CInsidePublish: places a staged repository tree inside an existing output folder, all or nothing under a durable record of every change, and removes what the new tree lacks.
#include "skerry/repository/publish/place/inside_publish.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/files/disk_full.h"
#include "skerry/repository/publish/files/file_identity.h"
#include "skerry/repository/publish/files/local_files.h"
#include "skerry/repository/publish/files/publish_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

std::string LinesText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text;
}

// The mark of a file the publish places: the staged file's. A copy is given
// the staged file's modification time to the whole second, which every disk
// a copy may go onto keeps as it is given.
FileMark PlacedMark(const struct stat& staged, bool copied) {
  FileMark mark = MarkOf(staged);
  if (copied) mark.modifiedNs -= mark.modifiedNs % 1000000000;
  return mark;
}

std::optional<FolderId> IdOfOpenFolder(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return std::nullopt;
  return FolderIdOfStat(info);
}

FileMark MarkOfStamp(const OsPathStamp& stamp) { return FileMark{stamp.inode, stamp.size, stamp.modifiedNs}; }

}  // namespace

PublishEntriesError::PublishEntriesError(Kind kind, std::vector<std::string> lines)
    : std::runtime_error(LinesText(lines)), m_kind(kind), m_lines(std::move(lines)) {}

CInsidePublish::CInsidePublish(fs::path output, fs::path tree, fs::path staging, std::string outputName,
                               CPublishWalk walk, RenameCue rename, SyncCue sync,
                               std::shared_ptr<spdlog::logger> logger)
    : m_output(std::move(output)),
      m_tree(std::move(tree)),
      m_staging(std::move(staging)),
      m_kept(m_staging / kKeptName),
      m_outputName(std::move(outputName)),
      m_walk(std::move(walk)),
      m_rename(std::move(rename)),
      m_sync(std::move(sync)),
      m_logger(std::move(logger)),
      m_budget(CFolderBudget::FromLimit()),
      m_folders(std::make_unique<COutputFolders>(m_output, m_budget)),
      m_treeFolders(std::make_unique<COutputFolders>(m_tree, m_budget)) {
  // Held from here on as the walk judged them: a folder reached by the same
  // name later must be the same folder.
  for (const CPublishWalk::Reached& folder : m_walk.FoldersReached()) {
    const bool mount = folder.way == CPublishWalk::Way::kMount;
    m_folders->Expect(folder.name, folder.id, mount, mount);
    if (folder.way == CPublishWalk::Way::kLink) m_folders->Link(folder.name, folder.physical);
  }
  struct stat staged {};
  if (::stat(m_tree.c_str(), &staged) == 0) m_treeDevice = static_cast<uint64_t>(staged.st_dev);
}

CInsidePublish::~CInsidePublish() {
  if (m_keptFd >= 0) ::close(m_keptFd);
}

void CInsidePublish::PlaceTree(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                               const std::map<fs::path, FoundFile>& inPlace, const std::vector<fs::path>& documents) {
  if (m_folders->OpenError() != 0) FailOnDisk("open the output directory", m_output, m_folders->OpenError());
  if (m_treeFolders->OpenError() != 0) FailOnDisk("read the staging folder", m_tree, m_treeFolders->OpenError());
  // Every change is known before the first is made: what cannot be planned
  // (a file system mounted where an entry must give way) fails with the
  // output as it was.
  Plan(files, folders, inPlace, documents);
  try {
    RecordPlan();
    MakeSteps();
    SyncChangedFolders(false);
    // Reported published only where it is served: a folder relinked or
    // unmounted while the tree went in shows other files by its names. The
    // tree does not stand then, and is taken back where it was placed.
    if (std::vector<std::string> lines = NotServed(); !lines.empty())
      throw PublishEntriesError(PublishEntriesError::Kind::kNotServed, std::move(lines));
    MarkStands();
  } catch (const std::exception& e) {
    TakeBack(e);
    throw;
  } catch (...) {
    // Not ours to word; the output is put back all the same.
    TakeBack(std::runtime_error("The publish stopped on an unknown error"));
    throw;
  }
}

// Puts back every change the publish made, through the folders it made them
// in; throws OutputNotRestoredError when some could not be.
void CInsidePublish::TakeBack(const std::exception& failure) {
  if (!m_recorded) return;  // nothing changed
  // A rename or sync the placing could not make may well fail again, where a
  // put-back must not: no cue is asked.
  // Only the steps it began: a place it never came to is not its to judge.
  const std::vector<PublishStep> begun(m_steps.begin(), m_steps.begin() + static_cast<std::ptrdiff_t>(m_begun));
  const PutBackOutcome outcome = PutBackSteps(*m_folders, m_staging, begun, {}, {}, m_logger);
  m_keptBeside.clear();
  if (!outcome.lines.empty()) throw OutputNotRestoredError(failure.what());
}

void CInsidePublish::FailOnDisk(const std::string& operation, const fs::path& path, int code) const {
  // A full disk is named by the folder whose disk it is: the output, a file
  // system mounted in it, or a folder link out of it.
  const fs::path relative = path.lexically_relative(m_output);
  const fs::path disk = relative.empty() || *relative.begin() == ".." ? m_output : m_walk.DiskOf(relative.parent_path());
  if (disk == m_output) ThrowUnableTo(operation, path.string(), code, "output directory", m_outputName);
  ThrowUnableTo(operation, path.string(), code, "folder", disk.string());
}

void CInsidePublish::FailToReach(const fs::path& folder, int code) const {
  if (code == kNotTheJudgedFolder)
    throw std::runtime_error("Unable to publish into '" + ShownText((m_output / folder).string()) +
                             "': it is no longer the folder this run judged (a folder link on its way leads "
                             "elsewhere, or a disk was unmounted), the output changed while the run published");
  // The folder that could not be opened, itself: the one asked for, or one
  // on the way to where a folder link leads.
  const fs::path& failed = m_folders->FailedAt();
  FailOnDisk("open the directory", failed.empty() ? m_output / folder : failed, code);
}

int CInsidePublish::FolderOf(const fs::path& name) {
  const int fd = m_folders->Folder(name);
  if (fd < 0) FailToReach(name, errno);
  return fd;
}

bool CInsidePublish::StatOf(const fs::path& name, struct stat& info) {
  const int fd = FolderOf(name.parent_path());
  if (::fstatat(fd, name.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  FailOnDisk("read", m_output / name, errno);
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
    m_served[name] = Served{MarkOfStamp(found.stamp), found.folder};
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
      if (!StatOf(at, own)) return std::nullopt;  // made on the way
      if (!m_walk.IsFolderOnTheWay(at)) return at;
    }
    m_folderOnTheWay.insert(at);
  }
  if (isFolder) return std::nullopt;
  if (const std::optional<Planned> planned = PlannedAt(name))
    return *planned == Planned::kFolder ? std::optional<fs::path>(name) : std::nullopt;
  struct stat own {};
  if (!StatOf(name, own) || S_ISREG(own.st_mode)) return std::nullopt;
  return name;
}

PublishStep& CInsidePublish::AddStep(PublishStep::Kind kind, const fs::path& name) {
  // Bytes an earlier put-back left beside their place are named as kept
  // there by every run: nothing this publish keeps goes back there, and its
  // kept copies go once the tree stands, so they would be lost. The output
  // stays as it is until the administrator removes the staging folder that
  // names them.
  if (kind == PublishStep::Kind::kReplaced || kind == PublishStep::Kind::kMovedAside) {
    if (const std::optional<fs::path> stranded = StrandedAtOrBelow(name))
      throw std::runtime_error("Unable to replace '" + ShownText((m_output / name).string()) + "': '" +
                               ShownText((m_output / *stranded).string()) +
                               "' keeps what the output held before an interrupted publish, which could not be put "
                               "back; it stays until the staging folder that names it is removed");
  }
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
  const int fd = FolderOf(name.parent_path());
  if (HoldsAMountAt(fd, name.filename().string()))
    FailOnDisk("remove the replaced entry", m_output / name, EBUSY);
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
    const bool there = planned ? *planned != Planned::kNothing : StatOf(at, own);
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
  if (!StatOf(name, info) || !S_ISREG(info.st_mode) || (info.st_mode & 07777) == kPublishedFileMode) return;
  PublishStep& step = AddStep(PublishStep::Kind::kModeSet, name);
  step.mode = static_cast<mode_t>(info.st_mode & 07777);
  step.found = MarkOf(info);
}

// A file that goes onto another disk than the staged tree's (a disk mounted
// in the output, a folder link to one) is copied there, since no rename
// reaches it.
bool CInsidePublish::GoesInAsACopy(const fs::path& name) const {
  const fs::path disk = m_walk.DiskOf(name.parent_path());
  if (disk == m_output) return false;
  if (m_walk.WayOf(disk.lexically_relative(m_output)) == CPublishWalk::Way::kMount) return true;
  const std::optional<FolderId> id = FolderIdOf(disk);
  return !id || id->device != m_treeDevice;
}

// The new file in place of what the output holds there (nothing, or a plain
// file): left as it is when unchanged, else the old file is kept and the new
// one goes in over it.
void CInsidePublish::PlanFile(const fs::path& name) {
  const fs::path leaf = name.filename();
  struct stat staged {};
  const int treeFolder = m_treeFolders->Folder(name.parent_path());
  if (treeFolder < 0 || ::fstatat(treeFolder, leaf.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
    FailOnDisk("read the staged file", m_tree / name, errno);
  struct stat old {};
  const std::optional<Planned> planned = PlannedAt(name);
  if (planned || !StatOf(name, old)) {
    PublishStep& step = AddStep(PublishStep::Kind::kAdded, name);
    step.copied = GoesInAsACopy(name);
    step.placed = PlacedMark(staged, step.copied);
    m_planned[name] = Planned::kFile;
    return;
  }
  const int folder = FolderOf(name.parent_path());
  if (CompareFilesAt(treeFolder, leaf.string(), folder, leaf.string()) != Sameness::kDifferent) {
    ++m_leftInPlace;
    PlanModeOf(name);
    m_served[name] = Served{MarkOf(old), m_folders->HeldId(name.parent_path())};
    return;
  }
  PublishStep& step = AddStep(PublishStep::Kind::kReplaced, name);
  step.found = MarkOf(old);
  step.copied = GoesInAsACopy(name);
  step.placed = PlacedMark(staged, step.copied);
  m_planned[name] = Planned::kFile;
}

void CInsidePublish::PlanPlace(const fs::path& name, bool isFolder) {
  while (const std::optional<fs::path> other = InTheWay(name, isFolder)) PlanMoveAside(*other);
  PlanFolders(isFolder ? name : name.parent_path());
  if (!isFolder) PlanFile(name);
}

// ---- Placing ---------------------------------------------------------------

// Before the first change: a run killed at any later moment leaves, in its
// staging folder, what each change it may have made replaced, and through
// which folder links. A publish that changes nothing (an unchanged rerun)
// writes nothing, so it needs no room.
void CInsidePublish::RecordPlan() {
  if (m_steps.empty()) return;
  // The name a copy of each new file is written under beside its place is
  // given before it is made (also where a rename is planned: one that cannot
  // be made falls back to a copy), one that no other name of the plan is.
  std::set<std::string> names;
  for (const PublishStep& step : m_steps)
    if (!step.besideName.empty()) names.insert(step.besideName);
  for (PublishStep& step : m_steps) {
    if (step.kind != PublishStep::Kind::kAdded && step.kind != PublishStep::Kind::kReplaced) continue;
    do step.copyName = RandomHexName(kKeptBesidePattern);
    while (!names.insert(step.copyName).second);
  }
  const auto sync = [this](const char* folder) { return SyncAfterCue(m_sync, folder); };
  if (const int code = WritePublishRecord(m_staging, m_folders->Links(), m_steps, sync, DisksOnTheWay()); code != 0)
    FailOnDisk("write", m_staging / kPublishRecordName, code);
  m_recorded = true;
}

// The disks a put-back needs mounted to judge the publish's steps: those
// mounted in the output on the tree's way, and those its folder links lead
// onto. A later run that finds one of them not mounted puts nothing back
// until it is: what lies below an empty mount point is not what the publish
// changed.
std::vector<fs::path> CInsidePublish::DisksOnTheWay() const {
  std::vector<fs::path> disks;
  for (const CPublishWalk::Reached& folder : m_walk.FoldersReached()) {
    if (folder.way == CPublishWalk::Way::kMount) {
      disks.push_back(folder.name);
    } else if (folder.way == CPublishWalk::Way::kLink) {
      if (std::optional<fs::path> disk = DiskHolding(folder.physical);
          disk && std::find(disks.begin(), disks.end(), *disk) == disks.end())
        disks.push_back(std::move(*disk));
    }
  }
  return disks;
}

void CInsidePublish::MakeSteps() {
  for (size_t index = 0; index < m_steps.size(); ++index) {
    if (index == m_firstDocumentStep) SyncChangedFolders(true);
    m_making = index;
    MakeStep(m_steps[index]);
  }
  if (m_firstDocumentStep >= m_steps.size()) SyncChangedFolders(true);
}

// Whether the step's place still holds the file the plan found there.
bool CInsidePublish::IsFoundFile(const PublishStep& step) {
  const int folder = FolderOf(step.path.parent_path());
  struct stat now {};
  return ::fstatat(folder, step.path.filename().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         IsMarkedFile(folder, step.path.filename().c_str(), now, step.found);
}

void CInsidePublish::MakeStep(const PublishStep& step) {
  const fs::path path = m_output / step.path;
  const std::string leaf = step.path.filename().string();
  switch (step.kind) {
    case PublishStep::Kind::kMadeFolder:
      Begin();
      if (const int code = m_folders->MakeFolder(step.path, kPublishedFolderMode); code != 0) {
        if (code == kNotTheJudgedFolder) FailToReach(step.path.parent_path(), code);
        FailOnDisk("create the directory", path, code);
      }
      m_changed.insert(step.path.parent_path());
      break;
    case PublishStep::Kind::kAdded: {
      // Nothing was there when the plan was made, and nothing that came
      // since is replaced unkept.
      struct stat own {};
      if (StatOf(step.path, own)) FailOnDisk("rename the new file into", path, EEXIST);
      Begin();
      PlaceNewFile(step);
      break;
    }
    case PublishStep::Kind::kReplaced: {
      if (!IsFoundFile(step))
        throw std::runtime_error("Unable to replace '" + ShownText(path.string()) +
                                 "': it is no longer the file this run compared, the output changed while the run "
                                 "published");
      Begin();
      Keep(step, true);
      PlaceNewFile(step);
      break;
    }
    case PublishStep::Kind::kMovedAside:
      if (HoldsAMountAt(FolderOf(step.path.parent_path()), leaf))
        FailOnDisk("remove the replaced entry", path, EBUSY);
      Begin();
      Keep(step, false);
      m_changed.insert(step.path.parent_path());
      break;
    case PublishStep::Kind::kModeSet: {
      // A mode the run may not set (a service user's run over an
      // administrator's file) is said, and the file stays as it is. A file
      // that is no longer the one compared is not touched: the check that
      // the tree is served names it.
      if (!IsFoundFile(step)) break;
      Begin();
      const int folder = FolderOf(step.path.parent_path());
      if (::fchmodat(folder, leaf.c_str(), kPublishedFileMode, 0) != 0) {
        if (m_logger)
          m_logger->warn("Unable to make '{}' readable by all Error:{}", ShownText(path.string()), ErrnoText(errno));
        break;
      }
      RemarkAfterMode(m_steps[m_making], folder);
      break;
    }
  }
}

// A mode set may give the file another inode (an overlay of two file
// systems copies a file of its lower layer up): it is taken again through
// its folder, and one that bears the size and modification time it was
// found with under another inode is known by that mark from here on, to the
// check that the output serves the tree, to the undo and, durably, to a
// later run's put-back. One that changed otherwise since it was compared is
// left to that check.
void CInsidePublish::RemarkAfterMode(PublishStep& step, int folder) {
  struct stat now {};
  if (::fstatat(folder, step.path.filename().c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) return;
  const FileMark mark = MarkOf(now);
  if (mark == step.found || mark.size != step.found.size || mark.modifiedNs != step.found.modifiedNs) return;
  step.remarked = mark;
  if (const auto served = m_served.find(step.path); served != m_served.end()) served->second.mark = mark;
  const auto sync = [this](const char* staging) { return SyncAfterCue(m_sync, staging); };
  if (const int code = AddPublishRemark(m_staging, step, mark, sync); code != 0)
    FailOnDisk("write", m_staging / kPublishRemarksName, code);
}

// kept/ in the staging folder, made on first use: a publish that keeps
// nothing writes nothing there. -1 with errno set when it cannot be had.
int CInsidePublish::KeptFolder() {
  if (m_keptFd >= 0) return m_keptFd;
  if (::mkdir(m_kept.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  m_keptFd = ::open(m_kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (m_keptFd >= 0) m_stagingChanged = true;  // its new name in the staging folder
  return m_keptFd;
}

// Keeps what the output holds at the step's path until the new tree stands:
// in kept/, or beside it on its own disk when it lies on another one. `link`
// keeps a file in place and only adds a name for it; else the entry itself
// moves.
void CInsidePublish::Keep(const PublishStep& step, bool link) {
  const fs::path path = m_output / step.path;
  const std::string leaf = step.path.filename().string();
  const int folder = FolderOf(step.path.parent_path());
  const auto keepAt = [&](int to, const std::string& name) {
    return (link ? ::linkat(folder, leaf.c_str(), to, name.c_str(), 0)
                 : ::renameat(folder, leaf.c_str(), to, name.c_str())) == 0;
  };
  const int kept = KeptFolder();
  int code = kept < 0 ? errno : 0;
  if (kept >= 0) {
    if (keepAt(kept, step.keptName)) {
      m_keptChanged = true;
      return;
    }
    code = errno;
  }
  if (code == EXDEV) {
    if (keepAt(folder, step.besideName)) {
      m_keptBeside.push_back(step.path.parent_path() / step.besideName);
      m_changed.insert(step.path.parent_path());
      return;
    }
    code = errno;
  }
  // No second name for the file (a file system without hard links, a file
  // made immutable): a copy beside it, which puts back the bytes if not the
  // very file. It is written once, under the name the record gives it, and
  // bears the found file's size and modification time only once it is
  // whole, so that a copy cut short is never taken for the kept bytes. Its
  // own failure says why (a full disk, say).
  if (link && code != EXDEV) {
    struct stat info {};
    const uint32_t mode = ::fstatat(folder, leaf.c_str(), &info, 0) == 0 ? info.st_mode & 07777 : kPublishedFileMode;
    code = CopyFileAsideAt(folder, leaf, folder, step.besideName, {}, mode, step.found.modifiedNs);
    if (code == 0) {
      m_keptBeside.push_back(step.path.parent_path() / step.besideName);
      m_changed.insert(step.path.parent_path());
      return;
    }
  }
  FailOnDisk(link ? "keep the replaced file" : "remove the replaced entry", path, code);
}

// A file system mounted inside the output (a bigger disk for part of the
// tree) is reached by no rename: the file is copied beside its target there
// and renamed over it.
void CInsidePublish::PlaceNewFile(const PublishStep& step) {
  const fs::path from = m_tree / step.path;
  const fs::path to = m_output / step.path;
  const std::string leaf = step.path.filename().string();
  const int source = m_treeFolders->Folder(step.path.parent_path());
  if (source < 0) FailOnDisk("read the staged file", from, errno);
  const int folder = FolderOf(step.path.parent_path());
  int code = m_rename ? (m_rename(from.c_str(), to.c_str()) == 0 ? 0 : errno) : 0;
  if (code == 0 && ::renameat(source, leaf.c_str(), folder, leaf.c_str()) != 0) code = errno;
  if (code == EXDEV) {
    code = PlaceCopy(step, source, folder);
    if (code != 0) FailOnDisk("copy the new file into", to, code);
  } else if (code != 0) {
    FailOnDisk("rename the new file into", to, code);
  }
  m_changed.insert(step.path.parent_path());
  struct stat placed {};
  const FileMark mark = ::fstatat(folder, leaf.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 ? MarkOf(placed) : FileMark{};
  m_served[step.path] = Served{mark, IdOfOpenFolder(folder)};
}

// A copy of the staged file is written once, under the name of the run's
// own that the record gives it beside its place (so that a copy a kill cuts
// short is the put-back's to remove), bears the staged file's size and
// modification time (the mark the record gives it) before it takes its
// name, and only then is renamed over it: a file at that name with the
// staged bytes but not that mark is not the one placed, and a copy cut short
// never stands at the name. 0, or the errno (the place then as it was).
int CInsidePublish::PlaceCopy(const PublishStep& step, int source, int folder) {
  const std::string leaf = step.path.filename().string();
  return CopyFileAsideAt(source, leaf, folder, step.copyName, leaf, kPublishedFileMode, step.placed.modifiedNs);
}

// Once the last document is in, synced and served: from here on the tree
// stands, and a run stopped at any later moment is never put back.
void CInsidePublish::MarkStands() {
  if (!m_recorded) return;
  const auto sync = [this](const char* folder) { return SyncAfterCue(m_sync, folder); };
  if (const int code = MarkPublishRecord(m_staging, PublishRecord::State::kStands, sync); code != 0)
    FailOnDisk("write", m_staging / kTreeStandsName, code);
}

// A line for each file of the tree that the output, by its names, no longer
// serves as it was placed or found: another file there now, or the one
// placed reached through another folder (the output relinked to another
// copy, a disk in it unmounted while the tree went in).
std::vector<std::string> CInsidePublish::NotServed() {
  std::vector<std::string> lines;
  // Each folder the publish placed in, as it holds it now, compared with
  // the one the output's names lead to as a client reaches it, also now
  // (which holds on any file system); where the file system keeps a
  // folder's number, also with the one the file was placed or found in.
  // Each file is then looked at through the held folder.
  fs::path atName;
  int at = -1;
  std::optional<FolderId> held;
  bool numbersKept = true;
  for (const auto& [name, served] : m_served) {
    const fs::path path = m_output / name;
    if (atName != path.parent_path() || at < 0) {
      atName = path.parent_path();
      at = m_folders->Folder(name.parent_path());
      held = at >= 0 ? m_folders->HeldId(name.parent_path()) : std::nullopt;
      if (held && held != FolderIdOf(atName)) held.reset();
      numbersKept = !held || m_folders->NumbersKept(at, held->device);
    }
    const std::string leaf = name.filename().string();
    const bool same = held && (!numbersKept || held == served.folder) && IsMarkedFileAt(at, leaf.c_str(), served.mark);
    if (!same)
      lines.push_back("The output directory does not serve the file this run published at '" +
                      ShownText(path.string()) + "': a folder on its way was relinked or unmounted, or the file "
                      "changed, while the run published");
  }
  return lines;
}

// Syncs the folders changed since the last sync, each through the folder the
// change was made in. Before the documents go in a failure fails the publish
// (what they name might not survive a power cut); after them it is said and
// the run goes on.
void CInsidePublish::SyncChangedFolders(bool mustSucceed) {
  std::set<fs::path> changed;
  changed.swap(m_changed);
  const bool kept = m_keptChanged;
  m_keptChanged = false;
  const bool staging = m_stagingChanged;
  m_stagingChanged = false;
  // The cue first, then the folder through its descriptor (the errno of
  // reaching it when it could not be).
  const auto sync = [&](const fs::path& shown, int fd, int reachError) {
    const int code = SyncOpenFolderAfterCue(m_sync, shown, fd, reachError);
    if (code == 0 || code == ENOENT) return;
    if (mustSucceed) FailOnDisk("sync the directory", shown, code);
    if (m_logger) m_logger->warn("Unable to sync the directory '{}' Error:{}", ShownText(shown.string()), ErrnoText(code));
  };
  if (staging) {
    const int fd = ::open(m_staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    sync(m_staging, fd, errno);
    if (fd >= 0) ::close(fd);
  }
  if (kept) sync(m_kept, m_keptFd, EBADF);
  for (const fs::path& folder : changed) {
    const int fd = m_folders->Folder(folder);
    sync(folder.empty() ? m_output : m_output / folder, fd, errno);
  }
}

// ---- What the new tree lacks ----------------------------------------------

std::vector<std::string> CInsidePublish::RemoveObsolete(const std::set<fs::path>& published,
                                                        const std::function<bool(const fs::path&)>& isOwnTopEntry) {
  std::vector<std::string> failures;
  std::vector<fs::path> found;
  // The tree stands, but its folders can still be relinked or unmounted:
  // what it lacks goes only while the output serves it. What went by then
  // went from folders the output led to.
  std::vector<std::string> notServed = NotServed();
  if (notServed.empty()) CollectObsolete({}, published, isOwnTopEntry, found, failures);
  // What was kept beside its place goes with the rest: the run's own
  // copies, no longer needed once the tree stands, as kept/ goes with the
  // staging folder. Each entry is tried once, and one that stayed is named
  // once, and only while it is still there when the removals are done.
  found.insert(found.end(), m_keptBeside.begin(), m_keptBeside.end());
  m_keptBeside.clear();
  std::set<fs::path> tried;
  std::map<fs::path, std::error_code> stuck;
  for (const fs::path& name : found) {
    if (!tried.insert(name).second) continue;
    if (!RemoveEntry(name, stuck) && m_logger)
      m_logger->info("Keeping '{}': a file system is mounted below it", ShownText((m_output / name).string()));
    m_changed.insert(name.parent_path());
  }
  for (const auto& [name, error] : stuck) {
    struct stat own {};
    const int folder = m_folders->Folder(name.parent_path());
    if (folder >= 0 && ::fstatat(folder, name.filename().c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    failures.push_back("Unable to remove the obsolete entry '" + ShownText((m_output / name).string()) +
                       "' Error:" + error.message());
  }
  SyncChangedFolders(false);
  // Reported published only where it is still served once the removals are
  // done. Where none was made the look before them still holds for them,
  // and the run's last look, once its staging folder is gone, follows.
  if (notServed.empty() && !tried.empty()) notServed = NotServed();
  if (!notServed.empty()) {
    notServed.insert(notServed.end(), failures.begin(), failures.end());
    throw PublishEntriesError(PublishEntriesError::Kind::kStandsNotServed, std::move(notServed));
  }
  return failures;
}

std::optional<fs::path> CInsidePublish::StrandedAtOrBelow(const fs::path& name) const {
  for (auto it = m_stranded.lower_bound(name); it != m_stranded.end(); ++it) {
    // Sorted by path: what lies below `name` follows it, before any name
    // that does not begin with it.
    const auto [left, right] = std::mismatch(name.begin(), name.end(), it->begin(), it->end());
    if (left != name.end()) break;
    return *it;
  }
  return std::nullopt;
}

// Removes the entry `name` through the folder it lies in. False when it, or
// something below it, stayed; what could not go is added to `stuck` (by
// relative name) unless only a mount kept it.
bool CInsidePublish::RemoveEntry(const fs::path& name, std::map<fs::path, std::error_code>& stuck) {
  const int folder = m_folders->Folder(name.parent_path());
  if (folder < 0) {
    stuck.emplace(name, std::error_code(errno, std::generic_category()));
    return true;
  }
  const fs::path shown = m_output / name;
  std::vector<RemovalFailure> stayed;
  // A deep folder is removed one level below another, each open: room for
  // them is made among the folders this publish keeps open.
  const bool whole = RemoveWithinFileSystemAt(folder, name.filename().string(), shown, stayed,
                                              [this](const std::function<int()>& open) { return m_folders->OpenWithin(open); });
  for (const RemovalFailure& failure : stayed) {
    // Named as the output names it.
    const fs::path below = fs::path(failure.path).lexically_relative(shown);
    stuck.emplace(below.empty() || below == "." ? name : name / below, failure.error);
  }
  return whole || !stayed.empty();
}

// Walks a folder of the output that the new tree has (a folder, a disk
// mounted there, or a folder link out of the output), or one it lacks that
// holds bytes an earlier put-back left there. The runs' own entries at the
// top, those bytes, and a disk's lost+found are not the tree's to judge.
// A folder the output's name no longer leads to (relinked or unmounted
// since the tree was placed) is not walked: it no longer serves the tree.
void CInsidePublish::CollectObsolete(const fs::path& relative, const std::set<fs::path>& published,
                                     const std::function<bool(const fs::path&)>& isOwnTopEntry,
                                     std::vector<fs::path>& obsolete, std::vector<std::string>& failures) {
  const fs::path shown = relative.empty() ? m_output : m_output / relative;
  const int folder = m_folders->Folder(relative);
  std::vector<std::string> leaves;
  int error = folder < 0 ? errno : 0;
  // The held folder and the one the name leads to, both as they are now
  // (the held one keeps its number while it is held).
  if (error == 0 && m_folders->HeldId(relative) != FolderIdOf(shown)) {
    failures.push_back("Unable to remove what the new repository does not have from '" + ShownText(shown.string()) +
                       "': it is no longer the folder the tree was placed in (a folder link on its way leads "
                       "elsewhere now, or a disk was unmounted)");
    return;
  }
  if (error == 0) error = ListFolderAt(folder, leaves);
  if (error != 0) {
    failures.push_back((relative.empty() ? "Unable to read the output directory '" : "Unable to read the folder '") +
                       ShownText(shown.string()) + "' Error:" + ErrnoText(error));
    return;
  }
  // A disk's root is known from the walk: the folder held since is the one
  // it judged.
  const bool diskRoot = !relative.empty() && m_walk.IsJudgedMount(relative);
  for (const fs::path leaf : leaves) {
    if (relative.empty() ? isOwnTopEntry(m_output / leaf) : diskRoot && leaf == kLostAndFoundName) continue;
    const fs::path name = relative / leaf;
    if (m_stranded.count(name) != 0) continue;
    // A file of the tree, checked to be served as placed or found: nothing
    // below it to judge.
    if (m_served.count(name) != 0 && published.count(name) != 0) continue;
    const int at = m_folders->Folder(relative);
    struct stat own {};
    if (at < 0 || ::fstatat(at, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (published.count(name) != 0) {
      // A folder of the tree: a folder, a disk mounted there, or a folder
      // link the walk goes through (one that gave way is a folder by now).
      if (S_ISDIR(own.st_mode) || (S_ISLNK(own.st_mode) && m_walk.WayOf(name) == CPublishWalk::Way::kLink))
        CollectObsolete(name, published, isOwnTopEntry, obsolete, failures);
      continue;
    }
    if (!S_ISLNK(own.st_mode) && IsMountPointAt(at, leaf.string())) {
      if (m_logger)
        m_logger->info("Keeping '{}': a file system is mounted there, at a name the new repository does not have",
                       ShownText((m_output / name).string()));
      continue;
    }
    if (StrandedAtOrBelow(name)) {
      // Kept bytes lie below: the folder stays with them, and only the rest
      // of it goes; a link on their way stays whole, since the record that
      // names them reaches them through it.
      if (S_ISDIR(own.st_mode)) CollectObsolete(name, published, isOwnTopEntry, obsolete, failures);
      continue;
    }
    obsolete.push_back(name);
  }
}

}  // namespace Skerry
