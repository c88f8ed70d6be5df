// Tests of Kup package information: reading the embedded description and payload in its three modes, the signature, forged blocks outside the signed content, and folder scans into module lists.
#include "updater/engine/lists/kup_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/text/crc32.h"
#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

using kuptest::KitTrust;
using kuptest::WriteKup;

kit::ListEntry Engine(const std::string& section = "ENGINE1", uint32_t build = 1001) {
  kit::ListEntry entry = kit::ModuleEntry(section, "scan64", build, 0, -1);
  entry.payload = kit::DefaultPayload(section, 300);
  return entry;
}

// Temporary info files left in the test's TMPDIR.
int InfoFilesLeft(const KitTrust& trust) { return CountFolderFiles(trust.temp().path().c_str(), "QSFX*"); }

struct ReadOutcome {
  int32_t result;
  std::string info;  // the info file's text (handed out)
  std::string data;  // what the data target received
};

ReadOutcome Read(const std::string& kup, const std::string& target, bool skipSignature) {
  ReadOutcome out{};
  char info[4096];
  std::strcpy(info, "stale");
  out.result = ReadKupUpdateInfo(kup.c_str(), target.c_str(), info, sizeof info, skipSignature);
  if (out.result == 0) {
    out.info = test::ReadFile(info);
    IniCacheDrop(info);
    (void)std::remove(info);
  } else {
    EXPECT_STREQ(info, "") << "a failed read hands out no info file";
  }
  out.data = test::ReadFile(target);
  return out;
}

TEST(ReadKupUpdateInfo, TableOfKupsInTheFullModes) {
  KitTrust trust;
  test::TempDir dir;

  struct Case {
    const char* what;
    kit::ListEntry entry;
    int32_t checked;  // with the signature checked
    int32_t skipped;  // with the check skipped
  };
  std::vector<Case> cases;
  cases.push_back({"valid", Engine(), 0, 0});
  {
    Case c{"marker followed by a byte other than NUL", Engine(), kKupErrContent, kKupErrContent};
    c.entry.kup.marker = kit::MarkerDamage::kNoNul;
    cases.push_back(c);
  }
  {
    Case c{"misspelt marker", Engine(), kKupErrContent, kKupErrContent};
    c.entry.kup.marker = kit::MarkerDamage::kMisspelt;
    cases.push_back(c);
  }
  {
    Case c{"filesize beyond the end", Engine(), kKupErrContent, kKupErrContent};
    c.entry.kup.changed = {{"filesize", "301"}};
    cases.push_back(c);
  }
  {
    Case c{"filesize near 4 GiB", Engine(), kKupErrContent, kKupErrContent};
    c.entry.kup.changed = {{"filesize", "4294967295"}};
    cases.push_back(c);
  }
  {
    Case c{"no crc and empty data", Engine(), kKupErrContent, kKupErrContent};
    c.entry.payload.clear();
    c.entry.kup.omitted = {"crc"};
    cases.push_back(c);
  }
  {
    Case c{"wrong crc", Engine(), kKupErrContent, kKupErrContent};
    c.entry.kup.changed = {{"crc", "12345"}};
    cases.push_back(c);
  }
  {
    Case c{"good crc, key certified by an untrusted root", Engine(), kKupErrSignature, 0};
    c.entry.signing.rogueRoot = true;
    cases.push_back(c);
  }
  {
    Case c{"good crc, signer name one character short", Engine(), kKupErrSignature, 0};
    c.entry.signing.signer = kit::Signer::kShortName;
    cases.push_back(c);
  }
  {
    Case c{"info text past 64 KiB", Engine(), 0, 0};
    c.entry.kup.infoPast64KiB = true;
    cases.push_back(c);
  }

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kup = dir / ("k" + std::to_string(n++) + ".kup");
    WriteKup(kup, c.entry);
    const std::string target = kup + ".data";
    for (bool skip : {false, true}) {
      SCOPED_TRACE(skip ? "check skipped" : "check made");
      (void)std::remove(target.c_str());
      const ReadOutcome out = Read(kup, target, skip);
      const int32_t expected = skip ? c.skipped : c.checked;
      EXPECT_EQ(out.result, expected);
      if (expected == 0) {
        EXPECT_EQ(out.data, c.entry.payload);
        EXPECT_EQ(out.info, kit::KupInfoText(c.entry));
      } else {
        EXPECT_FALSE(test::Exists(target)) << "nothing is written for a bad Kup";
      }
      // The check-only mode decides alike and writes nothing.
      EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), kKupCheckOnly, nullptr, 0, skip), expected);
    }
  }
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

