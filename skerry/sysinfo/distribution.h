// Linux distribution name and version from os-release or the older release files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Skerry {

struct DistributionInfo {
  std::string namePretty;      // display name (os-release NAME, or a release line before "release")
  std::string name;            // identifier (os-release ID, or the normalised display name)
  std::string versionPretty;   // os-release VERSION_ID, or the first run of digits and dots
  std::vector<int64_t> version;  // numbers of versionPretty

  // Turns the identifier "centos" into "centos-stream" when the display name
  // holds "stream" in any letter case.
  void ApplyCentosStream();
};

// Reads "/etc/os-release" (with "/etc/debian_version" for a finer Debian
// version) or else the first readable release file, all named through the
// root-prefix seam. Without any source the display name is "linux".
DistributionInfo DetectDistribution();

// Line handlers of DetectDistribution.
void OnOsReleaseLine(const std::string& line, DistributionInfo& info);
void OnReleaseFileLine(const std::string& line, DistributionInfo& info);

// "rhel" for a name holding "Red Hat Enterprise Linux", else the name in lower case.
std::string NormalizeDistributionId(const std::string& name);

}  // namespace Skerry
