// Async-signal-safe minidump writer: raw system calls, static buffers, offsets patched at the end.
#include "skerry/app/crash_dump/minidump_writer.h"

#include <cpuid.h>
#include <time.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "skerry/app/crash_dump/minidump_format.h"

namespace Products::Common::Orm::CrashDump {

namespace {

namespace md = Minidump;

// ---- Facts gathered before any crash ----------------------------------------

struct HostFacts {
  // Holds the uname fields as one "sysname release version machine" line, cut to 1023 characters
  // by snprintf and later widened into the system-information string.
  char kernelText[1024];
  uint32_t major, minor, build;
  // Online processor count clamped to 1..255 so it fits the one-byte field of the system record.
  uint8_t processors;
  md::CpuInformation cpu;
  uint16_t processorLevel;
  uint16_t processorRevision;
};

// Written only by PrepareMinidumpHostFacts and read by WriteMinidump; if never prepared it stays
// zero-initialised, giving zero versions and an empty kernel string.
HostFacts g_host;

// Reads decimal digits and leaves p on the first non-digit, so the caller can test for the '.'
// separator; returns 0 when p is not on a digit.
uint32_t ParseNumber(const char*& p) {
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  return value;
}

// ---- Output -----------------------------------------------------------------

// Appends to the dump file at explicit offsets, so a failed block leaves no
// gap in the bookkeeping. The kernel reads the source memory itself: memory
// that is not mapped gives EFAULT instead of a second crash.
class Output {
 public:
  // Records are placed from offset 0 upwards, so every rva in the dump is an offset from the start
  // of fd.
  explicit Output(int fd) : m_fd(fd) {}

  // Once set by a write error or an offset past 4 GiB, nothing clears it.
  bool Failed() const { return m_failed; }
  // m_end is kept 64-bit so Append and AppendMemory can detect the 32-bit overflow before it is
  // truncated here.
  uint32_t End() const { return static_cast<uint32_t>(m_end); }

  // Writes n bytes at offset; returns how many bytes were written before an
  // unreadable source stopped the write. Other errors mark the output failed.
  size_t WriteAt(uint64_t offset, const void* data, size_t n) {
    // Does not move m_end; Append and AppendMemory decide how far the file end advances.
    size_t done = 0;
    while (done < n && !m_failed) {
      // Through syscall, an error returns -1 and sets errno, which the branches below test.
      const long r = syscall(SYS_pwrite64, m_fd, static_cast<const char*>(data) + done, n - done,
                             static_cast<long>(offset + done));
      // Short writes are normal; the loop continues from where the kernel stopped.
      if (r > 0) {
        done += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && errno == EFAULT) {
        // EFAULT means the source bytes are not mapped; the count so far is returned without
        // marking failure, which AppendMemory accepts and Append does not.
        break;
      } else {
        // A return of 0 or any other error ends the loop through m_failed.
        m_failed = true;
      }
    }
    return done;
  }

  // Appends a record of our own; returns its offset.
  uint32_t Append(const void* data, size_t n) {
    // E.g. with m_end at 92 and n = 1232, the record goes at 92 and the end moves to 1324.
    const uint64_t at = m_end;
    // The end advances by the full n even on a short write, so later records keep their planned
    // offsets and only the flag records the loss.
    if (WriteAt(at, data, n) != n) m_failed = true;
    m_end = at + n;
    if (m_end > 0xFFFFFFFFu) m_failed = true;  // offsets are 32-bit
    return static_cast<uint32_t>(at);
  }

  // Appends process memory; returns how many bytes made it (0 when none was readable).
  md::LocationDescriptor AppendMemory(uintptr_t address, size_t n) {
    const uint64_t at = m_end;
    const size_t done = WriteAt(at, reinterpret_cast<const void*>(address), n);
    // The end advances only by the bytes actually copied, so an unreadable tail takes no room and
    // the descriptor's size matches the file.
    m_end = at + done;
    if (m_end > 0xFFFFFFFFu) m_failed = true;
    return {static_cast<uint32_t>(done), static_cast<uint32_t>(at)};
  }

