// The folders a publish holds: reached by name one step at a time, pinned once reached, a judged link's folder by its own path, and never more descriptors than the bound however many folders a tree has.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "skerry/repository/publish/files/disk_full.h"
#include "skerry/repository/publish/files/output_folders.h"
#include "skerry/repository/publish/place/repository_publisher.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/overlay_mount.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::CFolderBudget;
using Skerry::COutputFolders;

// The most folder descriptors a publish keeps where the limit on open files
// is high.
constexpr size_t kMostOpen = CFolderBudget::kMost;

// The soft limit on open files lowered for a test's length.
class LowerFileLimit {
 public:
  explicit LowerFileLimit(rlim_t files) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lower = saved_;
    lower.rlim_cur = files;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~LowerFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowerFileLimit(const LowerFileLimit&) = delete;
  LowerFileLimit& operator=(const LowerFileLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// A tree of `count` folders below dir/top, spread over seven parents.
std::vector<fs::path> ManyFolders(const fs::path& dir, int count) {
  std::vector<fs::path> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(fs::path(std::to_string(i % 7)) / std::to_string(i));
    fs::create_directories(dir / "top" / names.back());
  }
  return names;
}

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
  const int folders = static_cast<int>(kMostOpen) * 3;
  for (int i = 0; i < folders; ++i) fs::create_directories(dir / ("top/" + std::to_string(i % 7) + "/" + std::to_string(i)));
  const size_t before = OpenDescriptors();
  COutputFolders held(dir / "top");
  ASSERT_EQ(held.OpenError(), 0);
  for (int i = 0; i < folders; ++i)
    ASSERT_GE(held.Folder(fs::path(std::to_string(i % 7)) / std::to_string(i)), 0) << i;
  EXPECT_LE(OpenDescriptors(), before + kMostOpen + 2);

