// Update items and step results of the application-update result records: moving, destroying, pushing, EULA fields and step recording.
#include "updater/repository/app_update_records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/engine/support/api_strings.h"

namespace {

// A caller's table that records which blocks it frees; Allocate fails on the
// calls listed in failPlan.
struct ForeignTable {
  // Tests the record helpers for APP_UPDATE_ITEM entries and the steps vector of
  // APP_UPDATE_RESULT: init, move, destroy, push, the EULA fill and step recording. Strings and
  // vectors carry the ApiAllocator table that made their blocks. ForeignTable is a table that logs
  // every block it frees and can refuse chosen allocation calls, and the tests use it beside the
  // default table to see which table each block goes back to. Fields are reached by byte offset
  // and copied with memcpy through At, Get and Set. ForeignTable's state is static and shared by
  // every test, so each test calls Reset before using it.
  static inline std::vector<void*> freed;
  static inline int calls = 0;
  static inline std::vector<int> failCalls;
  static void* Allocate(size_t bytes) {
    // Calls are numbered from 0, so Reset({1}) refuses the second allocation and lets every other
    // one through.
    const int call = calls++;
    for (int fail : failCalls) {
      if (fail == call) return nullptr;
    }
    return std::malloc(bytes);
  }
  static void Free(void* block) {
    // The pointer is logged before the block is freed. The tests only compare these values and
    // never dereference them.
    freed.push_back(block);
    std::free(block);
  }
  static void Reset(std::vector<int> fail = {}) {
    freed.clear();
    calls = 0;
    failCalls = std::move(fail);
  }
  static inline ApiAllocator table = {nullptr, Allocate, Free};
};

char* At(APP_UPDATE_ITEM* item, size_t offset) { return reinterpret_cast<char*>(item) + offset; }

// The memcpy makes a shallow copy: it shares heapText with the field, so the copy must never be
// destroyed on its own.
ApiString Get(APP_UPDATE_ITEM* item, size_t offset) {
  ApiString s;
  std::memcpy(&s, At(item, offset), sizeof s);
  return s;
}

// The new string is copied over the field without releasing what was there before, so this is used
// only on fields fresh from InitUpdateItem.
void Set(APP_UPDATE_ITEM* item, size_t offset, ApiAllocator* table, const std::string& text) {
  ApiString s;
  ApiStringInitEmpty(&s, table);
  ASSERT_EQ(ApiStringAppend(&s, text.data(), text.size()), 1);
  std::memcpy(At(item, offset), &s, sizeof s);
}

std::string Text(APP_UPDATE_ITEM* item, size_t offset) {
  ApiString s = Get(item, offset);
  return ApiStringText(&s);
}

// At 35 characters this is longer than the 15-character inline capacity, so any string holding it
// lives in a heap block.
const std::string kLong = "a text long enough for a heap block";

TEST(UpdateItems, MoveTakesOverDefaultTableStringsOnly) {
  ForeignTable::Reset();
  APP_UPDATE_ITEM source;
  InitUpdateItem(&source);
  source.appCode = 77;
  source.severity = 6;
  source.date = 1700000000;
  source.packageSize = 1 << 20;
  source.eulaState = 2;
  Set(&source, offsetof(APP_UPDATE_ITEM, id), ApiDefaultAllocator(), "com.vorn.app");
  Set(&source, offsetof(APP_UPDATE_ITEM, version), ApiDefaultAllocator(), kLong);
  Set(&source, offsetof(APP_UPDATE_ITEM, eulaEffectiveDate), &ForeignTable::table, kLong);
  const ApiString heapBefore = Get(&source, offsetof(APP_UPDATE_ITEM, version));

  APP_UPDATE_ITEM target;
  MoveUpdateItem(&target, &source);
  // The move sets the target's size to 400 and carries the numeric fields over unchanged, whatever
  // the target held before.
  EXPECT_EQ(target.size, 400u);
  EXPECT_EQ(target.appCode, 77u);
  EXPECT_EQ(target.severity, 6);
  EXPECT_EQ(target.date, 1700000000);
  EXPECT_EQ(target.packageSize, 1 << 20);
  EXPECT_EQ(target.eulaState, 2u);

  // Inline text copied, heap block handed over; the source strings left empty.
  EXPECT_EQ(Text(&target, offsetof(APP_UPDATE_ITEM, id)), "com.vorn.app");
  // The same heapText pointer in the target shows that the block was handed over rather than
  // copied.
  EXPECT_EQ(Get(&target, offsetof(APP_UPDATE_ITEM, version)).text.heapText,
            heapBefore.text.heapText);
  for (size_t offset : {offsetof(APP_UPDATE_ITEM, id), offsetof(APP_UPDATE_ITEM, version)}) {
    const ApiString left = Get(&source, offset);
    EXPECT_EQ(left.length, 0u);
    // Capacity 15 with length 0 is an empty inline string.
    EXPECT_EQ(left.capacity, 15u);
    EXPECT_STREQ(ApiStringText(&left), "");
  }
  // The string of another table stays with the source; the target's is empty
  // and uses the default table.
  EXPECT_EQ(Text(&source, offsetof(APP_UPDATE_ITEM, eulaEffectiveDate)), kLong);
  const ApiString foreignTarget = Get(&target, offsetof(APP_UPDATE_ITEM, eulaEffectiveDate));
  EXPECT_EQ(foreignTarget.length, 0u);
  EXPECT_EQ(foreignTarget.capacity, 15u);
  EXPECT_EQ(foreignTarget.allocator, ApiDefaultAllocator());

  DestroyUpdateItem(&source);
  DestroyUpdateItem(&target);
  // Only the foreign string, which stayed in the source, is freed through ForeignTable, once, when
  // the source is destroyed.
  EXPECT_EQ(ForeignTable::freed.size(), 1u);
}

TEST(UpdateItems, DestroyFreesOnlyHeapStringsThroughTheirOwnTables) {
  ForeignTable::Reset();
  APP_UPDATE_ITEM item;
  InitUpdateItem(&item);
  // An inline string holds no block, so its table is never asked to free anything for it.
  Set(&item, offsetof(APP_UPDATE_ITEM, id), &ForeignTable::table, "short");  // inline
  Set(&item, offsetof(APP_UPDATE_ITEM, eulaUrl), &ForeignTable::table, kLong);
  Set(&item, offsetof(APP_UPDATE_ITEM, changelogUrl), ApiDefaultAllocator(), kLong);
  Set(&item, offsetof(APP_UPDATE_ITEM, eulaEffectiveDate), &ForeignTable::table, kLong + "!");
  void* url = Get(&item, offsetof(APP_UPDATE_ITEM, eulaUrl)).text.heapText;
  void* date = Get(&item, offsetof(APP_UPDATE_ITEM, eulaEffectiveDate)).text.heapText;

  DestroyUpdateItem(&item);
  // The foreign table saw its two heap blocks and nothing else; the default
  // table's block went back to it (LeakSanitizer would report it otherwise).
  EXPECT_EQ(ForeignTable::freed, (std::vector<void*>{url, date}));
}

TEST(UpdateItems, PushMovesTheItemInAndKeepsStoredEntriesWhole) {
  ForeignTable::Reset();
  // The vector's own storage is allocated and freed through ForeignTable, which is separate from
  // the tables its entries' strings use.
  ApiVector items = {nullptr, 0, 0, &ForeignTable::table};
  // A caller's entry whose text uses its own table.
  APP_UPDATE_ITEM callers;
  InitUpdateItem(&callers);
  Set(&callers, offsetof(APP_UPDATE_ITEM, id), &ForeignTable::table, kLong);
  ASSERT_EQ(ApiVectorPushCopy<APP_UPDATE_ITEM>(&items, callers), 1);

  for (int i = 0; i < 3; ++i) {
    APP_UPDATE_ITEM made;
    InitUpdateItem(&made);
    Set(&made, offsetof(APP_UPDATE_ITEM, version), ApiDefaultAllocator(), kLong + std::to_string(i));
    ASSERT_EQ(PushUpdateItem(&items, &made), 1);
    // Push leaves the moved-from version empty, so destroying made afterwards frees nothing twice.
    EXPECT_EQ(Get(&made, offsetof(APP_UPDATE_ITEM, version)).length, 0u);
    DestroyUpdateItem(&made);
  }
  ASSERT_EQ(items.count, 4u);
  auto* stored = static_cast<APP_UPDATE_ITEM*>(items.items);
  EXPECT_EQ(Text(&stored[0], offsetof(APP_UPDATE_ITEM, id)), kLong)
      << "growing the storage must not lose the caller's entry";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Text(&stored[i + 1], offsetof(APP_UPDATE_ITEM, version)), kLong + std::to_string(i));
  }
  EXPECT_TRUE(ForeignTable::freed.size() >= 2u);  // the old blocks of the vector

  // A push that cannot grow leaves the vector and the item as they were.
  ForeignTable::failCalls = {ForeignTable::calls};
  items.capacity = items.count;
  APP_UPDATE_ITEM refused;
  InitUpdateItem(&refused);
  Set(&refused, offsetof(APP_UPDATE_ITEM, id), ApiDefaultAllocator(), kLong);
  // The failed push returns 0, leaves the count at 4 and leaves the item's text in place for the
  // caller to destroy.
  EXPECT_EQ(PushUpdateItem(&items, &refused), 0);
  EXPECT_EQ(items.count, 4u);
  EXPECT_EQ(Text(&refused, offsetof(APP_UPDATE_ITEM, id)), kLong);
  DestroyUpdateItem(&refused);

  for (uint64_t i = 0; i < items.count; ++i) DestroyUpdateItem(&stored[i]);
  // Each entry is destroyed first, and then the storage goes back through ForeignTable, the
  // vector's table.
  ForeignTable::Free(items.items);
}

