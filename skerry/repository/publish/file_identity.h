// How a publish knows a file again: what it writes down of a file it found or placed, and the one test that says whether an entry is that file.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace Skerry {

// What a publish writes down of a file, so that a later run (after a reboot,
// or with the disk mounted again under another device number) can tell it
// again: its inode, size and modification time. A device number is left
// out: the system hands it out anew when a disk is mounted, so it names a
// mount, not a file.
struct FileMark {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark MarkOf(const struct stat& info);

// True when the entry `now` is the file `mark` names: a plain file with its
// inode, size and modification time, on the disk of `folder`, the folder it
// was seen in now (a file mounted over the name lies on another disk, and
// an inode number is only one file within one disk).
bool IsMarkedFile(const struct stat& now, const struct stat& folder, const FileMark& mark);

// True when two entries seen now are one file (the same device and inode).
// Only for two looks taken in this run: a device number is not kept.
bool IsSameFileNow(const struct stat& first, const struct stat& second);

}  // namespace Skerry
