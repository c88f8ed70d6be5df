// OS file services: paths, descriptors, the file record, files by name, directories and file search.
#include "common/platform/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/fs.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/platform/last_error.h"
#include "common/platform/os_process.h"
#include "common/platform/strings.h"

// ---- Paths ---------------------------------------------------------------

size_t OsPathAddSlash(char* path, size_t size) {
  // Returns the length before any slash is added. A slash goes in only when the path is non-empty,
  // does not already end in "/" and size leaves room for both the slash and the terminator. For
  // example, "a" in a 3-byte buffer becomes "a/", but in a 2-byte buffer it stays "a".
  if (path == nullptr) return 0;
  size_t len = std::strlen(path);
  if (len != 0 && len + 1 < size && path[len - 1] != '/') {
    path[len] = '/';
    path[len + 1] = '\0';
  }
  return len;
}

// The char16_t twin of OsPathAddSlash, with the same room rule; it reports nothing.
void OsPathAddSlashW(char16_t* path, size_t size) {
  if (path == nullptr) return;
  size_t len = 0;
  while (path[len] != 0) ++len;
  if (len != 0 && len + 1 < size && path[len - 1] != u'/') {
    path[len] = u'/';
    path[len + 1] = 0;
  }
}

// path must not be null. Returns the length of the folder part, including its last slash, and
// points *name at what follows. For example, "a/b/c" gives 4 and "c", "c" gives 0 and "c", and
// "a/" gives 2 and an empty name.
size_t OsPathSplitName(const char* path, const char** name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    if (name != nullptr) *name = path;
    return 0;
  }
  if (name != nullptr) *name = slash + 1;
  return static_cast<size_t>(slash - path) + 1;
}

// ---- Descriptors ---------------------------------------------------------

void OsSetCloseOnExec(int fd) {
  // If fcntl fails either to read or to set the flag, the process ends, so a caller never goes on
  // with a descriptor whose close-on-exec state is unknown.
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) std::abort();
}

namespace {

// Records an errno value as the last error; the overload without an argument takes the current
// errno.
void RecordErrno(int err) { OsSetLastError(kOsErrorKindErrno, err); }
void RecordErrno() { RecordErrno(errno); }

// The descriptor that a name "/dev/fd/<n>" stands for, or -1 for an ordinary path.
int DescriptorOf(const char* path) {
  // Only the digits directly after the prefix count. They are summed in 32 bits and the result
  // read as int32, and a negative result gives -1, so such a name is handled as an ordinary path.
  static const char kPrefix[] = "/dev/fd/";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  if (path == nullptr || std::strncmp(path, kPrefix, kPrefixLen) != 0) return -1;
  const char* p = path + kPrefixLen;
  if (*p < '0' || *p > '9') return -1;
  uint32_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint32_t>(*p - '0');
  auto value = static_cast<int32_t>(n);
  return value < 0 ? -1 : value;
}

// Directory and regular are exclusive values. Any execute bit (owner, group or other) adds
// executable, and link marks a path that was reached through a symbolic link. The time is
// converted from whole seconds only.
void FillInfo(const struct stat& st, bool link, OsFileInfo* info) {
  info->modificationTime = OsUnixTimeToFileTime(static_cast<int64_t>(st.st_mtim.tv_sec));
  info->size = static_cast<uint64_t>(st.st_size);
  uint32_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr = kOsFileAttrDirectory;
  if (S_ISREG(st.st_mode)) attr = kOsFileAttrRegular;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) attr |= kOsFileAttrExecutable;
  if (link) attr |= kOsFileAttrLink;
  info->attributes = attr;
}

// All-ones in every field marks information that could not be read.
void FailInfo(OsFileInfo* info) {
  info->modificationTime = ~uint64_t{0};
  info->size = ~uint64_t{0};
  info->attributes = ~uint32_t{0};
}

// The status routine shared by the information functions.
int StatPath(const char* path, OsFileInfo* info) {
  struct stat st{};
  bool link = false;
  int rc;
  // DescriptorOf accepts null, so it can run before the null check below.
  int fd = DescriptorOf(path);
  if (path == nullptr) {
    errno = EFAULT;
    rc = -1;
  } else if (fd >= 0) {
    rc = fstat(fd, &st);
  } else {
    // Trailing slashes are dropped, keeping a lone "/", so "dir/" is looked up like "dir". lstat
    // first tells whether the name is a link; stat then reports what the link points at, with the
    // link flag set, so a dangling link fails.
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    rc = lstat(p.c_str(), &st);
    if (rc == 0 && S_ISLNK(st.st_mode)) {
      link = true;
      rc = stat(p.c_str(), &st);
    }
  }
  // On failure, info is filled with all-ones and errno is recorded.
  if (rc != 0) {
    RecordErrno();
    FailInfo(info);
    return -1;
  }
  FillInfo(st, link, info);
  return 0;
}

// Copies only to the outputs that were given.
void CopyInfoOut(const OsFileInfo& info, uint64_t* time, uint64_t* size, uint32_t* attributes) {
  if (time != nullptr) *time = info.modificationTime;
  if (size != nullptr) *size = info.size;
  if (attributes != nullptr) *attributes = info.attributes;
}

}  // namespace

// ---- The file record -----------------------------------------------------

