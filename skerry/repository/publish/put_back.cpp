// Putting back what a publish changed in the output: the undo of a failed publish, and of one a killed run left.
#include "skerry/repository/publish/put_back.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/disk_full.h"
#include "skerry/repository/publish/file_identity.h"
#include "skerry/repository/publish/publish_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

// Causes that another try can get past (a flag, an access right or a disk
// that comes back); the others say that the place is not the publish's any
// more, which no later try changes.
bool MayPass(int code) {
  return code != ENOENT && code != ENOTDIR && code != kNotTheJudgedFolder && code != EEXIST && code != ENOTEMPTY &&
         code != EXDEV && code != ELOOP;
}

std::string Quoted(const fs::path& path) {
  std::string quoted = "'";
  quoted += ShownText(path.string());
  quoted += "'";
  return quoted;
}

// Takes back one publish's steps; see PutBackSteps.
class CPutBack {
 public:
  CPutBack(COutputFolders& folders, const fs::path& staging, const RenameCue& rename, const SyncCue& sync,
           const std::shared_ptr<spdlog::logger>& logger)
      : m_folders(folders), m_staging(staging), m_rename(rename), m_sync(sync), m_logger(logger) {
    m_keptFd = ::open((staging / kKeptName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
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
    try {
      std::string line = "Unable to put back " + Quoted(path) + why;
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

  // The file the publish placed there: the very file it renamed in, or,
  // for a file it copied onto another disk, one with the staged copy's
  // bytes while that copy is there. Bytes alone never say so otherwise.
  bool IsPlaced(const PublishStep& step, const Place& place) const {
    if (!place.there || !S_ISREG(place.now.st_mode)) return false;
    if (IsMarkedFile(place.now, place.folder, step.placed)) return true;
    if (!step.copied) return false;
    const fs::path staged = m_staging / kStagedTreeName / step.path;
    struct stat own {};
    return ::lstat(staged.c_str(), &own) == 0 && S_ISREG(own.st_mode) &&
           CompareFiles(staged, COutputFolders::Through(place.dir, place.leaf)) != Sameness::kDifferent;
  }

  void Changed(const fs::path& folder) { m_changed.insert(folder); }

  void TakeBackMode(const PublishStep& step) {
    Place place;
    if (!Reach(step, place)) {
      // A file in a folder that is gone or elsewhere kept its bytes.
      if (MayPass(errno)) UnableFor(Shown(step), errno);
      return;
    }
    if (!place.there || !IsMarkedFile(place.now, place.folder, step.found) ||
        (place.now.st_mode & 07777) == step.mode)
      return;
    if (::fchmodat(place.dir, place.leaf.c_str(), step.mode, 0) != 0) UnableFor(Shown(step), errno);
  }

  void TakeBackAdded(const PublishStep& step) {
    Place place;
    if (!Reach(step, place)) {
      if (MayPass(errno)) UnableFor(Shown(step), errno);
      return;
    }
    // Anything else there is not the publish's to remove.
    if (!IsPlaced(step, place)) return;
    if (::unlinkat(place.dir, place.leaf.c_str(), 0) == 0)
      Changed(step.path.parent_path());
    else if (errno != ENOENT)
      UnableFor(Shown(step), errno);
  }

  void TakeBackFolder(const PublishStep& step) {
    Place place;
    if (!Reach(step, place)) {
      if (MayPass(errno)) UnableFor(Shown(step), errno);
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
    const bool replaced = step.kind == PublishStep::Kind::kReplaced;
    Place place;
    const bool reached = Reach(step, place);
    const int reachError = reached ? 0 : errno;
    struct stat held {};
    int keptDir = -1;
    std::string keptLeaf;
    fs::path keptShown;
    if (m_keptFd >= 0 && ::fstatat(m_keptFd, step.keptName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0) {
      keptDir = m_keptFd;
      keptLeaf = step.keptName;
      keptShown = m_staging / kKeptName / step.keptName;
    } else if (reached && ::fstatat(place.dir, step.besideName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0) {
      keptDir = place.dir;
      keptLeaf = step.besideName;
      keptShown = Shown(step).parent_path() / step.besideName;
    }
    if (!reached) {
      if (keptDir >= 0)
        UnableFor(Shown(step), reachError, keptShown.string());
      else if (MayPass(reachError))
        UnableFor(Shown(step), reachError);
      else
        Unable(Shown(step), ": its folder is gone or elsewhere, and what it held before is not kept either", false);
      return;
    }
    const bool found = replaced && place.there && IsMarkedFile(place.now, place.folder, step.found);
    if (keptDir < 0) {
      // Nothing kept: either the step was never made (the file found is in
      // place), or the kept copy went by another hand while the file placed
      // stands there, serving new bytes under older documents.
      if (!found && ((replaced && IsPlaced(step, place)) || (!replaced && !place.there)))
        Unable(Shown(step), ": what it held before is gone: its kept copy was removed", false);
      return;
    }
    if (found) {
      // Never replaced: the file is in place as it was, and only its second
      // name (or copy) goes. One that stays is no entry of the output that
      // could not be put back.
      if (::unlinkat(keptDir, keptLeaf.c_str(), 0) != 0 && errno != ENOENT && m_logger)
        m_logger->warn("Unable to remove {} Error:{}", Quoted(keptShown), ErrnoText(errno));
      return;
    }
    // Only into the place the publish left: nothing there any more, or the
    // file it placed. Anything else there now is not the put-back's to
    // replace: what it held stays kept, and is named.
    if (place.there && !(replaced && IsPlaced(step, place))) {
      UnableFor(Shown(step), EEXIST, keptShown.string());
      return;
    }
    const fs::path to = Shown(step);
    if ((m_rename && m_rename(keptShown.c_str(), to.c_str()) != 0) ||
        ::renameat(keptDir, keptLeaf.c_str(), place.dir, place.leaf.c_str()) != 0) {
      UnableFor(to, errno, keptShown.string());
      return;
    }
    Changed(step.path.parent_path());
    if (keptDir == m_keptFd) m_keptChanged = true;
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
  std::set<fs::path> m_changed;
  bool m_keptChanged = false;
  PutBackOutcome m_outcome;
};

}  // namespace

int SyncAfterCue(const SyncCue& cue, const char* folder) {
  const int code = cue ? cue(folder) : 0;
  return code != 0 ? code : SyncFolder(folder);
}

int SyncOpenFolderAfterCue(const SyncCue& cue, const fs::path& shown, int fd, int reachError) {
  const int code = cue ? cue(shown.c_str()) : 0;
  if (code != 0) return code;
  return fd < 0 ? reachError : SyncOpenFolder(fd);
}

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
