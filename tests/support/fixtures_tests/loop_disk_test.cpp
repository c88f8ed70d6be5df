// LoopDisk: a disk mounted again comes back under another device number with the same files, and nothing of it outlives the helper.
#include "tests/support/fixtures/loop_disk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The loop devices whose backing file is `image` (named as when attached,
// with " (deleted)" once it is removed).
std::vector<std::string> LoopDevicesOf(const std::string& image) {
  std::vector<std::string> devices;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/block", error)) {
    const std::string backing = test::ReadFile(entry.path() / "loop/backing_file");
    if (backing.rfind(image, 0) == 0) devices.push_back(entry.path().filename());
  }
  return devices;
}

// The same once they are `expected`, or after 30 s: a released loop device
// is cleared by the kernel after its last user goes, not always before the
// call that released it returns.
std::vector<std::string> LoopDevicesOfOnceSettled(const std::string& image, const std::vector<std::string>& expected) {
  for (int i = 0; i < 3000 && LoopDevicesOf(image) != expected; ++i) usleep(10 * 1000);
  return LoopDevicesOf(image);
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(LoopDisk, ARemountComesBackUnderAnotherDeviceNumberWithTheSameFilesAndLeavesNothingBehind) {
  test::TempDir dir;
  // As the kernel names the backing file: links resolved.
  const std::string image = fs::canonical(dir.path()) / "disk.img";
  const std::string disk = dir / "disk";
  {
    test::LoopDisk loop(image, disk);
    if (!loop.mounted()) GTEST_SKIP() << loop.why();
    EXPECT_EQ(loop.folder(), disk);
    EXPECT_EQ(loop.deviceNumberBefore(), 0u);
    EXPECT_NE(loop.deviceNumber(), StatOf(dir.path()).st_dev);
    EXPECT_EQ(loop.deviceNumber(), StatOf(disk).st_dev);
    EXPECT_TRUE(fs::is_directory(disk + "/lost+found"));
    test::WriteFileMakingFolders(disk + "/com/one.deb", "one");
    const ino_t inode = StatOf(disk + "/com/one.deb").st_ino;
    const std::string first = loop.device();
    const dev_t number = loop.deviceNumber();

    ASSERT_TRUE(loop.Remount()) << loop.why();
    EXPECT_NE(loop.device(), first);
    EXPECT_EQ(loop.deviceNumberBefore(), number);
    EXPECT_NE(loop.deviceNumber(), number);
    EXPECT_EQ(StatOf(disk).st_dev, loop.deviceNumber());
    EXPECT_EQ(test::ReadFile(disk + "/com/one.deb"), "one");
    EXPECT_EQ(StatOf(disk + "/com/one.deb").st_ino, inode);
    // The first device went once the second held the image.
    const std::vector<std::string> second = {fs::path(loop.device()).filename()};
    EXPECT_EQ(LoopDevicesOfOnceSettled(image, second), second);

    // Again: a second remount does not fall back on the first device's number.
    ASSERT_TRUE(loop.Remount()) << loop.why();
    EXPECT_NE(loop.deviceNumber(), loop.deviceNumberBefore());
    EXPECT_EQ(test::ReadFile(disk + "/com/one.deb"), "one");
  }
  EXPECT_EQ(StatOf(disk).st_dev, StatOf(dir.path()).st_dev);
  EXPECT_FALSE(test::Exists(image));
  EXPECT_EQ(LoopDevicesOfOnceSettled(image, {}), std::vector<std::string>{});
}

// A lazy unmount shows the folder below at once while a file open on the
// disk stays usable; a disk a test leaves busy is still cleared once that
// file is closed.
TEST(LoopDisk, ALazyUnmountKeepsOpenFilesUsableAndABusyDiskIsStillClearedAfterwards) {
  test::TempDir dir;
  const std::string image = fs::canonical(dir.path()) / "disk.img";
  const std::string disk = dir / "disk";
  for (const bool lazy : {true, false}) {
    SCOPED_TRACE(lazy ? "unmounted lazily" : "left mounted and busy");
    int fd = -1;
    {
      test::LoopDisk loop(image, disk);
      if (!loop.mounted()) GTEST_SKIP() << loop.why();
      fd = ::open((disk + "/open.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      if (lazy) {
        ASSERT_TRUE(loop.LazyUnmount());
        EXPECT_FALSE(loop.mounted());
        EXPECT_EQ(StatOf(disk).st_dev, StatOf(dir.path()).st_dev);
        EXPECT_FALSE(test::Exists(disk + "/open.txt"));
      }
      EXPECT_EQ(::write(fd, "still", 5), 5);
    }
    char bytes[5] = {};
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 5);
    EXPECT_EQ(std::string(bytes, sizeof bytes), "still");
    ::close(fd);
    EXPECT_EQ(StatOf(disk).st_dev, StatOf(dir.path()).st_dev);
    EXPECT_FALSE(test::Exists(image));
    EXPECT_EQ(LoopDevicesOfOnceSettled(image, {}), std::vector<std::string>{});
  }
}

}  // namespace
