// A preloaded stand-in for the rename calls that fails one rename of a running program on cue, kills the program there or holds it there for the test to act, for the calls that remove a file or folder, one of which it fails, kills or holds on cue, for the open calls, which fail on cue, by path or relative to a folder descriptor alike, and for the mode call (fchmodat), which gives a file another inode on cue: for whole-program tests of a publish that stops half-way, cannot remove an entry or cannot write a file, or whose files take another inode as their mode is set.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// SKERRY_TEST_RENAME_FAULT: the first rename (rename, renameat, renameat2)
// to a path ending in this text fails with EIO. SKERRY_TEST_RENAME_FAULT_FREEZE:
// a folder that is made immutable just before, so that nothing in it changes
// from then on. SKERRY_TEST_RENAME_FAULT_KILL=1: the program is killed by
// SIGKILL at that rename instead, as "kill -9" or the out-of-memory killer
// would stop it, with none of the program's own clean-up run.
// SKERRY_TEST_RENAME_FAULT_NTH=<n>: the n-th such rename is the cue (1 when
// not set), counted over all three calls as one sequence;
// SKERRY_TEST_RENAME_FAULT_UNDER=<folder>: only renames to a path that
// begins with this text count. SKERRY_TEST_RENAME_FAULT_WAIT=<file>: the
// program is held at the cue instead: it makes "<file>.reached", waits until
// <file> exists (60 s at most), then renames as asked.
// SKERRY_TEST_REMOVE_FAULT: the first removal (remove, unlink, unlinkat,
// rmdir) of a path holding this text fails with EBUSY, once;
// SKERRY_TEST_REMOVE_FAULT_KILL=1 kills the program there instead.
// SKERRY_TEST_REMOVE_FAULT_NTH=<n>: the n-th such removal is the cue (1 when
// not set), counted over all four calls as one sequence;
// SKERRY_TEST_REMOVE_FAULT_WAIT=<file>: the program is held at the cue as at
// a rename's, and the removal is then made.
// SKERRY_TEST_OPEN_FAULT: every open for writing (open, openat and their 64
// variants) of a path holding this text fails with ENOSPC, and so does every
// temporary file made from a template holding it (mkostemp, mkstemp), as a
// file written beside its place is.
// SKERRY_TEST_CHMOD_NEW_INODE: a file whose path ends in this text is given
// another inode as its mode is set (fchmodat), as an overlay of two file
// systems copies a file of its lower layer up: a copy with its bytes, mode,
// owner and times takes its name first. SKERRY_TEST_CHMOD_NEW_INODE_KILL=1:
// the program is killed by SIGKILL right after that mode is set.
//
// A call made relative to a folder descriptor (renameat, unlinkat, openat),
// or by a path through one ("/proc/self/fd/<n>/name"), meets a cue by its
// full path: the folder's path as the kernel names it in /proc/self/fd,
// joined with the name. That path has the folder's links resolved, so a cue
// on such a call names the real folder, not a link to it. Any other
// absolute name, or one taken from the working folder (AT_FDCWD), is
// matched as it is.

static int EndsWith(const char* text, const char* end) {
  const size_t length = strlen(text);
  const size_t endLength = strlen(end);
  return endLength <= length && strcmp(text + length - endLength, end) == 0;
}

