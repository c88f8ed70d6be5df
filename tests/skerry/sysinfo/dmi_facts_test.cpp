// SMBIOS reader on fixture firmware files and a fixture /dev/mem.
#include "skerry/sysinfo/dmi_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "skerry/sysinfo/hypervisor.h"
#include "tests/skerry/sysinfo/fixture_root.h"
#include "tests/skerry/sysinfo/smbios_builder.h"

namespace Skerry {
namespace {

using sysinfo_test::AsText;
using sysinfo_test::Bytes;
using sysinfo_test::FixtureRoot;
using sysinfo_test::Formatted;
using sysinfo_test::Join;
using sysinfo_test::SmbiosStructure;

// DmiFacts reads these two firmware files first. Each test writes them under its own FixtureRoot.
constexpr char kEntryPath[] = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr char kTablePath[] = "/sys/firmware/dmi/tables/DMI";

// Type 0 with a 24-byte formatted area: offset 0x04 holds string number 1 (the vendor) and 0x05
// holds number 2 (the version).
Bytes Bios(const std::string& vendor, const std::string& version) {
  return SmbiosStructure(0, Formatted(24, {{0x04, 1}, {0x05, 2}}), {vendor, version});
}

// Type 1 places the family's string number at offset 0x1A (26) only when the area is at least 27
// bytes, since a shorter area has no byte 26. The family text is added as a string either way.
Bytes System(const std::string& manufacturer, const std::string& product,
             const std::string& family, uint8_t length = 27) {
  if (length >= 27) {
    return SmbiosStructure(1, Formatted(length, {{0x04, 1}, {0x05, 2}, {0x1A, 3}}),
                           {manufacturer, product, family});
  }
  return SmbiosStructure(1, Formatted(length, {{0x04, 1}, {0x05, 2}}),
                         {manufacturer, product, family});
}

Bytes Baseboard(const std::string& manufacturer, const std::string& product) {
  return SmbiosStructure(2, Formatted(15, {{0x04, 1}, {0x05, 2}}), {manufacturer, product});
}

// Type 4 refers to its manufacturer at offset 0x07, and type 17 at offset 0x17.
Bytes Processor(const std::string& manufacturer) {
  return SmbiosStructure(4, Formatted(48, {{0x07, 1}}), {manufacturer});
}

Bytes Memory(const std::string& manufacturer) {
  return SmbiosStructure(17, Formatted(40, {{0x17, 1}}), {manufacturer});
}

// Type 127 with no fields and no strings is the end-of-table structure.
Bytes EndOfTable() { return SmbiosStructure(127, {}, {}); }

// Six structures, the count the 32-bit entry points below declare with their last argument, 6.
Bytes FullTable() {
  return Join({Bios("Vendor Inc.", "1.2.3"), System("Maker Ltd.", "Model X", "Family F"),
               Baseboard("Board Co.", "Board B"), Processor("CPU Maker"),
               Memory("RAM Maker"), EndOfTable()});
}

// Every entry starts as "untouched", so a test can tell which entries Read wrote and which it left
// alone.
DmiTexts Untouched() {
  DmiTexts texts;
  texts.fill("untouched");
  return texts;
}

TEST(DmiFacts, ReadsTheNineTextsFromTheFirmwareFiles32) {
  FixtureRoot root;
  Bytes table = FullTable();
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint32(0x12345, static_cast<uint16_t>(table.size()), 6)));
  root.Write(kTablePath, AsText(table));
  DmiTexts out = Untouched();
  DmiFacts facts;
  EXPECT_EQ(facts.Read(out), 0);
  // Read returns 0 and fills the nine texts in index order: BIOS version, BIOS vendor, system
  // manufacturer, product and family, board manufacturer and product, then processor and memory
  // manufacturer.
  EXPECT_EQ(out, (DmiTexts{"1.2.3", "Vendor Inc.", "Maker Ltd.", "Model X", "Family F",
                           "Board Co.", "Board B", "CPU Maker", "RAM Maker"}));
}

TEST(DmiFacts, LegacyEntryPointInTheFirmwareFile) {
  FixtureRoot root;
  Bytes table = FullTable();
  // A legacy entry point in the firmware file is accepted too.
  root.Write(kEntryPath, AsText(sysinfo_test::LegacyDmiEntryPoint(0, static_cast<uint16_t>(table.size()), 6)));
  root.Write(kTablePath, AsText(table));
  DmiTexts out = Untouched();
  DmiFacts facts;
  EXPECT_EQ(facts.Read(out), 0);
  EXPECT_EQ(out[kDmiSystemProductName], "Model X");
}

