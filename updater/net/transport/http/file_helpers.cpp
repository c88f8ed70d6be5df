// File helpers of the download stack: opening with folder creation, existence, unique cache files, moves and the mapping of write errors.
#include "updater/net/transport/http/file_helpers.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "common/platform/text/buffer.h"
#include "common/platform/os/last_error.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

// Both codes count as a missing path here; MoveFileWithOptions is the only caller that tells 11
// and 12 apart.
bool IsNotFound(uint32_t error) { return error == 11 || error == 12; }

// The folder part of a path (text before its last '/'); false when there is none.
bool FolderOf(const char* path, std::string* folder) {
  const char* slash = std::strrchr(path, '/');
  // A path without '/' and one whose only '/' is its first character (as in "/file") both give
  // false, so the root is never passed on for creation.
  if (slash == nullptr || slash == path) return false;
  folder->assign(path, static_cast<size_t>(slash - path));
  return true;
}

// Opens an existing file for writing, flushes it and closes it; failures are not looked at.
void FlushFile(const char* path) {
  // Opened for write access without the lock bit, so the flush is requested through a fresh handle
  // after the writer has closed its own.
  OsFile* file = OsFileOpen(path, kOsFileWrite, kOsFileOpenExisting);
  if (file == nullptr) return;
  (void)OsFileFlush(file);
  OsFileClose(file);
}

// Seeds once from std::random_device; "default" asks for the library's default source.
std::mt19937 SeededGenerator() {
  std::random_device device("default");
  return std::mt19937(device());
}

// One generator per operation and thread, each seeded on its first use.
std::mt19937& UniqueFileGenerator() {
  // thread_local gives each thread its own generator, seeded on its first call there, so threads
  // share no state; each function keeps its own sequence.
  thread_local std::mt19937 generator = SeededGenerator();
  return generator;
}

std::mt19937& UniqueNameGenerator() {
  thread_local std::mt19937 generator = SeededGenerator();
  return generator;
}

// Formats a pattern with one unsigned 32-bit value; false when it does not fit.
bool FormatPattern(const char* pattern, uint32_t value, char* out, size_t size) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(out, size, pattern, value);
#pragma GCC diagnostic pop
  // snprintf returns the length it wanted to write: with "%08X" that is 8, which fits size 9 but
  // is rejected for size 8, where the text would be cut.
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool IsDotName(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

OsFile* OpenFileCreatingDirs(const char* path, uint64_t access, uint64_t creation, uint32_t flags) {
  OsFile* file = OsFileOpen(path, access, creation);
  // A null path returns the failed open at once, with no error test or retry.
  if (file != nullptr || path == nullptr) return file;
  // Read right after the failed open, before any later call can replace the thread's last error.
  uint32_t error = OsGetLastError();
  if (IsNotFound(error)) {
    bool creates = creation == kOsFileCreateNew || creation == kOsFileCreateAlways ||
                   creation == kOsFileOpenAlways;
    // An open-existing kind would still fail once the folders exist, so only creating kinds are
    // retried.
    if (!creates || (flags & kOpenCreateFolders) == 0) return nullptr;
    std::string folder;
    // With no folder part the open's own error stays the last error.
    if (!FolderOf(path, &folder)) return nullptr;
    if (OsCreateDirectoryRecursive(folder.c_str()) != 0) return nullptr;
    // Retried once; a second failure is returned as it is.
    return OsFileOpen(path, access, creation);
  }
  // The OS layer reports a busy lock as a time-out (it does not wait); 14 is
  // the sharing-violation code other layers give for the same case.
  if ((error == 14 || error == kOsErrTimedOut) && (access & kOsFileLock) != 0 &&
      (flags & kOpenRetryWithoutLock) != 0) {
    // Only the lock bit is cleared; the other access bits and the creation kind stay the same.
    return OsFileOpen(path, access & ~static_cast<uint64_t>(kOsFileLock), creation);
  }
  return nullptr;
}

int32_t AdjustFileError(int32_t code) {
  // Reads the last OS error, so it must run right after the failing call, before another OS call
  // replaces it.
  return OsGetLastError() == 93 ? kNetErrFileErrorKind93 : code;
}

const char* FileNameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // A path ending in '/' gives a pointer to its terminating NUL.
  return slash != nullptr ? slash + 1 : path;
}

