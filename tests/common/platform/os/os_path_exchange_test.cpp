// OsPathExchange, OsPathLink and OsFileCloneData: entries trade places, gain a second name or share their bytes, or nothing changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

TEST(OsPathExchange, FoldersTradePlacesWithTheirContent) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "old/a.txt", "old tree");
  test::WriteFileMakingFolders(dir / "new/sub/b.txt", "new tree");
  ASSERT_EQ(OsPathExchange((dir / "new").c_str(), (dir / "old").c_str()), 0);
  EXPECT_EQ(test::ReadFile(dir / "old/sub/b.txt"), "new tree");
  EXPECT_EQ(test::ReadFile(dir / "new/a.txt"), "old tree");
  EXPECT_FALSE(test::Exists(dir / "old/a.txt"));
}

TEST(OsPathExchange, MissingSideFailsAndChangesNothing) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "new/b.txt", "new tree");
  EXPECT_EQ(OsPathExchange((dir / "new").c_str(), (dir / "missing").c_str()), -1);
  EXPECT_NE(OsGetLastError(), 0u);
  EXPECT_EQ(test::ReadFile(dir / "new/b.txt"), "new tree");
  EXPECT_FALSE(test::Exists(dir / "missing"));
  EXPECT_EQ(OsPathExchange(nullptr, (dir / "new").c_str()), -1);
}

}  // namespace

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
