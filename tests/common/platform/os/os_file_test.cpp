// Files, locks, whole-file saves, files by name, directories and file search of the OS layer.
#include "common/platform/os/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_process.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Values that OsGetLastError reports for these errno cases, compared directly with its result; the
// test relies on these exact portable codes, so a change to the layer's error table must be
// matched here.
constexpr uint32_t kErrExists = 38;       // EEXIST
constexpr uint32_t kErrPermission = 29;   // EPERM
constexpr uint32_t kErrCrossDevice = 39;  // EXDEV
constexpr uint32_t kErrNoSpace = 47;      // ENOSPC
constexpr uint32_t kErrTooBig = 46;       // EFBIG

// Builds the name under which the OS layer takes an already open descriptor instead of a path; for
// example, descriptor 7 gives "/dev/fd/7".
std::string DescriptorName(int fd) { return "/dev/fd/" + std::to_string(fd); }

// Keeps only the permission, setuid, setgid and sticky bits (mask 07777), so results compare with
// values such as 0640; a failed stat gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whole seconds of the modification time, following links; 0 when stat fails.
time_t MtimeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
}

// Sets the access time (times[0]) and the modification time (times[1]) to the same whole second
// with zero nanoseconds, so a preserved time can be checked exactly with MtimeOf. An ASSERT
// failure here ends only this helper, not the calling test.
void SetMtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Names in a folder, sorted.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator never yields "." or "..", so the list holds only real entries; tests use it
  // to prove that no temporary file was left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Sorting makes comparisons independent of the order in which the file system returns entries.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Paths ----

TEST(OsPath, AddSlashAndSplitName) {
  // text is copied into a 16-byte buffer and size is the capacity passed to OsPathAddSlash. The
  // return value is checked against the original length, so the function reports the length before
  // any slash is added. "abcdef" needs 6 bytes, plus 1 for "/" and 1 for the terminator, which is
  // 8 and fits. "abcdefg" already uses 8 with its terminator, so nothing is appended.
  struct Case {
    const char* text;
    size_t size;
    const char* after;
  } cases[] = {
      {"", 8, ""},           // empty stays empty
      {"/a", 8, "/a/"},      //
      {"/a/", 8, "/a/"},     // already ends in "/"
      {"abcdef", 8, "abcdef/"},
      {"abcdefg", 8, "abcdefg"},  // full: no room for the "/"
  };
  for (const Case& c : cases) {
    // The buffer is larger than every size passed, so writing one byte past size would show up in
    // the string comparison rather than as stack damage.
    char buf[16];
    std::strcpy(buf, c.text);
    EXPECT_EQ(OsPathAddSlash(buf, c.size), std::strlen(c.text));
    EXPECT_STREQ(buf, c.after) << c.text;
  }
  char16_t wide[8] = u"ab";
  OsPathAddSlashW(wide, 8);
  EXPECT_EQ(std::u16string(wide), u"ab/");

  // OsPathSplitName returns the offset where the name after the last slash begins. In
  // "/srv/mirror/upd.ver" the last slash is at index 11, so the name starts at 12. Without a slash
  // the offset is 0. A trailing slash puts the offset at the end, with an empty name. A null out
  // pointer is accepted.
  const char* name = nullptr;
  EXPECT_EQ(OsPathSplitName("/srv/mirror/upd.ver", &name), 12u);
  EXPECT_STREQ(name, "upd.ver");
  EXPECT_EQ(OsPathSplitName("plain", &name), 0u);
  EXPECT_STREQ(name, "plain");
  EXPECT_EQ(OsPathSplitName("dir/", &name), 4u);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(OsPathSplitName("/", nullptr), 1u);
}

// ---- Opens ----

TEST(OsFileOpen, RejectsInvalidRequestsAndExistingTargets) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "keep");

  // CreateNew onto an existing file must fail with the exists code and must not empty it, which
  // the following read of "keep" proves.
  EXPECT_EQ(OsFileOpen(path.c_str(), kOsFileWrite, kOsFileCreateNew), nullptr);
  EXPECT_EQ(OsGetLastError(), kErrExists);
  EXPECT_EQ(ReadFile(path), "keep");

  // Each pair must be refused with kOsErrInvalid before the file is touched: an access bit the
  // layer does not accept, or a creation kind outside 1..5.
  struct Case {
    uint64_t access;
    uint64_t creation;
  } invalid[] = {
      {4, 0}, {4, 6}, {4, 3},            // access bit 4 is not a valid request
      {2, 0}, {2, 6}, {1, 99},           // creation kinds outside 1..5
      {0x8, 3}, {0x80, 3}, {0x200, 3}, {0x8000, 3}, {0x40000000, 3}, {0x80000000, 3},
  };
  for (const Case& c : invalid) {
    // Clearing the error first proves that each refusal sets kOsErrInvalid itself rather than
    // inheriting it from the previous case.
    OsSetPortableError(0);
    EXPECT_EQ(OsFileOpen(path.c_str(), c.access, c.creation), nullptr)
        << std::hex << c.access << " kind " << c.creation;
    EXPECT_EQ(OsGetLastError(), kOsErrInvalid) << std::hex << c.access << " kind " << c.creation;
  }
  // Ignored bits do not make a request invalid; access 0 reads.
  OsFile* f = OsFileOpen(path.c_str(), 0x10 | 0x20 | 0x10000 | (uint64_t{1} << 40), 3);
  // The file holds "keep", so a 4-byte read proves that access 0 opened it for reading and that
  // kind 3 left its content in place.
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(OsFileRead(f, buf, sizeof buf), 4);
  EXPECT_EQ(OsFileClose(f), 0);

  // A missing file with OpenExisting reports kOsErrNotFound; a null path is refused with
  // kOsErrInvalid.
  EXPECT_EQ(OsFileOpen((dir / "missing").c_str(), kOsFileRead, kOsFileOpenExisting), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
  EXPECT_EQ(OsFileOpen(nullptr, kOsFileRead, kOsFileOpenExisting), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
}

TEST(OsFileOpen, CreationKindsCreateKeepOrEmpty) {
  TempDir dir;
  std::string path = dir / "f";
  // For each creation kind: whether the file already holds "old", whether the open succeeds, and
  // the content expected afterwards (null when nothing is checked).
  struct Case {
    uint64_t kind;
    bool existing;
    bool opens;
    const char* content;  // after open and close
  } cases[] = {
      {kOsFileCreateNew, false, true, ""},
      {kOsFileCreateAlways, false, true, ""},
      {kOsFileCreateAlways, true, true, ""},
      {kOsFileOpenExisting, false, false, nullptr},
      {kOsFileOpenExisting, true, true, "old"},
      {kOsFileOpenAlways, false, true, ""},
      {kOsFileOpenAlways, true, true, "old"},
      {kOsFileTruncateExisting, false, false, nullptr},
      {kOsFileTruncateExisting, true, true, ""},
  };
  for (const Case& c : cases) {
    // Each case starts without the file; remove does not fail when it is absent.
    std::filesystem::remove(path);
    if (c.existing) WriteFile(path, "old");
    OsFile* f = OsFileOpen(path.c_str(), kOsFileWrite, c.kind);
    EXPECT_EQ(f != nullptr, c.opens) << "kind " << c.kind << " existing " << c.existing;
    // f is null in the failing cases; OsFileClose(nullptr) returns 0 (also checked in
    // WriteFailuresAreReported), so one line serves both outcomes.
    EXPECT_EQ(OsFileClose(f), 0);
    if (c.content != nullptr) {
      EXPECT_EQ(ReadFile(path), c.content) << "kind " << c.kind;
    }
  }
  std::filesystem::remove(path);
  OsFile* f = OsFileOpen(path.c_str(), kOsFileWrite, kOsFileCreateNew);
  ASSERT_NE(f, nullptr);
  OsFileClose(f);
  // Only the group and other bits are checked: a newly created file must give them no rights.
  EXPECT_EQ(ModeOf(path) & 0077, 0u) << "new files are private to their owner";
}

TEST(OsFileOpen, DescriptorNamesCheckAccessAndDuplicate) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "descriptor data");

  int ro = open(path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  // On a descriptor name, access is checked against the descriptor's own open mode: a read-only
  // descriptor refuses both write and read-write with kOsErrAccess.
  EXPECT_EQ(OsFileOpen(DescriptorName(ro).c_str(), kOsFileWrite, kOsFileOpenExisting), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrAccess);
  EXPECT_EQ(OsFileOpen(DescriptorName(ro).c_str(), kOsFileReadWrite, kOsFileOpenExisting),
            nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrAccess);
  OsFile* r = OsFileOpen(DescriptorName(ro).c_str(), kOsFileRead, kOsFileOpenExisting);
  ASSERT_NE(r, nullptr);
  char buf[32] = {};
  // 15 is the length of "descriptor data"; the duplicate reads from offset 0 because ro has not
  // been read yet.
  EXPECT_EQ(OsFileRead(r, buf, sizeof buf), 15);
  EXPECT_EQ(OsFileClose(r), 0);
  // F_GETFD succeeding with 0 shows that ro is still open, so closing the OsFile closed only its
  // own copy.
  EXPECT_EQ(fcntl(ro, F_GETFD), 0) << "the caller keeps its own descriptor";
  close(ro);

  int ap = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(ap, 0);
  // Although the descriptor is writable, one opened in append mode is refused for kOsFileWrite
  // with kOsErrAccess.
  EXPECT_EQ(OsFileOpen(DescriptorName(ap).c_str(), kOsFileWrite, kOsFileOpenExisting), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrAccess);
  close(ap);

  int rw = open(path.c_str(), O_RDWR);
  ASSERT_GE(rw, 0);
  // Read access with CreateAlways still empties the file behind a read-write descriptor, as the
  // next line shows.
  OsFile* t = OsFileOpen(DescriptorName(rw).c_str(), kOsFileRead, kOsFileCreateAlways);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ReadFile(path), "") << "creation kind 2 empties the descriptor's file";
  EXPECT_EQ(OsFileClose(t), 0);

  WriteFile(path, "again");
  // OsFileDelete on a descriptor name returns 0 but truncates the file; the entry in the folder
  // stays.
  EXPECT_EQ(OsFileDelete(DescriptorName(rw).c_str()), 0);
  EXPECT_TRUE(test::Exists(path)) << "a descriptor name is emptied, not deleted";
  EXPECT_EQ(ReadFile(path), "");
  close(rw);

  // A descriptor number assumed not to be open is reported as kOsErrAccess, not kOsErrNotFound.
  EXPECT_EQ(OsFileOpen("/dev/fd/99999", kOsFileRead, kOsFileOpenExisting), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrAccess);
}