static void Freeze(const char* folder) {
  const int fd = open(folder, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  close(fd);
}

static int IsSet(const char* name) {
  const char* value = getenv(name);
  return value != NULL && strcmp(value, "1") == 0;
}

// Makes "<file>.reached" and waits until <file> exists, 60 s at most.
static void HoldUntil(const char* file) {
  char reached[4096];
  snprintf(reached, sizeof reached, "%s.reached", file);
  int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = realOpen != NULL ? realOpen(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) close(fd);
  for (int i = 0; i < 6000 && access(file, F_OK) != 0; ++i) usleep(10 * 1000);
}

// Where a call made relative to the folder `folder` lands, as the cues see
// it: a name through a folder the program holds ("/proc/self/fd/<n>/name",
// as a program reaches a held folder by path) relative to that folder; any
// other absolute name, or a name from the working folder (AT_FDCWD), as it
// is; else the folder's path as the kernel names it (/proc/self/fd) joined
// with the name, or the folder itself for an empty name (AT_EMPTY_PATH).
// NULL where the folder cannot be named, so that no cue meets the call.
static const char* PathAt(int folder, const char* name, char* path, size_t size) {
  static const char kHeld[] = "/proc/self/fd/";
  if (name != NULL && strncmp(name, kHeld, sizeof kHeld - 1) == 0) {
    char* end = NULL;
    const long held = strtol(name + sizeof kHeld - 1, &end, 10);
    if (end != name + sizeof kHeld - 1 && (*end == '/' || *end == '\0'))
      return PathAt((int)held, *end == '/' ? end + 1 : end, path, size);
  }
  if (name == NULL || folder == AT_FDCWD || name[0] == '/') return name;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  const ssize_t length = readlink(link, path, size - 1);
  if (length <= 0) return NULL;
  path[length] = '\0';
  if (name[0] == '\0') return path;
  const int written = snprintf(path + length, size - (size_t)length, "%s%s", path[length - 1] == '/' ? "" : "/", name);
  return written >= 0 && (size_t)written < size - (size_t)length ? path : NULL;
}

// Whether a rename to `to` (a full path, or one as named for the working
// folder) is made: false, with errno set, where it meets the cue and is to
// fail. rename, renameat and renameat2 are one sequence for _NTH, as a
// program may place its files with any of them.
static int RenameGoesOn(const char* to) {
  static int fired = 0;
  static long seen = 0;
  const char* cue = getenv("SKERRY_TEST_RENAME_FAULT");
  const char* under = getenv("SKERRY_TEST_RENAME_FAULT_UNDER");
  if (fired || cue == NULL || *cue == '\0' || to == NULL || !EndsWith(to, cue) ||
      (under != NULL && strncmp(to, under, strlen(under)) != 0))
    return 1;
  const char* nth = getenv("SKERRY_TEST_RENAME_FAULT_NTH");
  if (++seen < (nth != NULL && *nth != '\0' ? atol(nth) : 1)) return 1;
  fired = 1;
  const char* hold = getenv("SKERRY_TEST_RENAME_FAULT_WAIT");
  if (hold != NULL && *hold != '\0') {
    HoldUntil(hold);
    return 1;
  }
  const char* folder = getenv("SKERRY_TEST_RENAME_FAULT_FREEZE");
  if (folder != NULL && *folder != '\0') Freeze(folder);
  if (IsSet("SKERRY_TEST_RENAME_FAULT_KILL")) raise(SIGKILL);
  errno = EIO;
  return 0;
}

int rename(const char* from, const char* to) {
  char path[PATH_MAX];
  if (!RenameGoesOn(PathAt(AT_FDCWD, to, path, sizeof path))) return -1;
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real != NULL ? real(from, to) : (errno = ENOSYS, -1);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  char path[PATH_MAX];
  if (!RenameGoesOn(PathAt(toFolder, to, path, sizeof path))) return -1;
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real != NULL ? real(fromFolder, from, toFolder, to) : (errno = ENOSYS, -1);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
  char path[PATH_MAX];
  if (!RenameGoesOn(PathAt(toFolder, to, path, sizeof path))) return -1;
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real != NULL ? real(fromFolder, from, toFolder, to, flags) : (errno = ENOSYS, -1);
}

// True the first time a removal of `path` meets the cue (its n-th match).
static int RemovalFails(const char* path) {
  static int fired = 0;
  static long seen = 0;
  const char* cue = getenv("SKERRY_TEST_REMOVE_FAULT");
  if (fired || cue == NULL || *cue == '\0' || path == NULL || strstr(path, cue) == NULL) return 0;
  const char* nth = getenv("SKERRY_TEST_REMOVE_FAULT_NTH");
  if (++seen < (nth != NULL && *nth != '\0' ? atol(nth) : 1)) return 0;
  fired = 1;
  const char* hold = getenv("SKERRY_TEST_REMOVE_FAULT_WAIT");
  if (hold != NULL && *hold != '\0') {
    HoldUntil(hold);
    return 0;
  }
  if (IsSet("SKERRY_TEST_REMOVE_FAULT_KILL")) raise(SIGKILL);
  errno = EBUSY;
  return 1;
}

int remove(const char* path) {
  char full[PATH_MAX];
  if (RemovalFails(PathAt(AT_FDCWD, path, full, sizeof full))) return -1;
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "remove");
  return real != NULL ? real(path) : (errno = ENOSYS, -1);
}

