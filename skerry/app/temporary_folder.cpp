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

// What ReplaceUnusableTmpdir found wrong with TMPDIR ("TMPDIR '<value>'
// names no folder"), or empty when it left TMPDIR alone.
std::string& ReplacedTmpdir() {
  static std::string replaced;
  return replaced;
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
  ReplacedTmpdir() = "TMPDIR '" + named + "' " + why;
  return ReplacedTmpdir() + ": temporary files go to /tmp";
}

std::string TemporaryFolderRefusal(bool dryRun) {
  std::string other;
  std::string folder;
  if (dryRun) {
    folder = TemporaryFolder(&other);
  } else {
    const char* tmpdir = getenv("TMPDIR");
    folder = tmpdir != nullptr ? tmpdir : "/tmp";
  }
  const std::string why = Unusable(folder.c_str());
  if (why.empty()) return std::string();
  // What was tried before the folder, and what TMPDIR holds, so that the user
  // knows which variable to set.
  std::string tried;
  if (!ReplacedTmpdir().empty())
    tried = ReplacedTmpdir();
  else if (getenv("TMPDIR") == nullptr)
    tried = "TMPDIR is not set";
  else
    tried = "TMPDIR is '" + std::string(getenv("TMPDIR")) + "'";
  if (!other.empty() && other.rfind("TMPDIR ", 0) != 0) tried = other + ", " + tried;
  return "Cannot make temporary files: the temporary folder '" + folder + "' " + why + ", and " + tried +
         ": set TMPDIR to a folder the run can write";
}

}  // namespace Skerry
