// OS file services: descriptors, the file record, whole-file saves, files by name, directories and file search.
//
// A path "/dev/fd/<n>" (n a decimal number that is not negative as a signed
// 32-bit value) names the already open descriptor n; the functions that treat
// such names specially say so. Every function records the reason of a failure
// in the OS last error (common/platform/os/last_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/platform/os/os_path.h"

// ---- Descriptors ---------------------------------------------------------

// Marks descriptor `fd` close-on-exec. A failure ends the process: a descriptor
// that leaks into child programs is not something to go on with.
void OsSetCloseOnExec(int fd);

// Notes the descriptors open now as those the caller gave the process. The
// note is taken by itself when the program is loaded, before main and before
// the process opens anything (its log, locks, sockets), which may take a
// number the caller left free; call it again only to stand in for a caller
// (tests).
void OsNoteCallerDescriptors();

// True when descriptor `fd` was open at the last note: the caller's, not one
// the process opened itself.
bool OsIsCallerDescriptor(int fd);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that nothing the process opens later takes the place of its standard input
// or output (where console lines would land in a log, a lock or a socket).
// Call it after the caller's descriptors were noted. 0, or -1.
int OsOpenNullOnClosedStandardDescriptors();

// ---- The file record -----------------------------------------------------

// Access word of the open functions.
enum : uint64_t {
  kOsFileRead = 1,           // 0 counts as read too
  kOsFileWrite = 2,
  kOsFileReadWrite = 3,
  kOsFileLock = 0x100,       // advisory lock: shared to read, exclusive to write
  kOsFileUnbuffered = 0x1000000,
  kOsFileNoFollow = 0x10000000,  // refuse a symbolic link as the last path element
  kOsFileNonBlocking = 0x20000000,
};

// Creation kinds of the open functions.
enum : uint64_t {
  kOsFileCreateNew = 1,       // create; fail when it exists
  kOsFileCreateAlways = 2,    // create, or empty an existing file
  kOsFileOpenExisting = 3,    // open an existing file
  kOsFileOpenAlways = 4,      // open, or create when missing
  kOsFileTruncateExisting = 5,  // open an existing file and empty it
};

// Attribute bits of the information functions.
enum : uint32_t {
  kOsFileAttrDirectory = 8,
  kOsFileAttrLink = 16,  // the path itself is a symbolic link; its target was examined
  kOsFileAttrRegular = 64,
  kOsFileAttrExecutable = 0x400,
};

// An open file: a buffered stream over a descriptor. Each operation holds the
// stream's lock, so one record may be shared by threads (positions interleave).
struct OsFile;

// File information; every field is all bits one after a failure.
struct OsFileInfo {
  uint64_t modificationTime;  // FILETIME: 100-nanosecond units since 1601-01-01 UTC
  uint64_t size;              // bytes
  uint32_t attributes;        // kOsFileAttr... bits
};

// Opens `path` with an access word and a creation kind (new files get mode
// 0600). With kOsFileLock the lock is taken without waiting. A descriptor name
// opens a duplicate of that descriptor when its access mode fits (else last
// error 13) and takes no lock. Returns a new record (close with OsFileClose),
// or null: 10 for an invalid access word or creation kind, 15 when the lock is
// busy, otherwise the system's reason.
[[nodiscard]] OsFile* OsFileOpen(const char* path, uint64_t access, uint64_t creation);

// The same, waiting up to `waitMs` milliseconds for a busy lock (checked every
// waitMs / 5 ms from 1000 ms up, else every 200 ms). A creation kind that
// empties the file empties it only once the lock is held, so an open that
// cannot get the lock leaves the file as it was.
[[nodiscard]] OsFile* OsFileOpenEx(const char* path, uint64_t access, uint64_t creation,
                                   int32_t waitMs);

