// Tests of AllocatorString and StringBufferAppend.
#include "common/net/tls/allocator_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Copies exactly size bytes from Data(), so the terminating NUL is left out and the result
// compares directly with a plain literal.
std::string Text(const AllocatorString& s) { return std::string(s.Data(), s.size); }

// Replaces the empty range [End, End) with all of text, which appends it; the result is whatever
// StringBufferAppend reports, false when growth fails.
bool Append(AllocatorString& s, const std::string& text) {
  return StringBufferAppend(&s, s.End(), s.End(), text.data(), text.data() + text.size());
}

// Counts what the table hands out and can be told to refuse.
struct CountingTable {
  // Static so the table's plain function pointers can reach them; they persist across tests, so a
  // test that reads them resets them first.
  static inline int allocations = 0;
  static inline int frees = 0;
  static inline bool refuse = false;
  // A refused request returns null before counting, so allocations counts only blocks actually
  // handed out.
  static void* Allocate(size_t size) {
    if (refuse) return nullptr;
    ++allocations;
    return std::malloc(size);
  }
  static void Free(void* block) {
    ++frees;
    std::free(block);
  }
  static inline const AllocatorTable table = {nullptr, Allocate, Free};
};

TEST(AllocatorString, FifteenCharactersStayInlineASixteenthGrowsTo31) {
  AllocatorString s;
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.capacity, 15u);
  EXPECT_EQ(s.Data()[0], '\0');
  EXPECT_EQ(s.table, &HeapAllocatorTable);

  // Fifteen characters fill the capacity exactly, and the text stays in storage.inlineText with no
  // allocation.
  ASSERT_TRUE(Append(s, "123456789012345"));
  EXPECT_EQ(s.capacity, 15u);
  EXPECT_EQ(s.Data(), s.storage.inlineText);
  ASSERT_TRUE(Append(s, "6"));
  EXPECT_EQ(s.capacity, 31u) << "(16 | 15), not 15 * 1.5";
  EXPECT_EQ(Text(s), "1234567890123456");
  EXPECT_EQ(s.Data()[16], '\0');
}

// The expected capacities follow max(need | 15, capacity + capacity / 2): here 100 | 15 = 111
// against 15 + 7 = 22.
TEST(AllocatorString, GrowsByHalfTheCapacity) {
  AllocatorString s;
  ASSERT_TRUE(Append(s, std::string(100, 'a')));
  EXPECT_EQ(s.capacity, 111u);  // 100 | 15 beats 15 + 7
  // Once the half-capacity step is larger than the need, it wins.
  AllocatorString t(&CountingTable::table);
  ASSERT_TRUE(Append(t, std::string(64, 'b')));   // capacity 79
  ASSERT_TRUE(Append(t, std::string(36, 'b')));   // 100 > 79: max(118, 111) = 118
  EXPECT_EQ(t.capacity, 118u);
  ASSERT_TRUE(Append(t, std::string(18, 'c')));   // 118 fits exactly
  EXPECT_EQ(t.capacity, 118u);
  ASSERT_TRUE(Append(t, "d"));                    // 119 > 118: max(177, 127) = 177
  EXPECT_EQ(t.capacity, 177u);
  EXPECT_EQ(t.size, 119u);
  EXPECT_EQ(Text(t), std::string(100, 'b') + std::string(18, 'c') + "d");
}