TEST(ReadKupUpdateInfo, DescriptionOnlyLooksAtTheFirst64KiB) {
  KitTrust trust;
  test::TempDir dir;
  kit::ListEntry near = Engine();
  kit::ListEntry far = Engine();
  far.kup.infoPast64KiB = true;
  kit::ListEntry badCrc = Engine();
  badCrc.kup.changed = {{"crc", "1"}};
  kit::ListEntry rogue = Engine();
  rogue.signing.rogueRoot = true;
  WriteKup(dir / "near.kup", near);
  WriteKup(dir / "far.kup", far);
  WriteKup(dir / "crc.kup", badCrc);
  WriteKup(dir / "rogue.kup", rogue);

  char info[4096] = "stale";
  ASSERT_EQ(ReadKupUpdateInfo((dir / "near.kup").c_str(), nullptr, info, sizeof info, false), 0);
  EXPECT_EQ(test::ReadFile(info), kit::KupInfoText(near));
  EXPECT_EQ(IniProfileGetInt("update_info", "build", 0, info), 1001);
  IniCacheDrop(info);
  (void)std::remove(info);

  EXPECT_EQ(ReadKupUpdateInfo((dir / "far.kup").c_str(), nullptr, info, sizeof info, false), kKupErrContent);
  EXPECT_EQ(ReadKupUpdateInfo((dir / "far.kup").c_str(), kKupCheckOnly, nullptr, 0, false), 0);
  // Neither the CRC nor the signature is looked at here.
  EXPECT_EQ(ReadKupUpdateInfo((dir / "crc.kup").c_str(), nullptr, nullptr, 0, false), 0);
  EXPECT_EQ(ReadKupUpdateInfo((dir / "rogue.kup").c_str(), nullptr, nullptr, 0, false), 0);
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

TEST(ReadKupUpdateInfo, FilesTooShortForTheMarkersAreRefusedInEveryMode) {
  KitTrust trust;
  test::TempDir dir;
  const std::string content = kit::KupContent(Engine());
  // 0 bytes, the info header alone, and 17 bytes (header and part of a line).
  for (size_t length : {size_t{0}, size_t{13}, size_t{17}}) {
    SCOPED_TRACE(length);
    const std::string kup = dir / ("short" + std::to_string(length) + ".kup");
    test::WriteFile(kup, content.substr(0, length));
    EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), kKupCheckOnly, nullptr, 0, true), kKupErrContent);
    EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), nullptr, nullptr, 0, true), kKupErrContent);
    EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), kKupCheckOnly, nullptr, 0, false), kKupErrSignature);
  }
  EXPECT_EQ(ReadKupUpdateInfo((dir / "missing.kup").c_str(), kKupCheckOnly, nullptr, 0, true), kKupErrOpen);
}

