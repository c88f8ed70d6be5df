// OS file services: paths, descriptors, the file record, files by name, directories and file search.
#include "common/platform/os_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// ---- Paths ---------------------------------------------------------------

size_t OsPathAddSlash(char* path, size_t size) {
  if (path == nullptr) return 0;
  size_t len = std::strlen(path);
  if (len != 0 && len + 1 < size && path[len - 1] != '/') {
    path[len] = '/';
    path[len + 1] = '\0';
  }
  return len;
}

void OsPathAddSlashW(char16_t* path, size_t size) {
  if (path == nullptr) return;
  size_t len = 0;
  while (path[len] != 0) ++len;
  if (len != 0 && len + 1 < size && path[len - 1] != u'/') {
    path[len] = u'/';
    path[len + 1] = 0;
  }
}

size_t OsPathSplitName(const char* path, const char** name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    if (name != nullptr) *name = path;
    return 0;
  }
  if (name != nullptr) *name = slash + 1;
  return static_cast<size_t>(slash - path) + 1;
}

// ---- Descriptors ---------------------------------------------------------

void OsSetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) std::abort();
}
