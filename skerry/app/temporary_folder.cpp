// TemporaryFolder: the environment's temporary folder, or /tmp when it names none that is usable.
#include "skerry/app/temporary_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace Skerry {

namespace {

bool IsFolder(const char* path) {
  struct stat status {};
  return *path != '\0' && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string TemporaryFolder(std::string* unusable) {
  if (unusable != nullptr) unusable->clear();
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    if (IsFolder(value)) return value;
    if (unusable != nullptr) *unusable = std::string(name) + " '" + value + "' names no folder";
    return "/tmp";
  }
  return "/tmp";
}

std::string ReplaceUnusableTmpdir() {
  const char* value = getenv("TMPDIR");
  if (value == nullptr || IsFolder(value)) return std::string();
  const std::string named = value;
  if (setenv("TMPDIR", "/tmp", 1) != 0) return std::string();
  return "TMPDIR '" + named + "' names no folder: temporary files go to /tmp";
}

}  // namespace Skerry
