// The two keyless scramblers: inverses, piecewise keystream, and frozen outputs.
#include "common/platform/text/scrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Prints each byte as two upper-case hex digits so frozen outputs compare as readable strings.
// Iterating as unsigned char keeps bytes of 0x80 and above from printing as negative values, which
// would not fit the four-byte buffer.
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", c);
    out += two;
  }
  return out;
}

// Builds deterministic pseudo-random bytes from a fixed seed with a linear congruential step, so
// each run scrambles the same input. Each byte keeps bits 16 to 23 of the state, because the cast
// keeps only the low eight bits of x >> 16.
std::vector<uint8_t> Sample(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

TEST(ByteScrambler, DecodeRestoresEveryByteValue) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> data = all;
  ByteScramblerEncode(data.data(), data.size());
  EXPECT_NE(data, all);
  std::vector<uint8_t> sorted = data;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, all);  // a permutation of the byte values
  // Decoding must undo the encode byte for byte, including values 0x00 and 0xFF.
  ByteScramblerDecode(data.data(), data.size());
  EXPECT_EQ(data, all);
}

TEST(ByteScrambler, OutputIsFrozen) {
  // Stored files depend on these exact bytes.
  std::string text = "EulaAccepted=1";
  ByteScramblerEncode(text.data(), text.size());
  EXPECT_EQ(Hex(text), "AEDED5D2B2D0D0CEE1DDCECD2622");
}

TEST(ScrambleMemory, TwiceRestores) {
  // The start position feeds the keystream, so an offset of zero, a small one and a large one are
  // each checked to cancel out.
  for (size_t position : {size_t{0}, size_t{5}, size_t{123456789}}) {
    std::vector<uint8_t> original = Sample(5000);
    std::vector<uint8_t> data = original;
    ScrambleMemory(data.data(), position, data.size());
    EXPECT_NE(data, original);
    // A second call at the same position undoes the first, so the one function both scrambles and
    // unscrambles.
    ScrambleMemory(data.data(), position, data.size());
    EXPECT_EQ(data, original) << position;
  }
}

TEST(ScrambleMemory, PiecesEqualOneCall) {
  const std::vector<uint8_t> original = Sample(1000);
  std::vector<uint8_t> whole = original;
  ScrambleMemory(whole.data(), 0, whole.size());
  for (size_t cut : {size_t{1}, size_t{11}, size_t{500}, size_t{999}}) {
    std::vector<uint8_t> pieces = original;
    ScrambleMemory(pieces.data(), 0, cut);
    // The second piece is passed the offset where the first piece ended. Passing 0 there would
    // restart the keystream, and the result would no longer match the single call.
    ScrambleMemory(pieces.data() + cut, cut, pieces.size() - cut);
    EXPECT_EQ(pieces, whole) << cut;
  }
}

TEST(ScrambleMemory, OutputIsFrozen) {
  // Scrambled values written by one build are read by another.
  std::string text = "correct horse";
  ScrambleMemory(text.data(), 0, text.size());
  EXPECT_EQ(Hex(text), "10DA76E2B5D80A9925C868E53C");
  std::string zeros(4, '\0');
  // Zero bytes at a far position pin the keystream output away from the start, not only at
  // position 0.
  ScrambleMemory(zeros.data(), 1000000, zeros.size());
  EXPECT_EQ(Hex(zeros), "F750B921");
}

}  // namespace
