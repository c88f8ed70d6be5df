// File helpers of the download stack: opening with folder creation, existence, unique cache files, moves and the mapping of write errors.
#pragma once

#include <cstddef>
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

// True when `path` names an existing entry of any kind (links followed).
[[nodiscard]] bool FileExists(const char* path);

// Creates a new empty file whose path is `pattern` (a printf pattern with one
// conversion of an unsigned 32-bit value, such as "%08X") formatted with a
// value of this thread's generator: at most 32 tries, each making the folder
// part first (its result not looked at) and creating the file exclusively.
// True with the path in `out` (size bytes); false after 32 failed tries or
// when a formatted path does not fit `out`.
[[nodiscard]] bool CreateUniqueFile(const char* pattern, char* out, size_t size);

// Flags of MoveFileWithOptions.
enum : uint32_t {
  kMoveReplace = 0x01,       // replace an existing target
  kMoveCopyFallback = 0x02,  // copy and delete the source when the rename fails
  kMoveCreateFolder = 0x08,  // create the target's folder when it is missing
  kMoveFlush = 0x10,         // flush the target after the move
  kMoveFlushCopy = 0x20,     // flush the target when it was copied
  kMoveNoFlushSource = 0x40, // the source need not be flushed first (nothing to do here)
};

// Flags of CopyFileFlushed.
enum : uint32_t {
  kCopyOverwrite = 0x1,
  kCopyCreateFolder = 0x2,
  kCopyFlush = 0x4,
};

// Copies source to target (OsFileCopy): 0, or AdjustFileError(4122). With
// kCopyCreateFolder a missing target folder is created and the copy tried
// once more; with kCopyFlush the copy is flushed (a failure to reopen it is
// not looked at).
[[nodiscard]] int32_t CopyFileFlushed(const char* source, const char* target, uint32_t flags);

// Renames source to target (kMove... flags above): 0, or 4126 when the move
// fails, or the result of the copy fallback (4122 / 4128). After a successful
// copy fallback the source is deleted; a failure to delete it is not reported.
[[nodiscard]] int32_t MoveFileWithOptions(const char* source, const char* target, uint32_t flags);