  // A String record: byte length, then the text widened to UTF-16LE.
  uint32_t AppendString(const char* text, size_t length) {
    // The stored length counts the text only: "Linux" gives 10, and the record takes 4 + 10 + 2 =
    // 16 bytes.
    const uint32_t bytes = static_cast<uint32_t>(length * 2);
    const uint32_t at = Append(&bytes, sizeof bytes);
    // Long text is widened and appended in pieces of up to 256 units.
    uint16_t chunk[256];
    size_t i = 0;
    while (i < length) {
      size_t n = 0;
      while (n < 256 && i < length) chunk[n++] = static_cast<unsigned char>(text[i++]);
      Append(chunk, n * 2);
    }
    const uint16_t terminator = 0;
    Append(&terminator, sizeof terminator);
    return at;
  }

 private:
  int m_fd;
  uint64_t m_end = 0;
  bool m_failed = false;
};

// ---- /proc/self/maps --------------------------------------------------------

constexpr size_t kMaxModules = 1024;
// Shared store for all module paths; a name that would overflow it is not recorded.
constexpr size_t kNameSpace = 256 * 1024;

// One file-backed module: its range from the first to the last merged segment, and its path as a
// slice of g_names.
struct ModuleSpan {
  uint64_t start;
  uint64_t end;
  uint32_t nameOffset;
  uint32_t nameLength;
};

// Static, not on the (alternate) stack: only the first crashing thread gets here.
ModuleSpan g_modules[kMaxModules];
// Number of valid entries in g_modules; g_nameRvas uses the same indexes.
size_t g_moduleCount;
char g_names[kNameSpace];
size_t g_namesUsed;
// Filled before the module list is written, because each module record refers to its name's String
// record.
uint32_t g_nameRvas[kMaxModules];
// Memory-list entries: the stack plus readable registered ranges, at most 80 in all.
md::MemoryDescriptor g_memory[80];

// Accepts only lowercase hex digits, as /proc/self/maps prints them, and leaves p on the first
// other character.
uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t value = 0;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9')
      value = value << 4 | static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value = value << 4 | static_cast<uint64_t>(c - 'a' + 10);
    else
      break;
  }
  return value;
}

// Skips one space-separated field and the spaces after it.
void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// End 0 means no mapping held the stack pointer.
struct StackSpan {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Parses one line of the form "start-end perms offset device inode path", e.g. "7f00-7f80 r-xp
// 00002000 08:01 42 /lib/x.so".
void TakeMapsLine(const char* line, size_t length, uint64_t stackPointer, StackSpan& stack) {
  const char* p = line;
  const char* end = line + length;
  const uint64_t start = ParseHex(p, end);
  if (p < end && *p == '-') ++p;
  const uint64_t stop = ParseHex(p, end);
  while (p < end && *p == ' ') ++p;
  SkipField(p, end);  // permissions
  const uint64_t offset = ParseHex(p, end);
  while (p < end && *p == ' ') ++p;
  SkipField(p, end);  // device
  SkipField(p, end);  // inode
  // Everything after the inode is taken as the path, including any suffix the kernel appends.
  const char* name = p;
  const size_t nameLength = static_cast<size_t>(end - p);

  // Checked before the path filter, so anonymous mappings and "[stack]" can still supply the stack
  // bounds.
  if (stackPointer >= start && stackPointer < stop) {
    stack.start = start;
    stack.end = stop;
  }
  // Only paths starting with '/' become modules; anonymous and bracketed mappings stop here.
  if (nameLength == 0 || name[0] != '/') return;

  // Only the last module is compared, so segments merge only while mappings of the same file
  // follow each other.
  if (g_moduleCount > 0) {
    ModuleSpan& last = g_modules[g_moduleCount - 1];
    if (last.nameLength == nameLength &&
        std::memcmp(g_names + last.nameOffset, name, nameLength) == 0 && start >= last.end) {
      last.end = stop;  // a further segment of the same file
      return;
    }
  }
  // A new module needs a mapping at file offset 0; unmerged later segments, and files past either
  // table's capacity, are dropped.
  if (offset != 0 || g_moduleCount == kMaxModules || g_namesUsed + nameLength > kNameSpace) return;
  std::memcpy(g_names + g_namesUsed, name, nameLength);
  g_modules[g_moduleCount++] = {start, stop, static_cast<uint32_t>(g_namesUsed),
                                static_cast<uint32_t>(nameLength)};
  g_namesUsed += nameLength;
}

// Rebuilds the module table from scratch on each call; if the maps file cannot be opened, there
// are no modules and the span is empty.
StackSpan ReadMaps(uint64_t stackPointer) {
  StackSpan stack;
  g_moduleCount = 0;
  g_namesUsed = 0;
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return stack;
  char chunk[4096];
  char line[8192];
  size_t lineLength = 0;
  bool lineTooLong = false;
  for (;;) {
    const long r = syscall(SYS_read, fd, chunk, sizeof chunk);
    // An interrupted read is retried; end of file or any other error ends the scan with what was
    // taken so far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (long i = 0; i < r; ++i) {
      if (chunk[i] == '\n') {
        // A line longer than 8192 bytes is dropped whole instead of being parsed truncated.
        if (!lineTooLong) TakeMapsLine(line, lineLength, stackPointer, stack);
        lineLength = 0;
        lineTooLong = false;
      } else if (lineLength < sizeof line) {
        line[lineLength++] = chunk[i];
      } else {
        lineTooLong = true;
      }
    }
  }
  syscall(SYS_close, fd);
  return stack;
}

