// Virtual-machine classification from the SMBIOS texts.
#include "skerry/sysinfo/hypervisor.h"

#include <initializer_list>

namespace Skerry {
namespace {

// The test is a case-sensitive substring search over only the listed texts; it is true at the
// first one that holds `needle`.
bool AnyHolds(const DmiTexts& texts, std::initializer_list<DmiText> which, const char* needle) {
  for (DmiText index : which) {
    if (texts[index].find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Tests run in a fixed order and the first match decides. A Xen marker with "amazon" in the BIOS
// version gives aws-xen, while "Amazon" without any Xen marker gives aws-nitro. "Microsoft" is
// checked before the KVM and QEMU markers.
HypervisorInfo DetectHypervisor(const DmiTexts& t) {
  if (AnyHolds(t, {kDmiBiosVersion, kDmiSystemProductName, kDmiBaseboardManufacturer},
               "VirtualBox")) {
    return {"virtualbox", kVirtualizationVirtualBox};
  }
  if (AnyHolds(t, {kDmiSystemProductName, kDmiSystemManufacturer}, "VMware")) {
    return {"vmware", kVirtualizationVmware};
  }
  if (AnyHolds(t, {kDmiBaseboardManufacturer, kDmiMemoryManufacturer, kDmiSystemManufacturer},
               "Microsoft")) {
    return {"hyperv", kVirtualizationHyperV};
  }
  if (AnyHolds(t, {kDmiSystemProductName}, "KVM") ||
      AnyHolds(t, {kDmiMemoryManufacturer, kDmiProcessorManufacturer, kDmiSystemManufacturer},
               "QEMU")) {
    return {"qemu-kvm", kVirtualizationQemuKvm};
  }
  bool xen = AnyHolds(t, {kDmiSystemProductName}, "HVM domU") ||
             AnyHolds(t, {kDmiSystemManufacturer, kDmiBiosVendor}, "Xen");
  if (xen) {
    if (AnyHolds(t, {kDmiBiosVersion}, "amazon")) return {"aws-xen", kVirtualizationAwsXen};
    return {"xen", kVirtualizationXen};
  }
  if (AnyHolds(t, {kDmiBiosVendor, kDmiSystemManufacturer}, "Amazon")) {
    return {"aws-nitro", kVirtualizationAwsNitro};
  }
  // No match gives an empty name and kind 0.
  return {};
}

}  // namespace Skerry
