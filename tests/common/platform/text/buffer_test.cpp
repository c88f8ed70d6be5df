// Tests of CBuffer: growth rule, text appends, reservations, hand-over and move.
#include "common/platform/text/buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A buffer whose allocator can be told to fail, and that counts its calls.
class FaultyBuffer : public CBuffer {
 public:
  void* Realloc(void* block, size_t size) override {
    ++reallocs;
    if (failReallocs) return nullptr;
    return CBuffer::Realloc(block, size);
  }
  void Free(void* block) override {
    ++frees;
    CBuffer::Free(block);
  }
  bool failReallocs = false;
  int reallocs = 0;
  int frees = 0;
};

std::string Contents(const CBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

TEST(BufferTest, GrowthRuleRoundsToPagesAndGrowsByHalf) {
  struct Case {
    uint64_t first;   // bytes appended to an empty buffer
    uint64_t second;  // bytes appended afterwards (0: none)
    uint64_t capacity;
  };
  const Case cases[] = {
      {10, 0, 4096},      // smallest block is one page
      {4096, 0, 4096},    // exact fit stays one page
      {4096, 1, 8192},    // 4096 + 2048 = 6144, rounded up
      {5000, 0, 8192},    // the need itself, rounded up
      {8192, 1, 12288},   // 8192 + 4096
      {4096, 8000, 12288} // the need (12096) beats 6144
  };
  for (const Case& c : cases) {
    CBuffer b;
    std::string first(c.first, 'x');
    ASSERT_EQ(b.Append(first.data(), first.size()), 0u);
    if (c.second > 0) {
      std::string second(c.second, 'y');
      ASSERT_EQ(b.Append(second.data(), second.size()), c.first);
    }
    EXPECT_EQ(b.Capacity(), c.capacity) << c.first << "+" << c.second;
    EXPECT_EQ(b.Length(), c.first + c.second);
    EXPECT_EQ(Contents(b), first + std::string(c.second, 'y'));
  }
}

TEST(BufferTest, AppendOfNothingAllocatesNothing) {
  FaultyBuffer b;
  EXPECT_EQ(b.Append("x", 0), 0u);
  EXPECT_EQ(b.Reserve(0), nullptr);
  EXPECT_EQ(b.reallocs, 0);
  EXPECT_EQ(b.Capacity(), 0u);
}

TEST(BufferTest, AppendStringKeepsOneTerminatedText) {
  CBuffer b;
  EXPECT_EQ(b.AppendString(""), 0u);
  EXPECT_EQ(b.Length(), 1u);
  EXPECT_EQ(b.AppendString("ab"), 0u);
  ASSERT_EQ(b.Length(), 3u);
  EXPECT_EQ(std::memcmp(b.Data(), "ab\0", 3), 0);
  EXPECT_EQ(b.AppendString("cd"), 2u);
  EXPECT_EQ(Contents(b), std::string("abcd\0", 5));
}

TEST(BufferTest, AppendTextAddsTerminatorOrTakesTheGivenOne) {
  CBuffer b;
  ASSERT_EQ(b.AppendString("x"), 0u);
  EXPECT_EQ(b.AppendText("ab", 2), 3u);  // the offset of the new terminator
  EXPECT_EQ(Contents(b), std::string("xab\0", 4));
  EXPECT_EQ(b.AppendText("", 0), 3u);    // drops the NUL, adds nothing
  EXPECT_EQ(Contents(b), "xab");
  EXPECT_EQ(b.AppendText("cd\0", 3), 3u);  // already terminated: a plain append
  EXPECT_EQ(Contents(b), std::string("xabcd\0", 6));
}

TEST(BufferTest, ReserveAndCommit) {
  CBuffer b;
  uint8_t* at = b.Reserve(3);
  ASSERT_NE(at, nullptr);
  std::memcpy(at, "abc", 3);
  EXPECT_EQ(b.Commit(3), 1);
  EXPECT_EQ(Contents(b), "abc");
  EXPECT_EQ(b.Commit(4096), 0);  // past the block
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(b.Commit(4093), 1);  // exactly to the end
  EXPECT_EQ(b.Length(), 4096u);
}

TEST(BufferTest, ConsumedFrontIsCompactedOnlyByGrowingCalls) {
  CBuffer b;
  ASSERT_EQ(b.Append("abcdef", 6), 0u);
  ASSERT_EQ(b.Consume(2), 1);
  const uint8_t* head = b.Data();
  EXPECT_NE(head, b.Block());
  EXPECT_EQ(b.Reserve(0), head);  // nothing moves for 0 bytes
  EXPECT_EQ(b.Data(), head);
  // The consumed front still counts against the block end.
  EXPECT_EQ(b.Commit(4092), 0);
  EXPECT_EQ(b.Append("g", 1), 4u);
  EXPECT_EQ(b.Data(), b.Block());
  EXPECT_EQ(Contents(b), "cdefg");
  EXPECT_EQ(b.Consume(6), 0);
}

TEST(BufferTest, Erase) {
  CBuffer b;
  ASSERT_EQ(b.Append("abcdef", 6), 0u);
  EXPECT_EQ(b.Erase(6, 0), 1);  // at the end, nothing
  EXPECT_EQ(b.Erase(0, 7), 0);  // past the end
  EXPECT_EQ(b.Erase(7, 0), 0);
  EXPECT_EQ(b.Erase(2, ~uint64_t{0}), 0);  // count that wraps
  EXPECT_EQ(Contents(b), "abcdef");
  EXPECT_EQ(b.Erase(1, 2), 1);
  EXPECT_EQ(Contents(b), "adef");
  EXPECT_EQ(b.Erase(2, 2), 1);
  EXPECT_EQ(Contents(b), "ad");
}

TEST(BufferTest, DetachHandsOverAnExactBlock) {
  CBuffer b;
  ASSERT_EQ(b.AppendString("0123456789"), 0u);
  ASSERT_EQ(b.Consume(1), 1);  // detaching also moves the data to the start
  uint64_t length = 99;
  char* text = static_cast<char*>(b.Detach(&length));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 10u);
  EXPECT_STREQ(text, "123456789");
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
  std::free(text);  // the caller owns it; ASan would report a leak or a double free

  // A full block is handed over as it is.
  CBuffer full;
  std::string page(4096, 'p');
  ASSERT_EQ(full.Append(page.data(), page.size()), 0u);
  const uint8_t* block = full.Block();
  void* same = full.Detach(nullptr);
  EXPECT_EQ(same, block);
  std::free(same);
}

