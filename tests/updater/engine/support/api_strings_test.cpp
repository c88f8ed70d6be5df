// Strings and vectors of the interface records: growth of strings and vectors, failures that leave them unchanged, members of packed records.
#include "updater/engine/support/api_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// An allocator table whose Allocate fails on chosen calls and that counts
// what it hands out and gets back.
struct CountingTable {
  // Only successful Allocate calls are counted here, and failed calls go to failures, so
  // allocations equals frees exactly when every block handed out has come back.
  static inline int allocations = 0;
  static inline int frees = 0;
  static inline std::vector<bool> failPlan;  // per call: true fails; beyond the plan succeeds
  static void* Allocate(size_t bytes) {
    // The call index adds successes and failures. A plan of {false, true} lets call 0 through and
    // refuses call 1, however the test spends them.
    const size_t call = static_cast<size_t>(allocations + failures);
    if (call < failPlan.size() && failPlan[call]) {
      ++failures;
      return nullptr;
    }
    ++allocations;
    return std::malloc(bytes);
  }
  static void Free(void* block) {
    ++frees;
    std::free(block);
  }
  // The counters and the plan are static and shared by every test in the binary, so each test that
  // checks the balance calls this first.
  static void Reset(std::vector<bool> plan = {}) {
    allocations = frees = failures = 0;
    failPlan = std::move(plan);
  }
  // This is declared below Allocate yet usable inside it, since member bodies see the whole class.
  static inline int failures = 0;
  // Members follow ApiAllocator's declared order: the first is left null and the two function
  // pointers send every block through the counters.
  static inline ApiAllocator table = {nullptr, Allocate, Free};
};

// By default the string uses the counting table. Passing nullptr gives a string with no table,
// whose appends succeed only while the text fits inline (four bytes pass, twenty are refused).
ApiString EmptyString(ApiAllocator* allocator = &CountingTable::table) {
  ApiString s;
  ApiStringInitEmpty(&s, allocator);
  return s;
}

