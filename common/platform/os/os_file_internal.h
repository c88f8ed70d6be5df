// The file record and the information helpers shared by the OS file services (not a public interface).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

// Declared with the file services (os_file.h); the helpers below fill it.
struct OsFileInfo;

// The record behind an OsFile handle.
struct OsFile {
  FILE* stream;
  uint32_t flags;
  uint8_t lastOp;
  int writeError;  // errno of the first failed write or flush; a whole-file save must not commit
};

// Fills `info` from a status record; `link` marks a path that was a symbolic link.
void OsFillInfo(const struct stat& st, bool link, OsFileInfo* info);

// Sets every field of `info` to all bits set, the value of "no information".
void OsFailInfo(OsFileInfo* info);

// The status routine shared by the information functions: follows links,
// stats the descriptor of a "/dev/fd/<n>" name, ignores trailing slashes.
// 0, or -1 with the last error recorded and `info` failed.
int OsStatPath(const char* path, OsFileInfo* info);

// Copies the fields of `info` to the outputs that are given.
void OsCopyInfoOut(const OsFileInfo& info, uint64_t* time, uint64_t* size, uint32_t* attributes);