namespace {
// The stream's last transfer direction. It is used to insert the positioning call that a C stream
// needs between a write and a following read, or the reverse.
enum LastOp : uint8_t { kOpNone = 0, kOpRead = 1, kOpWrite = 2 };
}  // namespace

// Allocated with calloc in WrapDescriptor, so lastOp and writeError start as none and 0.
// OsFileClose frees it together with the stream.
struct OsFile {
  FILE* stream;
  uint32_t flags;
  uint8_t lastOp;
  int writeError;  // errno of the first failed write or flush; a whole-file save must not commit
};

namespace {

// Access values with any of these bits set are refused by PlanOpen.
constexpr uint64_t kInvalidAccessBits = 0x4 | 0x8 | 0x40 | 0x80 | 0xFE00 | 0x40000000 | 0x80000000;

// The translation of an access and creation pair into open flags, the stream mode and the locking
// wish.
struct OpenPlan {
  int flags;          // open flags
  const char* mode;   // stream mode
  int lockKind;       // LOCK_SH or LOCK_EX
  bool wantsLock;
  bool truncates;     // the creation kind empties the file
};

// Access 0 and 1 both read, 2 writes, and 3 reads and writes; a reader asks for a shared lock and
// a writer for an exclusive one. It returns false for refused access bits or an unknown creation
// kind. For example, write access with kOsFileCreateAlways gives O_WRONLY|O_CREAT|O_TRUNC, mode
// "w" and truncates true.
bool PlanOpen(uint64_t access, uint64_t creation, OpenPlan* plan) {
  if ((access & kInvalidAccessBits) != 0) return false;
  switch (access & 3) {
    case 0:
    case 1:
      *plan = {O_RDONLY, "r", LOCK_SH, false, false};
      break;
    case 2:
      *plan = {O_WRONLY, "w", LOCK_EX, false, false};
      break;
    default:
      *plan = {O_RDWR, "r+", LOCK_EX, false, false};
      break;
  }
  switch (creation) {
    case kOsFileCreateNew: plan->flags |= O_CREAT | O_EXCL | O_TRUNC; break;
    case kOsFileCreateAlways: plan->flags |= O_CREAT | O_TRUNC; break;
    case kOsFileOpenExisting: break;
    case kOsFileOpenAlways: plan->flags |= O_CREAT; break;
    case kOsFileTruncateExisting: plan->flags |= O_TRUNC; break;
    default: return false;
  }
  plan->truncates = (plan->flags & O_TRUNC) != 0;
  plan->wantsLock = (access & kOsFileLock) != 0;
  if ((access & kOsFileNoFollow) != 0) plan->flags |= O_NOFOLLOW;
  if ((access & kOsFileNonBlocking) != 0) plan->flags |= O_NONBLOCK;
  return true;
}

// A duplicate of the descriptor that a descriptor name stands for.
int OpenDescriptorName(int n, const OpenPlan& plan) {
  // The access mode of the already open descriptor decides what may be asked of it. Reading needs
  // a readable descriptor; writing needs a writable one that is not in append mode. Any mismatch,
  // and a descriptor whose flags cannot be read, records EACCES.
  int fl = fcntl(n, F_GETFL);
  if (fl < 0) {
    RecordErrno(EACCES);
    return -1;
  }
  int acc = fl & O_ACCMODE;
  bool append = (fl & O_APPEND) != 0;
  bool fits;
  switch (plan.flags & O_ACCMODE) {
    case O_RDONLY: fits = acc != O_WRONLY; break;
    case O_WRONLY: fits = (acc == O_WRONLY || acc == O_RDWR) && !append; break;
    default: fits = acc == O_RDWR && !append; break;
  }
  if (!fits) {
    RecordErrno(EACCES);
    return -1;
  }
  // The shared descriptor is emptied when the creation kind asks for it, and rewound to the start;
  // the duplicate shares this offset with the original.
  if ((plan.truncates && ftruncate(n, 0) != 0) || lseek(n, 0, SEEK_SET) < 0) {
    RecordErrno();
    return -1;
  }
  // The duplicate is close-on-exec, and closing the record later closes only the duplicate.
  int fd = fcntl(n, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) RecordErrno();
  return fd;
}

// Takes the advisory lock, waiting in steps; false with the last error set.
bool TakeLock(int fd, int kind, int32_t waitMs) {
  // Example: waitMs 500 gives steps of 200, so it tries, sleeps 200, 200 and 100, and gives up
  // with a time-out after the fourth try. waitMs 3000 gives steps of 600. A waitMs of 0 or less
  // fails with a time-out at the first busy try. Any other flock error is recorded as errno at
  // once.
  int32_t remaining = waitMs;
  int32_t step = waitMs >= 1000 ? waitMs / 5 : 200;
  while (flock(fd, kind | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      RecordErrno();
      return false;
    }
    if (remaining <= 0) {
      OsSetPortableError(kOsErrTimedOut);
      return false;
    }
    OsSleep(remaining < step ? remaining : step);
    remaining -= step;
  }
  return true;
}

// Wraps an open descriptor into a record; closes it on failure.
OsFile* WrapDescriptor(int fd, const char* mode, uint64_t access) {
  // fdopen takes over the descriptor only when it succeeds, so on failure the descriptor is closed
  // here; later failures close it through fclose.
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    RecordErrno();
    close(fd);
    return nullptr;
  }
  // calloc leaves flags, lastOp and writeError at zero.
  auto* file = static_cast<OsFile*>(std::calloc(1, sizeof(OsFile)));
  if (file == nullptr) {
    RecordErrno();
    std::fclose(stream);
    return nullptr;
  }
  file->stream = stream;
  if ((access & kOsFileUnbuffered) != 0) {
    file->flags = kOsFileUnbuffered;
    if (setvbuf(stream, nullptr, _IONBF, 0) != 0) {
      RecordErrno();
      std::fclose(stream);
      std::free(file);
      return nullptr;
    }
  }
  return file;
}

}  // namespace

