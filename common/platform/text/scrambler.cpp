// Keyless byte scramblers; their tables and constants are part of the stored formats.
#include "common/platform/text/scrambler.h"

#include <cstdint>

namespace {

// Byte scrambler: b -> (b XOR kMask) + kSubtrahend, and back. Files written
// with these values must stay readable by every later build: never change them.
constexpr uint8_t kSubtrahend = 0x2B;
constexpr uint8_t kMask = 0xC6;

// ScrambleMemory keystream tables. Their lengths are pairwise prime, so the
// combined keystream repeats only after 31 * 29 * 23 * 17 * 13 * 11 bytes.
// Scrambled data is unscrambled by other runs: never change them.
constexpr uint8_t kT31[31] = {
    0xB5, 0x3F, 0x92, 0x7D, 0x7E, 0xFA, 0x7D, 0x1C, 0x7E, 0x22, 0x22, 0x88,
    0xE8, 0x62, 0x5F, 0x80, 0xD9, 0x09, 0xDA, 0xA1, 0x21, 0x4C, 0x2B, 0x44,
    0xD5, 0x23, 0x7B, 0x91, 0x06, 0x72, 0x4C,
};
constexpr uint8_t kT29[29] = {
    0xB6, 0x3A, 0x4B, 0x27, 0x48, 0x12, 0xC0, 0x2E, 0xCD, 0xA6, 0xA6, 0x18,
    0x87, 0xE1, 0x69, 0x82, 0x71, 0x47, 0xFC, 0x5E, 0xA0, 0x60, 0x71, 0xD9,
    0x29, 0x36, 0xF5, 0x80, 0x9C,
};
constexpr uint8_t kT23[23] = {
    0xFD, 0xF4, 0xE2, 0x8A, 0x23, 0xA1, 0x1B, 0x08, 0x50, 0x62, 0xB7, 0x81,
    0x6E, 0x5F, 0xB9, 0xA2, 0x58, 0xE3, 0x11, 0x86, 0x24, 0xFD, 0x26,
};
constexpr uint8_t kT17[17] = {
    0xA1, 0x09, 0x1A, 0x7A, 0x2E, 0xC8, 0xBF, 0x80, 0x3C, 0x42, 0xD9, 0x84,
    0x64, 0xE4, 0x06, 0xE7, 0xB8,
};
constexpr uint8_t kT13[13] = {
    0xF0, 0xDC, 0xF1, 0xEF, 0x86, 0xF4, 0x83, 0x1D, 0xC0, 0xA9, 0x80, 0xDF,
    0xAD,
};
constexpr uint8_t kT11[11] = {
    0xDC, 0x91, 0xD4, 0xD5, 0x6D, 0xCE, 0xE4, 0x1E, 0x52, 0xAA, 0x70,
};

// Advances a table index by one, wrapping at the table's length.
inline void Step(size_t& i, size_t n) {
  if (++i == n) i = 0;
}

}  // namespace

void ByteScramblerEncode(void* bytes, size_t count) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>((p[i] ^ kMask) + kSubtrahend);
}

void ByteScramblerDecode(void* bytes, size_t count) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(p[i] - kSubtrahend) ^ kMask;
}

void ScrambleMemory(void* bytes, size_t position, size_t count) {
  auto* p = static_cast<uint8_t*>(bytes);
  size_t i31 = position % 31, i29 = position % 29, i23 = position % 23;
  size_t i17 = position % 17, i13 = position % 13, i11 = position % 11;
  for (size_t k = 0; k < count; ++k) {
    p[k] ^= kT31[i31] ^ kT29[i29] ^ kT23[i23] ^ kT17[i17] ^ kT13[i13] ^ kT11[i11];
    Step(i31, 31);
    Step(i29, 29);
    Step(i23, 23);
    Step(i17, 17);
    Step(i13, 13);
    Step(i11, 11);
  }
}
