// SMBIOS (DMI) reader: nine firmware texts from the kernel's firmware files or from /dev/mem.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Skerry {

// Positions of the nine texts.
enum DmiText : size_t {
  kDmiBiosVersion = 0,
  kDmiBiosVendor = 1,
  kDmiSystemManufacturer = 2,
  kDmiSystemProductName = 3,
  kDmiSystemFamily = 4,
  kDmiBaseboardManufacturer = 5,
  kDmiBaseboardProduct = 6,
  kDmiProcessorManufacturer = 7,
  kDmiMemoryManufacturer = 8,
  kDmiTextCount = 9,
};

using DmiTexts = std::array<std::string, kDmiTextCount>;

// No structure table is read beyond this many bytes, whatever an entry point claims.
inline constexpr size_t kMaxSmbiosTableSize = 1024 * 1024;

// ReadTable flags.
enum : uint32_t {
  kDmiWholeFile = 1,   // the table is a whole file read from its start
  kDmiStopAtEnd = 2,   // the walk stops after the end-of-table structure (type 127)
};

// Texts that stand for missing or broken strings.
inline constexpr char kDmiNotSpecified[] = "Not Specified";
inline constexpr char kDmiBadIndex[] = "<BAD INDEX>";
inline constexpr char kDmiDamaged[] = "Damaged data";

// The texts of one SMBIOS read. The tables' bytes are never logged.
struct DmiFacts {
  DmiTexts texts;

  // Fills the texts from "/sys/firmware/dmi/tables" or, failing that, from
  // the BIOS area of "/dev/mem" (both named through the root-prefix seam) and
  // copies them into `out` when a table was found. Returns 0, or 1 when no
  // firmware entry point was usable and /dev/mem could not be read; `out`
  // keeps its contents when nothing was found.
  int Read(DmiTexts& out);

  // Checks a 32-bit ("_SM_") or 64-bit ("_SM3_") entry point of `available`
  // bytes and reads the table it names from `path`. False when refused.
  bool ReadSmbiosEntryPoint(const uint8_t* entry, size_t available, const std::string& path,
                            uint32_t flags);
  bool ReadSmbios3EntryPoint(const uint8_t* entry, size_t available, const std::string& path,
                             uint32_t flags);

  // Reads the structure table (at most kMaxSmbiosTableSize bytes) and decodes
  // its structures; `count` 0 means the table carries no structure count.
  void ReadTable(uint64_t address, uint64_t size, uint32_t count, const std::string& path,
                 uint32_t flags);

  // Walks a structure table already in memory (`size` bytes) and decodes
  // every structure that lies wholly inside it; `count` and `flags` as above.
  void WalkTable(const uint8_t* table, size_t size, uint32_t count, uint32_t flags);

  // Decodes one structure of types 0, 1, 2, 4 and 17 whose bytes, text area
  // included, lie before `tableEnd`.
  void DecodeStructure(const uint8_t* header, const uint8_t* tableEnd);
};

// String number `n` (from 1) of the structure at `structure`: "Not Specified"
// is the caller's business for 0; an empty or missing string gives
// "<BAD INDEX>", a text area that runs out of the table "Damaged data".
std::string DmiString(const uint8_t* structure, uint32_t n, const uint8_t* tableEnd);

}  // namespace Skerry
