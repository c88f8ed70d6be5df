// Power source and processor topology probes of the machine description.
#include "skerry/sysinfo/hardware_facts.h"

#include <cstdint>
#include <cstring>

#include "common/platform/os/os_file.h"
#include "skerry/sysinfo/sysinfo_root.h"
#include "skerry/sysinfo/sysinfo_text.h"

namespace Skerry {
namespace {

// Counts come from text; a corrupt value must not overflow the sums.
int32_t SaturatingAdd(int32_t a, int32_t b) {
  // Widening to 64 bits lets the true sum be formed before clamping, e.g. INT32_MAX + 5 becomes
  // INT32_MAX instead of wrapping negative.
  int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

// These are the characters that sit between a key and its value, as in "charging state:
// discharging" or "model name\t: ...".
bool IsSeparator(char c) { return c == ' ' || c == ':' || c == '\t'; }

// The line from the first character at or after `from` that is no separator.
std::string ValueFrom(const std::string& line, size_t from) {
  size_t at = from;
  while (at < line.size() && IsSeparator(line[at])) ++at;
  // Gives an empty string when `from` is past the end or only separators follow.
  return at < line.size() ? line.substr(at) : std::string();
}

// Runs `visit` for every folder that matches `pattern` (a path from the
// root-prefix seam) until it returns true. Returns whether one did.
template <class Visit>
bool ForEachMatchingFolder(const std::string& pattern, Visit visit) {
  OsFind* find = OsFindFirst(pattern.c_str());
  // No match, or a search that cannot start, counts as "no folder stopped the walk".
  if (find == nullptr) return false;
  const char* name = nullptr;
  OsFileInfo info{};
  bool stopped = false;
  while (!stopped && OsFindNext(find, &name, &info) == 0) {
    // Entries whose attributes are unknown (UINT32_MAX) or that are not folders are passed over
    // without calling `visit`.
    if (info.attributes == UINT32_MAX || (info.attributes & kOsFileAttrDirectory) == 0) continue;
    stopped = visit(std::string(name));
  }
  // The search is closed whether `visit` stopped the walk or the matches ran out.
  OsFindClose(find);
  return stopped;
}

}  // namespace

void OnAcpiBatteryStateLine(const std::string& line, int32_t& result) {
  static constexpr char kKey[] = "charging state";
  constexpr size_t kKeyLength = sizeof kKey - 1;
  // The key has to start the line; a shorter line compares unequal and is ignored.
  if (line.compare(0, kKeyLength, kKey) != 0) return;
  std::string value = ValueFrom(line, kKeyLength);
  // Only the exact value "discharging" sets 1; any other value sets 0 only while the result is
  // still -1, so a later battery line never undoes a 1.
  if (value == "discharging") {
    result = kBatteryDischarging;
  } else if (result == kBatteryUnknown) {
    result = kBatteryNotDischarging;
  }
}

void OnPowerSupplyStatusLine(const std::string& line, int32_t& result) {
  // The whole line must be "Discharging"; the not-discharging case is set only while the result is
  // still -1.
  if (line == "Discharging") {
    result = kBatteryDischarging;
  } else if (result == kBatteryUnknown) {
    result = kBatteryNotDischarging;
  }
}

int32_t DetectBatteryState() {
  // `result` carries over from the ACPI folders to the power-supply folders, so a 0 found in one
  // source survives when the other has no files.
  int32_t result = kBatteryUnknown;

  bool discharging = ForEachMatchingFolder(
      SysInfoPath("/proc/acpi/battery//BAT*"), [&](const std::string& name) {
        ForEachFileLine(SysInfoPath(("/proc/acpi/battery/" + name + "/state").c_str()),
                        [&](const std::string& line) { OnAcpiBatteryStateLine(line, result); });
        return result == kBatteryDischarging;
      });
  // The sources are tried in this order, and the first one showing a discharging battery ends the
  // probe.
  if (discharging) return kBatteryDischarging;

  size_t size = 512;
  MallocBytes online = ReadWholeFile(SysInfoPath("/sys/class/power_supply/AC/online"), &size);
  // An "online" file of at least two bytes that starts with '0' (e.g. "0\n") means the adapter is
  // offline; "1\n" or a missing file falls through to the battery folders.
  if (online && size >= 2 && online[0] == '0') return kBatteryDischarging;

  discharging = ForEachMatchingFolder(
      SysInfoPath("/sys/class/power_supply//BAT*"), [&](const std::string& name) {
        ForEachFileLine(SysInfoPath(("/sys/class/power_supply/" + name + "/status").c_str()),
                        [&](const std::string& line) { OnPowerSupplyStatusLine(line, result); });
        return result == kBatteryDischarging;
      });
  if (discharging) return kBatteryDischarging;
  // This is -1 when no state or status line was read at all, and 0 when lines were read but none
  // said discharging.
  return result;
}

void CpuTopology::AddCpuInfoLine(const std::string& line) {
  // Keys are found anywhere in the line, so the order of these tests decides which one a line
  // matches; lines that match no key and are not blank are ignored.
  if (line.find("physical id") != std::string::npos) {
    physicalId = NumberAfter(line, ':');
  } else if (line.find("siblings") != std::string::npos) {
    siblings = NumberAfter(line, ':');
  } else if (line.find("cpu cores") != std::string::npos) {
    cpuCores = NumberAfter(line, ':');
  } else if (line.find("model name") != std::string::npos) {
    // For example, "model name\t: Foo CPU" gives "Foo CPU".
    modelName = ValueFrom(line, std::strlen("model name"));
  } else if (line.empty()) {
    // Blocks must come in ascending id order. For ids 0,0,1,1 the first block counts and moves the
    // counter to 1, the second is skipped, the third counts, and the fourth is skipped, which
    // gives 2 packages.
    if (physicalId < nextPhysicalId) return;
    // A corrupt id near the top of the range must not overflow the counter.
    nextPhysicalId = physicalId == INT32_MAX ? INT32_MAX : physicalId + 1;
    physicalCpus = SaturatingAdd(physicalCpus, 1);
    // For two counted packages with siblings 8 and cpu cores 4, this gives 16 logical and 8
    // physical cores.
    logicalCores = SaturatingAdd(logicalCores, siblings);
    physicalCores = SaturatingAdd(physicalCores, cpuCores);
    cpuNames.push_back(modelName);
    // Clearing these keeps a later block that lacks a key from inheriting this package's value.
    cpuCores = 0;
    physicalId = 0;
    siblings = 0;
    modelName.clear();
  }
}

}  // namespace Skerry
