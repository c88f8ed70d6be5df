// Builds SMBIOS structure tables and entry points for the firmware reader's fixtures.
#include "tests/skerry/sysinfo/smbios_builder.h"

#include <algorithm>

namespace sysinfo_test {
namespace {

// Writes the low `width` bytes of value little-endian; Put(b, 2, 0x1234, 2) sets b[2] = 0x34 and
// b[3] = 0x12. The caller must already have sized `bytes`.
void Put(Bytes& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Sets bytes[at] so that bytes[from, from + count) add up to zero.
void FixSum(Bytes& bytes, size_t from, size_t count, size_t at) {
  // Clears the checksum byte first so its old value stays out of the sum; if the other bytes add
  // up to 0x37, 0xC9 is stored.
  bytes[at] = 0;
  uint8_t sum = 0;
  for (size_t i = from; i < from + count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  bytes[at] = static_cast<uint8_t>(-sum);
}

}  // namespace

Bytes SmbiosStructure(uint8_t type, const Bytes& formatted, const std::vector<std::string>& strings,
                      uint16_t handle) {
  // The header and the formatted area in one piece: GCC 12 misreads a range
  // insert after a four-byte start as out of bounds.
  Bytes out(4 + formatted.size());
  out[0] = type;
  // The length byte covers only the header and the formatted area, not the strings.
  out[1] = static_cast<uint8_t>(4 + formatted.size());
  Put(out, 2, handle, 2);
  std::copy(formatted.begin(), formatted.end(), out.begin() + 4);
  for (const std::string& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // A structure without strings still ends with two zero bytes; with strings, each string ends in
  // a zero and one more zero closes the set.
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes Formatted(uint8_t length, std::initializer_list<std::pair<uint8_t, uint8_t>> numbers) {
  Bytes out(length - 4, 0);
  // Offsets count from the header's start, so offset 0x04 lands in out[0].
  for (const auto& [offset, number] : numbers) out[offset - 4] = number;
  return out;
}

Bytes SmbiosEntryPoint32(uint32_t tableAddress, uint16_t tableLength, uint16_t structureCount) {
  Bytes e(31, 0);
  e[0] = '_'; e[1] = 'S'; e[2] = 'M'; e[3] = '_';
  e[5] = 31;
  e[6] = 2;
  e[7] = 8;
  e[0x10] = '_'; e[0x11] = 'D'; e[0x12] = 'M'; e[0x13] = 'I'; e[0x14] = '_';
  Put(e, 0x16, tableLength, 2);
  Put(e, 0x18, tableAddress, 4);
  Put(e, 0x1C, structureCount, 2);
  e[0x1E] = 0x28;
  // The checksum over the 15 bytes from 0x10 must be set before the outer one, because the outer
  // sum over all 31 bytes includes it.
  FixSum(e, 0x10, 15, 0x15);
  FixSum(e, 0, 31, 4);
  return e;
}

Bytes SmbiosEntryPoint64(uint64_t tableAddress, uint32_t tableMaximumSize) {
  Bytes e(24, 0);
  e[0] = '_'; e[1] = 'S'; e[2] = 'M'; e[3] = '3'; e[4] = '_';
  e[6] = 24;
  e[7] = 3;
  e[8] = 2;
  e[0x0A] = 1;
  Put(e, 0x0C, tableMaximumSize, 4);
  Put(e, 0x10, tableAddress, 8);
  // The single checksum at byte 5 covers all 24 bytes.
  FixSum(e, 0, 24, 5);
  return e;
}

Bytes LegacyDmiEntryPoint(uint32_t tableAddress, uint16_t tableLength, uint16_t structureCount) {
  Bytes e(15, 0);
  e[0] = '_'; e[1] = 'D'; e[2] = 'M'; e[3] = 'I'; e[4] = '_';
  Put(e, 6, tableLength, 2);
  Put(e, 8, tableAddress, 4);
  Put(e, 0x0C, structureCount, 2);
  e[0x0E] = 0x21;
  // The checksum at byte 5 covers all 15 bytes.
  FixSum(e, 0, 15, 5);
  return e;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace sysinfo_test
