// OS process services: shared libraries, recursive mutexes, thread join, clocks, sleep, randomness, temp files.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Shared libraries ----------------------------------------------------

// Bit 0 of the OsLibraryLoad flags: make the library's symbols global.
enum : uint32_t { kOsLibraryGlobal = 1 };

// Loads a shared library by short name or path. A name without ".so" or ".so."
// gets ".so" appended; a name ending in ".dll" is refused. When the loader
// cannot open the name and it is not absolute, the usual library folders are
// searched for "<name>*" in a fixed order and the first match that opens is
// taken. The TLS libraries ("libssl", "libcrypto") are first tried by their
// exact sonames, newest first, keeping the version of the partner library when
// that one is already loaded, so that one version's libssl never meets another
// version's libcrypto.
// Returns the loader's handle (release with OsLibraryUnload), or null with last
// error 10 (null name) or 24 (refused or not loadable).
[[nodiscard]] void* OsLibraryLoad(const char* name, uint32_t flags);

// Closes a library from OsLibraryLoad; null does nothing. A failed close writes
// "Problem <loader error>: " to standard error and ends the process.
void OsLibraryUnload(void* library);

// The address of symbol `name` in `library`, or null when it lacks it (last
// error unchanged). A null library or name gives null with last error 10.
[[nodiscard]] void* OsLibrarySymbol(void* library, const char* name);

// ---- Mutexes -------------------------------------------------------------

// A recursive mutex: the owning thread may lock it again and must unlock it as
// many times as it locked it.
struct OsMutex;

// A new unlocked mutex (release with OsMutexDestroy), or null when it cannot be
// made (no last error is recorded).
[[nodiscard]] OsMutex* OsMutexCreate();

// Locks / unlocks; returns 0. A failure ends the process.
int OsMutexLock(OsMutex* mutex);
int OsMutexUnlock(OsMutex* mutex);

// Destroys and frees an unlocked mutex; null does nothing. A failure ends the process.
void OsMutexDestroy(OsMutex* mutex);

// Holds a mutex for the life of a scope: an early return or an exception
// cannot leave it locked for good.
class OsMutexGuard {
 public:
  explicit OsMutexGuard(OsMutex* mutex) : mutex_(mutex) { OsMutexLock(mutex_); }
  ~OsMutexGuard() { OsMutexUnlock(mutex_); }
  OsMutexGuard(const OsMutexGuard&) = delete;
  OsMutexGuard& operator=(const OsMutexGuard&) = delete;

 private:
  OsMutex* mutex_;
};

// ---- Threads -------------------------------------------------------------

// The handle of a joinable thread. Whoever starts the thread allocates it with
// std::malloc (the thread identifier must be its first field); OsThreadJoin
// frees it.
struct OsThread {
  pthread_t thread;
  int32_t kernelId;  // the thread's kernel id, -1 when unknown
};

// Waits for the thread, stores the low 32 bits of its result value in `result`
// when given, and frees the handle. A failed join ends the process.
void OsThreadJoin(OsThread* thread, int32_t* result);

// ---- Clock ---------------------------------------------------------------

// The current calendar time in seconds since 1970-01-01 UTC.
int64_t OsTime();

// Calendar seconds as a FILETIME: 100-nanosecond units since 1601-01-01 UTC.
uint64_t OsUnixTimeToFileTime(int64_t seconds);

// Monotonic time since an arbitrary start, in microseconds / milliseconds.
// The process ends when no monotonic clock can be read.
uint64_t OsMonotonicUs();
uint64_t OsMonotonicMs();

// Milliseconds since `start`, a stamp taken as the low 32 bits of
// OsMonotonicMs; computed in 32-bit arithmetic, so it survives the wrap.
uint32_t OsElapsedMs(uint32_t start);

// Converts a broken-down UTC time (not changed) to calendar seconds, stored in
// `seconds` when given. Returns 0, or -1 when the conversion gives -1
// (last error unchanged).
int OsTimeFromUtc(const struct tm* utc, int64_t* seconds);

// Sleeps for `ms` milliseconds (not negative), resuming after signals. Any
// other failure ends the process.
void OsSleep(int32_t ms);

// ---- Randomness ----------------------------------------------------------

// Fills `size` bytes at `buffer` from the kernel's random source (getrandom),
// resuming after signals. 0, or -1 with errno recorded when the source fails
// (nothing usable is then in the buffer).
[[nodiscard]] int OsRandomBytes(void* buffer, size_t size);

// ---- Temporary files -----------------------------------------------------

// Writes the temporary folder (TMPDIR, else "/tmp") with a trailing "/" into
// `buffer` of `size` bytes, cut to fit. Returns 0.
int OsGetTempDirectory(char* buffer, size_t size);

// Creates a new empty file "<folder>/<prefix>.XXXXXX" (the X replaced by a
// unique suffix, mode 0600) and writes its name into `out` of `size` bytes.
// `folder` null means TMPDIR, else "/tmp". Returns 0, or -1 with the errno of
// the failed creation as last error (also when the name does not fit `out`).
[[nodiscard]] int OsCreateTempFile(const char* prefix, char* out, size_t size,
                                   const char* folder);
