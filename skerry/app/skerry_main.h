// The program's entry: options, logging, banner, and the road it runs (help, listing, repository, module mirror).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace Skerry {

class CProgramArguments;

inline constexpr const char* kProgramVersion = "1.2.202.0";

// Runs the program; returns the exit status: 0 when the chosen road did all
// its work (or the help was shown), 1 otherwise.
int SkerryMain(int argc, const char* const* argv);

// "https://" when useSecureConnection is set, else "http://".
std::string GetUrlScheme(const CProgramArguments& arguments);

// Removes the two folders PrepareDryRun named, with everything in them. Only
// those: folders the user named are never touched. Failures are logged at
// error level; never throws.
void RemoveTemporaryRepositoryDirectories(const CProgramArguments& arguments);

// True when the output folder would be a network share: "smb://host..." (lower
// case) or a single backslash followed by a name.
bool IsShareLikeOutputFolder(const std::string& folder);

// One mirror run of a product path.
struct MirrorJob {
  std::string productName;
  std::string serverUrl;
  std::string outputFolder;
  int mirrorType;
};

// The jobs for the enabled products-list keys (sorted), leaving out the
// excluded product names ("rk4"/"rk5" accepted for "v4"/"v5"). base is the
// scheme, the update host and "/". The last part of a key names a folder of
// the output: a key whose last part is not made of letters, digits, '.', '_'
// and '-' only, or is "." or "..", gets no job (a warning names it).
std::vector<MirrorJob> BuildMirrorJobs(const std::set<std::string>& keys, int mirrorType,
                                       const std::string& base, const std::string& outputFolder,
                                       const std::vector<std::string>& excludedProducts);

// "List of product versions:", one product name a line ("rk4"/"rk5" for "v4"/"v5"), "End.".
std::string BuildProductListing(const std::set<std::string>& keys);

}  // namespace Skerry