// The descriptor of this process that `path` stands for: a descriptor name,
// or a path that leads to "<n>" in this process's own descriptor folder under
// /proc ("/proc/self/fd/1", and "/dev/stdout" or any other link that leads
// there, each link followed one step at a time so that the one in /proc,
// which leads to the open file itself, is not). The number is read as the
// system reads it: decimal, without a leading zero, no larger than the
// largest descriptor number; kOsNoSuchDescriptor for a name there that is no
// such number ("/dev/fd/01", "/proc/self/fd/4294967297"), which the system
// does not have. -1 for any other path, and for one that cannot be followed
// (a missing folder, a loop of links). Whether the descriptor is open is not
// asked.
int OsPathHeldDescriptor(const char* path);
inline constexpr int kOsNoSuchDescriptor = -2;

// Opens `path` to write where what it names stands now, never emptying or
// replacing it. A descriptor this process holds (OsPathHeldDescriptor) is
// duplicated: the two share their position and append mode, so what is
// written lands after what was written through the descriptor before (a
// console redirected to a file keeps its lines). Any other path is opened
// for appending, an existing entry only (a device or a pipe). Returns a new
// record (close with OsFileClose; the held descriptor stays open), or null:
// EBADF for a held descriptor that is not open for writing, ENOENT for a
// descriptor name the system does not have (kOsNoSuchDescriptor), otherwise
// the system's reason.
[[nodiscard]] OsFile* OsFileOpenInPlace(const char* path);

// Reads up to `count` bytes; returns the bytes read (0 at the end), or -1.
[[nodiscard]] int64_t OsFileRead(OsFile* file, void* buffer, size_t count);

// Writes `count` bytes (possibly into the stream's buffer: call OsFileFlush to
// see the outcome on disk); returns the bytes taken, or -1.
[[nodiscard]] int64_t OsFileWrite(OsFile* file, const void* data, size_t count);

// Writes out the stream's buffer; 0, or -1.
[[nodiscard]] int OsFileFlush(OsFile* file);

// Moves the position (origin 0 start, 1 current, 2 end; any other origin ends
// the process); returns the new position, or -1.
int64_t OsFileSeek(OsFile* file, int64_t offset, int origin);

// Flushes, truncates or extends the file to `size` and moves the position
// there; 0, or -1.
[[nodiscard]] int OsFileResize(OsFile* file, uint64_t size);

// The size on disk (buffered data not counted), or -1.
int64_t OsFileSize(OsFile* file);

// Flushes, then fills the outputs that are given from the descriptor's status; 0, or -1.
int OsFileGetInfo(OsFile* file, uint64_t* modificationTime, uint64_t* size,
                  uint32_t* attributes);

// 1 when `path` names the open file itself (a symbolic link at `path` is not
// followed: it is another entry), 0 when it names another entry or nothing,
// -1 when the open file's status cannot be read. A file that was removed or
// renamed away since it was opened is no longer at its old name.
int OsFileIsAt(OsFile* file, const char* path);

// Gives the open file the access bits `mode` (07777 at most), for files that
// others must read, such as published output started with OsFileSaveBegin;
// 0, or -1.
[[nodiscard]] int OsFileSetMode(OsFile* file, uint32_t mode);

// Access bits of published mirror and repository files: readable by others.
inline constexpr uint32_t kPublishedFileMode = 0644;

// Closes the stream and frees the record in every case; null gives 0. Returns
// -1 when the close (which writes out the buffer) failed.
int OsFileClose(OsFile* file);

// Reads until `count` bytes are read or the file ends; the bytes read, or -1.
[[nodiscard]] int64_t OsFileReadFull(OsFile* file, void* buffer, size_t count);

// Size of the blocks in which whole files are read for digests, checks and
// copies: large enough that the system calls cost little beside the work on
// the bytes.
constexpr size_t kOsFileBlockSize = 256 * 1024;

// Takes one block of a file being read; false stops the read.
using OsFileBlockConsumer = std::function<bool(const uint8_t* bytes, size_t size)>;

// Reads from the file's position, `count` bytes at most (-1: to the end), in
// blocks of kOsFileBlockSize (one buffer, whatever the file's size), handing
// each block to `consume`. Returns the bytes handed over; -1 after a read
// error or a failed allocation (last error set), or when `consume` stopped
// the read (the caller knows why).
[[nodiscard]] int64_t OsFileReadBlocks(OsFile* file, int64_t count, const OsFileBlockConsumer& consume);

