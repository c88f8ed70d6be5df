// COutputFolders: descriptors of the folders of an output as a publish judged them, so that every step it makes, and every step of its undo, lands in the folder it judged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "skerry/repository/publish/publish_walk.h"

namespace Skerry {

// The error a folder gives when the name that led to it now leads to another
// folder (a folder link turned to another copy, a disk unmounted, a folder
// replaced): no step is made there.
inline constexpr int kNotTheJudgedFolder = ESTALE;

// The folders below one top folder (the output, or a staged tree), each
// reached from the top by name, one name at a time, never through a symbolic
// link: at the name of a folder link the publish judged it goes through, the
// folder the link led to then is opened by its own path (while a link is
// still at that name), so that its steps stay in that folder even when the
// link is turned to another copy. The first time a folder is reached (or the
// walk's judgement) pins it: reached again by the same name later, it must
// be the same folder, or no step is made in it. Descriptors are kept for the
// folders used last, at most kMostOpen, so that a tree of thousands of
// folders stays within the process's limit; one closed is opened again by
// name through its parent and must prove to be the folder it was. Folders
// behind links and disks mounted in the output are held open throughout:
// they are where a relink or an unmount would send a step elsewhere.
class COutputFolders {
 public:
  static constexpr size_t kMostOpen = 128;

  // `top` names the folder in messages and for /proc paths; it is opened
  // here. Open() says whether that worked.
  explicit COutputFolders(std::filesystem::path top);
  ~COutputFolders();
  COutputFolders(const COutputFolders&) = delete;
  COutputFolders& operator=(const COutputFolders&) = delete;

  // 0 when the top folder is open, else the errno of opening it.
  int OpenError() const { return m_topError; }
  const std::filesystem::path& Top() const { return m_top; }

  // The folder `name` (relative) must be the folder `id` when it is reached
  // in this run; with `hold`, its descriptor is never closed early.
  void Expect(const std::filesystem::path& name, const FolderId& id, bool hold = false);
  // A folder link at `name` that the publish goes through, and the folder it
  // led to when it was judged (its own path, links resolved).
  void Link(const std::filesystem::path& name, const std::filesystem::path& target);
  const std::map<std::filesystem::path, std::filesystem::path>& Links() const { return m_links; }

  // A descriptor of the folder `name` ("" for the top), valid until the
  // next call of this object that reaches a folder. -1 with errno set when
  // it cannot be reached: ENOENT or ENOTDIR when it is not there,
  // kNotTheJudgedFolder when the name leads elsewhere now.
  int Folder(const std::filesystem::path& name);

  // Makes the folder `name` in its parent with `mode` (whatever the umask; a
  // setgid bit it takes from its parent stays) and pins it. 0, or the errno
  // (EEXIST when something is there).
  int MakeFolder(const std::filesystem::path& name, mode_t mode);

  // The folder at `name` was removed: its descriptor goes.
  void Forget(const std::filesystem::path& name);

  // A path that reaches the entry `leaf` of the folder whose descriptor is
  // `folder` through that descriptor ("/proc/self/fd/<n>/<leaf>"), for the
  // library calls that take a path. Valid as long as the descriptor is.
  static std::string Through(int folder, const std::filesystem::path& leaf = {});

 private:
  struct Entry {
    std::optional<FolderId> id;
    int fd = -1;
    uint64_t used = 0;
    bool hold = false;
  };
  int Open(const std::filesystem::path& name, Entry& entry);
  void CloseLeastUsed(const std::filesystem::path& keep);

  std::filesystem::path m_top;
  int m_topFd = -1;
  int m_topError = 0;
  std::map<std::filesystem::path, Entry> m_entries;
  std::map<std::filesystem::path, std::filesystem::path> m_links;
  size_t m_open = 0;
  uint64_t m_clock = 0;
};

// Gives the folder open at `fd` `mode` unless it has it already, keeping a
// setgid bit it took from its parent. 0, or the errno.
int SetFolderModeAt(int fd, mode_t mode);

}  // namespace Skerry
