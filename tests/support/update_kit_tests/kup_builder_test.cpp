// Tests of the Kup builder: literal content layout, CRC and size against zlib, keys shared with the list entry, options.
#include "tests/support/update_kit/kup_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/update_tree.h"
#include "tests/support/update_kit_tests/kit_verify.h"

namespace {

using kit::KitKeys;
using kit::ListEntry;

// Every test signs and verifies with the same shared key set.
const KitKeys& Keys() { return KitKeys::Shared(); }

// crc32(0, Z_NULL, 0) gives zlib's starting value, so the result is the plain CRC-32 that a Kup's
// "crc" key must equal in decimal.
uint32_t ZlibCrc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The info text of a Kup's content: from "[update_info]" up to the marker.
std::string InfoText(const std::string& content) {
  // Returns empty when either mark is missing or out of order. The result stops before the data
  // marker.
  const size_t start = content.find("[update_info]");
  const size_t end = content.find(kit::kKupDataMarker);
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  return content.substr(start, end - start);
}

TEST(KupBuilderTest, LiteralContentHasTheLayoutByteForByte) {
  ListEntry entry = kit::ModuleEntry("ENGINE1", "scan64", 1001, 1, 1000);
  // The explicit length 12 keeps the embedded NUL: P A Y NUL L O A D 0x1A [ x ] are 12 bytes,
  // hence "filesize=12".
  entry.payload = std::string("PAY\0LOAD\x1A[x]", 12);
  const std::string crc = std::to_string(ZlibCrc(entry.payload));
  // The keys follow in ModuleEntry's order, with "name" first and "filesize" and "crc" last. The
  // marker is "[update_data]" (13 bytes), CR LF, 0x1A and NUL, 17 bytes in all, which is why its
  // length is given explicitly.
  const std::string expected = std::string(
                                   "[update_info]\r\n"
                                   "name=ENGINE1\r\n"
                                   "category=engine\r\n"
                                   "platform=x64\r\n"
                                   "type=scan64\r\n"
                                   "build=1001\r\n"
                                   "level=1\r\n"
                                   "base=1000\r\n"
                                   "filesize=12\r\n"
                                   "crc=") +
                               crc + "\r\n" + std::string("[update_data]\r\n\x1A\0", 17) + entry.payload;
  EXPECT_EQ(kit::KupContent(entry), expected);

  // The signed Kup carries exactly that content.
  const kittest::Verdict verdict = kittest::VerifyWith(Keys().root(), kit::SignedKup(Keys(), entry),
                                                       kit::UpdateSignerName());
  EXPECT_EQ(verdict.code, 0);
  EXPECT_EQ(verdict.content, expected);
}

TEST(KupBuilderTest, CrcAndFileSizeDescribeThePayload) {
  // Sizes around the edges: empty data (CRC 0), one byte, a CRC above 2^31.
  for (const std::string& payload :
       {std::string(), std::string("a"), kit::DefaultPayload("x", 5000), std::string(1, '\xFF')}) {
    ListEntry entry = kit::ModuleEntry("ENGINE0", "scan64", 1000, 0, -1);
    entry.payload = payload;
    // Reading the info text back through the INI layer checks that the reader sees exactly one
    // section, "update_info".
    const std::vector<kit::IniSection> info = kittest::ReadThroughIni(kit::KupInfoText(entry));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].name, "update_info");
    ASSERT_NE(kit::FindKey(info[0].keys, "crc"), nullptr);
    EXPECT_EQ(*kit::FindKey(info[0].keys, "crc"), std::to_string(ZlibCrc(payload)));
    EXPECT_EQ(*kit::FindKey(info[0].keys, "filesize"), std::to_string(payload.size()));
    const std::string content = kit::KupContent(entry);
    // The payload ends the content whatever bytes it holds, including NUL and 0x1A.
    EXPECT_EQ(content.substr(content.size() - payload.size()), payload);
  }
}

// A real tree is written so that "file" and "size" come from WriteKups, not from the test.
TEST(KupBuilderTest, KupKeysReadBackEqualToTheListEntrysKeys) {
  test::TempDir folder;
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 2);
  tree.main.entries.push_back(kit::ComponentEntry("PROGRAM", "x64", "1.2.3.4", "Skerry Test Program"));
  tree.main.entries.push_back(kit::ChannelEntry(kit::Channel::kContinuous, "HEUR", "heur64", 501, 500));
  tree.dll.entries = kit::EngineChain("DLL", "scan64", 1000, 1, "dll");
  kit::WriteUpdateTree(Keys(), &tree, folder.path());

  const auto check = [&](const kit::UpdateList& list, const std::string& listFolder) {
    const std::vector<kit::IniSection> sections = kittest::ReadThroughIni(test::ReadFile(listFolder + "/update.ver"));
    for (const ListEntry& entry : list.entries) {
      SCOPED_TRACE(entry.section);
      const kit::IniSection* section = kittest::FindSection(sections, entry.section);
      ASSERT_NE(section, nullptr);
      // The list section: the entry's keys, then where the Kup lies and its length.
      const std::string kup = test::ReadFile(listFolder + "/" + entry.file);
      ASSERT_FALSE(kup.empty()) << entry.file;
      kit::KeyValues listKeys = entry.keys;
      listKeys.emplace_back("file", entry.file);
      // The list's "size" must equal the length of the Kup actually written, which is the signed
      // file, not the payload.
      listKeys.emplace_back("size", std::to_string(kup.size()));
      EXPECT_EQ(section->keys, listKeys);

      // The Kup: signed, and its info section holds the same keys with its
      // name, data size and CRC around them.
      const kittest::Verdict verdict = kittest::VerifyWith(Keys().root(), kup, kit::UpdateSignerName());
      ASSERT_EQ(verdict.code, 0);
      // The info text is taken from the verified content, so the signature wrapper around it
      // cannot be mistaken for keys.
      const std::vector<kit::IniSection> info = kittest::ReadThroughIni(InfoText(verdict.content));
      ASSERT_EQ(info.size(), 1u);
      kit::KeyValues kupKeys = {{"name", entry.section}};
      kupKeys.insert(kupKeys.end(), entry.keys.begin(), entry.keys.end());
      kupKeys.emplace_back("filesize", std::to_string(entry.payload.size()));
      kupKeys.emplace_back("crc", std::to_string(ZlibCrc(entry.payload)));
      EXPECT_EQ(info[0].keys, kupKeys);
      const std::string marker = kit::kKupDataMarker;
      EXPECT_EQ(verdict.content.substr(verdict.content.find(marker) + marker.size()), entry.payload);
    }
  };
  check(tree.main, folder.path());
  check(tree.dll, folder / "dll");
  // entries[2] is PROGRAM_x64, after ENGINE0 and ENGINE1, so it goes to "pcu/". The dll list's
  // DLL0 gets its kind as a second extension.
  EXPECT_EQ(tree.main.entries[0].file, "kups/engine0.kup");
  EXPECT_EQ(tree.main.entries[2].file, "pcu/program_x64.kup");
  EXPECT_EQ(tree.dll.entries[0].file, "dll0.dll.kup");
}

