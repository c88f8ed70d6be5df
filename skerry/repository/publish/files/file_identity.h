// How a publish knows a file or a folder again: what it writes down of a file it found or placed, the one test that says whether an entry is that file, and a folder's identity.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <map>

namespace Skerry {

// What a publish writes down of a file, so that a later run (after a reboot,
// or with the disk mounted again under another device number) can tell it
// again: its inode, size and modification time. A device number is left
// out: the system hands it out anew when a disk is mounted, so it names a
// mount, not a file; and an overlay of two file systems shows a file under
// its layer's number, not its folder's.
struct FileMark {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark MarkOf(const struct stat& info);

// True when the entry `leaf` of the folder open at `folder`, which `now`
// shows (fstatat, links not followed), is the file `mark` names: a plain
// file with its inode, size and modification time, and no file mounted over
// the name (told by the mount itself, MountRootAt; an inode number is only
// one file within one disk). Holds on any file system, an overlay of two
// included: no device number is compared.
bool IsMarkedFile(int folder, const char* leaf, const struct stat& now, const FileMark& mark);

// The same test with one look at the entry (statx gives its kind, inode,
// size, modification time and whether it is a mount root at once), where
// the caller has not looked at it yet.
bool IsMarkedFileAt(int folder, const char* leaf, const FileMark& mark);

// True when two entries seen now are one file (the same device and inode).
// Only for two looks taken in this run: a device number is not kept.
bool IsSameFileNow(const struct stat& first, const struct stat& second);

// Whether the entry `leaf` of the folder open at `folder` ("" for that
// folder itself) is the root of a mount: 1 when it is, 0 when it is not, -1
// with errno set when it cannot be looked at. A symbolic link never is. Told
// by the mount's own sign (statx: the mount-root attribute, or its mount
// against the folder's); where the system gives neither, a folder by its
// device against the one above it, and a file counts as none.
int MountRootAt(int folder, const char* leaf);

// A folder as the system knows it: the same under every name that reaches
// it (a symbolic link, a bind mount, "..").
struct FolderId {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FolderId&) const = default;
};

// The folder's identity from its status.
FolderId FolderIdOfStat(const struct stat& info);

// Whether the file system of the folder open at `fd` keeps a folder's inode
// number while the folder lives. An overlay whose layers lie on two file
// systems (without inode numbers joined across them) gives a folder a new
// number each time it reads it in again, after nothing held it; an overlay
// cannot be told from the outside without /proc, so none counts as keeping
// them. There a number taken earlier names no folder: only two looks taken
// while one descriptor holds the folder are compared. A file system that
// cannot be asked counts as keeping them.
bool KeepsFolderNumbers(int fd);

// KeepsFolderNumbers asked once per device (a run mounts nothing in
// between that it must tell apart).
class CFolderNumbers {
 public:
  // `fd` is a folder on `device`.
  bool Kept(int fd, uint64_t device);
  // The same for the folder at `path`, links followed.
  bool KeptAt(const char* path, uint64_t device);

 private:
  std::map<uint64_t, bool> m_kept;
};

// A descriptor that holds a folder while it lives: its number stays the
// folder's on any file system.
class CHeldFolder {
 public:
  // Opens the folder at `path` (links followed) to hold it, searching it
  // only; Fd() is -1 where it cannot be opened.
  explicit CHeldFolder(const char* path);
  ~CHeldFolder();
  CHeldFolder(const CHeldFolder&) = delete;
  CHeldFolder& operator=(const CHeldFolder&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

}  // namespace Skerry
