// The same-file test and the steps made relative to a held folder: on an overlay of two file systems, with a file mounted over a name, and with the folder renamed since it was opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skerry/repository/publish/files/file_identity.h"
#include "skerry/repository/publish/files/local_files.h"
#include "skerry/repository/publish/files/output_folders.h"
#include "skerry/repository/publish/files/publish_files.h"
#include "skerry/repository/publish/record/publish_record.h"
#include "skerry/repository/publish/record/put_back.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/overlay_mount.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::FileMark;
using Skerry::IsMarkedFile;
using Skerry::MarkOf;

// A folder open for a test's length.
class HeldFolder {
 public:
  explicit HeldFolder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Whether the entry `leaf` of the folder open at `folder` is the file `mark`
// names, as the publish asks it.
bool IsMarkedNow(int folder, const std::string& leaf, const FileMark& mark) {
  struct stat now {};
  return ::fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && IsMarkedFile(folder, leaf.c_str(), now, mark);
}

// On an overlay whose layers lie on two file systems a file shows its
// layer's device number and its folder the overlay's: a file of either
// layer is still the file its mark names, and still after a second name
// (which copies a file of the lower layer up) and a new mode.
TEST(FileIdentity, OnAnOverlayOfTwoFileSystemsAFileIsKnownByItsMark) {
  test::TempDir dir;
  test::ScopedOverlay overlay(dir / "overlay", "8m");
  if (!overlay.layersMounted()) GTEST_SKIP() << "this test may not mount a file system";
  fs::create_directories(overlay.Lower() + "/pool");
  test::WriteFile(overlay.Lower() + "/pool/old.deb", "from the image");
  if (!overlay.Mount()) GTEST_SKIP() << "this test may not mount an overlay";
  const std::string pool = overlay.Merged() + "/pool";
  test::WriteFile(pool + "/new.deb", "written since");
  HeldFolder folder(pool);
  ASSERT_GE(folder.fd(), 0);
  for (const char* leaf : {"old.deb", "new.deb"}) {
    SCOPED_TRACE(leaf);
    struct stat info {};
    ASSERT_EQ(::fstatat(folder.fd(), leaf, &info, AT_SYMLINK_NOFOLLOW), 0);
    const FileMark mark = MarkOf(info);
    EXPECT_TRUE(IsMarkedNow(folder.fd(), leaf, mark));
    ASSERT_EQ(::linkat(folder.fd(), leaf, folder.fd(), (std::string(leaf) + ".kept").c_str(), 0), 0);
    ASSERT_EQ(::fchmodat(folder.fd(), leaf, 0600, 0), 0);
    EXPECT_TRUE(IsMarkedNow(folder.fd(), leaf, mark));
    // Another file of the same size is not it.
    test::WriteFile(pool + "/other", std::string(static_cast<size_t>(info.st_size), 'x'));
    EXPECT_FALSE(IsMarkedNow(folder.fd(), "other", mark));
  }
}

// A file mounted over a name shows the inode, size and time of the file
// mounted there: by the mount's own sign it is not the file its mark names.
TEST(FileIdentity, AFileMountedOverANameIsNotTheFileItShows) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "pool/pkg.deb", "the package");
  test::WriteFile(dir / "pool/over.deb", "another one");
  struct stat over {};
  ASSERT_EQ(::stat((dir / "pool/over.deb").c_str(), &over), 0);
  test::ScopedBindMount mount(dir / "pool/over.deb", dir / "pool/pkg.deb");
  if (!mount.mounted()) GTEST_SKIP() << "this test may not mount";
  HeldFolder folder(dir / "pool");
  EXPECT_FALSE(IsMarkedNow(folder.fd(), "pkg.deb", MarkOf(over)));
  EXPECT_TRUE(IsMarkedNow(folder.fd(), "over.deb", MarkOf(over)));
  EXPECT_EQ(Skerry::MountRootAt(folder.fd(), "pkg.deb"), 1);
  EXPECT_EQ(Skerry::MountRootAt(folder.fd(), "over.deb"), 0);
  EXPECT_TRUE(Skerry::IsMountPointAt(folder.fd(), "pkg.deb"));
  EXPECT_TRUE(Skerry::HoldsAMountAt(HeldFolder(dir.path()).fd(), "pool"));
}

