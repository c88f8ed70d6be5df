// The names a repository run writes at the top of its output folder.
#pragma once

#include <set>
#include <string>

namespace Skerry {

// The list of the packages a run with a filter file mirrored.
inline constexpr char kPackageListFileName[] = "PackageList.data";

// What a repository run writes at the top of its output: the version-1 index,
// the package list, and the first folder of every version-3 document path.
const std::set<std::string>& RepositoryTopNames();

}  // namespace Skerry
