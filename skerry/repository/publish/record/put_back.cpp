// Putting back what a publish changed in the output: the undo of a failed publish, and of one a killed run left.
#include "skerry/repository/publish/record/put_back.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

#include "skerry/repository/publish/files/disk_full.h"
#include "skerry/repository/publish/files/file_identity.h"
#include "skerry/repository/publish/files/publish_files.h"
#include "skerry/repository/publish/files/quoted_path.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;

// Causes that another try can get past (a flag, an access right or a disk
// that comes back); the others say that the place is not the publish's any
// more, which no later try changes.
bool MayPass(int code) {
  return code != ENOENT && code != ENOTDIR && code != kNotTheJudgedFolder && code != EEXIST && code != ENOTEMPTY &&
         code != EXDEV && code != ELOOP;
}

// Takes back one publish's steps; see PutBackSteps.
class CPutBack {
 public:
  CPutBack(COutputFolders& folders, const fs::path& staging, const RenameCue& rename, const SyncCue& sync,
           const std::shared_ptr<spdlog::logger>& logger)
      : m_folders(folders), m_staging(staging), m_rename(rename), m_sync(sync), m_logger(logger) {
    m_keptFd = ::open((staging / kKeptName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    struct stat record {};
    if (::lstat((staging / kPublishRecordName).c_str(), &record) == 0) m_recordWrittenNs = MarkOf(record).modifiedNs;
  }
  ~CPutBack() {
    if (m_keptFd >= 0) ::close(m_keptFd);
  }
  CPutBack(const CPutBack&) = delete;
  CPutBack& operator=(const CPutBack&) = delete;

  void TakeBack(const PublishStep& step) {
    switch (step.kind) {
      case PublishStep::Kind::kModeSet: TakeBackMode(step); break;
      case PublishStep::Kind::kAdded: TakeBackAdded(step); break;
      case PublishStep::Kind::kReplaced:
      case PublishStep::Kind::kMovedAside: TakeBackKept(step); break;
      case PublishStep::Kind::kMadeFolder: TakeBackFolder(step); break;
    }
  }

  PutBackOutcome Finish() {
    SyncChanged();
    return std::move(m_outcome);
  }

 private:
  // The place of a step, reached through its folder as it is now.
  struct Place {
    int dir = -1;
    struct stat folder {};
    std::string leaf;
    bool there = false;
    struct stat now {};
  };

  // False, with errno set, when the step's folder cannot be reached (gone,
  // or no longer the folder the publish changed).
  bool Reach(const PublishStep& step, Place& place) {
    place.dir = m_folders.Folder(step.path.parent_path());
    if (place.dir < 0 || ::fstat(place.dir, &place.folder) != 0) return false;
    place.leaf = step.path.filename().string();
    place.there = ::fstatat(place.dir, place.leaf.c_str(), &place.now, AT_SYMLINK_NOFOLLOW) == 0;
    return true;
  }

  fs::path Shown(const PublishStep& step) const { return m_folders.Top() / step.path; }

  void Unable(const fs::path& path, const std::string& why, bool mayPass) {
    Line("Unable to put back " + Quoted(path) + why, mayPass);
  }
  // A line of the outcome, logged as an error where trying again may help.
  void Line(std::string line, bool mayPass) {
    try {
      if (m_logger) {
        if (mayPass)
          m_logger->error("{}", line);
        else
          m_logger->warn("{}", line);
      }
      m_outcome.lines.push_back(std::move(line));
      m_outcome.mayPass = m_outcome.mayPass || mayPass;
    } catch (...) {
    }
  }
  void UnableFor(const fs::path& path, int code, const std::string& kept = {}) {
    std::string why = code == kNotTheJudgedFolder
                          ? ": its folder is no longer the one the publish changed (a folder link on its way leads "
                            "elsewhere now, or a disk was unmounted)"
                          : " Error:" + ErrnoText(code);
    if (!kept.empty()) why += ": what it held before is kept at " + Quoted(kept);
    Unable(path, why, MayPass(code));
  }

  // Where what a replaced file or an entry moved aside held is kept now: in
  // kept/, or beside its place.
  struct Kept {
    int dir = -1;  // -1: not kept anywhere
    std::string leaf;
    fs::path shown;
    struct stat held {};
  };

  // The staged file of a step, while it is still in the tree.
  bool Staged(const PublishStep& step, struct stat& own) const {
    const fs::path staged = m_staging / kStagedTreeName / step.path;
    return ::lstat(staged.c_str(), &own) == 0 && S_ISREG(own.st_mode);
  }
  bool HasStagedBytes(const PublishStep& step, const Place& place) const {
    const fs::path staged = m_staging / kStagedTreeName / step.path;
    return CompareFilesAt(AT_FDCWD, staged.string(), place.dir, place.leaf) != Sameness::kDifferent;
  }

  // What a judgement of a file says: it is the one the step names, it is
  // not, or that cannot be told (see ByInodeAlone).
  enum class Judged { kYes, kNo, kNotJudged };
  static Judged YesOrNo(bool yes) { return yes ? Judged::kYes : Judged::kNo; }

  // A file a record of the build before the last names by its inode alone
  // is that file only with a sign that a file made after the kill, which
  // the file system may have given the freed number, cannot have: a birth
  // before the record was written (a file renamed in was staged before it;
  // a file found was there before it). A birth in the very tick of the
  // record's time is before it where the disk keeps fractions of a second;
  // where it keeps whole seconds only, or no birth times at all, the file
  // cannot be told from one made since.
  Judged ByInodeAlone(const Place& place, uint64_t inode) const {
    if (!place.there || !S_ISREG(place.now.st_mode) || MountRootAt(place.dir, place.leaf.c_str()) == 1 ||
        static_cast<uint64_t>(place.now.st_ino) != inode)
      return Judged::kNo;
    struct statx born {};
    if (!m_recordWrittenNs ||
        ::statx(place.dir, place.leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) != 0 ||
        (born.stx_mask & STATX_BTIME) == 0)
      return Judged::kNotJudged;
    const int64_t bornNs = static_cast<int64_t>(born.stx_btime.tv_sec) * 1000000000 + born.stx_btime.tv_nsec;
    if (bornNs != *m_recordWrittenNs) return YesOrNo(bornNs < *m_recordWrittenNs);
    return *m_recordWrittenNs % 1000000000 != 0 ? Judged::kYes : Judged::kNotJudged;
  }

  // The file the publish placed there: the very file it renamed in (its
  // mark), or a copy of the staged file that bears the staged file's size
  // and modification time and its bytes. Bytes alone never say so, but in
  // records of the builds before, which gave a copy no mark.
  Judged Placed(const PublishStep& step, const Place& place) const {
    if (!place.there || !S_ISREG(place.now.st_mode) || MountRootAt(place.dir, place.leaf.c_str()) == 1)
      return Judged::kNo;
    struct stat own {};
    switch (step.format) {
      case 1:
        // Renamed in, the staged file's inode is there; while a staged file
        // with that inode is still in the tree, it went in as a copy if at all.
        if (Staged(step, own) && static_cast<uint64_t>(own.st_ino) == step.placed.inode)
          return YesOrNo(HasStagedBytes(step, place));
        return ByInodeAlone(place, step.placed.inode);
      case 2:
        if (IsMarkedFile(place.dir, place.leaf.c_str(), place.now, step.placed)) return Judged::kYes;
        return YesOrNo(step.copied && Staged(step, own) && HasStagedBytes(step, place));
      default: {
        if (IsMarkedFile(place.dir, place.leaf.c_str(), place.now, step.placed)) return Judged::kYes;
        const FileMark now = MarkOf(place.now);
        return YesOrNo(now.size == step.placed.size && now.modifiedNs == step.placed.modifiedNs &&
                       Staged(step, own) && HasStagedBytes(step, place));
      }
    }
  }

  // The file the step found there. A format-1 record gives its inode alone:
  // it is the file found while what was kept of it is that very file, or its
  // copy; with nothing kept, only with the sign of ByInodeAlone.
  Judged Found(const PublishStep& step, const Place& place, const Kept& kept) const {
    if (!place.there) return Judged::kNo;
    // The very file kept in kept/ is the one found, even where making that
    // second name changed its mark (an overlay copies a file of its lower
    // layer up when it is given one).
    const bool keptItself = kept.dir >= 0 && kept.dir == m_keptFd && IsSameFileNow(place.now, kept.held);
    if (step.format != 1)
      return YesOrNo(IsMarkedFile(place.dir, place.leaf.c_str(), place.now, step.found) || keptItself);
    if (kept.dir < 0) return ByInodeAlone(place, step.found.inode);
    if (!S_ISREG(place.now.st_mode) || MountRootAt(place.dir, place.leaf.c_str()) == 1 ||
        static_cast<uint64_t>(place.now.st_ino) != step.found.inode)
      return Judged::kNo;
    if (IsSameFileNow(kept.held, place.now)) return Judged::kYes;
    return YesOrNo(S_ISREG(kept.held.st_mode) &&
                   CompareFilesAt(kept.dir, kept.leaf, place.dir, place.leaf) != Sameness::kDifferent);
  }

  // A file a record of the build before names by its inode alone that
  // cannot be told from one made since: it stays as it is, named.
  void NotJudged(const PublishStep& step, const std::string& rest) {
    Unable(Shown(step), ": the record of the build before names the file there by its inode number alone, and the "
                        "disk keeps no birth time that tells it from a file made since, so it stays as it is" + rest,
           false);
  }

  void Changed(const fs::path& folder) { m_changed.insert(folder); }

  // A step whose folder could not be reached (`code`): a file in a folder
  // that is gone or elsewhere kept its bytes, and is named only where the
  // cause may pass, or where a record of the build before (which names no
  // folder links) cannot say which folder its step was made in.
  void Unreached(const PublishStep& step, int code) {
    if (MayPass(code))
      UnableFor(Shown(step), code);
    else if (step.format == 1 && code == kNotTheJudgedFolder)
      Unable(Shown(step), ": a folder link lies on its way, which the record of the build before does not name, "
                          "so the change there cannot be judged",
             false);
  }

  void TakeBackMode(const PublishStep& step) {
    Place place;
    if (!Reach(step, place)) {
      Unreached(step, errno);
      return;
    }
    const bool remarked =
        step.remarked.inode != 0 && IsMarkedFile(place.dir, place.leaf.c_str(), place.now, step.remarked);
    const Judged found = remarked ? Judged::kYes : Found(step, place, Kept{});
    if (found == Judged::kNo) {
      ModeOnAnotherInode(step, place);
      return;
    }
    if ((place.now.st_mode & 07777) == step.mode) return;
    if (found == Judged::kNotJudged) {
      NotJudged(step, ": its mode stays " + ModesText(place.now.st_mode, step.mode));
      return;
    }
    if (::fchmodat(place.dir, place.leaf.c_str(), step.mode, 0) != 0) UnableFor(Shown(step), errno);
  }

  static std::string ModesText(mode_t now, mode_t before) {
    char modes[32];
    std::snprintf(modes, sizeof modes, "%o, where it was %o", static_cast<unsigned>(now & 07777),
                  static_cast<unsigned>(before & 07777));
    return modes;
  }

  // A file that bears the size and modification time the publish found, but
  // another inode than it found or noted, with a mode other than the one it
  // had: the publish's own, given another inode as its mode was set (by a
  // run killed before it noted that mark, or by an overlay that shows a file
  // it copied up under the upper layer's inode once it has forgotten the
  // lower one), or someone else's with those very size and time. Its mode is
  // not the put-back's to change: it is named.
  void ModeOnAnotherInode(const PublishStep& step, const Place& place) {
    if (step.format < 4 || !place.there || !S_ISREG(place.now.st_mode) || (place.now.st_mode & 07777) == step.mode)
      return;
    const FileMark now = MarkOf(place.now);
    if (now.size != step.found.size || now.modifiedNs != step.found.modifiedNs) return;
    Unable(Shown(step), ": the file there bears the size and modification time of the one whose mode the publish "
                        "set, but another inode, so it may be another file: its mode stays " +
                            ModesText(place.now.st_mode, step.mode),
           false);
  }

  void TakeBackAdded(const PublishStep& step) {
    Place place;
    if (!Reach(step, place)) {
      Unreached(step, errno);
      return;
    }
    RemoveCopyCutShort(step, place.dir, step.copyName);
    const Judged placed = Placed(step, place);
    if (placed == Judged::kNotJudged) {
      NotJudged(step, "");
      return;
    }
    if (placed == Judged::kNo) {
      // Anything else there is not the publish's to remove; it stays, named:
      // the output serves it by a name the earlier tree does not have.
      if (place.there) Stays(Shown(step));
      return;
    }
    if (::unlinkat(place.dir, place.leaf.c_str(), 0) == 0)
      Changed(step.path.parent_path());
    else if (errno != ENOENT)
      UnableFor(Shown(step), errno);
  }

  void Stays(const fs::path& path) {
    try {
      std::string line = Quoted(path) + " stays: it is not the file the interrupted publish placed";
      if (m_logger) m_logger->warn("{}", line);
      m_outcome.lines.push_back(std::move(line));
    } catch (...) {
    }
  }

  void TakeBackFolder(const PublishStep& step) {
    Place place;
    if (!Reach(step, place)) {
      Unreached(step, errno);
      return;
    }
    if (!place.there || !S_ISDIR(place.now.st_mode)) return;
    m_folders.Forget(step.path);
    if (::unlinkat(place.dir, place.leaf.c_str(), AT_REMOVEDIR) == 0) {
      // Nothing in it is left to sync.
      m_changed.erase(step.path);
      Changed(step.path.parent_path());
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      // What someone put in it since stays, and so does the folder.
      if (m_logger)
        m_logger->warn("Keeping the folder {}, which an interrupted publish made: it holds entries the publish "
                       "did not place",
                       Quoted(Shown(step)));
    } else if (errno != ENOENT) {
      UnableFor(Shown(step), errno);
    }
  }

  // A replaced file, or an entry moved aside: what it held is kept in kept/,
  // or beside its place.
  void TakeBackKept(const PublishStep& step) {
    Place place;
    const bool reached = Reach(step, place);
    const int reachError = reached ? 0 : errno;
    Kept kept = FindKept(step, place, reached);
    if (!reached) {
      KeptUnreachable(step, kept, reachError);
      return;
    }
    RemoveCopyCutShort(step, place.dir, step.copyName);
    if (IsKeptCopyCutShort(step, kept)) {
      // Never the bytes the place held: the publish's own, nothing kept.
      RemoveCopyCutShort(step, place.dir, kept.leaf);
      kept = Kept{};
    }
    const Judged found = step.kind == PublishStep::Kind::kReplaced ? Found(step, place, kept) : Judged::kNo;
    if (kept.dir < 0) {
      NothingKept(step, place, found);
      return;
    }
    if (found == Judged::kYes) {
      DropSecondName(kept);
      return;
    }
    MoveKeptBack(step, place, kept);
  }

  Kept FindKept(const PublishStep& step, const Place& place, bool reached) const {
    Kept kept;
    if (m_keptFd >= 0 && ::fstatat(m_keptFd, step.keptName.c_str(), &kept.held, AT_SYMLINK_NOFOLLOW) == 0) {
      kept.dir = m_keptFd;
      kept.leaf = step.keptName;
      kept.shown = m_staging / kKeptName / step.keptName;
    } else if (reached && ::fstatat(place.dir, step.besideName.c_str(), &kept.held, AT_SYMLINK_NOFOLLOW) == 0) {
      kept.dir = place.dir;
      kept.leaf = step.besideName;
      kept.shown = Shown(step).parent_path() / step.besideName;
    }
    return kept;
  }

  // A copy of the kept file beside its place (format 4) is whole once it
  // bears the found file's size and modification time, which it is given
  // last: without them a kill cut it short. A second name of the very file
  // bears them too.
  bool IsKeptCopyCutShort(const PublishStep& step, const Kept& kept) const {
    if (step.format < 4 || step.kind != PublishStep::Kind::kReplaced || kept.dir < 0 || kept.dir == m_keptFd)
      return false;
    const FileMark held = MarkOf(kept.held);
    return !S_ISREG(kept.held.st_mode) || held.size != step.found.size || held.modifiedNs != step.found.modifiedNs;
  }

  // A copy the publish was writing beside the step's place under the name
  // `name` its record gives, which a kill cut short: the publish's own,
  // removed. One that stays is named, so the output is never said to be as
  // it was while it lies there.
  void RemoveCopyCutShort(const PublishStep& step, int dir, const std::string& name) {
    if (name.empty()) return;
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      Changed(step.path.parent_path());
      return;
    }
    const int code = errno;
    if (code == ENOENT) return;
    Line("Unable to remove " + Quoted(Shown(step).parent_path() / name) + ", a copy the publish left unfinished " +
             "beside " + Quoted(Shown(step)) + " Error:" + ErrnoText(code),
         MayPass(code));
  }

  void KeptUnreachable(const PublishStep& step, const Kept& kept, int reachError) {
    if (kept.dir >= 0)
      UnableFor(Shown(step), reachError, kept.shown.string());
    else if (MayPass(reachError))
      UnableFor(Shown(step), reachError);
    else
      Unable(Shown(step), ": its folder is gone or elsewhere, and what it held before is not kept either", false);
  }

  // Nothing kept: either the step was never made (the file found is in
  // place), or the kept copy went by another hand while the file placed
  // stands there, serving new bytes under older documents.
  // A file with the number of the one found that the disk cannot date (a
  // record of the build before) is taken for it here, as before: nothing is
  // changed on that judgement, and naming it would name every step such a
  // record had not come to.
  void NothingKept(const PublishStep& step, const Place& place, Judged found) {
    if (found != Judged::kNo) return;
    const bool replaced = step.kind == PublishStep::Kind::kReplaced;
    const Judged placed = replaced ? Placed(step, place) : Judged::kNo;
    if (placed == Judged::kNotJudged)
      NotJudged(step, ", and nothing of what it held before is kept");
    else if ((replaced && placed == Judged::kYes) || (!replaced && !place.there))
      Unable(Shown(step), ": what it held before is gone: its kept copy was removed", false);
  }

  // Never replaced: the file is in place as it was, and only its second name
  // (or copy) goes. One that stays is no entry of the output that could not
  // be put back.
  void DropSecondName(const Kept& kept) {
    if (::unlinkat(kept.dir, kept.leaf.c_str(), 0) != 0 && errno != ENOENT && m_logger)
      m_logger->warn("Unable to remove {} Error:{}", Quoted(kept.shown), ErrnoText(errno));
  }

  // Only into the place the publish left: nothing there any more, or the
  // file it placed. Anything else there now is not the put-back's to
  // replace: what it held stays kept, and is named.
  void MoveKeptBack(const PublishStep& step, const Place& place, const Kept& kept) {
    const bool replaced = step.kind == PublishStep::Kind::kReplaced;
    const Judged placed = place.there && replaced ? Placed(step, place) : Judged::kNo;
    if (placed == Judged::kNotJudged) {
      NotJudged(step, ": what it held before is kept at " + Quoted(kept.shown));
      return;
    }
    if (place.there && placed == Judged::kNo) {
      UnableFor(Shown(step), EEXIST, kept.shown.string());
      return;
    }
    const fs::path to = Shown(step);
    if ((m_rename && m_rename(kept.shown.c_str(), to.c_str()) != 0) ||
        ::renameat(kept.dir, kept.leaf.c_str(), place.dir, place.leaf.c_str()) != 0) {
      UnableFor(to, errno, kept.shown.string());
      return;
    }
    Changed(step.path.parent_path());
    if (kept.dir == m_keptFd) m_keptChanged = true;
  }

  // Durable before the put-back is said to be done.
  void SyncChanged() {
    const auto sync = [&](const fs::path& shown, int fd, int reachError) {
      const int code = SyncOpenFolderAfterCue(m_sync, shown, fd, reachError);
      if (code != 0 && code != ENOENT && code != ENOTDIR && code != kNotTheJudgedFolder)
        Unable(shown, ": its folder could not be synced Error:" + ErrnoText(code), true);
    };
    for (const fs::path& folder : m_changed) {
      const int fd = m_folders.Folder(folder);
      sync(m_folders.Top() / folder, fd, errno);
    }
    if (m_keptChanged) sync(m_staging / kKeptName, m_keptFd, EBADF);
  }

  COutputFolders& m_folders;
  fs::path m_staging;
  const RenameCue& m_rename;
  const SyncCue& m_sync;
  const std::shared_ptr<spdlog::logger>& m_logger;
  int m_keptFd = -1;
  // When the record was written (its modification time).
  std::optional<int64_t> m_recordWrittenNs;
  std::set<fs::path> m_changed;
  bool m_keptChanged = false;
  PutBackOutcome m_outcome;
};

}  // namespace

