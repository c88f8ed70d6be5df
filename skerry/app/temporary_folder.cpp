// TemporaryFolder: the environment's temporary folder, or /tmp when it names none that is usable.
#include "skerry/app/temporary_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Skerry {

namespace {

// Why `path` cannot take temporary files ("names no folder", "cannot be
// written (<reason>)"), or an empty text when it can.
std::string Unusable(const char* path) {
  struct stat status {};
  if (*path == '\0' || stat(path, &status) != 0 || !S_ISDIR(status.st_mode)) return "names no folder";
  // Asked of the system for the process as it runs: a folder of another
  // user, a read-only mount, an immutable folder.
  if (faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) != 0)
    return std::string("cannot be written (") + strerror(errno) + ")";
  return std::string();
}

}  // namespace

std::string TemporaryFolder(std::string* unusable) {
  if (unusable != nullptr) unusable->clear();
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    const std::string why = Unusable(value);
    if (why.empty()) return value;
    if (unusable != nullptr) *unusable = std::string(name) + " '" + value + "' " + why;
    return "/tmp";
  }
  return "/tmp";
}

std::string ReplaceUnusableTmpdir() {
  const char* value = getenv("TMPDIR");
  if (value == nullptr) return std::string();
  const std::string why = Unusable(value);
  if (why.empty()) return std::string();
  const std::string named = value;
  if (setenv("TMPDIR", "/tmp", 1) != 0) return std::string();
  return "TMPDIR '" + named + "' " + why + ": temporary files go to /tmp";
}

}  // namespace Skerry
