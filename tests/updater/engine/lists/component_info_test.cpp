// Tests of reading update-list sections into component records, the component listing and packed versions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/lists/component_info.h"

namespace {

// Writes an update list and drops any cached copy of that path.
std::string WriteList(const test::TempDir& dir, const std::string& name, const std::string& text) {
  // Writes an update list under a temporary folder and drops any cached parse, so the same path
  // can be rewritten between cases. The tests drive ReadComponentInfo through table-driven
  // sections, fallback keys, rereads and field widths. They check that ListComponents writes
  // records only when the whole buffer fits, and they pin the C-style parsing of ParseVersion4 and
  // the category and platform tables.
  const std::string path = dir / name;
  test::WriteFile(path, text);
  // Every case rewrites update.ver at one path, so the cached copy is dropped after each write.
  IniCacheDrop(path.c_str());
  return path;
}

struct ReadCase {
  const char* what;
  const char* section;  // the section's text after its header
  bool ok;
  uint32_t flags;
  uint32_t category;
  uint32_t platform;
  int64_t build;
};

// Version 1.2.40000.5 packs each part into 16 bits (40000 is 0x9C40), and the version key is
// preferred over buildMS and buildLS. buildMS 7 with buildLS 4294967295 fills the high and low 32
// bits, giving 0x00000007FFFFFFFF.
TEST(ReadComponentInfo, ReadsSectionsByTheTablesOfTheListFormat) {
  // 0x1 appears only where a build, buildLS or version was read, so engine without build and pico
  // get 0 yet still succeed. A ver reference sets 0x2 and stops, leaving category 0 even though
  // its section says engine.
  const ReadCase cases[] = {
      {"a reference to a fragment reads nothing else", "ver=http://h/frag.ver\ncategory=engine\n",
       true, 0x2, 0, 0, 0},
      {"category in capitals", "category=ENGINE\nplatform=x64\nbuild=5\n", true, 0x1, 3, 1, 5},
      {"category that is not a table name", "category=engines\nplatform=x64\nbuild=5\n", false, 0,
       0, 0, 0},
      {"no category", "platform=x64\nbuild=5\n", false, 0, 0, 0, 0},
      {"engine arm64", "category=engine\nplatform=arm64\nbuild=1\n", true, 0x1, 3, 3, 1},
      {"component arm64", "category=component\nplatform=arm64\nbuildLS=1\n", true, 0x1, 1, 2, 1},
      {"engine platform not in the table", "category=engine\nplatform=winnt64\n", false, 0, 3, 0,
       0},
      {"component version wins over buildMS",
       "category=component\nplatform=winnt64\nversion=1.2.40000.5\nbuildMS=9\nbuildLS=9\n", true,
       0x1, 1, 1, 0x000100029C400005},
      {"component version 1.2.3.4", "category=component\nplatform=winnt64\nversion=1.2.3.4\n",
       true, 0x1, 1, 1, 0x0001000200030004},
      {"component build halves", "category=component\nplatform=winnt64\nbuildMS=7\nbuildLS=4294967295\n",
       true, 0x1, 1, 1, 0x00000007FFFFFFFF},
      {"engine build as unsigned 32 bits", "category=engine\nplatform=x64\nbuild=4294967295\n", true,
       0x1, 3, 1, 4294967295},
      {"engine without build", "category=engine\nplatform=x64\n", true, 0, 3, 1, 0},
      {"pico has no platform", "category=pico\nplatform=nothing\n", true, 0, 2, 0, 0},
  };
  test::TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteList(dir, "update.ver", std::string("[SEC_1]\n") + c.section);
    auto record = std::make_unique<_COMPONENT_INFO>();
    // A failed read still sets the flags and category checked next: the winnt64 engine case keeps
    // category 3, read before the platform failed.
    EXPECT_EQ(ReadComponentInfo(path.c_str(), "SEC_1", record.get(), 0), c.ok);
    EXPECT_EQ(record->flags, c.flags);
    EXPECT_EQ(record->category, c.category);
    if (c.ok) {
      EXPECT_EQ(record->platform, c.platform);
      EXPECT_EQ(record->build, c.build);
    }
  }
}

