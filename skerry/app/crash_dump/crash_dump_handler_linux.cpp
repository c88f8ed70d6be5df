// The Linux crash handling: signal handlers on an alternate stack that write a minidump with async-signal-safe calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "skerry/app/crash_dump/crash_dump_handler.h"
#include "skerry/app/crash_dump/minidump_writer.h"

namespace Products::Common::Orm::CrashDump::Platform::Linux {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGTRAP};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAlternateStackSize = 256 * 1024;
constexpr size_t kPathSize = 4096;
constexpr size_t kMaxRanges = 64;

// Everything the signal handler reads lives in static storage, filled before
// any crash. The folder has two slots: a change writes the idle slot and then
// switches, so the handler never sees a half-written path.
char g_directories[2][kPathSize];
std::atomic<int> g_directorySlot{0};
MemoryRange g_ranges[kMaxRanges];
std::atomic<size_t> g_rangeCount{0};
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_installed{false};
std::atomic<bool> g_crashing{false};
void* g_alternateStack = nullptr;
stack_t g_previousStack;

void SetDirectory(const std::string& directory) {
  if (directory.size() >= kPathSize)
    throw std::runtime_error("Crash dump folder path is too long: " + directory);
  const int idle = 1 - g_directorySlot.load();
  std::memcpy(g_directories[idle], directory.c_str(), directory.size() + 1);
  g_directorySlot.store(idle);
}

void RawWrite(int fd, const char* text, size_t length) {
  while (length > 0) {
    const long r = syscall(SYS_write, fd, text, length);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // nothing better to do inside a crash
    text += r;
    length -= static_cast<size_t>(r);
  }
}

size_t Append(char* out, size_t at, size_t capacity, const char* text) {
  while (*text != 0 && at + 1 < capacity) out[at++] = *text++;
  out[at] = 0;
  return at;
}

// "<folder>/<8-4-4-4-12 hex>.dmp" with random digits.
bool MakeDumpPath(char* path) {
  unsigned char random[16];
  long got = syscall(SYS_getrandom, random, sizeof random, GRND_NONBLOCK);
  if (got != static_cast<long>(sizeof random)) {
    // Fall back to time, process and thread: unique enough with O_EXCL and retries.
    struct timespec now {};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                   (static_cast<uint64_t>(syscall(SYS_gettid)) << 48);
    for (unsigned char& byte : random) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  static const char digits[] = "0123456789abcdef";
  char name[48];
  size_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) name[n++] = '-';
    name[n++] = digits[random[i] >> 4];
    name[n++] = digits[random[i] & 15];
  }
  name[n] = 0;
  const char* folder = g_directories[g_directorySlot.load()];
  size_t at = Append(path, 0, kPathSize, folder);
  if (at == 0 || path[at - 1] != '/') at = Append(path, at, kPathSize, "/");
  at = Append(path, at, kPathSize, name);
  at = Append(path, at, kPathSize, ".dmp");
  return at + 1 < kPathSize;
}

void SignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // One dump per process: a second crashing thread waits for the first to end it.
  if (g_crashing.exchange(true)) {
    for (;;) syscall(SYS_pause);
  }

  bool written = false;
  char path[kPathSize];
  path[0] = 0;
  for (int attempt = 0; attempt < 4 && !written; ++attempt) {
    if (!MakeDumpPath(path)) break;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path,
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                            0600));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    written = WriteMinidump(fd, signal, info, static_cast<const ucontext_t*>(context), g_ranges,
                            g_rangeCount.load());
    syscall(SYS_close, fd);
    if (!written) syscall(SYS_unlinkat, AT_FDCWD, path, 0);  // never leave half a dump
    break;
  }
  OnMinidumpWritten(path, written);

  // Hand the crash on: the default action when the dump is written, else
  // whatever handled it before us. The signal stays blocked until we return,
  // so the re-raised one ends the process right after.
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal) continue;
    if (written) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      sigaction(signal, &fallback, nullptr);
    } else {
      sigaction(signal, &g_previous[i], nullptr);
    }
  }
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
  errno = savedErrno;
}

}  // namespace

bool OnMinidumpWritten(const char* path, bool succeeded) {
  if (succeeded) {
    static const char prefix[] = "Created mini-dump: ";
    RawWrite(1, prefix, sizeof prefix - 1);
    RawWrite(1, path, strnlen(path, kPathSize));
    RawWrite(1, "\n", 1);
  } else {
    static const char failed[] = "Failed to create mini-dump\n";
    RawWrite(1, failed, sizeof failed - 1);
  }
  return succeeded;
}

CCrashDumpHandlerLinux::CCrashDumpHandlerLinux(const std::string& directory) {
  if (g_installed.exchange(true))
    throw std::runtime_error("A crash-dump handler is installed already");
  try {
    SetDirectory(directory);
    PrepareMinidumpHostFacts();
    g_rangeCount.store(0);
    g_crashing.store(false);

    // The handler must run even when the crash is a stack overflow.
    g_alternateStack = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (g_alternateStack == MAP_FAILED) {
      g_alternateStack = nullptr;
      throw std::runtime_error("Cannot allocate the crash handler's stack");
    }
    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, &g_previousStack) != 0)
      throw std::runtime_error("Cannot install the crash handler's stack");

    struct sigaction action {};
    action.sa_sigaction = SignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < kSignalCount; ++i)
      if (sigaction(kSignals[i], &action, &g_previous[i]) != 0)
        throw std::runtime_error("Cannot install the crash signal handlers");
  } catch (...) {
    g_installed.store(false);
    throw;
  }
}

CCrashDumpHandlerLinux::~CCrashDumpHandlerLinux() {
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_alternateStack)
    sigaltstack(&g_previousStack, nullptr);
  if (g_alternateStack != nullptr) munmap(g_alternateStack, kAlternateStackSize);
  g_alternateStack = nullptr;
  g_rangeCount.store(0);
  g_installed.store(false);
}

void CCrashDumpHandlerLinux::SetDumpDirectory(const std::string& directory) {
  SetDirectory(directory);
}

void CCrashDumpHandlerLinux::RegisterMemory(const void* address, size_t length) {
  const size_t count = g_rangeCount.load();
  if (count == kMaxRanges) return;  // further ranges are simply not copied
  g_ranges[count] = {reinterpret_cast<uintptr_t>(address), length};
  g_rangeCount.store(count + 1);
}

void CCrashDumpHandlerLinux::UnregisterMemory(const void* address) {
  size_t count = g_rangeCount.load();
  for (size_t i = 0; i < count; ++i) {
    if (g_ranges[i].address != reinterpret_cast<uintptr_t>(address)) continue;
    // Shrink first, then move the last entry in: a crash in between copies
    // one range fewer, never a freed one.
    const MemoryRange last = g_ranges[count - 1];
    g_rangeCount.store(count - 1);
    if (i != count - 1) g_ranges[i] = last;
    return;
  }
}

}  // namespace Products::Common::Orm::CrashDump::Platform::Linux
