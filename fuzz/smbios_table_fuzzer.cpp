// libFuzzer target: SMBIOS structure table walk and string lookup over arbitrary firmware bytes.
#include <cstddef>
#include <cstdint>

#include "skerry/sysinfo/dmi_facts.h"
#include "skerry/sysinfo/hypervisor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the walk: the stop at the end-of-table structure,
  // and a structure count or none.
  uint32_t flags = (data[0] & 1) != 0 ? Skerry::kDmiStopAtEnd : 0;
  uint32_t count = (data[0] >> 1) & 0x3F;
  Skerry::DmiFacts facts;
  facts.WalkTable(data + 1, size - 1, count, flags);
  Skerry::DetectHypervisor(facts.texts);
  return 0;
}
