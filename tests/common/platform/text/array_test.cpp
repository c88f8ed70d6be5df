// Tests of CArray growth: exact first allocation, one-eighth steps clamped to 4..1024, stored steps, release and regrowth.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/text/array.h"

namespace {

struct Record {
  int a;
  char text[8];
};

TEST(CArrayTest, FirstAllocationIsExactAndZeroFilled) {
  CArray<Record, Record> array;
  array.SetSize(5, -1);
  EXPECT_EQ(array.GetCount(), 5);
  EXPECT_EQ(array.GetCapacity(), 5);
  for (int64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(array[i].a, 0);
    EXPECT_EQ(array[i].text[0], '\0');
  }
  // The sixth element grows by the automatic step of 4.
  array.Add(Record{6, "six"});
  EXPECT_EQ(array.GetCount(), 6);
  EXPECT_EQ(array.GetCapacity(), 9);
  EXPECT_EQ(array[5].a, 6);
}

TEST(CArrayTest, AutomaticStepFollowsTheCountInUse) {
  struct Case {
    int64_t count;
    int64_t capacityAfterOneMore;
  };
  // Full arrays of these counts, grown by one element.
  const Case cases[] = {
      {31, 35},          // below 32: 4
      {32, 36},          // 32 / 8 = 4
      {40, 45},          // 40 / 8 = 5
      {8199, 9223},      // capped at 1024
      {9000, 10024},     // capped at 1024
  };
  for (const Case& c : cases) {
    CArray<int, int> array;
    array.SetSize(c.count);
    array.SetSize(c.count + 1);
    EXPECT_EQ(array.GetCapacity(), c.capacityAfterOneMore) << c.count;
    EXPECT_EQ(array.GetCount(), c.count + 1);
  }
}

TEST(CArrayTest, StoredStepIsKeptUntilReset) {
  CArray<int, int> array;
  array.SetSize(100, 10);
  array.SetSize(101, -1);
  EXPECT_EQ(array.GetCapacity(), 110);
  EXPECT_EQ(array.GetGrowBy(), 10);
  array.SetSize(111, 0);  // back to automatic: 101 in use / 8 = 12
  EXPECT_EQ(array.GetCapacity(), 122);
  // A request larger than the step takes the request.
  array.SetSize(500);
  EXPECT_EQ(array.GetCapacity(), 500);
}

TEST(CArrayTest, ReleaseAndRegrowth) {
  CArray<int, int> array;
  array.SetSize(8);
  for (int i = 0; i < 8; ++i) array[i] = i + 1;
  array.SetSize(3);
  EXPECT_EQ(array.GetCapacity(), 8);
  array.SetSize(6);
  // The regrown part is fresh, not the old contents.
  EXPECT_EQ(array[2], 3);
  EXPECT_EQ(array[3], 0);
  EXPECT_EQ(array[5], 0);
  array.RemoveAt(5);
  EXPECT_EQ(array.GetCount(), 5);
  EXPECT_EQ(array.GetCapacity(), 8);
  array.RemoveAt(0);
  EXPECT_EQ(array[0], 2);

  array.SetSize(0);
  EXPECT_EQ(array.GetCapacity(), 0);
  EXPECT_EQ(array.GetData(), nullptr);
  array.Add(7);
  EXPECT_EQ(array.GetCapacity(), 1);
  EXPECT_EQ(array[0], 7);
}

TEST(CArrayTest, ElementsWithDestructorsSurviveGrowth) {
  CArray<std::string, const std::string&> array;
  for (int i = 0; i < 100; ++i) array.Add(std::string(40, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(array.GetCount(), 100);
  EXPECT_EQ(array[99], std::string(40, static_cast<char>('a' + 99 % 26)));
  // Adding an element of the array itself while it moves.
  array.SetSize(array.GetCapacity());
  array[array.GetCount() - 1] = "last";
  array.Add(array[array.GetCount() - 1]);
  EXPECT_EQ(array[array.GetCount() - 1], "last");
  array.SetSize(10);
  EXPECT_EQ(array.GetCount(), 10);
  array.RemoveAll();
  EXPECT_TRUE(array.IsEmpty());
}

}  // namespace
