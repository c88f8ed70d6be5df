// The fault preload on calls made relative to a folder descriptor, or by a path through one: each cue meets them by the folder's full path joined with the name, as it meets a call by path, and the renames of every kind are one sequence.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures/scoped_env.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<const char*, std::string>>;

// The preload loaded beside this program's own calls rather than in front
// of them: its calls are made through the symbols it exports, and every load
// starts with no cue fired.
class FaultShim {
 public:
  FaultShim() : handle_(::dlopen(RENAME_FAULT_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~FaultShim() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  FaultShim(const FaultShim&) = delete;
  FaultShim& operator=(const FaultShim&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  template <class Call>
  Call* Get(const char* name) const {
    return reinterpret_cast<Call*>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};

// `name` reached by path through the folder the program holds as `fd`.
std::string Held(int fd, const std::string& name) { return "/proc/self/fd/" + std::to_string(fd) + "/" + name; }

// out/com with two files, a staged file and an empty folder, opened as a folder
// under its own name and through a link to it.
class RenameFault : public ::testing::Test {
 protected:
  void SetUp() override {
    com_ = fs::canonical(dir_.path()).string() + "/out/com";
    test::WriteTree(com_, {{"x.deb", "x"}, {"staged", "new"}, {"other", "other"}});
    fs::create_directory(com_ + "/sub");
    fs::create_directory_symlink(com_, dir_ / "link");
    comFd_ = ::open(com_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    linkFd_ = ::open((dir_ / "link").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(comFd_, 0);
    ASSERT_GE(linkFd_, 0);
  }
  void TearDown() override {
    ::close(comFd_);
    ::close(linkFd_);
  }

  test::TempDir dir_;
  std::string com_;
  int comFd_ = -1;
  int linkFd_ = -1;
};

// Each call once, under its cue, on a fresh load: a call the cue meets fails
// with the cue's error and changes nothing in out/com; one it does not meet
// is made.
TEST_F(RenameFault, EachCueMeetsACallRelativeToAFolderByItsFullPath) {
  using Call = std::function<int(const FaultShim&)>;
  struct Case {
    const char* name;
    Env env;
    Call call;
    int error;  // 0: the call is made
  };
  const Call renameAt = [&](const FaultShim& shim) {
    return shim.Get<decltype(::renameat)>("renameat")(comFd_, "staged", comFd_, "metadata3");
  };
  const std::string dir = fs::canonical(dir_.path());
  const Env renameCue = {{"SKERRY_TEST_RENAME_FAULT", "/metadata3"}, {"SKERRY_TEST_RENAME_FAULT_UNDER", com_ + "/"}};
  const Case cases[] = {
      {"renameat into a folder the cue names only by its path", renameCue, renameAt, EIO},
      {"renameat2 the same", renameCue,
       [&](const FaultShim& shim) {
         return shim.Get<decltype(::renameat2)>("renameat2")(comFd_, "staged", comFd_, "metadata3", RENAME_NOREPLACE);
       },
       EIO},
      {"renameat into a folder opened through a link, the cue naming where it leads", renameCue,
       [&](const FaultShim& shim) {
         return shim.Get<decltype(::renameat)>("renameat")(comFd_, "staged", linkFd_, "metadata3");
       },
       EIO},
      {"renameat to an absolute name, matched as it is", renameCue,
       [&](const FaultShim& shim) {
         return shim.Get<decltype(::renameat)>("renameat")(comFd_, "staged", AT_FDCWD, (com_ + "/metadata3").c_str());
       },
       EIO},
      {"rename by a path through the held folder", renameCue,
       [&](const FaultShim& shim) {
         return shim.Get<decltype(::rename)>("rename")((com_ + "/staged").c_str(), Held(comFd_, "metadata3").c_str());
       },
       EIO},
      {"renameat into another folder than the cue's",
       {{"SKERRY_TEST_RENAME_FAULT", "/metadata3"}, {"SKERRY_TEST_RENAME_FAULT_UNDER", dir + "/other/"}}, renameAt, 0},
      {"unlinkat of a file", {{"SKERRY_TEST_REMOVE_FAULT", "/out/com/x.deb"}},
       [&](const FaultShim& shim) { return shim.Get<decltype(::unlinkat)>("unlinkat")(comFd_, "x.deb", 0); }, EBUSY},
      {"unlinkat of a folder", {{"SKERRY_TEST_REMOVE_FAULT", "/out/com/sub"}},
       [&](const FaultShim& shim) { return shim.Get<decltype(::unlinkat)>("unlinkat")(comFd_, "sub", AT_REMOVEDIR); },
       EBUSY},
      {"unlink by a path through a folder held by its link", {{"SKERRY_TEST_REMOVE_FAULT", "/out/com/x.deb"}},
       [&](const FaultShim& shim) { return shim.Get<decltype(::unlink)>("unlink")(Held(linkFd_, "x.deb").c_str()); },
       EBUSY},
      {"unlinkat of another name", {{"SKERRY_TEST_REMOVE_FAULT", "/out/com/x.deb"}},
       [&](const FaultShim& shim) { return shim.Get<decltype(::unlinkat)>("unlinkat")(comFd_, "other", 0); }, 0},
      {"openat for writing", {{"SKERRY_TEST_OPEN_FAULT", "/out/com/new.deb"}},
       [&](const FaultShim& shim) {
         return shim.Get<decltype(::openat)>("openat")(comFd_, "new.deb", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       },
       ENOSPC},
      {"openat64 for writing", {{"SKERRY_TEST_OPEN_FAULT", "/out/com/new.deb"}},
       [&](const FaultShim& shim) {
         return shim.Get<decltype(::openat64)>("openat64")(comFd_, "new.deb", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
       },
       ENOSPC},
      {"open by path for writing, as before", {{"SKERRY_TEST_OPEN_FAULT", "/out/com/new.deb"}},
       [&](const FaultShim& shim) {
         return shim.Get<decltype(::open)>("open")((com_ + "/new.deb").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       },
       ENOSPC},
      {"openat for reading", {{"SKERRY_TEST_OPEN_FAULT", "/out/com/x.deb"}},
       [&](const FaultShim& shim) {
         const int fd = shim.Get<decltype(::openat)>("openat")(comFd_, "x.deb", O_RDONLY | O_CLOEXEC);
         return fd >= 0 ? ::close(fd) : fd;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<test::ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, value);
    const std::vector<std::string> before = test::NamesIn(com_);
    const FaultShim shim;
    ASSERT_TRUE(shim.loaded()) << ::dlerror();
    errno = 0;
    const int result = c.call(shim);
    if (c.error != 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(test::NamesIn(com_), before);
    } else {
      EXPECT_GE(result, 0) << std::strerror(errno);
    }
    // Put back what a call that was made changed, for the next case.
    if (!test::Exists(com_ + "/staged")) fs::rename(com_ + "/metadata3", com_ + "/staged");
    if (!test::Exists(com_ + "/other")) test::WriteFile(com_ + "/other", "other");
  }
}

// Renames by path and relative to a folder count as one sequence towards
// the n-th, a rename elsewhere does not count, and the cue fires once.
TEST_F(RenameFault, RenamesByPathAndRelativeToAFolderAreOneSequence) {
  const test::ScopedEnv cue("SKERRY_TEST_RENAME_FAULT", "/metadata3");
  const test::ScopedEnv under("SKERRY_TEST_RENAME_FAULT_UNDER", com_ + "/");
  const test::ScopedEnv nth("SKERRY_TEST_RENAME_FAULT_NTH", "2");
  const FaultShim shim;
  ASSERT_TRUE(shim.loaded()) << ::dlerror();
  const auto rename = shim.Get<decltype(::rename)>("rename");
  const auto renameAt = shim.Get<decltype(::renameat)>("renameat");
  const auto renameAt2 = shim.Get<decltype(::renameat2)>("renameat2");
  EXPECT_EQ(rename((com_ + "/staged").c_str(), (com_ + "/metadata3").c_str()), 0);
  EXPECT_EQ(renameAt(comFd_, "metadata3", comFd_, "staged.deb"), 0);
  errno = 0;
  EXPECT_EQ(renameAt(comFd_, "staged.deb", comFd_, "metadata3"), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(renameAt2(comFd_, "staged.deb", comFd_, "metadata3", 0), 0);
  EXPECT_EQ(test::ReadFile(com_ + "/metadata3"), "new");
}

// Removals by path and relative to a folder count as one sequence towards
// the n-th, one of another name does not count, and the n-th is held (its
// ".reached" made) and then made, once: the calls after it go on.
TEST_F(RenameFault, TheNthRemovalIsHeldAndThenMade) {
  const std::string release = dir_ / "release";
  test::WriteFile(release, "");  // let go at once: the hold only leaves its mark
  const test::ScopedEnv cue("SKERRY_TEST_REMOVE_FAULT", "/out/com/");
  const test::ScopedEnv nth("SKERRY_TEST_REMOVE_FAULT_NTH", "2");
  const test::ScopedEnv wait("SKERRY_TEST_REMOVE_FAULT_WAIT", release);
  const FaultShim shim;
  ASSERT_TRUE(shim.loaded()) << ::dlerror();
  const auto unlinkAt = shim.Get<decltype(::unlinkat)>("unlinkat");
  const auto unlink = shim.Get<decltype(::unlink)>("unlink");
  const auto rmdir = shim.Get<decltype(::rmdir)>("rmdir");
  test::WriteFile(dir_ / "elsewhere", "");
  EXPECT_EQ(unlink((dir_ / "elsewhere").c_str()), 0);
  EXPECT_EQ(unlinkAt(comFd_, "x.deb", 0), 0);
  EXPECT_FALSE(test::Exists(release + ".reached"));
  EXPECT_EQ(unlink((com_ + "/other").c_str()), 0);
  EXPECT_TRUE(test::Exists(release + ".reached"));
  EXPECT_FALSE(test::Exists(com_ + "/other"));
  fs::remove(release + ".reached");
  EXPECT_EQ(rmdir((com_ + "/sub").c_str()), 0);
  EXPECT_FALSE(test::Exists(release + ".reached"));
}

// A mode set on cue (through a held folder) lands on another inode that
// keeps the file's bytes, owner and modification time, and leaves no copy
// beside it; a mode set elsewhere leaves the inode as it is.
TEST_F(RenameFault, AModeSetOnCueGivesTheFileAnotherInode) {
  const test::ScopedEnv cue("SKERRY_TEST_CHMOD_NEW_INODE", "/out/com/x.deb");
  const FaultShim shim;
  ASSERT_TRUE(shim.loaded()) << ::dlerror();
  const auto chmodAt = shim.Get<decltype(::fchmodat)>("fchmodat");
  struct stat before {};
  ASSERT_EQ(::stat((com_ + "/x.deb").c_str(), &before), 0);
  ASSERT_EQ(chmodAt(comFd_, "x.deb", 0600, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat((com_ + "/x.deb").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(test::ReadFile(com_ + "/x.deb"), "x");
  EXPECT_EQ(test::NamesIn(com_), (std::vector<std::string>{"other", "staged", "sub", "x.deb"}));

  ASSERT_EQ(::stat((com_ + "/other").c_str(), &before), 0);
  ASSERT_EQ(chmodAt(comFd_, "other", 0600, 0), 0);
  ASSERT_EQ(::stat((com_ + "/other").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