// What a process holds open is told by all its names, links on the way
// followed up to the entry in /proc, which is not followed to the file.
TEST(OsFileOpen, HeldDescriptorsAreFoundUnderEveryName) {
  // OsPathHeldDescriptor returns the descriptor number a name resolves to, -1 for a name that does
  // not lead to this process's descriptor folder, and kOsNoSuchDescriptor for an entry directly in
  // that folder that names no descriptor.
  TempDir dir;
  const std::string file = dir / "f";
  WriteFile(file, "");
  const int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  // console reaches descriptor 1 through /dev/stdout. to-file points at the /proc entry of fd,
  // to-link adds a second link on top, and fds reaches the folder itself. loop points at itself,
  // so it must end in -1 instead of resolving forever.
  std::filesystem::create_symlink("/dev/stdout", dir / "console");
  std::filesystem::create_symlink(own, dir / "to-file");
  std::filesystem::create_symlink("to-file", dir / "to-link");
  std::filesystem::create_symlink("/proc/self/fd", dir / "fds");
  std::filesystem::create_symlink("loop", dir / "loop");
  const struct {
    std::string path;
    int held;
  } cases[] = {
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/1", 1},
      {"/proc/self/fd/1", 1},
      {"/proc/thread-self/fd/1", 1},
      {"/dev/./fd/../fd/2", 2},
      {dir / "console", 1},
      {dir / "to-file", fd},
      {dir / "to-link", fd},
      {dir / ("fds/" + std::to_string(fd)), fd},
      {file, -1},         // the file itself, by its own name
      {"/proc/self/fd", -1},
      {"/proc/self/fd/x", kOsNoSuchDescriptor},
      {"/dev/fd/1/x", -1},
      {own + "/", -1},
      {dir / "loop", -1},
      {dir / "missing/x", -1},
      {"/proc/1/fd/1", -1},  // another process's
      {"", -1},
  };
  // Each case also covers what must not count: the file opened by fd, named directly, gives -1; so
  // do a subpath or trailing slash on an entry, the folder itself, another process's folder and
  // the empty string.
  for (const auto& c : cases) EXPECT_EQ(OsPathHeldDescriptor(c.path.c_str()), c.held) << c.path;
  close(fd);
}

// A descriptor name is read as the system reads it: a leading zero, a
// number past the largest descriptor or no number at all names nothing,
// never another descriptor that the text might be rounded or wrapped to.
TEST(OsFileOpen, DescriptorNamesAreReadAsTheSystemReadsThem) {
  // 2147483647 is the largest int, so it is accepted as a number even though nothing is open
  // there. 2147483648 is one past it and names nothing, and the leading zero, plus sign and
  // trailing space forms are not canonical numbers.
  const struct {
    std::string path;
    int held;
  } cases[] = {
      {"/dev/fd/0", 0},
      {"/dev/fd/2147483647", 2147483647},  // a number the system may have, if not open here
      {"/dev/fd/01", kOsNoSuchDescriptor},
      {"/dev/fd/00", kOsNoSuchDescriptor},
      {"/proc/self/fd/01", kOsNoSuchDescriptor},
      {"/dev/fd/4294967297", kOsNoSuchDescriptor},  // 2^32 + 1, which wraps to 1 in 32 bits
      {"/proc/self/fd/4294967297", kOsNoSuchDescriptor},
      {"/dev/fd/2147483648", kOsNoSuchDescriptor},
      {"/dev/fd/99999999999999999999", kOsNoSuchDescriptor},
      {"/proc/self/fd/+1", kOsNoSuchDescriptor},
      {"/proc/self/fd/1 ", kOsNoSuchDescriptor},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsPathHeldDescriptor(c.path.c_str()), c.held) << c.path;
    // The system agrees: it has no such entry.
    if (c.held == kOsNoSuchDescriptor) {
      // access failing with F_OK confirms that the kernel has no entry under any of these
      // spellings either.
      EXPECT_NE(access(c.path.c_str(), F_OK), 0) << c.path;
    }
  }
  // Opened in place, such a name writes nowhere (not to standard output).
  for (const std::string name : {"/dev/fd/01", "/proc/self/fd/01", "/dev/fd/4294967297"}) {
    // Opening in place must fail with errno ENOENT; if such a name were rounded or wrapped to
    // descriptor 1, the write would go to standard output.
    EXPECT_EQ(OsFileOpenInPlace(name.c_str()), nullptr) << name;
    EXPECT_EQ(OsGetLastErrno(), ENOENT) << name;
  }
}

