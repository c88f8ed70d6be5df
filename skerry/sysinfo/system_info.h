// Machine description: the SystemInfo record, its collector and its JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/tls/allocator_string.h"
#include "common/platform/json/json_document.h"
#include "common/platform/json/json_writer.h"
#include "skerry/sysinfo/hardware_facts.h"

namespace Skerry {

// Architecture codes.
enum : int64_t {
  kArchitectureUnknown = 0,
  kArchitectureX86_64 = 1,
  kArchitectureX86 = 2,
  kArchitectureArm64 = 3,
  kArchitectureArm32 = 4,
};

// Device-type codes.
enum : int64_t {
  kDeviceTypeUnknown = 0,
  kDeviceTypeDesktop = 1,
  kDeviceTypeServer = 2,
  kDeviceTypeNotebook = 3,
};

// Everything one collection found out; the defaults mean "not found".
struct SystemInfo {
  std::string distributionNamePretty;
  std::string distributionName;
  std::string distributionVersionPretty;
  std::vector<int64_t> distributionVersion;
  std::string sysName;
  std::string release;
  std::string version;
  std::string machine;
  std::string nodeName;
  std::string domainName;
  std::string fqdn;
  std::vector<int64_t> kernelVersion;
  CpuTopology cpu;
  int32_t memoryMb = -1;      // MiB; -1 not found
  int32_t batteryState = -1;  // see DetectBatteryState
  std::string hypervisor;
  int64_t architecture = kArchitectureUnknown;
  int64_t deviceType = kDeviceTypeUnknown;
  int64_t virtualizationKind = 0;
  int32_t docker = -1;  // 1 in a container, 0 not, -1 not determined

  // Writes the members "Parsed" and "Raw" into the object the writer has
  // open. Returns 0; a failing stream makes the writer throw.
  int WriteJson(CJsonWriter& writer) const;
  // "Os", "Hw" and "Virtualization" of "Parsed" into the open object.
  void WriteParsed(CJsonWriter& writer) const;
  // "Distribution", "Uname", "Hw" and "Virtualization" of "Raw" into the open object.
  void WriteRaw(CJsonWriter& writer) const;
};

// Machine name of the first architecture-table row with `code` ("x86_64" for
// 1, "i386" for 2, "arm64" for 3, "arm32" for 4, "unknown" for 0), else null.
const char* ArchitectureName(int64_t code);

// "unknown", "desktop", "server" or "notebook" for 0 to 3, else null.
const char* DeviceTypeName(int64_t code);

// Line handlers of the collector.
// "MemTotal:" in kB gives memoryMb (the remainder dropped; no number gives 0).
void OnMemInfoLine(const std::string& line, SystemInfo& info);
// Any line holding "docker" sets docker 1; otherwise -1 becomes 0.
void OnCgroupLine(const std::string& line, SystemInfo& info);
// FreeBSD boot messages: processor names, core counts and memory.
void OnDmesgBootLine(const std::string& line, SystemInfo& info);

// Fills a record from a host-information value (see GetHostInfo) and the
// system files (through the root-prefix seam): distribution, memory,
// processors, container and power source on Linux, boot messages on FreeBSD,
// SMBIOS texts and the derived codes everywhere.
SystemInfo FillSystemInfo(const CJsonValue& hostInfo);

// The system-information document of `info`: a pretty-printed JSON object
// with "Parsed" and "Raw", one space of indentation per level. Throws
// std::bad_alloc when the writer's stream fails.
std::string SystemInfoDocument(const SystemInfo& info);

// Runs one whole collection now: empties `out`, gets the host information,
// fills the record and appends its document to `out`. Returns 0 (also when
// the append fails for want of storage: `out` then stays empty), or the
// host-information code 5000, 7000 or 7010 with `out` empty; 5000 for a null
// `out`. Exceptions of the string and writer code pass through.
int32_t CollectSystemInfoNow(AllocatorString* out);

// The machine description of this process: the first call runs
// CollectSystemInfoNow (which may block on name look-ups) and keeps its
// result, every later call hands out the same code and document without
// looking again. Empties `out` and appends the document; returns as
// CollectSystemInfoNow. Safe to call from several threads.
int32_t CollectSystemInfo(AllocatorString* out);

}  // namespace Skerry
