// Shared libraries, mutexes, thread join, clocks, sleep and temporary files of the OS layer.
#include "common/platform/os/os_process.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/platform/os/last_error.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

// The file a loaded library was opened from.
std::string LoadedPath(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  return map->l_name;
}

// Sets or unsets an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OsLibrary, RefusesDllNamesAndNullArguments) {
  EXPECT_EQ(OsLibraryLoad("crypto.dll", 0), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrLibrary);
  EXPECT_EQ(OsLibraryLoad("/usr/lib/x.so/crypto.dll", 0), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrLibrary);
  EXPECT_EQ(OsLibraryLoad(nullptr, 0), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  EXPECT_EQ(OsLibraryLoad("libskerry-no-such-library", 0), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrLibrary);
  EXPECT_EQ(OsLibrarySymbol(nullptr, "x"), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  OsLibraryUnload(nullptr);
}

// The TLS pair must come from one version: both by their exact, equal soname.
TEST(OsLibrary, TlsLibrariesLoadByMatchingSoname) {
  void* crypto = OsLibraryLoad("libcrypto", 0);
  ASSERT_NE(crypto, nullptr);
  void* ssl = OsLibraryLoad("libssl", 0);
  ASSERT_NE(ssl, nullptr);
  std::string cryptoPath = LoadedPath(crypto);
  std::string sslPath = LoadedPath(ssl);
  auto version = [](const std::string& path, const char* stem) -> std::string {
    size_t at = path.rfind(stem);
    return at == std::string::npos ? std::string() : path.substr(at + std::strlen(stem));
  };
  std::string cryptoVersion = version(cryptoPath, "/libcrypto.so.");
  EXPECT_FALSE(cryptoVersion.empty()) << cryptoPath;
  EXPECT_EQ(version(sslPath, "/libssl.so."), cryptoVersion) << sslPath;
  EXPECT_NE(OsLibrarySymbol(ssl, "SSL_CTX_new"), nullptr);
  OsLibraryUnload(ssl);
  OsLibraryUnload(crypto);
}

// Library name rules, shown on a copy of a system library under made-up names.
TEST(OsLibrary, AppendsSoUnlessTheNameCarriesIt) {
  void* zlib = dlopen("libz.so.1", RTLD_LAZY);
  ASSERT_NE(zlib, nullptr);
  std::string source = LoadedPath(zlib);
  dlclose(zlib);
  test::TempDir dir;
  std::filesystem::create_directory(dir / "x.y");
  std::filesystem::copy_file(source, dir / "x.y/libfoo.so");
  std::filesystem::copy_file(source, dir / "libbar.so.2");

  // "/…/x.y/libfoo" has a dot only in a folder name: ".so" is appended.
  void* foo = OsLibraryLoad((dir / "x.y/libfoo").c_str(), 0);
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(LoadedPath(foo), dir / "x.y/libfoo.so");
  EXPECT_NE(OsLibrarySymbol(foo, "zlibVersion"), nullptr);

  // A missing symbol leaves the last error as it was.
  OsSetPortableError(77);
  EXPECT_EQ(OsLibrarySymbol(foo, "skerry_no_such_symbol"), nullptr);
  EXPECT_EQ(OsGetLastError(), 77u);
  OsLibraryUnload(foo);

  // A name with ".so." inside is used as it is, and so is one ending in ".so".
  void* bar = OsLibraryLoad((dir / "libbar.so.2").c_str(), kOsLibraryGlobal);
  ASSERT_NE(bar, nullptr);
  OsLibraryUnload(bar);
  void* foo2 = OsLibraryLoad((dir / "x.y/libfoo.so").c_str(), 0);
  ASSERT_NE(foo2, nullptr);
  OsLibraryUnload(foo2);

  // An absolute name that does not open is not searched for in the library folders.
  EXPECT_EQ(OsLibraryLoad((dir / "libz").c_str(), 0), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrLibrary);
}

// A short name that the loader does not know is found in the library folders.
TEST(OsLibrary, SearchesTheLibraryFoldersForShortNames) {
  // Base libraries that usually come without their unversioned development link.
  const char* candidates[] = {"libacl", "libattr", "libcap", "libzstd", "libpcre2-8"};
  for (const char* name : candidates) {
    std::string plain = std::string(name) + ".so";
    if (void* direct = dlopen(plain.c_str(), RTLD_LAZY)) {
      dlclose(direct);
      continue;
    }
    void* lib = OsLibraryLoad(name, 0);
    ASSERT_NE(lib, nullptr) << name;
    EXPECT_NE(LoadedPath(lib).find(plain + "."), std::string::npos) << LoadedPath(lib);
    OsLibraryUnload(lib);
    return;
  }
  GTEST_SKIP() << "every candidate library has its unversioned link here";
}

TEST(OsMutex, RecursiveMutexNeedsAsManyUnlocksAsLocks) {
  OsMutex* m = OsMutexCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(OsMutexLock(m), 0);
  EXPECT_EQ(OsMutexLock(m), 0);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    OsMutexLock(m);
    taken = true;
    OsMutexUnlock(m);
  });
  EXPECT_EQ(OsMutexUnlock(m), 0);
  OsSleep(100);
  EXPECT_FALSE(taken.load()) << "one unlock of two released the mutex";
  EXPECT_EQ(OsMutexUnlock(m), 0);
  other.join();
  EXPECT_TRUE(taken.load());
  OsMutexDestroy(m);
  OsMutexDestroy(nullptr);
}

