// OsPathLink and OsFileCloneData: a file gains a second name or shares its bytes, or nothing changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

// A hard link is the one file under a second name; it never replaces a name.
TEST(OsPathLink, GivesTheFileASecondNameAndNeverReplacesOne) {
  test::TempDir dir;
  test::WriteFile(dir / "a", "bytes");
  test::WriteFile(dir / "taken", "other");
  ASSERT_EQ(OsPathLink((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_TRUE(std::filesystem::equivalent(dir / "a", dir / "b"));
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "a"), 2u);
  EXPECT_EQ(OsPathLink((dir / "a").c_str(), (dir / "taken").c_str()), -1);
  EXPECT_EQ(test::ReadFile(dir / "taken"), "other");
  EXPECT_EQ(OsPathLink((dir / "missing").c_str(), (dir / "c").c_str()), -1);
  EXPECT_FALSE(test::Exists(dir / "c"));
  EXPECT_EQ(OsPathLink(nullptr, (dir / "c").c_str()), -1);
}

// Where the file system cannot share blocks the target stays empty; where it
// can, the target is an equal file of its own.
TEST(OsFileCloneData, SharesTheBytesOrLeavesTheTargetEmpty) {
  test::TempDir dir;
  test::WriteFile(dir / "a", std::string(100000, 'x'));
  OsFile* in = OsFileOpen((dir / "a").c_str(), kOsFileRead, kOsFileOpenExisting);
  OsFile* out = OsFileOpen((dir / "b").c_str(), kOsFileWrite, kOsFileCreateNew);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  const int cloned = OsFileCloneData(in, out);
  OsFileClose(in);
  OsFileClose(out);
  EXPECT_EQ(test::ReadFile(dir / "b"), cloned == 0 ? std::string(100000, 'x') : std::string());
  EXPECT_FALSE(std::filesystem::equivalent(dir / "a", dir / "b"));
  EXPECT_EQ(OsFileCloneData(nullptr, nullptr), -1);
}

}  // namespace
