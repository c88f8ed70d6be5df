// Machine identifier: a UUID-shaped text derived from the hardware address of an Ethernet interface.
#include "skerry/sysinfo/machine_uuid.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/crypto/hash/md5.h"
#include "common/platform/os/last_error.h"
#include "common/platform/text/strings.h"
#include "skerry/sysinfo/interface_list.h"
#include "skerry/sysinfo/interface_table_internal.h"

namespace {

// Room for four entries in the first fill; a larger table makes the loop below reallocate.
constexpr uint64_t kInitialTableEntries = 4;
// Any physical adapter outranks any virtual or short address, since 6 plus a priority is always
// above 1.
constexpr int kVirtualScore = 1;
constexpr int kPhysicalScore = 6;
constexpr uint64_t kAllFf = 0xFFFFFFFFFFFFull;
constexpr uint64_t kAllEe = 0xEEEEEEEEEEEEull;

struct FreeBlock {
  void operator()(void* block) const { std::free(block); }
};
using Block = std::unique_ptr<uint8_t[], FreeBlock>;

// At least one byte is asked for, so a null result only means memory ran out; the block starts
// zeroed.
Block ZeroedBlock(uint64_t bytes) {
  return Block(static_cast<uint8_t*>(std::calloc(1, bytes == 0 ? 1 : bytes)));
}

int Score(const InterfaceTableEntry& entry, uint8_t priorityFlag) {
  const uint8_t* a = entry.address;
  bool virtualPrefix = (a[0] == 0x00 && a[1] == 0x50 && a[2] == 0x56) ||
                       (a[0] == 0x00 && a[1] == 0x0C && a[2] == 0x29);
  if (entry.addressLength < 3 || virtualPrefix) return kVirtualScore;
  // Example: a physical entry with priority 3 scores 9 when priorityFlag is nonzero and 6 when it
  // is zero.
  return kPhysicalScore + (priorityFlag != 0 ? entry.priority : 0);
}

}  // namespace

void FormatMachineUuid(char* buffer, size_t size, uint64_t addressValue) {
  uint8_t bytes[8];
  // Lowest byte first: address value 0x0A0B gives the bytes 0B 0A 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(addressValue >> (8 * i));
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, bytes, sizeof bytes);
  uint8_t d[kMd5DigestSize] = {};
  if (Md5Final(&context, d, sizeof d) != 0) return;
  // The first group is the constant 0x0100 printed as "0100"; digest bytes 0 and 1 are not used.
  StrFormat(buffer, size, "%04X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
            0x0100u, d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
            d[14], d[15]);
}

int OsMachineUuidFromInterfaces(char* buffer, size_t size, uint8_t priorityFlag,
                                const char* wanted, CArrayNoThrow<uint64_t>* addresses) {
  uint64_t tableSize = kInitialTableEntries * kInterfaceTableEntrySize;
  Block table = ZeroedBlock(tableSize);
  if (!table) {
    OsSetPortableError(kOsErrNoMemory);
    return -1;
  }
  for (;;) {
    bool tooSmall = false;
    // A failure for any reason other than lack of room ends the search; on lack of room the block
    // is reallocated to the size the fill left in tableSize and the fill is retried.
    if (InterfaceTableFill(table.get(), &tableSize, &tooSmall) == 0) break;
    if (!tooSmall) return -1;
    table = ZeroedBlock(tableSize);
    if (!table) {
      OsSetPortableError(kOsErrNoMemory);
      return -1;
    }
  }

  // The size left by the successful fill is counted in whole entries; a table with none gives no
  // identifier.
  uint64_t count = tableSize / kInterfaceTableEntrySize;
  if (count == 0) return -1;
  Block candidates = ZeroedBlock(count * sizeof(uint64_t));
  if (!candidates) {
    OsSetPortableError(kOsErrNoMemory);
    return -1;
  }
  auto* candidateIndex = reinterpret_cast<uint64_t*>(candidates.get());
  uint64_t candidateCount = 0;
  int best = -1;
  for (uint64_t i = 0; i < count; ++i) {
    InterfaceTableEntry entry;
    std::memcpy(&entry, table.get() + i * kInterfaceTableEntrySize, sizeof entry);
    int score = Score(entry, priorityFlag);
    // best starts at -1, so the first entry always sets it; a higher score drops the earlier
    // candidates, an equal one joins them.
    if (score > best) {
      best = score;
      candidateCount = 0;
    }
    if (score == best) candidateIndex[candidateCount++] = i;
    if (addresses != nullptr) addresses->Add(InterfaceAddressValue(entry));
  }

  uint64_t largest = 0;
  for (uint64_t c = 0; c < candidateCount; ++c) {
    InterfaceTableEntry entry;
    std::memcpy(&entry, table.get() + candidateIndex[c] * kInterfaceTableEntrySize, sizeof entry);
    uint64_t value = InterfaceAddressValue(entry);
    if (value == kAllFf || value == kAllEe) continue;
    // Each candidate is formatted into the caller's buffer to compare it with wanted; without a
    // match the buffer is overwritten below.
    if (wanted != nullptr && size > 0) {
      FormatMachineUuid(buffer, size, value);
      if (std::strcmp(buffer, wanted) == 0) return 0;
    }
    if (value > largest) largest = value;
  }
  // If every candidate was all-FF or all-EE, largest stays 0 and the identifier of value 0 is
  // written.
  FormatMachineUuid(buffer, size, largest);
  return 0;
}

int OsGetMachineUuid(char* buffer, size_t size, uint8_t priorityFlag, const char* wanted,
                     CArrayNoThrow<uint64_t>* addresses) {
  // Any failure, no memory included, becomes the nil identifier, so the caller always gets text.
  if (OsMachineUuidFromInterfaces(buffer, size, priorityFlag, wanted, addresses) != 0) {
    StrCopy(buffer, size, kNilMachineUuid);
  }
  return 0;
}
