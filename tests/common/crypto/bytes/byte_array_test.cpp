// ByteArray views over shared stores: sharing, growth, copies and bounds of every write.
#include "common/crypto/bytes/byte_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

ByteArray Bytes(const std::string& text) {
  ByteArray a;
  EXPECT_EQ(a.Assign(static_cast<int64_t>(text.size()), text.data()), 1);
  return a;
}

std::string Text(const ByteArray& a) {
  if (a.GetLength() == 0) return {};
  return std::string(reinterpret_cast<const char*>(a.GetData()), static_cast<size_t>(a.GetLength()));
}

TEST(ByteArray, GrowingASharedStoreKeepsTheOtherView) {
  ByteArray whole = Bytes("0123456789");
  ByteArray middle(whole, 3, 4);
  EXPECT_EQ(Text(middle), "3456");
  EXPECT_EQ(middle.GetOffset(), 3);

  // Growth moves the store's bytes; the other view follows it.
  ASSERT_EQ(whole.SetLength(100000), 1);
  EXPECT_EQ(middle.GetOffset(), 3);
  EXPECT_EQ(middle.GetLength(), 4);
  EXPECT_EQ(Text(middle), "3456");
  EXPECT_EQ(middle.GetData(), whole.GetData() + 3);
  EXPECT_EQ(whole.GetAt(99999), 0);

  // No copy-on-write: a write through one view is seen through the other.
  *whole.ElementAt(4) = 'x';
  EXPECT_EQ(Text(middle), "3x56");
}

TEST(ByteArray, ReverseOfASubViewIsSeenByEveryView) {
  ByteArray whole = Bytes("abcdefgh");
  ByteArray copy = whole;
  ByteArray part;
  ASSERT_TRUE(part.SetRange(whole, 2, 4));
  part.Reverse();
  EXPECT_EQ(Text(part), "fedc");
  EXPECT_EQ(Text(whole), "abfedcgh");
  EXPECT_EQ(Text(copy), "abfedcgh");
  ByteArray none;
  none.Reverse();  // no store: nothing happens
  EXPECT_TRUE(none.IsEmpty());
}

TEST(ByteArray, CompareOrdersByLengthThenBytes) {
  ByteArray three = Bytes("abc"), five = Bytes("abcde"), other = Bytes("abd");
  EXPECT_EQ(ByteArray::Compare(&three, &five), -2);
  EXPECT_EQ(ByteArray::Compare(&five, &three), 2);
  EXPECT_EQ(ByteArray::Compare(nullptr, &three), -2);
  EXPECT_EQ(ByteArray::Compare(&three, nullptr), -2);
  EXPECT_LT(ByteArray::Compare(&three, &other), 0);
  EXPECT_GT(ByteArray::Compare(&other, &three), 0);
  ByteArray same(five, 0, 3);
  EXPECT_EQ(ByteArray::Compare(&three, &same), 0);
  EXPECT_TRUE(three == same);
  EXPECT_FALSE(three == other);
  EXPECT_TRUE(ByteArray() == ByteArray());
  EXPECT_TRUE(three.Equals(3, "abc"));
  EXPECT_FALSE(three.Equals(2, "ab"));
}

TEST(ByteArray, SubRangeAndSetRangeCountFromTheSourceView) {
  ByteArray whole;
  ASSERT_EQ(whole.SetLength(40), 1);
  ByteArray at10(whole, 10, 20);
  ByteArray sub(at10, 2, 5);
  EXPECT_EQ(sub.GetOffset(), 12);
  ByteArray range;
  ASSERT_TRUE(range.SetRange(at10, 2, 5));
  EXPECT_EQ(range.GetOffset(), 12);

  // SetRange checks against the end of the store, and refuses negatives and
  // sources without a store.
  EXPECT_TRUE(range.SetRange(at10, 0, 30));
  EXPECT_FALSE(range.SetRange(at10, 0, 31));
  EXPECT_FALSE(range.SetRange(at10, -1, 2));
  EXPECT_FALSE(range.SetRange(at10, 2, -1));
  EXPECT_FALSE(range.SetRange(ByteArray(), 0, 0));
  EXPECT_FALSE(range.SetRange(at10, INT64_MAX, 2));
  EXPECT_EQ(range.GetOffset(), 10);  // failures change nothing
  EXPECT_EQ(range.GetLength(), 30);
  // Its own source: the store is kept.
  ASSERT_TRUE(range.SetRange(range, 1, 2));
  EXPECT_EQ(range.GetOffset(), 11);
}

TEST(ByteArray, AppendCountsFromTheStoreStart) {
  ByteArray whole = Bytes("0123456789");
  ByteArray view(whole, 4, 3);
  ASSERT_EQ(view.Append(2, "xy"), 1);
  EXPECT_EQ(view.GetOffset(), 0);
  EXPECT_EQ(Text(view), "012xy");
  // The store was resized to 5 bytes under the first view.
  ByteArray fresh;
  ASSERT_EQ(fresh.Append(3, "abc"), 1);
  ASSERT_EQ(fresh.Append(3, fresh.GetData()), 1);  // bytes from its own store
  EXPECT_EQ(Text(fresh), "abcabc");
  EXPECT_EQ(fresh.Append(0, "a"), 0);
  EXPECT_EQ(fresh.Append(1, nullptr), 0);
  EXPECT_EQ(Text(fresh), "abcabc");
}

