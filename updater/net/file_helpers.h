// File helpers of the download stack: opening with folder creation and the mapping of write errors.
#pragma once

#include <cstdint>

#include "common/platform/os_file.h"

// Flags of OpenFileCreatingDirs.
enum : uint32_t {
  kOpenRetryWithoutLock = 0x1,  // on error 14 with kOsFileLock, open once more without the lock
  kOpenCreateFolders = 0x2,     // on "not found" with a creating kind, make the parent folders first
};

// OsFileOpen(path, access, creation); when that fails for a missing folder
// (error 11 or 12) and the creation kind creates (new, always, open-always)
// with kOpenCreateFolders, creates the folders before the last '/' and opens
// once more. Returns the file (close with OsFileClose) or null with the last
// error of the failing step.
[[nodiscard]] OsFile* OpenFileCreatingDirs(const char* path, uint64_t access, uint64_t creation,
                                           uint32_t flags);

// 4128 when the thread's last OS error is the portable code 93, else code.
int32_t AdjustFileError(int32_t code);
