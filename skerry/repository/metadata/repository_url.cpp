// Joining repository folder URLs and metadata paths with exactly one slash.
#include "skerry/repository/metadata/repository_url.h"

#include <string_view>

namespace Orm::Common::Repository {

std::string ComposeRepositoryUrl(const std::string& base, const std::string& path) {
  if (path.empty()) return {};
  const std::string_view view(path);
  if (view.starts_with("http://") || view.starts_with("https://")) return path;
  return JoinRepositoryUrl(base, path);
}

std::string JoinRepositoryUrl(const std::string& base, const std::string& suffix) {
  // With base "a//" and suffix "/b", baseEnd is 0 and suffixStart is 1, so the result is "a" + "/"
  // + "b" = "a/b".
  const size_t baseEnd = base.find_last_not_of('/');
  const size_t suffixStart = suffix.find_first_not_of('/');
  // A base made only of slashes has no such position, so it counts as empty and the result starts
  // with the single '/'.
  std::string url = baseEnd == std::string::npos ? std::string() : base.substr(0, baseEnd + 1);
  url += '/';
  // A suffix made only of slashes adds nothing and leaves the trimmed base with one final '/'.
  if (suffixStart != std::string::npos) url.append(suffix, suffixStart);
  return url;
}

}  // namespace Orm::Common::Repository
