// Machine description collector: host facts, probes, derived codes and the once-per-process result.
#include "skerry/sysinfo/system_info.h"

#include <mutex>

#include "skerry/sysinfo/distribution.h"
#include "skerry/sysinfo/dmi_facts.h"
#include "skerry/sysinfo/host_identity.h"
#include "skerry/sysinfo/hypervisor.h"
#include "skerry/sysinfo/sysinfo_json.h"
#include "skerry/sysinfo/sysinfo_root.h"
#include "skerry/sysinfo/sysinfo_text.h"

namespace Skerry {
namespace {

struct ArchitectureRow {
  const char* machine;
  int64_t code;
};

// Several machine names share a code; ArchitectureName returns the first matching row, so x86_64
// and i386 are the names given back.
constexpr ArchitectureRow kArchitectureTable[] = {
    {"x86_64", kArchitectureX86_64}, {"amd64", kArchitectureX86_64},
    {"i386", kArchitectureX86},      {"i686", kArchitectureX86},
    {"i686-AT386", kArchitectureX86}, {"unknown", kArchitectureUnknown},
    {"arm32", kArchitectureArm32},   {"arm64", kArchitectureArm64},
};

// Stripped from the release so their digits are not read as version parts: "4.18.0.x86_64" becomes
// "4.18.0." and parses to 4, 18, 0 rather than 4, 18, 0, 86, 64.
constexpr const char* kKernelArchitectureSuffixes[] = {"x86_64", "amd64", "i386", "i686"};

bool Holds(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

void ReadLinesInto(const char* path, SystemInfo& info,
                   void (*handler)(const std::string&, SystemInfo&)) {
  // Whether the file opened is ignored; a missing file leaves the record's defaults.
  ForEachFileLine(SysInfoPath(path), [&](const std::string& line) { handler(line, info); });
}

int64_t ArchitectureCode(const std::string& machine) {
  for (const ArchitectureRow& row : kArchitectureTable) {
    // Exact, case-sensitive match; any machine name not in the table gives unknown.
    if (machine == row.machine) return row.code;
  }
  return kArchitectureUnknown;
}

int64_t DeviceTypeOf(const SystemInfo& info) {
  // A battery state of 0 or 1 marks a notebook before the processor names are looked at.
  if (info.batteryState == 0 || info.batteryState == 1) return kDeviceTypeNotebook;
  for (const std::string& name : info.cpu.cpuNames) {
    if (Holds(name, "Xeon") || Holds(name, "Opteron")) return kDeviceTypeServer;
  }
  return kDeviceTypeDesktop;
}

// Replaces everything from Data() to End() with an empty range, leaving `out` empty; the result of
// the append is ignored.
void EmptyOut(AllocatorString* out) {
  static const char kNothing[1] = "";
  (void)StringBufferAppend(out, out->Data(), out->End(), kNothing, kNothing);
}

}  // namespace

const char* ArchitectureName(int64_t code) {
  for (const ArchitectureRow& row : kArchitectureTable) {
    if (row.code == code) return row.machine;
  }
  return nullptr;
}

const char* DeviceTypeName(int64_t code) {
  switch (code) {
    case kDeviceTypeUnknown: return "unknown";
    case kDeviceTypeDesktop: return "desktop";
    case kDeviceTypeServer: return "server";
    case kDeviceTypeNotebook: return "notebook";
    default: return nullptr;
  }
}

void OnMemInfoLine(const std::string& line, SystemInfo& info) {
  // Example: "MemTotal:       16384000 kB" gives 16000.
  if (Holds(line, "MemTotal:")) info.memoryMb = NumberAfter(line, ':') / 1024;
}

void OnCgroupLine(const std::string& line, SystemInfo& info) {
  // Once 1, later lines never lower it; a 0 set by an earlier line can still become 1.
  if (Holds(line, "docker")) {
    info.docker = 1;
  } else if (info.docker == -1) {
    info.docker = 0;
  }
}

void OnDmesgBootLine(const std::string& line, SystemInfo& info) {
  if (Holds(line, "CPU:")) {
    // Blanks are skipped from the fifth character on, past "CPU:" when the line begins with it; a
    // line with nothing after them falls through to the checks below.
    size_t at = line.find_first_not_of(" \t", 4);
    if (at != std::string::npos) {
      info.cpu.cpuNames.push_back(line.substr(at));
      // Capped so the count cannot overflow.
      if (info.cpu.physicalCpus < INT32_MAX) info.cpu.physicalCpus += 1;
      return;
    }
  }
  if (Holds(line, "Multiprocessor System Detected")) {
    int32_t count = NumberAfter(line, ':');
    info.cpu.logicalCores = count;
    info.cpu.physicalCores = count;
  } else if (Holds(line, "avail memory")) {
    // The figure after "=" is in bytes: 8589934592 gives 8192 MiB.
    info.memoryMb = static_cast<int32_t>(NumberAfter64(line, '=') / 1048576);
  }
}

SystemInfo FillSystemInfo(const CJsonValue& hostInfo) {
  SystemInfo info;
  CJsonValue uname = hostInfo.GetMember("uname");
  info.sysName = JsonText(uname.GetMember("sysname"));
  info.release = JsonText(uname.GetMember("release"));
  info.version = JsonText(uname.GetMember("version"));
  info.machine = JsonText(uname.GetMember("machine"));
  info.nodeName = JsonText(uname.GetMember("nodename"));
  info.domainName = JsonText(uname.GetMember("domainname"));

  std::string release = StripSuffixes(info.release, kKernelArchitectureSuffixes,
                                      std::size(kKernelArchitectureSuffixes));
  info.kernelVersion = ParseNumbers(release.c_str());
  info.fqdn = ChooseFqdn(hostInfo);

  // Only Linux and FreeBSD read memory, processor and container facts; on other systems those keep
  // their defaults.
  if (info.sysName == "Linux") {
    DistributionInfo distribution = DetectDistribution();
    info.distributionNamePretty = distribution.namePretty;
    info.distributionName = distribution.name;
    info.distributionVersionPretty = distribution.versionPretty;
    info.distributionVersion = distribution.version;
    ReadLinesInto("/proc/meminfo", info, OnMemInfoLine);
    ForEachFileLine(SysInfoPath("/proc/cpuinfo"),
                    [&](const std::string& line) { info.cpu.AddCpuInfoLine(line); });
    ReadLinesInto("/proc/1/cgroup", info, OnCgroupLine);
    info.batteryState = DetectBatteryState();
  } else if (info.sysName == "FreeBSD") {
    ReadLinesInto("/var/run/dmesg.boot", info, OnDmesgBootLine);
    // No container list is read here, so docker is set to 0 directly and the document writes
    // false.
    info.docker = 0;
  }

  DmiTexts texts;
  DmiFacts facts;
  (void)facts.Read(texts);
  HypervisorInfo hypervisor = DetectHypervisor(texts);
  info.hypervisor = hypervisor.name;
  info.virtualizationKind = hypervisor.kind;
  // Container membership overrides the hypervisor's kind.
  if (info.docker == 1) info.virtualizationKind = kVirtualizationDocker;

  // Derived last: the device type needs the battery state and processor names filled above.
  info.architecture = ArchitectureCode(info.machine);
  info.deviceType = DeviceTypeOf(info);
  return info;
}

std::string SystemInfoDocument(const SystemInfo& info) {
  CJsonWriter writer(true);
  writer.BeginObject(nullptr);
  info.WriteJson(writer);
  writer.EndObject();
  return writer.Text();
}

int32_t CollectSystemInfoNow(AllocatorString* out) {
  // A null `out` returns kHostInfoNoUname without collecting anything.
  if (out == nullptr) return kHostInfoNoUname;
  EmptyOut(out);
  int32_t code = kHostInfoOk;
  CJsonValue hostInfo = GetHostInfo(&code);
  // On a host-information failure `out` stays emptied.
  if (code != kHostInfoOk) return code;
  std::string document = SystemInfoDocument(FillSystemInfo(hostInfo));
  // Without storage the output stays empty; the caller then has no document.
  (void)StringBufferAppend(out, out->End(), out->End(), document.data(),
                           document.data() + document.size());
  return kHostInfoOk;
}

int32_t CollectSystemInfo(AllocatorString* out) {
  // The description cannot change during a run, and collecting it may wait
  // on name look-ups: it is collected once and handed out again.
  static std::mutex mutex;
  static bool collected = false;
  static int32_t code = kHostInfoOk;
  static std::string document;

  if (out == nullptr) return kHostInfoNoUname;
  // `out` belongs to the caller, so it is emptied outside the lock.
  EmptyOut(out);
  // The lock is held through the first collection, so threads arriving meanwhile wait and then
  // read the kept result.
  std::lock_guard<std::mutex> lock(mutex);
  if (!collected) {
    // The document is copied into a std::string, so the kept copy does not depend on any caller's
    // storage.
    AllocatorString fresh(&HeapAllocatorTable);
    int32_t freshCode = CollectSystemInfoNow(&fresh);
    document.assign(fresh.Data(), fresh.size);
    code = freshCode;
    collected = true;
  }
  // A failing first collection is kept too: every later call returns the same code without trying
  // again.
  if (code != kHostInfoOk) return code;
  (void)StringBufferAppend(out, out->End(), out->End(), document.data(),
                           document.data() + document.size());
  return kHostInfoOk;
}

}  // namespace Skerry