TEST(DmiFacts, VirtualBoxProductIsRecognised) {
  FixtureRoot root;
  Bytes table = Join({System("innotek GmbH", "VirtualBox", "Virtual Machine"), EndOfTable()});
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write(kTablePath, AsText(table));
  DmiTexts out;
  DmiFacts facts;
  ASSERT_EQ(facts.Read(out), 0);
  // Texts read from a type 1 structure feed DetectHypervisor directly.
  HypervisorInfo info = DetectHypervisor(out);
  EXPECT_EQ(info.name, "virtualbox");
  EXPECT_EQ(info.kind, 1);
}

TEST(DmiFacts, BadAndMissingStringNumbers) {
  FixtureRoot root;
  // Type 1 whose product refers to string 3 of 2, and whose manufacturer is number 0.
  Bytes system = SmbiosStructure(1, Formatted(27, {{0x04, 0}, {0x05, 3}, {0x1A, 2}}), {"one", "two"});
  // A type 2 structure whose first string is empty.
  Bytes board = SmbiosStructure(2, Formatted(8, {{0x04, 1}, {0x05, 2}}), {"", "after"});
  // The board's 8-byte formatted area still reaches offsets 0x04 and 0x05, so both string numbers
  // are read.
  Bytes table = Join({system, board, EndOfTable()});
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write(kTablePath, AsText(table));
  DmiTexts out;
  DmiFacts facts;
  ASSERT_EQ(facts.Read(out), 0);
  // String number 0 gives "Not Specified", and a number past the last string gives "<BAD INDEX>".
  EXPECT_EQ(out[kDmiSystemManufacturer], "Not Specified");
  EXPECT_EQ(out[kDmiSystemProductName], "<BAD INDEX>");
  EXPECT_EQ(out[kDmiSystemFamily], "two");
  // The empty first string ends the text area at once: both numbers are bad.
  EXPECT_EQ(out[kDmiBaseboardManufacturer], "<BAD INDEX>");
  EXPECT_EQ(out[kDmiBaseboardProduct], "<BAD INDEX>");
}

TEST(DmiFacts, ShortStructuresLeaveTheirLaterTextsOut) {
  FixtureRoot root;
  // The 25-byte type 1 has no byte at 0x1A, so the family stays empty although its text is
  // present.
  Bytes table = Join({System("Maker", "Product", "Family", 25),
                      SmbiosStructure(0, Formatted(17, {{0x04, 1}, {0x05, 1}}), {"short bios"}),
                      EndOfTable()});
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write(kTablePath, AsText(table));
  DmiTexts out;
  DmiFacts facts;
  ASSERT_EQ(facts.Read(out), 0);
  EXPECT_EQ(out[kDmiSystemManufacturer], "Maker");
  EXPECT_EQ(out[kDmiSystemProductName], "Product");
  EXPECT_EQ(out[kDmiSystemFamily], "");
  EXPECT_EQ(out[kDmiBiosVendor], "");  // type 0 below 18 bytes is not read
}

TEST(DmiFacts, LaterStructuresOfOneTypeWin) {
  FixtureRoot root;
  // Two processors: each one overwrites the entry, so the later one remains.
  Bytes table = Join({Processor("First"), Processor("Second"), EndOfTable()});
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write(kTablePath, AsText(table));
  DmiTexts out;
  DmiFacts facts;
  ASSERT_EQ(facts.Read(out), 0);
  EXPECT_EQ(out[kDmiProcessorManufacturer], "Second");
}

TEST(DmiFacts, SixtyFourBitEntryPointStopsAtTheEndOfTable) {
  FixtureRoot root;
  // The 64-bit walk stops at the first type 127, so the system structure after it is never
  // decoded.
  Bytes table = Join({System("Maker", "Before end", "F"), EndOfTable(),
                      System("Filler", "After end", "F")});
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write(kTablePath, AsText(table));
  DmiTexts out;
  DmiFacts facts;
  ASSERT_EQ(facts.Read(out), 0);
  EXPECT_EQ(out[kDmiSystemProductName], "Before end");

  // The 32-bit walk has no such stop: with the count of three it reaches the filler.
  FixtureRoot root32;
  // out is not reset between reads, so "After end" proves this walk overwrote the earlier "Before
  // end".
  root32.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint32(0, static_cast<uint16_t>(table.size()), 3)));
  root32.Write(kTablePath, AsText(table));
  DmiFacts facts32;
  ASSERT_EQ(facts32.Read(out), 0);
  EXPECT_EQ(out[kDmiSystemProductName], "After end");

  // ... and the structure count stops it too.
  FixtureRoot rootCount;
  // A count of 1 ends the walk after the first structure, before it reaches the filler.
  rootCount.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint32(0, static_cast<uint16_t>(table.size()), 1)));
  rootCount.Write(kTablePath, AsText(table));
  DmiFacts factsCount;
  ASSERT_EQ(factsCount.Read(out), 0);
  EXPECT_EQ(out[kDmiSystemProductName], "Before end");
}