// The steps a publish makes in a held folder land in that folder, under
// whatever name it lies now: a compare, a copy beside a place, and a
// removal that leaves a mounted disk where it is.
TEST(FileIdentity, StepsRelativeToAHeldFolderLandInItAfterItWasRenamed) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "out/pool/a.deb", "bytes");
  test::WriteFile(dir / "out/pool/b.deb", "bytes");
  test::WriteFile(dir / "out/pool/c.deb", "other");
  test::WriteFileMakingFolders(dir / "out/pool/old/deep/x", "obsolete");
  HeldFolder folder(dir / "out/pool");
  fs::rename(dir / "out/pool", dir / "out/moved");
  fs::create_directories(dir / "out/pool");

  EXPECT_EQ(Skerry::CompareFilesAt(folder.fd(), "a.deb", folder.fd(), "b.deb"), Skerry::Sameness::kSameBytes);
  EXPECT_EQ(Skerry::CompareFilesAt(folder.fd(), "a.deb", folder.fd(), "a.deb"), Skerry::Sameness::kSameFile);
  EXPECT_EQ(Skerry::CompareFilesAt(folder.fd(), "a.deb", folder.fd(), "c.deb"), Skerry::Sameness::kDifferent);
  EXPECT_EQ(Skerry::CopyFileAsideAt(folder.fd(), "c.deb", folder.fd(), ".a.deb.copy", "a.deb", 0644), 0);
  EXPECT_EQ(test::ReadFile(dir / "out/moved/a.deb"), "other");
  struct stat copied {};
  ASSERT_EQ(::stat((dir / "out/moved/a.deb").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 07777, 0644u);

  std::optional<test::ScopedTmpfs> disk;
  disk.emplace(dir / "out/moved/old/deep", "1m");
  if (!disk->mounted()) GTEST_SKIP() << "this test may not mount a file system";
  std::vector<Skerry::RemovalFailure> stayed;
  EXPECT_FALSE(Skerry::RemoveWithinFileSystemAt(folder.fd(), "old", dir / "shown/old", stayed));
  EXPECT_TRUE(stayed.empty());
  EXPECT_TRUE(fs::exists(dir / "out/moved/old/deep"));
  disk.reset();
  EXPECT_TRUE(Skerry::RemoveWithinFileSystemAt(folder.fd(), "old", dir / "shown/old", stayed));
  EXPECT_FALSE(fs::exists(dir / "out/moved/old"));
  // Nothing happened under the name the folder had.
  EXPECT_TRUE(test::NamesIn(dir / "out/pool").empty());
}

// A file the publish kept by a second name and never replaced is the file
// it found, even where making that name changed the file's mark (an overlay
// copies a file of its lower layer up, and may give it another inode): the
// put-back only drops the second name, and says nothing could not go back.
TEST(FileIdentity, AFileKeptByASecondNameIsTheOneFoundEvenWhereTheKeepChangedItsMark) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "out/a/one.deb", "old one");
  fs::create_directories(dir / "staging/kept");
  fs::create_hard_link(dir / "out/a/one.deb", dir / "staging/kept/1");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out/a/one.deb").c_str(), &info), 0);
  Skerry::PublishStep step;
  step.kind = Skerry::PublishStep::Kind::kReplaced;
  step.path = "a/one.deb";
  step.keptName = "1";
  step.besideName = ".skerry-kept-0";
  step.found = MarkOf(info);
  step.found.inode += 1;  // as the file was before the keep copied it up
  step.placed = FileMark{info.st_ino + 2, 7, 0};
  Skerry::COutputFolders folders(dir / "out");
  const Skerry::PutBackOutcome outcome = Skerry::PutBackSteps(folders, dir / "staging", {step}, {}, {}, nullptr);
  EXPECT_TRUE(outcome.lines.empty()) << (outcome.lines.empty() ? "" : outcome.lines.front());
  EXPECT_EQ(test::ReadFile(dir / "out/a/one.deb"), "old one");
  EXPECT_FALSE(fs::exists(dir / "staging/kept/1"));
}

}  // namespace