TEST(ByteArray, AssignAndSetLengthRules) {
  ByteArray a = Bytes("hello");
  EXPECT_EQ(a.Assign(0, "x"), 0);
  EXPECT_EQ(a.Assign(-1, "x"), 0);
  EXPECT_EQ(a.Assign(1, nullptr), 0);
  EXPECT_EQ(Text(a), "hello");
  ASSERT_EQ(a.Assign(3, a.GetData() + 2), 1);  // overlapping its own store
  EXPECT_EQ(Text(a), "llo");
  EXPECT_EQ(a.SetLength(-1), 0);
  EXPECT_EQ(Text(a), "llo");
  ASSERT_EQ(a.SetLength(0), 1);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetData(), nullptr);  // the bytes were freed
  EXPECT_TRUE(a.HasStore());
}

TEST(ByteArray, CopyToGrowsTheDestinationOnlyFromInsideIt) {
  ByteArray src = Bytes("abcdef");
  ByteArray dest = Bytes("12345");
  EXPECT_EQ(src.CopyTo(0, dest, 5, 1), 0);  // index equal to the length
  EXPECT_EQ(src.CopyTo(4, dest, 0, 3), 0);  // only 2 bytes after index 4
  EXPECT_EQ(src.CopyTo(-1, dest, 0, 1), 0);
  EXPECT_EQ(src.CopyTo(0, dest, -1, 1), 0);
  EXPECT_EQ(src.CopyTo(0, dest, 0, -1), 0);
  EXPECT_EQ(src.CopyTo(7, dest, 0, 0), 1);  // nothing to copy
  EXPECT_EQ(Text(dest), "12345");
  ASSERT_EQ(src.CopyTo(1, dest, 3, 4), 1);
  EXPECT_EQ(Text(dest), "123bcde");
  // Into itself, growing past its end.
  ByteArray self = Bytes("abc");
  ASSERT_EQ(self.CopyTo(0, self, 2, 3), 1);
  EXPECT_EQ(Text(self), "ababc");
}

TEST(ByteArray, CopyToStringNeedsRoomForTheTerminator) {
  ByteArray a = Bytes("abc");
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(a.CopyToString(out, 3), 0);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(a.CopyToString(nullptr, 10), 0);
  EXPECT_EQ(a.CopyToString(out, 4), 3);
  EXPECT_STREQ(out, "abc");
}

TEST(ByteArray, PrivateCopies) {
  ByteArray source = Bytes("0123456789");
  ByteArray view(source, 2, 5);

  ByteArray tail = Bytes("keep");
  EXPECT_EQ(tail.AssignCopy(ByteArray(), 0), 1);  // empty source: unchanged
  EXPECT_EQ(Text(tail), "keep");
  EXPECT_EQ(tail.AssignCopy(view, 5), 0);  // start equal to the length
  EXPECT_EQ(tail.AssignCopy(view, -1), 0);
  EXPECT_EQ(Text(tail), "keep");
  ASSERT_EQ(tail.AssignCopy(view, 2), 1);
  EXPECT_EQ(Text(tail), "456");
  EXPECT_EQ(tail.GetOffset(), 0);
  *source.ElementAt(4) = 'x';
  EXPECT_EQ(Text(tail), "456");  // private

  ByteArray deep = Bytes("old");
  EXPECT_EQ(deep.DeepCopy(ByteArray()), 0);  // no store: refused, unchanged
  EXPECT_EQ(Text(deep), "old");
  ASSERT_EQ(deep.DeepCopy(view), 1);
  EXPECT_EQ(deep.GetOffset(), 2);
  EXPECT_EQ(Text(deep), "23x56");
  *source.ElementAt(2) = 'y';
  EXPECT_EQ(Text(deep), "23x56");
}

TEST(ByteArray, AttachAdoptsAHeapArray) {
  ByteArray a = Bytes("old");
  ByteArray other = a;
  EXPECT_EQ(a.Attach(nullptr), 0);
  EXPECT_EQ(Text(a), "old");
  auto* store = new ByteStore();
  ASSERT_EQ(store->SetSize(3), 1);
  std::memcpy(store->Data(), "new", 3);
  ASSERT_EQ(a.Attach(store), 1);
  EXPECT_EQ(Text(a), "new");
  EXPECT_EQ(Text(other), "old");
  ByteArray shared = a;
  a.Clear();
  EXPECT_EQ(Text(shared), "new");  // the store lives while a view holds it
  EXPECT_EQ(a.GetData(), nullptr);
}

}  // namespace