// Copies from the source's position to the target's, `count` bytes at most
// (-1: to the end of the source), in blocks of kOsFileBlockSize; the bytes
// copied, or -1.
[[nodiscard]] int64_t OsFileCopyData(OsFile* source, OsFile* target, int64_t count);

// Makes the target (empty, just opened for writing) share the source's
// blocks where the file system can (a reflink: the two stay independent
// files, a later write to either copies the blocks it touches). 0, or -1
// with the last error set (for example where the file system cannot, or the
// two lie on different file systems); the target is unchanged then.
int OsFileCloneData(OsFile* source, OsFile* target);

// Gives the existing file `existing` a second name `linkPath` (a hard link:
// one file, two names). Fails when linkPath exists or the two lie on
// different file systems. 0, or -1 with the last error set.
int OsPathLink(const char* existing, const char* linkPath);

// Removes `count` bytes at `offset`, moving the rest of the file down; returns
// count, or -1 (last error 10 for a range beyond the end, which changes nothing).
[[nodiscard]] int64_t OsFileCutRange(OsFile* file, int64_t offset, int64_t count);

// ---- Whole-file saves ----------------------------------------------------

// Replacing a file so that readers see either the old or the whole new content:
// the new content goes to a temporary file in the target's folder, which
// OsFileSaveCommit renames over the target after a checked flush. A failure at
// any step leaves the target as it was.
struct OsFileSave;

// Starts a save of `target` (a symbolic link is followed, the link kept). The
// temporary file gets the mode and owner of an existing target, else mode 0600.
// Returns the save (finish with OsFileSaveCommit or OsFileSaveAbort), or null
// (descriptor names are refused with last error 39; an existing target that is
// not a regular file, such as a folder or a device, is refused and left alone).
[[nodiscard]] OsFileSave* OsFileSaveBegin(const char* target);

// The temporary file to write to; owned by the save.
OsFile* OsFileSaveHandle(OsFileSave* save);

// Flushes and syncs the temporary file, closes it and renames it over the
// target. Frees the save in every case. 0, or -1 (the temporary file is removed).
[[nodiscard]] int OsFileSaveCommit(OsFileSave* save);

// Drops the temporary file and frees the save; null does nothing.
void OsFileSaveAbort(OsFileSave* save);

// ---- Files by name -------------------------------------------------------

// Deletes `path`; a descriptor name empties the descriptor's file instead.
// An empty path fails with last error 29. 0, or -1.
int OsFileDelete(const char* path);

// Flags of OsFileMove and the copy functions.
enum : uint32_t {
  kOsFileReplace = 1,  // replace an existing target
  kOsFileAppend = 2,   // copy only: append to an existing target
};

// Renames `source` to `target`. Without kOsFileReplace an existing target
// fails with last error 38 and both files stay; descriptor names fail with 39.
// 0, or -1.
int OsFileMove(const char* source, const char* target, uint32_t flags);

// 1 when the folder `path` (links followed) is the root of a mount, 0 when it
// lies on the mount of its parent folder, -1 with the last error set. Told by
// the mount itself: a bind mount of a folder of the same file system is a
// mount root too, though its device is its parent's, and no rename crosses
// from the parent into it.
int OsPathIsMountRoot(const char* path);

// True when `path` names an existing entry (a link followed to what it
// names, as a whole-file save does) that a rename over it may not replace
// because its folder has the sticky bit (such as /tmp): the process owns
// neither the entry nor the folder and may not act as their owner
// (CAP_FOWNER). The rename would fail with EPERM though the folder is
// writable. False otherwise, and when nothing is there.
bool OsStickyFolderRefusesReplace(const char* path);

// Whether the process, as its effective user, may write the existing entry
// `path` (links followed), asked without opening it: a pipe's reader is not
// woken and a device is not touched. 0, or -1 with the system's reason
// (EACCES for another user's device, EROFS, ENOENT).
int OsPathMayWrite(const char* path);