TEST(ReadKupUpdateInfo, UnsignedContentCutAtEveryLengthIsValidOnlyWhole) {
  KitTrust trust;
  test::TempDir dir;
  kit::ListEntry entry = Engine();
  entry.payload = std::string("PAY\0LOAD\x1A", 9);
  const std::string content = kit::KupContent(entry);
  const std::string kup = dir / "cut.kup";
  for (size_t length = 0; length <= content.size(); ++length) {
    test::WriteFile(kup, content.substr(0, length));
    const int32_t expected = length == content.size() ? 0 : kKupErrContent;
    ASSERT_EQ(ReadKupUpdateInfo(kup.c_str(), kKupCheckOnly, nullptr, 0, true), expected) << length;
  }
  // Trailing bytes behind the payload belong to the enclosing message.
  test::WriteFile(kup, content + "trailer");
  EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), kKupCheckOnly, nullptr, 0, true), 0);
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

TEST(ReadKupUpdateInfo, WriteFailuresAreReportedAndLeaveNoTarget) {
  KitTrust trust;
  test::TempDir dir;
  const kit::ListEntry entry = Engine();
  const std::string kup = dir / "good.kup";
  WriteKup(kup, entry);

  // A target whose parent is a regular file cannot be created.
  const std::string blocked = kup + "/data";
  EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), blocked.c_str(), nullptr, 0, false), kKupErrCreate);

  // A target that cannot grow past 200 bytes: a short write, and the half
  // written target is gone.
  const std::string target = dir / "limited.data";
  const int status = test::RunWithFileSizeLimit(200, [&] {
    return ReadKupUpdateInfo(kup.c_str(), target.c_str(), nullptr, 0, false) == kKupErrWrite ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(test::Exists(target));

  // A temporary folder that is a regular file: no info file can be made.
  {
    test::ScopedEnv tmp("TMPDIR", kup.c_str());
    EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), kKupCheckOnly, nullptr, 0, false), kKupErrTempName);
  }
  // A handed-out name must fit the caller's buffer whole.
  char tiny[8] = "x";
  EXPECT_EQ(ReadKupUpdateInfo(kup.c_str(), nullptr, tiny, sizeof tiny, false), kKupErrTempName);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

// A valid signature over one content, and a second "[update_info] ...
// [update_data]" block with its own size and CRC planted outside it.
TEST(ReadKupUpdateInfo, ForgedBlocksOutsideTheSignedContentAreNeverUsed) {
  KitTrust trust;
  test::TempDir dir;
  kit::ListEntry forged = kit::ModuleEntry("ENGINE1", "scan64", 6666, 0, -1);
  forged.payload = "EVIL PAYLOAD";
  const std::string forgedBlock = kit::KupContent(forged);
  ASSERT_LT(forgedBlock.size(), 256u) << "the literal name holds at most 255 bytes";

  for (kit::ForgedPlace place : {kit::ForgedPlace::kLiteralName, kit::ForgedPlace::kKeyCertificate}) {
    SCOPED_TRACE(place == kit::ForgedPlace::kLiteralName ? "literal name" : "key certificate");
    kit::ListEntry signedEntry = Engine("ENGINE1", 1001);
    signedEntry.signing.forgedBlock = forgedBlock;
    signedEntry.signing.forgedPlace = place;
    const std::string kup = dir / "forged.kup";
    const std::string bytes = WriteKup(kup, signedEntry);
    ASSERT_LT(bytes.find("EVIL PAYLOAD"), bytes.find(signedEntry.payload)) << "the forgery comes first in the file";

    const ReadOutcome out = Read(kup, dir / "forged.data", false);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.data, signedEntry.payload);
    EXPECT_EQ(out.info, kit::KupInfoText(signedEntry));

    // The folder scan describes the package by its signed content too.
    CLocalList list;
    ASSERT_EQ(AddKupFilesFromFolder(dir.path().c_str(), &list, 0, 0, false, false, "*.kup", false), 1);
    EXPECT_EQ(list[0].build, 1001);

    // Unchecked reads search the whole file (nothing read so is placed or
    // installed without a full check): there the forgery is what they see.
    EXPECT_EQ(Read(kup, dir / "unchecked.data", true).data, "EVIL PAYLOAD");
  }
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