TEST(DmiFacts, StructuresCutByTheTableEndAreNotDecoded) {
  FixtureRoot root;
  Bytes whole = System("Maker", "Cut product", "F");
  // The table ends two bytes before the system structure does, so only the processor before it is
  // decoded.
  Bytes table = Join({Processor("Kept"), Bytes(whole.begin(), whole.end() - 2)});
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, static_cast<uint32_t>(table.size()))));
  root.Write(kTablePath, AsText(table));
  DmiTexts out;
  DmiFacts facts;
  ASSERT_EQ(facts.Read(out), 0);
  EXPECT_EQ(out[kDmiProcessorManufacturer], "Kept");
  EXPECT_EQ(out[kDmiSystemProductName], "");

  // A header with a length below 4 ends the walk.
  FixtureRoot root2;
  // A type 1 header whose length byte is 2, under the 4-byte header size, ends the walk before the
  // processor after it.
  Bytes table2 = Join({Bytes{1, 2, 0, 0, 0, 0}, Processor("Never")});
  root2.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, static_cast<uint32_t>(table2.size()))));
  root2.Write(kTablePath, AsText(table2));
  DmiFacts facts2;
  ASSERT_EQ(facts2.Read(out), 0);
  EXPECT_EQ(out[kDmiProcessorManufacturer], "");
}

TEST(DmiFacts, TablesAreCappedAtOneMebibyte) {
  FixtureRoot root;
  // Each filler is a 4-byte header, 60 zero bytes and 2 terminating zeros, which adds up to 66.
  Bytes filler = SmbiosStructure(200, Bytes(60, 0), {});  // 66 bytes each
  Bytes table = Processor("Inside the cap");
  // Fillers are added only while one more still fits below kMaxSmbiosTableSize. This leaves the
  // processor inside the cap and the system structure added next crossing it.
  while (table.size() + filler.size() < kMaxSmbiosTableSize) {
    table.insert(table.end(), filler.begin(), filler.end());
  }
  Bytes beyond = Join({System("Maker", "Beyond the cap", "F"), EndOfTable()});
  table.insert(table.end(), beyond.begin(), beyond.end());
  ASSERT_GT(table.size(), kMaxSmbiosTableSize);
  // The entry point declares a 0xFFFFFFFF-byte table, so only the cap limits how much is read.
  root.Write(kEntryPath, AsText(sysinfo_test::SmbiosEntryPoint64(0, 0xFFFFFFFFu)));
  root.Write(kTablePath, AsText(table));
  DmiTexts out;
  DmiFacts facts;
  ASSERT_EQ(facts.Read(out), 0);
  EXPECT_EQ(out[kDmiProcessorManufacturer], "Inside the cap");
  EXPECT_EQ(out[kDmiSystemProductName], "");
}

TEST(DmiFacts, RefusedEntryPointsFallBackToDevMem) {
  FixtureRoot root;
  Bytes bad = sysinfo_test::SmbiosEntryPoint32(0, 10, 1);
  // Flipping one bit of byte 4 breaks the checksum. With no /dev/mem in the fixture, Read returns
  // 1 and leaves every text untouched.
  bad[4] ^= 1;  // checksum off
  root.Write(kEntryPath, AsText(bad));
  DmiTexts out = Untouched();
  DmiFacts facts;
  EXPECT_EQ(facts.Read(out), 1);  // and no /dev/mem
  EXPECT_EQ(out, Untouched());

  // Flipping byte 0x15 spoils the inner sum. Byte 4 is then recomputed so the outer sum is right
  // again, leaving the inner check as the only reason for refusal.
  Bytes badIntermediate = sysinfo_test::SmbiosEntryPoint32(0, 10, 1);
  badIntermediate[0x15] ^= 1;  // intermediate sum off, outer sum made right again
  badIntermediate[4] = 0;
  {
    // Byte 4 is zeroed and the rest are summed modulo 256. Byte 4 then becomes minus that sum, so
    // all bytes add up to 0; a sum of 0x30 gives 0xD0.
    uint8_t sum = 0;
    for (uint8_t b : badIntermediate) sum = static_cast<uint8_t>(sum + b);
    badIntermediate[4] = static_cast<uint8_t>(-sum);
  }
  root.Write(kEntryPath, AsText(badIntermediate));
  DmiFacts facts2;
  EXPECT_EQ(facts2.Read(out), 1);
  EXPECT_EQ(out, Untouched());

  // Text with no valid entry point in it is refused the same way.
  root.Write(kEntryPath, "garbage that is long enough to be anything at all");
  DmiFacts facts3;
  EXPECT_EQ(facts3.Read(out), 1);
}

