// The one check for names from outside before they become paths below a base folder.
#include "common/platform/os/safe_path.h"

#include <cstring>

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One segment (no separator inside, length > 0): its raw bytes must not be
// control characters, and its decoded form must be neither "." nor ".." nor
// hold a separator or a control character.
bool SegmentIsSafe(const char* segment, size_t length) {
  size_t decodedLength = 0;
  bool allDots = true;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(segment[i]);
    if (IsControl(c)) return false;
    if (c == '%' && i + 2 < length && HexValue(segment[i + 1]) >= 0 &&
        HexValue(segment[i + 2]) >= 0) {
      c = static_cast<unsigned char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
      i += 2;
      if (IsControl(c) || IsSeparator(static_cast<char>(c))) return false;
    }
    if (c != '.') allDots = false;
    ++decodedLength;
  }
  return !(allDots && decodedLength <= 2);
}

}  // namespace

bool PathIsSafeRelative(const char* name, size_t length) {
  if (name == nullptr || length == 0) return false;
  if (IsSeparator(name[0])) return false;
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] == '\0') return false;
    if (i == length || IsSeparator(name[i])) {
      // An empty segment: "a//b" or a trailing separator.
      if (i == start) return false;
      if (!SegmentIsSafe(name + start, i - start)) return false;
      start = i + 1;
    }
  }
  return true;
}

bool PathIsSafeRelative(const char* name) {
  return name != nullptr && PathIsSafeRelative(name, std::strlen(name));
}

bool PathJoinUnder(const char* base, const char* name, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (!PathIsSafeRelative(name)) return false;
  if (base == nullptr) base = "";
  size_t baseLength = std::strlen(base);
  size_t nameLength = std::strlen(name);
  bool slash = baseLength > 0 && base[baseLength - 1] != '/';
  size_t total = baseLength + (slash ? 1 : 0) + nameLength;
  if (total >= size) return false;
  std::memcpy(out, base, baseLength);
  if (slash) out[baseLength] = '/';
  std::memcpy(out + baseLength + (slash ? 1 : 0), name, nameLength);
  out[total] = '\0';
  return true;
}

bool PathIsInside(const char* folder, const char* path) {
  if (folder == nullptr || path == nullptr) return false;
  size_t folderLength = std::strlen(folder);
  while (folderLength > 1 && folder[folderLength - 1] == '/') --folderLength;
  if (folderLength == 0) return false;
  if (std::strncmp(path, folder, folderLength) != 0) return false;
  const char* rest = path + folderLength;
  // The root folder "/" keeps its one slash; any other folder is followed by one.
  if (!(folderLength == 1 && folder[0] == '/')) {
    if (*rest != '/') return false;
    ++rest;
  }
  return PathIsSafeRelative(rest);
}
