// System-information document: the "Parsed" and "Raw" halves written from a SystemInfo record.
#include "skerry/sysinfo/system_info.h"

#include "skerry/sysinfo/sysinfo_json.h"

namespace Skerry {
namespace {

// Array elements take no key, hence the null key.
void WriteNumbers(CJsonWriter& writer, const char* key, const std::vector<int64_t>& numbers) {
  writer.BeginArray(key);
  for (int64_t n : numbers) WriteIntegerMember(writer, nullptr, n);
  writer.EndArray();
}

// A count of 0 means "not found" and is written as null.
void WriteCountOrNull(CJsonWriter& writer, const char* key, int32_t count) {
  // A real count of 0 therefore cannot be told apart from a missing one.
  if (count == 0) {
    // An empty string is what WriteKeyValueOrNull writes as null.
    writer.WriteKeyValueOrNull(key, std::string());
  } else {
    WriteIntegerMember(writer, key, count);
  }
}

void WriteNameOrNull(CJsonWriter& writer, const char* key, const char* name) {
  // Null names, such as those for codes outside the tables, become null members.
  writer.WriteKeyValueOrNull(key, name == nullptr ? std::string() : std::string(name));
}

}  // namespace

// Parsed is written before Raw, each as its own object inside the one the caller opened.
int SystemInfo::WriteJson(CJsonWriter& writer) const {
  writer.BeginObject("Parsed");
  WriteParsed(writer);
  writer.EndObject();
  writer.BeginObject("Raw");
  WriteRaw(writer);
  writer.EndObject();
  return 0;
}

// Text here goes through WriteKeyValue, so a missing value stays an empty string, while Raw uses
// WriteKeyValueOrNull for its texts.
void SystemInfo::WriteParsed(CJsonWriter& writer) const {
  writer.BeginObject("Os");
  writer.WriteKeyValue("Name", distributionName);
  writer.WriteKeyValue("NamePretty", distributionNamePretty);
  WriteNumbers(writer, "Version", distributionVersion);
  writer.WriteKeyValue("VersionPretty", distributionVersionPretty);
  WriteNumbers(writer, "KernelVersion", kernelVersion);
  writer.WriteKeyValue("FQDN", fqdn);
  writer.EndObject();

  writer.BeginObject("Hw");
  WriteIntegerMember(writer, "Architecture", architecture);
  WriteIntegerMember(writer, "DeviceType", deviceType);
  writer.EndObject();

  writer.BeginObject("Virtualization");
  // The virtualization kind, replaced by the container kind when docker was found, is written
  // under the key Hypervisor.
  WriteIntegerMember(writer, "Hypervisor", virtualizationKind);
  writer.EndObject();
}

void SystemInfo::WriteRaw(CJsonWriter& writer) const {
  writer.BeginObject("Distribution");
  writer.WriteKeyValueOrNull("Name", distributionNamePretty);
  writer.WriteKeyValueOrNull("Version", distributionVersionPretty);
  writer.EndObject();

  writer.BeginObject("Uname");
  writer.WriteKeyValueOrNull("SysName", sysName);
  writer.WriteKeyValueOrNull("Machine", machine);
  writer.WriteKeyValueOrNull("Release", release);
  writer.WriteKeyValueOrNull("Version", version);
  writer.WriteKeyValueOrNull("NodeName", nodeName);
  writer.WriteKeyValueOrNull("DomainName", domainName);
  writer.EndObject();

  writer.BeginObject("Hw");
  WriteCountOrNull(writer, "PhysicalCpus", cpu.physicalCpus);
  WriteCountOrNull(writer, "PhysicalCores", cpu.physicalCores);
  WriteCountOrNull(writer, "LogicalCores", cpu.logicalCores);
  // Code 0 is written as "unknown"; only codes outside the table give null.
  WriteNameOrNull(writer, "CpuArchitecture", ArchitectureName(architecture));
  WriteNameOrNull(writer, "DeviceType", DeviceTypeName(deviceType));
  writer.BeginArray("CpuNames");
  // CpuNames is always an array, empty when no names were found.
  for (const std::string& name : cpu.cpuNames) writer.WriteKeyValue(nullptr, name);
  writer.EndArray();
  // Only -1 gives null; a MemTotal line without a number leaves 0, and 0 is written.
  if (memoryMb == -1) {
    writer.WriteKeyValueOrNull("Memory", std::string());
  } else {
    WriteIntegerMember(writer, "Memory", memoryMb);
  }
  writer.EndObject();

  writer.BeginObject("Virtualization");
  writer.WriteKeyValueOrNull("Hypervisor", hypervisor);
  // -1 (not determined) is written as null, 0 and 1 as false and true.
  if (docker == 1 || docker == 0) {
    WriteBoolMember(writer, "Docker", docker == 1);
  } else {
    writer.WriteKeyValueOrNull("Docker", std::string());
  }
  writer.EndObject();
}

}  // namespace Skerry
