// Power source and processor topology probes of the machine description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Skerry {

// Power-source results of DetectBatteryState.
enum : int32_t {
  kBatteryUnknown = -1,     // no battery information
  kBatteryNotDischarging = 0,
  kBatteryDischarging = 1,  // a battery discharges, or the mains adapter is offline
};

// Tells whether the machine runs on a battery from the ACPI battery folders,
// the mains adapter's "online" file and the power-supply battery folders
// (named through the root-prefix seam). Missing files give kBatteryUnknown.
int32_t DetectBatteryState();

// Line handlers of the power-source probe; they update `result`.
// A "charging state" line sets 1 for the value "discharging", else 0 when the
// result is still -1.
void OnAcpiBatteryStateLine(const std::string& line, int32_t& result);
// The line "Discharging" (exact) sets 1; any other line 0 when still -1.
void OnPowerSupplyStatusLine(const std::string& line, int32_t& result);

// Processor counts gathered from /proc/cpuinfo (Linux) or the FreeBSD boot
// messages. The first four fields are results; the rest is the per-block
// state of AddCpuInfoLine.
struct CpuTopology {
  int32_t physicalCpus = 0;
  int32_t logicalCores = 0;
  int32_t physicalCores = 0;
  std::vector<std::string> cpuNames;  // one model name per physical processor

  int32_t nextPhysicalId = 0;
  int32_t physicalId = 0;
  int32_t siblings = 0;
  int32_t cpuCores = 0;
  std::string modelName;

  // Takes one /proc/cpuinfo line (without its line feed). The blank line that
  // ends a processor block counts the block's package once: a package whose
  // "physical id" is below the next expected one was already counted.
  void AddCpuInfoLine(const std::string& line);
};

}  // namespace Skerry
