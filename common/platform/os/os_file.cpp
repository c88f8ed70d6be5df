// OS file services: descriptors, the file record, whole-file saves, and the file information shared by all.
#include "common/platform/os/os_file.h"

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

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file_internal.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"

// ---- Descriptors ---------------------------------------------------------

void OsSetCloseOnExec(int fd) {
  // The current descriptor flags are read first so that only FD_CLOEXEC is added and any other
  // flag stays as it was.
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) std::abort();
}

// ---- File information, shared by the file services -----------------------

void OsFillInfo(const struct stat& st, bool link, OsFileInfo* info) {
  // Times are taken to whole seconds only; the nanosecond part of st_mtim is dropped before
  // conversion.
  info->modificationTime = OsUnixTimeToFileTime(static_cast<int64_t>(st.st_mtim.tv_sec));
  info->size = static_cast<uint64_t>(st.st_size);
  uint32_t attr = 0;
  // Directory and regular are assigned rather than OR-ed, since a mode is at most one of the two;
  // any other file type starts with no type bit.
  if (S_ISDIR(st.st_mode)) attr = kOsFileAttrDirectory;
  if (S_ISREG(st.st_mode)) attr = kOsFileAttrRegular;
  // Any one of the user, group or other execute bits is enough, so a folder, which usually has
  // them, is marked executable too.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) attr |= kOsFileAttrExecutable;
  if (link) attr |= kOsFileAttrLink;
  info->attributes = attr;
}

void OsFailInfo(OsFileInfo* info) {
  info->modificationTime = ~uint64_t{0};
  info->size = ~uint64_t{0};
  info->attributes = ~uint32_t{0};
}

int OsStatPath(const char* path, OsFileInfo* info) {
  struct stat st{};
  bool link = false;
  int rc;
  int fd = OsPathDescriptor(path);
  if (path == nullptr) {
    errno = EFAULT;
    rc = -1;
  } else if (fd >= 0) {
    rc = fstat(fd, &st);
  } else {
    // Trailing slashes are stripped but a lone "/" is kept: "dir//" becomes "dir", while "/" stays
    // "/".
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    rc = lstat(p.c_str(), &st);
    // A link is examined by lstat first to learn that it is one, then through stat for its target,
    // so the info describes the target and gains kOsFileAttrLink.
    if (rc == 0 && S_ISLNK(st.st_mode)) {
      link = true;
      rc = stat(p.c_str(), &st);
    }
  }
  if (rc != 0) {
    OsRecordErrno();
    OsFailInfo(info);
    return -1;
  }
  OsFillInfo(st, link, info);
  return 0;
}

void OsCopyInfoOut(const OsFileInfo& info, uint64_t* time, uint64_t* size, uint32_t* attributes) {
  if (time != nullptr) *time = info.modificationTime;
  if (size != nullptr) *size = info.size;
  if (attributes != nullptr) *attributes = info.attributes;
}

// ---- The file record -----------------------------------------------------

