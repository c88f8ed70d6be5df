// CRC-32 check values, chaining, and both forms against zlib's over random data.
#include "common/platform/text/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Crc32Form = uint32_t (*)(const void*, uint64_t, uint32_t);

struct NamedForm {
  const char* name;
  Crc32Form form;
};

// The bound form (folding on processors that have it) and the table fallback.
const NamedForm kForms[] = {{"bound", Crc32Update}, {"table", Crc32UpdateTable}};

uint32_t ZlibCrc(const uint8_t* data, size_t length, uint32_t previous) {
  return static_cast<uint32_t>(crc32_z(previous, data, length));
}

TEST(Crc32, StandardCheckValues) {
  for (const NamedForm& f : kForms) {
    SCOPED_TRACE(f.name);
    const char* check = "123456789";
    EXPECT_EQ(f.form(check, 9, 0), 0xCBF43926u);
    EXPECT_EQ(f.form("a", 1, 0), 0xE8B7BE43u);
    const char* fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(f.form(fox, std::strlen(fox), 0), 0x414FA339u);
  }
}

TEST(Crc32, ChainedPiecesEqualTheWhole) {
  for (const NamedForm& f : kForms) {
    SCOPED_TRACE(f.name);
    const char* text = "123456789";
    for (size_t cut = 0; cut <= 9; ++cut) {
      uint32_t first = f.form(text, cut, 0);
      EXPECT_EQ(f.form(text + cut, 9 - cut, first), 0xCBF43926u) << "cut at " << cut;
    }
  }
}

TEST(Crc32, EmptyInputKeepsThePreviousValue) {
  for (const NamedForm& f : kForms) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.form(nullptr, 0, 0), 0u);
    EXPECT_EQ(f.form("x", 0, 0x12345678u), 0x12345678u);
  }
}

// Every length from 0 to 4,096 at every start offset 0-15 (odd alignments
// included), continued from a random previous value, equals zlib's result.
TEST(Crc32, EveryLengthAndAlignmentMatchesZlib) {
  std::mt19937 random(20240617);
  std::vector<uint8_t> buffer(4096 + 16);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
  for (const NamedForm& f : kForms) {
    SCOPED_TRACE(f.name);
    int mismatches = 0;
    for (size_t length = 0; length <= 4096; ++length) {
      for (size_t offset = 0; offset < 16; ++offset) {
        const uint32_t previous = (length + offset) % 3 == 0 ? 0 : static_cast<uint32_t>(random());
        const uint8_t* data = buffer.data() + offset;
        const uint32_t want = ZlibCrc(data, length, previous);
        if (f.form(data, length, previous) != want && ++mismatches <= 5) {
          ADD_FAILURE() << "length " << length << " offset " << offset << " previous " << previous;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Long runs of constant bytes (zeros, all ones) are where a wrong folding
// constant or a lost lane shows even when random data happens to pass, and a
// large buffer fed in uneven pieces must chain like the whole.
TEST(Crc32, LargeAndPatternedBuffersMatchZlibWholeAndInPieces) {
  std::mt19937 random(7);
  std::vector<uint8_t> random1M(1 << 20);
  for (uint8_t& b : random1M) b = static_cast<uint8_t>(random());
  const std::vector<std::vector<uint8_t>> buffers = {
      std::vector<uint8_t>(100000, 0x00), std::vector<uint8_t>(100003, 0xFF), random1M};
  for (const NamedForm& f : kForms) {
    SCOPED_TRACE(f.name);
    for (const auto& data : buffers) {
      const uint32_t want = ZlibCrc(data.data(), data.size(), 0);
      EXPECT_EQ(f.form(data.data(), data.size(), 0), want) << data.size() << " bytes";
      uint32_t chained = 0;
      size_t at = 0;
      for (size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
        const size_t take = std::min(piece, data.size() - at);
        chained = f.form(data.data() + at, take, chained);
        at += take;
      }
      EXPECT_EQ(chained, want) << data.size() << " bytes in pieces";
    }
  }
}

}  // namespace
