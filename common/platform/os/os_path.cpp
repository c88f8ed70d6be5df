// Path texts of the OS layer.
#include "common/platform/os/os_path.h"

#include <cstdint>
#include <cstring>

size_t OsPathAddSlash(char* path, size_t size) {
  if (path == nullptr) return 0;
  size_t len = std::strlen(path);
  // `len + 1 < size` leaves room for both the slash and the terminator: "abc" in 4 bytes gets no
  // slash.
  if (len != 0 && len + 1 < size && path[len - 1] != '/') {
    path[len] = '/';
    path[len + 1] = '\0';
  }
  // The returned length is the one from before any slash was appended.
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
  // For "a/b" the slash is at offset 1, so 2 is returned and `name` points at "b".
  return static_cast<size_t>(slash - path) + 1;
}

int OsPathDescriptor(const char* path) {
  static const char kPrefix[] = "/dev/fd/";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  if (path == nullptr || std::strncmp(path, kPrefix, kPrefixLen) != 0) return -1;
  const char* p = path + kPrefixLen;
  if (*p < '0' || *p > '9') return -1;
  uint32_t n = 0;
  // Digits stop at the first non-digit, so "/dev/fd/3x" gives 3; the value accumulates in 32
  // unsigned bits.
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint32_t>(*p - '0');
  auto value = static_cast<int32_t>(n);
  // A number that reads as negative in 32 signed bits, such as 2147483648, gives -1.
  return value < 0 ? -1 : value;
}
