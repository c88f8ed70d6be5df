// A preloaded stand-in for rename(3) that fails one rename of a running program on cue, or kills the program there, and for the calls that remove a file or folder, one of which it fails on cue: for whole-program tests of a publish that stops half-way or cannot remove an entry.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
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
// SKERRY_TEST_REMOVE_FAULT: the first removal (remove, unlink, unlinkat,
// rmdir) of a path holding this text fails with EBUSY, once.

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

int rename(const char* from, const char* to) {
  static int fired = 0;
  const char* cue = getenv("SKERRY_TEST_RENAME_FAULT");
  if (!fired && cue != NULL && *cue != '\0' && to != NULL && EndsWith(to, cue)) {
    fired = 1;
    const char* folder = getenv("SKERRY_TEST_RENAME_FAULT_FREEZE");
    if (folder != NULL && *folder != '\0') Freeze(folder);
    const char* killAtCue = getenv("SKERRY_TEST_RENAME_FAULT_KILL");
    if (killAtCue != NULL && strcmp(killAtCue, "1") == 0) raise(SIGKILL);
    errno = EIO;
    return -1;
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
