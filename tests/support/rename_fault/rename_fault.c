// A preloaded stand-in for rename(3) that fails one rename of a running program on cue, or kills the program there, for whole-program tests of a publish that stops half-way.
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
