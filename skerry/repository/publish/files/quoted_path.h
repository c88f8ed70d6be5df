// A path as the publish's messages show it: in single quotes, its control characters replaced.
#pragma once

#include <filesystem>
#include <string>

#include "skerry/net/shown_url.h"

namespace Skerry {

inline std::string Quoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  quoted += Orm::Common::Library::GetFile::ShownText(path.string());
  quoted += "'";
  return quoted;
}

}  // namespace Skerry
