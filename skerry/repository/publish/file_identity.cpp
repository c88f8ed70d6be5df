// How a publish knows a file again: what it writes down of a file it found or placed, and the one test that says whether an entry is that file.
#include "skerry/repository/publish/file_identity.h"

namespace Skerry {

FileMark MarkOf(const struct stat& info) {
  return FileMark{static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                  static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool IsMarkedFile(const struct stat& now, const struct stat& folder, const FileMark& mark) {
  return S_ISREG(now.st_mode) && now.st_dev == folder.st_dev && MarkOf(now) == mark;
}

bool IsSameFileNow(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace Skerry