bool FileExists(const char* path) {
  // All three outputs are null: only the success of the lookup counts.
  return path != nullptr && OsGetFileInfo(path, nullptr, nullptr, nullptr) == 0;
}

bool CreateUniqueFile(const char* pattern, char* out, size_t size) {
  if (pattern == nullptr || out == nullptr || size == 0) return false;
  for (int attempt = 0; attempt < 32; ++attempt) {
    // mt19937 already gives 32-bit values; the cast only fixes the type.
    uint32_t value = static_cast<uint32_t>(UniqueFileGenerator()());
    // A cut path would be some other file.
    if (!FormatPattern(pattern, value, out, size)) {
      // Cleared so the caller never sees a cut path.
      out[0] = '\0';
      return false;
    }
    std::string folder;
    // If making the folder failed, the exclusive create below fails too and the loop simply tries
    // another value.
    if (FolderOf(out, &folder)) (void)OsCreateDirectoryRecursive(folder.c_str());
    // kOsFileCreateNew fails on an existing name, so a taken value costs one try and two callers
    // cannot both create the same file.
    OsFile* file = OsFileOpen(out, kOsFileWrite, kOsFileCreateNew);
    if (file != nullptr) {
      // Closed while still empty; the caller reopens it through the path in `out`.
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
    // Computed from the failed copy before the folder steps run.
    int32_t result = AdjustFileError(kNetErrResumeCopy);
    std::string folder;
    // Any of these ends with the first copy's result: an error other than not-found, no
    // kCopyCreateFolder, no folder part in the target, or a failed folder creation.
    if (!IsNotFound(OsGetLastError()) || (flags & kCopyCreateFolder) == 0 ||
        !FolderOf(target, &folder) || OsCreateDirectoryRecursive(folder.c_str()) != 0) {
      return result;
    }
    // The copy is retried only once after the folders are made.
    if (OsFileCopy(source, target, copyFlags) != 0) return AdjustFileError(kNetErrResumeCopy);
  }
  // Flushed only once a copy has succeeded.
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
  bool copy;
  // Any error other than 11 or 12 goes to the copy exactly when kMoveCopyFallback is set.
  if (!IsNotFound(error)) {
    copy = copyFallback;
  } else if ((flags & kMoveCreateFolder) != 0) {
    std::string folder;
    if (!FolderOf(target, &folder) || OsCreateDirectoryRecursive(folder.c_str()) != 0) {
      // When the folder cannot be made, only error 12 may still be mended by copying.
      copy = error == 12 && copyFallback;
    } else if (OsFileMove(source, target, replace) == 0) {
      if ((flags & kMoveFlush) != 0) FlushFile(target);
      return kNetOk;
    } else {
      // After the folders are made, a second move that fails with 11 ends with 4126; any other
      // error copies when the fallback is set.
      copy = OsGetLastError() != 11 && copyFallback;
    }
  } else {
    copy = error == 12 && copyFallback;
  }
  // Without a copy the result is always 4126, whatever the OS error was.
  if (!copy) return kNetErrFileMove;

  // Move flags are turned into copy flags: replace becomes overwrite, folder creation carries
  // over, and either flush flag asks the copy to be flushed.
  uint32_t copyFlags = (flags & kMoveReplace) != 0 ? uint32_t{kCopyOverwrite} : 0u;
  if ((flags & kMoveCreateFolder) != 0) copyFlags |= kCopyCreateFolder;
  if ((flags & (kMoveFlush | kMoveFlushCopy)) != 0) copyFlags |= kCopyFlush;
  int32_t r = CopyFileFlushed(source, target, copyFlags);
  if (r != kNetOk) return r;
  (void)OsFileDelete(source);
  return kNetOk;
}

bool DirectoryExists(const char* path) {
  OsDirectory* dir = OsOpenDirectory(path);
  if (dir == nullptr) return false;
  (void)OsCloseDirectory(dir);
  return true;
}

int CountFolderFiles(const char* folder, const char* pattern) {
  if (folder == nullptr || pattern == nullptr) return -1;
  char search[4096];
  StrCopy(search, sizeof search, folder);
  if (pattern[0] != '\0') {
    size_t length = std::strlen(search);
    if (length != 0 && search[length - 1] != '/') StrAppend(search, sizeof search, "/");
    // When folder, '/' and pattern do not fit in 4096 bytes, the pattern is dropped and the search
    // runs on the folder text alone.
    if (std::strlen(search) + std::strlen(pattern) + 1 <= sizeof search) {
      StrAppend(search, sizeof search, pattern);
    }
  }
  OsFind* find = OsFindFirst(search);
  // A missing folder and a search with no match both give 0.
  if (find == nullptr) return 0;
  int count = 0;
  const char* name = nullptr;
  OsFileInfo info{};
  while (OsFindNext(find, &name, &info) == 0) {
    // Folders and the "." and ".." entries are not counted.
    if ((info.attributes & kOsFileAttrDirectory) != 0 || IsDotName(name)) continue;
    ++count;
  }
  (void)OsFindClose(find);
  return count;
}

CFileEnumerator::CFileEnumerator(const char* folder, const char* pattern, uint32_t mask)
    : mask_(mask) {
  StrCopy(path_, sizeof path_, folder != nullptr ? folder : "");
  (void)OsPathAddSlash(path_, sizeof path_);
  // Each entry's name is written from nameOffset_ on, over the pattern, so path_ holds folder plus
  // name for every entry.
  nameOffset_ = std::strlen(path_);
  nameRoom_ = sizeof path_ - nameOffset_;
  if (pattern == nullptr) pattern = "";
  // Text after the last '*' is checked again against each name: "*.tmp" needs names ending in
  // ".tmp"; with no '*' the suffix is empty and any returned name passes.
  const char* star = std::strrchr(pattern, '*');
  if (star != nullptr) suffix_ = star + 1;
  StrAppend(path_, sizeof path_, pattern);
  find_ = OsFindFirst(path_);
  // done_ is still true, so a range loop runs no step.
  if (find_ == nullptr) return;
  done_ = false;
  // Next sets done_ back to true when no entry passes the filters.
  Next();
}

CFileEnumerator::~CFileEnumerator() { (void)OsFindClose(find_); }

void CFileEnumerator::Next() {
  if (find_ == nullptr) {
    done_ = true;
    return;
  }
  const char* name = nullptr;
  while (OsFindNext(find_, &name, &info_) == 0) {
    // "." and ".." are skipped unless the search reports them as regular files.
    if ((info_.attributes & kOsFileAttrRegular) == 0 && IsDotName(name)) continue;
    // Every bit of the mask must be set: a mask of kOsFileAttrRegular drops folders.
    if (mask_ != 0 && (info_.attributes & mask_) != mask_) continue;
    // An unreadable entry reports every bit; it is nothing the caller asked for.
    if (mask_ != 0 && info_.attributes == 0xFFFFFFFFu) continue;
    size_t length = std::strlen(name);
    // Compares the last suffix_.size() bytes: "a.tmp" against ".tmp" checks ".tmp", and a name
    // shorter than the suffix is skipped.
    if (length < suffix_.size() ||
        std::memcmp(name + length - suffix_.size(), suffix_.data(), suffix_.size()) != 0) {
      continue;
    }
    // Overwrites the previous name within the nameRoom_ bytes behind the folder, which is why
    // Path() holds only until the next step.
    StrCopy(path_ + nameOffset_, nameRoom_, name);
    done_ = false;
    return;
  }
  done_ = true;
}

int32_t DeleteFileChecked(const char* path, uint32_t flags) {
  if ((flags & kDeleteKeep) != 0) return kNetOk;
  if ((flags & kDeleteIfUnlocked) == 0) {
    // A delete that fails because the path is already missing counts as success.
    if (OsFileDelete(path) == 0 || IsNotFound(OsGetLastError())) return kNetOk;
    return kFileErrInUse;
  }
  // Opened for writing to hold the exclusive lock (taken without waiting):
  // only a file nobody else holds is deleted, and it stays locked until gone.
  OsFile* file = OsFileOpen(path, kOsFileWrite | kOsFileLock, kOsFileOpenExisting);
  // No handle: a file that still exists is taken as held by someone else; one that is gone is
  // success.
  if (file == nullptr) return FileExists(path) ? int32_t{kFileErrInUse} : int32_t{kNetOk};
  int32_t result = kNetOk;
  // Deleted while this call still holds the handle; closing follows on every path.
  if (OsFileDelete(path) != 0 && !IsNotFound(OsGetLastError())) result = kFileErrInUse;
  (void)OsFileClose(file);
  return result;
}

namespace {

// The text without trailing '/' (a lone "/" stays).
std::string WithoutTrailingSlash(const char* path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

uint32_t DeleteFolderTree(const char* folder, bool deleteSelf, uint32_t fileFlags) {
  // A null folder reports the same failure as a folder that cannot be removed.
  if (folder == nullptr) return 0xFFFFFFFFu;
  uint32_t attributes = 0;
  if (OsGetFileAttributes(folder, &attributes) == 0 && (attributes & kOsFileAttrLink) != 0) {
    // A link to a folder: what it points to is not ours to delete.
    if (!deleteSelf) return 0;
    // Trailing '/' is stripped so the path names the link entry itself.
    return OsFileDelete(WithoutTrailingSlash(folder).c_str()) == 0 ? 0 : 0xFFFFFFFFu;
  }
  char search[4096];
  StrCopy(search, sizeof search, folder);
  (void)OsPathAddSlash(search, sizeof search);
  StrAppend(search, sizeof search, "*");
  uint32_t result = 0;
  OsFind* find = OsFindFirst(search);
  if (find != nullptr) {
    const char* name = nullptr;
    OsFileInfo info{};
    while (OsFindNext(find, &name, &info) == 0) {
      if (IsDotName(name)) continue;
      char entry[4096];
      StrCopy(entry, sizeof entry, folder);
      (void)OsPathAddSlash(entry, sizeof entry);
      StrAppend(entry, sizeof entry, name);
      // A link (or an entry whose information cannot be read, which reports
      // every bit) is removed as it is, never descended into.
      if ((info.attributes & kOsFileAttrLink) == 0 &&
          (info.attributes & kOsFileAttrDirectory) != 0) {
        // Subfolders are always removed with their content; their failures are ORed in.
        result |= DeleteFolderTree(entry, true, fileFlags);
      } else {
        // Files take fileFlags: with kDeleteKeep each file returns 0, but its folder stays
        // non-empty, so that folder's removal gives 0xFFFFFFFF.
        result |= static_cast<uint32_t>(DeleteFileChecked(entry, fileFlags));
      }
    }
    (void)OsFindClose(find);
    // Any failure inside keeps this folder, which is no longer empty.
    if (result != 0) deleteSelf = false;
  }
  if (!deleteSelf) return result;
  // Also reached when the search could not be opened; the removal then decides the result.
  return OsRemoveDirectory(folder) == 0 ? 0 : 0xFFFFFFFFu;
}

int32_t CreateParentFolder(const char* path) {
  char folder[4096];
  StrCopy(folder, sizeof folder, path);
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) return kNetOk;
  *slash = '\0';
  // "/file" leaves an empty folder text and succeeds without creating anything.
  if (folder[0] == '\0') return kNetOk;
  return OsCreateDirectoryRecursive(folder) == 0 ? int32_t{kNetOk} : int32_t{kFileErrParentFolder};
}

bool CopyFileCreatingDirs(const char* source, const char* target, uint32_t copyFlags, bool flush) {
  if (source == nullptr || target == nullptr) return false;
  std::string folder;
  // A target with no folder part skips creation and is still copied.
  if (FolderOf(target, &folder) && OsCreateDirectoryRecursive(folder.c_str()) != 0) return false;
  if (OsFileCopy(source, target, copyFlags) != 0) return false;
  if (flush) FlushFile(target);
  return true;
}

int32_t ReadFileToBuffer(const char* path, CBuffer& buffer) {
  // Flags 0: a plain open with no folder creation or lock retry.
  OsFile* file = OpenFileCreatingDirs(path, kOsFileRead, kOsFileOpenExisting, 0);
  if (file == nullptr) return kFileErrOpen;
  uint64_t size = 0;
  int32_t result = kNetOk;
  uint8_t* room = nullptr;
  if (OsFileGetInfo(file, nullptr, &size, nullptr) != 0) {
    result = kFileErrRead;
  } else if ((room = buffer.Reserve(size)) == nullptr) {
    result = kFileErrNoMemory;
  } else if (size != 0 && OsFileReadFull(file, room, static_cast<size_t>(size)) !=
                              static_cast<int64_t>(size)) {
    result = kFileErrRead;
  } else if (buffer.Commit(size) == 0) {
    result = 2;
  }
  (void)OsFileClose(file);
  return result;
}

int32_t WriteBufferToFile(const char* path, const void* data, size_t length) {
  if (path == nullptr || (data == nullptr && length != 0)) return kFileErrOpen;
  // A parent folder that cannot be made is reported as 0x1016, like a failed open.
  if (CreateParentFolder(path) != kNetOk) return kFileErrOpen;
  OsFileSave* save = OsFileSaveBegin(path);
  if (save == nullptr) return kFileErrOpen;
  if (length != 0 &&
      OsFileWrite(OsFileSaveHandle(save), data, length) != static_cast<int64_t>(length)) {
    // Taken before the abort so AdjustFileError sees the write's error.
    int32_t result = AdjustFileError(kFileErrWrite);
    OsFileSaveAbort(save);
    return result;
  }
  if (OsFileSaveCommit(save) != 0) return AdjustFileError(kFileErrWrite);
  return kNetOk;
}

bool MakeUniqueName(const char* pattern, char* out, size_t size) {
  if (pattern == nullptr || out == nullptr || size == 0) return false;
  for (int attempt = 0; attempt < 32; ++attempt) {
    uint32_t value = static_cast<uint32_t>(UniqueNameGenerator()());
    // A result that does not fit ends all tries at once.
    if (!FormatPattern(pattern, value, out, size)) break;
    uint32_t attributes = 0;
    // Any failure of the attribute lookup, not only "not found", counts as a free name.
    if (OsGetFileAttributes(out, &attributes) != 0) return true;
  }
  out[0] = '\0';
  return false;
}

std::string MakeUniqueNameString(const char* pattern) {
  if (pattern == nullptr) return std::string();
  // Room for the pattern plus 33 bytes: a conversion may lengthen the text by up to 32 characters
  // before FormatPattern rejects it.
  std::string name(std::strlen(pattern) + 33, '\0');
  if (!MakeUniqueName(pattern, name.data(), name.size())) return std::string();
  // Shrinks the string to the formatted length.
  name.resize(std::strlen(name.c_str()));
  return name;
}

CTempFolder::CTempFolder(const char* parent) {
  char base[4097];
  if (parent != nullptr) {
    StrCopy(base, sizeof base, parent);
  } else if (OsGetTempDirectory(base, sizeof base) != 0) {
    // Used only when the system's temporary folder cannot be read.
    StrCopy(base, sizeof base, "/tmp/");
  }
  // The folder's own text is no part of the pattern: a '%' in it stays a '%'.
  std::string pattern;
  for (const char* p = base; *p != '\0'; ++p) {
    pattern += *p;
    // Doubled so snprintf prints it back as one: "/data%x" becomes "/data%%x" and formats to
    // "/data%x".
    if (*p == '%') pattern += '%';
  }
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "temp%08X";
  path_ = MakeUniqueNameString(pattern.c_str());
  // A free name whose folder cannot be made leaves path_ empty, so Path() is null.
  if (!path_.empty() && OsCreateDirectoryRecursive(path_.c_str()) != 0) path_.clear();
}

CTempFolder::~CTempFolder() {
  // fileFlags 0 makes each file a plain delete.
  if (!path_.empty()) (void)DeleteFolderTree(path_.c_str(), true, 0);
}
