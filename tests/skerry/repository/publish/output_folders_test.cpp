// The folders a publish holds: reached by name one step at a time, pinned once reached, a judged link's folder by its own path, and never more descriptors than the bound however many folders a tree has.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "skerry/repository/publish/output_folders.h"
#include "skerry/repository/publish/repository_publisher.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::COutputFolders;

size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A tree of many more folders than descriptors are kept for: each is
// reached, the count of open descriptors stays bounded, and a folder whose
// descriptor was closed early is reached again only while it is the folder
// it was; one replaced by another under its name is refused.
TEST(OutputFolders, ManyFoldersStayWithinTheBoundAndOneReplacedSinceIsRefused) {
  test::TempDir dir;
  const int folders = static_cast<int>(COutputFolders::kMostOpen) * 3;
  for (int i = 0; i < folders; ++i) fs::create_directories(dir / ("top/" + std::to_string(i % 7) + "/" + std::to_string(i)));
  const size_t before = OpenDescriptors();
  COutputFolders held(dir / "top");
  ASSERT_EQ(held.OpenError(), 0);
  for (int i = 0; i < folders; ++i)
    ASSERT_GE(held.Folder(fs::path(std::to_string(i % 7)) / std::to_string(i)), 0) << i;
  EXPECT_LE(OpenDescriptors(), before + COutputFolders::kMostOpen + 2);

  // The first one's descriptor was closed long since: replaced by another
  // folder under the same name, it is not reached again.
  fs::rename(dir / "top/0/0", dir / "moved");
  fs::create_directory(dir / "top/0/0");
  EXPECT_EQ(held.Folder("0/0"), -1);
  EXPECT_EQ(errno, Skerry::kNotTheJudgedFolder);
  // One still held is the folder it was, whatever its name shows now.
  const int last = held.Folder(fs::path(std::to_string((folders - 1) % 7)) / std::to_string(folders - 1));
  EXPECT_GE(last, 0);
}

// A folder link is followed only where it was judged, and then to the
// folder it led to, while a link is still at that name; any other link on
// the way is refused.
TEST(OutputFolders, OnlyAJudgedLinkIsGoneThroughAndToTheFolderItLedTo) {
  test::TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "a/sub");
  fs::create_directories(dir / "b/sub");
  fs::create_directory_symlink(dir / "a", dir / "out/com");
  fs::create_directory_symlink(dir / "a", dir / "out/lack");
  struct stat a {};
  ASSERT_EQ(::stat((dir / "a/sub").c_str(), &a), 0);

  COutputFolders folders(dir / "out");
  folders.Link("com", dir / "a");
  EXPECT_EQ(folders.Folder("lack/sub"), -1);
  EXPECT_EQ(errno, Skerry::kNotTheJudgedFolder);
  // Turned to another copy: the folder it led to is still the one reached.
  fs::remove(dir / "out/com");
  fs::create_directory_symlink(dir / "b", dir / "out/com");
  const int sub = folders.Folder("com/sub");
  ASSERT_GE(sub, 0);
  struct stat reached {};
  ASSERT_EQ(::fstat(sub, &reached), 0);
  EXPECT_EQ(reached.st_ino, a.st_ino);
  // A real folder put at the link's name is another folder.
  COutputFolders later(dir / "out");
  later.Link("com", dir / "a");
  fs::remove(dir / "out/com");
  fs::create_directory(dir / "out/com");
  EXPECT_EQ(later.Folder("com"), -1);
  EXPECT_EQ(errno, Skerry::kNotTheJudgedFolder);
  // Nor is a folder the recorded path reaches through a link put on it since.
  fs::remove(dir / "out/com");
  fs::create_directory_symlink(dir / "a", dir / "out/com");
  fs::rename(dir / "a", dir / "a-moved");
  fs::create_directory_symlink(dir / "b", dir / "a");
  COutputFolders moved(dir / "out");
  moved.Link("com", dir / "a");
  EXPECT_EQ(moved.Folder("com"), -1);
  EXPECT_EQ(errno, Skerry::kNotTheJudgedFolder);
}

// A publish into a tree of many more folders than descriptors are kept
// for: every folder is reached again as the one it was, and the tree goes in
// whole, then an unchanged rerun changes nothing.
TEST(OutputFolders, ATreeOfManyMoreFoldersThanTheBoundPublishesWhole) {
  test::TempDir dir;
  const std::string output = dir / "out";
  const int folders = static_cast<int>(COutputFolders::kMostOpen) * 3;
  test::FileTree old;
  test::FileTree next;
  for (int i = 0; i < folders; ++i) {
    std::string name = "p";
    name += std::to_string(i % 5) + "/" + std::to_string(i) + "/pkg.deb";
    old[name] = "old " + std::to_string(i);
    next[name] = i % 2 == 0 ? "new " + std::to_string(i) : old[name];
  }
  test::WriteTree(output, old);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Skerry::CRepositoryPublisher publisher(output, nullptr);
    test::WriteTree(publisher.BeginStaging(), next);
    publisher.Publish();
    test::FileTree now = test::TreeOf(output);
    now.erase(".skerry-lock");
    EXPECT_EQ(now, next);
  }
}

}  // namespace
