// File helpers of the download stack: opening with folder creation, existence, unique cache files, moves and the mapping of write errors.
#include "updater/net/transport/file_helpers.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "common/platform/last_error.h"
#include "updater/net/transport/net_result.h"

namespace {

// 11 and 12 are the two not-found kinds that MoveFileWithOptions tells apart.
bool IsNotFound(uint32_t error) { return error == 11 || error == 12; }

// The folder part of a path (text before its last '/'); false when there is none.
bool FolderOf(const char* path, std::string* folder) {
  // A slash at the start ("/x") gives no folder. For example, "a/b/c.tmp" gives "a/b".
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return false;
  folder->assign(path, static_cast<size_t>(slash - path));
  return true;
}

// Opens an existing file for writing, flushes it and closes it; failures are not looked at.
void FlushFile(const char* path) {
  OsFile* file = OsFileOpen(path, kOsFileWrite, kOsFileOpenExisting);
  if (file == nullptr) return;
  (void)OsFileFlush(file);
  OsFileClose(file);
}

// One generator per thread, seeded once from random_device, so no locking is needed.
std::mt19937& UniqueFileGenerator() {
  thread_local std::mt19937 generator = [] {
    std::random_device device("default");
    return std::mt19937(device());
  }();
  return generator;
}

}  // namespace

// After a not-found error, a creating disposition with kOpenCreateFolders creates the folders and
// opens once more. Error 14 on a locking open with kOpenRetryWithoutLock retries once without
// kOsFileLock. Any other failure gives null.
OsFile* OpenFileCreatingDirs(const char* path, uint64_t access, uint64_t creation, uint32_t flags) {
  OsFile* file = OsFileOpen(path, access, creation);
  // A null path returns the first open's result without any retry.
  if (file != nullptr || path == nullptr) return file;
  uint32_t error = OsGetLastError();
  if (IsNotFound(error)) {
    bool creates = creation == kOsFileCreateNew || creation == kOsFileCreateAlways ||
                   creation == kOsFileOpenAlways;
    if (!creates || (flags & kOpenCreateFolders) == 0) return nullptr;
    std::string folder;
    if (!FolderOf(path, &folder)) return nullptr;
    if (OsCreateDirectoryRecursive(folder.c_str()) != 0) return nullptr;
    return OsFileOpen(path, access, creation);
  }
  if (error == 14 && (access & kOsFileLock) != 0 && (flags & kOpenRetryWithoutLock) != 0) {
    return OsFileOpen(path, access & ~static_cast<uint64_t>(kOsFileLock), creation);
  }
  return nullptr;
}

// Reads the last error when called, so it must follow the failing call before anything else sets
// an error.
int32_t AdjustFileError(int32_t code) {
  return OsGetLastError() == 93 ? kNetErrFileErrorKind93 : code;
}

bool FileExists(const char* path) {
  return path != nullptr && OsGetFileInfo(path, nullptr, nullptr, nullptr) == 0;
}

// pattern is a printf format taking one unsigned value. Create-new fails on an existing file, so a
// collision retries with a new number, up to 32 times. The file is left empty and closed, with its
// name in out.
bool CreateUniqueFile(const char* pattern, char* out, size_t size) {
  if (pattern == nullptr || out == nullptr || size == 0) return false;
  for (int attempt = 0; attempt < 32; ++attempt) {
    uint32_t value = static_cast<uint32_t>(UniqueFileGenerator()());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(out, size, pattern, value);
#pragma GCC diagnostic pop
    // A cut path would be some other file.
    if (n < 0 || static_cast<size_t>(n) >= size) {
      out[0] = '\0';
      return false;
    }
    std::string folder;
    // A failure to create the folder is ignored; the open that follows then fails for this
    // attempt.
    if (FolderOf(out, &folder)) (void)OsCreateDirectoryRecursive(folder.c_str());
    OsFile* file = OsFileOpen(out, kOsFileWrite, kOsFileCreateNew);
    if (file != nullptr) {
      OsFileClose(file);
      return true;
    }
  }
  out[0] = '\0';
  return false;
}

int32_t CopyFileFlushed(const char* source, const char* target, uint32_t flags) {
  uint32_t copyFlags = (flags & kCopyOverwrite) != 0 ? uint32_t{kOsFileReplace} : 0u;
  if (OsFileCopy(source, target, copyFlags) != 0) {
    // The result is taken before the folder is created, because AdjustFileError reads the last
    // error, which the later calls may overwrite.
    int32_t result = AdjustFileError(kNetErrResumeCopy);
    std::string folder;
    if (!IsNotFound(OsGetLastError()) || (flags & kCopyCreateFolder) == 0 ||
        !FolderOf(target, &folder) || OsCreateDirectoryRecursive(folder.c_str()) != 0) {
      return result;
    }
    // Only one retry after the folder is created. A flush is requested only once the copy has
    // succeeded.
    if (OsFileCopy(source, target, copyFlags) != 0) return AdjustFileError(kNetErrResumeCopy);
  }
  if ((flags & kCopyFlush) != 0) FlushFile(target);
  return kNetOk;
}

int32_t MoveFileWithOptions(const char* source, const char* target, uint32_t flags) {
  const uint32_t replace = (flags & kMoveReplace) != 0 ? uint32_t{kOsFileReplace} : 0u;
  const bool copyFallback = (flags & kMoveCopyFallback) != 0;
  if (OsFileMove(source, target, replace) == 0) {
    if ((flags & kMoveFlush) != 0) FlushFile(target);
    return kNetOk;
  }
  // Error 11 is a missing source or folder; 12 a missing path that a copy may still mend.
  const uint32_t error = OsGetLastError();
  // The copy fallback is chosen as follows. With any other error, it follows kMoveCopyFallback.
  // For not-found without kMoveCreateFolder, only error 12 copies. If folder creation fails, only
  // 12 copies. If the retried move fails, anything but 11 copies.
  bool copy;
  if (!IsNotFound(error)) {
    copy = copyFallback;
  } else if ((flags & kMoveCreateFolder) != 0) {
    std::string folder;
    if (!FolderOf(target, &folder) || OsCreateDirectoryRecursive(folder.c_str()) != 0) {
      copy = error == 12 && copyFallback;
    } else if (OsFileMove(source, target, replace) == 0) {
      if ((flags & kMoveFlush) != 0) FlushFile(target);
      return kNetOk;
    } else {
      copy = OsGetLastError() != 11 && copyFallback;
    }
  } else {
    copy = error == 12 && copyFallback;
  }
  if (!copy) return kNetErrFileMove;

  // The move flags are translated into copy flags; kMoveFlushCopy asks for a flush on this copy
  // path only.
  uint32_t copyFlags = (flags & kMoveReplace) != 0 ? uint32_t{kCopyOverwrite} : 0u;
  if ((flags & kMoveCreateFolder) != 0) copyFlags |= kCopyCreateFolder;
  if ((flags & (kMoveFlush | kMoveFlushCopy)) != 0) copyFlags |= kCopyFlush;
  int32_t r = CopyFileFlushed(source, target, copyFlags);
  if (r != kNetOk) return r;
  (void)OsFileDelete(source);
  return kNetOk;
}
