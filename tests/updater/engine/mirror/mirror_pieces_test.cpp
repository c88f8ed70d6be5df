// The mirror's smaller pieces: display-name encoding, the list writer's level chains, duplicate files in the mirror, the upstream digest and the host's consent to the download total.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/updater/engine/mirror/mirror_fixture.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/mirror/mirror_download.h"
#include "updater/engine/mirror/mirror_ver_writer.h"
#include "updater/engine/mirror/upstream_hash.h"

namespace mirror_test {
namespace {

// Each case pairs a raw name with the text the list carries: the percent sign, control bytes, DEL
// and every byte from 0x80 become "%" plus two upper-case hex digits; other printable ASCII,
// spaces and brackets included, passes unchanged; an empty name stays empty.
TEST(EncodeDisplayName, GivesBackWhatReadersDecode) {
  struct Case {
    const char* name;
    const char* written;
  };
  const Case cases[] = {
      {"50%", "50%25"},                            // the escape character itself
      {"Tool 2.0 (x64)", "Tool 2.0 (x64)"},        // printable ASCII stays
      {"a\tb\x7F", "a%09b%7F"},                    // control characters and DEL
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr%C3%BC%C3%9Fe"},  // UTF-8 bytes from 0x80
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeDisplayName(c.name), c.written) << c.name;
}

// Builds a bare engine record for the list writer. Level 0 gets base -1, and every higher level
// gets base build - 1, so records with consecutive builds link into a chain. For example,
// Module("E1", 1, 11) gets base 10, which is the build of Module("E0", 0, 10).
_COMPONENT_INFO Module(const char* name, int32_t level, int64_t build) {
  _COMPONENT_INFO record{};
  std::strcpy(record.name, name);
  std::strcpy(record.type, "scan64");
  std::strcpy(record.file, "/m/kalv00000000.kup");
  record.category = kCategoryEngine;
  record.platform = 1;
  record.level = level;
  // Each level builds on the build below it (the builds here count up by one).
  record.base = level > 0 ? static_cast<int32_t>(build - 1) : -1;
  record.size = -1;
  record.build = build;
  return record;
}

// The records are added out of order: levels 3, 1, 0, a level -1 record and a removed level 2.
// Only E0, E1 and HEUR are written. The removed E2 opens a gap, so E3 above it is left out. E0
// still comes before E1 in the text.
TEST(MirrorVerWriter, WritesAChainUpToItsFirstGapAndRefusesOtherCategories) {
  test::TempDir dir;
  CMirrorList list;
  list.Add(Module("E3", 3, 13));
  list.Add(Module("E1", 1, 11));
  list.Add(Module("E0", 0, 10));
  list.Add(Module("HEUR", -1, 5));
  _COMPONENT_INFO removed = Module("E2", 2, 12);
  removed.flags |= kInfoRemoved;
  list.Add(removed);

  const std::string target = dir / "update.ver";
  MirrorVerWriter writer;
  writer.Open(target.c_str());
  ASSERT_EQ(writer.WriteCategory(list, kCategoryEngine), UPD_OK);
  ASSERT_EQ(writer.Commit(), UPD_OK);
  const std::string text = test::ReadFile(target);
  EXPECT_NE(SectionText(text, "E0"), "");
  EXPECT_NE(SectionText(text, "E1"), "");
  EXPECT_NE(SectionText(text, "HEUR"), "");
  EXPECT_EQ(SectionText(text, "E2"), "");
  EXPECT_EQ(SectionText(text, "E3"), "");
  EXPECT_LT(text.find("[E0]"), text.find("[E1]"));
  // Commit leaves no "update.ver.new" beside the target.
  EXPECT_FALSE(test::Exists(target + ".new"));

  // A record of another category is refused on its own by WriteEntry, with the same code as a
  // broken chain.
  _COMPONENT_INFO pico = Module("PICO", -1, 1);
  pico.category = kCategoryPico;
  writer.Open(target.c_str());
  EXPECT_EQ(writer.WriteEntry(pico), UPD_ERR_MIRROR_COPY);
}

// Unlike a gap, which only ends the chain, levels that do not link make the writer refuse the
// whole category. The old list text then stays byte for byte, and no ".new" file is left.
TEST(MirrorVerWriter, RefusesAChainWhoseLevelsDoNotLinkAndKeepsTheOldList) {
  test::TempDir dir;
  const std::string target = dir / "update.ver";
  test::WriteFile(target, "[E0]\r\nbuild=1000\r\n");
  struct Case {
    const char* what;
    int64_t builds[3];
    int32_t bases[3];
  };
  // Case one: level 1's base 1000 is not level 0's build 1100. Case two: level 2's base 1000 skips
  // level 1's build 1001. Case three: level 1 has base -1.
  const Case cases[] = {
      // The review's mirror: a new level 0 beside the old level 1.
      {"new level 0 below an old level 1", {1100, 1001, 1002}, {-1, 1000, 1001}},
      {"a level whose base is no build", {1000, 1001, 1002}, {-1, 1000, 1000}},
      {"a level without a base", {1000, 1001, 1002}, {-1, -1, 1001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMirrorList list;
    for (int32_t level = 0; level < 3; ++level) {
      _COMPONENT_INFO record = Module(("E" + std::to_string(level)).c_str(), level, c.builds[level]);
      // This replaces the base Module derived, so each case sets every link itself.
      record.base = c.bases[level];
      list.Add(record);
    }
    MirrorVerWriter writer;
    writer.Open(target.c_str());
    EXPECT_EQ(writer.WriteCategory(list, kCategoryEngine), UPD_ERR_MIRROR_COPY);
    EXPECT_EQ(test::ReadFile(target), "[E0]\r\nbuild=1000\r\n");
    EXPECT_FALSE(test::Exists(target + ".new"));
  }
}

// ENGINE0 sits in two files at builds 1001 and 1000, and the higher build (file 1) stays. HEUR0
// sits in two files at the same build 7, and the later name (file 4) stays. The losers are flagged
// kInfoRemoved rather than taken out of the list, and no notice is raised.
TEST_F(MirrorTest, OfTwoMirrorFilesOfOnePackageTheHigherBuildOrTheLaterOneStays) {
  auto write = [&](const std::string& name, const std::string& section, uint32_t build) {
    kit::ListEntry entry = kit::ModuleEntry(section, "scan64", build, 0, -1);
    test::WriteFileMakingFolders(mirrorFolder + "/" + name, kit::SignedKup(kit::KitKeys::Shared(), entry));
  };
  write("kalv00000001.kup", "ENGINE0", 1001);
  write("kalv00000002.kup", "ENGINE0", 1000);
  write("kalv00000003.kup", "HEUR0", 7);
  write("kalv00000004.kup", "HEUR0", 7);

  ASSERT_EQ(builder.ScanMirrorFolder(&mirror, updFiles.c_str()), UPD_OK);
  EXPECT_TRUE(notices.empty());
  std::vector<std::string> kept;
  for (int64_t i = 0; i < builder.List().GetCount(); ++i) {
    const _COMPONENT_INFO& r = builder.List()[i];
    // strrchr takes the name after the last slash, so this counts on every listed file path
    // holding a "/".
    if ((r.flags & kInfoRemoved) == 0) kept.emplace_back(std::strrchr(r.file, '/') + 1);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"kalv00000001.kup", "kalv00000004.kup"}));
  EXPECT_EQ(std::string(builder.TempMirrorPath()), updFiles + "tempMirror/");
  EXPECT_EQ(std::string(builder.TempMirrorPcuPath()), updFiles + "tempMirrorPCU/");
  // The test never runs EndRun, so the scanned list is cleared here.
  builder.ClearList();
}

// With the server pointed at the served root, the upstream counts as a mirror. The written UP_HASH
// is then the upstream list's own upHash, and the host is never asked with the update-hash event.
TEST_F(MirrorTest, AMirrorOfAMirrorCarriesTheUpstreamDigest) {
  Set(params.server, Url("/"));
  ASSERT_TRUE(IsMirrorUpdateUrl(&params));
  Serve(MirrorTree());
  ASSERT_EQ(Run(), UPD_OK);
  EXPECT_EQ(SectionText(MirrorList(), "UP_HASH"), "[UP_HASH]\r\nhash=" + served.main.upHash + "\r\n");
  for (uint32_t event : mirrorEvents) EXPECT_NE(event, static_cast<uint32_t>(UPD_MIRROR_EVENT_UPDATE_HASH));
}

// A 40-digit hash needs 41 chars with its terminating zero, so a length of 40 is refused. After
// the two refused calls, length holds 41. With that length the copy succeeds, and length comes
// back as 40, the digit count.
TEST_F(MirrorTest, TheUpdateDigestIsHandedOutWithinTheCallersBuffer) {
  test::WriteFileMakingFolders(handle.lastUpdVerPath, "[UP_HASH]\r\nhash=00112233445566778899AABBCCDDEEFF00112233\r\n");
  char text[41] = {};
  uint64_t length = 40;
  EXPECT_EQ(RetrieveUpdateHash(&handle, text, &length), UPD_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(RetrieveUpdateHash(&handle, nullptr, &length), UPD_ERR_ARGUMENT);
  EXPECT_EQ(length, 41u);
  ASSERT_EQ(RetrieveUpdateHash(&handle, text, &length), UPD_OK);
  EXPECT_EQ(length, 40u);
  EXPECT_STREQ(text, "00112233445566778899AABBCCDDEEFF00112233");

  test::WriteFile(handle.lastUpdVerPath, "[ENGINE0]\r\nbuild=1\r\n");
  // The INI cache is cleared so that the rewritten list, which lacks UP_HASH, is read again.
  IniCacheClear();
  EXPECT_EQ(RetrieveUpdateHash(&handle, text, &length), UPD_ERR_NO_UPDATE_HASH);
  EXPECT_EQ(length, 0u);
}

TEST_F(MirrorTest, TheHostWeighsTheWholeDownloadTotal) {
  // Two packages whose listed sizes add up to just over 4 GiB: cut to 32
  // bits the total would look like 16 bytes and pass unasked.
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 2);
  // 0x80000000 + 0x80000010 = 0x100000010. Its low 32 bits are 0x10, which is 16 bytes. The host
  // is instead shown 0xFFFFFFFF, the largest 32-bit value.
  tree.main.entries[0].size = 0x80000000;
  tree.main.entries[1].size = 0x80000010;
  Serve(tree);
  // A 1 KB threshold makes the host be asked about any real total. An answer of 0 refuses, so the
  // run ends as interrupted, with no package fetched and no list written.
  params.confirmDownloadSize = 1;
  params.confirmThresholdKB = 1;
  host.confirmAnswer = 0;

  EXPECT_EQ(Run(), UPD_ERR_INTERRUPTED_BY_USER);
  ASSERT_EQ(host.confirms.size(), 1u);
  EXPECT_EQ(host.confirms[0].totalBytes, 0xFFFFFFFFu);
  EXPECT_TRUE(KupRequests().empty());
  EXPECT_FALSE(test::Exists(mirrorFolder + "/update.ver"));
}

}  // namespace
}  // namespace mirror_test
