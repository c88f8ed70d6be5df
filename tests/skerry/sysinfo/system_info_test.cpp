// The system-information document and the collector on fixture trees.
#include "skerry/sysinfo/system_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skerry/sysinfo/sysinfo_json.h"
#include "tests/skerry/sysinfo/fixture_root.h"
#include "tests/skerry/sysinfo/smbios_builder.h"

namespace Skerry {
namespace {

using sysinfo_test::FixtureRoot;

// The document of a machine where nothing was found, written out by hand.
constexpr char kNothingFoundDocument[] =
    "{\n"
    " \"Parsed\":{\n"
    "  \"Os\":{\n"
    "   \"Name\":\"\",\n"
    "   \"NamePretty\":\"\",\n"
    "   \"Version\":[],\n"
    "   \"VersionPretty\":\"\",\n"
    "   \"KernelVersion\":[],\n"
    "   \"FQDN\":\"\"\n"
    "  },\n"
    "  \"Hw\":{\n"
    "   \"Architecture\":0,\n"
    "   \"DeviceType\":0\n"
    "  },\n"
    "  \"Virtualization\":{\n"
    "   \"Hypervisor\":0\n"
    "  }\n"
    " },\n"
    " \"Raw\":{\n"
    "  \"Distribution\":{\n"
    "   \"Name\":null,\n"
    "   \"Version\":null\n"
    "  },\n"
    "  \"Uname\":{\n"
    "   \"SysName\":null,\n"
    "   \"Machine\":null,\n"
    "   \"Release\":null,\n"
    "   \"Version\":null,\n"
    "   \"NodeName\":null,\n"
    "   \"DomainName\":null\n"
    "  },\n"
    "  \"Hw\":{\n"
    "   \"PhysicalCpus\":null,\n"
    "   \"PhysicalCores\":null,\n"
    "   \"LogicalCores\":null,\n"
    "   \"CpuArchitecture\":\"unknown\",\n"
    "   \"DeviceType\":\"unknown\",\n"
    "   \"CpuNames\":[],\n"
    "   \"Memory\":null\n"
    "  },\n"
    "  \"Virtualization\":{\n"
    "   \"Hypervisor\":null,\n"
    "   \"Docker\":null\n"
    "  }\n"
    " }\n"
    "}";

TEST(SystemInfoDocument, NothingFoundGivesTheExactText) {
  // A default record must give this exact text: null raw values, empty parsed strings and arrays,
  // code 0, and "unknown" for the names.
  EXPECT_EQ(SystemInfoDocument(SystemInfo{}), kNothingFoundDocument);
}

TEST(SystemInfoDocument, FilledRecord) {
  SystemInfo info;
  info.distributionNamePretty = "Debian \"GNU\"/Linux";
  info.distributionName = "debian";
  info.distributionVersionPretty = "12.5";
  info.distributionVersion = {12, 5};
  // 4294967296000 needs more than 32 bits; the test checks that it is written intact.
  info.kernelVersion = {6, 1, 0, 4294967296000LL};
  info.sysName = "Linux";
  info.machine = "x86_64";
  info.cpu.physicalCpus = 2;
  // Zero cores are written as null, yet zero memory is written as 0, as the expectation below
  // shows.
  info.cpu.physicalCores = 0;
  info.cpu.logicalCores = 16;
  // Duplicate and empty names in the record are written as given.
  info.cpu.cpuNames = {"Same CPU", "Same CPU", ""};
  info.memoryMb = 0;
  info.architecture = 1;
  info.deviceType = 2;
  info.virtualizationKind = 5;
  info.docker = 1;
  std::string doc = SystemInfoDocument(info);
  EXPECT_NE(doc.find("\"Version\":[12,5],"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"KernelVersion\":[6,1,0,4294967296000],"), std::string::npos) << doc;
  // Quotes inside strings are escaped with a backslash.
  EXPECT_NE(doc.find("\"Name\":\"Debian \\\"GNU\\\"/Linux\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"PhysicalCpus\":2,\n   \"PhysicalCores\":null,\n   \"LogicalCores\":16,\n"
                     "   \"CpuArchitecture\":\"x86_64\",\n   \"DeviceType\":\"server\",\n"
                     "   \"CpuNames\":[\"Same CPU\",\"Same CPU\",\"\"],\n   \"Memory\":0\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"Hypervisor\":5\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"Docker\":true\n"), std::string::npos) << doc;
  // "Machine" comes before "Release" in "Uname".
  EXPECT_NE(doc.find("\"SysName\":\"Linux\",\n   \"Machine\":\"x86_64\",\n   \"Release\":null"),
            std::string::npos)
      << doc;
  info.docker = 0;
  // docker 1 gives true and 0 gives false; the default record gives null.
  EXPECT_NE(SystemInfoDocument(info).find("\"Docker\":false\n"), std::string::npos);
}

TEST(SystemInfoCodes, ArchitectureAndDeviceTypeNames) {
  EXPECT_STREQ(ArchitectureName(0), "unknown");
  EXPECT_STREQ(ArchitectureName(1), "x86_64");
  EXPECT_STREQ(ArchitectureName(2), "i386");
  EXPECT_STREQ(ArchitectureName(3), "arm64");
  EXPECT_STREQ(ArchitectureName(4), "arm32");
  // Codes past the table give nullptr, not "unknown".
  EXPECT_EQ(ArchitectureName(5), nullptr);
  EXPECT_STREQ(DeviceTypeName(0), "unknown");
  EXPECT_STREQ(DeviceTypeName(3), "notebook");
  EXPECT_EQ(DeviceTypeName(4), nullptr);
}

// A host-information value as GetHostInfo would give it.
CJsonValue HostInfo(const std::string& sysName, const std::string& release = "5.15.0-91-generic",
                    const std::string& machine = "x86_64") {
  // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  std::string text = "{\"uname\":{\"sysname\":\"" + sysName + "\",\"release\":\"" + release +
                     "\",\"version\":\"#1 SMP\",\"machine\":\"" + machine +
                     "\",\"nodename\":\"node\"},\"fqdn\":{\"hostname\":\"box.example\"}}";
  CJsonValue value = CJsonValue::Parse(text.c_str());
  EXPECT_FALSE(value.IsUndefined());
  return value;
}

// The document of the collection on the current fixture tree, parsed back.
CJsonValue Collect(const CJsonValue& hostInfo) {
  // Goes through the written document and back, so each test checks the output text as well as the
  // record.
  std::string doc = SystemInfoDocument(FillSystemInfo(hostInfo));
  CJsonValue value = CJsonValue::Parse(doc.c_str());
  EXPECT_FALSE(value.IsUndefined()) << doc;
  return value;
}

CJsonValue At(const CJsonValue& root, std::initializer_list<const char*> path) {
  CJsonValue v = root;
  for (const char* key : path) v = v.GetMember(key);
  return v;
}

std::vector<int64_t> Numbers(const CJsonValue& array) {
  std::vector<int64_t> out;
  // Elements that are not integers show up as -99.
  for (uint32_t i = 0; i < array.Size(); ++i) out.push_back(array.At(i).AsInt64(-99));
  return out;
}

bool IsNull(const CJsonValue& v) { return v.IsNull(); }

TEST(CollectSystemInfo, OsReleaseOfUbuntu) {
  FixtureRoot root;
  root.Write("/etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n");
  CJsonValue doc = Collect(HostInfo("Linux"));
  EXPECT_EQ(JsonText(At(doc, {"Parsed", "Os", "Name"})), "ubuntu");
  // "22.04" becomes the numbers 22 and 4, so the leading zero is lost; VersionPretty keeps the
  // text.
  EXPECT_EQ(Numbers(At(doc, {"Parsed", "Os", "Version"})), (std::vector<int64_t>{22, 4}));
  EXPECT_EQ(JsonText(At(doc, {"Parsed", "Os", "VersionPretty"})), "22.04");
  // The parsed name comes from ID and the raw name from NAME.
  EXPECT_EQ(JsonText(At(doc, {"Raw", "Distribution", "Name"})), "Ubuntu");
  EXPECT_EQ(Numbers(At(doc, {"Parsed", "Os", "KernelVersion"})), (std::vector<int64_t>{5, 15, 0, 91}));
  EXPECT_EQ(JsonText(At(doc, {"Parsed", "Os", "FQDN"})), "box.example");
}

TEST(CollectSystemInfo, RedHatReleaseFile) {
  FixtureRoot root;
  root.Write("/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n");
  CJsonValue doc = Collect(HostInfo("Linux", "3.10.0-1160.el7.x86_64"));
  EXPECT_EQ(JsonText(At(doc, {"Parsed", "Os", "Name"})), "rhel");
  EXPECT_EQ(Numbers(At(doc, {"Parsed", "Os", "Version"})), (std::vector<int64_t>{7, 9}));
  // The raw name is the text before " release", and the version 7.9 comes after that word.
  EXPECT_EQ(JsonText(At(doc, {"Raw", "Distribution", "Name"})), "Red Hat Enterprise Linux Server");
  EXPECT_EQ(Numbers(At(doc, {"Parsed", "Os", "KernelVersion"})),
            (std::vector<int64_t>{3, 10, 0, 1160, 7}));
}

TEST(CollectSystemInfo, DebianPointRelease) {
  FixtureRoot root;
  root.Write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  root.Write("/etc/debian_version", "12.5\n");
  CJsonValue doc = Collect(HostInfo("Linux", "5.10.0-8-amd64", "amd64"));
  // debian_version's 12.5 takes the place of VERSION_ID's 12.
  EXPECT_EQ(Numbers(At(doc, {"Parsed", "Os", "Version"})), (std::vector<int64_t>{12, 5}));
  EXPECT_EQ(JsonText(At(doc, {"Parsed", "Os", "VersionPretty"})), "12.5");
  EXPECT_EQ(Numbers(At(doc, {"Parsed", "Os", "KernelVersion"})), (std::vector<int64_t>{5, 10, 0, 8}));
  // Machine "amd64" maps to code 1, named "x86_64".
  EXPECT_EQ(At(doc, {"Parsed", "Hw", "Architecture"}).AsInt64(-1), 1);
  EXPECT_EQ(JsonText(At(doc, {"Raw", "Hw", "CpuArchitecture"})), "x86_64");
}

// Eight blocks: physical id alternates 0 and 1, core id runs 0 to 3, names alternate between two,
// and each block says siblings 8 and cpu cores 4.
std::string CpuInfo() {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "processor\t: " + std::to_string(i) + "\nmodel name\t: Example CPU " +
            std::to_string(i % 2) + "\nphysical id\t: " + std::to_string(i % 2) +
            "\nsiblings\t: 8\ncore id\t\t: " + std::to_string(i / 2) + "\ncpu cores\t: 4\n\n";
  }
  return text;
}

TEST(CollectSystemInfo, ProcessorsAndMemory) {
  FixtureRoot root;
  root.Write("/proc/cpuinfo", CpuInfo());
  root.Write("/proc/meminfo", "MemTotal:            512 kB\nMemFree:     100 kB\n");
  CJsonValue doc = Collect(HostInfo("Linux"));
  // Two distinct physical ids. 16 logical cores matches 2 × siblings 8, not the eight blocks, and
  // 8 physical cores matches 2 × cpu cores 4.
  EXPECT_EQ(At(doc, {"Raw", "Hw", "PhysicalCpus"}).AsInt64(-1), 2);
  EXPECT_EQ(At(doc, {"Raw", "Hw", "LogicalCores"}).AsInt64(-1), 16);
  EXPECT_EQ(At(doc, {"Raw", "Hw", "PhysicalCores"}).AsInt64(-1), 8);
  CJsonValue memory = At(doc, {"Raw", "Hw", "Memory"});
  EXPECT_TRUE(memory.IsInteger());
  // 512 kB is under one MB and rounds down to 0, which is written as an integer rather than null.
  EXPECT_EQ(memory.AsInt64(-1), 0);
  CJsonValue names = At(doc, {"Raw", "Hw", "CpuNames"});
  // Only the two distinct names remain, though each appears in four blocks.
  ASSERT_EQ(names.Size(), 2u);
  EXPECT_EQ(JsonText(names.At(0)), "Example CPU 0");
  EXPECT_EQ(At(doc, {"Parsed", "Hw", "DeviceType"}).AsInt64(-1), 1);  // no battery, no server CPU
}

TEST(CollectSystemInfo, MemoryLines) {
  struct Case {
    const char* text;
    int64_t memory;  // -1: null
  } cases[] = {
      {"MemTotal:       16314204 kB\n", 15931},
      {"MemTotal:\n", 0},
      {"MemFree: 5 kB\n", -1},
      {"MemTotal: 2048 kB", -1},  // no final line feed: not read
  };
  for (const Case& c : cases) {
    FixtureRoot root;
    root.Write("/proc/meminfo", c.text);
    CJsonValue memory = At(Collect(HostInfo("Linux")), {"Raw", "Hw", "Memory"});
    if (c.memory == -1) {
      EXPECT_TRUE(IsNull(memory)) << c.text;
    } else {
      EXPECT_EQ(memory.AsInt64(-1), c.memory) << c.text;
    }
  }
}

TEST(CollectSystemInfo, VirtualBoxFirmware) {
  FixtureRoot root;
  using namespace sysinfo_test;
  // A type 1 structure whose manufacturer and product fields at offsets 4 and 5 point to strings 1
  // and 2, then a type 127 structure; the 64-bit entry point gives table address 0.
  Bytes table = Join({SmbiosStructure(1, Formatted(27, {{0x04, 1}, {0x05, 2}}), {"innotek GmbH", "VirtualBox"}),
                      SmbiosStructure(127, {}, {})});
  root.Write("/sys/firmware/dmi/tables/smbios_entry_point",
             AsText(SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write("/sys/firmware/dmi/tables/DMI", AsText(table));
  CJsonValue doc = Collect(HostInfo("Linux"));
  EXPECT_EQ(At(doc, {"Parsed", "Virtualization", "Hypervisor"}).AsInt64(-1), 1);
  EXPECT_EQ(JsonText(At(doc, {"Raw", "Virtualization", "Hypervisor"})), "virtualbox");
}

TEST(CollectSystemInfo, MainsAdapterOfflineMakesANotebookEvenWithAServerCpu) {
  FixtureRoot root;
  // A mains adapter that is offline makes a notebook, code 3, outranking the server processor
  // name.
  root.Write("/sys/class/power_supply/AC/online", "0\n");
  root.Write("/proc/cpuinfo", "model name : Intel(R) Xeon(R) E5\nphysical id : 0\n\n");
  CJsonValue doc = Collect(HostInfo("Linux"));
  EXPECT_EQ(At(doc, {"Parsed", "Hw", "DeviceType"}).AsInt64(-1), 3);
  EXPECT_EQ(JsonText(At(doc, {"Raw", "Hw", "DeviceType"})), "notebook");
}

TEST(CollectSystemInfo, ServerProcessorNames) {
  for (const char* model : {"Intel(R) Xeon(R) Gold", "AMD Opteron(tm) 6272"}) {
    FixtureRoot root;
    root.Write("/proc/cpuinfo", std::string("model name : ") + model + "\nphysical id : 0\n\n");
    // Either name makes the device a server, code 2.
    EXPECT_EQ(At(Collect(HostInfo("Linux")), {"Parsed", "Hw", "DeviceType"}).AsInt64(-1), 2) << model;
  }
}

TEST(CollectSystemInfo, ContainerMark) {
  struct Case {
    const char* cgroup;  // null: no file
    const char* docker;  // "true", "false", "null"
  } cases[] = {
      {"12:pids:/docker/abc\n0::/\n", "true"},
      {"0::/\n12:pids:/docker/abc\n", "true"},
      {"0::/\n", "false"},
      {"", "null"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) {
    FixtureRoot root;
    if (c.cgroup != nullptr) root.Write("/proc/1/cgroup", c.cgroup);
    // The junk entry point yields no firmware hypervisor, so code 5 can only come from the
    // container mark.
    root.Write("/sys/firmware/dmi/tables/smbios_entry_point", "junk");
    CJsonValue doc = Collect(HostInfo("Linux"));
    CJsonValue docker = At(doc, {"Raw", "Virtualization", "Docker"});
    std::string seen = docker.IsNull() ? "null" : docker.AsBool(false) ? "true" : "false";
    EXPECT_EQ(seen, c.docker) << (c.cgroup ? c.cgroup : "(none)");
    EXPECT_EQ(At(doc, {"Parsed", "Virtualization", "Hypervisor"}).AsInt64(-1),
              std::string(c.docker) == "true" ? 5 : 0);
  }
}

TEST(CollectSystemInfo, ContainerOverridesTheFirmwareKindButKeepsItsName) {
  FixtureRoot root;
  using namespace sysinfo_test;
  // Formatted(8, ...) gives just the four bytes holding the two string numbers.
  Bytes table = Join({SmbiosStructure(1, Formatted(8, {{0x04, 1}, {0x05, 2}}), {"QEMU", "Standard PC"}),
                      SmbiosStructure(127, {}, {})});
  root.Write("/sys/firmware/dmi/tables/smbios_entry_point",
             AsText(SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write("/sys/firmware/dmi/tables/DMI", AsText(table));
  root.Write("/proc/1/cgroup", "1:name=systemd:/docker/0123\n");
  CJsonValue doc = Collect(HostInfo("Linux"));
  EXPECT_EQ(At(doc, {"Parsed", "Virtualization", "Hypervisor"}).AsInt64(-1), 5);
  // The container sets code 5, but the raw name still comes from the firmware.
  EXPECT_EQ(JsonText(At(doc, {"Raw", "Virtualization", "Hypervisor"})), "qemu-kvm");
}

TEST(CollectSystemInfo, Architectures) {
  struct Case {
    const char* machine;
    int64_t code;
    const char* name;
  } cases[] = {
      {"x86_64", 1, "x86_64"}, {"amd64", 1, "x86_64"},   {"i686-AT386", 2, "i386"},
      {"i686", 2, "i386"},     {"aarch64", 0, "unknown"}, {"arm64", 3, "arm64"},
  };
  for (const Case& c : cases) {
    FixtureRoot root;
    CJsonValue doc = Collect(HostInfo("Linux", "6.1", c.machine));
    EXPECT_EQ(At(doc, {"Parsed", "Hw", "Architecture"}).AsInt64(-1), c.code) << c.machine;
    EXPECT_EQ(JsonText(At(doc, {"Raw", "Hw", "CpuArchitecture"})), c.name) << c.machine;
  }
}

TEST(CollectSystemInfo, FreeBsdBootMessages) {
  FixtureRoot root;
  root.Write("/var/run/dmesg.boot",
             "CPU: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz (2394.50-MHz K8-class CPU)\n"
             "Multiprocessor System Detected: 8 CPUs\n"
             "real memory  = 8589934592 (8192 MB)\n"
             "avail memory = 8589934592 (8192 MB)\n"
             "CPU:\t \n");
  // Linux files are not looked at on FreeBSD.
  root.Write("/sys/class/power_supply/AC/online", "0\n");
  root.Write("/proc/1/cgroup", "1:/docker/x\n");
  CJsonValue doc = Collect(HostInfo("FreeBSD", "13.2-RELEASE", "amd64"));
  // One CPU line gives one physical CPU; the multiprocessor line sets both core counts to 8, and
  // 8589934592 bytes / 1048576 = 8192 MB.
  EXPECT_EQ(At(doc, {"Raw", "Hw", "PhysicalCpus"}).AsInt64(-1), 1);
  EXPECT_EQ(At(doc, {"Raw", "Hw", "LogicalCores"}).AsInt64(-1), 8);
  EXPECT_EQ(At(doc, {"Raw", "Hw", "PhysicalCores"}).AsInt64(-1), 8);
  EXPECT_EQ(At(doc, {"Raw", "Hw", "Memory"}).AsInt64(-1), 8192);
  CJsonValue names = At(doc, {"Raw", "Hw", "CpuNames"});
  ASSERT_EQ(names.Size(), 1u);
  EXPECT_EQ(JsonText(names.At(0)),
            "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz (2394.50-MHz K8-class CPU)");
  EXPECT_EQ(At(doc, {"Parsed", "Hw", "DeviceType"}).AsInt64(-1), 2);
  // Docker is false here rather than null, and the cgroup file is ignored.
  EXPECT_FALSE(At(doc, {"Raw", "Virtualization", "Docker"}).AsBool(true));
  EXPECT_EQ(JsonText(At(doc, {"Parsed", "Os", "Name"})), "");
  // "13.2-RELEASE" gives 13 and 2.
  EXPECT_EQ(Numbers(At(doc, {"Parsed", "Os", "KernelVersion"})), (std::vector<int64_t>{13, 2}));
}

TEST(OnDmesgBootLine, Cases) {
  SystemInfo info;
  // The number is taken after the first ':', so it is 3, not 8.
  OnDmesgBootLine("x: 3 Multiprocessor System Detected: 8 CPUs", info);
  EXPECT_EQ(info.cpu.logicalCores, 3);  // the number after the first ':'
  OnDmesgBootLine("Multiprocessor System Detected: none", info);
  // "none" has no digits, so the count is 0.
  EXPECT_EQ(info.cpu.physicalCores, 0);
  OnDmesgBootLine("avail memory = 1048575", info);
  // 1048575 bytes is one short of a MB, so it rounds down to 0.
  EXPECT_EQ(info.memoryMb, 0);
  OnDmesgBootLine("  CPU: at index four", info);
  ASSERT_EQ(info.cpu.cpuNames.size(), 1u);
  EXPECT_EQ(info.cpu.cpuNames[0], "U: at index four");  // index 4 counts from the line start
  EXPECT_EQ(info.cpu.physicalCpus, 1);
  // With the usual prefix the first ':' is the one after it, and no digit follows.
  OnDmesgBootLine("FreeBSD/SMP: Multiprocessor System Detected: 4 CPUs", info);
  EXPECT_EQ(info.cpu.logicalCores, 0);
}

TEST(CollectSystemInfo, OtherSystemsReadNoFiles) {
  FixtureRoot root;
  root.Write("/etc/os-release", "ID=ubuntu\n");
  root.Write("/proc/meminfo", "MemTotal: 2048 kB\n");
  root.Write("/proc/1/cgroup", "1:/docker/x\n");
  root.Write("/sys/class/power_supply/AC/online", "0\n");
  SystemInfo info = FillSystemInfo(HostInfo("Darwin"));
  EXPECT_EQ(info.distributionName, "");
  // On this system none of the files is read: memory, docker and battery stay -1, the device type
  // is 1, and sysName is copied.
  EXPECT_EQ(info.memoryMb, -1);
  EXPECT_EQ(info.docker, -1);
  EXPECT_EQ(info.batteryState, -1);
  EXPECT_EQ(info.deviceType, 1);
  EXPECT_EQ(info.sysName, "Darwin");
}

TEST(CollectSystemInfo, EmptyInputsGiveTheNothingFoundDocumentExceptTheDeviceType) {
  FixtureRoot root;
  CJsonValue empty = CJsonValue::Parse("{}");
  std::string expected = kNothingFoundDocument;
  // 14 and 22 are the lengths of the replaced texts; find hits the Parsed code first and then the
  // Raw name, since collection always sets device type 1, "desktop", when nothing points
  // elsewhere.
  expected.replace(expected.find("\"DeviceType\":0"), 14, "\"DeviceType\":1");
  expected.replace(expected.find("\"DeviceType\":\"unknown\""), 22, "\"DeviceType\":\"desktop\"");
  EXPECT_EQ(SystemInfoDocument(FillSystemInfo(empty)), expected);
}

}  // namespace
}  // namespace Skerry