// OsFileOpenEx without any wait for a lock.
OsFile* OsFileOpen(const char* path, uint64_t access, uint64_t creation) {
  return OsFileOpenEx(path, access, creation, 0);
}

OsFile* OsFileOpenEx(const char* path, uint64_t access, uint64_t creation, int32_t waitMs) {
  OpenPlan plan{};
  // A null path, or a plan that PlanOpen refuses, records kOsErrInvalid.
  if (path == nullptr || !PlanOpen(access, creation, &plan)) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  // A "/dev/fd/<n>" name reuses descriptor n through a duplicate instead of opening a path.
  int n = DescriptorOf(path);
  int fd;
  if (n >= 0) {
    fd = OpenDescriptorName(n, plan);
    if (fd < 0) return nullptr;
  } else {
    // New descriptors are close-on-exec from the open call on; mode 0600 applies only when the
    // file is created.
    int flags = plan.flags | O_CLOEXEC;
    // Emptying the file waits until the lock is ours: a busy file keeps its bytes.
    bool truncateLater = plan.wantsLock && plan.truncates;
    // Truncating by hand after the lock needs a writable descriptor, so a read-only plan is opened
    // read-write while the stream mode stays "r".
    if (truncateLater) {
      flags &= ~O_TRUNC;
      if ((flags & O_ACCMODE) == O_RDONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    fd = open(path, flags, 0600);
    if (fd < 0) {
      RecordErrno();
      return nullptr;
    }
    // A busy lock or a failed truncation closes the descriptor and gives null with the last error
    // set.
    if (plan.wantsLock && !TakeLock(fd, plan.lockKind, waitMs)) {
      close(fd);
      return nullptr;
    }
    if (truncateLater && ftruncate(fd, 0) != 0) {
      RecordErrno();
      close(fd);
      return nullptr;
    }
  }
  // The descriptor already carries close-on-exec; this call ends the process if the flag cannot be
  // confirmed.
  OsSetCloseOnExec(fd);
  return WrapDescriptor(fd, plan.mode, access);
}

// Returns the bytes read: fewer than count near end of file, and 0 at end. The stream lock keeps
// the direction switch and the read together against other threads using the same record.
int64_t OsFileRead(OsFile* file, void* buffer, size_t count) {
  if (file == nullptr || (buffer == nullptr && count != 0)) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int64_t result = -1;
  // After a write, a zero seek from the current position lets the stream change from writing to
  // reading.
  if (file->lastOp == kOpWrite && fseeko(file->stream, 0, SEEK_CUR) != 0) {
    RecordErrno();
  } else {
    // Clearing the stream flags makes ferror reflect this read only, so a partial read that then
    // hits an error still returns the bytes it got.
    clearerr_unlocked(file->stream);
    size_t got = fread_unlocked(buffer, 1, count, file->stream);
    if (got == 0 && ferror_unlocked(file->stream)) {
      RecordErrno();
    } else {
      result = static_cast<int64_t>(got);
    }
    file->lastOp = kOpRead;
  }
  funlockfile(file->stream);
  return result;
}

// Returns the bytes written; a short write without a stream error is returned as its count.
int64_t OsFileWrite(OsFile* file, const void* data, size_t count) {
  if (file == nullptr || (data == nullptr && count != 0)) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int64_t result = -1;
  // After a read, the zero seek drops read-ahead and puts the descriptor at the caller's position
  // before writing.
  if (file->lastOp == kOpRead && fseeko(file->stream, 0, SEEK_CUR) != 0) {
    RecordErrno();
  } else {
    clearerr_unlocked(file->stream);
    size_t put = fwrite_unlocked(data, 1, count, file->stream);
    if (put < count && ferror_unlocked(file->stream)) {
      // Only the first failure is kept in writeError, as EIO when errno holds nothing;
      // OsFileSaveCommit refuses to commit while it is set.
      if (file->writeError == 0) file->writeError = errno != 0 ? errno : EIO;
      RecordErrno();
    } else {
      result = static_cast<int64_t>(put);
    }
    file->lastOp = kOpWrite;
  }
  funlockfile(file->stream);
  return result;
}

// A failed flush also counts as a write failure of the record. Either direction may follow a
// flush, so lastOp is reset.
int OsFileFlush(OsFile* file) {
  if (file == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int rc = fflush_unlocked(file->stream);
  if (rc != 0) {
    if (file->writeError == 0) file->writeError = errno != 0 ? errno : EIO;
    RecordErrno();
  }
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  return rc != 0 ? -1 : 0;
}

// Origins 0, 1 and 2 map to SEEK_SET, SEEK_CUR and SEEK_END. Any other origin ends the process,
// and this is checked before the null file. Returns the new position from the start.
int64_t OsFileSeek(OsFile* file, int64_t offset, int origin) {
  if (origin < 0 || origin > 2) std::abort();
  if (file == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  flockfile(file->stream);
  int64_t result = -1;
  if (fseeko(file->stream, static_cast<off_t>(offset), kWhence[origin]) != 0) {
    RecordErrno();
  } else {
    off_t pos = ftello(file->stream);
    if (pos < 0) {
      RecordErrno();
    } else {
      result = static_cast<int64_t>(pos);
    }
  }
  // Any seek, even a failed one, counts as the positioning needed between directions.
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  return result;
}

// Sizes above INT64_MAX do not fit off_t and are refused.
int OsFileResize(OsFile* file, uint64_t size) {
  if (file == nullptr || size > static_cast<uint64_t>(INT64_MAX)) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int rc = -1;
  // Buffered bytes are flushed first so they are not written after the cut. The stream position is
  // then put at the new end; for example, resizing a 100-byte file to 40 leaves the position at
  // 40.
  if (fflush_unlocked(file->stream) != 0 ||
      ftruncate(fileno_unlocked(file->stream), static_cast<off_t>(size)) != 0 ||
      fseeko(file->stream, static_cast<off_t>(size), SEEK_SET) != 0) {
    RecordErrno();
  } else {
    rc = 0;
  }
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  return rc;
}

// Reads the descriptor's size without flushing, so bytes still in the stream buffer are not
// counted; OsFileGetInfo flushes first.
int64_t OsFileSize(OsFile* file) {
  if (file == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  struct stat st{};
  if (fstat(fileno(file->stream), &st) != 0) {
    RecordErrno();
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// The outputs are filled even on failure, then with all-ones; the link attribute is never set for
// an open file.
int OsFileGetInfo(OsFile* file, uint64_t* modificationTime, uint64_t* size,
                  uint32_t* attributes) {
  if (file == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  OsFileInfo info{};
  struct stat st{};
  int rc = -1;
  if (fflush_unlocked(file->stream) != 0 || fstat(fileno_unlocked(file->stream), &st) != 0) {
    RecordErrno();
    FailInfo(&info);
  } else {
    FillInfo(st, false, &info);
    rc = 0;
  }
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  CopyInfoOut(info, modificationTime, size, attributes);
  return rc;
}

// Only permission bits (07777) are accepted; any other bit records kOsErrInvalid.
int OsFileSetMode(OsFile* file, uint32_t mode) {
  if (file == nullptr || (mode & ~07777u) != 0) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (fchmod(fileno(file->stream), static_cast<mode_t>(mode)) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

// Null counts as success. The record is freed whether or not fclose succeeds, so the file must not
// be used afterwards.
int OsFileClose(OsFile* file) {
  if (file == nullptr) return 0;
  int rc = 0;
  if (std::fclose(file->stream) != 0) {
    RecordErrno();
    rc = -1;
  }
  std::free(file);
  return rc;
}

// Loops until count bytes are read or end of file is reached, and returns the bytes read. On an
// error it returns -1, even when some bytes were already read into the buffer.
int64_t OsFileReadFull(OsFile* file, void* buffer, size_t count) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    int64_t got = OsFileRead(file, out + done, count - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

// A negative count reads to end of file. Each block of up to kOsFileBlockSize bytes goes to
// consume. A short block means end of file and ends the loop, and consume returning false gives -1
// with whatever last error it set.
int64_t OsFileReadBlocks(OsFile* file, int64_t count, const OsFileBlockConsumer& consume) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kOsFileBlockSize]);
  if (block == nullptr) {
    OsSetPortableError(kOsErrNoMemory);
    return -1;
  }
  int64_t done = 0;
  for (;;) {
    size_t want = kOsFileBlockSize;
    if (count >= 0) {
      if (done >= count) break;
      if (static_cast<uint64_t>(count - done) < want) want = static_cast<size_t>(count - done);
    }
    const int64_t got = OsFileReadFull(file, block.get(), want);
    if (got < 0) return -1;
    if (got == 0) break;
    if (!consume(block.get(), static_cast<size_t>(got))) return -1;
    done += got;
    if (static_cast<size_t>(got) < want) break;
  }
  return done;
}

int64_t OsFileCopyData(OsFile* source, OsFile* target, int64_t count) {
  // Each block is written whole before the next is read. A write of 0 bytes would loop forever, so
  // it fails with kOsErrIo.
  return OsFileReadBlocks(source, count, [target](const uint8_t* bytes, size_t size) {
    size_t written = 0;
    while (written < size) {
      const int64_t put = OsFileWrite(target, bytes + written, size - written);
      if (put < 0) return false;
      if (put == 0) {
        OsSetPortableError(kOsErrIo);
        return false;
      }
      written += static_cast<size_t>(put);
    }
    return true;
  });
}

// Removes count bytes at offset by moving the tail forward and shortening the file, and returns
// count. Example: in a 10-byte file, offset 2 and count 3 give end 5; bytes 5..9 move to 2..6 and
// the file is resized to 7.
int64_t OsFileCutRange(OsFile* file, int64_t offset, int64_t count) {
  if (count == 0) return 0;
  if (offset < 0 || count < 0) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  uint64_t size = 0;
  if (OsFileGetInfo(file, nullptr, &size, nullptr) != 0) return -1;
  // end must neither overflow nor pass the file size, so the removed range lies inside the file.
  auto end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(count);
  if (end < static_cast<uint64_t>(offset) || end > size) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  char chunk[2048];
  uint64_t toMove = size - end;
  auto writeAt = static_cast<uint64_t>(offset);
  // Copying front to back works because writeAt always stays below readAt, so no byte is
  // overwritten before it is read. The seeks between read and write also serve as the direction
  // switch.
  while (toMove > 0) {
    size_t n = toMove < sizeof chunk ? static_cast<size_t>(toMove) : sizeof chunk;
    auto readAt = static_cast<int64_t>(size - toMove);
    if (OsFileSeek(file, readAt, 0) != readAt ||
        OsFileReadFull(file, chunk, n) != static_cast<int64_t>(n) ||
        OsFileSeek(file, static_cast<int64_t>(writeAt), 0) != static_cast<int64_t>(writeAt) ||
        OsFileWrite(file, chunk, n) != static_cast<int64_t>(n)) {
      // A failure leaves the file partly moved and at its old size.
      return -1;
    }
    writeAt += n;
    toMove -= n;
  }
  if (OsFileResize(file, size - static_cast<uint64_t>(count)) != 0) return -1;
  return count;
}

// ---- Whole-file saves ----------------------------------------------------

struct OsFileSave {
  // file writes the temporary file, temp is that file's name, and target is the path the commit
  // renames it to.
  OsFile* file;
  std::string temp;
  std::string target;
};

// Content goes to a temporary file in the target's folder; OsFileSaveCommit renames it over the
// target, and OsFileSaveAbort removes it. Descriptor names record EXDEV, since there is no folder
// to rename within.
OsFileSave* OsFileSaveBegin(const char* target) {
  if (target == nullptr || *target == '\0') {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  if (DescriptorOf(target) >= 0) {
    RecordErrno(EXDEV);
    return nullptr;
  }
  std::string real(target);
  struct stat st{};
  bool exists = lstat(target, &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // Keep the link: replace what it points at.
    if (char* resolved = realpath(target, nullptr)) {
      real = resolved;
      std::free(resolved);
    }
    // exists now reflects what the link points to; if realpath failed, real is still the link's
    // own name and stat follows it.
    exists = stat(real.c_str(), &st) == 0;
  }
  const char* name = nullptr;
  size_t folderLen = OsPathSplitName(real.c_str(), &name);
  // A name ending in "/" leaves no file name and records EISDIR.
  if (*name == '\0') {
    RecordErrno(EISDIR);
    return nullptr;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // The rename would put a plain file in the place of a folder, a device, a
    // pipe or a socket: such a target is no file to replace.
    RecordErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return nullptr;
  }
  // The temporary name must stay within the file-name limit even for long targets.
  std::string temp = real.substr(0, folderLen) + "." + std::string(name).substr(0, 200) + ".XXXXXX";
  // For example, "/d/report.txt" gives "/d/.report.txt.XXXXXX"; mkostemp replaces the X's and
  // creates the file with mode 0600, close-on-exec.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    RecordErrno();
    return nullptr;
  }
  if (exists && S_ISREG(st.st_mode)) {
    // The new content takes the place of the old file, so it keeps its access rights.
    if (fchmod(fd, st.st_mode & 07777) != 0) { /* 0600 stays: the safer side */ }
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give away */ }
  }
  // Any failure from here on removes the temporary file and gives null with the last error set.
  OsFile* file = WrapDescriptor(fd, "w", 0);
  if (file == nullptr) {
    unlink(temp.c_str());
    return nullptr;
  }
  // On lack of memory, the temporary file is closed and removed, and null is returned.
  auto* save = new (std::nothrow) OsFileSave{file, temp, real};
  if (save == nullptr) {
    OsFileClose(file);
    unlink(temp.c_str());
    OsSetPortableError(kOsErrNoMemory);
  }
  return save;
}

// Null for a null save.
OsFile* OsFileSaveHandle(OsFileSave* save) { return save != nullptr ? save->file : nullptr; }

// Runs in order: refuse a recorded write error, flush, fsync so the content is on disk before the
// name points at it, close, then rename. Any failure removes the temporary file and leaves the
// target as it was. The save is freed in every case.
int OsFileSaveCommit(OsFileSave* save) {
  if (save == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  int rc = 0;
  if (save->file->writeError != 0) {
    // The caller may have gone on writing after a failure: report the first one.
    RecordErrno(save->file->writeError);
    rc = -1;
  } else if (OsFileFlush(save->file) != 0) {
    rc = -1;
  } else if (fsync(fileno(save->file->stream)) != 0) {
    RecordErrno();
    rc = -1;
  }
  // A failed close also blocks the rename.
  if (OsFileClose(save->file) != 0) rc = -1;
  if (rc == 0 && rename(save->temp.c_str(), save->target.c_str()) != 0) {
    RecordErrno();
    rc = -1;
  }
  if (rc != 0) unlink(save->temp.c_str());
  delete save;
  return rc;
}

// Keeps errno as it was, so the caller's error survives the clean-up; the save is freed.
void OsFileSaveAbort(OsFileSave* save) {
  if (save == nullptr) return;
  int err = errno;
  OsFileClose(save->file);
  unlink(save->temp.c_str());
  errno = err;
  delete save;
}

// ---- Files by name -------------------------------------------------------

int OsFileDelete(const char* path) {
  // A descriptor name is emptied rather than removed, since it is not a directory entry; an empty
  // path records EPERM.
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  int fd = DescriptorOf(path);
  if (fd >= 0) {
    if (ftruncate(fd, 0) != 0) {
      RecordErrno();
      return -1;
    }
    return 0;
  }
  if (*path == '\0') {
    errno = EPERM;
    RecordErrno(EPERM);
    return -1;
  }
  if (unlink(path) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

int OsFileMove(const char* source, const char* target, uint32_t flags) {
  // Descriptor names record EXDEV. Without kOsFileReplace, an existing target records EEXIST.
  if (source == nullptr || target == nullptr) {
    RecordErrno(EFAULT);
    return -1;
  }
  if (DescriptorOf(source) >= 0 || DescriptorOf(target) >= 0) {
    RecordErrno(EXDEV);
    return -1;
  }
  if ((flags & kOsFileReplace) == 0 && access(target, F_OK) == 0) {
    RecordErrno(EEXIST);
    return -1;
  }
  if (rename(source, target) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

// Makes target share the data of source through the FICLONE ioctl, which works only where the file
// system supports it. target is flushed first so buffered bytes are not written over the clone.
int OsFileCloneData(OsFile* source, OsFile* target) {
  if (source == nullptr || target == nullptr || source->stream == nullptr || target->stream == nullptr) {
    RecordErrno(EFAULT);
    return -1;
  }
  if (std::fflush(target->stream) != 0 ||
      ioctl(fileno(target->stream), FICLONE, fileno(source->stream)) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

// A hard link: both names then refer to the same file.
int OsPathLink(const char* existing, const char* linkPath) {
  if (existing == nullptr || linkPath == nullptr) {
    RecordErrno(EFAULT);
    return -1;
  }
  if (link(existing, linkPath) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

// Swaps the two names in one step; both must exist.
int OsPathExchange(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) {
    RecordErrno(EFAULT);
    return -1;
  }
  if (renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

namespace {

#pragma pack(push, 1)
// Packed so its layout is exactly kOsFileMetadataSize bytes with no padding; it is the opaque
// record of OsGetFileMetadata and OsSetFileMetadata.
struct MetadataRecord {
  uint32_t magic;
  uint32_t mode;
  uint32_t owner;
  uint32_t group;
  int64_t accessSeconds;
  uint32_t accessNanoseconds;
  int64_t modifySeconds;
  uint32_t modifyNanoseconds;
};
#pragma pack(pop)
static_assert(sizeof(MetadataRecord) == kOsFileMetadataSize);

// OsSetFileMetadata ignores records with any other magic.
constexpr uint32_t kMetadataMagic = 0x58494E55;  // "UNIX" in memory order

// Applies a record to an open descriptor; 0, or -1 with the last error set.
int ApplyMetadata(int fd, const MetadataRecord& rec) {
  // Mode and times are both attempted; if both fail, the errno from the times is the one recorded.
  // The owner is set last, and only after the others succeeded.
  int err = 0;
  if (fchmod(fd, rec.mode & 07777) != 0) err = errno;
  struct timespec times[2] = {{rec.accessSeconds, static_cast<long>(rec.accessNanoseconds)},
                              {rec.modifySeconds, static_cast<long>(rec.modifyNanoseconds)}};
  if (futimens(fd, times) != 0) err = errno;
  if (err != 0) {
    RecordErrno(err);
    return -1;
  }
  if (fchown(fd, rec.owner, rec.group) != 0) { /* an owner we may not set is no failure */ }
  return 0;
}

// Gives an open target the mode, owner and times of `source`. This does not
// decide the outcome of a copy, so its failures are not reported.
void GiveSourceMetadata(const char* source, OsFile* target) {
  MetadataRecord rec{};
  uint32_t size = sizeof rec;
  if (OsGetFileMetadata(source, &rec, &size) == 0) (void)ApplyMetadata(fileno(target->stream), rec);
}

// Copies all of `source` into `target` and flushes it; false with the last error set.
bool CopyAndFlush(OsFile* source, OsFile* target) {
  // The source is copied from its current position and the target flushed, so a write error still
  // in the buffer surfaces here.
  return OsFileCopyData(source, target, -1) >= 0 && OsFileFlush(target) == 0;
}

}  // namespace

// kOsFileAppend adds to an existing target. kOsFileReplace on a path goes through a whole-file
// save, so the target is either the old file or the whole new one. Otherwise the target is
// created. The source's mode, owner and times are given to the target only after a complete copy.
int OsFileCopyContents(const char* source, const char* target, uint32_t flags) {
  if (target == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  // A null source fails here with the kOsErrInvalid that OsFileOpen records.
  OsFile* in = OsFileOpen(source, kOsFileRead, kOsFileOpenExisting);
  if (in == nullptr) return -1;
  int rc = -1;

  if ((flags & kOsFileAppend) != 0) {
    OsFile* out = OsFileOpen(target, kOsFileWrite, kOsFileOpenExisting);
    int64_t sourceSize = OsFileSize(in);
    struct stat before{};
    if (out != nullptr && sourceSize >= 0 && fstat(fileno(out->stream), &before) == 0) {
      int64_t targetSize = before.st_size;
      // The target is grown to its final length first, and the copy then writes from its old end;
      // the size afterwards must equal the sum. For example, a 100-byte source onto a 50-byte
      // target grows it to 150, writes at 50 and expects 150.
      if (OsFileResize(out, static_cast<uint64_t>(sourceSize + targetSize)) == 0 &&
          OsFileSeek(out, targetSize, 0) == targetSize && CopyAndFlush(in, out) &&
          OsFileSize(out) == sourceSize + targetSize) {
        rc = 0;
      } else {
        // Give the target back its old length and times rather than leave a
        // half-appended tail.
        uint32_t reason = OsGetLastError();
        (void)OsFileResize(out, static_cast<uint64_t>(targetSize));
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        (void)futimens(fileno(out->stream), times);
        OsSetPortableError(static_cast<int32_t>(reason));
      }
    } else if (out != nullptr && sourceSize >= 0) {
      // Only fstat of the open target can have failed here; a failed open or size read keeps the
      // error already recorded.
      RecordErrno();
    }
    if (rc == 0) GiveSourceMetadata(source, out);
    // Closing null counts as success, so a failed open keeps rc at -1.
    if (OsFileClose(out) != 0) rc = -1;
  } else if ((flags & kOsFileReplace) != 0 && DescriptorOf(target) < 0) {
    // The commit decides the result; a failed copy removes the temporary file and leaves the old
    // target.
    if (OsFileSave* save = OsFileSaveBegin(target)) {
      OsFile* out = OsFileSaveHandle(save);
      if (CopyAndFlush(in, out)) {
        GiveSourceMetadata(source, out);
        rc = OsFileSaveCommit(save);
      } else {
        OsFileSaveAbort(save);
      }
    }
  } else {
    // kOsFileReplace reaches here only for a descriptor name, which is opened with CreateAlways;
    // without it, CreateNew refuses an existing target.
    uint64_t kind = (flags & kOsFileReplace) != 0 ? kOsFileCreateAlways : kOsFileCreateNew;
    OsFile* out = OsFileOpen(target, kOsFileWrite, kind);
    if (out != nullptr) {
      if (CopyAndFlush(in, out)) {
        rc = 0;
        GiveSourceMetadata(source, out);
      }
      if (OsFileClose(out) != 0) rc = -1;
      // A new file that did not get its whole content is not left behind.
      if (rc != 0 && kind == kOsFileCreateNew && DescriptorOf(target) < 0) {
        // errno is kept across the unlink so the copy's failure stays the reported one.
        int err = errno;
        unlink(target);
        errno = err;
      }
    }
  }
  // The source is closed last, and its close does not change the result.
  OsFileClose(in);
  return rc;
}

int OsFileCopy(const char* source, const char* target, uint32_t flags) {
  return OsFileCopyContents(source, target, flags);
}

// Follows links (see StatPath) and leaves the outputs untouched on failure.
int OsGetFileInfo(const char* path, uint64_t* modificationTime, uint64_t* size,
                  uint32_t* attributes) {
  OsFileInfo info{};
  if (StatPath(path, &info) != 0) return -1;
  CopyInfoOut(info, modificationTime, size, attributes);
  return 0;
}

int OsGetFileAttributes(const char* path, uint32_t* attributes) {
  return OsGetFileInfo(path, nullptr, nullptr, attributes);
}

// stat follows links; only the permission bits are given, not the file type.
int OsGetFileMode(const char* path, uint32_t* mode) {
  if (path == nullptr || mode == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  struct stat st{};
  if (stat(path, &st) != 0) {
    RecordErrno();
    return -1;
  }
  *mode = static_cast<uint32_t>(st.st_mode) & 07777u;
  return 0;
}

int OsSetFileMode(const char* path, uint32_t mode) {
  if (path == nullptr || (mode & ~07777u) != 0) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (chmod(path, static_cast<mode_t>(mode)) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

// *size is both input and output: it always receives the record size, and a smaller given size
// records kOsErrTooLong, so a caller can ask with 0 and retry. The record keeps the full st_mode,
// type bits included; applying it masks them.
int OsGetFileMetadata(const char* path, void* buffer, uint32_t* size) {
  if (path == nullptr || buffer == nullptr || size == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  uint32_t given = *size;
  *size = kOsFileMetadataSize;
  if (given < kOsFileMetadataSize) {
    OsSetPortableError(kOsErrTooLong);
    return -1;
  }
  struct stat st{};
  int fd = DescriptorOf(path);
  if ((fd >= 0 ? fstat(fd, &st) : stat(path, &st)) != 0) {
    RecordErrno();
    return -1;
  }
  MetadataRecord rec{};
  rec.magic = kMetadataMagic;
  rec.mode = st.st_mode;
  rec.owner = st.st_uid;
  rec.group = st.st_gid;
  rec.accessSeconds = st.st_atim.tv_sec;
  rec.accessNanoseconds = static_cast<uint32_t>(st.st_atim.tv_nsec);
  rec.modifySeconds = st.st_mtim.tv_sec;
  rec.modifyNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  std::memcpy(buffer, &rec, sizeof rec);
  return 0;
}

int OsSetFileMetadata(const char* path, const void* record, uint32_t size) {
  if (path == nullptr || record == nullptr || size != kOsFileMetadataSize) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  MetadataRecord rec{};
  std::memcpy(&rec, record, sizeof rec);
  // A record without the magic is accepted and nothing is changed; a descriptor name goes through
  // ApplyMetadata.
  if (rec.magic != kMetadataMagic) return 0;
  int fd = DescriptorOf(path);
  if (fd >= 0) return ApplyMetadata(fd, rec);

  int err = 0;
  if (chmod(path, rec.mode & 07777) != 0) err = errno;
  struct timespec times[2] = {{rec.accessSeconds, static_cast<long>(rec.accessNanoseconds)},
                              {rec.modifySeconds, static_cast<long>(rec.modifyNanoseconds)}};
  // utimensat with flags 0 follows a link. Where that call does not exist, utimes takes the times
  // in microseconds; for example, 1,500,999 ns becomes 1500 µs.
  if (utimensat(AT_FDCWD, path, times, 0) != 0) {
    if (errno == ENOSYS) {
      struct timeval tv[2] = {{rec.accessSeconds, static_cast<long>(rec.accessNanoseconds / 1000)},
                              {rec.modifySeconds, static_cast<long>(rec.modifyNanoseconds / 1000)}};
      if (utimes(path, tv) != 0) err = errno;
    } else {
      err = errno;
    }
  }
  if (err != 0) {
    RecordErrno(err);
    return -1;
  }
  // The owner is set only after mode and times succeeded, and a refusal is ignored.
  if (chown(path, rec.owner, rec.group) != 0) { /* an owner we may not set is no failure */ }
  return 0;
}

// ---- Directories and search ----------------------------------------------

int OsCreateDirectoryRecursive(const char* path) {
  // The last error is cleared first; a folder that already exists counts as success with
  // kOsErrExists recorded.
  OsSetLastError(kOsErrorKindErrno, 0);
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (mkdir(path, 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      OsSetPortableError(kOsErrExists);
      return 0;
    }
    // Something that is not a folder stands in the way.
    RecordErrno(EEXIST);
    return -1;
  }
  const char* slash = std::strrchr(path, '/');
  // Only a missing parent leads to recursion: "a/b/c" with no "a" creates "a", "a/b" and then
  // "a/b/c". A name whose only slash comes first, such as "/x", is not split. For "a/b/", the
  // parent "a/b" is created and the call stops there.
  if (err == ENOENT && slash != nullptr && slash != path) {
    std::string parent(path, static_cast<size_t>(slash - path));
    if (OsCreateDirectoryRecursive(parent.c_str()) != 0) return -1;
    if (slash[1] == '\0') return 0;
    if (mkdir(path, 0777) != 0) {
      RecordErrno();
      return -1;
    }
    return 0;
  }
  // Any other mkdir error is recorded as it is.
  RecordErrno(err);
  return -1;
}

// Keeps a copy of the path it was opened with beside the stream.
struct OsDirectory {
  DIR* dir;
  std::string path;
};

OsDirectory* OsOpenDirectory(const char* path) {
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    RecordErrno();
    return nullptr;
  }
  auto* handle = new (std::nothrow) OsDirectory{dir, path};
  if (handle == nullptr) {
    closedir(dir);
    OsSetPortableError(kOsErrNoMemory);
  }
  return handle;
}

// Null counts as success; the handle is freed even when closedir fails.
int OsCloseDirectory(OsDirectory* dir) {
  if (dir == nullptr) return 0;
  int rc = closedir(dir->dir);
  if (rc != 0) RecordErrno();
  delete dir;
  return rc != 0 ? -1 : 0;
}

int OsRemoveDirectory(const char* path) {
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (rmdir(path) != 0) {
    RecordErrno();
    return -1;
  }
  return 0;
}

// Holds either the glob results (globbed true) or a single descriptor name in single; next counts
// the entries handed out.
struct OsFind {
  glob_t found;
  bool globbed;
  char single[32];
  size_t next;
};

// A descriptor name is not globbed: it yields exactly one name, rewritten as "/dev/fd/<n>". No
// match, a glob error or a lack of memory all give null. glob hands back its results sorted.
OsFind* OsFindFirst(const char* pattern) {
  if (pattern == nullptr) return nullptr;
  auto* find = static_cast<OsFind*>(std::calloc(1, sizeof(OsFind)));
  if (find == nullptr) return nullptr;
  int fd = DescriptorOf(pattern);
  if (fd >= 0) {
    StrFormat(find->single, sizeof find->single, "/dev/fd/%i", fd);
    return find;
  }
  int rc = glob(pattern, 0, nullptr, &find->found);
  if (rc != 0) {
    if (rc != GLOB_NOMATCH) globfree(&find->found);
    std::free(find);
    return nullptr;
  }
  find->globbed = true;
  return find;
}

// Returns 0 for each entry and -1 after the last. *name points into the search's own storage, at
// the part after the last slash, and stays valid until OsFindClose. When reading the entry's
// status fails, info is all-ones but the entry is still returned.
int OsFindNext(OsFind* find, const char** name, OsFileInfo* info) {
  if (find == nullptr) return -1;
  const char* entry;
  if (find->globbed) {
    if (find->next >= find->found.gl_pathc) return -1;
    entry = find->found.gl_pathv[find->next];
  } else {
    if (find->next >= 1) return -1;
    entry = find->single;
  }
  ++find->next;
  if (name != nullptr) OsPathSplitName(entry, name);
  if (info != nullptr) StatPath(entry, info);
  return 0;
}

// Always 0; null is allowed.
int OsFindClose(OsFind* find) {
  if (find == nullptr) return 0;
  if (find->globbed) globfree(&find->found);
  std::free(find);
  return 0;
}