int unlink(const char* path) {
  char full[PATH_MAX];
  if (RemovalFails(PathAt(AT_FDCWD, path, full, sizeof full))) return -1;
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  return real != NULL ? real(path) : (errno = ENOSYS, -1);
}

int rmdir(const char* path) {
  char full[PATH_MAX];
  if (RemovalFails(PathAt(AT_FDCWD, path, full, sizeof full))) return -1;
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "rmdir");
  return real != NULL ? real(path) : (errno = ENOSYS, -1);
}

int unlinkat(int folder, const char* path, int flags) {
  char full[PATH_MAX];
  if (RemovalFails(PathAt(folder, path, full, sizeof full))) return -1;
  int (*real)(int, const char*, int) = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  return real != NULL ? real(folder, path, flags) : (errno = ENOSYS, -1);
}

// True when an open of `path` with `flags` is to fail.
static int OpenFails(const char* path, int flags) {
  const char* cue = getenv("SKERRY_TEST_OPEN_FAULT");
  if (cue == NULL || *cue == '\0' || path == NULL || strstr(path, cue) == NULL) return 0;
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) == 0) return 0;
  errno = ENOSPC;
  return 1;
}

static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

// The open of `path` relative to `folder`, or ENOSPC on cue. Every open
// call goes on as openat: it is what the C library makes of them too, and
// on a 64-bit system the 64 variants are the same call.
static int OpenAt(int folder, const char* path, int flags, mode_t mode) {
  char full[PATH_MAX];
  if (OpenFails(PathAt(folder, path, full, sizeof full), flags)) return -1;
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return real != NULL ? real(folder, path, flags, mode) : (errno = ENOSYS, -1);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt(folder, path, flags, mode);
}

static int TemplateFails(const char* pattern) {
  const char* cue = getenv("SKERRY_TEST_OPEN_FAULT");
  if (cue == NULL || *cue == '\0' || pattern == NULL || strstr(pattern, cue) == NULL) return 0;
  errno = ENOSPC;
  return 1;
}

int mkostemp(char* pattern, int flags) {
  if (TemplateFails(pattern)) return -1;
  int (*real)(char*, int) = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
  return real != NULL ? real(pattern, flags) : (errno = ENOSYS, -1);
}

int mkstemp(char* pattern) {
  if (TemplateFails(pattern)) return -1;
  int (*real)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "mkstemp");
  return real != NULL ? real(pattern) : (errno = ENOSYS, -1);
}

// Gives the entry `name` of `folder` another inode with the same bytes,
// mode, owner and times, under the same name. Quietly does nothing where it
// cannot.
static void CopyUp(int folder, const char* name) {
  int (*realOpenAt)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  int (*realRenameAt)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  if (realOpenAt == NULL || realRenameAt == NULL) return;
  char copy[NAME_MAX + 16];
  snprintf(copy, sizeof copy, ".%.200s.copied-up", name);
  const int in = realOpenAt(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info;
  if (in < 0 || fstat(in, &info) != 0) {
    if (in >= 0) close(in);
    return;
  }
  const int out = realOpenAt(folder, copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int whole = out >= 0;
  char block[65536];
  for (ssize_t got; whole && (got = read(in, block, sizeof block)) != 0;)
    whole = got > 0 && write(out, block, (size_t)got) == got;
  if (whole) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    whole = fchown(out, info.st_uid, info.st_gid) == 0 && fchmod(out, info.st_mode & 07777) == 0 &&
            futimens(out, times) == 0;
  }
  if (out >= 0) close(out);
  close(in);
  if (!whole || realRenameAt(folder, copy, folder, name) != 0) unlinkat(folder, copy, 0);
}

int fchmodat(int folder, const char* name, mode_t mode, int flags) {
  char full[PATH_MAX];
  const char* path = PathAt(folder, name, full, sizeof full);
  const char* cue = getenv("SKERRY_TEST_CHMOD_NEW_INODE");
  const int onCue = cue != NULL && *cue != '\0' && path != NULL && EndsWith(path, cue);
  if (onCue) CopyUp(folder, name);
  int (*real)(int, const char*, mode_t, int) = (int (*)(int, const char*, mode_t, int))dlsym(RTLD_NEXT, "fchmodat");
  const int done = real != NULL ? real(folder, name, mode, flags) : (errno = ENOSYS, -1);
  if (onCue && IsSet("SKERRY_TEST_CHMOD_NEW_INODE_KILL")) raise(SIGKILL);
  return done;
}
