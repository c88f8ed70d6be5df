// OsPathExchange: two folders trade places in one step, or nothing changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "common/platform/last_error.h"
#include "common/platform/os_file.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(OsPathExchange, FoldersTradePlacesWithTheirContent) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "old/a.txt", "old tree");
  test::WriteFileMakingFolders(dir / "new/sub/b.txt", "new tree");
  // Success returns 0, and afterwards each name holds the other's former tree, subfolders and all.
  ASSERT_EQ(OsPathExchange((dir / "new").c_str(), (dir / "old").c_str()), 0);
  EXPECT_EQ(test::ReadFile(dir / "old/sub/b.txt"), "new tree");
  EXPECT_EQ(test::ReadFile(dir / "new/a.txt"), "old tree");
  EXPECT_FALSE(test::Exists(dir / "old/a.txt"));
}

TEST(OsPathExchange, MissingSideFailsAndChangesNothing) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "new/b.txt", "new tree");
  // Failure returns -1 and sets a nonzero last error. "new" keeps its file and "missing" is not
  // created, so nothing is half moved.
  EXPECT_EQ(OsPathExchange((dir / "new").c_str(), (dir / "missing").c_str()), -1);
  EXPECT_NE(OsGetLastError(), 0u);
  EXPECT_EQ(test::ReadFile(dir / "new/b.txt"), "new tree");
  EXPECT_FALSE(test::Exists(dir / "missing"));
  // A null path fails the same way.
  EXPECT_EQ(OsPathExchange(nullptr, (dir / "new").c_str()), -1);
}

}  // namespace
