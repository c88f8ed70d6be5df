// ComposeRepositoryUrl: joins a repository folder URL and a path given in the metadata.
#pragma once

#include <string>

namespace Orm::Common::Repository {

// The base with every trailing '/' removed, one '/', and the path with every
// leading '/' removed; slashes inside either part are kept, and an empty base
// gives "/" and the path. An empty path gives the empty text (nothing to
// fetch), and a path that begins with "http://" or "https://" (exactly, case
// included) is already absolute and returned unchanged. The result is not
// checked: callers that make a file path of it pass it through the shared
// check for outside names first.
std::string ComposeRepositoryUrl(const std::string& base, const std::string& path);

}  // namespace Orm::Common::Repository
