// Root-prefix seam: every system file that the machine probes read is named through it.
#pragma once

#include <string>

namespace Skerry {

// Sets the folder that stands for "/" when the probes name a system file
// ("/proc/...", "/sys/...", "/etc/...", "/var/run/...", "/dev/mem"). Null or
// empty restores "/". Tests point it at a fixture tree; it is set before the
// probes run and not while they run.
void SetSysInfoRoot(const char* root);

// The folder that stands for "/" now (without a trailing "/" unless it is "/").
std::string SysInfoRoot();

// `absolutePath` (beginning with "/") as the probes open it: unchanged under
// the root "/", else the root followed by the path.
std::string SysInfoPath(const char* absolutePath);

}  // namespace Skerry