// ---- Registers --------------------------------------------------------------

void FillContext(const ucontext_t* uc, md::ContextAmd64& c) {
  // Zeroing leaves every field the signal context lacks (ds, es, ss, debug and vector registers)
  // at 0.
  std::memset(&c, 0, sizeof c);
  c.contextFlags = md::kContextAmd64Full;
  // Without a context rsp stays 0, which WriteMinidump uses to skip the stack copy.
  if (uc == nullptr) return;
  const greg_t* g = uc->uc_mcontext.gregs;
  c.rax = static_cast<uint64_t>(g[REG_RAX]);
  c.rcx = static_cast<uint64_t>(g[REG_RCX]);
  c.rdx = static_cast<uint64_t>(g[REG_RDX]);
  c.rbx = static_cast<uint64_t>(g[REG_RBX]);
  c.rsp = static_cast<uint64_t>(g[REG_RSP]);
  c.rbp = static_cast<uint64_t>(g[REG_RBP]);
  c.rsi = static_cast<uint64_t>(g[REG_RSI]);
  c.rdi = static_cast<uint64_t>(g[REG_RDI]);
  c.r8 = static_cast<uint64_t>(g[REG_R8]);
  c.r9 = static_cast<uint64_t>(g[REG_R9]);
  c.r10 = static_cast<uint64_t>(g[REG_R10]);
  c.r11 = static_cast<uint64_t>(g[REG_R11]);
  c.r12 = static_cast<uint64_t>(g[REG_R12]);
  c.r13 = static_cast<uint64_t>(g[REG_R13]);
  c.r14 = static_cast<uint64_t>(g[REG_R14]);
  c.r15 = static_cast<uint64_t>(g[REG_R15]);
  c.rip = static_cast<uint64_t>(g[REG_RIP]);
  c.eflags = static_cast<uint32_t>(g[REG_EFL]);
  // The x86-64 Linux context packs cs, gs and fs into one word, 16 bits each from the low end.
  const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  c.cs = static_cast<uint16_t>(segments);
  c.gs = static_cast<uint16_t>(segments >> 16);
  c.fs = static_cast<uint16_t>(segments >> 32);
  // When fpregs is absent, the floating-point area and mxCsr stay zero.
  if (uc->uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof c.floatingSave);
    std::memcpy(c.floatingSave, uc->uc_mcontext.fpregs, sizeof c.floatingSave);
    c.mxCsr = uc->uc_mcontext.fpregs->mxcsr;
  }
}

// Stack bytes kept below the stack pointer (the red zone of the ABI) and at most above it.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStack = 256 * 1024;

}  // namespace