PutBackOutcome PutBackSteps(COutputFolders& folders, const fs::path& staging, const std::vector<PublishStep>& steps,
                            const RenameCue& rename, const SyncCue& sync,
                            const std::shared_ptr<spdlog::logger>& logger) noexcept {
  try {
    CPutBack putBack(folders, staging, rename, sync, logger);
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      try {
        putBack.TakeBack(*step);
      } catch (...) {
        // Not ours to word (no memory); the other steps are still taken back.
      }
    }
    return putBack.Finish();
  } catch (...) {
    PutBackOutcome outcome;
    outcome.mayPass = true;
    return outcome;
  }
}

std::vector<std::string> DisksNotMounted(COutputFolders& folders, const std::vector<fs::path>& disks,
                                         const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<std::string> lines;
  for (const fs::path& disk : disks) {
    int mounted = 0;
    if (disk.is_absolute()) {
      // Opened, so that an automounter brings it up.
      const int fd = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        mounted = MountRootAt(fd, "");
        ::close(fd);
      }
    } else {
      const int fd = folders.Folder(disk);
      if (fd >= 0) mounted = MountRootAt(fd, "");
    }
    if (mounted == 1) continue;
    const fs::path shown = disk.is_absolute() ? disk : folders.Top() / disk;
    std::string line = "Unable to put back what an interrupted publish changed on the disk mounted at " +
                       Quoted(shown) + " when it ran: no disk is mounted there now; once it is mounted again, the "
                       "next run puts it back";
    if (logger) logger->error("{}", line);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> KeptEntriesLeft(COutputFolders& folders, const fs::path& staging,
                                         const std::vector<PublishStep>& steps) {
  std::vector<std::string> lines;
  for (const PublishStep& step : steps) {
    if (step.keptName.empty()) continue;
    struct stat held {};
    fs::path place = staging / kKeptName / step.keptName;
    bool there = ::lstat(place.c_str(), &held) == 0;
    if (!there) {
      const int dir = folders.Folder(step.path.parent_path());
      there = dir >= 0 && ::fstatat(dir, step.besideName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0;
      place = folders.Top() / step.path.parent_path() / step.besideName;
    }
    if (there)
      lines.push_back("What " + Quoted(folders.Top() / step.path) +
                      " held before an interrupted publish could not be put back: it is kept at " + Quoted(place));
  }
  return lines;
}

}  // namespace Skerry
