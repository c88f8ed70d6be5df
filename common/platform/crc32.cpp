// CRC-32 (the reflected IEEE 802.3 polynomial of zlib and gzip), continued across calls.
#include "common/platform/crc32.h"

#include <array>

namespace {

// Entry i is the CRC of byte i after eight shift-and-XOR steps with the reflected polynomial; for
// example, entry 128 is 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32Update(const void* data, uint64_t length, uint32_t previous) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The inversion at entry and exit lets a result be passed back as previous to continue. Start
  // with 0; empty input returns previous unchanged.
  uint32_t crc = ~previous;
  for (uint64_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFFU];
  return ~crc;
}
