// COutputFolders: descriptors of the folders of an output as a publish judged them, so that every step it makes, and every step of its undo, lands in the folder it judged.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skerry/repository/publish/files/file_identity.h"

namespace Skerry {

// The error a folder gives when the name that led to it now leads to another
// folder (a folder link turned to another copy, a disk unmounted, a folder
// replaced): no step is made there.
inline constexpr int kNotTheJudgedFolder = ESTALE;

class COutputFolders;

// How many folder descriptors the trees of one publish (the output and the
// staged tree) keep open between them: sized from the process's limit on
// open files, less a reserve for what the run has open besides (its log,
// locks and work folder, the files a step copies or compares), so that a
// low `ulimit -n` slows a publish down instead of failing it. When an open
// fails for the limit all the same, the descriptor used least long ago goes
// and the open is tried again; only where nothing is left to close does the
// step fail.
class CFolderBudget {
 public:
  static constexpr size_t kMost = 256;    // however high the limit
  static constexpr size_t kFewest = 2;    // a folder and the one it is reached from
  static constexpr size_t kReserve = 24;  // kept for the rest of the run

  explicit CFolderBudget(size_t most);
  // Sized from RLIMIT_NOFILE as it is now.
  static std::shared_ptr<CFolderBudget> FromLimit();

  size_t Most() const { return m_most; }
  size_t Open() const { return m_open; }

 private:
  friend class COutputFolders;
  // Closes the descriptor used least long ago that no tree holds for good or
  // uses now; false when there is none.
  bool CloseLeastUsed();
  // Closes until at most Most() are open.
  void Trim();

  size_t m_most;
  size_t m_open = 0;
  uint64_t m_clock = 0;
  std::vector<COutputFolders*> m_trees;
};

// The folders below one top folder (the output, or a staged tree), each
// reached from the top by name, one name at a time, never through a symbolic
// link: at the name of a folder link the publish judged it goes through, the
// folder the link led to then is opened by its own path (while a link is
// still at that name), with no link anywhere on that path, so that its
// steps stay in that folder even when the link is turned to another copy.
// The first time a folder is reached (or the walk's judgement) pins it:
// reached again by the same name later, it must be the same folder, or no
// step is made in it. Where the file system gives a folder a new number
// when it reads it in again (KeepsFolderNumbers), a number taken earlier
// names no folder: one reached again there through its held parent by name
// (no link), or by a judged link's path (no link on it), on the same disk,
// a mount root where a mount was judged and none elsewhere, is the folder
// it was; what no descriptor held can then have been replaced under its
// name unseen. Descriptors are kept for the folders used last, within
// the budget shared with the other trees of the publish; one closed is
// opened again by name through its parent and must prove to be the folder it
// was. Folders behind links and disks mounted in the output are held open
// throughout: they are where a relink or an unmount would send a step
// elsewhere. Only the folders of the tree are opened for reading; those on
// the way to a judged link's folder are only searched. No step needs /proc.
class COutputFolders {
 public:
  // `top` names the folder in messages; it is opened here. Open() says
  // whether that worked. Without `budget`, one of its own from the limit.
  explicit COutputFolders(std::filesystem::path top, std::shared_ptr<CFolderBudget> budget = nullptr);
  ~COutputFolders();
  COutputFolders(const COutputFolders&) = delete;
  COutputFolders& operator=(const COutputFolders&) = delete;

  // 0 when the top folder is open, else the errno of opening it.
  int OpenError() const { return m_topError; }
  const std::filesystem::path& Top() const { return m_top; }

  // The folder `name` (relative) must be the folder `id` when it is reached
  // in this run; with `hold`, its descriptor is never closed early; with
  // `mount`, a file system was judged mounted there.
  void Expect(const std::filesystem::path& name, const FolderId& id, bool hold = false, bool mount = false);
  // A folder link at `name` that the publish goes through, and the folder it
  // led to when it was judged (its own path, links resolved).
  void Link(const std::filesystem::path& name, const std::filesystem::path& target);
  const std::map<std::filesystem::path, std::filesystem::path>& Links() const { return m_links; }

  // A descriptor of the folder `name` ("" for the top), valid until the
  // next call of this object that reaches a folder (a call of another tree
  // of the same budget leaves it open). -1 with errno set when it cannot be
  // reached: ENOENT or ENOTDIR when it is not there, kNotTheJudgedFolder
  // when the name leads elsewhere now, EMFILE when the limit on open files
  // leaves no room even with every other folder closed.
  int Folder(const std::filesystem::path& name);
  // After Folder failed: the folder that could not be opened (the one
  // asked for, or one on its way: a judged link's folder is reached from
  // the root, through folders the run may only search). Empty when the
  // failure was not an open's.
  const std::filesystem::path& FailedAt() const { return m_failedAt; }

  // Makes the folder `name` in its parent with `mode` (whatever the umask; a
  // setgid bit it takes from its parent stays) and pins it. 0, or the errno
  // (EEXIST when something is there).
  int MakeFolder(const std::filesystem::path& name, mode_t mode);

  // The identity of the folder `name` ("" for the top) while this tree
  // holds its descriptor open, as it is now (an open descriptor keeps a
  // folder's number on any file system); nothing when it is not open.
  std::optional<FolderId> HeldId(const std::filesystem::path& name);

  // Whether the file system of the folder open at `fd`, on `device`, keeps
  // folder numbers (KeepsFolderNumbers, asked once per device).
  bool NumbersKept(int fd, uint64_t device) { return m_numbers.Kept(fd, device); }

  // The folder at `name` was removed: its descriptor goes.
  void Forget(const std::filesystem::path& name);

  // Runs `open` (an open that gives a descriptor, or -1 with errno set) and,
  // while it fails for the limit on open files, closes the folder
  // descriptor of this budget used least long ago and runs it again.
  int OpenWithin(const std::function<int()>& open);

 private:
  friend class CFolderBudget;
  struct Entry {
    std::optional<FolderId> id;
    int fd = -1;
    uint64_t used = 0;
    bool hold = false;
    bool mount = false;
  };
  int Open(const std::filesystem::path& name, Entry& entry);
  bool IsJudgedFolder(const std::filesystem::path& name, const Entry& entry, int fd, const FolderId& now);
  int OpenJudgedTarget(const std::filesystem::path& target);
  void Opened(const std::filesystem::path& name, Entry& entry, int fd);

  std::filesystem::path m_top;
  std::shared_ptr<CFolderBudget> m_budget;
  int m_topFd = -1;
  int m_topError = 0;
  std::optional<FolderId> m_topId;
  CFolderNumbers m_numbers;
  std::map<std::filesystem::path, Entry> m_entries;
  std::map<std::filesystem::path, std::filesystem::path> m_links;
  // The folder last reached: the caller may still be using its descriptor.
  std::optional<std::filesystem::path> m_current;
  std::filesystem::path m_failedAt;
};

// Gives the folder open at `fd` `mode` unless it has it already, keeping a
// setgid bit it took from its parent. 0, or the errno.
int SetFolderModeAt(int fd, mode_t mode);

}  // namespace Skerry
