// TemporaryFolder: the environment's temporary folder, or /tmp when it names none that is usable.
#include "skerry/app/temporary_folder.h"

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

}  // namespace Skerry
