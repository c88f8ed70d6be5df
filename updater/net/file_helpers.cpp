// File helpers of the download stack: opening with folder creation and the mapping of write errors.
#include "updater/net/file_helpers.h"

#include <cstring>
#include <string>

#include "common/platform/last_error.h"
#include "updater/net/net_result.h"

OsFile* OpenFileCreatingDirs(const char* path, uint64_t access, uint64_t creation, uint32_t flags) {
  OsFile* file = OsFileOpen(path, access, creation);
  // A success, or a failure with a null path, is returned as it is, without any retry.
  if (file != nullptr || path == nullptr) return file;
  uint32_t error = OsGetLastError();
  // Only errors 11 and 12 lead to folder creation. Any other error skips it and is left as the
  // last error.
  if (error == 11 || error == 12) {
    bool creates = creation == kOsFileCreateNew || creation == kOsFileCreateAlways ||
                   creation == kOsFileOpenAlways;
    if (!creates || (flags & kOpenCreateFolders) == 0) return nullptr;
    const char* slash = std::strrchr(path, '/');
    // With no '/' or only a leading one there is no parent folder to make. Example: "a/b/c.bin"
    // makes "a/b".
    if (slash == nullptr || slash == path) return nullptr;
    std::string folder(path, static_cast<size_t>(slash - path));
    if (OsCreateDirectoryRecursive(folder.c_str()) != 0) return nullptr;
    return OsFileOpen(path, access, creation);
  }
  // The retry without the lock runs once, and its result is returned whether or not it succeeds.
  if (error == 14 && (access & kOsFileLock) != 0 && (flags & kOpenRetryWithoutLock) != 0) {
    return OsFileOpen(path, access & ~static_cast<uint64_t>(kOsFileLock), creation);
  }
  return nullptr;
}

int32_t AdjustFileError(int32_t code) {
  return OsGetLastError() == 93 ? kNetErrFileErrorKind93 : code;
}
