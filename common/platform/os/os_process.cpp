// OS process services: shared libraries, recursive mutexes, thread join, clocks, sleep, randomness, temp files.
#include "common/platform/os/os_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_path.h"
#include "common/platform/text/strings.h"

// ---- Shared libraries ----------------------------------------------------

namespace {

// Upper bound on the library name after ".so" has been added. OsLibraryLoad refuses any name of
// this length or longer.
constexpr size_t kLibraryNameSize = 1024;
// Upper bound on one glob pattern "<folder>/<name>*". A folder whose pattern would reach this
// length is skipped, and the other folders are still searched.
constexpr size_t kSearchPatternSize = 128;

// Folders are globbed in this order into one result list. Matches from an earlier folder are
// therefore tried before matches from a later one.
constexpr const char* kLibraryFolders[] = {
    "/lib",
    "/usr/lib",
    "/usr/local/lib",
    "/usr/lib32",
    "/lib64",
    "/usr/lib64",
    "/lib/x86_64-linux-gnu",
    "/lib/i386-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
    "/usr/lib/i386-linux-gnu",
};

// Soname versions of the TLS libraries, newest first. libssl and libcrypto of
// one version only work with each other.
constexpr const char* kTlsVersions[] = {"3", "1.1", "1.0.2", "1.0.1", "1.0.0"};

// For "libssl.so" and "libcrypto.so" given by short name: the other library of the pair.
const char* TlsPartner(const std::string& name) {
  // Only the exact names match, after ".so" has been added. "libssl" becomes "libssl.so" and pairs
  // with libcrypto, while "libssl.so.3" takes the plain dlopen path.
  if (name == "libssl.so") return "libcrypto.so";
  if (name == "libcrypto.so") return "libssl.so";
  return nullptr;
}

// The TLS library by exact soname: the version whose partner is already loaded
// when there is one, else the newest version that opens.
void* LoadTlsBySoname(const std::string& name, const char* partner, int mode) {
  // Stays null when no version of the partner is loaded. In that case every version is tried,
  // newest first.
  const char* resident = nullptr;
  for (const char* version : kTlsVersions) {
    std::string partnerSoname = std::string(partner) + "." + version;
    // RTLD_NOLOAD opens only a library already in the process and adds a reference, which is
    // dropped again at once. For example, if libcrypto.so.1.1 is loaded, resident becomes "1.1".
    if (void* h = dlopen(partnerSoname.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      dlclose(h);
      resident = version;
      break;
    }
  }
  for (const char* version : kTlsVersions) {
    // With a resident partner, only its version is tried. If that one fails to open, null is
    // returned and the caller falls back to a plain dlopen of the short name.
    if (resident != nullptr && std::strcmp(resident, version) != 0) continue;
    std::string soname = name + "." + version;
    if (void* h = dlopen(soname.c_str(), mode)) return h;
  }
  return nullptr;
}

// Searches the library folders for "<name>*" and opens the first match that loads.
void* SearchLibraryFolders(const std::string& name, int mode) {
  // Zeroed so the structure is defined before any glob call fills it.
  glob_t found{};
  bool started = false;
  bool outOfMemory = false;
  for (const char* folder : kLibraryFolders) {
    std::string pattern = std::string(folder) + "/" + name + "*";
    // A pattern cut to a fixed size would match other files than the ones asked for.
    if (pattern.size() >= kSearchPatternSize) continue;
    // The first call that fills the list starts it, and later calls append to it. Other glob
    // errors, such as an unreadable folder, leave started unchanged.
    int rc = glob(pattern.c_str(), started ? GLOB_APPEND : 0, nullptr, &found);
    if (rc == GLOB_NOSPACE) {
      outOfMemory = true;
      break;
    }
    // A folder with no match still counts as started, so later folders append and the list is
    // freed.
    if (rc == 0 || rc == GLOB_NOMATCH) started = true;
  }
  void* handle = nullptr;
  if (!outOfMemory && started) {
    // Tries each path in list order and stops at the first that dlopen accepts. Paths that match
    // but fail to load are passed over.
    for (size_t i = 0; i < found.gl_pathc && handle == nullptr; ++i) {
      handle = dlopen(found.gl_pathv[i], mode);
    }
  }
  // Frees the list whenever glob has filled it, including after a no-space failure.
  if (started || outOfMemory) globfree(&found);
  return handle;
}

}  // namespace

void* OsLibraryLoad(const char* name, uint32_t flags) {
  if (name == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  std::string full(name);
  // The suffix is judged on the caller's name, before ".so" is added.
  const char* lastDot = std::strrchr(name, '.');
  if (lastDot != nullptr && std::strcmp(lastDot, ".dll") == 0) {
    OsSetPortableError(kOsErrLibrary);
    return nullptr;
  }
  bool endsInSo = lastDot != nullptr && std::strcmp(lastDot, ".so") == 0;
  // Examples: "libfoo" becomes "libfoo.so", while "libfoo.so" and "libfoo.so.2" stay as given.
  // "libfoo.x" becomes "libfoo.x.so", and an empty name becomes ".so".
  if (!endsInSo && full.find(".so.") == std::string::npos) full += ".so";
  // A name cut to the buffer would name another library.
  if (full.size() >= kLibraryNameSize) {
    OsSetPortableError(kOsErrLibrary);
    return nullptr;
  }

  // Symbols are always bound lazily. They are made global only when the kOsLibraryGlobal bit is
  // set.
  int mode = RTLD_LAZY | ((flags & kOsLibraryGlobal) != 0 ? RTLD_GLOBAL : 0);
  void* handle = nullptr;
  if (const char* partner = TlsPartner(full)) handle = LoadTlsBySoname(full, partner, mode);
  if (handle == nullptr) handle = dlopen(full.c_str(), mode);
  // Absolute paths go to dlopen only. Any other name, even one holding a "/", is also globbed in
  // the library folders. full is never empty here.
  if (handle == nullptr && full[0] != '/') handle = SearchLibraryFolders(full, mode);
  // Every load failure gives the same error code. The loader's dlerror text is not kept.
  if (handle == nullptr) OsSetPortableError(kOsErrLibrary);
  return handle;
}

void OsLibraryUnload(void* library) {
  if (library == nullptr) return;
  // A failed close is treated as fatal. The message is flushed before abort so it is not lost.
  if (dlclose(library) != 0) {
    const char* why = dlerror();
    std::fprintf(stderr, "Problem %s: ", why != nullptr ? why : "is not known");
    std::fflush(stderr);
    std::abort();
  }
}

void* OsLibrarySymbol(void* library, const char* name) {
  if (library == nullptr || name == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  // A missing symbol gives null without touching the last error.
  return dlsym(library, name);
}

// ---- Mutexes -------------------------------------------------------------

struct OsMutex {
  // The pthread mutex is the only field. The structure is calloc'd, so it must be released with
  // OsMutexDestroy, which calls free.
  pthread_mutex_t mutex;
};

namespace {

// One-time setup of the shared recursive attribute. The lock serialises the setup, and the atomic
// flag lets later calls skip the lock.
pthread_mutex_t g_attrSetupLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_attrDone{false};
pthread_mutexattr_t g_recursiveAttr;

// Double-checked setup. The acquire load pairs with the release store, so a reader that sees true
// also sees the attribute fully set. A failed init leaves the flag false, and the next call tries
// again.
bool RecursiveAttrReady() {
  if (g_attrDone.load(std::memory_order_acquire)) return true;
  if (pthread_mutex_lock(&g_attrSetupLock) != 0) std::abort();
  bool ok = true;
  if (!g_attrDone.load(std::memory_order_relaxed)) {
    if (pthread_mutexattr_init(&g_recursiveAttr) != 0) {
      ok = false;
    } else {
      if (pthread_mutexattr_settype(&g_recursiveAttr, PTHREAD_MUTEX_RECURSIVE) != 0) std::abort();
      g_attrDone.store(true, std::memory_order_release);
    }
  }
  if (pthread_mutex_unlock(&g_attrSetupLock) != 0) std::abort();
  return ok;
}

}  // namespace

OsMutex* OsMutexCreate() {
  if (!RecursiveAttrReady()) return nullptr;
  auto* m = static_cast<OsMutex*>(std::calloc(1, sizeof(OsMutex)));
  if (m == nullptr) return nullptr;
  // Every mutex takes the recursive type from the shared attribute. On failure the memory is
  // freed, so null never leaks.
  if (pthread_mutex_init(&m->mutex, &g_recursiveAttr) != 0) {
    std::free(m);
    return nullptr;
  }
  return m;
}

int OsMutexLock(OsMutex* mutex) {
  // A null mutex or a failed lock aborts, so 0 is the only value ever returned.
  if (mutex == nullptr || pthread_mutex_lock(&mutex->mutex) != 0) std::abort();
  return 0;
}

int OsMutexUnlock(OsMutex* mutex) {
  if (mutex == nullptr || pthread_mutex_unlock(&mutex->mutex) != 0) std::abort();
  return 0;
}

void OsMutexDestroy(OsMutex* mutex) {
  if (mutex == nullptr) return;
  // The mutex is destroyed before its memory is freed. A failure aborts first, so the memory is
  // then never freed.
  if (pthread_mutex_destroy(&mutex->mutex) != 0) std::abort();
  std::free(mutex);
}

// ---- Threads -------------------------------------------------------------

void OsThreadJoin(OsThread* thread, int32_t* result) {
  if (thread == nullptr) std::abort();
  void* value = nullptr;
  if (pthread_join(thread->thread, &value) != 0) std::abort();
  // The thread's return pointer is cut to its low 32 bits and read as signed. For example, a value
  // of 0xFFFFFFFF gives -1.
  if (result != nullptr) {
    *result = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)));
  }
  // The handle is freed here, so it must come from std::malloc and must not be used again after
  // the join.
  std::free(thread);
}