namespace {

// The stream operation done last on a record; stdio needs a seek or flush between a write and a
// following read, and between a read and a following write.
enum LastOp : uint8_t { kOpNone = 0, kOpRead = 1, kOpWrite = 2 };

constexpr uint64_t kInvalidAccessBits = 0x4 | 0x8 | 0x40 | 0x80 | 0xFE00 | 0x40000000 | 0x80000000;

struct OpenPlan {
  int flags;          // open flags
  const char* mode;   // stream mode
  int lockKind;       // LOCK_SH or LOCK_EX
  bool wantsLock;
  bool truncates;     // the creation kind empties the file
};

// Builds the open flags, stream mode and lock kind from the caller's access word and creation
// kind; false for reserved access bits or an unknown creation kind.
bool PlanOpen(uint64_t access, uint64_t creation, OpenPlan* plan) {
  if ((access & kInvalidAccessBits) != 0) return false;
  // Access values 0 and 1 both read with a shared lock; 2 writes and 3 reads and writes, each with
  // an exclusive lock.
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
  // Truncation is read back from the built flags, so both CreateAlways and TruncateExisting (and
  // CreateNew) count as emptying.
  plan->truncates = (plan->flags & O_TRUNC) != 0;
  plan->wantsLock = (access & kOsFileLock) != 0;
  if ((access & kOsFileNoFollow) != 0) plan->flags |= O_NOFOLLOW;
  if ((access & kOsFileNonBlocking) != 0) plan->flags |= O_NONBLOCK;
  return true;
}

// A duplicate of the descriptor that a descriptor name stands for.
int OpenDescriptorName(int n, const OpenPlan& plan) {
  // A descriptor whose flags cannot be read, such as a closed one, is reported as an access error
  // rather than the system's reason.
  int fl = fcntl(n, F_GETFL);
  if (fl < 0) {
    OsRecordErrno(EACCES);
    return -1;
  }
  int acc = fl & O_ACCMODE;
  bool append = (fl & O_APPEND) != 0;
  bool fits;
  // A read plan fits any descriptor except a write-only one; a write plan needs write access and
  // no append mode, since append would ignore the rewind below.
  switch (plan.flags & O_ACCMODE) {
    case O_RDONLY: fits = acc != O_WRONLY; break;
    case O_WRONLY: fits = (acc == O_WRONLY || acc == O_RDWR) && !append; break;
    default: fits = acc == O_RDWR && !append; break;
  }
  if (!fits) {
    OsRecordErrno(EACCES);
    return -1;
  }
  // Since a duplicate shares its offset with the original, this rewind also moves the position of
  // descriptor n itself.
  if ((plan.truncates && ftruncate(n, 0) != 0) || lseek(n, 0, SEEK_SET) < 0) {
    OsRecordErrno();
    return -1;
  }
  // F_DUPFD_CLOEXEC takes the lowest free number from 0 and marks it close-on-exec in the same
  // step.
  int fd = fcntl(n, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) OsRecordErrno();
  return fd;
}

// Takes the advisory lock, waiting in steps; false with the last error set.
bool TakeLock(int fd, int kind, int32_t waitMs) {
  int32_t remaining = waitMs;
  // With waitMs 3000 the step is 600 and flock is tried six times, after sleeps that bring the
  // remainder to 0; with 500 the step is 200 and the sleeps are 200, 200 and 100 before a fourth
  // try fails. A wait of 0 tries once.
  int32_t step = waitMs >= 1000 ? waitMs / 5 : 200;
  while (flock(fd, kind | LOCK_NB) != 0) {
    // Only EWOULDBLOCK means another holder; any other flock error ends the wait at once.
    if (errno != EWOULDBLOCK) {
      OsRecordErrno();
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
  // Until fdopen succeeds the descriptor belongs to this function, which closes it; afterwards
  // fclose closes it with the stream.
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    OsRecordErrno();
    close(fd);
    return nullptr;
  }
  // calloc leaves lastOp at kOpNone, writeError at 0 and flags at 0 for a new record.
  auto* file = static_cast<OsFile*>(std::calloc(1, sizeof(OsFile)));
  if (file == nullptr) {
    OsRecordErrno();
    std::fclose(stream);
    return nullptr;
  }
  file->stream = stream;
  if ((access & kOsFileUnbuffered) != 0) {
    file->flags = kOsFileUnbuffered;
    // setvbuf runs before any I/O on the stream, as stdio requires for a buffer change.
    if (setvbuf(stream, nullptr, _IONBF, 0) != 0) {
      OsRecordErrno();
      std::fclose(stream);
      std::free(file);
      return nullptr;
    }
  }
  return file;
}

}  // namespace

OsFile* OsFileOpen(const char* path, uint64_t access, uint64_t creation) {
  return OsFileOpenEx(path, access, creation, 0);
}

OsFile* OsFileOpenEx(const char* path, uint64_t access, uint64_t creation, int32_t waitMs) {
  OpenPlan plan{};
  if (path == nullptr || !PlanOpen(access, creation, &plan)) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  // A descriptor name gets a duplicate of that descriptor; no lock is taken on that path.
  int n = OsPathDescriptor(path);
  int fd;
  if (n >= 0) {
    fd = OpenDescriptorName(n, plan);
    if (fd < 0) return nullptr;
  } else {
    int flags = plan.flags | O_CLOEXEC;
    // Emptying the file waits until the lock is ours: a busy file keeps its bytes.
    bool truncateLater = plan.wantsLock && plan.truncates;
    if (truncateLater) {
      flags &= ~O_TRUNC;
      // A read-only plan that truncates is opened read-write, because ftruncate needs a descriptor
      // open for writing.
      if ((flags & O_ACCMODE) == O_RDONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    fd = open(path, flags, 0600);
    if (fd < 0) {
      OsRecordErrno();
      return nullptr;
    }
    // On a lock failure the last error is already set by TakeLock (15 for a busy lock), so only
    // the descriptor is closed.
    if (plan.wantsLock && !TakeLock(fd, plan.lockKind, waitMs)) {
      close(fd);
      return nullptr;
    }
    if (truncateLater && ftruncate(fd, 0) != 0) {
      OsRecordErrno();
      close(fd);
      return nullptr;
    }
  }
  // Both paths already created the descriptor close-on-exec; this call leaves it so and ends the
  // process should fcntl fail.
  OsSetCloseOnExec(fd);
  return WrapDescriptor(fd, plan.mode, access);
}

namespace {

// The path with every link resolved, or an empty text where that fails.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string real(resolved);
  std::free(resolved);
  return real;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor number `name` is to the system, or kOsNoSuchDescriptor: a
// leading zero or a number past the largest descriptor names nothing there,
// whatever number it would wrap or round to.
int DescriptorNumber(const std::string& name) {
  // "01" and "007" name no descriptor, as the system writes none that way; "0" alone is accepted.
  if (!IsDecimal(name) || (name.size() > 1 && name[0] == '0')) return kOsNoSuchDescriptor;
  int number = 0;
  for (const char c : name) {
    const int digit = c - '0';
    // Tests number * 10 + digit > INT_MAX without overflowing: for "2147483648" the last step has
    // number 214748364 and digit 8, and (2147483647 - 8) / 10 is 214748363, so the name is
    // refused.
    if (number > (INT_MAX - digit) / 10) return kOsNoSuchDescriptor;
    number = number * 10 + digit;
  }
  return number;
}

// True when `folder` (resolved) lists the descriptors of this process:
// "<self>/fd", or "<self>/task/<thread>/fd" of one of its threads.
bool IsOwnDescriptorFolder(const std::string& folder, const std::string& self) {
  // `self` is the resolved form of /proc/self, so a folder reached through any link or through the
  // process's numbered entry compares equal.
  if (self.empty() || folder.compare(0, self.size(), self) != 0) return false;
  const std::string rest = folder.substr(self.size());
  if (rest == "/fd") return true;
  static const char kTask[] = "/task/";
  constexpr size_t kTaskLen = sizeof kTask - 1;
  constexpr size_t kFdLen = 3;
  // The size test leaves room for at least one character between "/task/" and "/fd", and that
  // middle part must be all digits: "/task/123/fd" fits, "/task//fd" does not.
  return rest.size() > kTaskLen + kFdLen && rest.compare(0, kTaskLen, kTask) == 0 &&
         rest.compare(rest.size() - kFdLen, kFdLen, "/fd") == 0 &&
         IsDecimal(rest.substr(kTaskLen, rest.size() - kTaskLen - kFdLen));
}

}  // namespace

int OsPathHeldDescriptor(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  // A descriptor name as it is written, then every other name by where it leads.
  static const char kNames[] = "/dev/fd/";
  // A "/dev/fd/<digits>" name is answered from its text alone, without looking at the file system.
  if (std::strncmp(path, kNames, sizeof kNames - 1) == 0 && IsDecimal(path + sizeof kNames - 1))
    return DescriptorNumber(path + sizeof kNames - 1);
  const std::string self = RealPath("/proc/self");
  std::string at(path);
  // As many steps as the system follows links in one path.
  for (int hops = 0; hops <= 40; ++hops) {
    const char* name = nullptr;
    const size_t folderLen = OsPathSplitName(at.c_str(), &name);
    const std::string last(name);
    // A path ending in "/", "." or ".." has no entry name to look up.
    if (last.empty() || last == "." || last == "..") return -1;
    // The folder part resolved whole: links there lead to folders, and the
    // descriptor folder is told by where it really is.
    const std::string folder = RealPath(folderLen == 0 ? std::string(".") : at.substr(0, folderLen));
    if (folder.empty()) return -1;
    // The check comes before readlink, so the entry in the descriptor folder, which is itself a
    // link to the open file, is never followed.
    if (IsOwnDescriptorFolder(folder, self)) return DescriptorNumber(last);
    const std::string entry = (folder == "/" ? folder : folder + "/") + last;
    char target[PATH_MAX];
    // An entry that is not a link makes readlink fail, ending the walk with -1: the path leads to
    // an ordinary file, not a descriptor.
    const ssize_t length = readlink(entry.c_str(), target, sizeof target);
    // A target that fills the whole buffer may have been cut short, so it is refused rather than
    // used.
    if (length < 0 || static_cast<size_t>(length) >= sizeof target) return -1;
    const std::string next(target, static_cast<size_t>(length));
    // A relative target is joined to the resolved folder of the link, as the system resolves it.
    at = !next.empty() && next[0] == '/' ? next : (folder == "/" ? folder : folder + "/") + next;
  }
  return -1;
}

OsFile* OsFileOpenInPlace(const char* path) {
  if (path == nullptr || *path == '\0') {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  const int held = OsPathHeldDescriptor(path);
  if (held == kOsNoSuchDescriptor) {
    OsRecordErrno(ENOENT);
    return nullptr;
  }
  int fd;
  if (held >= 0) {
    const int flags = fcntl(held, F_GETFL);
    // A descriptor open read-only cannot take the writes, so it is refused before any duplicate is
    // made.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
      OsRecordErrno(EBADF);
      return nullptr;
    }
    // A duplicate, not a new open of the name: that would start at the
    // beginning of the file and write over what is there.
    fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
  } else {
    // Without O_CREAT a missing entry fails with ENOENT, and O_APPEND keeps every write at the end
    // of what is there.
    fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) {
    OsRecordErrno();
    return nullptr;
  }
  // "w" leaves the descriptor's flags alone: "a" would give the held one,
  // which shares them, append mode for good.
  return WrapDescriptor(fd, "w", kOsFileWrite);
}

int64_t OsFileRead(OsFile* file, void* buffer, size_t count) {
  if (file == nullptr || (buffer == nullptr && count != 0)) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int64_t result = -1;
  // After a write the buffered data must be switched to reading by a seek to the same place, or
  // stdio's behaviour is undefined.
  if (file->lastOp == kOpWrite && fseeko(file->stream, 0, SEEK_CUR) != 0) {
    OsRecordErrno();
  } else {
    // The stream's error flag is cleared first, so ferror below tells about this read only.
    clearerr_unlocked(file->stream);
    size_t got = fread_unlocked(buffer, 1, count, file->stream);
    // A partial read that ends in an error still returns the bytes read; only a read that got
    // nothing reports the error.
    if (got == 0 && ferror_unlocked(file->stream)) {
      OsRecordErrno();
    } else {
      result = static_cast<int64_t>(got);
    }
    file->lastOp = kOpRead;
  }
  funlockfile(file->stream);
  return result;
}

int64_t OsFileWrite(OsFile* file, const void* data, size_t count) {
  if (file == nullptr || (data == nullptr && count != 0)) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int64_t result = -1;
  if (file->lastOp == kOpRead && fseeko(file->stream, 0, SEEK_CUR) != 0) {
    OsRecordErrno();
  } else {
    clearerr_unlocked(file->stream);
    size_t put = fwrite_unlocked(data, 1, count, file->stream);
    if (put < count && ferror_unlocked(file->stream)) {
      // Only the first write error is kept; it survives later writes and is what OsFileSaveCommit
      // reports. An errno of 0 is stored as EIO so that a failure never reads as none.
      if (file->writeError == 0) file->writeError = errno != 0 ? errno : EIO;
      OsRecordErrno();
    } else {
      result = static_cast<int64_t>(put);
    }
    file->lastOp = kOpWrite;
  }
  funlockfile(file->stream);
  return result;
}

int OsFileFlush(OsFile* file) {
  if (file == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int rc = fflush_unlocked(file->stream);
  if (rc != 0) {
    if (file->writeError == 0) file->writeError = errno != 0 ? errno : EIO;
    OsRecordErrno();
  }
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  return rc != 0 ? -1 : 0;
}

int64_t OsFileSeek(OsFile* file, int64_t offset, int origin) {
  // The origin check runs before the null check, so a bad origin ends the process even for a null
  // file.
  if (origin < 0 || origin > 2) std::abort();
  if (file == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  flockfile(file->stream);
  int64_t result = -1;
  // Origins 0, 1 and 2 index kWhence and become SEEK_SET, SEEK_CUR and SEEK_END.
  if (fseeko(file->stream, static_cast<off_t>(offset), kWhence[origin]) != 0) {
    OsRecordErrno();
  } else {
    off_t pos = ftello(file->stream);
    if (pos < 0) {
      OsRecordErrno();
    } else {
      result = static_cast<int64_t>(pos);
    }
  }
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  return result;
}

int OsFileResize(OsFile* file, uint64_t size) {
  // Sizes above INT64_MAX cannot be expressed as a signed off_t for ftruncate and fseeko.
  if (file == nullptr || size > static_cast<uint64_t>(INT64_MAX)) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  flockfile(file->stream);
  int rc = -1;
  // Buffered bytes are written out before the truncation, so none land past the new end
  // afterwards; the seek then puts the position at the new size.
  if (fflush_unlocked(file->stream) != 0 ||
      ftruncate(fileno_unlocked(file->stream), static_cast<off_t>(size)) != 0 ||
      fseeko(file->stream, static_cast<off_t>(size), SEEK_SET) != 0) {
    OsRecordErrno();
  } else {
    rc = 0;
  }
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  return rc;
}

int64_t OsFileSize(OsFile* file) {
  if (file == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  struct stat st{};
  // No flush here: bytes still in the stream's buffer are left out of the size.
  if (fstat(fileno(file->stream), &st) != 0) {
    OsRecordErrno();
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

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
    OsRecordErrno();
    // On failure the info is set to all bits one and still copied out, so given outputs receive
    // those values rather than staying untouched.
    OsFailInfo(&info);
  } else {
    OsFillInfo(st, false, &info);
    rc = 0;
  }
  file->lastOp = kOpNone;
  funlockfile(file->stream);
  OsCopyInfoOut(info, modificationTime, size, attributes);
  return rc;
}

int OsFileIsAt(OsFile* file, const char* path) {
  if (file == nullptr || path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  struct stat open{};
  if (fstat(fileno(file->stream), &open) != 0) {
    OsRecordErrno();
    return -1;
  }
  struct stat named{};
  // A path that cannot be examined at all, missing or unreadable, counts as naming another entry,
  // so the result is 0, not -1.
  if (lstat(path, &named) != 0) return 0;
  // Device and inode together identify a file; equal pairs mean the same file, whichever name was
  // used to open it.
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino ? 1 : 0;
}

int OsFileSetMode(OsFile* file, uint32_t mode) {
  if (file == nullptr || (mode & ~07777u) != 0) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (fchmod(fileno(file->stream), static_cast<mode_t>(mode)) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int OsFileClose(OsFile* file) {
  if (file == nullptr) return 0;
  int rc = 0;
  // fclose writes out the buffer and closes the descriptor; the record is freed whether or not it
  // succeeds.
  if (std::fclose(file->stream) != 0) {
    OsRecordErrno();
    rc = -1;
  }
  std::free(file);
  return rc;
}

int64_t OsFileReadFull(OsFile* file, void* buffer, size_t count) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    int64_t got = OsFileRead(file, out + done, count - done);
    if (got < 0) return -1;
    // A read of 0 bytes marks the end of the file, so fewer than `count` bytes may be returned
    // without an error.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t OsFileReadBlocks(OsFile* file, int64_t count, const OsFileBlockConsumer& consume) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kOsFileBlockSize]);
  if (block == nullptr) {
    OsSetPortableError(kOsErrNoMemory);
    return -1;
  }
  int64_t done = 0;
  for (;;) {
    size_t want = kOsFileBlockSize;
    // A negative count means no limit: every block asks for the full kOsFileBlockSize.
    if (count >= 0) {
      if (done >= count) break;
      // The last block is cut to what remains: a count of 300 KiB reads 256 KiB, then 44 KiB.
      if (static_cast<uint64_t>(count - done) < want) want = static_cast<size_t>(count - done);
    }
    const int64_t got = OsFileReadFull(file, block.get(), want);
    if (got < 0) return -1;
    if (got == 0) break;
    if (!consume(block.get(), static_cast<size_t>(got))) return -1;
    done += got;
    // A short block means the file ended, so the loop stops without another read that would return
    // 0.
    if (static_cast<size_t>(got) < want) break;
  }
  return done;
}

int64_t OsFileCopyData(OsFile* source, OsFile* target, int64_t count) {
  return OsFileReadBlocks(source, count, [target](const uint8_t* bytes, size_t size) {
    size_t written = 0;
    // OsFileWrite may take fewer bytes than offered, so the rest of the block is offered again
    // until all of it is written.
    while (written < size) {
      const int64_t put = OsFileWrite(target, bytes + written, size - written);
      if (put < 0) return false;
      // A write that takes nothing would repeat forever, so it is turned into an I/O error that
      // stops the copy.
      if (put == 0) {
        OsSetPortableError(kOsErrIo);
        return false;
      }
      written += static_cast<size_t>(put);
    }
    return true;
  });
}

int64_t OsFileCutRange(OsFile* file, int64_t offset, int64_t count) {
  // A count of 0 returns before the file is checked, so even a null file gives 0 here.
  if (count == 0) return 0;
  if (offset < 0 || count < 0) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  uint64_t size = 0;
  if (OsFileGetInfo(file, nullptr, &size, nullptr) != 0) return -1;
  auto end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(count);
  // The first test catches an offset plus count that wraps around 64 bits; the second, a range
  // past the end of the file.
  if (end < static_cast<uint64_t>(offset) || end > size) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  char chunk[2048];
  // With size 10, offset 2 and count 3, end is 5 and toMove is 5: bytes 5 to 9 are read and
  // written at 2, and the file is then cut to 7 bytes.
  uint64_t toMove = size - end;
  auto writeAt = static_cast<uint64_t>(offset);
  while (toMove > 0) {
    size_t n = toMove < sizeof chunk ? static_cast<size_t>(toMove) : sizeof chunk;
    // Reading always lies ahead of writing, since readAt - writeAt equals count, so moving chunks
    // from front to back never overwrites bytes not yet moved.
    auto readAt = static_cast<int64_t>(size - toMove);
    if (OsFileSeek(file, readAt, 0) != readAt ||
        OsFileReadFull(file, chunk, n) != static_cast<int64_t>(n) ||
        OsFileSeek(file, static_cast<int64_t>(writeAt), 0) != static_cast<int64_t>(writeAt) ||
        OsFileWrite(file, chunk, n) != static_cast<int64_t>(n)) {
      return -1;
    }
    writeAt += n;
    toMove -= n;
  }
  // Nothing past the new end is kept: the resize cuts the tail left behind by the move and puts
  // the position at the new end.
  if (OsFileResize(file, size - static_cast<uint64_t>(count)) != 0) return -1;
  return count;
}

int OsFileCloneData(OsFile* source, OsFile* target) {
  if (source == nullptr || target == nullptr || source->stream == nullptr || target->stream == nullptr) {
    OsRecordErrno(EFAULT);
    return -1;
  }
  // The target is flushed first so that none of its buffered bytes are written out after the clone
  // has replaced its content.
  if (std::fflush(target->stream) != 0 ||
      ioctl(fileno(target->stream), FICLONE, fileno(source->stream)) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

// ---- Whole-file saves ----------------------------------------------------

struct OsFileSave {
  // Owned by the save; closed by OsFileSaveCommit or OsFileSaveAbort.
  OsFile* file;
  // The temporary file's path, in the same folder as target so that the final rename does not
  // cross file systems.
  std::string temp;
  // The resolved path the temporary file is renamed to.
  std::string target;
};

OsFileSave* OsFileSaveBegin(const char* target) {
  if (target == nullptr || *target == '\0') {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  // A descriptor name is refused with EXDEV: no rename can put a file in the place of an open
  // descriptor.
  if (OsPathDescriptor(target) >= 0) {
    OsRecordErrno(EXDEV);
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
    // When realpath fails, `real` stays the link's own path, and stat then asks whether its target
    // exists.
    exists = stat(real.c_str(), &st) == 0;
  }
  const char* name = nullptr;
  size_t folderLen = OsPathSplitName(real.c_str(), &name);
  // A path that ends in "/" has an empty name part, so there is no file name to save under.
  if (*name == '\0') {
    OsRecordErrno(EISDIR);
    return nullptr;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // The rename would put a plain file in the place of a folder, a device, a
    // pipe or a socket: such a target is no file to replace.
    OsRecordErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return nullptr;
  }
  // The temporary name must stay within the file-name limit even for long targets.
  std::string temp = real.substr(0, folderLen) + "." + std::string(name).substr(0, 200) + ".XXXXXX";
  // mkostemp replaces the six X's to make a unique name and creates the file with mode 0600;
  // O_CLOEXEC keeps it out of child programs.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    OsRecordErrno();
    return nullptr;
  }
  if (exists && S_ISREG(st.st_mode)) {
    // The new content takes the place of the old file, so it keeps its access rights.
    if (fchmod(fd, st.st_mode & 07777) != 0) { /* 0600 stays: the safer side */ }
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give away */ }
  }
  OsFile* file = WrapDescriptor(fd, "w", 0);
  if (file == nullptr) {
    // WrapDescriptor has closed the descriptor on failure, but the name created by mkostemp still
    // exists and must be removed.
    unlink(temp.c_str());
    return nullptr;
  }
  auto* save = new (std::nothrow) OsFileSave{file, temp, real};
  if (save == nullptr) {
    OsFileClose(file);
    unlink(temp.c_str());
    // The save is null here, so null is returned after the temporary file was closed and removed.
    OsSetPortableError(kOsErrNoMemory);
  }
  return save;
}

// The record stays owned by the save; a caller must not close it.
OsFile* OsFileSaveHandle(OsFileSave* save) { return save != nullptr ? save->file : nullptr; }

int OsFileSaveCommit(OsFileSave* save) {
  if (save == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  int rc = 0;
  // The checks run in order (earlier write error, flush, fsync), and the first failure skips those
  // after it.
  if (save->file->writeError != 0) {
    // The caller may have gone on writing after a failure: report the first one.
    OsRecordErrno(save->file->writeError);
    rc = -1;
  } else if (OsFileFlush(save->file) != 0) {
    rc = -1;
  } else if (fsync(fileno(save->file->stream)) != 0) {
    OsRecordErrno();
    rc = -1;
  }
  // The file is closed on every path to free the record; a failed close, which may write out
  // buffered bytes, also fails the save.
  if (OsFileClose(save->file) != 0) rc = -1;
  // The rename runs only when every step before it succeeded; otherwise the target keeps its old
  // content.
  if (rc == 0 && rename(save->temp.c_str(), save->target.c_str()) != 0) {
    OsRecordErrno();
    rc = -1;
  }
  // After a successful rename the temporary name no longer exists, so it is removed only on
  // failure.
  if (rc != 0) unlink(save->temp.c_str());
  delete save;
  return rc;
}

void OsFileSaveAbort(OsFileSave* save) {
  if (save == nullptr) return;
  // errno is kept across the close and unlink, so a caller aborting after a failure can still read
  // the errno that caused it.
  int err = errno;
  OsFileClose(save->file);
  unlink(save->temp.c_str());
  errno = err;
  delete save;
}