// The caller's descriptors are those open when the process started (here:
// when the note was last taken); one the process opens later is not, though
// it may take a number the caller left free.
TEST(OsDescriptors, OnlyDescriptorsOpenAtTheNoteAreTheCallers) {
  // OsNoteCallerDescriptors records the open set at that moment, and OsIsCallerDescriptor answers
  // from the record, not from the live table. The pipe made after the first note is not the
  // caller's. After a second note it is, and after closing it and noting again it is not, even
  // though the number may be reused. -1 is never the caller's.
  OsNoteCallerDescriptors();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_FALSE(OsIsCallerDescriptor(ends[0]));
  EXPECT_FALSE(OsIsCallerDescriptor(ends[1]));
  EXPECT_FALSE(OsIsCallerDescriptor(-1));
  OsNoteCallerDescriptors();
  EXPECT_TRUE(OsIsCallerDescriptor(ends[1]));
  close(ends[0]);
  close(ends[1]);
  OsNoteCallerDescriptors();
  EXPECT_FALSE(OsIsCallerDescriptor(ends[1]));
}

// A closed standard stream gets /dev/null, so that what the process opens
// next does not take its number; open ones are left as they are.
TEST(OsDescriptors, AClosedStandardStreamGetsDevNull) {
  // The streams are closed in a forked child so that the test runner keeps its own stdin and
  // stdout. Exit codes 10 to 16 tell which check failed, and 0 means all passed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat before {};
    // Stderr's identity is recorded before the call, so check 15 can prove that an open stream was
    // not replaced.
    if (fstat(2, &before) != 0) _exit(10);
    close(0);
    close(1);
    if (OsOpenNullOnClosedStandardDescriptors() != 0) _exit(11);
    struct stat null {};
    struct stat in {};
    struct stat out {};
    struct stat err {};
    if (stat("/dev/null", &null) != 0 || fstat(0, &in) != 0 || fstat(1, &out) != 0 || fstat(2, &err) != 0) _exit(12);
    // Descriptors 0 and 1 must now be the /dev/null character device, compared by device number.
    if (in.st_rdev != null.st_rdev || out.st_rdev != null.st_rdev || !S_ISCHR(out.st_mode)) _exit(13);
    // Standard output is reopened write-only.
    if ((fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY) _exit(14);
    if (err.st_ino != before.st_ino || err.st_dev != before.st_dev) _exit(15);
    // The next open takes the lowest free number, past the standard three.
    const int next = open("/dev/null", O_RDONLY);
    // With 0, 1 and 2 taken, the lowest free number is above 2; if a stream had been left closed,
    // the open would have landed on it.
    _exit(next > 2 ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WIFEXITED rules out a child killed by a signal before its exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Whether a device may be written is asked without opening it.
TEST(OsPathMayWrite, AsksTheSystemForTheEffectiveUser) {
  // 0 means writable; a missing path gives -1 with errno ENOENT, so the check consults the system
  // without opening the target.
  EXPECT_EQ(OsPathMayWrite("/dev/null"), 0);
  EXPECT_EQ(OsPathMayWrite("/nonexistent/x"), -1);
  EXPECT_EQ(OsGetLastErrno(), ENOENT);
  // Another user's device, as a user who may not write it.
  struct stat kmsg {};
  // Runs only as root on a /dev/kmsg whose mode gives others no write bit. The child drops to a
  // non-root group and user, setting the group first because after setuid the process could no
  // longer change it.
  if (geteuid() != 0 || stat("/dev/kmsg", &kmsg) != 0 || (kmsg.st_mode & S_IWOTH) != 0)
    GTEST_SKIP() << "needs root and a /dev/kmsg only its owner may write";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // The answer must be -1 with EACCES, which shows that the effective user's rights are asked
    // for rather than root's.
    if (OsPathMayWrite("/dev/kmsg") != -1) _exit(11);
    _exit(OsGetLastErrno() == EACCES ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Writing into a held descriptor goes on where it stands, as a console
// redirected to a file (">" or ">>") expects, and leaves its flags alone.
TEST(OsFileOpen, InPlaceWritesWhereTheHeldStreamStands) {
  TempDir dir;
  const std::string path = dir / "f";
  // The same sequence runs with a descriptor without O_APPEND (as after ">") and with one (as
  // after ">>").
  for (const int append : {0, O_APPEND}) {
    SCOPED_TRACE(append);
    WriteFile(path, "kept\n");
    const int fd = open(path.c_str(), O_WRONLY | append);
    ASSERT_GE(fd, 0);
    if (append == 0) {
      // A descriptor opened without O_APPEND starts at 0, so it is moved to the end of "kept\n" (5
      // bytes).
      ASSERT_EQ(lseek(fd, 0, SEEK_END), 5);
    }
    // The shared position is now 9. The expected content later holds only if the OsFile wrote
    // "list\n" at 9 and left the position at 14 for "more\n".
    ASSERT_EQ(write(fd, "log\n", 4), 4);
    OsFile* file = OsFileOpenInPlace(("/proc/self/fd/" + std::to_string(fd)).c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(OsFileWrite(file, "list\n", 5), 5);
    EXPECT_EQ(OsFileClose(file), 0);
    ASSERT_EQ(write(fd, "more\n", 5), 5) << "the held descriptor stays open";
    // The O_APPEND flag is the same after the in-place open and close as before.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_APPEND, append);
    close(fd);
    EXPECT_EQ(ReadFile(path), "kept\nlog\nlist\nmore\n");
  }

  // A named device is opened, and written to, as it is.
  OsFile* null = OsFileOpenInPlace("/dev/null");
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(OsFileWrite(null, "x", 1), 1);
  EXPECT_EQ(OsFileClose(null), 0);

  // A descriptor that cannot be written, or is not open, is refused.
  const int ro = open(path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  // A read-only descriptor and a number that is not open are both refused with errno EBADF, unlike
  // OsFileOpen, which reports kOsErrAccess for these.
  for (const std::string& name : {DescriptorName(ro), std::string("/dev/fd/99999")}) {
    EXPECT_EQ(OsFileOpenInPlace(name.c_str()), nullptr) << name;
    EXPECT_EQ(OsGetLastErrno(), EBADF) << name;
  }
  close(ro);
  // The refused opens changed nothing in the file.
  EXPECT_EQ(ReadFile(path), "kept\nlog\nlist\nmore\n");
}

// ---- Locks ----

TEST(OsFileLock, BusyLockFailsAtOnceOrAfterTheWait) {
  TempDir dir;
  std::string path = dir / "locked";
  WriteFile(path, "precious bytes");
  // holder keeps a write lock for most of this test; the shared-lock test shows such a lock
  // excludes other lockers.
  OsFile* holder = OsFileOpen(path.c_str(), kOsFileLock | kOsFileWrite, kOsFileOpenExisting);
  ASSERT_NE(holder, nullptr);

  uint64_t start = OsMonotonicMs();
  // OsFileOpen does not wait: a busy lock gives kOsErrTimedOut at once, and the 1000 ms bound
  // checks it.
  EXPECT_EQ(OsFileOpen(path.c_str(), kOsFileLock | kOsFileWrite, kOsFileOpenExisting), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_LT(OsMonotonicMs() - start, 1000u) << "a non-waiting open must not wait";

  // Emptying kinds do not empty the file unless the lock is theirs.
  for (uint64_t kind : {kOsFileCreateAlways, kOsFileTruncateExisting}) {
    for (uint64_t access : {kOsFileWrite, kOsFileRead, kOsFileReadWrite}) {
      EXPECT_EQ(OsFileOpen(path.c_str(), kOsFileLock | access, kind), nullptr);
      EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
      EXPECT_EQ(ReadFile(path), "precious bytes") << "kind " << kind << " access " << access;
    }
  }

  start = OsMonotonicMs();
  // OsFileOpenEx waits up to the given 3000 ms before timing out. The lower bound of 2900 allows
  // for clock rounding, and the upper bound of 15000 allows for a slow machine.
  EXPECT_EQ(OsFileOpenEx(path.c_str(), kOsFileLock | kOsFileRead, kOsFileCreateAlways, 3000),
            nullptr);
  uint64_t waited = OsMonotonicMs() - start;
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_GE(waited, 2900u);
  EXPECT_LT(waited, 15000u);
  EXPECT_EQ(ReadFile(path), "precious bytes");

  // Once the holder lets go, a waiting open gets the lock and empties the file.
  EXPECT_EQ(OsFileClose(holder), 0);
  // With the lock free, the waiting open succeeds and only then applies CreateAlways, emptying the
  // file.
  OsFile* next = OsFileOpenEx(path.c_str(), kOsFileLock | kOsFileWrite, kOsFileCreateAlways, 3000);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(OsFileClose(next), 0);
}

TEST(OsFileLock, SharedLocksCoexistAndBlockWriters) {
  TempDir dir;
  std::string path = dir / "shared";
  WriteFile(path, "x");
  // Two read-locked opens of the same file both succeed, so read locks are shared.
  OsFile* a = OsFileOpen(path.c_str(), kOsFileLock | kOsFileRead, kOsFileOpenExisting);
  OsFile* b = OsFileOpen(path.c_str(), kOsFileLock | kOsFileRead, kOsFileOpenExisting);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint64_t start = OsMonotonicMs();
  // A write lock cannot join them: it waits the full 300 ms (290 allows for rounding) and then
  // times out.
  EXPECT_EQ(OsFileOpenEx(path.c_str(), kOsFileLock | kOsFileWrite, kOsFileOpenExisting, 300),
            nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_GE(OsMonotonicMs() - start, 290u);
  OsFileClose(a);
  OsFileClose(b);
}

// What a lock holder checks after taking its lock: is the name it opened
// still the file it holds?
TEST(OsFileLock, IsAtTellsWhetherTheNameStillNamesTheOpenFile) {
  TempDir dir;
  const std::string path = dir / "lock";
  // OsFileIsAt returns 1 when the directory entry at the path is the open file, 0 when it is
  // another entry or none, and -1 for a null file.
  OsFile* file = OsFileOpen(path.c_str(), kOsFileLock | kOsFileReadWrite, kOsFileOpenAlways);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(OsFileIsAt(file, path.c_str()), 1);
  // A link to it is another entry.
  ASSERT_EQ(symlink(path.c_str(), (dir / "link").c_str()), 0);
  // The link resolves to the same file, yet gives 0: the entry itself is compared, and links are
  // not followed.
  EXPECT_EQ(OsFileIsAt(file, (dir / "link").c_str()), 0);
  // Renamed away, then replaced by another file, then gone.
  ASSERT_EQ(rename(path.c_str(), (dir / "moved").c_str()), 0);
  // After the rename the new name gives 1 and the old name 0; a new file under the old name and an
  // unlinked name both give 0.
  EXPECT_EQ(OsFileIsAt(file, (dir / "moved").c_str()), 1);
  EXPECT_EQ(OsFileIsAt(file, path.c_str()), 0);
  WriteFile(path, "another file");
  EXPECT_EQ(OsFileIsAt(file, path.c_str()), 0);
  ASSERT_EQ(unlink((dir / "moved").c_str()), 0);
  EXPECT_EQ(OsFileIsAt(file, (dir / "moved").c_str()), 0);
  EXPECT_EQ(OsFileIsAt(nullptr, path.c_str()), -1);
  EXPECT_EQ(OsFileClose(file), 0);
}

TEST(OsFileNames, APathStampTellsAFileFromItsReplacementAndFollowsLinksOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir / "file";
  WriteFile(path, "first");
  OsPathStamp first;
  // The second argument chooses whether a final link is followed; the stamp holds type, size,
  // inode and modification time in nanoseconds and is compared with ==.
  ASSERT_EQ(OsGetPathStamp(path.c_str(), false, &first), 0);
  EXPECT_TRUE(first.regular);
  EXPECT_EQ(first.size, 5u);
  // A link is its own entry unless followed.
  ASSERT_EQ(symlink(path.c_str(), (dir / "link").c_str()), 0);
  OsPathStamp link, followed;
  ASSERT_EQ(OsGetPathStamp((dir / "link").c_str(), false, &link), 0);
  ASSERT_EQ(OsGetPathStamp((dir / "link").c_str(), true, &followed), 0);
  EXPECT_FALSE(link.regular);
  // Followed, the link's stamp equals the file's in every field; unfollowed, it describes the
  // link, which is not regular.
  EXPECT_EQ(followed, first);
  // A rename keeps inode, size and modification time (the change time is
  // the file system's to update).
  ASSERT_EQ(rename(path.c_str(), (dir / "moved").c_str()), 0);
  OsPathStamp moved;
  ASSERT_EQ(OsGetPathStamp((dir / "moved").c_str(), false, &moved), 0);
  EXPECT_EQ(moved.inode, first.inode);
  EXPECT_EQ(moved.size, first.size);
  EXPECT_EQ(moved.modifiedNs, first.modifiedNs);
  // A file written in its place is another file.
  WriteFile(path, "other");
  OsPathStamp other;
  ASSERT_EQ(OsGetPathStamp(path.c_str(), false, &other), 0);
  EXPECT_NE(other.inode, first.inode);
  // Nothing there: -1 and the errno kept, the stamp untouched.
  OsPathStamp none = first;
  errno = 0;
  EXPECT_EQ(OsGetPathStamp((dir / "missing").c_str(), false, &none), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(none, first);
  EXPECT_EQ(OsGetPathStamp(nullptr, false, &none), -1);
}

// A bind mount of a folder of the same file system has its parent's device,
// yet is a mount root all the same; a plain folder, or a link to one, is not.
TEST(OsFileNames, AMountRootIsToldByTheMountAndABindMountIsOne) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real/sub");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // OsPathIsMountRoot gives 1 for a mount root, 0 for a plain folder and -1 with kOsErrNotFound
  // for a missing path; a null path also gives -1.
  EXPECT_EQ(OsPathIsMountRoot("/"), 1);
  EXPECT_EQ(OsPathIsMountRoot((dir / "real").c_str()), 0);
  EXPECT_EQ(OsPathIsMountRoot((dir / "link").c_str()), 0);
  EXPECT_EQ(OsPathIsMountRoot((dir / "missing").c_str()), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
  EXPECT_EQ(OsPathIsMountRoot(nullptr), -1);

  test::ScopedBindMount bound(dir / "real", dir / "bound");
  // Mounting needs privileges the run may lack, so the rest is skipped when the bind mount was not
  // made.
  if (!bound.mounted()) GTEST_SKIP() << "this test may not mount";
  struct stat beside {}, mounted {};
  ASSERT_EQ(stat(dir.path().c_str(), &beside), 0);
  ASSERT_EQ(stat((dir / "bound").c_str(), &mounted), 0);
  // The mount shares its parent's device, so the expected 1 below cannot come from comparing
  // st_dev with the parent folder's.
  ASSERT_EQ(mounted.st_dev, beside.st_dev);
  EXPECT_EQ(OsPathIsMountRoot((dir / "bound").c_str()), 1);
  // A trailing slash names the same mount root; a folder inside the mount is not one.
  EXPECT_EQ(OsPathIsMountRoot((dir / "bound/").c_str()), 1);
  EXPECT_EQ(OsPathIsMountRoot((dir / "bound/sub").c_str()), 0);
  // The folder behind the mount is not one itself.
  EXPECT_EQ(OsPathIsMountRoot((dir / "real").c_str()), 0);
}

// ---- Reading and writing ----

TEST(OsFileIo, ReadAfterWriteSeesTheFileNotStaleBuffers) {
  TempDir dir;
  std::string path = dir / "rw";
  OsFile* f = OsFileOpen(path.c_str(), kOsFileReadWrite, kOsFileCreateNew);
  ASSERT_NE(f, nullptr);
  // Trace: after the write the position is 10; seeking 2 from origin 0 and reading gives "234" and
  // leaves the position at 5. "ab" then overwrites bytes 5 and 6, the next read gives "789", and a
  // read at the end returns 0.
  ASSERT_EQ(OsFileWrite(f, "0123456789", 10), 10);
  ASSERT_EQ(OsFileSeek(f, 2, 0), 2);
  char buf[4] = {};
  ASSERT_EQ(OsFileRead(f, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  ASSERT_EQ(OsFileWrite(f, "ab", 2), 2);  // write right after a read
  ASSERT_EQ(OsFileRead(f, buf, 3), 3);    // and a read right after a write
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(OsFileRead(f, buf, 3), 0);
  // Origin 2 counts from the end: 10 - 4 = 6. Origin 1 counts from the current position: 6 + 1 =
  // 7. The file is still 10 bytes.
  EXPECT_EQ(OsFileSeek(f, -4, 2), 6);
  EXPECT_EQ(OsFileSeek(f, 1, 1), 7);
  EXPECT_EQ(OsFileSize(f), 10);

  uint64_t size = 0, time = 0;
  uint32_t attributes = 0;
  EXPECT_EQ(OsFileGetInfo(f, &time, &size, &attributes), 0);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(attributes, kOsFileAttrRegular);
  // The reported time equals the conversion of the whole-second modification time.
  EXPECT_EQ(time, OsUnixTimeToFileTime(MtimeOf(path)));

  EXPECT_EQ(OsFileResize(f, 4), 0);
  // Shrinking to 4 moves the position, which was 7, back to the new end at 4.
  EXPECT_EQ(OsFileSeek(f, 0, 1), 4);
  EXPECT_EQ(OsFileResize(f, 6), 0);
  EXPECT_EQ(OsFileClose(f), 0);
  // Growing to 6 fills the new bytes with zeros; the overwrite at 5 and 6 was cut off by the
  // shrink.
  EXPECT_EQ(ReadFile(path), std::string("0123\0\0", 6));
}

TEST(OsFileIo, WriteFailuresAreReported) {
  OsFile* full = OsFileOpen("/dev/full", kOsFileWrite, kOsFileOpenExisting);
  ASSERT_NE(full, nullptr);
  // A buffered write into /dev/full is accepted; the no-space error appears only at OsFileFlush.
  EXPECT_EQ(OsFileWrite(full, "abc", 3), 3);  // taken into the buffer
  EXPECT_EQ(OsFileFlush(full), -1);
  EXPECT_EQ(OsGetLastError(), kErrNoSpace);
  EXPECT_EQ(OsFileClose(full), 0);

  OsFile* unbuffered =
      OsFileOpen("/dev/full", kOsFileWrite | kOsFileUnbuffered, kOsFileOpenExisting);
  ASSERT_NE(unbuffered, nullptr);
  // With kOsFileUnbuffered the same write fails at once with the no-space code.
  EXPECT_EQ(OsFileWrite(unbuffered, "abc", 3), -1);
  EXPECT_EQ(OsGetLastError(), kErrNoSpace);
  EXPECT_EQ(OsFileClose(unbuffered), 0);

  // Reading a write-only record fails rather than reporting an empty file.
  OsFile* wo = OsFileOpen("/dev/null", kOsFileWrite, kOsFileOpenExisting);
  ASSERT_NE(wo, nullptr);
  char c;
  // A write-only file must refuse a read with -1; returning 0 would look like an empty file.
  EXPECT_EQ(OsFileRead(wo, &c, 1), -1);
  OsFileClose(wo);
  EXPECT_EQ(OsFileClose(nullptr), 0);
}

TEST(OsFileIo, ReadFullAndCopyData) {
  TempDir dir;
  std::string data(20000, '\0');
  // The bytes vary with position, so any offset error in a copy shows as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(dir / "src", data);
  OsFile* src = OsFileOpen((dir / "src").c_str(), kOsFileRead, kOsFileOpenExisting);
  OsFile* dst = OsFileOpen((dir / "dst").c_str(), kOsFileWrite, kOsFileCreateNew);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  std::string head(100, '\0');
  EXPECT_EQ(OsFileReadFull(src, head.data(), head.size()), 100);
  // Count 9000 copies exactly that many bytes from position 100. -1 copies to the end: 20000 -
  // 9100 = 10900. At the end both copy and read return 0.
  EXPECT_EQ(OsFileCopyData(src, dst, 9000), 9000);
  EXPECT_EQ(OsFileCopyData(src, dst, -1), 20000 - 9100);
  EXPECT_EQ(OsFileCopyData(src, dst, -1), 0);
  EXPECT_EQ(OsFileReadFull(src, head.data(), head.size()), 0);
  OsFileClose(src);
  OsFileClose(dst);
  EXPECT_EQ(ReadFile(dir / "dst"), data.substr(100));
}

// Whole-file reads come in blocks of 256 KiB
// (digests and copies of large packages make few system calls), from the
// file's position, up to a count, stopping when the consumer says so.
TEST(OsFileIo, ReadBlocksHandsOverLargeBlocksInOrder) {
  ASSERT_GE(kOsFileBlockSize, size_t{256} * 1024);
  TempDir dir;
  const size_t block = kOsFileBlockSize;
  std::string data(2 * block + 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 7);
  WriteFile(dir / "src", data);

  // Each case reads skip bytes first, then asks for count bytes in blocks; stopAfter picks the
  // block on which the consumer returns false, and result is the expected return value.
  struct Case {
    const char* what;
    int64_t skip;                // bytes read before the blocks
    int64_t count;               // -1: to the end
    size_t stopAfter;            // the consumer says stop on this block (0: never)
    int64_t result;
    std::vector<size_t> blocks;  // sizes handed over
  };
  const Case cases[] = {
      {"whole file", 0, -1, 0, int64_t(data.size()), {block, block, 1000}},
      {"from an odd position", 7, -1, 0, int64_t(data.size() - 7), {block, block, 993}},
      {"limited count", 0, int64_t(block + 5), 0, int64_t(block + 5), {block, 5}},
      {"count past the end", 0, int64_t(data.size() + 50), 0, int64_t(data.size()), {block, block, 1000}},
      {"consumer stops", 0, -1, 2, -1, {block, block}},
      {"nothing left", int64_t(data.size()), -1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OsFile* file = OsFileOpen((dir / "src").c_str(), kOsFileRead, kOsFileOpenExisting);
    ASSERT_NE(file, nullptr);
    std::string skipped(static_cast<size_t>(c.skip), '\0');
    // ReadFull moves the file position, which is where OsFileReadBlocks starts.
    ASSERT_EQ(OsFileReadFull(file, skipped.data(), skipped.size()), c.skip);
    std::vector<size_t> sizes;
    std::string got;
    const int64_t result = OsFileReadBlocks(file, c.count, [&](const uint8_t* bytes, size_t size) {
      sizes.push_back(size);
      got.append(reinterpret_cast<const char*>(bytes), size);
      // Returns false when the number of blocks seen equals stopAfter; with 0 that never happens,
      // since the count is at least 1 after the push.
      return sizes.size() != c.stopAfter;
    });
    OsFileClose(file);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sizes, c.blocks);
    EXPECT_EQ(got, data.substr(static_cast<size_t>(c.skip), got.size()));
  }

  // A read that fails (a folder opened as a file) is -1, with nothing handed over.
  OsFile* folder = OsFileOpen(dir.path().c_str(), kOsFileRead, kOsFileOpenExisting);
  ASSERT_NE(folder, nullptr);
  bool called = false;
  EXPECT_EQ(OsFileReadBlocks(folder, -1, [&](const uint8_t*, size_t) { return called = true; }), -1);
  EXPECT_FALSE(called);
  OsFileClose(folder);
}

TEST(OsFileIo, CutRangeMovesTheTailDown) {
  TempDir dir;
  std::string path = dir / "cut";
  std::string data(5000, '\0');
  // The repeating byte pattern makes a tail moved by the wrong distance show as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  WriteFile(path, data);
  OsFile* f = OsFileOpen(path.c_str(), kOsFileReadWrite, kOsFileOpenExisting);
  ASSERT_NE(f, nullptr);
  // OsFileCutRange(f, offset, length) removes [5, 15), moves the tail down by 10 and shrinks the
  // file to 4990. 4980 + 11 = 4991 is past the end, so that range is refused with kOsErrInvalid
  // and nothing changes. A zero length returns 0.
  EXPECT_EQ(OsFileCutRange(f, 5, 10), 10);
  EXPECT_EQ(OsFileSize(f), 4990);
  EXPECT_EQ(OsFileCutRange(f, 4980, 11), -1) << "a range past the end";
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  EXPECT_EQ(OsFileCutRange(f, 0, 0), 0);
  EXPECT_EQ(OsFileClose(f), 0);
  std::string after = ReadFile(path);
  ASSERT_EQ(after.size(), 4990u);
  EXPECT_EQ(after[5], data[15]);
  EXPECT_EQ(after, data.substr(0, 5) + data.substr(15));

  f = OsFileOpen(path.c_str(), kOsFileReadWrite, kOsFileOpenExisting);
  ASSERT_NE(f, nullptr);
  // A range ending exactly at the end, 4000 + 990 = 4990, is accepted and only shortens the file.
  EXPECT_EQ(OsFileCutRange(f, 4000, 990), 990) << "cutting the very end";
  OsFileClose(f);
  EXPECT_EQ(ReadFile(path), after.substr(0, 4000));
}

// ---- Whole-file saves ----

TEST(OsFileSave, ReplacesTheTargetOnlyWhenCommitted) {
  TempDir dir;
  std::string path = dir / "state.ini";
  WriteFile(path, "old content");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  // Writes go through the save's handle; an abort leaves the target as it was and removes its
  // temporary file, which the listing confirms.
  OsFileSave* abandoned = OsFileSaveBegin(path.c_str());
  ASSERT_NE(abandoned, nullptr);
  ASSERT_EQ(OsFileWrite(OsFileSaveHandle(abandoned), "half", 4), 4);
  OsFileSaveAbort(abandoned);
  EXPECT_EQ(ReadFile(path), "old content");
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"state.ini"});

  OsFileSave* save = OsFileSaveBegin(path.c_str());
  ASSERT_NE(save, nullptr);
  ASSERT_EQ(OsFileWrite(OsFileSaveHandle(save), "new content", 11), 11);
  // Before the commit readers still see the old bytes, so the writes land in another file.
  EXPECT_EQ(ReadFile(path), "old content") << "readers see the old file until the commit";
  EXPECT_EQ(OsFileSaveCommit(save), 0);
  EXPECT_EQ(ReadFile(path), "new content");
  EXPECT_EQ(ModeOf(path), 0640u) << "the replaced file keeps its access rights";
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"state.ini"});

  // A link is kept; the file it points at is replaced.
  std::filesystem::create_symlink("state.ini", dir / "link.ini");
  // Saving through a link replaces the file it points at, and the link itself stays.
  save = OsFileSaveBegin((dir / "link.ini").c_str());
  ASSERT_NE(save, nullptr);
  ASSERT_EQ(OsFileWrite(OsFileSaveHandle(save), "via link", 8), 8);
  EXPECT_EQ(OsFileSaveCommit(save), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ini"));
  EXPECT_EQ(ReadFile(path), "via link");

  // 250 characters is close to the common 255-byte name limit, so the temporary name chosen for it
  // must still fit.
  std::string longName = dir / std::string(250, 'n');
  save = OsFileSaveBegin(longName.c_str());
  ASSERT_NE(save, nullptr) << "a name near the limit still gets a temporary file";
  EXPECT_EQ(OsFileSaveCommit(save), 0);
  EXPECT_TRUE(test::Exists(longName));

  // A descriptor name is refused with the cross-device code; a path under a regular file is
  // refused with kOsErrNotFound.
  EXPECT_EQ(OsFileSaveBegin("/dev/fd/1"), nullptr);
  EXPECT_EQ(OsGetLastError(), kErrCrossDevice);
  WriteFile(dir / "plainfile", "");
  EXPECT_EQ(OsFileSaveBegin((dir / "plainfile/x").c_str()), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
}

TEST(OsFileSave, TargetsThatAreNoRegularFileAreLeftAlone) {
  TempDir dir;
  // A device node of our own, so that a fault here cannot touch the system's.
  std::string device = dir / "full";
  // mknod of a character device needs privilege, so this ASSERT fails when the test runs without
  // it.
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  std::string pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink("full", dir / "link-to-device");
  // Devices, pipes, folders, and links to a device are all refused by OsFileSaveBegin. The checks
  // after the loop show that each keeps its type and that no temporary file was made.
  for (const std::string& target :
       {device, pipe, std::string(dir / "folder"), std::string(dir / "link-to-device")}) {
    EXPECT_EQ(OsFileSaveBegin(target.c_str()), nullptr) << target;
  }
  struct stat st{};
  ASSERT_EQ(stat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node stays";
  ASSERT_EQ(stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"folder", "full", "link-to-device", "pipe"}))
      << "no temporary file is left";
}

TEST(OsFileSave, PublishedFilesGetTheModeAskedFor) {
  TempDir dir;
  std::string path = dir / "list.csv";
  OsFileSave* save = OsFileSaveBegin(path.c_str());
  ASSERT_NE(save, nullptr);
  // The mode is set on the save's handle before the commit, so the published file appears with it.
  EXPECT_EQ(OsFileSetMode(OsFileSaveHandle(save), 0644), 0);
  EXPECT_EQ(OsFileSaveCommit(save), 0);
  EXPECT_EQ(ModeOf(path), 0644u) << "a new file would otherwise stay 0600";

  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead, kOsFileOpenExisting);
  ASSERT_NE(file, nullptr);
  // Mode bits outside the access bits, or a null file, are refused with -1.
  EXPECT_EQ(OsFileSetMode(file, 010000), -1) << "only access bits";
  EXPECT_EQ(OsFileSetMode(nullptr, 0644), -1);
  OsFileClose(file);
}

TEST(OsFileMode, ReadAndSetByPathFollowingLinks) {
  TempDir dir;
  const std::string path = dir / "tool";
  WriteFile(path, "x");
  ASSERT_EQ(symlink(path.c_str(), (dir / "link").c_str()), 0);
  // OsSetFileMode follows the link, and the setuid bit is among the accepted bits.
  EXPECT_EQ(OsSetFileMode((dir / "link").c_str(), 04751), 0);
  uint32_t mode = 0;
  EXPECT_EQ(OsGetFileMode((dir / "link").c_str(), &mode), 0);
  EXPECT_EQ(mode, 04751u) << "the file behind the link, access bits only";
  EXPECT_EQ(ModeOf(path), 04751u);

  // mode is set to 1 before the call, so the check after it proves that a failed read leaves the
  // output alone.
  mode = 1;
  EXPECT_EQ(OsGetFileMode((dir / "missing").c_str(), &mode), -1);
  EXPECT_EQ(mode, 1u) << "untouched on failure";
  EXPECT_EQ(OsSetFileMode((dir / "missing").c_str(), 0644), -1);
  // A type bit outside the access bits is refused, and the mode stays unchanged.
  EXPECT_EQ(OsSetFileMode(path.c_str(), 010644), -1) << "only access bits";
  EXPECT_EQ(ModeOf(path), 04751u);
}

TEST(OsFileSave, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir / "big";
  WriteFile(path, "old");
  // RunWithFileSizeLimit runs the lambda under a 4096-byte file size limit and returns its result.
  // 10, 11 and 12 tell which step failed, and 0 means all passed.
  int rc = test::RunWithFileSizeLimit(4096, [&] {
    OsFileSave* save = OsFileSaveBegin(path.c_str());
    if (save == nullptr) return 10;
    std::string chunk(65536, 'x');
    (void)OsFileWrite(OsFileSaveHandle(save), chunk.data(), chunk.size());
    (void)OsFileWrite(OsFileSaveHandle(save), "tail", 4);  // a later write may succeed
    // The commit must fail with the too-big code even if the later 4-byte write succeeded, so the
    // first failed write is reported at the commit.
    if (OsFileSaveCommit(save) != -1) return 11;
    return OsGetLastError() == kErrTooBig ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"big"});
}

// ---- Files by name ----

TEST(OsFileByName, DeleteAndMove) {
  TempDir dir;
  // An empty name reports the permission code, while a missing file reports kOsErrNotFound.
  EXPECT_EQ(OsFileDelete(""), -1);
  EXPECT_EQ(OsGetLastError(), kErrPermission);
  EXPECT_EQ(OsFileDelete((dir / "none").c_str()), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);

  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  // Without kOsFileReplace, a move onto an existing name fails with the exists code and leaves
  // both files as they were.
  EXPECT_EQ(OsFileMove((dir / "a").c_str(), (dir / "b").c_str(), 0), -1);
  EXPECT_EQ(OsGetLastError(), kErrExists);
  EXPECT_EQ(ReadFile(dir / "a"), "A");
  EXPECT_EQ(ReadFile(dir / "b"), "B");
  EXPECT_EQ(OsFileMove((dir / "a").c_str(), (dir / "b").c_str(), kOsFileReplace), 0);
  EXPECT_FALSE(test::Exists(dir / "a"));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_EQ(OsFileMove((dir / "b").c_str(), (dir / "c").c_str(), 0), 0);
  // Moving onto a descriptor name gives the cross-device code, and a null source is refused with
  // kOsErrInvalid.
  EXPECT_EQ(OsFileMove((dir / "c").c_str(), "/dev/fd/1", kOsFileReplace), -1);
  EXPECT_EQ(OsGetLastError(), kErrCrossDevice);
  EXPECT_EQ(OsFileMove(nullptr, (dir / "c").c_str(), 0), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  EXPECT_EQ(OsFileDelete((dir / "c").c_str()), 0);
  EXPECT_FALSE(test::Exists(dir / "c"));
}

TEST(OsFileByName, CopyContentsModes) {
  TempDir dir;
  WriteFile(dir / "src", "source data");
  ASSERT_EQ(chmod((dir / "src").c_str(), 0751), 0);
  SetMtime(dir / "src", 1000000000);

  // A copy to a new name carries the mode (0751) and the modification time along with the bytes.
  EXPECT_EQ(OsFileCopyContents((dir / "src").c_str(), (dir / "new").c_str(), 0), 0);
  EXPECT_EQ(ReadFile(dir / "new"), "source data");
  EXPECT_EQ(ModeOf(dir / "new"), 0751u);
  EXPECT_EQ(MtimeOf(dir / "new"), 1000000000);

  WriteFile(dir / "old", "previous");
  // OsFileCopy with kOsFileReplace overwrites an existing target and also carries the mode and
  // time.
  EXPECT_EQ(OsFileCopy((dir / "src").c_str(), (dir / "old").c_str(), kOsFileReplace), 0);
  EXPECT_EQ(ReadFile(dir / "old"), "source data");
  EXPECT_EQ(ModeOf(dir / "old"), 0751u);
  EXPECT_EQ(MtimeOf(dir / "old"), 1000000000);

  WriteFile(dir / "log", "head:");
  // kOsFileAppend adds the bytes after the existing content.
  EXPECT_EQ(OsFileCopyContents((dir / "src").c_str(), (dir / "log").c_str(), kOsFileAppend), 0);
  EXPECT_EQ(ReadFile(dir / "log"), "head:source data");

  // Appending needs an existing target and reports kOsErrNotFound otherwise; a missing source
  // creates no target. The listing shows that neither left a temporary file.
  EXPECT_EQ(OsFileCopyContents((dir / "src").c_str(), (dir / "absent").c_str(), kOsFileAppend), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
  EXPECT_EQ(OsFileCopyContents((dir / "nosrc").c_str(), (dir / "x").c_str(), 0), -1);
  EXPECT_FALSE(test::Exists(dir / "x"));
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"log", "new", "old", "src"}));
}

// A copy that fails leaves the target's bytes, mode and times as they were.
TEST(OsFileByName, FailedCopyLeavesTheTargetAlone) {
  TempDir dir;
  WriteFile(dir / "src", std::string(100000, 's'));
  ASSERT_EQ(chmod((dir / "src").c_str(), 0755), 0);
  WriteFile(dir / "target", "target bytes");
  ASSERT_EQ(chmod((dir / "target").c_str(), 0640), 0);
  SetMtime(dir / "target", 1200000000);

  // Onto an existing target without the replace flag.
  EXPECT_EQ(OsFileCopyContents((dir / "src").c_str(), (dir / "target").c_str(), 0), -1);
  EXPECT_EQ(OsGetLastError(), kErrExists);
  EXPECT_EQ(ReadFile(dir / "target"), "target bytes");
  EXPECT_EQ(ModeOf(dir / "target"), 0640u);
  EXPECT_EQ(MtimeOf(dir / "target"), 1200000000);

  // Writes that fail half way, in each mode.
  int rc = test::RunWithFileSizeLimit(8192, [&] {
    int bad = 0;
    if (OsFileCopyContents((dir / "src").c_str(), (dir / "target").c_str(), kOsFileReplace) != -1)
      bad |= 1;
    if (OsFileCopyContents((dir / "src").c_str(), (dir / "target").c_str(), kOsFileAppend) != -1)
      bad |= 2;
    if (OsFileCopyContents((dir / "src").c_str(), (dir / "fresh").c_str(), 0) != -1) bad |= 4;
    return bad;
  });
  EXPECT_EQ(rc, 0);
  // After all three failures, including the append, the target's bytes, mode and time are
  // unchanged, and no "fresh" file remains.
  EXPECT_EQ(ReadFile(dir / "target"), "target bytes");
  EXPECT_EQ(ModeOf(dir / "target"), 0640u);
  EXPECT_EQ(MtimeOf(dir / "target"), 1200000000);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"src", "target"}))
      << "no half-written new file and no temporary file is left";
}

TEST(OsFileByName, InfoFollowsLinksAndMetadataRoundTrips) {
  TempDir dir;
  WriteFile(dir / "file", "12345");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(chmod((dir / "file").c_str(), 0700), 0);

  uint64_t size = 0, time = 0;
  uint32_t attributes = 0;
  // OsGetFileInfo follows the link and reports the file's size, adding kOsFileAttrLink; mode 0700
  // yields kOsFileAttrExecutable.
  EXPECT_EQ(OsGetFileInfo((dir / "link").c_str(), &time, &size, &attributes), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, kOsFileAttrRegular | kOsFileAttrLink | kOsFileAttrExecutable);
  // A folder path with extra trailing slashes is accepted; a folder has the search bit, so it too
  // carries kOsFileAttrExecutable.
  EXPECT_EQ(OsGetFileAttributes((dir.path() + "//").c_str(), &attributes), 0);
  EXPECT_EQ(attributes, kOsFileAttrDirectory | kOsFileAttrExecutable);
  size = 7;
  // A dangling link reports kOsErrNotFound, and size keeps the 7 set above; null outputs are
  // allowed.
  EXPECT_EQ(OsGetFileInfo((dir / "dangling").c_str(), nullptr, &size, nullptr), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
  EXPECT_EQ(size, 7u) << "outputs stay as they were on failure";
  // /dev/null is neither regular nor a folder and yields no attribute bits.
  EXPECT_EQ(OsGetFileAttributes("/dev/null", &attributes), 0);
  EXPECT_EQ(attributes, 0u);

  unsigned char record[64];
  uint32_t recordSize = 39;
  // A 39-byte buffer is too small: the call fails with kOsErrTooLong and writes back the needed
  // size, 40.
  EXPECT_EQ(OsGetFileMetadata((dir / "file").c_str(), record, &recordSize), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrTooLong);
  EXPECT_EQ(recordSize, 40u);
  recordSize = sizeof record;
  SetMtime(dir / "file", 1100000000);
  // The record is read through the link after the time was set, and begins with the "UNIX" tag.
  ASSERT_EQ(OsGetFileMetadata((dir / "link").c_str(), record, &recordSize), 0);
  EXPECT_EQ(recordSize, 40u);
  EXPECT_EQ(std::memcmp(record, "UNIX", 4), 0);

  WriteFile(dir / "other", "");
  // Only a 40-byte record is accepted. Applying it gives the other file the source's mode 0700 and
  // time 1100000000.
  EXPECT_EQ(OsSetFileMetadata((dir / "other").c_str(), record, 39), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  EXPECT_EQ(OsSetFileMetadata((dir / "other").c_str(), record, 40), 0);
  EXPECT_EQ(ModeOf(dir / "other"), 0700u);
  EXPECT_EQ(MtimeOf(dir / "other"), 1100000000);
  unsigned char noMagic[40] = {};
  // A 40-byte record without the tag is accepted with 0 and changes nothing, as the unchanged mode
  // shows.
  EXPECT_EQ(OsSetFileMetadata((dir / "file").c_str(), noMagic, 40), 0);
  EXPECT_EQ(ModeOf(dir / "file"), 0700u);
  EXPECT_EQ(OsSetFileMetadata((dir / "gone").c_str(), record, 40), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
}

// ---- Directories and search ----

TEST(OsDirectories, CreateRecursively) {
  TempDir dir;
  std::string abc = dir / "a/b/c";
  // The error is set to 99 first, so the 0 after success shows that success clears it.
  OsSetPortableError(99);
  EXPECT_EQ(OsCreateDirectoryRecursive(abc.c_str()), 0);
  EXPECT_EQ(OsGetLastError(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(abc));
  // Creating an existing folder again succeeds but leaves kOsErrExists, the layer's own code,
  // unlike the errno-based code for a file in the way.
  EXPECT_EQ(OsCreateDirectoryRecursive(abc.c_str()), 0);
  EXPECT_EQ(OsGetLastError(), kOsErrExists);
  EXPECT_EQ(OsCreateDirectoryRecursive((dir / "x/y/").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y"));

  WriteFile(dir / "file", "not a folder");
  EXPECT_EQ(OsCreateDirectoryRecursive((dir / "file").c_str()), -1);
  EXPECT_EQ(OsGetLastError(), kErrExists);
  // A path under a regular file fails with kOsErrNotFound, and the file is untouched.
  EXPECT_EQ(OsCreateDirectoryRecursive((dir / "file/sub").c_str()), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
  EXPECT_EQ(ReadFile(dir / "file"), "not a folder");

  OsDirectory* d = OsOpenDirectory(abc.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OsCloseDirectory(d), 0);
  EXPECT_EQ(OsOpenDirectory((dir / "none").c_str()), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
  EXPECT_EQ(OsCloseDirectory(nullptr), 0);
  // A folder that still holds c is not removed; the empty c is.
  EXPECT_EQ(OsRemoveDirectory((dir / "a/b").c_str()), -1) << "not empty";
  EXPECT_EQ(OsRemoveDirectory(abc.c_str()), 0);
  EXPECT_FALSE(test::Exists(abc));
}

TEST(OsDirectories, FindListsMatchesInOrder) {
  TempDir dir;
  WriteFile(dir / "b.ver", "bb");
  WriteFile(dir / "a.ver", "a");
  WriteFile(dir / "c.txt", "");
  std::filesystem::create_directory(dir / "d.ver");

  // A pattern without matches gives null right away rather than an empty search.
  EXPECT_EQ(OsFindFirst((dir / "*.none").c_str()), nullptr);
  OsFind* find = OsFindFirst((dir / "*.ver").c_str());
  ASSERT_NE(find, nullptr);
  std::vector<std::string> names;
  std::vector<uint32_t> attrs;
  const char* name = nullptr;
  OsFileInfo info{};
  // Matches come in name order, and the folder d.ver matches too, while c.txt does not; attrs[1]
  // belongs to b.ver and attrs[2] to d.ver.
  while (OsFindNext(find, &name, &info) == 0) {
    names.push_back(name);
    attrs.push_back(info.attributes);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.ver", "b.ver", "d.ver"}));
  EXPECT_EQ(attrs[1], kOsFileAttrRegular);
  EXPECT_EQ(attrs[2] & kOsFileAttrDirectory, kOsFileAttrDirectory);
  // After the last match, OsFindNext keeps returning -1 and accepts null outputs.
  EXPECT_EQ(OsFindNext(find, nullptr, nullptr), -1);
  EXPECT_EQ(OsFindClose(find), 0);

  // A name without a wildcard finds just that entry, reported by its last component "2".
  find = OsFindFirst("/dev/fd/2");
  ASSERT_NE(find, nullptr);
  ASSERT_EQ(OsFindNext(find, &name, nullptr), 0);
  EXPECT_STREQ(name, "2");
  EXPECT_EQ(OsFindNext(find, &name, nullptr), -1);
  OsFindClose(find);
  EXPECT_EQ(OsFindClose(nullptr), 0);
}

}  // namespace