// ---- Clock ---------------------------------------------------------------

int64_t OsTime() { return static_cast<int64_t>(time(nullptr)); }

uint64_t OsUnixTimeToFileTime(int64_t seconds) {
  // Example: 0 seconds gives 116444736000000000, and each added second adds 10,000,000 units.
  return static_cast<uint64_t>(seconds) * 10000000ULL + 116444736000000000ULL;
}

uint64_t OsMonotonicUs() {
  struct timespec ts{};
  // The raw clock is preferred. The plain monotonic clock is the fallback, and the process aborts
  // only when both fail.
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    std::abort();
  }
  // Example: 2 s and 500,000,000 ns give 2,500,000 µs.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000U;
}

uint64_t OsMonotonicMs() { return OsMonotonicUs() / 1000U; }

// Unsigned wrap keeps the difference right. For example, with start 4294967290 and now 10, the
// result is 16.
uint32_t OsElapsedMs(uint32_t start) { return static_cast<uint32_t>(OsMonotonicMs()) - start; }

int OsTimeFromUtc(const struct tm* utc, int64_t* seconds) {
  if (utc == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  // timegm may normalise the struct it is given, so it works on a copy and the caller's value
  // stays unchanged.
  struct tm copy = *utc;
  time_t t = timegm(&copy);
  // A time exactly one second before 1970 also converts to -1, so it is reported as a failure.
  if (t == static_cast<time_t>(-1)) return -1;
  if (seconds != nullptr) *seconds = static_cast<int64_t>(t);
  return 0;
}

void OsSleep(int32_t ms) {
  if (ms < 0) ms = 0;
  // Example: 1500 ms gives 1 s and 500,000,000 ns.
  struct timespec want{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  struct timespec rest{};
  while (nanosleep(&want, &rest) != 0) {
    if (errno != EINTR) std::abort();
    // After a signal, only the time still left is slept, not the full span again.
    want = rest;
  }
}

// ---- Randomness ----------------------------------------------------------

int OsRandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so the loop continues from the offset already
    // filled.
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      OsSetLastError(kOsErrorKindErrno, errno);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// ---- Temporary files -----------------------------------------------------

namespace {

// TMPDIR, or "/tmp" when it is not set.
const char* TempFolder() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr ? dir : "/tmp";
}

}  // namespace

int OsGetTempDirectory(char* buffer, size_t size) {
  // Returns 0 even when nothing can be written.
  if (buffer == nullptr || size == 0) return 0;
  StrCopy(buffer, size, TempFolder());
  OsPathAddSlash(buffer, size);
  return 0;
}

int OsCreateTempFile(const char* prefix, char* out, size_t size, const char* folder) {
  if (prefix == nullptr || out == nullptr || size == 0) {
    OsSetLastError(kOsErrorKindErrno, EINVAL);
    return -1;
  }
  // Sized like out, since a longer folder could not fit into the final name anyway.
  std::vector<char> dir(size);
  StrCopy(dir.data(), size, folder != nullptr ? folder : TempFolder());
  OsPathAddSlash(dir.data(), size);
  // Example: prefix "log" with TMPDIR unset gives "/tmp/log.XXXXXX".
  int n = std::snprintf(out, size, "%s%s.XXXXXX", dir.data(), prefix);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // A cut name has lost its unique-suffix template; the creation refuses it.
    OsSetLastError(kOsErrorKindErrno, EINVAL);
    return -1;
  }
  // mkostemp replaces the six X in out in place and opens the file close-on-exec.
  int fd = mkostemp(out, O_CLOEXEC);
  if (fd < 0) {
    OsSetLastError(kOsErrorKindErrno, errno);
    return -1;
  }
  // Only the name is handed back. The descriptor is closed, and the empty file stays on disk.
  close(fd);
  return 0;
}