TEST(UpdateItems, EulaFieldsAreAppendedAndTheStateSet) {
  APP_UPDATE_ITEM item;
  InitUpdateItem(&item);
  Set(&item, offsetof(APP_UPDATE_ITEM, eulaTag), ApiDefaultAllocator(), "pre-");
  AppEulaFields eula{"tag", "1.2.3", "eulahash", "dochash", "https://r.example/e.txt",
                     "2026-01-01", 3};
  ASSERT_TRUE(FillUpdateItemEula(&item, eula));
  // Fields are appended rather than replaced, so the existing "pre-" is followed by "tag".
  EXPECT_EQ(Text(&item, offsetof(APP_UPDATE_ITEM, eulaTag)), "pre-tag");
  EXPECT_EQ(Text(&item, offsetof(APP_UPDATE_ITEM, eulaVersion)), "1.2.3");
  EXPECT_EQ(Text(&item, offsetof(APP_UPDATE_ITEM, eulaHash)), "eulahash");
  EXPECT_EQ(Text(&item, offsetof(APP_UPDATE_ITEM, eulaDocumentHash)), "dochash");
  EXPECT_EQ(Text(&item, offsetof(APP_UPDATE_ITEM, eulaUrl)), "https://r.example/e.txt");
  EXPECT_EQ(Text(&item, offsetof(APP_UPDATE_ITEM, eulaEffectiveDate)), "2026-01-01");
  EXPECT_EQ(item.eulaState, 3u);
  DestroyUpdateItem(&item);

  // A failed append stops the fill before the state is set.
  ForeignTable::Reset({0});
  APP_UPDATE_ITEM failing;
  InitUpdateItem(&failing);
  ApiString hash;
  ApiStringInitEmpty(&hash, &ForeignTable::table);
  std::memcpy(At(&failing, offsetof(APP_UPDATE_ITEM, eulaHash)), &hash, sizeof hash);
  eula.eulaHash = kLong;
  EXPECT_FALSE(FillUpdateItemEula(&failing, eula));
  EXPECT_EQ(failing.eulaState, 0u);
  EXPECT_EQ(Text(&failing, offsetof(APP_UPDATE_ITEM, eulaTag)), "tag");
  EXPECT_EQ(Text(&failing, offsetof(APP_UPDATE_ITEM, eulaDocumentHash)), "");
  DestroyUpdateItem(&failing);
}

