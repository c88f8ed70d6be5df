// Tests of the update-list writer and the tree generator: sections in order, level chains, HOSTS, signed lists, the writer program.
#include "tests/support/update_kit/update_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/pgp/pgp_certifier.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/run_program.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit_tests/http_get.h"
#include "tests/support/update_kit_tests/kit_verify.h"

namespace {

using kit::KitKeys;

const KitKeys& Keys() { return KitKeys::Shared(); }

std::vector<std::string> Names(const std::vector<kit::IniSection>& sections) {
  std::vector<std::string> names;
  for (const kit::IniSection& section : sections) names.push_back(section.name);
  return names;
}

std::string Value(const kit::IniSection* section, const std::string& key) {
  if (section == nullptr) return "<no section>";
  const std::string* value = kit::FindKey(section->keys, key);
  return value != nullptr ? *value : "<missing>";
}

// Every line ends with CR LF, and there is no other line break.
bool HasCrLfLines(const std::string& text) {
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return true;
}

TEST(UpdateTreeTest, GeneratedListReadsBackInOrderWithChainsAndRunningServers) {
  test::TempDir folder;
  test::HttpTestPeer first;
  test::HttpTestPeer second;
  first.SetDefault(test::ServeFolder(folder.path()));
  second.SetDefault(test::ServeFolder(folder.path()));
  const std::string firstUrl = "http://127.0.0.1:" + std::to_string(first.port()) + "/";
  const std::string secondUrl = "http://127.0.0.1:" + std::to_string(second.port()) + "/";

  kit::UpdateTree tree = kit::StandardTree({{firstUrl, 3}, {secondUrl, 1}});
  kit::WriteUpdateTree(Keys(), &tree, folder.path());

  // The second server hands out the list the tree holds.
  const kittest::HttpReply served = kittest::HttpGet(second.port(), "/update.ver");
  ASSERT_EQ(served.status, 200);
  const std::string text = served.body;
  EXPECT_EQ(text, test::ReadFile(folder / "update.ver"));
  EXPECT_TRUE(HasCrLfLines(text));

  const std::vector<kit::IniSection> sections = kittest::ReadThroughIni(text);
  EXPECT_EQ(Names(sections), (std::vector<std::string>{"SETUP", "HOSTS", "ENGINE0", "ENGINE1", "ENGINE2",
                                                       "CONTINUOUS_HEUR", "PRELIMINARY_ENGINE", "REVERSE_ENGINE",
                                                       "PROGRAM_x64", "PICO_SCAN", "RULES0", "UP_HASH"}));
  EXPECT_EQ(Value(kittest::FindSection(sections, "HOSTS"), "Other"),
            "3@http://127.0.0.1:" + std::to_string(first.port()) + "/, http://127.0.0.1:" +
                std::to_string(second.port()) + "/");
  EXPECT_EQ(Value(kittest::FindSection(sections, "SETUP"), "UpdateProb"), "100");
  EXPECT_EQ(Value(kittest::FindSection(sections, "UP_HASH"), "hash").size(), 40u);

  // Levels 0, 1, 2 of one type, each based on the build before.
  const kit::IniSection* level0 = kittest::FindSection(sections, "ENGINE0");
  const kit::IniSection* level1 = kittest::FindSection(sections, "ENGINE1");
  const kit::IniSection* level2 = kittest::FindSection(sections, "ENGINE2");
  EXPECT_EQ(Value(level0, "level"), "0");
  EXPECT_EQ(Value(level0, "base"), "<missing>");
  EXPECT_EQ(Value(level1, "level"), "1");
  EXPECT_EQ(Value(level1, "base"), Value(level0, "build"));
  EXPECT_EQ(Value(level2, "level"), "2");
  EXPECT_EQ(Value(level2, "base"), Value(level1, "build"));
  for (const kit::IniSection* level : {level0, level1, level2}) {
    EXPECT_EQ(Value(level, "type"), "scan64");
    EXPECT_EQ(Value(level, "category"), "engine");
    EXPECT_EQ(Value(level, "platform"), "x64");
  }
  EXPECT_EQ(Value(kittest::FindSection(sections, "CONTINUOUS_HEUR"), "level"), "<missing>");
  EXPECT_EQ(Value(kittest::FindSection(sections, "PROGRAM_x64"), "display_name"), "Skerry%20Test%20Program");

  // The fragment reference, and the fragment with the whole section.
  EXPECT_EQ(kittest::FindSection(sections, "RULES0")->keys,
            (kit::KeyValues{{"ver", "update_rules.ver"}}));
  const std::string fragmentText = test::ReadFile(folder / "update_rules.ver");
  EXPECT_TRUE(HasCrLfLines(fragmentText));
  const std::vector<kit::IniSection> fragment = kittest::ReadThroughIni(fragmentText);
  ASSERT_EQ(Names(fragment), std::vector<std::string>{"RULES0"});
  EXPECT_EQ(Value(&fragment[0], "type"), "rules64");
  EXPECT_EQ(Value(&fragment[0], "file"), "kups/rules0.kup");
  EXPECT_EQ(Value(&fragment[0], "size"), std::to_string(test::ReadFile(folder / "kups/rules0.kup").size()));

  // The signed list carries "update.ver" byte for byte.
  const kittest::Verdict verdict =
      kittest::VerifyWith(Keys().root(), test::ReadFile(folder / "update.ver.signed"), kit::UpdateSignerName());
  EXPECT_EQ(verdict.code, 0);
  EXPECT_EQ(verdict.content, text);
}

TEST(UpdateListTest, EveryKindOfSectionIsWrittenInItsPlace) {
  kit::UpdateList list;
  list.setup = {{"SETUP", {{"UpdateProb", "50"}, {"UpdateMaxDelay", "3600"}}},
                {"PRELIMINARY", {{"UpdateProb", "10"}}}};
  list.links = {{"beta-1", "updates/beta/"}, {"Other", "updates/"}};
  list.servers = {{"http://a.example/", 2}, {"http://b.example/", 1}};
  list.ver = "auto";
  list.lb = true;
  list.entries = {kit::ChannelEntry(kit::Channel::kReverse, "ENGINE", "scan64", 999, 1000)};
  list.entries[0].file = "kups/reverse_engine.kup";
  list.entries[0].size = 1234;
  list.upHash = "00112233445566778899AABBCCDDEEFF00112233";
  EXPECT_EQ(kit::WriteUpdateList(list),
            "[SETUP]\r\nUpdateProb=50\r\nUpdateMaxDelay=3600\r\n"
            "[PRELIMINARY]\r\nUpdateProb=10\r\n"
            "[LINKS]\r\nbeta-1=updates/beta/\r\nOther=updates/\r\n"
            "[SERVERS]\r\nlist=2@http://a.example/, http://b.example/\r\n"
            "[VER]\r\nver=auto\r\n"
            "[LB]\r\n"
            "[REVERSE_ENGINE]\r\ncategory=engine\r\nplatform=x64\r\ntype=scan64\r\nbuild=999\r\nbase=1000\r\n"
            "file=kups/reverse_engine.kup\r\nsize=1234\r\n"
            "[UP_HASH]\r\nhash=00112233445566778899AABBCCDDEEFF00112233\r\n");
  // The INI layer sees the empty "LB" section too.
  EXPECT_EQ(Names(kittest::ReadThroughIni(kit::WriteUpdateList(list))),
            (std::vector<std::string>{"SETUP", "PRELIMINARY", "LINKS", "SERVERS", "VER", "LB", "REVERSE_ENGINE",
                                      "UP_HASH"}));
}

TEST(UpdateListTest, EntryRecordsCarryTheirKeys) {
  const kit::ListEntry component = kit::ComponentEntry("PROGRAM", "x64", "1.2.40000.5", "A & B");
  EXPECT_EQ(component.section, "PROGRAM_x64");
  EXPECT_EQ(component.keys, (kit::KeyValues{{"category", "component"},
                                            {"platform", "winnt64"},
                                            {"version", "1.2.40000.5"},
                                            {"display_name", "A%20%26%20B"}}));
  const kit::ListEntry pico = kit::PicoEntry("PICO_SCAN", "scan64", 17, 5, 3600);
  EXPECT_FALSE(pico.hasKup);
  EXPECT_EQ(pico.keys, (kit::KeyValues{{"category", "pico"},
                                       {"type", "scan64"},
                                       {"id", "17"},
                                       {"base", "5"},
                                       {"interval", "3600"},
                                       {"file", "pico/17"}}));
  EXPECT_EQ(kit::ChannelEntry(kit::Channel::kContinuous, "HEUR", "heur64", 501, 500).section, "CONTINUOUS_HEUR");
  EXPECT_EQ(kit::ChannelEntry(kit::Channel::kPreliminary, "X", "t64", 2, 1).section, "PRELIMINARY_X");
  const std::vector<kit::ListEntry> chain = kit::EngineChain("DYLIB", "scan64", 4294967294u, 2, "dylib", "arm64");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].keys, (kit::KeyValues{{"category", "dylib"},
                                           {"platform", "arm64"},
                                           {"type", "scan64"},
                                           {"build", "4294967295"},
                                           {"level", "1"},
                                           {"base", "4294967294"}}));
  // Different sections get different data.
  EXPECT_NE(chain[0].payload, chain[1].payload);
}