  // The first one's descriptor was closed long since: replaced by another
  // folder under the same name, it is not reached again.
  fs::rename(dir / "top/0/0", dir / "moved");
  fs::create_directory(dir / "top/0/0");
  EXPECT_EQ(held.Folder("0/0"), -1);
  EXPECT_EQ(errno, Skerry::kNotTheJudgedFolder);
  // One still held is the folder it was, whatever its name shows now.
  const fs::path lastName = fs::path(std::to_string((folders - 1) % 7)) / std::to_string(folders - 1);
  struct stat lastBefore {};
  ASSERT_EQ(::stat((dir / "top" / lastName).c_str(), &lastBefore), 0);
  fs::rename(dir / "top" / lastName, dir / "moved-last");
  fs::create_directory(dir / "top" / lastName);
  const int last = held.Folder(lastName);
  ASSERT_GE(last, 0);
  struct stat reached {};
  ASSERT_EQ(::fstat(last, &reached), 0);
  EXPECT_EQ(reached.st_dev, lastBefore.st_dev);
  EXPECT_EQ(reached.st_ino, lastBefore.st_ino);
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

// As a user who is not root: a judged link's folder that lies below a
// folder the user may search but not read is reached, and one below a
// folder it may not search fails, naming that folder with its cause.
TEST(OutputFolders, AJudgedLinksFolderIsReachedThroughFoldersOnlySearchedAndOneNotSearchableIsNamed) {
  const passwd* nobody = getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  for (const char* folder : {"out", "home/big", "closed/big"}) {
    fs::create_directories(dir / folder);
    ASSERT_EQ(::chown((dir / folder).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ASSERT_EQ(::chmod((dir / "home").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
  fs::create_directory_symlink(dir / "home/big", dir / "out/com");
  fs::create_directory_symlink(dir / "closed/big", dir / "out/other");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
    COutputFolders folders(dir / "out");
    folders.Link("com", dir / "home/big");
    folders.Link("other", dir / "closed/big");
    if (folders.Folder("com") < 0) _exit(11);
    if (folders.Folder("other") >= 0 || errno != EACCES) _exit(12);
    _exit(folders.FailedAt() == dir / "closed" ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not reached through the folder it may search; 12: the one below the "
                                       "folder it may not search reached, or another cause; 13: another folder named";
}

// The folder's identity as its path shows it now.
Skerry::FolderId IdAt(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return Skerry::FolderIdOfStat(info);
}

// Drops the kernel's caches of folders and inodes; false where it may not.
bool DropCaches() {
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  const bool dropped = fd >= 0 && ::write(fd, "2", 1) == 1;
  if (fd >= 0) ::close(fd);
  return dropped;
}

// On an overlay whose layers lie on two file systems a folder that nothing
// held has a new inode number once the kernel read it in again: reached by
// name through its held parent, it is the folder judged, and so is a
// folder reached through a judged link whose folder lies there; a link put
// at its name, or a disk mounted there, is still refused. On a file system
// that keeps numbers a folder replaced under its name is refused as ever.
TEST(OutputFolders, OnAnOverlayAFolderGivenANewNumberIsReachedAgainByName) {
  test::TempDir dir;
  test::ScopedOverlay overlay(dir / "overlay", "16m");
  if (!overlay.layersMounted()) GTEST_SKIP() << "this test may not mount a file system";
  for (const char* folder : {"out/a/sub", "out/b", "out/c", "big/sub"})
    fs::create_directories(overlay.Lower() + "/" + folder);
  if (!overlay.Mount()) GTEST_SKIP() << "this test may not mount an overlay";
  const fs::path out = overlay.Merged() + "/out";
  fs::create_directory_symlink(overlay.Merged() + "/big", out / "com");
  std::map<std::string, Skerry::FolderId> judged;
  for (const char* name : {"a", "a/sub", "b", "c"}) judged[name] = IdAt(out / name);
  judged["com"] = IdAt(out / "com");
  if (!DropCaches()) GTEST_SKIP() << "this test may not drop the kernel's caches";
  if (IdAt(out / "a/sub") == judged["a/sub"]) GTEST_SKIP() << "this overlay keeps folder numbers";
  COutputFolders folders(out, std::make_shared<CFolderBudget>(CFolderBudget::kFewest));
  for (const auto& [name, id] : judged) folders.Expect(name, id);
  folders.Link("com", overlay.Merged() + "/big");
  for (const char* name : {"a/sub", "com", "com/sub"}) EXPECT_GE(folders.Folder(name), 0) << name << ": " << std::strerror(errno);
  fs::remove(out / "b");
  fs::create_directory_symlink(out / "a", out / "b");
  EXPECT_EQ(folders.Folder("b"), -1);
  EXPECT_EQ(errno, Skerry::kNotTheJudgedFolder);
  test::ScopedTmpfs disk((out / "c").string(), "1m");
  if (disk.mounted()) {
    EXPECT_EQ(folders.Folder("c"), -1);
    EXPECT_EQ(errno, Skerry::kNotTheJudgedFolder);
  }
}

// A publish into a tree of many more folders than descriptors are kept
// for: every folder is reached again as the one it was, and the tree goes in
// whole, then an unchanged rerun changes nothing.
TEST(OutputFolders, ATreeOfManyMoreFoldersThanTheBoundPublishesWhole) {
  test::TempDir dir;
  const std::string output = dir / "out";
  const int folders = static_cast<int>(kMostOpen) * 3;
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

// The budget follows the limit on open files: a limit of 64 keeps the
// folders of one publish well below it, leaving room for the rest of the
// run, and no limit keeps the most.
TEST(OutputFolders, TheBudgetIsSizedFromTheLimitOnOpenFiles) {
  {
    LowerFileLimit limit(64);
    const size_t most = CFolderBudget::FromLimit()->Most();
    EXPECT_LE(most, 64 - CFolderBudget::kReserve);
    EXPECT_GE(most, CFolderBudget::kFewest);
  }
  {
    LowerFileLimit limit(16);
    EXPECT_EQ(CFolderBudget::FromLimit()->Most(), CFolderBudget::kFewest);
  }
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_cur >= kMostOpen + CFolderBudget::kReserve) {
    EXPECT_EQ(CFolderBudget::FromLimit()->Most(), kMostOpen);
  }
}

// Two trees that share a small budget keep no more descriptors between them
// than it allows, however many folders each reaches, and each still reaches
// every folder as the one it was; the descriptor each returned last stays
// open while the other tree works.
TEST(OutputFolders, TwoTreesStayWithinOneSmallBudget) {
  test::TempDir output;
  test::TempDir staged;
  const std::vector<fs::path> names = ManyFolders(output.path(), 60);
  ManyFolders(staged.path(), 60);
  const auto budget = std::make_shared<CFolderBudget>(4);
  const size_t before = OpenDescriptors();
  COutputFolders first(output / "top", budget);
  COutputFolders second(staged / "top", budget);
  for (const fs::path& name : names) {
    const int a = first.Folder(name);
    const int b = second.Folder(name);
    ASSERT_GE(a, 0) << name;
    ASSERT_GE(b, 0) << name;
    // The first tree's descriptor is still the folder it returned.
    struct stat viaA {};
    struct stat own {};
    ASSERT_EQ(::fstat(a, &viaA), 0) << name;
    ASSERT_EQ(::stat((output / "top" / name).c_str(), &own), 0);
    EXPECT_EQ(viaA.st_ino, own.st_ino) << name;
    EXPECT_LE(budget->Open(), 4u);
  }
  // The two tops, and the budget's four.
  EXPECT_LE(OpenDescriptors(), before + 2 + 4);
}

// Where the process's limit on open files is lower than the budget reckoned
// (other files open), an open that fails for it closes the folder used
// least long ago and is tried again: every folder is reached. Where no
// folder can be closed (all held), the open fails with EMFILE, and its text
// names the limit and says to raise it.
TEST(OutputFolders, AnOpenThatMeetsTheLimitClosesTheLeastUsedAndTriesAgain) {
  test::TempDir dir;
  const std::vector<fs::path> names = ManyFolders(dir.path(), 40);
  COutputFolders folders(dir / "top", std::make_shared<CFolderBudget>(1000));
  {
    LowerFileLimit limit(OpenDescriptors() + 8);
    for (const fs::path& name : names) ASSERT_GE(folders.Folder(name), 0) << name << ": " << std::strerror(errno);
    // And back to the first ones, closed since, which are the same folders.
    for (size_t i = 0; i < 5; ++i) ASSERT_GE(folders.Folder(names[i]), 0) << names[i];
  }
  COutputFolders held(dir / "top", std::make_shared<CFolderBudget>(1000));
  for (const fs::path& name : names) {
    struct stat own {};
    ASSERT_EQ(::stat((dir / "top" / name.parent_path()).c_str(), &own), 0);
    held.Expect(name.parent_path(), Skerry::FolderIdOfStat(own), true);
  }
  LowerFileLimit limit(OpenDescriptors() + 1);
  int failed = 0;
  for (const fs::path& name : names) {
    if (held.Folder(name.parent_path()) >= 0) continue;
    failed = errno;
    break;
  }
  EXPECT_EQ(failed, EMFILE);
  const std::string text = Skerry::ErrnoText(EMFILE);
  EXPECT_NE(text.find("the limit on open files (ulimit -n) is "), std::string::npos) << text;
  EXPECT_NE(text.find("; raise it"), std::string::npos) << text;
}

}  // namespace