TEST(OsMutex, MutexesMadeByManyThreadsAtOnceWork) {
  std::thread threads[8];
  std::atomic<int> ok{0};
  for (auto& t : threads) {
    t = std::thread([&] {
      OsMutex* m = OsMutexCreate();
      if (m != nullptr && OsMutexLock(m) == 0 && OsMutexLock(m) == 0) {
        OsMutexUnlock(m);
        OsMutexUnlock(m);
        ++ok;
      }
      OsMutexDestroy(m);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

void* ThreadBody(void*) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234567890ULL)); }

TEST(OsThread, JoinStoresTheLow32BitsAndFreesTheHandle) {
  auto* handle = static_cast<OsThread*>(std::malloc(sizeof(OsThread)));
  ASSERT_NE(handle, nullptr);
  handle->kernelId = -1;
  ASSERT_EQ(pthread_create(&handle->thread, nullptr, ThreadBody, nullptr), 0);
  int32_t result = 0;
  OsThreadJoin(handle, &result);  // the sanitizer reports a leak if the handle is kept
  EXPECT_EQ(static_cast<uint32_t>(result), 0x34567890u);

  auto* second = static_cast<OsThread*>(std::malloc(sizeof(OsThread)));
  ASSERT_EQ(pthread_create(&second->thread, nullptr, ThreadBody, nullptr), 0);
  OsThreadJoin(second, nullptr);
}

TEST(OsClock, FileTimeAndUtcConversion) {
  EXPECT_EQ(OsUnixTimeToFileTime(0), 116444736000000000ULL);
  EXPECT_EQ(OsUnixTimeToFileTime(1), 116444736010000000ULL);

  struct Case {
    int year, mon, mday, hour, min, sec;
    int rc;
    int64_t seconds;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0},
      {2000, 1, 1, 0, 0, 0, 0, 946684800},
      {2038, 1, 19, 3, 14, 8, 0, 2147483648LL},
      {1969, 12, 31, 23, 59, 58, 0, -2},
      {1969, 12, 31, 23, 59, 59, -1, 0},  // the one second that reads as failure
      {2024, 2, 30, 0, 0, 0, 0, 1709251200},  // not normalised in the caller's record
  };
  for (const Case& c : cases) {
    struct tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon - 1;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    int64_t out = 12345;
    EXPECT_EQ(OsTimeFromUtc(&t, &out), c.rc) << c.year << "-" << c.mon << "-" << c.mday;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.seconds);
    } else {
      EXPECT_EQ(out, 12345);
    }
    EXPECT_EQ(t.tm_mday, c.mday);
  }
  struct tm epoch{};
  epoch.tm_year = 70;
  epoch.tm_mday = 1;
  EXPECT_EQ(OsTimeFromUtc(&epoch, nullptr), 0);
  int64_t now = OsTime();
  EXPECT_GT(now, 1700000000);
}

