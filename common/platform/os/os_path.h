// Path texts of the OS layer: folder slashes, the name part, and descriptor names "/dev/fd/<n>".
#pragma once

#include <cstddef>

// Appends "/" to the text in `path` (a buffer of `size` bytes) unless the text
// is empty, already ends in "/" or has no room left (length >= size - 1).
// Returns the length the text had before.
size_t OsPathAddSlash(char* path, size_t size);

// The same for UTF-16 text in a buffer of `size` 16-bit units.
void OsPathAddSlashW(char16_t* path, size_t size);

// Splits `path` at its last "/": returns the length of the folder part with
// that "/" (0 when there is none) and points `name`, when given, at the text
// after it (the whole path when there is no "/"; empty when it ends in "/").
size_t OsPathSplitName(const char* path, const char** name);

// The descriptor that a name "/dev/fd/<n>" stands for (n a decimal number
// that is not negative as a signed 32-bit value), or -1 for any other path
// and for null.
int OsPathDescriptor(const char* path);