TEST(ReadComponentInfo, TakesFallbackKeysOnlyWhenTheMainKeyIsMissing) {
  test::TempDir dir;
  const std::string path = WriteList(dir, "update.ver",
                                     "[ENGINE0]\ncategory=engine\nplatform=x64\ntype=scanner64\n"
                                     "module=other\nbase=10\nbaseindex=20\nfile=f.kup\n"
                                     "basepath=g.kup\n"
                                     "[ENGINE1]\ncategory=engine\nplatform=x64\nmodule=other\n"
                                     "baseindex=20\nbasepath=g.kup\n"
                                     "[continuous_x]\ncategory=engine\nplatform=x64\nname=Named\n"
                                     "display_name=A%20b\n");
  auto record = std::make_unique<_COMPONENT_INFO>();
  // ENGINE0 has each main key and its fallback, so type, base and file win. ENGINE1 has only
  // module, baseindex and basepath, and takes those.
  ASSERT_TRUE(ReadComponentInfo(path.c_str(), "ENGINE0", record.get(), 0));
  EXPECT_STREQ(record->type, "scanner64");
  EXPECT_EQ(record->base, 10);
  EXPECT_STREQ(record->file, "f.kup");
  EXPECT_STREQ(record->name, "ENGINE0");
  // Missing level and size read as -1, and a section without a channel prefix gets channel 0.
  EXPECT_EQ(record->level, -1);
  EXPECT_EQ(record->size, -1);
  EXPECT_EQ(record->channel, 0u);

  ASSERT_TRUE(ReadComponentInfo(path.c_str(), "ENGINE1", record.get(), 0));
  EXPECT_STREQ(record->type, "other");
  EXPECT_EQ(record->base, 20);
  EXPECT_STREQ(record->file, "g.kup");

  // The channel comes from the section name, whatever the letter case;
  // "name" renames the entry but the prefix is read from the name it gets.
  ASSERT_TRUE(ReadComponentInfo(path.c_str(), "continuous_x", record.get(), 0));
  EXPECT_STREQ(record->name, "Named");
  // display_name is percent-decoded, so %20 becomes a space.
  EXPECT_STREQ(record->displayName, "A b");
  auto continuous = std::make_unique<_COMPONENT_INFO>();
  const std::string plain =
      WriteList(dir, "plain.ver", "[continuous_x]\ncategory=engine\nplatform=x64\n");
  ASSERT_TRUE(ReadComponentInfo(plain.c_str(), "continuous_x", continuous.get(), 0));
  // Channel 1 comes from the continuous_ prefix, even in small letters.
  EXPECT_EQ(continuous->channel, 1u);

  // A missing list reads nothing.
  EXPECT_FALSE(ReadComponentInfo((dir / "none.ver").c_str(), "ENGINE0", record.get(), 0));
}

TEST(ReadComponentInfo, RereadKeepsTheRecordAndItsName) {
  test::TempDir dir;
  const std::string fragment =
      WriteList(dir, "frag.ver", "[ENGINE0]\nname=Other\ncategory=engine\nplatform=x64\nbuild=7\n");
  auto record = std::make_unique<_COMPONENT_INFO>();
  std::strcpy(record->name, "ENGINE0");
  record->flags = 0x100;
  // The last argument 1 reads into an existing record: the name key is ignored, and 0x1 is added
  // to the 0x100 already set.
  ASSERT_TRUE(ReadComponentInfo(fragment.c_str(), "ENGINE0", record.get(), 1));
  EXPECT_STREQ(record->name, "ENGINE0");
  EXPECT_EQ(record->flags, 0x101u);
  EXPECT_EQ(record->build, 7);
}

TEST(ReadComponentInfo, CutsTextsSilentlyAtTheirFieldWidths) {
  test::TempDir dir;
  const std::string path = WriteList(dir, "update.ver",
                                     "[S]\ncategory=engine\nplatform=x64\ntype=" +
                                         std::string(100, 't') + "\nversion=" +
                                         std::string(40, 'v') + "\n");
  auto record = std::make_unique<_COMPONENT_INFO>();
  ASSERT_TRUE(ReadComponentInfo(path.c_str(), "S", record.get(), 0));
  // type keeps 63 of its 100 characters and version 31 of its 40, and the read still succeeds.
  EXPECT_EQ(std::string(record->type), std::string(63, 't'));
  EXPECT_EQ(std::string(record->version), std::string(31, 'v'));
}

