// CRC-32 check values and chaining.
#include "common/platform/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Crc32, StandardCheckValues) {
  const char* check = "123456789";
  // Passing 0 as the previous value starts a fresh CRC; 0xCBF43926 is the standard CRC-32 check
  // value for these nine digits.
  EXPECT_EQ(Crc32Update(check, 9, 0), 0xCBF43926u);
  EXPECT_EQ(Crc32Update("a", 1, 0), 0xE8B7BE43u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Crc32Update(fox, std::strlen(fox), 0), 0x414FA339u);
}

TEST(Crc32, ChainedPiecesEqualTheWhole) {
  const char* text = "123456789";
  for (size_t cut = 0; cut <= 9; ++cut) {
    // Cuts 0 and 9 cover an empty first and an empty last piece; feeding the first result back in
    // as the previous value must continue the same CRC.
    uint32_t first = Crc32Update(text, cut, 0);
    EXPECT_EQ(Crc32Update(text + cut, 9 - cut, first), 0xCBF43926u) << "cut at " << cut;
  }
}

TEST(Crc32, EmptyInputKeepsThePreviousValue) {
  // Zero length returns the previous value unchanged, even with null data.
  EXPECT_EQ(Crc32Update(nullptr, 0, 0), 0u);
  EXPECT_EQ(Crc32Update("x", 0, 0x12345678u), 0x12345678u);
}

}  // namespace
