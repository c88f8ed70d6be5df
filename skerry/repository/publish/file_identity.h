// How a publish knows a file or a folder again: what it writes down of a file it found or placed, the one test that says whether an entry is that file, and a folder's identity.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>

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

}  // namespace Skerry