// Copies the steps out of the result's vector. The vector itself keeps ownership of its block.
std::vector<APP_UPDATE_STEP> Steps(APP_UPDATE_RESULT* result) {
  ApiVector v;
  std::memcpy(&v, reinterpret_cast<char*>(result) + offsetof(APP_UPDATE_RESULT, steps), sizeof v);
  const auto* first = static_cast<const APP_UPDATE_STEP*>(v.items);
  return std::vector<APP_UPDATE_STEP>(first, first + v.count);
}

// The block goes back through the vector's own table, which EmptyResult sets to ForeignTable.
void FreeSteps(APP_UPDATE_RESULT* result) {
  ApiVector v;
  std::memcpy(&v, reinterpret_cast<char*>(result) + offsetof(APP_UPDATE_RESULT, steps), sizeof v);
  if (v.items != nullptr) v.allocator->Free(v.items);
}

// A zeroed record whose size is its own sizeof, with an empty steps vector on ForeignTable so the
// test controls that vector's allocations.
APP_UPDATE_RESULT EmptyResult() {
  APP_UPDATE_RESULT result = {};
  result.size = sizeof result;
  const ApiVector steps = {nullptr, 0, 0, &ForeignTable::table};
  std::memcpy(reinterpret_cast<char*>(&result) + offsetof(APP_UPDATE_RESULT, steps), &steps,
              sizeof steps);
  return result;
}

