// Writes a minidump of the crashing thread from inside a signal handler.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace Products::Common::Orm::CrashDump {

// A block of process memory to copy into the dump (annotation texts).
struct MemoryRange {
  uintptr_t address;
  size_t length;
};

// Collects the facts about the machine that cannot be read safely inside a
// signal handler (kernel text, processor count, processor identification).
// Call before installing the handler; calling it again refreshes them.
void PrepareMinidumpHostFacts();

// Writes a complete minidump into fd (open for writing, empty): header, stream
// directory, system information, the calling thread with its registers from
// context and its stack memory, the module list from /proc/self/maps, the
// exception record of signal/info, and the given memory ranges. Uses only
// async-signal-safe system calls and static storage; never allocates. Memory
// that turns out to be unreadable is left out rather than crashing. Returns
// false when the file could not be written completely.
bool WriteMinidump(int fd, int signal, const siginfo_t* info, const ucontext_t* context,
                   const MemoryRange* ranges, size_t rangeCount);

}  // namespace Products::Common::Orm::CrashDump
