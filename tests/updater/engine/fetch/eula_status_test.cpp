// EULA status files: agreed and not agreed statuses, names compared ignoring case, stored values that must not count, reading the name, cut writes and the mirror's all-agreed check.
#include "updater/engine/fetch/eula_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/text/scrambler.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/lists/module_lists.h"

namespace {

// Writes a status file holding `text` as the engine scrambles it.
void WriteStatusText(const std::string& path, std::string text) {
  // Scrambles in place over the string's own size, so an empty text writes an empty file.
  ByteScramblerEncode(text.data(), text.size());
  test::WriteFile(path, text);
}

// The inverse of WriteStatusText: reads the raw bytes and unscrambles them, so a test can see the
// text the engine wrote.
std::string StatusText(const std::string& path) {
  std::string text = test::ReadFile(path);
  ByteScramblerDecode(text.data(), text.size());
  return text;
}

// The record holds only the path; no file is read or written until a Write, IsAgreed or ReadName
// call.
EulaStatusFile Status(const std::string& path) {
  EulaStatusFile record;
  EulaStatusFileSetPath(&record, path.c_str());
  return record;
}

class EulaStatusTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

// A single agreed write, then reads: names match whatever their case, a null name accepts the
// stored one, another name is refused, and a later write of false turns the status to not agreed.
TEST_F(EulaStatusTest, AgreedStatusMatchesItsNameInAnyCase) {
  const EulaStatusFile status = Status(dir / "kalv0000000A.kup.inf");
  ASSERT_EQ(EulaStatusFileWrite(&status, "kalv0000000A.kup", true), 0);

  // The file holds the scrambled "<name>=<even hexadecimal>" and nothing else.
  EXPECT_NE(test::ReadFile(status.path), StatusText(status.path));
  const std::string text = StatusText(status.path);
  // rfind from position 0 is a starts-with test on the unscrambled text.
  ASSERT_EQ(text.rfind("kalv0000000A.kup=", 0), 0u) << text;
  const std::string number = text.substr(std::strlen("kalv0000000A.kup="));
  EXPECT_EQ(number.find_first_not_of("0123456789ABCDEF"), std::string::npos) << number;
  // The value is read as hexadecimal. For example "1A" is 26, which is even.
  EXPECT_EQ(std::strtoul(number.c_str(), nullptr, 16) % 2, 0u);

  EXPECT_TRUE(EulaStatusFileIsAgreed(&status, "KALV0000000A.KUP", nullptr, 0));
  EXPECT_TRUE(EulaStatusFileIsAgreed(&status, nullptr, nullptr, 0));
  EXPECT_FALSE(EulaStatusFileIsAgreed(&status, "kalv0000000B.kup", nullptr, 0));

  char name[64] = {};
  // With a buffer given, the stored name is copied out together with the result.
  EXPECT_TRUE(EulaStatusFileIsAgreed(&status, nullptr, name, sizeof name));
  EXPECT_STREQ(name, "kalv0000000A.kup");

  ASSERT_EQ(EulaStatusFileWrite(&status, "kalv0000000A.kup", false), 0);
  EXPECT_FALSE(EulaStatusFileIsAgreed(&status, "kalv0000000A.kup", nullptr, 0));
}

// Only a non-zero even hexadecimal value under the asked name reads as agreed: "1A" (26) does,
// while "1B" (27) and "0" do not.
TEST_F(EulaStatusTest, StoredTextsThatDoNotReadAsAgreed) {
  const struct {
    const char* what;
    std::string text;
    bool agreed;
  } cases[] = {
      {"even value", "a.kup=1A", true},
      {"zero value", "a.kup=0", false},
      {"odd value", "a.kup=1B", false},
      {"no value", "a.kup=", false},
      {"no '='", "a.kup", false},
      {"empty file", "", false},
      {"another name", "b.kup=2", false},
  };
  const std::string path = dir / "a.kup.inf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same file, and a new record is built for it.
    WriteStatusText(path, c.text);
    const EulaStatusFile status = Status(path);
    EXPECT_EQ(EulaStatusFileIsAgreed(&status, "a.kup", nullptr, 0), c.agreed);
  }
  const EulaStatusFile missing = Status(dir / "missing.inf");
  EXPECT_FALSE(EulaStatusFileIsAgreed(&missing, nullptr, nullptr, 0));
  // An empty path reads as not agreed instead of failing.
  const EulaStatusFile none = Status("");
  EXPECT_FALSE(EulaStatusFileIsAgreed(&none, nullptr, nullptr, 0));
}

TEST_F(EulaStatusTest, ReadNameReportsTheLengthAndSmallBuffers) {
  const std::string path = dir / "kalv12345678.kup.inf";
  WriteStatusText(path, "kalv12345678.kup=3");
  const EulaStatusFile status = Status(path);
  // n is 16, the length of the name without its terminator.
  const uint64_t n = std::strlen("kalv12345678.kup");

  char name[64] = {};
  // The length is in and out: it goes in as the buffer size and comes back as the name length.
  uint64_t length = sizeof name;
  EXPECT_EQ(EulaStatusFileReadName(&status, name, &length), 0);
  EXPECT_EQ(length, n);
  EXPECT_STREQ(name, "kalv12345678.kup");

  length = n;  // no room for the terminator
  // With room for 16 bytes and 17 needed, the call returns 2. The length still reports 16, so the
  // caller can retry with a 17-byte buffer.
  EXPECT_EQ(EulaStatusFileReadName(&status, name, &length), 2);
  EXPECT_EQ(length, n);

  length = n + 10;
  // A null buffer or a null length pointer each give 0x1301, whatever the other argument is.
  EXPECT_EQ(EulaStatusFileReadName(&status, nullptr, &length), 0x1301);
  EXPECT_EQ(EulaStatusFileReadName(&status, name, nullptr), 0x1301);

  const EulaStatusFile missing = Status(dir / "missing.inf");
  length = sizeof name;
  // A missing file and an empty path give the same 0x1011. A file that exists but is empty or has
  // no '=' gives 0x1012 instead.
  EXPECT_EQ(EulaStatusFileReadName(&missing, name, &length), 0x1011);
  const EulaStatusFile none = Status("");
  EXPECT_EQ(EulaStatusFileReadName(&none, name, &length), 0x1011);
  WriteStatusText(path, "no separator");
  EXPECT_EQ(EulaStatusFileReadName(&status, name, &length), 0x1012);
  WriteStatusText(path, "");
  EXPECT_EQ(EulaStatusFileReadName(&status, name, &length), 0x1012);
}

