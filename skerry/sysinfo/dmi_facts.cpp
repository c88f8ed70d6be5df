// SMBIOS (DMI) reader: entry points, structure table walk and string lookup.
#include "skerry/sysinfo/dmi_facts.h"

#include <cstring>

#include "skerry/sysinfo/sysinfo_root.h"
#include "skerry/sysinfo/sysinfo_text.h"

namespace Skerry {
namespace {

// The firmware files hold the entry point and the table as whole files. Without them, the 64 KiB
// BIOS area at 0xF0000 of physical memory is scanned on 16-byte boundaries.
constexpr char kFirmwareEntryPoint[] = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr char kFirmwareTable[] = "/sys/firmware/dmi/tables/DMI";
constexpr char kPhysicalMemory[] = "/dev/mem";
constexpr uint64_t kBiosAreaStart = 0xF0000;
constexpr size_t kBiosAreaSize = 0x10000;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// An SMBIOS checksum is valid when the bytes add to zero modulo 256.
bool SumsToZero(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum == 0;
}

// A legacy "_DMI_" entry point: its anchor and a zero sum over 15 bytes.
bool IsLegacyEntryPoint(const uint8_t* entry, size_t available) {
  return available >= 15 && std::memcmp(entry, "_DMI_", 5) == 0 && SumsToZero(entry, 15);
}

// Where each text sits: structure type, offset of its string number, the
// structure length from which it is read.
struct TextSource {
  uint8_t type;
  uint8_t offset;
  uint8_t minimumLength;
  DmiText text;
};

// A text is read only when the structure's length covers its string number: family at 0x1A needs
// 27 bytes (0x1A + 1). A type with several rows fills several texts from one structure.
constexpr TextSource kTextSources[] = {
    {0, 0x05, 18, kDmiBiosVersion},
    {0, 0x04, 18, kDmiBiosVendor},
    {1, 0x04, 8, kDmiSystemManufacturer},
    {1, 0x05, 8, kDmiSystemProductName},
    {1, 0x1A, 27, kDmiSystemFamily},
    {2, 0x04, 8, kDmiBaseboardManufacturer},
    {2, 0x05, 8, kDmiBaseboardProduct},
    {4, 0x07, 26, kDmiProcessorManufacturer},
    {17, 0x17, 27, kDmiMemoryManufacturer},
};

}  // namespace

// Walks the zero-terminated strings that follow the formatted area. For a text area
// "Acme\0Box\0\0", n 2 skips "Acme" and returns "Box". n 3 then lands on the closing zero and
// gives "<BAD INDEX>". A string with no terminator before tableEnd gives "Damaged data".
std::string DmiString(const uint8_t* structure, uint32_t n, const uint8_t* tableEnd) {
  const uint8_t* position = structure + structure[1];
  while (position < tableEnd) {
    const void* zero = std::memchr(position, 0, static_cast<size_t>(tableEnd - position));
    if (n == 1) {
      if (zero == nullptr) return kDmiDamaged;
      if (zero == position) return kDmiBadIndex;
      return std::string(reinterpret_cast<const char*>(position),
                         static_cast<const uint8_t*>(zero) - position);
    }
    if (*position == 0) return kDmiBadIndex;
    if (zero == nullptr) break;
    position = static_cast<const uint8_t*>(zero) + 1;
    --n;
  }
  return kDmiDamaged;
}

void DmiFacts::DecodeStructure(const uint8_t* header, const uint8_t* tableEnd) {
  uint8_t type = header[0];
  uint8_t length = header[1];
  // Every matching structure assigns its texts, so when a table holds several processors or memory
  // devices, the last long-enough one wins.
  for (const TextSource& source : kTextSources) {
    if (source.type != type || length < source.minimumLength) continue;
    uint8_t number = header[source.offset];
    texts[source.text] = number == 0 ? std::string(kDmiNotSpecified)
                                     : DmiString(header, number, tableEnd);
  }
}

void DmiFacts::ReadTable(uint64_t address, uint64_t size, uint32_t count, const std::string& path,
                         uint32_t flags) {
  // tableSize is passed by address to ReadWholeFile and then used as the byte count of the walk. A
  // missing file or range leaves the texts as they were.
  size_t tableSize = size > kMaxSmbiosTableSize ? kMaxSmbiosTableSize : static_cast<size_t>(size);
  MallocBytes table;
  if ((flags & kDmiWholeFile) != 0) {
    table = ReadWholeFile(path, &tableSize);
  } else {
    table = ReadFileRange(path, address, tableSize);
  }
  if (!table) return;
  WalkTable(table.get(), tableSize, count, flags);
}

void DmiFacts::WalkTable(const uint8_t* start, size_t tableSize, uint32_t count, uint32_t flags) {
  const uint8_t* end = start + tableSize;
  uint32_t seen = 0;
  size_t at = 0;
  // Four bytes are the smallest header (type, length, handle). A length below 4 cannot be a
  // structure, so the walk stops there.
  while (tableSize - at >= 4) {
    const uint8_t* header = start + at;
    uint8_t length = header[1];
    if (length < 4) break;
    // The text area ends with two zero bytes; look for them from the end of
    // the formatted area while the second one is still inside the table.
    size_t scan = at + length;
    while (scan + 1 < tableSize && !(start[scan] == 0 && start[scan + 1] == 0)) ++scan;
    // For example, with a 100-byte table and a structure at 0 of length 10 whose double zero sits
    // at 20 and 21, the next structure starts at 22. Without the double zero inside the table the
    // structure is counted but not decoded, and the walk ends.
    bool whole = scan + 1 < tableSize;
    if (whole) DecodeStructure(header, end);
    ++seen;
    if ((flags & kDmiStopAtEnd) != 0 && header[0] == 127) break;
    if (count != 0 && seen >= count) break;
    if (!whole) break;
    at = scan + 2;
  }
}

// SMBIOS 2.x layout: the length at 0x05 covers the outer checksum, and a length of 0 skips that
// check. An inner "_DMI_" part at 0x10 has its own 15-byte sum, then the table length at 0x16,
// address at 0x18 and structure count at 0x1C.
bool DmiFacts::ReadSmbiosEntryPoint(const uint8_t* entry, size_t available,
                                    const std::string& path, uint32_t flags) {
  if (available < 31) return false;
  uint8_t length = entry[0x05];
  if (length > available) return false;
  if (length != 0 && !SumsToZero(entry, length)) return false;
  if (std::memcmp(entry + 0x10, "_DMI_", 5) != 0) return false;
  if (!SumsToZero(entry + 0x10, 15)) return false;
  ReadTable(Le32(entry + 0x18), Le16(entry + 0x16), Le16(entry + 0x1C), path, flags);
  return true;
}

// SMBIOS 3 layout: the length at 0x06, the 32-bit maximum table size at 0x0C and the 64-bit
// address at 0x10. There is no structure count, so the walk is told to stop at the end-of-table
// structure instead.
bool DmiFacts::ReadSmbios3EntryPoint(const uint8_t* entry, size_t available,
                                     const std::string& path, uint32_t flags) {
  if (available < 24) return false;
  uint8_t length = entry[0x06];
  if (length > available) return false;
  if (length != 0 && !SumsToZero(entry, length)) return false;
  ReadTable(Le64(entry + 0x10), Le32(entry + 0x0C), 0, path, flags | kDmiStopAtEnd);
  return true;
}

int DmiFacts::Read(DmiTexts& out) {
  bool found = false;
  const std::string firmwareTable = SysInfoPath(kFirmwareTable);
  // At most 32 bytes of the entry point are asked for, and n then serves as the byte count for the
  // anchor tests.
  size_t n = 32;
  MallocBytes entry = ReadWholeFile(SysInfoPath(kFirmwareEntryPoint), &n);
  if (entry) {
    const uint8_t* e = entry.get();
    if (n >= 31 && std::memcmp(e, "_SM_", 4) == 0) {
      found = ReadSmbiosEntryPoint(e, n, firmwareTable, kDmiWholeFile);
    } else if (n >= 24 && std::memcmp(e, "_SM3_", 5) == 0) {
      found = ReadSmbios3EntryPoint(e, n, firmwareTable, kDmiWholeFile);
    } else if (IsLegacyEntryPoint(e, n)) {
      ReadTable(Le32(e + 0x08), Le16(e + 0x06), Le16(e + 0x0C), firmwareTable, kDmiWholeFile);
      found = true;
    }
  }

  if (!found) {
    const std::string memoryPath = SysInfoPath(kPhysicalMemory);
    MallocBytes area = ReadFileRange(memoryPath, kBiosAreaStart, kBiosAreaSize);
    if (!area) return 1;
    const uint8_t* base = area.get();
    // "_SM3_" anchors are sought across the whole area before any "_SM_" or legacy one. The offset
    // limits leave at least 32 bytes for the 31- and 24-byte entry points and 16 for the 15-byte
    // legacy one.
    for (size_t offset = 0; !found && offset <= 0xFFE0; offset += 16) {
      if (std::memcmp(base + offset, "_SM3_", 5) == 0) {
        found = ReadSmbios3EntryPoint(base + offset, kBiosAreaSize - offset, memoryPath, 0);
      }
    }
    for (size_t offset = 0; !found && offset <= 0xFFF0; offset += 16) {
      const uint8_t* e = base + offset;
      size_t available = kBiosAreaSize - offset;
      if (offset <= 0xFFE0 && std::memcmp(e, "_SM_", 4) == 0 &&
          ReadSmbiosEntryPoint(e, available, memoryPath, 0)) {
        found = true;
      } else if (IsLegacyEntryPoint(e, available)) {
        ReadTable(Le32(e + 0x08), Le16(e + 0x06), Le16(e + 0x0C), memoryPath, 0);
        found = true;
      }
    }
    // A readable area with no usable anchor still returns 0, leaving out untouched.
    if (!found) return 0;
  }

  // texts is a member, so on a second Read a text not found this time keeps the value from the
  // earlier read.
  out = texts;
  return 0;
}

}  // namespace Skerry
