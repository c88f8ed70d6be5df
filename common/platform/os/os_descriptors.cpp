// The descriptors the process was given by its caller, noted before it opens any of its own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"

namespace {

// Read only after the note, which runs before any other thread exists.
std::vector<int>& CallerDescriptors() {
  static std::vector<int> descriptors;
  return descriptors;
}

// Noted when the program is loaded, ahead of the other initialisers and of
// main: whatever the program opens later (its log, locks, sockets) may take a
// number the caller left free, and must not be taken for the caller's.
__attribute__((constructor(101))) void NoteAtLoad() { OsNoteCallerDescriptors(); }

}  // namespace

void OsNoteCallerDescriptors() {
  std::vector<int> open;
  if (DIR* folder = opendir("/proc/self/fd"); folder != nullptr) {
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == own) continue;
      open.push_back(static_cast<int>(fd));
    }
    closedir(folder);
  } else {
    // Without /proc: asked of each number a caller is likely to use.
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
  std::sort(open.begin(), open.end());
  CallerDescriptors() = std::move(open);
}

bool OsIsCallerDescriptor(int fd) {
  const std::vector<int>& noted = CallerDescriptors();
  return std::binary_search(noted.begin(), noted.end(), fd);
}

int OsOpenNullOnClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    // open() takes the lowest free number, which is this one.
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) {
      OsRecordErrno();
      return -1;
    }
    if (null != fd) {
      close(null);
      OsRecordErrno(EBADF);
      return -1;
    }
  }
  return 0;
}