TEST_F(EulaStatusTest, AWriteCutShortLeavesNoStatusFile) {
  const std::string path = dir / "kalv0000000A.kup.inf";
  // An 8-byte file limit cannot hold the 17-character "kalv0000000A.kup=" prefix, so the write is
  // cut. The lambda returns 0 only if Write reported 0x1017.
  const int status = test::RunWithFileSizeLimit(8, [&] {
    const EulaStatusFile record = Status(path);
    return EulaStatusFileWrite(&record, "kalv0000000A.kup", true) == 0x1017 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // The cut write leaves no partial status file behind.
  EXPECT_FALSE(test::Exists(path));
}

TEST_F(EulaStatusTest, WriteWithoutAPlaceToWriteFails) {
  const EulaStatusFile none = Status("");
  EXPECT_EQ(EulaStatusFileWrite(&none, "a", true), 0x1011);
  // The parent is a regular file.
  test::WriteFile(dir / "plain", "x");
  // The path runs through a regular file, so its parent folder cannot exist or be made.
  const EulaStatusFile blocked = Status(dir / "plain/a.inf");
  EXPECT_EQ(EulaStatusFileWrite(&blocked, "a", true), 0x1011);
}

TEST_F(EulaStatusTest, ChangeToAgreedKeepsTheStoredName) {
  const std::string path = dir / "kalv0000000C.kup.inf";
  const EulaStatusFile status = Status(path);
  ASSERT_EQ(EulaStatusFileWrite(&status, "kalv0000000C.kup", false), 0);
  // The change takes the name from the not-agreed file and writes it back as agreed.
  EXPECT_EQ(ChangeEulaStatusAsAgreed(path.c_str()), 0);
  EXPECT_TRUE(EulaStatusFileIsAgreed(&status, "kalv0000000C.kup", nullptr, 0));

  // Nothing to take the name from.
  EXPECT_EQ(ChangeEulaStatusAsAgreed((dir / "missing.inf").c_str()), 0x1017);
  // "=2" stores an empty name, so there is nothing to keep, and the result is the same 0x1017 as
  // for a missing file.
  WriteStatusText(path, "=2");
  EXPECT_EQ(ChangeEulaStatusAsAgreed(path.c_str()), 0x1017);
  EXPECT_EQ(ChangeEulaStatusAsAgreed(nullptr), 0x1301);
}

TEST_F(EulaStatusTest, AllMarkedEulasAgreedLooksOnlyAtComponentsWantedForTheMirror) {
  CComponentList list;
  // An empty list counts as all agreed.
  EXPECT_TRUE(AllMarkedEulasAgreed(list));

  auto add = [&](const std::string& kup, uint32_t category, uint32_t flags, bool useLocalPath) {
    _COMPONENT_INFO record{};
    record.category = category;
    record.flags = flags;
    std::snprintf(useLocalPath ? record.localPath : record.file, sizeof record.file, "%s",
                  kup.c_str());
    list.Add(record);
  };
  const std::string agreed = dir / "kalv00000001.kup";
  const EulaStatusFile agreedStatus = Status(agreed + ".inf");
  ASSERT_EQ(EulaStatusFileWrite(&agreedStatus, "kalv00000001.kup", true), 0);
  // The same agreed Kup is added once by localPath and once by file, so both fields lead to its
  // ".inf" status.
  add(agreed, kCategoryComponent, kInfoMirror, true);
  add(agreed, kCategoryComponent, kInfoMirror, false);
  // Records that are not waiting for an agreement, each without a status file.
  const std::string none = dir / "kalv00000002.kup";
  add(none, kCategoryEngine, kInfoMirror, false);
  add(none, kCategoryComponent, 0, false);
  add(none, kCategoryComponent, kInfoMirror | kInfoRemoved, false);
  add(none, kCategoryComponent, kInfoMirror | kInfoDownloadFailed, false);
  // The four records without status files are engine, unmarked, removed, or failed-download
  // records. The list still counts as all agreed, so none of them is asked for a status.
  EXPECT_TRUE(AllMarkedEulasAgreed(list));

  // A status written for another name does not count for this file.
  const std::string renamed = dir / "kalv00000003.kup";
  const EulaStatusFile renamedStatus = Status(renamed + ".inf");
  // kalv00000003.kup.inf holds an agreed status under kalv00000001.kup's name, and a status must
  // carry the Kup's own file name to count.
  ASSERT_EQ(EulaStatusFileWrite(&renamedStatus, "kalv00000001.kup", true), 0);
  add(renamed, kCategoryComponent, kInfoMirror, false);
  EXPECT_FALSE(AllMarkedEulasAgreed(list));
}

}  // namespace