TEST(UpdateTreeTest, TreeHoldsTheOtherListsPicoFilesAndMetadata) {
  test::TempDir folder;
  kit::UpdateTree tree = kit::StandardTree({});
  kit::Metadata3File withMark;
  withMark.appId = "com.vorn.skerry.marked";
  withMark.json = "{\"x\":1}";
  withMark.byteOrderMark = true;
  tree.metadata.push_back(withMark);
  kit::WriteUpdateTree(Keys(), &tree, folder.path());

  for (const char* kind : {"dll", "dylib"}) {
    SCOPED_TRACE(kind);
    const std::string list = test::ReadFile(folder / (std::string(kind) + "/update.ver"));
    const std::vector<kit::IniSection> sections = kittest::ReadThroughIni(list);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(Value(&sections[0], "category"), kind);
    EXPECT_EQ(Value(&sections[1], "base"), Value(&sections[0], "build"));
    const std::string kup = test::ReadFile(folder / (std::string(kind) + "/" + Value(&sections[0], "file")));
    EXPECT_EQ(std::to_string(kup.size()), Value(&sections[0], "size"));
    EXPECT_EQ(Value(&sections[0], "file"), std::string(kind) + "0." + kind + ".kup");
    EXPECT_EQ(kittest::VerifyWith(Keys().root(), kup, kit::UpdateSignerName()).code, 0);
    EXPECT_EQ(kittest::VerifyWith(Keys().root(), test::ReadFile(folder / (std::string(kind) + "/update.ver.signed")),
                                  kit::UpdateSignerName())
                  .content,
              list);
  }

  EXPECT_EQ(test::ReadFile(folder / "pico/17/5.pic"), tree.pico[0].content);
  EXPECT_EQ(test::ReadFile(folder / "pico/17/6.pic"), tree.pico[1].content);
  EXPECT_FALSE(test::Exists(folder / "kups/pico_scan.kup"));

  // metadata3: under the repository base, app id dots as folders, signed
  // for the repository name, the byte-order mark inside the signed content.
  EXPECT_EQ(kit::Metadata3Path("com.vorn.skerry.test"), "com/vorn/skerry/test/metadata3");
  const std::string plain = test::ReadFile(folder / "repository/v1/com/vorn/skerry/test/metadata3");
  const kittest::Verdict plainVerdict = kittest::VerifyWith(Keys().root(), plain, kit::RepositorySignerName());
  EXPECT_EQ(plainVerdict.code, 0);
  EXPECT_EQ(plainVerdict.content, tree.metadata[0].json);
  EXPECT_EQ(kittest::VerifyWith(Keys().root(), plain, kit::UpdateSignerName()).code, 20);
  const kittest::Verdict marked = kittest::VerifyWith(
      Keys().root(), test::ReadFile(folder / "repository/v1/com/vorn/skerry/marked/metadata3"),
      kit::RepositorySignerName());
  EXPECT_EQ(marked.code, 0);
  EXPECT_EQ(marked.content, "\xEF\xBB\xBF{\"x\":1}");
}

