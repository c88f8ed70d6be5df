// TemporaryFolder: the environment's temporary folder, or /tmp when it names none that is usable.
#include "skerry/app/temporary_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <exception>

namespace Skerry {

std::string TemporaryFolder(std::string* unusable) {
  if (unusable != nullptr) unusable->clear();
  try {
    return boost::filesystem::temp_directory_path().string();
  } catch (const std::exception& e) {
    if (unusable != nullptr) *unusable = e.what();
    return "/tmp";
  }
}

std::string ReplaceUnusableTmpdir() {
  const char* value = getenv("TMPDIR");
  if (value == nullptr) return std::string();
  struct stat status {};
  if (*value != '\0' && stat(value, &status) == 0 && S_ISDIR(status.st_mode)) return std::string();
  const std::string named = value;
  if (setenv("TMPDIR", "/tmp", 1) != 0) return std::string();
  return "TMPDIR '" + named + "' names no folder: temporary files go to /tmp";
}

}  // namespace Skerry
