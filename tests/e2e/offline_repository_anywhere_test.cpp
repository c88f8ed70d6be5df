// Whole-program offline repository runs wherever the output lies: in a system without /proc, on an overlay whose layers lie on two file systems, and under a low limit on open files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/overlay_mount.h"

namespace {

using namespace offline_e2e;

// In the child, before the program starts: a mount namespace of its own in
// which /proc is not mounted, as in a minimal chroot or container. A program
// built with the address sanitizer cannot run without /proc (its runtime
// reads the process's memory maps to know its stacks): there /proc stays,
// and the process's descriptor folders are hidden under an empty tmpfs, so
// that no folder is reachable by a descriptor's name either.
int WithoutProc() {
  if (::unshare(CLONE_NEWNS) != 0) return 120;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 121;
#if defined(__SANITIZE_ADDRESS__)
  char own[64];
  char thread[96];
  std::snprintf(own, sizeof own, "/proc/%d/fd", static_cast<int>(::getpid()));
  std::snprintf(thread, sizeof thread, "/proc/%d/task/%d/fd", static_cast<int>(::getpid()), static_cast<int>(::getpid()));
  if (::mount("none", own, "tmpfs", 0, "size=4k") != 0 || ::mount("none", thread, "tmpfs", 0, "size=4k") != 0)
    return 122;
  return ::access("/proc/self/fd/0", F_OK) == 0 ? 123 : 0;
#else
  if (::umount2("/proc", MNT_DETACH) != 0) return 122;
  return ::access("/proc/self", F_OK) == 0 ? 123 : 0;
#endif
}

// Whether this test program may take /proc away from a child.
bool CanRunWithoutProc() {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(WithoutProc());
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the child: a limit of 64 open files.
int WithFewFiles() {
  const struct rlimit limit {64, 64};
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 124;
}

class OfflineRepositoryAnywhere : public OfflineRepository {
 protected:
  // A run as Run makes it, `inChild` run in the child before the program.
  test::ProgramResult RunPrepared(const std::vector<std::string>& args, const std::function<int()>& inChild) {
    std::map<std::string, std::optional<std::string>> env = {
        {"SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile()},
        {"SKERRY_REPOSITORY_URL", std::nullopt},
        {"ORM_DISABLE_CRASHDUMP", "1"},
        {"TMPDIR", dir_ / "tmp"}};
    for (const auto& [name, value] : env_) env[name] = value;
    return test::RunProgramPrepared(SKERRY_WITHOUT_UPDATER, args, env, dir_.path(), inChild);
  }

  Tree Served() { return TreeOf(dir_ / "root/v1"); }
};

// t1 published over t0 with no /proc to reach the output's folders through:
// into a plain output, and through a folder link at out/com, each run
// exits 0 and the output serves what the server serves.
TEST_F(OfflineRepositoryAnywhere, WithoutProcAChangedTreeIsPublishedOverTheEarlierOne) {
  if (!CanRunWithoutProc()) GTEST_SKIP() << "this test may not unmount /proc in a mount namespace of its own";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "com behind a folder link" : "a plain output");
    Serve();
    const std::string out = dir_ / (link ? "linked" : "plain");
    auto r = RunPrepared(Args(out), WithoutProc);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    if (link) MoveComBehindALink(out, dir_ / "big");
    ReplaceServedTree(ChangedTree());
    r = RunPrepared(Args(out), WithoutProc);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeThroughLinks(out))), "");
    EXPECT_EQ(fs::is_symlink(out + "/com"), link);
    // A rerun over what it published changes nothing and still succeeds.
    r = RunPrepared(Args(out), WithoutProc);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeThroughLinks(out))), "");
    server_.reset();
    fs::remove_all(dir_ / "root");
  }
}

// An output on an overlay whose layers lie on two file systems (a file
// shows its layer's device number, its folder the overlay's): the earlier
// tree in the upper layer (published through the overlay), or in the lower
// one (the image the overlay lies over). A tree that replaces files under
// their names is published, and the output serves it.
TEST_F(OfflineRepositoryAnywhere, OnAnOverlayOfTwoFileSystemsATreeThatReplacesFilesIsPublished) {
  for (const bool lower : {false, true}) {
    SCOPED_TRACE(lower ? "the earlier tree in the lower layer" : "the earlier tree in the upper layer");
    const std::string at = dir_ / (lower ? "lower-case" : "upper-case");
    test::ScopedOverlay overlay(at, "64m");
    if (!overlay.layersMounted()) GTEST_SKIP() << "this test may not mount a file system";
    Serve();
    const std::string out = overlay.Merged() + "/out";
    if (lower) {
      const auto r = Run(Args(overlay.Lower() + "/out"));
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      fs::remove(overlay.Lower() + "/out/.skerry-lock");
    }
    if (!overlay.Mount()) GTEST_SKIP() << "this test may not mount an overlay";
    if (!lower) {
      const auto r = Run(Args(out));
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
    auto r = Run(Args(out));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeOf(out))), "");
    // And back again, now that the replaced files lie in the upper layer.
    ReplaceServedTree(StandardTree());
    r = Run(Args(out));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeOf(out))), "");
    server_.reset();
    fs::remove_all(dir_ / "root");
  }
}