TEST(UpdateTreeTest, PlainOrSignedListsAlone) {
  for (const bool signedOnly : {false, true}) {
    test::TempDir folder;
    kit::UpdateTree tree;
    tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 1);
    tree.writePlain = !signedOnly;
    tree.writeSigned = signedOnly;
    kit::WriteUpdateTree(Keys(), &tree, folder.path());
    EXPECT_EQ(test::Exists(folder / "update.ver"), !signedOnly);
    EXPECT_EQ(test::Exists(folder / "update.ver.signed"), signedOnly);
    EXPECT_FALSE(test::Exists(folder / "dll"));
  }
}

TEST(UpdateTreeWriterTest, WritesATreeWithFreshKeysAndTheRootKeyFile) {
  test::TempDir folder;
  const std::string out = folder / "out";
  const test::ProgramResult result = test::RunProgram(
      UPDATE_TREE_WRITER_PATH, {"--out", out, "--server", "http://127.0.0.1:8080/@3", "--server",
                                "http://127.0.0.1:8081/"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "tree " + out + "/tree\ncertifier-key " + out + "/keys/certifier.pgp\n");

  // Fresh keys: not the build's.
  PgpCertifier certifier;
  ASSERT_EQ(certifier.LoadFile((out + "/keys/certifier.pgp").c_str()), 0) << certifier.ErrorText();
  const std::string list = test::ReadFile(out + "/tree/update.ver");
  EXPECT_NE(list.find("Other=3@http://127.0.0.1:8080/, http://127.0.0.1:8081/\r\n"), std::string::npos);
  const std::string signedList = test::ReadFile(out + "/tree/update.ver.signed");
  const kittest::Verdict verdict = kittest::VerifyWith(certifier, signedList, kit::UpdateSignerName());
  EXPECT_EQ(verdict.code, 0);
  EXPECT_EQ(verdict.content, list);
  EXPECT_EQ(kittest::VerifyWith(Keys().root(), signedList, kit::UpdateSignerName()).code, 2);
  EXPECT_TRUE(test::Exists(out + "/tree/kups/engine0.kup"));
  EXPECT_TRUE(test::Exists(out + "/tree/dll/update.ver.signed"));
  EXPECT_TRUE(test::Exists(out + "/tree/repository/v1/com/vorn/skerry/test/metadata3"));

  // Bad command lines are refused.
  EXPECT_EQ(test::RunProgram(UPDATE_TREE_WRITER_PATH, {}).exitCode, 2);
  EXPECT_EQ(test::RunProgram(UPDATE_TREE_WRITER_PATH, {"--out", out, "--plain-only", "--signed-only"}).exitCode, 2);
}

}  // namespace