TEST(AllocatorString, ReplacesInsertsAndAssignsInPlace) {
  AllocatorString s;
  ASSERT_TRUE(Append(s, "abcdefghijklmnopqrst"));  // 20 characters, capacity 31
  ASSERT_EQ(s.capacity, 31u);
  // Kept to show that shrinking the content reuses this heap block rather than going back to
  // inline storage.
  char* heap = s.Data();
  const std::string xyz = "XYZ";
  // Replacing the whole range [Data(), End()) assigns: size drops from 20 to 3 while capacity
  // stays 31.
  ASSERT_TRUE(StringBufferAppend(&s, s.Data(), s.End(), xyz.data(), xyz.data() + 3));
  EXPECT_EQ(Text(s), "XYZ");
  EXPECT_EQ(s.size, 3u);
  EXPECT_EQ(s.capacity, 31u);
  EXPECT_EQ(s.Data(), heap) << "the heap storage is kept";

  ASSERT_TRUE(Append(s, "--tail"));
  const std::string mid = "123";
  // An empty range at offset 1 inserts "123" after "X" and shifts "YZ--tail" right.
  ASSERT_TRUE(StringBufferAppend(&s, s.Data() + 1, s.Data() + 1, mid.data(), mid.data() + 3));
  EXPECT_EQ(Text(s), "X123YZ--tail");
  // Replaces the four characters at offsets 4 to 7, "YZ--", with the single "1", closing the gap:
  // "X123" + "1" + "tail".
  ASSERT_TRUE(StringBufferAppend(&s, s.Data() + 4, s.Data() + 8, mid.data(), mid.data() + 1));
  EXPECT_EQ(Text(s), "X1231tail");
  EXPECT_EQ(s.Data()[s.size], '\0');

  // A source inside the string itself.
  ASSERT_TRUE(StringBufferAppend(&s, s.End(), s.End(), s.Data(), s.Data() + 4));
  EXPECT_EQ(Text(s), "X1231tailX123");
  AllocatorString small;
  ASSERT_TRUE(Append(small, "0123456789"));
  // Ten characters plus its own ten need 20, past the inline 15, so the source lies in the storage
  // being replaced; capacity becomes max(20 | 15, 22) = 31.
  ASSERT_TRUE(StringBufferAppend(&small, small.End(), small.End(), small.Data(), small.End()));
  EXPECT_EQ(Text(small), "01234567890123456789") << "grown from its own characters";
}

TEST(AllocatorString, AFailingTableLeavesTheStringUnchanged) {
  // Reset because the counters are static and keep values from earlier tests.
  CountingTable::allocations = CountingTable::frees = 0;
  {
    AllocatorString s(&CountingTable::table);
    ASSERT_TRUE(Append(s, "short"));
    CountingTable::refuse = true;
    // 5 + 26 = 31 characters exceed the inline 15, and the refused allocation must leave text,
    // size and capacity as they were.
    EXPECT_FALSE(Append(s, "this no longer fits inline"));
    EXPECT_EQ(Text(s), "short");
    EXPECT_EQ(s.size, 5u);
    EXPECT_EQ(s.capacity, 15u);
    CountingTable::refuse = false;

    // 34 characters grow to max(34 | 15, 22) = 47 on the heap; this is the only allocation the
    // table counts.
    ASSERT_TRUE(Append(s, " and now it grows on the heap"));
    const uint64_t capacity = s.capacity;
    const char* data = s.Data();
    CountingTable::refuse = true;
    // Needs 234 characters, beyond 47, so a new block is required; the refusal must keep the old
    // heap block and its address.
    EXPECT_FALSE(Append(s, std::string(200, 'x')));
    EXPECT_EQ(Text(s), "short and now it grows on the heap");
    EXPECT_EQ(s.capacity, capacity);
    EXPECT_EQ(s.Data(), data);
    CountingTable::refuse = false;
  }
  EXPECT_EQ(CountingTable::allocations, 1);
  EXPECT_EQ(CountingTable::frees, 1) << "freed through the table it came from";
}

TEST(AllocatorString, RefusesASizeBeyondTheLargestSignedValue) {
  AllocatorString s;
  ASSERT_TRUE(Append(s, "abc"));
  // The range is never read: the size check comes first.
  const uintptr_t at = 0x1000;
  const auto* begin = reinterpret_cast<const char*>(at);
  // 3 + 0x7ffffffffffffffd = 2^63, one past the largest signed 64-bit value, so the append must
  // fail before touching memory.
  const auto* end = reinterpret_cast<const char*>(at + 0x7ffffffffffffffdull);
  EXPECT_FALSE(StringBufferAppend(&s, s.End(), s.End(), begin, end));
  EXPECT_EQ(Text(s), "abc");
}

}  // namespace