// For runs as the user nobody: the test folder open to it, and `folders`
// (made with their missing parents) its own.
void GiveToNobody(const std::string& top, const std::vector<std::string>& folders) {
  const passwd* nobody = getpwnam("nobody");
  fs::permissions(top, fs::perms(0755));
  for (const std::string& folder : folders) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << folder;
  }
}

// A folder root keeps, that others may search but not read (as many home
// folders are).
void SearchOnly(const std::string& folder, mode_t mode = 0711) {
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
}

// A service user whose output, work folder, or folder link out/com lies
// below a root-owned folder it may search but not read: a first tree and a
// changed one are each published (through the link, which stays), exit 0.
TEST_F(OfflineRepositoryAnywhere, AServiceUserPublishesThroughAFolderItMaySearchButNotRead) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, the user nobody and setpriv";
  enum class Below { kLinkTarget, kOutput, kWork };
  for (const Below below : {Below::kLinkTarget, Below::kOutput, Below::kWork}) {
    SCOPED_TRACE(below == Below::kLinkTarget ? "out/com leads below it"
                                             : below == Below::kOutput ? "the output lies below it"
                                                                       : "the work folder lies below it");
    const std::string home = dir_ / "home";
    SearchOnly(home);
    const std::string out = below == Below::kOutput ? home + "/out" : dir_ / "out";
    const std::string work = below == Below::kWork ? home + "/work" : dir_ / "work";
    GiveToNobody(dir_.path(), {out, work, dir_ / "tmp", home + "/big"});
    if (below == Below::kLinkTarget) fs::create_directory_symlink(home + "/big", out + "/com");
    Serve();
    const auto args = Args(out);
    std::vector<std::string> line = args;
    line[3] = work;
    auto r = RunAsNobody(line);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeThroughLinks(out))), "");
    ReplaceServedTree(ChangedTree());
    r = RunAsNobody(line);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeThroughLinks(out))), "");
    EXPECT_EQ(fs::is_symlink(out + "/com"), below == Below::kLinkTarget);
    server_.reset();
    for (const std::string& gone : {dir_ / "root", home, dir_ / "out", dir_ / "work"}) fs::remove_all(gone);
  }
}

// A folder link at out/com that leads through a folder the service user may
// not search: the run is refused before anything is asked, naming that
// folder, and the administrator's link stays as it is.
TEST_F(OfflineRepositoryAnywhere, AFolderLinkThroughAFolderTheRunMayNotSearchIsRefusedNamingIt) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, the user nobody and setpriv";
  const std::string closed = dir_ / "closed";
  const std::string out = dir_ / "out";
  GiveToNobody(dir_.path(), {out, dir_ / "work", dir_ / "tmp", closed + "/big"});
  test::WriteFile(closed + "/big/kept.txt", "the administrator's");
  SearchOnly(closed, 0700);
  fs::create_directory_symlink(closed + "/big", out + "/com");
  Serve();
  ForgetRequests();
  const auto r = RunAsNobody(Args(out));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLineWith(r.out + r.err, {"Refused output directory '" + out + "'", "'" + out + "/com'",
                                          "'" + closed + "'", "Permission denied"}))
      << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(out + "/com"));
  EXPECT_EQ(fs::read_symlink(out + "/com"), fs::path(closed + "/big"));
  EXPECT_EQ(NamesIn(closed + "/big"), std::vector<std::string>{"kept.txt"});
  EXPECT_TRUE(Requests().empty());
}

