// The host questions of the repository client (deal identifier, operating-system record) and the assignment of API strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"

namespace {

// Plays the host's side of the updater callback: every event number is recorded, the deal-ID and
// operating-system events get their data filled in, and the result is whatever `answer` holds.
struct Host {
  int32_t answer = 0;
  std::string dealId;         // written into event 30's buffer (with its NUL)
  bool fillEverything = false;  // fill every byte of the buffer / record without a NUL
  std::vector<uint32_t> events;

  // `user` is the Host that the fixture stores in `params.userData`. The event is recorded before
  // anything else, so the tests can count calls even when `answer` makes the caller fail.
  static int32_t Callback(uint32_t event, void* data, void* user) {
    auto* self = static_cast<Host*>(user);
    self->events.push_back(event);
    if (event == UPD_EVENT_DEAL_ID) {
      auto* buffer = static_cast<char*>(data);
      if (self->fillEverything) {
        std::memset(buffer, 'D', UPD_DEAL_ID_SIZE);
      } else {
        // Copies `size() + 1` bytes so the terminating NUL comes along. This assumes `dealId` is
        // shorter than `UPD_DEAL_ID_SIZE`.
        std::memcpy(buffer, self->dealId.c_str(), self->dealId.size() + 1);
      }
    } else if (event == UPD_EVENT_OS_INFO) {
      auto* info = static_cast<OsInfoRecord*>(data);
      // A fixed value. The tests only check that it arrives unchanged, including when every text
      // field is filled without a NUL.
      info->osVersion = 0x0006000100000000ll;
      if (self->fillEverything) {
        // Each array is filled entirely with no terminator, so the caller has to cut the field
        // itself rather than read past it.
        std::memset(info->osBits, 'B', sizeof info->osBits);
        std::memset(info->osEdition, 'E', sizeof info->osEdition);
        std::memset(info->osPackageSystem, 'P', sizeof info->osPackageSystem);
        std::memset(info->osType, 'T', sizeof info->osType);
      } else {
        // `osEdition` and `osPackageSystem` are not written here. Their expected text is "" only
        // because each test zeroes the record first.
        std::strcpy(info->osBits, "64");
        std::strcpy(info->osType, "debian");
      }
    }
    return self->answer;
  }
};

// The handle keeps a pointer to `params`, and `params` keeps a pointer to `host`, so all three
// members live exactly as long as the fixture.
class HostQuestionsTest : public ::testing::Test {
 protected:
  HostQuestionsTest() {
    params.callback = Host::Callback;
    params.userData = &host;
    handle.params = &params;
  }
  Host host;
  UPDATER_PARAMS params = {};
  CUpdaterContext handle;
};

// A zero answer means true with the host's text. A non-zero answer means false. A null callback
// also means false.
TEST_F(HostQuestionsTest, DealIdIsTheHostsTextWhenItAnswersZero) {
  host.dealId = "D-42";
  char buffer[UPD_DEAL_ID_SIZE] = {};
  EXPECT_TRUE(handle.GetDealId(buffer));
  EXPECT_STREQ(buffer, "D-42");
  EXPECT_EQ(host.events, std::vector<uint32_t>{UPD_EVENT_DEAL_ID});

  host.answer = 1;
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_FALSE(handle.GetDealId(buffer));

  params.callback = nullptr;
  EXPECT_FALSE(handle.GetDealId(buffer));
  // The count is 2 because the third call, made with no callback, never reached the host.
  EXPECT_EQ(host.events.size(), 2u);
}

TEST_F(HostQuestionsTest, OsRecordIsReadWithinItsFields) {
  OsInfoRecord info = {};
  EXPECT_TRUE(handle.GetOsInfo(&info));
  EXPECT_EQ(info.osVersion, 0x0006000100000000ll);
  EXPECT_STREQ(info.osBits, "64");
  EXPECT_STREQ(info.osType, "debian");
  EXPECT_STREQ(info.osEdition, "");

  host.answer = 1;
  info = {};
  EXPECT_FALSE(handle.GetOsInfo(&info));
  params.callback = nullptr;
  EXPECT_FALSE(handle.GetOsInfo(&info));
}

TEST_F(HostQuestionsTest, FieldsFilledToTheLastByteAreCutThere) {
  host.fillEverything = true;
  OsInfoRecord info = {};
  ASSERT_TRUE(handle.GetOsInfo(&info));
  // These lengths are the text the reader kept of fields the host filled wholly without a NUL; 63
  // 'T's shows it cut within `osType` at the end rather than reading on into the next field.
  EXPECT_EQ(std::strlen(info.osType), 63u);
  EXPECT_EQ(std::string(info.osType), std::string(63, 'T'));
  EXPECT_EQ(std::strlen(info.osBits), 7u);
  EXPECT_EQ(std::strlen(info.osEdition), 63u);
  EXPECT_EQ(std::strlen(info.osPackageSystem), 63u);
  EXPECT_EQ(info.osVersion, 0x0006000100000000ll);

  // The buffer is one byte larger and carries a sentinel, so a write at index `UPD_DEAL_ID_SIZE`
  // would be detected.
  char buffer[UPD_DEAL_ID_SIZE + 1];
  buffer[UPD_DEAL_ID_SIZE] = 'X';  // the byte after the buffer stays
  ASSERT_TRUE(handle.GetDealId(buffer));
  // The length is one less than the size, meaning the buffer's last byte was turned into the
  // terminator.
  EXPECT_EQ(std::strlen(buffer), UPD_DEAL_ID_SIZE - 1u);
  EXPECT_EQ(buffer[UPD_DEAL_ID_SIZE], 'X');
}

// ---- ApiStringAssign --------------------------------------------------------

struct CountingTable {
  // The counters and functions are static, so Allocate and Free can be stored as plain function
  // pointers in ApiAllocator. Each test resets the counters it checks.
  static inline int allocations = 0;
  static inline int frees = 0;
  static void* Allocate(size_t bytes) {
    ++allocations;
    return std::malloc(bytes);
  }
  static void Free(void* block) {
    ++frees;
    std::free(block);
  }
  static ApiAllocator* Table() {
    static ApiAllocator table = {nullptr, Allocate, Free};
    return &table;
  }
};

// The text is built from `length` rather than from the NUL, so a length that disagrees with the
// terminator still shows up.
std::string Text(const ApiString& s) { return std::string(ApiStringText(&s), s.length); }

ApiString MakeString(const std::string& text, ApiAllocator* table) {
  ApiString s;
  ApiStringInitEmpty(&s, table);
  // ApiStringAppend returns 1 on success. The check is made here so that every later test starts
  // from a string that really holds `text`.
  EXPECT_EQ(ApiStringAppend(&s, text.data(), text.size()), 1);
  return s;
}

TEST(ApiStringAssignTest, GrowsThroughItsTableAndHoldsOnlyTheNewBytes) {
  CountingTable::allocations = CountingTable::frees = 0;
  ApiString s = MakeString("0123456789", CountingTable::Table());
  ASSERT_EQ(s.capacity, 15u);
  ApiStringAssign(&s, 8, "abcdefgh");  // 10 + 8 does not fit 15
  // The growth rule: (10 + 8) | 15 = 31, which is above 15 * 1.5, so the capacity becomes 31.
  EXPECT_EQ(s.capacity, 31u);
  EXPECT_EQ(s.length, 8u);
  EXPECT_EQ(Text(s), "abcdefgh");
  EXPECT_EQ(ApiStringText(&s)[8], '\0');
  EXPECT_EQ(CountingTable::allocations, 1);
  EXPECT_EQ(CountingTable::frees, 0);  // the old text was inline

  // Growing again frees the old block through the table.
  const std::string longer(40, 'L');
  ApiStringAssign(&s, longer.size(), longer.c_str());
  EXPECT_EQ(Text(s), longer);
  EXPECT_EQ(s.capacity, 63u);  // (8 + 40) | 15 is above 31 * 1.5
  EXPECT_EQ(CountingTable::allocations, 2);
  EXPECT_EQ(CountingTable::frees, 1);
  // Release frees the heap block through the same table, which takes `frees` from 1 to 2.
  ApiStringRelease(&s);
  EXPECT_EQ(CountingTable::frees, 2);
}

TEST(ApiStringAssignTest, ShortTextStaysInline) {
  ApiString s = MakeString("0123456789", CountingTable::Table());
  CountingTable::allocations = 0;
  ApiStringAssign(&s, 3, "xyz");
  EXPECT_EQ(s.capacity, 15u);
  EXPECT_EQ(Text(s), "xyz");
  EXPECT_EQ(std::strlen(ApiStringText(&s)), 3u);
  EXPECT_EQ(CountingTable::allocations, 0);
  // A zero-length assignment still writes the terminator at index 0.
  ApiStringAssign(&s, 0, "");
  EXPECT_EQ(Text(s), "");
  EXPECT_EQ(ApiStringText(&s)[0], '\0');
}

TEST(ApiStringAssignTest, PartOfItsOwnTextCanBeAssigned) {
  // In place, with room behind the text...
  ApiString heap = MakeString(std::string(11, '-') + "tail-part", CountingTable::Table());
  // Growth is counted on the old length plus the new one, so this room keeps the first assignment
  // in place without reallocating.
  ASSERT_GE(heap.capacity, heap.length + 9);
  ApiStringAssign(&heap, 9, ApiStringText(&heap) + 11);
  EXPECT_EQ(Text(heap), "tail-part");
  // ... and when it has to grow (the source is read before the old text goes).
  ApiString inlineText = MakeString("hello world", CountingTable::Table());
  // 11 + 5 = 16 does not fit the inline 15, so the string grows while its source still points into
  // the old inline text.
  ApiStringAssign(&inlineText, 5, ApiStringText(&inlineText) + 6);
  EXPECT_EQ(Text(inlineText), "world");
  ApiString grown = MakeString(std::string(30, 'g'), CountingTable::Table());
  // 30 | 15 = 31. Then 30 + 20 = 50 does not fit 31, so the source lies in the heap block that the
  // growth frees.
  ASSERT_EQ(grown.capacity, 31u);
  ApiStringAssign(&grown, 20, ApiStringText(&grown) + 5);
  EXPECT_EQ(Text(grown), std::string(20, 'g'));
  ApiStringRelease(&heap);
  ApiStringRelease(&inlineText);
  ApiStringRelease(&grown);
}

TEST(ApiStringAssignTest, MissingTableOrEntryLeavesTheStringAsItWas) {
  ApiString s = MakeString("0123456789", nullptr);
  ApiStringAssign(&s, 8, "abcdefgh");  // would have to allocate
  EXPECT_EQ(Text(s), "0123456789");
  EXPECT_EQ(s.capacity, 15u);
  ApiStringAssign(&s, 4, "abcd");  // fits: no table needed
  EXPECT_EQ(Text(s), "abcd");

  ApiAllocator noFree = {nullptr, CountingTable::Allocate, nullptr};
  ApiString heap = MakeString(std::string(20, 'h'), CountingTable::Table());
  heap.allocator = &noFree;
  const std::string longer(40, 'L');
  ApiStringAssign(&heap, longer.size(), longer.c_str());  // would have to free the old block
  EXPECT_EQ(Text(heap), std::string(20, 'h'));
  // The full table is put back so that Release can free the block that was allocated through
  // CountingTable.
  heap.allocator = CountingTable::Table();
  ApiStringRelease(&heap);

  ApiAllocator noAllocate = {nullptr, nullptr, CountingTable::Free};
  ApiString other = MakeString("short", &noAllocate);
  ApiStringAssign(&other, longer.size(), longer.c_str());
  EXPECT_EQ(Text(other), "short");

  // Allocation fails by returning null while Free is present. The string must keep its inline
  // text.
  ApiAllocator failing = {nullptr, [](size_t) -> void* { return nullptr; }, CountingTable::Free};
  ApiString refused = MakeString("short", &failing);
  ApiStringAssign(&refused, longer.size(), longer.c_str());
  EXPECT_EQ(Text(refused), "short");
  // A length that would pass the largest signed 64-bit value changes nothing.
  ApiStringAssign(&refused, kApiMaxSize, longer.c_str());
  EXPECT_EQ(Text(refused), "short");
}

}  // namespace
