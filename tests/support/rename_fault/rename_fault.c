// A preloaded stand-in for rename(3) that fails one rename of a running program on cue, kills the program there or holds it there for the test to act, for the calls that remove a file or folder, one of which it fails or kills on cue, and for open(2), which fails on cue: for whole-program tests of a publish that stops half-way, cannot remove an entry or cannot write a file.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// SKERRY_TEST_RENAME_FAULT: the first rename to a path ending in this text
// fails with EIO. SKERRY_TEST_RENAME_FAULT_FREEZE: a folder that is made
// immutable just before, so that nothing in it changes from then on.
// SKERRY_TEST_RENAME_FAULT_KILL=1: the program is killed by SIGKILL at that
// rename instead, as "kill -9" or the out-of-memory killer would stop it,
// with none of the program's own clean-up run.
// SKERRY_TEST_RENAME_FAULT_NTH=<n>: the n-th such rename is the cue (1 when
// not set); SKERRY_TEST_RENAME_FAULT_UNDER=<folder>: only renames to a path
// that begins with this text count. SKERRY_TEST_RENAME_FAULT_WAIT=<file>: the program is held at the
// cue instead: it makes "<file>.reached", waits until <file> exists (60 s at
// most), then renames as asked.
// SKERRY_TEST_REMOVE_FAULT: the first removal (remove, unlink, unlinkat,
// rmdir) of a path holding this text fails with EBUSY, once;
// SKERRY_TEST_REMOVE_FAULT_KILL=1 kills the program there instead.
// SKERRY_TEST_OPEN_FAULT: every open for writing of a path holding this text
// fails with ENOSPC, and so does every temporary file made from a template
// holding it (mkostemp, mkstemp), as a file written beside its place is.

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

int rename(const char* from, const char* to) {
  static int fired = 0;
  static long seen = 0;
  const char* cue = getenv("SKERRY_TEST_RENAME_FAULT");
  const char* under = getenv("SKERRY_TEST_RENAME_FAULT_UNDER");
  if (!fired && cue != NULL && *cue != '\0' && to != NULL && EndsWith(to, cue) &&
      (under == NULL || strncmp(to, under, strlen(under)) == 0)) {
    const char* nth = getenv("SKERRY_TEST_RENAME_FAULT_NTH");
    if (++seen >= (nth != NULL && *nth != '\0' ? atol(nth) : 1)) {
      fired = 1;
      const char* hold = getenv("SKERRY_TEST_RENAME_FAULT_WAIT");
      if (hold != NULL && *hold != '\0') {
        HoldUntil(hold);
      } else {
        const char* folder = getenv("SKERRY_TEST_RENAME_FAULT_FREEZE");
        if (folder != NULL && *folder != '\0') Freeze(folder);
        if (IsSet("SKERRY_TEST_RENAME_FAULT_KILL")) raise(SIGKILL);
        errno = EIO;
        return -1;
      }
    }
  }
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(from, to);
}

// True the first time a removal of `path` meets the cue.
static int RemovalFails(const char* path) {
  static int fired = 0;
  const char* cue = getenv("SKERRY_TEST_REMOVE_FAULT");
  if (fired || cue == NULL || *cue == '\0' || path == NULL || strstr(path, cue) == NULL) return 0;
  fired = 1;
  if (IsSet("SKERRY_TEST_REMOVE_FAULT_KILL")) raise(SIGKILL);
  errno = EBUSY;
  return 1;
}

int remove(const char* path) {
  if (RemovalFails(path)) return -1;
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "remove");
  return real != NULL ? real(path) : (errno = ENOSYS, -1);
}

int unlink(const char* path) {
  if (RemovalFails(path)) return -1;
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  return real != NULL ? real(path) : (errno = ENOSYS, -1);
}

int rmdir(const char* path) {
  if (RemovalFails(path)) return -1;
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "rmdir");
  return real != NULL ? real(path) : (errno = ENOSYS, -1);
}

int unlinkat(int folder, const char* path, int flags) {
  if (RemovalFails(path)) return -1;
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

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (OpenFails(path, flags)) return -1;
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return real != NULL ? real(path, flags, mode) : (errno = ENOSYS, -1);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (OpenFails(path, flags)) return -1;
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  return real != NULL ? real(path, flags, mode) : (errno = ENOSYS, -1);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (OpenFails(path, flags)) return -1;
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return real != NULL ? real(folder, path, flags, mode) : (errno = ENOSYS, -1);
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