TEST(KupBuilderTest, OptionsDamageOnlyWhatTheyName) {
  const ListEntry plain = kit::ModuleEntry("ENGINE0", "scan64", 1000, 0, -1);
  const std::string plainInfo = kit::KupInfoText(plain);

  ListEntry changed = plain;
  // A key that already exists is replaced in place, and an unknown one is appended. The expected
  // text edits the plain info text: "build=1000" (10 characters) becomes "build=999", and
  // everything from "crc=" on is replaced, since "crc" is its last line.
  changed.kup.changed = {{"build", "999"}, {"crc", "1"}, {"extra", "x"}};
  std::string expected = plainInfo;
  expected.replace(expected.find("build=1000"), 10, "build=999");
  expected.replace(expected.find("crc="), expected.size() - expected.find("crc="), "crc=1\r\nextra=x\r\n");
  EXPECT_EQ(kit::KupInfoText(changed), expected);

  for (const char* key : {"name", "type", "filesize", "crc"}) {
    SCOPED_TRACE(key);
    ListEntry omitted = plain;
    // Each omitted key removes exactly that one key and nothing else.
    omitted.kup.omitted = {key};
    const std::vector<kit::IniSection> info = kittest::ReadThroughIni(kit::KupInfoText(omitted));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(kit::FindKey(info[0].keys, key), nullptr);
    EXPECT_EQ(info[0].keys.size(), kittest::ReadThroughIni(plainInfo)[0].keys.size() - 1);
  }

  ListEntry noNul = plain;
  noNul.kup.marker = kit::MarkerDamage::kNoNul;
  const std::string noNulContent = kit::KupContent(noNul);
  // Without its NUL the marker no longer matches kKupDataMarker, but the CR LF and 0x1A in front
  // of the data are still present.
  EXPECT_EQ(noNulContent.find(kit::kKupDataMarker), std::string::npos);
  EXPECT_NE(noNulContent.find("[update_data]\r\n\x1Ax"), std::string::npos);

  ListEntry misspelt = plain;
  misspelt.kup.marker = kit::MarkerDamage::kMisspelt;
  const std::string misspeltContent = kit::KupContent(misspelt);
  EXPECT_EQ(misspeltContent.find("[update_data]"), std::string::npos);
  // The misspelt marker keeps the full 17-byte shape, NUL included, and differs only in its name.
  EXPECT_NE(misspeltContent.find(std::string("[update_dat4]\r\n\x1A\0", 17)), std::string::npos);

  // Padding: the info text starts beyond the first 64 KiB of the signed file,
  // and the rest of the content is unchanged.
  ListEntry padded = plain;
  padded.kup.infoPast64KiB = true;
  const std::string kup = kit::SignedKup(Keys(), padded);
  // The signed file's "[update_info]" lies beyond the first 65536 bytes.
  EXPECT_GT(kup.find("[update_info]"), size_t{65536});
  const kittest::Verdict verdict = kittest::VerifyWith(Keys().root(), kup, kit::UpdateSignerName());
  EXPECT_EQ(verdict.code, 0);
  const std::string content = kit::KupContent(plain);
  ASSERT_GE(verdict.content.size(), content.size());
  EXPECT_EQ(verdict.content.substr(verdict.content.size() - content.size()), content);
  // The first byte that is not CR or LF is where the unpadded content begins, so the padding
  // consists only of line breaks.
  EXPECT_EQ(verdict.content.find_first_not_of("\r\n"), verdict.content.size() - content.size());
}

TEST(KupBuilderTest, SigningOptionsTravelWithTheEntry) {
  ListEntry entry = kit::ModuleEntry("ENGINE0", "scan64", 1000, 0, -1);
  entry.signing.rogueRoot = true;
  EXPECT_EQ(kittest::VerifyWith(Keys().root(), kit::SignedKup(Keys(), entry), kit::UpdateSignerName()).code, 2);
  // The options are reset between cases so that each expected code comes from a single option.
  entry.signing = {};
  entry.signing.flipContentByte = true;
  EXPECT_EQ(kittest::VerifyWith(Keys().root(), kit::SignedKup(Keys(), entry), kit::UpdateSignerName()).code, 3);
}

}  // namespace