TEST(BufferTest, DetachWithoutDataReleasesTheBlock) {
  for (bool consumed : {false, true}) {
    FaultyBuffer b;
    ASSERT_EQ(b.Append("abc", 3), 0u);
    if (consumed) {
      ASSERT_EQ(b.Consume(3), 1);
    } else {
      b.Clear();
    }
    uint64_t length = 99;
    EXPECT_EQ(b.Detach(&length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(b.frees, 1);
    EXPECT_EQ(b.Capacity(), 0u);
  }
  CBuffer never;
  uint64_t length = 99;
  EXPECT_EQ(never.Detach(&length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(BufferTest, FailedShrinkOnDetachKeepsTheData) {
  FaultyBuffer b;
  ASSERT_EQ(b.Append("abc", 3), 0u);
  b.failReallocs = true;
  uint64_t length = 99;
  EXPECT_EQ(b.Detach(&length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Contents(b), "abc");  // still owned, released by the destructor
}

TEST(BufferTest, FailedGrowthLeavesDataAsItWas) {
  FaultyBuffer b;
  std::string page(4096, 'p');
  ASSERT_EQ(b.AppendString(page.substr(1).c_str()), 0u);  // 4095 + NUL fills the page
  b.failReallocs = true;
  EXPECT_EQ(b.Append("x", 1), kBufferFailed);
  EXPECT_EQ(b.AppendString("x"), kBufferFailed);
  EXPECT_EQ(b.AppendText("xy", 2), kBufferFailed);
  EXPECT_EQ(b.Reserve(2), nullptr);
  EXPECT_EQ(b.Length(), 4096u);
  EXPECT_EQ(b.Data()[4095], 0);  // the terminator was not dropped for good
  EXPECT_EQ(b.Capacity(), 4096u);
  // A size that wraps fails before any allocation.
  int before = b.reallocs;
  EXPECT_EQ(b.Append("x", ~uint64_t{0}), kBufferFailed);
  EXPECT_EQ(b.Reserve(~uint64_t{0}), nullptr);
  EXPECT_EQ(b.reallocs, before);
}

TEST(BufferTest, MoveFromTakesOverAndEmptiesTheSource) {
  CBuffer a;
  CBuffer b;
  ASSERT_EQ(a.Append("old", 3), 0u);
  ASSERT_EQ(b.Append("new", 3), 0u);
  const uint8_t* block = b.Block();
  a.MoveFrom(b);
  EXPECT_EQ(a.Block(), block);
  EXPECT_EQ(Contents(a), "new");
  EXPECT_EQ(b.Block(), nullptr);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  a.MoveFrom(a);
  EXPECT_EQ(Contents(a), "new");
}

}  // namespace