// Drops the kernel's caches of folders and inodes every 0.2 s while it
// lives, as memory pressure does on a live system: an overlay whose layers
// lie on two file systems then gives a folder that nothing holds a new
// inode number when it reads it in again.
class CacheDropper {
 public:
  CacheDropper() {
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    dropping_ = fd >= 0 && ::write(fd, "2", 1) == 1;
    if (fd >= 0) ::close(fd);
    if (!dropping_) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        const int drop = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
        if (drop >= 0) {
          if (::write(drop, "2", 1) != 1) break;
          ::close(drop);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~CacheDropper() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  CacheDropper(const CacheDropper&) = delete;
  CacheDropper& operator=(const CacheDropper&) = delete;

  bool dropping() const { return dropping_; }

 private:
  bool dropping_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The kit's repository with each file the metadata names by its path (its
// packages, the changelog and the version-1 line's files) `depth` folders
// down from where the metadata names it now, below a folder of its own
// named after `start`: a tree of six times that many folders more.
kit::RepositoryTree WithDeepFiles(kit::RepositoryTree tree, const std::string& start, int depth) {
  int chain = 0;
  for (const std::string& file : {kFirstPackage, kSecondPackage, PackagePath(Paths::kSecondApp, "7.1.0.5/changelog.txt"),
                                  std::string("com/vorn/legacy/server/legacy-server-6.5.0.1.deb"),
                                  std::string("com/vorn/legacy/server/changes-6.5.txt"),
                                  std::string("com/vorn/legacy/server/eula-6.5.txt")}) {
    std::string path = fs::path(file).parent_path().string() + "/" + start + std::to_string(chain++) + "/";
    for (int level = 0; level < depth; ++level) {
      path += 'd';
      path += std::to_string(level % 10);
      path += '/';
    }
    kit::MoveFileNamedByMetadata(tree, file, path + fs::path(file).filename().string());
  }
  return tree;
}

// On an overlay whose layers lie on two file systems, the earlier tree in
// the lower layer or in the upper one, while the kernel's caches are
// dropped every 0.2 s: runs that publish a changed tree and the earlier one
// again, in turn, each exit 0 serving their tree; the same for a tree of
// about 270 folders, six times as many as the publish may hold under a limit
// of 64 open files, where it opens folders again by name.
TEST_F(OfflineRepositoryAnywhere, OnAnOverlayOfTwoFileSystemsRunsPublishWhileCachesAreDropped) {
  struct Case {
    const char* name;
    bool lower;
    int depth;  // folders more on each of six chains
  };
  for (const Case& c : {Case{"the earlier tree in the lower layer", true, 0},
                        Case{"the earlier tree in the upper layer", false, 0},
                        Case{"a tree of several hundred folders, 64 open files", false, 30}}) {
    SCOPED_TRACE(c.name);
    const std::string at = dir_ / (std::string("case-") + std::to_string(c.depth) + (c.lower ? "-lower" : "-upper"));
    test::ScopedOverlay overlay(at, "64m");
    if (!overlay.layersMounted()) GTEST_SKIP() << "this test may not mount a file system";
    const kit::RepositoryTree first = c.depth == 0 ? StandardTree() : WithDeepFiles(StandardTree(), "a", c.depth);
    const kit::RepositoryTree second = c.depth == 0 ? ChangedTree() : WithDeepFiles(StandardTree(), "b", c.depth);
    Serve();
    ReplaceServedTree(first);
    const std::string out = overlay.Merged() + "/out";
    const auto run = [&](const std::string& output) {
      return c.depth == 0 ? Run(Args(output)) : RunPrepared(Args(output), WithFewFiles);
    };
    if (c.lower) {
      const auto r = Run(Args(overlay.Lower() + "/out"));
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      fs::remove(overlay.Lower() + "/out/.skerry-lock");
    }
    if (!overlay.Mount()) GTEST_SKIP() << "this test may not mount an overlay";
    if (!c.lower) {
      const auto r = Run(Args(out));
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    CacheDropper dropper;
    if (!dropper.dropping()) GTEST_SKIP() << "this test may not drop the kernel's caches";
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      ReplaceServedTree(round % 2 == 0 ? second : first);
      const auto r = run(out);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeOf(out))), "");
    }
    server_.reset();
    fs::remove_all(dir_ / "root");
  }
}

// Under a limit of 64 open files: a new output, an unchanged rerun and a
// changed run each exit 0 and serve what the server serves.
TEST_F(OfflineRepositoryAnywhere, UnderALowLimitOnOpenFilesEveryRunPublishes) {
  Serve();
  const std::string out = dir_ / "out";
  for (const char* run : {"new", "unchanged", "changed"}) {
    SCOPED_TRACE(run);
    if (std::string(run) == "changed") ReplaceServedTree(ChangedTree());
    const auto r = RunPrepared(Args(out), WithFewFiles);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeOf(out))), "");
  }
}