// The peak resident memory this process reached while `work` ran, above what
// it held when it began (the kernel's high-water mark, reset first).
int64_t PeakResidentGrowthKiB(const std::function<void()>& work) {
  auto status = [](const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
    }
    return -1LL;
  };
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = status("VmRSS:");
  work();
  return status("VmHWM:") - before;
}

// The check reads the package as a stream: a 32 MiB Kup is checked, and its
// payload extracted, with a few MiB of memory at most (read whole it took its
// own size and more).
TEST(ReadKupUpdateInfo, PeakMemoryDoesNotGrowWithThePackage) {
  KitTrust trust;
  test::TempDir dir;
  const std::string kup = dir / "large.kup";
  {
    kit::ListEntry entry = Engine();
    entry.payload = kit::DefaultPayload("ENGINE1", 32u << 20);
    WriteKup(kup, entry);
  }
  const std::string target = dir / "large.data";
  for (const char* mode : {"check only", "extract"}) {
    SCOPED_TRACE(mode);
    const char* to = std::strcmp(mode, "extract") == 0 ? target.c_str() : kKupCheckOnly;
    int32_t result = -1;
    const int64_t grewKiB = PeakResidentGrowthKiB([&] { result = ReadKupUpdateInfo(kup.c_str(), to, nullptr, 0, false); });
    EXPECT_EQ(result, 0);
    EXPECT_GE(grewKiB, 0) << "the process status could not be read";
    EXPECT_LT(grewKiB, 8 * 1024) << "peak memory grew with the package";
  }
  EXPECT_EQ(std::filesystem::file_size(target), uint64_t{32} << 20);
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

std::unique_ptr<_COMPONENT_INFO> Filler(const char* name) {
  auto r = std::make_unique<_COMPONENT_INFO>();
  StrCopy(r->name, sizeof r->name, name);
  r->category = kCategoryEngine;
  return r;
}

TEST(AddKupFilesFromFolder, OverwritesFromTheStartIndexAndDeletesOnlyBadContent) {
  KitTrust trust;
  test::TempDir dir;
  kit::ListEntry first = Engine("ENGINE1", 1001);
  kit::ListEntry second = Engine("ENGINE2", 1002);
  second.kup.changed = {{"size", "4242"}};
  const std::string firstBytes = WriteKup(dir / "a.kup", first);
  WriteKup(dir / "b.kup", second);
  kit::ListEntry badCrc = Engine("BAD", 1);
  badCrc.kup.changed = {{"crc", "7"}};
  WriteKup(dir / "c.kup", badCrc);
  kit::ListEntry noCategory = Engine("NOCAT", 1);
  noCategory.kup.omitted = {"category"};
  WriteKup(dir / "d.kup", noCategory);
  test::WriteFile(dir / "notes.txt", "not a Kup");
  test::WriteFileMakingFolders(dir / "folder.kup/inner", "a folder is skipped");

  CLocalList list;
  for (const char* name : {"f0", "f1", "f2", "f3", "f4"}) list.Add(*Filler(name));

  // The temporary folder is a regular file: no Kup can be read, and none is
  // condemned for it.
  {
    test::ScopedEnv tmp("TMPDIR", (dir / "notes.txt").c_str());
    EXPECT_EQ(AddKupFilesFromFolder(dir.path().c_str(), &list, 0, 0x201, false, false, "*.kup", true), 0);
    for (const char* name : {"a.kup", "b.kup", "c.kup", "d.kup"}) EXPECT_TRUE(test::Exists(dir / name)) << name;
  }

  EXPECT_EQ(AddKupFilesFromFolder(dir.path().c_str(), &list, 0, 0x201, false, false, "*.kup", true), 2);
  ASSERT_EQ(list.GetCount(), 5);
  EXPECT_STREQ(list[0].name, "ENGINE1");
  EXPECT_STREQ(list[1].name, "ENGINE2");
  EXPECT_STREQ(list[2].name, "f2");
  EXPECT_EQ(list[0].size, static_cast<int32_t>(firstBytes.size())) << "no \"size\": the file's size";
  EXPECT_EQ(list[1].size, 4242);
  EXPECT_EQ(list[0].flags & 0x201u, 0x201u);
  EXPECT_STREQ(list[0].file, (dir / "a.kup").c_str());
  EXPECT_FALSE(test::Exists(dir / "c.kup")) << "bad CRC";
  EXPECT_FALSE(test::Exists(dir / "d.kup")) << "a section the record reader refuses";
  EXPECT_TRUE(test::Exists(dir / "notes.txt"));

  // Past the end the list grows; equal records are skipped when asked.
  EXPECT_EQ(AddKupFilesFromFolder(dir.path().c_str(), &list, 7, 0, false, true, "*.kup", true), 0);
  EXPECT_EQ(AddKupFilesFromFolder(dir.path().c_str(), &list, 7, 0, false, false, "a.kup", true), 1);
  ASSERT_EQ(list.GetCount(), 8);
  EXPECT_STREQ(list[5].name, "");
  EXPECT_STREQ(list[7].name, "ENGINE1");
  EXPECT_EQ(AddKupFilesFromFolder((dir / "missing").c_str(), &list, 0, 0, false, false, "*.kup", true), 0);
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

// Kups are checked several at a time: across many batches the records still
// come in the folder's order, and exactly the bad ones go.
TEST(AddKupFilesFromFolder, ManyKupsKeepTheFolderOrderAndOnlyBadOnesGo) {
  KitTrust trust;
  test::TempDir dir;
  constexpr int kCount = 53;  // more than three batches, the last one short
  std::vector<std::string> good;
  for (int i = 0; i < kCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%02d.kup", i);
    kit::ListEntry entry = Engine("ENGINE" + std::to_string(i), 1000 + i);
    entry.payload = kit::DefaultPayload(entry.section, 300 + 4099 * i);
    if (i % 7 == 3) entry.kup.changed = {{"crc", "7"}};           // bad CRC: deleted
    if (i % 11 == 5) entry.kup.omitted = {"category"};            // refused record: deleted
    if (i % 7 != 3 && i % 11 != 5) good.push_back(entry.section);
    WriteKup(dir / name, entry);
  }
  CLocalList list;
  ASSERT_EQ(AddKupFilesFromFolder(dir.path().c_str(), &list, 0, 0, false, false, "*.kup", true),
            static_cast<int64_t>(good.size()));
  ASSERT_EQ(list.GetCount(), static_cast<int64_t>(good.size()));
  for (size_t i = 0; i < good.size(); ++i) EXPECT_STREQ(list[static_cast<int64_t>(i)].name, good[i].c_str()) << i;
  EXPECT_EQ(CountFolderFiles(dir.path().c_str(), "*.kup"), static_cast<int>(good.size()));
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

TEST(AddKupFilesFromFolder, SignatureFailuresAreDeletedAndEnginesOnlyLeavesOthers) {
  KitTrust trust;
  test::TempDir dir;
  WriteKup(dir / "engine.kup", Engine("ENGINE1", 1001));
  kit::ListEntry rogue = Engine("ROGUE", 5);
  rogue.signing.rogueRoot = true;
  WriteKup(dir / "rogue.kup", rogue);
  WriteKup(dir / "component.kup", kit::ComponentEntry("pcu", "1", "1.2.3.4", "Tool"));

  CLocalList list;
  EXPECT_EQ(AddKupFilesFromFolder(dir.path().c_str(), &list, 0, 0, true, false, "*.kup", false), 1);
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_STREQ(list[0].name, "ENGINE1");
  EXPECT_FALSE(test::Exists(dir / "rogue.kup"));
  EXPECT_TRUE(test::Exists(dir / "component.kup")) << "left out, not condemned";
  EXPECT_EQ(InfoFilesLeft(trust), 0);
}

}  // namespace