void* StepsAt(APP_UPDATE_RESULT* result) {
  return reinterpret_cast<char*>(result) + offsetof(APP_UPDATE_RESULT, steps);
}

TEST(StepResults, OneStepPerRequestedKindInKindOrder) {
  ForeignTable::Reset();
  APP_UPDATE_RESULT result = EmptyResult();
  // Flags are combined with a bitwise OR, so it is the helper that puts the steps in ascending
  // kind order, 1, 4, 8, each 12 bytes long.
  RecordStepResult(StepsAt(&result), APP_STEP_EULA_DOCUMENTS | APP_STEP_INSTALLER |
                                         APP_STEP_COMPONENTS, 0x2107);
  const std::vector<APP_UPDATE_STEP> steps = Steps(&result);
  ASSERT_EQ(steps.size(), 3u);
  const uint32_t kinds[] = {1, 4, 8};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i].size, 12u);
    EXPECT_EQ(steps[i].result, 0x2107u);
    EXPECT_EQ(steps[i].kind, kinds[i]);
  }
  FreeSteps(&result);
}

TEST(StepResults, AStepTheVectorCannotTakeIsSkipped) {
  // The first push allocates capacity 1; the second allocation fails; the third succeeds.
  ForeignTable::Reset({1});
  APP_UPDATE_RESULT result = EmptyResult();
  RecordStepResult(StepsAt(&result), APP_STEP_INSTALLER | APP_STEP_COMPONENTS | APP_STEP_EULA_DOCUMENTS,
                   0x1101);
  const std::vector<APP_UPDATE_STEP> steps = Steps(&result);
  ASSERT_EQ(steps.size(), 2u);
  // The step whose push was refused, kind 4, is skipped, and the remaining kinds keep their order.
  EXPECT_EQ(steps[0].kind, 1u);
  EXPECT_EQ(steps[1].kind, 8u);
  FreeSteps(&result);
}

}  // namespace
