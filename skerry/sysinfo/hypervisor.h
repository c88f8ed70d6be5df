// Virtual-machine classification from the SMBIOS texts.
#pragma once

#include <cstdint>
#include <string>

#include "skerry/sysinfo/dmi_facts.h"

namespace Skerry {

// Kinds of virtualization; 5 (a container) is set by the collector, never here.
enum : int64_t {
  kVirtualizationNone = 0,
  kVirtualizationVirtualBox = 1,
  kVirtualizationVmware = 2,
  kVirtualizationQemuKvm = 3,
  kVirtualizationXen = 4,
  kVirtualizationDocker = 5,
  kVirtualizationHyperV = 6,
  kVirtualizationAwsXen = 7,
  kVirtualizationAwsNitro = 8,
};

struct HypervisorInfo {
  std::string name;  // empty when none was recognised
  int64_t kind = kVirtualizationNone;
};

// Decides from the nine texts (case-sensitive substring tests, first match wins).
HypervisorInfo DetectHypervisor(const DmiTexts& texts);

}  // namespace Skerry