void PrepareMinidumpHostFacts() {
  // Built in a local and copied into g_host in one assignment at the end.
  HostFacts facts{};
  struct utsname u {};
  if (uname(&u) == 0) {
    std::snprintf(facts.kernelText, sizeof facts.kernelText, "%s %s %s %s", u.sysname, u.release,
                  u.version, u.machine);
    // E.g. release "6.1.0-18-amd64" gives 6, 1 and 0, stopping at '-'.
    const char* p = u.release;
    facts.major = ParseNumber(p);
    if (*p == '.') ++p;
    facts.minor = ParseNumber(p);
    if (*p == '.') ++p;
    facts.build = ParseNumber(p);
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf's -1 on error becomes 1; 512 online CPUs become 255.
  facts.processors = static_cast<uint8_t>(cpus < 1 ? 1 : cpus > 255 ? 255 : cpus);
  unsigned a, b, c, d;
  // Leaf 0 returns the vendor string in EBX, EDX, ECX order, hence b, d, c.
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    facts.cpu.vendorId[0] = b;
    facts.cpu.vendorId[1] = d;
    facts.cpu.vendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    facts.cpu.versionInformation = a;
    facts.cpu.featureInformation = d;
    // Bits 8 to 11 of EAX are the base family; the low 12 bits hold model and stepping.
    facts.processorLevel = static_cast<uint16_t>((a >> 8) & 0xF);
    facts.processorRevision = static_cast<uint16_t>(a & 0xFFF);
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) facts.cpu.amdExtendedCpuFeatures = d;
  g_host = facts;
}

