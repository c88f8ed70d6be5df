// Growth, shrinking and failure rules of the no-throw array.
#include "common/crypto/bytes/no_throw_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/crypto/bytes/refcount.h"

namespace {

TEST(NoThrowArray, AutomaticStepDependsOnTheCount) {
  EXPECT_EQ(CArrayGrowStep(0, 0), 4);
  EXPECT_EQ(CArrayGrowStep(31, 0), 4);
  EXPECT_EQ(CArrayGrowStep(39, 0), 4);
  EXPECT_EQ(CArrayGrowStep(40, 0), 5);
  EXPECT_EQ(CArrayGrowStep(47, 0), 5);
  EXPECT_EQ(CArrayGrowStep(8191, 0), 1023);
  EXPECT_EQ(CArrayGrowStep(8192, 0), 1024);
  EXPECT_EQ(CArrayGrowStep(9000, 0), 1024);
  EXPECT_EQ(CArrayGrowStep(1 << 30, 0), 1024);
  EXPECT_EQ(CArrayGrowStep(9000, 100), 100);
}

TEST(NoThrowArray, GrowingPastCapacityAddsTheStep) {
  struct Case {
    int64_t from;
    int64_t to;
    int64_t capacity;
  };
  const Case cases[] = {
      {31, 32, 35},          // below 32 elements the step is 4
      {40, 41, 45},          // 40 / 8
      {8192, 8193, 9216},    // 8192 / 8 = 1024
      {9000, 9001, 10024},   // capped at 1024
      {9000, 20000, 20000},  // a request beyond the step is taken as it is
  };
  for (const Case& c : cases) {
    CArrayNoThrow<unsigned char> a;
    ASSERT_EQ(a.SetSize(c.from), 1);
    ASSERT_EQ(a.Capacity(), c.from);
    ASSERT_EQ(a.SetSize(c.to), 1);
    EXPECT_EQ(a.Count(), c.to);
    EXPECT_EQ(a.Capacity(), c.capacity) << c.from << " -> " << c.to;
  }
}

TEST(NoThrowArray, AppendingGrowsByTheSameRule) {
  CArrayNoThrow<uint32_t> a;
  std::vector<int64_t> capacities;
  for (uint32_t i = 0; i < 50; ++i) {
    ASSERT_EQ(a.Add(i), 1);
    if (capacities.empty() || capacities.back() != a.Capacity()) capacities.push_back(a.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int64_t>{1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 46, 51}));
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(a[i], i);
}

TEST(NoThrowArray, StoredStepAndFailures) {
  CArrayNoThrow<unsigned char> a;
  ASSERT_EQ(a.SetSize(3, 100), 1);
  EXPECT_EQ(a.Capacity(), 100);
  EXPECT_EQ(a.GrowBy(), 100);

  // A negative count fails and changes nothing.
  a[0] = 9;
  EXPECT_EQ(a.SetSize(-1), 0);
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(a.Capacity(), 100);
  EXPECT_EQ(a[0], 9);

  // Shrinking keeps the storage, growing inside it zero-fills.
  a[2] = 5;
  ASSERT_EQ(a.SetSize(1), 1);
  EXPECT_EQ(a.Capacity(), 100);
  ASSERT_EQ(a.SetSize(3), 1);
  EXPECT_EQ(a[0], 9);
  EXPECT_EQ(a[2], 0);

  // Zero frees; the next allocation with step 0 holds exactly what is asked.
  ASSERT_EQ(a.SetSize(0, 0), 1);
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.Capacity(), 0);
  ASSERT_EQ(a.SetSize(1), 1);
  EXPECT_EQ(a.Capacity(), 1);

  // A size whose bytes do not fit in memory fails and leaves the array as it was.
  CArrayNoThrow<uint64_t> words;
  EXPECT_EQ(words.SetSize(INT64_MAX / 2), 0);
  EXPECT_EQ(words.Data(), nullptr);
  ASSERT_EQ(words.SetSize(2), 1);
  words[1] = 42;
  EXPECT_EQ(words.SetSize(INT64_MAX / 2), 0);
  EXPECT_EQ(words.Count(), 2);
  EXPECT_EQ(words.Capacity(), 2);
  EXPECT_EQ(words[1], 42u);
}

TEST(NoThrowArray, ClassElementsAreBuiltMovedAndDestroyed) {
  struct Tracked {
    explicit Tracked(int* destroyed) : destroyed(destroyed) {}
    ~Tracked() { ++*destroyed; }
    int* destroyed;
  };
  int destroyed = 0;
  {
    CArrayNoThrow<CountedPtr<Tracked>> a;
    ASSERT_EQ(a.SetSize(2), 1);
    EXPECT_TRUE(a[0].IsEmpty());
    a[0] = MakeCounted<Tracked>(&destroyed);
    a[1] = a[0];
    EXPECT_EQ(a[0].Holder()->Count(), 2);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Add(a[0]), 1);  // grows several times
    EXPECT_EQ(a[0].Holder()->Count(), 102);
    ASSERT_EQ(a.SetSize(1), 1);  // shrinking destroys the dropped handles
    EXPECT_EQ(a[0].Holder()->Count(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(NoThrowArray, HeldByAdoptingHolder) {
  auto* bytes = new CArrayNoThrow<unsigned char>();
  ASSERT_EQ(bytes->SetSize(16), 1);
  CountedPtr<CArrayNoThrow<unsigned char>> p = AdoptCounted(bytes);
  CountedPtr<CArrayNoThrow<unsigned char>> q = p;
  EXPECT_EQ((*q)[15], 0);
}

}  // namespace
