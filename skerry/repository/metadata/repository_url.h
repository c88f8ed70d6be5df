// ComposeRepositoryUrl and JoinRepositoryUrl: join a repository folder URL and a path with one slash.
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

// The base with every trailing '/' removed, one '/', and the suffix with
// every leading '/' removed, whatever the suffix holds: for the files a
// repository keeps at fixed places below its base ("info.meta",
// "PackageList.data", the version-1 metadata files). A base given with a
// final '/' names the same folder as one without, and servers that do not
// merge slashes (object stores, CDNs) answer 404 for a doubled one.
std::string JoinRepositoryUrl(const std::string& base, const std::string& suffix);

}  // namespace Orm::Common::Repository
