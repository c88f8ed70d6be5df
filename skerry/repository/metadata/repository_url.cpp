// Joining repository folder URLs and metadata paths with exactly one slash.
#include "skerry/repository/metadata/repository_url.h"

#include <string_view>

namespace Orm::Common::Repository {

std::string ComposeRepositoryUrl(const std::string& base, const std::string& path) {
  if (path.empty()) return {};
  const std::string_view view(path);
  if (view.starts_with("http://") || view.starts_with("https://")) return path;

  const size_t baseEnd = base.find_last_not_of('/');
  const size_t pathStart = path.find_first_not_of('/');
  std::string url = baseEnd == std::string::npos ? std::string() : base.substr(0, baseEnd + 1);
  url += '/';
  if (pathStart != std::string::npos) url.append(path, pathStart);
  return url;
}

}  // namespace Orm::Common::Repository
