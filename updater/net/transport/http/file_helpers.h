// File helpers of the updater: opening with folder creation, folders, enumeration, deletion, whole files, unique names, moves and the mapping of write errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/os/os_file.h"

// Flags of OpenFileCreatingDirs.
enum : uint32_t {
  kOpenRetryWithoutLock = 0x1,  // with kOsFileLock: when the lock is busy, open once more without it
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

// The text behind the last '/' of `path` (all of it without one); points into
// `path`, empty when the path ends in '/'.
const char* FileNameOf(const char* path);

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

// ---- Folders, enumeration, deletion, whole files and unique names ---------

class CBuffer;

// Results of the helpers below (the updater's code space).
enum : int32_t {
  kFileErrRead = 0x1013,          // size or read failure
  kFileErrOpen = 0x1016,          // the file cannot be opened or created
  kFileErrWrite = 0x1017,         // short write
  kFileErrParentFolder = 0x1018,  // the parent folder cannot be created
  kFileErrInUse = 0x1021,         // a file cannot be deleted or is in use
  kFileErrNoMemory = 0x3101,      // no memory for the contents
};

// True when `path` opens as a folder.
[[nodiscard]] bool DirectoryExists(const char* path);

// Number of entries of `folder` matching `pattern` ('*' any run; names that
// begin with '.' only match a pattern that does) that are not folders; -1
// when an argument is null, 0 when nothing matches or the folder is missing.
[[nodiscard]] int CountFolderFiles(const char* folder, const char* pattern);

// One folder search by pattern and entry kind. `mask` 0 takes any entry;
// otherwise an entry must carry every bit of it (kOsFileAttrRegular for
// files, kOsFileAttrDirectory for folders). Names beginning with '.' are not
// listed. Usable as a range: `for (const char* path : CFileEnumerator(...))`
// gives the full path (folder, '/', name) of each entry, valid until the next
// step.
class CFileEnumerator {
 public:
  CFileEnumerator(const char* folder, const char* pattern, uint32_t mask);
  ~CFileEnumerator();
  CFileEnumerator(const CFileEnumerator&) = delete;
  CFileEnumerator& operator=(const CFileEnumerator&) = delete;

  // Steps to the next entry; sets done when none is left.
  void Next();
  bool Done() const { return done_; }
  // Full path of the current entry.
  const char* Path() const { return path_; }
  // Information of the current entry.
  const OsFileInfo& Info() const { return info_; }

  class Iterator {
   public:
    explicit Iterator(CFileEnumerator* owner) : owner_(owner) {}
    bool operator!=(const Iterator&) const { return !owner_->done_; }
    Iterator& operator++() {
      owner_->Next();
      return *this;
    }
    const char* operator*() const { return owner_->path_; }

   private:
    CFileEnumerator* owner_;
  };
  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(this); }

 private:
  OsFind* find_ = nullptr;
  char path_[4096] = {};
  size_t nameOffset_ = 0;
  size_t nameRoom_ = 0;
  OsFileInfo info_{};
  std::string suffix_;
  uint32_t mask_ = 0;
  bool done_ = true;
};

// Flags of DeleteFileChecked.
enum : uint32_t {
  kDeleteKeep = 0x1,        // keep the file: nothing is done
  kDeleteIfUnlocked = 0x4,  // delete only when no other holder has the file locked
};

// Deletes `path`: 0 when it is gone (also when it was missing), 0x1021 when it
// could not be deleted or (kDeleteIfUnlocked) another holder has it locked.
[[nodiscard]] int32_t DeleteFileChecked(const char* path, uint32_t flags);

// Deletes everything inside `folder`, and the folder itself when `deleteSelf`.
// Never follows a symbolic link: a link is removed as a link, and a `folder`
// that is itself a link has nothing behind it touched (the link is removed
// when deleteSelf). Returns 0 on success; otherwise the ORed failures of the
// entries (0x1021) or 0xFFFFFFFF when the folder itself could not be removed
// (missing, or holding names beginning with '.', which the search does not
// list). The folder is kept when an entry failed.
uint32_t DeleteFolderTree(const char* folder, bool deleteSelf, uint32_t fileFlags);

// Creates the folder part of `path` (text before its last '/'): 0, or 0x1018
// when it cannot be created; 0 when the path has no '/'.
[[nodiscard]] int32_t CreateParentFolder(const char* path);

// Creates the target's folder, copies with OsFileCopy (copyFlags:
// kOsFileReplace) and, when `flush`, flushes the copy. False when the folder
// or the copy fails.
[[nodiscard]] bool CopyFileCreatingDirs(const char* source, const char* target, uint32_t copyFlags,
                                        bool flush);

// Appends the whole content of `path` to `buffer`: 0; 0x1016 when it cannot be
// opened, 0x1013 when its size or content cannot be read, 0x3101 when the
// buffer cannot grow, 2 when the buffer refuses the bytes.
[[nodiscard]] int32_t ReadFileToBuffer(const char* path, CBuffer& buffer);

// Replaces `path` (creating its folders) with the `length` bytes at `data`.
// The bytes go to a temporary file beside it that is renamed over the target
// only after a checked write and flush, so a failure leaves the old file as it
// was. 0; 0x1016 when no file can be created there; AdjustFileError(0x1017)
// when the write or the flush fails.
[[nodiscard]] int32_t WriteBufferToFile(const char* path, const void* data, size_t length);

// Formats `pattern` (printf, one conversion of an unsigned 32-bit value) with
// values of this thread's generator until nothing exists under the result (at
// most 32 tries); true with the name in `out`. Creates nothing, reserves
// nothing. False when every try was taken or a result does not fit `out`.
[[nodiscard]] bool MakeUniqueName(const char* pattern, char* out, size_t size);

// MakeUniqueName into a string; empty when no free name was found.
std::string MakeUniqueNameString(const char* pattern);

// A fresh folder "temp%08X" under `parent` (null: the system's temporary
// folder), removed with everything in it by the destructor.
class CTempFolder {
 public:
  explicit CTempFolder(const char* parent);
  ~CTempFolder();
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;

  // The folder's path, or null when it could not be made.
  const char* Path() const { return path_.empty() ? nullptr : path_.c_str(); }

 private:
  std::string path_;
};