// Capacity never counts the terminator. Up to 15 characters fit inline, and blocks come in
// multiples of 16 less one, so 16 gives 31 and 40 gives 47. The last row starts at capacity 47,
// and a length of 48 grows it by half: 47 + 47/2 = 70.
TEST(ApiStrings, GrowthFollowsTheCapacityRules) {
  CountingTable::Reset();
  const struct {
    const char* what;
    size_t start;
    size_t add;
    uint64_t capacity;
  } cases[] = {
      {"15 bytes stay inline", 0, 15, 15},
      {"16 bytes take a 32-byte block", 0, 16, 31},
      {"40 bytes round up to a multiple of 16 less one", 0, 40, 47},
      {"past 47 grows by half", 40, 8, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiString s = EmptyString();
    const std::string start(c.start, 'a');
    const std::string add(c.add, 'b');
    ASSERT_EQ(ApiStringAppend(&s, start.data(), start.size()), 1);
    ASSERT_EQ(ApiStringAppend(&s, add.data(), add.size()), 1);
    EXPECT_EQ(s.capacity, c.capacity);
    EXPECT_EQ(s.length, c.start + c.add);
    EXPECT_EQ(std::string(ApiStringText(&s)), start + add);
    ApiStringRelease(&s);
  }
  // Every block taken in the loop must have been given back exactly once.
  EXPECT_EQ(CountingTable::allocations, CountingTable::frees);
}

TEST(ApiStrings, CapacityOf100GrowsTo150) {
  CountingTable::Reset();
  ApiString s = EmptyString();
  const std::string hundred(100, 'x');
  ASSERT_EQ(ApiStringAppend(&s, hundred.data(), 97), 1);  // capacity 97 | 15 = 111
  // Build a string of capacity exactly 100 by hand, as a caller's table may.
  ApiStringRelease(&s);
  // This goes through the counting table directly so the release at the end balances; 101 bytes
  // hold 100 characters plus the terminator.
  s.text.heapText = static_cast<char*>(CountingTable::Allocate(101));
  std::memcpy(s.text.heapText, hundred.data(), 100);
  s.text.heapText[100] = '\0';
  s.length = 100;
  // 100 is not of the sixteen-multiple-less-one form, so the first append past it grows by half:
  // 100 + 50 = 150.
  s.capacity = 100;
  ASSERT_EQ(ApiStringAppend(&s, "y", 1), 1);
  EXPECT_EQ(s.capacity, 150u);
  EXPECT_EQ(std::string(ApiStringText(&s)), hundred + "y");
  ApiStringRelease(&s);
  EXPECT_EQ(CountingTable::allocations, CountingTable::frees);
}

TEST(ApiStrings, FailuresLeaveTheStringUnchanged) {
  // Only the first allocation fails. "short" stays inline and allocates nothing, so the 20-byte
  // append is the call that is refused.
  CountingTable::Reset({true});
  ApiString s = EmptyString();
  ASSERT_EQ(ApiStringAppend(&s, "short", 5), 1);
  const std::string longText(20, 'z');
  EXPECT_EQ(ApiStringAppend(&s, longText.data(), longText.size()), 0);
  EXPECT_EQ(s.length, 5u);
  EXPECT_EQ(s.capacity, 15u);
  EXPECT_STREQ(ApiStringText(&s), "short");

  // A length that would pass the largest signed 64-bit value.
  ApiString huge = EmptyString();
  // kApiMaxSize - 2 plus 3 bytes passes the limit, so the append must be refused before capacity
  // or text are looked at.
  huge.length = kApiMaxSize - 2;
  huge.capacity = 15;  // never read past: the check comes first
  EXPECT_EQ(ApiStringAppend(&huge, "abc", 3), 0);
  EXPECT_EQ(huge.length, kApiMaxSize - 2);

  ApiString noTable = EmptyString(nullptr);
  EXPECT_EQ(ApiStringAppend(&noTable, longText.data(), longText.size()), 0);
  EXPECT_EQ(ApiStringAppend(&noTable, "fits", 4), 1);
}

TEST(ApiVectors, StepsGrow1_2_3_4_6_9) {
  CountingTable::Reset();
  // The vector starts with no storage, a count of zero and a capacity of zero; every growth asks
  // the counting table.
  ApiVector v = {nullptr, 0, 0, &CountingTable::table};
  std::vector<uint64_t> capacities;
  for (uint32_t i = 0; i < 9; ++i) {
    const APP_UPDATE_STEP step = {12, i, 1};
    ASSERT_EQ(ApiVectorPushCopy<APP_UPDATE_STEP>(&v, step), 1);
    // Each capacity is recorded once, on the push that changed it.
    if (capacities.empty() || capacities.back() != v.capacity) capacities.push_back(v.capacity);
  }
  // Each step adds half the capacity rounded down, but at least one: 1+1, 2+1, 3+1, 4+2, 6+3.
  EXPECT_EQ(capacities, (std::vector<uint64_t>{1, 2, 3, 4, 6, 9}));
  ASSERT_EQ(v.count, 9u);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(static_cast<APP_UPDATE_STEP*>(v.items)[i].result, i);
  // The block is freed through the same table that gave it, so the counts balance.
  CountingTable::Free(v.items);
  EXPECT_EQ(CountingTable::allocations, CountingTable::frees);
}

TEST(ApiVectors, AFailedPushLeavesTheVectorUnchanged) {
  // The first push allocates capacity 1. The second push needs to grow to 2, and that allocation
  // is the one refused.
  CountingTable::Reset({false, true});
  ApiVector v = {nullptr, 0, 0, &CountingTable::table};
  ASSERT_EQ(ApiVectorPushCopy<APP_UPDATE_STEP>(&v, APP_UPDATE_STEP{12, 1, 1}), 1);
  void* before = v.items;
  EXPECT_EQ(ApiVectorPushCopy<APP_UPDATE_STEP>(&v, APP_UPDATE_STEP{12, 2, 1}), 0);
  // The same block, count and capacity remain: the refused growth neither moved nor freed the
  // storage.
  EXPECT_EQ(v.items, before);
  EXPECT_EQ(v.count, 1u);
  EXPECT_EQ(v.capacity, 1u);
  CountingTable::Free(v.items);
}

TEST(ApiVectors, MembersOfPackedRecordsAreReachedThroughCopies) {
  // The vector of a Kup result sits at offset 4; the name of a micro-component result at 12.
  CountingTable::Reset();
  KUP_DOWNLOAD_RESULT result = {};
  // The packed layout puts the vector at offset 4, so it is written and read only through memcpy,
  // and the ...At routine takes the raw byte address.
  ApiVector empty = {nullptr, 0, 0, &CountingTable::table};
  std::memcpy(reinterpret_cast<char*>(&result) + offsetof(KUP_DOWNLOAD_RESULT, files), &empty,
              sizeof empty);
  const PICO_UPDATE_ENTRY entry = {12, 7, 60};
  ASSERT_EQ(ApiVectorPushCopyAt<PICO_UPDATE_ENTRY>(
                reinterpret_cast<char*>(&result) + offsetof(KUP_DOWNLOAD_RESULT, files), entry),
            1);
  // Copying back out shows the count and items that the push stored in place.
  ApiVector stored;
  std::memcpy(&stored, reinterpret_cast<char*>(&result) + offsetof(KUP_DOWNLOAD_RESULT, files),
              sizeof stored);
  EXPECT_EQ(stored.count, 1u);
  EXPECT_EQ(static_cast<PICO_UPDATE_ENTRY*>(stored.items)[0].id, 7u);
  CountingTable::Free(stored.items);

  MICRO_PCU_RESULT micro = {};
  ApiString name = EmptyString();
  // Offset 12 is the name member of the packed micro-component record.
  char* at = reinterpret_cast<char*>(&micro) + offsetof(MICRO_PCU_RESULT, name);
  std::memcpy(at, &name, sizeof name);
  const std::string text(30, 'n');
  // 30 bytes exceed the 15 inline, so this append allocates and writes the new string state
  // through the raw address.
  ASSERT_EQ(ApiStringAppendAt(at, text.data(), text.size()), 1);
  std::memcpy(&name, at, sizeof name);
  EXPECT_EQ(std::string(ApiStringText(&name)), text);
  ApiStringRelease(&name);
  EXPECT_EQ(CountingTable::allocations, CountingTable::frees);
}

TEST(ApiStrings, MoveTakesOverOnlyTheDefaultTablesText) {
  const struct {
    const char* what;
    size_t length;
  } cases[] = {{"inline text", 10}, {"heap text", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text(c.length, 'm');
    ApiString source = EmptyString(ApiDefaultAllocator());
    ASSERT_EQ(ApiStringAppend(&source, text.data(), text.size()), 1);
    // The pointer is only compared for heap text; for inline text the value is not used.
    const char* block = source.text.heapText;
    ApiString target;
    ApiStringMove(&target, &source);
    EXPECT_EQ(std::string(ApiStringText(&target)), text);
    EXPECT_EQ(target.allocator, ApiDefaultAllocator());
    if (c.length > 15) {
      EXPECT_EQ(target.text.heapText, block);  // taken over, not copied
    }
    // A moved-from source is left as a fresh empty inline string.
    EXPECT_EQ(source.length, 0u);
    EXPECT_EQ(source.capacity, 15u);
    EXPECT_STREQ(ApiStringText(&source), "");
    ApiStringRelease(&target);
  }

  // A caller's table: the source keeps its text, the target is empty with the default table.
  CountingTable::Reset();
  ApiString foreign = EmptyString();
  const std::string text(30, 'f');
  ASSERT_EQ(ApiStringAppend(&foreign, text.data(), text.size()), 1);
  ApiString target;
  // With a caller's table nothing is taken over. The target gets an empty default-table string, so
  // the source still owns its block and must release it.
  ApiStringMove(&target, &foreign);
  EXPECT_EQ(target.length, 0u);
  EXPECT_EQ(target.capacity, 15u);
  EXPECT_EQ(target.allocator, ApiDefaultAllocator());
  EXPECT_EQ(std::string(ApiStringText(&foreign)), text);
  ApiStringRelease(&foreign);
  EXPECT_EQ(CountingTable::allocations, CountingTable::frees);
}

TEST(ApiStrings, DefaultTableIsOneTable) {
  EXPECT_EQ(ApiDefaultAllocator(), ApiDefaultAllocator());
  // The default table's reserved member is null.
  EXPECT_EQ(ApiDefaultAllocator()->reserved, nullptr);
  ApiString s = EmptyString(ApiDefaultAllocator());
  const std::string text(50, 'd');
  ASSERT_EQ(ApiStringAppend(&s, text.data(), text.size()), 1);
  // Release puts the string back to the empty inline state, capacity 15 and length 0, whatever
  // block it held.
  ApiStringRelease(&s);
  EXPECT_EQ(s.capacity, 15u);
  EXPECT_EQ(s.length, 0u);
}

}  // namespace