bool WriteMinidump(int fd, int signal, const siginfo_t* info, const ucontext_t* context,
                   const MemoryRange* ranges, size_t rangeCount) {
  Output out(fd);
  md::Header header{};
  md::Directory directory[5]{};
  // Header and five directory entries go in as zeros to reserve offsets 0 and 32; both are
  // rewritten once every record's offset is known.
  out.Append(&header, sizeof header);
  const uint32_t directoryRva = out.Append(directory, sizeof directory);

  md::ContextAmd64 registers;
  FillContext(context, registers);
  const uint32_t threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  // Read before anything else is appended, so the stack bounds and the module table are ready.
  const StackSpan stackMap = ReadMaps(registers.rsp);

  // Registers, then the stack from just below the stack pointer upwards.
  const md::LocationDescriptor contextLocation = {
      static_cast<uint32_t>(sizeof registers), out.Append(&registers, sizeof registers)};
  // The copy starts 128 bytes below rsp, clamped at 0, to keep the red zone.
  uint64_t stackStart = registers.rsp >= kRedZone ? registers.rsp - kRedZone : 0;
  // Never below the mapping, where the copy would fail at once with EFAULT.
  if (stackMap.end != 0 && stackStart < stackMap.start) stackStart = stackMap.start;
  // With no mapping found, 32 KiB above rsp is a guess whose unreadable tail AppendMemory drops.
  uint64_t stackEnd = stackMap.end != 0 ? stackMap.end : registers.rsp + 32 * 1024;
  // E.g. rsp 0x7ffd1000 in mapping [0x7ffc0000, 0x7ffe1000) gives 0x7ffd0f80 to 0x7ffe1000, 65664
  // bytes, under the cap.
  if (stackEnd - stackStart > kMaxStack) stackEnd = stackStart + kMaxStack;
  md::MemoryDescriptor stack{stackStart, {0, 0}};
  if (registers.rsp != 0) stack.memory = out.AppendMemory(stackStart, stackEnd - stackStart);

  // Thread list: the crashing thread.
  const uint32_t threadCount = 1;
  // Teb, suspend count and priorities stay zero.
  md::Thread thread{};
  thread.threadId = threadId;
  thread.stack = stack;
  thread.threadContext = contextLocation;
  directory[0].streamType = md::kThreadListStream;
  // The stream is the count directly followed by the record, so its rva is the count's offset.
  directory[0].location.rva = out.Append(&threadCount, sizeof threadCount);
  out.Append(&thread, sizeof thread);
  directory[0].location.dataSize = sizeof threadCount + sizeof thread;

  // Exception: the signal, its code and the faulting address.
  md::ExceptionStream exception{};
  exception.threadId = threadId;
  exception.exceptionRecord.exceptionCode = static_cast<uint32_t>(signal);
  // Without siginfo, the code and address stay 0.
  if (info != nullptr) {
    exception.exceptionRecord.exceptionFlags = static_cast<uint32_t>(info->si_code);
    exception.exceptionRecord.exceptionAddress = reinterpret_cast<uint64_t>(info->si_addr);
  }
  // Points at the same register record as the thread entry; no second copy is written.
  exception.threadContext = contextLocation;
  directory[1].streamType = md::kExceptionStream;
  directory[1].location = {sizeof exception, out.Append(&exception, sizeof exception)};

  // System information with the kernel's description.
  md::SystemInfo system{};
  system.processorArchitecture = md::kCpuArchitectureAmd64;
  system.processorLevel = g_host.processorLevel;
  system.processorRevision = g_host.processorRevision;
  system.numberOfProcessors = g_host.processors;
  system.majorVersion = g_host.major;
  system.minorVersion = g_host.minor;
  system.buildNumber = g_host.build;
  system.platformId = md::kOsLinux;
  system.cpu = g_host.cpu;
  // Appended before the system record so its offset can go into that record.
  system.csdVersionRva = out.AppendString(g_host.kernelText, strnlen(g_host.kernelText,
                                                                     sizeof g_host.kernelText));
  directory[2].streamType = md::kSystemInfoStream;
  directory[2].location = {sizeof system, out.Append(&system, sizeof system)};

  // Modules: their names first, then the list that points at them.
  for (size_t i = 0; i < g_moduleCount; ++i)
    g_nameRvas[i] = out.AppendString(g_names + g_modules[i].nameOffset, g_modules[i].nameLength);
  const uint32_t moduleCount = static_cast<uint32_t>(g_moduleCount);
  directory[3].streamType = md::kModuleListStream;
  directory[3].location.rva = out.Append(&moduleCount, sizeof moduleCount);
  for (size_t i = 0; i < g_moduleCount; ++i) {
    md::Module module{};
    module.baseOfImage = g_modules[i].start;
    // The size spans every merged segment, including any gaps between them.
    module.sizeOfImage = static_cast<uint32_t>(g_modules[i].end - g_modules[i].start);
    module.moduleNameRva = g_nameRvas[i];
    out.Append(&module, sizeof module);
  }
  // 4 bytes plus 108 per module; with no modules the stream is just a zero count.
  directory[3].location.dataSize =
      static_cast<uint32_t>(sizeof moduleCount + g_moduleCount * sizeof(md::Module));

  // Memory: the stack, then every registered range that could be read.
  size_t memoryCount = 0;
  // The stack is listed only if at least one byte of it was read.
  if (stack.memory.dataSize != 0) g_memory[memoryCount++] = stack;
  const size_t capacity = sizeof g_memory / sizeof g_memory[0];
  // Stops once 80 entries are used, the stack included; later ranges are ignored.
  for (size_t i = 0; ranges != nullptr && i < rangeCount && memoryCount < capacity; ++i) {
    if (ranges[i].address == 0 || ranges[i].length == 0) continue;
    const md::LocationDescriptor where = out.AppendMemory(ranges[i].address, ranges[i].length);
    // Unreadable ranges are left out; one that became unreadable partway keeps its readable
    // prefix.
    if (where.dataSize != 0) g_memory[memoryCount++] = {ranges[i].address, where};
  }
  const uint32_t memoryCount32 = static_cast<uint32_t>(memoryCount);
  directory[4].streamType = md::kMemoryListStream;
  directory[4].location.rva = out.Append(&memoryCount32, sizeof memoryCount32);
  out.Append(g_memory, memoryCount * sizeof(md::MemoryDescriptor));
  directory[4].location.dataSize =
      static_cast<uint32_t>(sizeof memoryCount32 + memoryCount * sizeof(md::MemoryDescriptor));

  // Now that every offset is known: the directory and the header.
  out.WriteAt(directoryRva, directory, sizeof directory);
  header.signature = md::kSignature;
  header.version = md::kVersion;
  // Always five streams, even when the module or memory list is empty.
  header.streamCount = 5;
  header.streamDirectoryRva = directoryRva;
  struct timespec now {};
  // If the call fails, now stays zeroed and the stamp is 0.
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  header.timeDateStamp = static_cast<uint32_t>(now.tv_sec);
  // The header is written last, so a dump cut short keeps a zero signature.
  out.WriteAt(0, &header, sizeof header);
  // False if any write failed or an offset passed 4 GiB; unreadable memory alone does not make it
  // false.
  return !out.Failed();
}

}  // namespace Products::Common::Orm::CrashDump