// Every folder below `top` held open for as long as it lives. On an overlay
// of two file systems the number the kernel shows for a folder is the
// overlay's own and lasts only while it keeps the folder in memory: held,
// the folders keep theirs through a test that looks at its files' marks.
class HeldFolders {
 public:
  explicit HeldFolders(const std::string& top) {
    Hold(top);
    for (const auto& entry : fs::recursive_directory_iterator(top))
      if (entry.is_directory() && !entry.is_symlink()) Hold(entry.path());
  }
  ~HeldFolders() {
    for (const int fd : fds_) ::close(fd);
  }
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

 private:
  void Hold(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) fds_.push_back(fd);
  }
  std::vector<int> fds_;
};

// An output on an overlay of two file systems, the earlier tree in the lower
// layer (the image the overlay lies over) with a file the new tree keeps
// made 0600, which the publish gives the published mode: the overlay copies
// it up. Over an ext4 disk the publish exits 0 and serves the new tree. Over
// a lower layer that gives no file handles, a run killed after that mode
// step, then the overlay mounted again (as after a reboot), which shows the
// copied file under the upper layer's inode: the run after, which cannot
// publish, puts the mode back or names it, and never says the output is as
// it was with it changed.
TEST_F(OfflineRepositoryAnywhere, OnAnOverlayAFileWhoseModeThePublishSetIsPutBackOrNamed) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed after the mode step, over a ramfs" : "published, over an ext4 disk");
    const std::string at = dir_ / (killed ? "killed" : "published");
    test::ScopedOverlay overlay(at, "64m", killed ? test::LowerLayer::kRamfs : test::LowerLayer::kExt4);
    if (!overlay.layersMounted()) GTEST_SKIP() << "this test may not mount a file system";
    Serve();
    auto r = Run(Args(overlay.Lower() + "/out"));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    fs::remove(overlay.Lower() + "/out/.skerry-lock");
    const Tree earlier = WithoutRunEntries(TreeOf(overlay.Lower() + "/out"));
    // The packages change under their names: no folder is made, and the
    // other files of the tree stay.
    ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
    std::string kept;
    for (const auto& [path, bytes] : Served())
      if (path.rfind("com/", 0) == 0 && earlier.count(path) != 0 && earlier.at(path) == bytes) kept = path;
    ASSERT_FALSE(kept.empty());
    fs::permissions(overlay.Lower() + "/out/" + kept, fs::perms(0600));
    if (!overlay.Mount()) GTEST_SKIP() << "this test may not mount an overlay";
    const std::string out = overlay.Merged() + "/out";
    const std::string file = out + "/" + kept;
    const auto modeOf = [&] { return fs::status(file).permissions() & fs::perms::all; };
    std::optional<HeldFolders> held(out);
    if (!killed) {
      r = Run(Args(out));
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(DifferentFiles(Served(), WithoutRunEntries(TreeOf(out))), "");
      EXPECT_EQ(modeOf(), fs::perms(0644));
    } else {
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      const std::vector<std::string> documents = ChangedDocuments(earlier, Served(), {kFirstPackage, kSecondPackage});
      ASSERT_FALSE(documents.empty());
      WithFaults({{"SKERRY_TEST_RENAME_FAULT", out + "/" + documents.front()}, {"SKERRY_TEST_RENAME_FAULT_KILL", "1"}});
      r = Run(Args(out));
      env_.clear();
      ASSERT_EQ(r.signal, SIGKILL) << r.out;
      ASSERT_EQ(modeOf(), fs::perms(0644));
      held.reset();
      ASSERT_TRUE(overlay.Remount());
      held.emplace(out);
      struct stat now {};
      ASSERT_EQ(::stat(file.c_str(), &now), 0);
      EXPECT_NE(now.st_ino, before.st_ino);
      test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
      r = Run(Args(out));
      test::WriteFile(dir_ / "control", "");
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(DifferentFiles(earlier, WithoutRunEntries(TreeOf(out))), "");
      const bool asItWas = Lines(r.out).back() ==
                           "[error] The offline repository was not created: the output directory was left as it was";
      if (modeOf() != fs::perms(0600)) {
        EXPECT_FALSE(asItWas) << r.out;
        EXPECT_TRUE(HasLineWith(r.out, {"Unable to put back '" + file + "'", "its mode stays 644, where it was 600"}))
            << r.out;
      } else {
        EXPECT_TRUE(asItWas) << r.out;
      }
    }
    held.reset();
    server_.reset();
    fs::remove_all(dir_ / "root");
  }
}

}  // namespace