// A 1 MiB stand-in for physical memory with `at` (offsets from 0) filled in.
std::string PhysicalMemory(std::initializer_list<std::pair<size_t, Bytes>> at) {
  // 0x100000 zero bytes, i.e. 1 MiB. Each pair is copied in at its offset, and an offset past the
  // end makes replace throw.
  std::string memory(0x100000, '\0');
  for (const auto& [offset, bytes] : at) memory.replace(offset, bytes.size(), AsText(bytes));
  return memory;
}

TEST(DmiFacts, ScansTheBiosAreaOfDevMem) {
  Bytes table = FullTable();
  {
    FixtureRoot root;
    // The scan finds a 32-bit entry point at the 16-byte boundary 0xF0100 and follows its address
    // to the table at 0xE0000.
    root.Write("/dev/mem", PhysicalMemory({{0xF0100, sysinfo_test::SmbiosEntryPoint32(
                                                         0xE0000, static_cast<uint16_t>(table.size()), 6)},
                                           {0xE0000, table}}));
    DmiTexts out;
    DmiFacts facts;
    EXPECT_EQ(facts.Read(out), 0);
    EXPECT_EQ(out[kDmiMemoryManufacturer], "RAM Maker");
  }
  {
    // The 64-bit entry point is looked for first, even when it lies later.
    Bytes other = Join({System("M", "From the 64-bit table", "F"), EndOfTable()});
    FixtureRoot root;
    // The 64-bit anchor at 0xFFFE0 wins over the 32-bit one at 0xF0010. Its 4096-byte size is
    // larger than the table, and the end marker stops the walk.
    root.Write("/dev/mem",
               PhysicalMemory({{0xF0010, sysinfo_test::SmbiosEntryPoint32(
                                             0xE0000, static_cast<uint16_t>(table.size()), 6)},
                               {0xE0000, table},
                               {0xFFFE0, sysinfo_test::SmbiosEntryPoint64(0xD0000, 4096)},
                               {0xD0000, other}}));
    DmiTexts out;
    DmiFacts facts;
    EXPECT_EQ(facts.Read(out), 0);
    EXPECT_EQ(out[kDmiSystemProductName], "From the 64-bit table");
  }
  {
    // A legacy anchor at the last 16-byte step.
    FixtureRoot root;
    // 0xFFFF0 is the last 16-byte step below 1 MiB, and an anchor there is still found.
    root.Write("/dev/mem", PhysicalMemory({{0xFFFF0, sysinfo_test::LegacyDmiEntryPoint(
                                                         0xE0000, static_cast<uint16_t>(table.size()), 6)},
                                           {0xE0000, table}}));
    DmiTexts out;
    DmiFacts facts;
    EXPECT_EQ(facts.Read(out), 0);
    EXPECT_EQ(out[kDmiBiosVersion], "1.2.3");
  }
  {
    // Anchors off the 16-byte grid are not seen; nothing found leaves the texts.
    FixtureRoot root;
    // 0xF0108 is 8 bytes past a boundary, so no anchor is found. Read still returns 0 and leaves
    // the texts as they were.
    root.Write("/dev/mem", PhysicalMemory({{0xF0108, sysinfo_test::SmbiosEntryPoint32(
                                                         0xE0000, static_cast<uint16_t>(table.size()), 6)},
                                           {0xE0000, table}}));
    DmiTexts out = Untouched();
    DmiFacts facts;
    EXPECT_EQ(facts.Read(out), 0);
    EXPECT_EQ(out, Untouched());
  }
}

TEST(DmiString, WalksNoFurtherThanTheTable) {
  // The length byte, 4, puts the strings right after the header: string 1 is "a". "bc" runs to the
  // table end without a terminating zero, so string 2 is damaged, and string 3 lies beyond the
  // end.
  const uint8_t structure[] = {1, 4, 0, 0, 'a', 0, 'b', 'c'};
  const uint8_t* end = structure + sizeof structure;
  EXPECT_EQ(DmiString(structure, 1, end), "a");
  EXPECT_EQ(DmiString(structure, 2, end), "Damaged data");  // unterminated
  EXPECT_EQ(DmiString(structure, 3, end), "Damaged data");
  // A structure that ends right after its formatted area has no strings, so even string 1 is
  // damaged.
  const uint8_t noText[] = {1, 4, 0, 0};
  EXPECT_EQ(DmiString(noText, 1, noText + sizeof noText), "Damaged data");
}

}  // namespace
}  // namespace Skerry
