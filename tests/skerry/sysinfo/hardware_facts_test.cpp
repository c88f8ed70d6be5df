// Power-source probe and /proc/cpuinfo topology on fixture trees.
#include "skerry/sysinfo/hardware_facts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/skerry/sysinfo/fixture_root.h"

namespace Skerry {
namespace {

using sysinfo_test::FixtureRoot;

// A fresh root has no AC or battery files at all, so the probe has nothing to go on.
TEST(DetectBatteryState, NothingKnownGivesMinusOne) {
  FixtureRoot root;
  EXPECT_EQ(DetectBatteryState(), kBatteryUnknown);
}

// Three separate roots. "0\n" means discharging, while a bare "0" and an online adapter "1\n" both
// leave the state unknown.
TEST(DetectBatteryState, MainsAdapterOfflineNeedsTwoBytes) {
  {
    FixtureRoot root;
    root.Write("/sys/class/power_supply/AC/online", "0\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryDischarging);
  }
  {
    FixtureRoot root;
    root.Write("/sys/class/power_supply/AC/online", "0");  // one byte does not count
    EXPECT_EQ(DetectBatteryState(), kBatteryUnknown);
  }
  {
    FixtureRoot root;
    root.Write("/sys/class/power_supply/AC/online", "1\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryUnknown);
  }
}

// One charging battery gives not-discharging. With BAT0 charged and BAT1 discharging, discharging
// wins. A plain file named BATX is skipped.
TEST(DetectBatteryState, AcpiBatteryStates) {
  {
    FixtureRoot root;
    root.Write("/proc/acpi/battery/BAT0/state",
               "present:                 yes\ncharging state:          charging\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryNotDischarging);
  }
  {
    FixtureRoot root;
    root.Write("/proc/acpi/battery/BAT0/state", "charging state:  charged\n");
    root.Write("/proc/acpi/battery/BAT1/state", "charging state:\t discharging\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryDischarging);
  }
  {
    FixtureRoot root;
    // A file named like a battery is not a battery folder.
    root.Write("/proc/acpi/battery/BATX", "charging state: discharging\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryUnknown);
  }
}

// Only the exact text "Discharging" counts as discharging; a lower-case spelling or "Full" gives
// not-discharging.
TEST(DetectBatteryState, PowerSupplyStatusIsCaseSensitive) {
  {
    FixtureRoot root;
    root.Write("/sys/class/power_supply/BAT0/status", "Discharging\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryDischarging);
  }
  {
    FixtureRoot root;
    root.Write("/sys/class/power_supply/BAT0/status", "discharging\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryNotDischarging);
  }
  {
    FixtureRoot root;
    root.Write("/sys/class/power_supply/AC/online", "1\n");
    root.Write("/sys/class/power_supply/BAT0/status", "Full\n");
    EXPECT_EQ(DetectBatteryState(), kBatteryNotDischarging);
  }
}

// Each case starts `result` at `before`, so it shows how one line combines with an earlier result.
// A line that does not match leaves `result` unchanged, as in the last two cases.
TEST(OnAcpiBatteryStateLine, Cases) {
  struct Case {
    int32_t before;
    const char* line;
    int32_t after;
  } cases[] = {
      {-1, "charging state: charging", 0},
      {-1, "charging state: discharging", 1},
      {0, "charging state: discharging", 1},
      {1, "charging state: charged", 1},     // a set result is only raised
      {-1, "charging state:", 0},            // nothing after the separators
      {-1, "  charging state: discharging", -1},  // must begin the line
      {-1, "present: yes", -1},
  };
  for (const Case& c : cases) {
    int32_t result = c.before;
    OnAcpiBatteryStateLine(c.line, result);
    EXPECT_EQ(result, c.after) << c.line;
  }
}

// Builds one processor block ending in a blank line. A negative `physicalId` leaves out the
// "physical id" line.
std::string CpuBlock(int physicalId, int siblings, int cores, const std::string& model) {
  std::ostringstream out;
  out << "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: " << model << "\n";
  if (physicalId >= 0) out << "physical id\t: " << physicalId << "\n";
  out << "siblings\t: " << siblings << "\ncore id\t\t: 0\ncpu cores\t: " << cores << "\n\n";
  return out.str();
}

// `getline` strips the newlines, so the blank separator lines reach `AddCpuInfoLine` as empty
// strings.
CpuTopology Feed(const std::string& text) {
  CpuTopology cpu;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) cpu.AddCpuInfoLine(line);
  return cpu;
}

// Eight blocks alternate ids 0 and 1, each with siblings 8 and cores 4. Only the first block of
// each package counts, giving 2 packages, 2×8=16 logical cores and 2×4=8 physical cores, with
// names in first-seen order.
TEST(CpuTopology, CountsEachPackageOnceFromItsFirstBlock) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += CpuBlock(i % 2, 8, 4, i % 2 == 0 ? "Intel(R) Xeon(R) A" : "Intel(R) Xeon(R) B");
  }
  CpuTopology cpu = Feed(text);
  EXPECT_EQ(cpu.physicalCpus, 2);
  EXPECT_EQ(cpu.logicalCores, 16);
  EXPECT_EQ(cpu.physicalCores, 8);
  EXPECT_EQ(cpu.cpuNames, (std::vector<std::string>{"Intel(R) Xeon(R) A", "Intel(R) Xeon(R) B"}));
}

TEST(CpuTopology, WithoutPhysicalIdsOnlyTheFirstBlockCounts) {
  // Three blocks without ids count as one package: 1 CPU, 4 logical cores and one name.
  CpuTopology cpu = Feed(CpuBlock(-1, 4, 4, "m") + CpuBlock(-1, 4, 4, "m") + CpuBlock(-1, 4, 4, "m"));
  EXPECT_EQ(cpu.physicalCpus, 1);
  EXPECT_EQ(cpu.logicalCores, 4);
  EXPECT_EQ(cpu.cpuNames.size(), 1u);
}

TEST(CpuTopology, ALowerIdAfterAHigherOneIsNotCounted) {
  // Id 1 is counted first; the later id 0 is lower, so it is not counted.
  CpuTopology cpu = Feed(CpuBlock(1, 2, 1, "high") + CpuBlock(0, 2, 1, "low"));
  EXPECT_EQ(cpu.physicalCpus, 1);
  EXPECT_EQ(cpu.cpuNames, (std::vector<std::string>{"high"}));
}

TEST(CpuTopology, ModelNameWithNothingAfterTheSeparatorsIsEmpty) {
  CpuTopology cpu = Feed("model name\t:\nphysical id : 0\n\n");
  EXPECT_EQ(cpu.cpuNames, (std::vector<std::string>{""}));
}

// Block "a" already holds the int32 maximum, and adding "b"'s 5 and "c"'s 1 must not overflow. "d"
// repeats id 2147483647 and is not counted, so both totals stay at 2147483647.
TEST(CpuTopology, HugeCountsDoNotOverflow) {
  CpuTopology cpu = Feed(CpuBlock(0, 2147483647, 2147483647, "a") + CpuBlock(1, 5, 5, "b") +
                         CpuBlock(2147483647, 1, 1, "c") + CpuBlock(2147483647, 1, 1, "d"));
  EXPECT_EQ(cpu.logicalCores, 2147483647);
  EXPECT_EQ(cpu.physicalCores, 2147483647);
}

}  // namespace
}  // namespace Skerry