// Copies the content of `source` to `target`: a new target (fails when it
// exists), or with kOsFileReplace a replaced one (written aside and renamed
// over, so a failed copy leaves the old target), or with kOsFileAppend appended
// to an existing target. After a successful copy the source's mode, owner and
// times are given to the target. A failed copy removes a target it created and
// cuts an appended one back to its size. 0, or -1.
int OsFileCopyContents(const char* source, const char* target, uint32_t flags);

// Same as OsFileCopyContents.
int OsFileCopy(const char* source, const char* target, uint32_t flags);

// Fills the outputs that are given with the information of `path` (trailing
// "/" ignored; a symbolic link is followed and adds kOsFileAttrLink); the
// outputs are left alone on failure. 0, or -1.
int OsGetFileInfo(const char* path, uint64_t* modificationTime, uint64_t* size,
                  uint32_t* attributes);
int OsGetFileAttributes(const char* path, uint32_t* attributes);

// The access bits (07777) of `path`, links followed; 0, or -1 (`mode` untouched).
int OsGetFileMode(const char* path, uint32_t* mode);
// Gives the file or folder `path` (links followed) the access bits `mode`
// (07777 at most): published output placed by a rename, replacements that keep
// the mode of what they replace; 0, or -1.
[[nodiscard]] int OsSetFileMode(const char* path, uint32_t mode);

// What tells one file from another at a path: a file renamed or written in
// its place has another device or inode, and a rename also changes the change
// time of the file it moves.
struct OsPathStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool regular = false;  // a regular file (not a folder, link or device)
  bool blockDevice = false;  // a disk or a partition
  bool operator==(const OsPathStamp&) const = default;
};

// Fills *stamp for `path`, a symbolic link there followed when followLinks,
// else stamped itself. 0, or -1 with the last error set and errno kept
// (*stamp untouched).
int OsGetPathStamp(const char* path, bool followLinks, OsPathStamp* stamp);

// Size of the saved mode, owner and times record.
constexpr uint32_t kOsFileMetadataSize = 40;

// Saves the mode, owner and times of `path` (links followed) as a 40-byte
// record in `buffer`. `size` holds the buffer size and becomes 40; a smaller
// buffer fails with last error 8. 0, or -1.
int OsGetFileMetadata(const char* path, void* buffer, uint32_t* size);

// Gives `path` the mode and times of a record from OsGetFileMetadata, then its
// owner when those worked. A size other than 40 fails with last error 10; a
// record that is not such a record changes nothing and gives 0. 0, or -1.
int OsSetFileMetadata(const char* path, const void* record, uint32_t size);

// ---- Directories and search ----------------------------------------------

// Creates the folder `path` and its missing parents (mode 0777 before the
// umask). An existing folder gives 0 with last error 20; an existing entry that
// is not a folder fails. 0, or -1.
int OsCreateDirectoryRecursive(const char* path);

// An open folder (used to test that a folder exists).
struct OsDirectory;

// Opens the folder `path`; the handle (close with OsCloseDirectory), or null.
[[nodiscard]] OsDirectory* OsOpenDirectory(const char* path);

// Closes and frees a handle; null gives 0. 0, or -1.
int OsCloseDirectory(OsDirectory* dir);

// Removes the empty folder `path`; 0, or -1.
int OsRemoveDirectory(const char* path);

// A file search over the matches of one shell pattern, sorted by name.
struct OsFind;

// Starts a search (close with OsFindClose); a descriptor name gives a search of
// that one name. Null when nothing matches or memory runs out (last error unchanged).
[[nodiscard]] OsFind* OsFindFirst(const char* pattern);

// Steps to the next match: `name`, when given, points at its name part (valid
// until OsFindClose) and `info`, when given, receives its information (all bits
// one when its status cannot be read). 0, or -1 when there is no further match.
int OsFindNext(OsFind* find, const char** name, OsFileInfo* info);

// Ends a search; null allowed. Returns 0.
int OsFindClose(OsFind* find);