TEST(ListComponents, FillsRecordsOnlyWhenAllOfThemFit) {
  test::TempDir dir;
  const std::string path =
      WriteList(dir, "lastupd.ver",
                "[ENGINE0]\ncategory=component\nplatform=winnt64\n"
                "[PROGRAM_A]\ncategory=component\nplatform=winnt64\nversion=1.2.3.4\n"
                "display_name=Program%20A\nlanguage=1033\n"
                "[PROGRAM_B]\ncategory=component\nplatform=arm64\nbuildLS=9\n"
                "[MODULE_C]\ncategory=engine\nplatform=x64\n");
  // The list yields two records; 480 bytes hold them and 479 do not, so one PCU_INFO takes 240
  // bytes. ENGINE0 and the engine section MODULE_C are not listed.
  std::vector<char> buffer(480, 'x');
  auto* out = reinterpret_cast<PCU_INFO*>(buffer.data());
  // -2 means the buffer is too small, and the given 479 bytes are zeroed rather than left as x.
  EXPECT_EQ(ListComponents(path.c_str(), out, 479), -2);
  for (int i = 0; i < 479; ++i) ASSERT_EQ(buffer[static_cast<size_t>(i)], 0) << i;
  ASSERT_EQ(ListComponents(path.c_str(), out, 480), 2);
  EXPECT_STREQ(out[0].displayName, "Program A");
  EXPECT_STREQ(out[0].section, "PROGRAM_A");
  // The prefix is the section name up to its underscore.
  EXPECT_STREQ(out[0].sectionPrefix, "PROGRAM");
  EXPECT_EQ(out[0].platform, 1u);
  EXPECT_EQ(out[0].language, 1033u);
  EXPECT_EQ(out[0].build, 0x0001000200030004u);
  EXPECT_STREQ(out[1].section, "PROGRAM_B");
  EXPECT_EQ(out[1].platform, 2u);
  EXPECT_EQ(out[1].build, 9u);

  // -1 means there is no buffer; an empty list with a size of 0 lists 0 without error.
  EXPECT_EQ(ListComponents(path.c_str(), nullptr, 480), -1);
  const std::string empty = WriteList(dir, "empty.ver", "");
  EXPECT_EQ(ListComponents(empty.c_str(), out, 0), 0);
}

TEST(ParseVersion4, ReadsFourNumbersInCNotation) {
  // Missing parts read as 0, so 7.1.2 packs as 7, 1, 2 and 0 in 16 bits each.
  EXPECT_EQ(ParseVersion4("7.1.2"), 0x0007000100020000u);
  EXPECT_EQ(ParseVersion4("x7"), 0u);
  // In C notation, 0x10 is hex 16 and 010 is octal 8.
  EXPECT_EQ(ParseVersion4("0x10.010"), 0x0010000800000000u);
  EXPECT_EQ(ParseVersion4("1.2.3.4"), 0x0001000200030004u);
  // 65537 keeps its low 16 bits, which is 1. Parsing stops at the first part that is not a number,
  // so 1.x.3 drops the 3.
  EXPECT_EQ(ParseVersion4("65537.1"), 0x0001000100000000u);
  EXPECT_EQ(ParseVersion4("1.x.3"), 0x0001000000000000u);
  EXPECT_EQ(ParseVersion4(""), 0u);
}

TEST(CategoryTables, NameAndNumberEachOther) {
  // Names match in any letter case; category numbers run from 1 to 5, and 0 and 6 have no name.
  EXPECT_EQ(ParseCategory("Dylib"), 5u);
  EXPECT_FALSE(ParseCategory("dlls").has_value());
  EXPECT_STREQ(*GetCategoryName(3), "engine");
  EXPECT_FALSE(GetCategoryName(0).has_value());
  EXPECT_FALSE(GetCategoryName(6).has_value());
  // Engine and component platforms use separate tables: 3 is arm64 for engines, while component
  // numbers stop before 3.
  EXPECT_STREQ(*GetEnginePlatformName(3), "arm64");
  EXPECT_FALSE(GetEnginePlatformName(4).has_value());
  EXPECT_STREQ(*GetComponentPlatformName(1), "winnt64");
  EXPECT_FALSE(GetComponentPlatformName(3).has_value());
  EXPECT_TRUE(IsModuleCategory(4));
  EXPECT_FALSE(IsModuleCategory(2));
  EXPECT_TRUE(IsComponentOrEngineCategory(3));
  EXPECT_FALSE(IsComponentOrEngineCategory(2));
}

}  // namespace