TEST(OsClock, SleepAndElapsedTime) {
  uint64_t us = OsMonotonicUs();
  uint32_t start = static_cast<uint32_t>(OsMonotonicMs());
  OsSleep(60);
  uint32_t elapsed = OsElapsedMs(start);
  EXPECT_GE(elapsed, 60u);
  EXPECT_LT(elapsed, 30000u);  // a backstop for busy machines
  EXPECT_GE(OsMonotonicUs() - us, 60000u);
  // A start stamp from just before the 32-bit wrap still gives a small difference.
  uint32_t nowStamp = static_cast<uint32_t>(OsMonotonicMs());
  EXPECT_LT(OsElapsedMs(nowStamp - 10u), 30000u);
  EXPECT_GE(OsElapsedMs(nowStamp - 10u), 10u);
  OsSleep(0);
}

TEST(OsTemp, TempDirectoryComesFromTmpdir) {
  char buf[64];
  {
    ScopedEnv env("TMPDIR", nullptr);
    EXPECT_EQ(OsGetTempDirectory(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/");
  }
  {
    ScopedEnv env("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(OsGetTempDirectory(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/var/tmp/x/");
    char small[6];
    EXPECT_EQ(OsGetTempDirectory(small, sizeof small), 0);
    EXPECT_STREQ(small, "/var/");  // cut, and no room for another "/"
  }
  {
    ScopedEnv env("TMPDIR", "/srv/t/");
    EXPECT_EQ(OsGetTempDirectory(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/srv/t/");
  }
}

TEST(OsTemp, CreateTempFileUsesTmpWhenTmpdirIsUnset) {
  ScopedEnv env("TMPDIR", nullptr);
  char name[256];
  ASSERT_EQ(OsCreateTempFile("upd", name, sizeof name, nullptr), 0);
  std::string made(name);
  std::filesystem::path guard(made);
  EXPECT_EQ(made.rfind("/tmp/upd.", 0), 0u) << made;
  ASSERT_EQ(made.size(), std::strlen("/tmp/upd.") + 6);
  EXPECT_EQ(made.find("XXXXXX"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char second[256];
  ASSERT_EQ(OsCreateTempFile("upd", second, sizeof second, nullptr), 0);
  EXPECT_STRNE(name, second);
  std::filesystem::remove(name);
  std::filesystem::remove(second);
}

TEST(OsTemp, CreateTempFileInAGivenFolderAndItsFailures) {
  test::TempDir dir;
  char name[512];
  ASSERT_EQ(OsCreateTempFile("cab", name, sizeof name, dir.path().c_str()), 0);
  EXPECT_EQ(std::string(name).rfind(dir / "cab.", 0), 0u) << name;
  EXPECT_TRUE(test::Exists(name));

  char tooSmall[16];
  EXPECT_EQ(OsCreateTempFile("cab", tooSmall, sizeof tooSmall, dir.path().c_str()), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);

  EXPECT_EQ(OsCreateTempFile("cab", name, sizeof name, (dir / "missing").c_str()), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrNotFound);
}

TEST(OsRandomBytes, FillsBuffersOfAnySizeWithFreshBytes) {
  uint8_t a[300] = {};
  uint8_t b[300] = {};
  ASSERT_EQ(OsRandomBytes(a, sizeof a), 0);
  ASSERT_EQ(OsRandomBytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // 300 zero bytes from a working source are out of the question.
  EXPECT_NE(std::count(a, a + sizeof a, 0), 300);
  EXPECT_EQ(OsRandomBytes(nullptr, 0), 0);
}

}  // namespace
