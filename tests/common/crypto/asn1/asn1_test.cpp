// ASN.1 DER elements: parsing, lazy decoding, nesting limits, building and re-encoding, and bad input.
#include "common/crypto/asn1/asn1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

ByteArray ToArray(const Bytes& bytes) {
  ByteArray a;
  if (!bytes.empty()) {
    EXPECT_EQ(a.Assign(static_cast<int64_t>(bytes.size()), bytes.data()), 1);
  }
  return a;
}

Bytes ToBytes(const ByteArray& a) {
  if (a.GetLength() == 0) return {};
  return Bytes(a.GetData(), a.GetData() + a.GetLength());
}

// A DER element of `tag` around `contents`.
Bytes Der(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `levels` constructed SEQUENCEs, the innermost holding an INTEGER.
Bytes Nested(int levels) {
  Bytes inner = {0x02, 0x01, 0x05};
  for (int i = 0; i < levels; ++i) inner = Der(0x30, inner);
  return inner;
}

// Walks every decoded level and touches every reader, as a user of an
// untrusted tree would.
void TouchAll(const ASN1& e, int depth = 0) {
  if (depth > 40) return;
  (void)e.GetValue().GetLength();
  (void)e.ComputeContentLength();
  int32_t i32 = 0;
  (void)e.GetInteger(&i32);
  size_t size = 0;
  (void)e.FormatOid(nullptr, &size);
  int64_t t = 0;
  (void)e.GetTime(&t);
  const int64_t n = e.GetChildCount();
  for (int64_t i = 0; i < n; ++i) TouchAll(*e.GetChild(i), depth + 1);
}

// A structure shaped like a small certificate: nested sequences, an OID,
// NULL, a time, a bit string, a context tag and an indefinite SET.
Bytes SampleDocument() {
  const Bytes oid = Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B});
  const Bytes algorithm = Der(0x30, Cat({oid, {0x05, 0x00}}));
  const std::string when = "491231235959Z";
  const Bytes time = Der(0x17, Bytes(when.begin(), when.end()));
  const Bytes indefiniteSet = Cat({{0x31, 0x80}, Der(0x02, {0x01}), Der(0x02, {0x02}), {0x00, 0x00}});
  const Bytes body = Der(0x30, Cat({Der(0xA0, Der(0x02, {0x02})), Der(0x02, {0x01, 0x00}),
                                    algorithm, time, indefiniteSet}));
  return Der(0x30, Cat({body, algorithm, Der(0x03, {0x00, 0xDE, 0xAD, 0xBE, 0xEF})}));
}

TEST(Asn1, ParsesOneSequenceWithAnIntegerChild) {
  for (const Bytes& input : {Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, Bytes{0x30, 0x03, 0x02, 0x01, 0x05, 0xFF}}) {
    ASN1 e;
    ASSERT_TRUE(e.Parse(ToArray(input), true));
    EXPECT_EQ(e.GetTag(), 0x30);
    ASSERT_EQ(e.GetChildCount(), 1);
    const ASN1* child = e.GetChildWithTag(0, 0x02);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->ValueEquals(1, "\x05"));
    // The element ends where its length says; a trailing byte is not part of it.
    EXPECT_EQ(ToBytes(e.GetEncoded()), (Bytes{0x30, 0x03, 0x02, 0x01, 0x05}));
    EXPECT_EQ(ToBytes(child->GetEncoded()), (Bytes{0x02, 0x01, 0x05}));
    EXPECT_EQ(e.ComputeContentLength(), 3);
  }
}

TEST(Asn1, IndefiniteLengthRunsToTheEndOfContentsOctets) {
  ASN1 e;
  ASSERT_TRUE(e.Parse(ToArray({0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}), false));
  EXPECT_NE(e.GetFlags() & ASN1::kFlagIndefinite, 0);
  EXPECT_EQ(ToBytes(e.GetValue()), (Bytes{0x02, 0x01, 0x05, 0x00, 0x00}));
  EXPECT_EQ(e.GetChildCount(), 1);
  EXPECT_EQ(e.GetEncoded().GetLength(), 7);
}

TEST(Asn1, LengthOctetRules) {
  struct Case {
    Bytes octets;
    int ok;
    int64_t length;
    int64_t used;
    int indefinite;
  };
  const Case cases[] = {
      {{0x05}, 1, 5, 1, 0},
      {{0x7F}, 1, 127, 1, 0},
      {{0x80}, 1, 0x80, 1, 1},                      // indefinite
      {{0x81, 0x05}, 1, 5, 2, 0},                   // non-minimal, accepted
      {{0x84, 0x00, 0x00, 0x00, 0x05}, 1, 5, 5, 0}, // non-minimal, accepted
      {{0x84, 0x7F, 0xFF, 0xFF, 0xFF}, 1, 0x7FFFFFFF, 5, 0},
      {{0x84, 0x80, 0x00, 0x00, 0x00}, 0, 0, 0, 0}, // above 0x7FFFFFFF
      {{0x85, 0x00, 0x00, 0x00, 0x00, 0x05}, 0, 0, 0, 0},  // five length octets
      {{0xFF}, 0, 0, 0, 0},
      {{0x82, 0x01}, 0, 0, 0, 0},                   // second octet missing
  };
  for (const Case& c : cases) {
    int64_t length = -1, used = -1;
    int indefinite = -1;
    EXPECT_EQ(ReadDerLength(c.octets.data(), static_cast<int64_t>(c.octets.size()), &length, &used,
                            &indefinite),
              c.ok)
        << int(c.octets[0]);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(used, c.used);
      EXPECT_EQ(indefinite, c.indefinite);
    }
  }
  int64_t l = 0, u = 0;
  int ind = 0;
  EXPECT_EQ(ReadDerLength(nullptr, 1, &l, &u, &ind), 0);
  EXPECT_EQ(ReadDerLength(cases[0].octets.data(), 0, &l, &u, &ind), 0);

  // The same rules through the element parser.
  ASN1 e;
  EXPECT_FALSE(e.Parse(ToArray({0x04, 0x84, 0x80, 0x00, 0x00, 0x00, 0x01}), true));
  ASSERT_TRUE(e.Parse(ToArray({0x04, 0x84, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}), true));
  EXPECT_EQ(e.GetValueLength(), 5);
  EXPECT_FALSE(e.Parse(ToArray({0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}), true));
}

TEST(Asn1, RefusesBadInput) {
  const Bytes cases[] = {
      {},                                           // nothing
      {0x30},                                       // no length octet
      {0x02, 0x05, 0x01},                           // contents shorter than the length
      {0x04, 0x82, 0x01},                           // length octets cut off
      {0x04, 0x84, 0x80, 0x00, 0x00, 0x00},         // length above 0x7FFFFFFF
      {0x04, 0x85, 0, 0, 0, 0, 1, 0},               // five length octets
      {0x04, 0xFF, 0x00},                           // reserved length octet
      {0x30, 0x80, 0x02, 0x01, 0x05},               // indefinite, never closed
      {0x30, 0x80, 0x02, 0x01},                     // indefinite, child cut off
      {0x30, 0x80, 0x30, 0x80, 0x00, 0x00},         // inner closed, outer not
      {0x30, 0x03, 0x02, 0x05, 0x01},               // child runs past its parent
      {0x30, 0x04, 0x02, 0x84, 0x00, 0x00},         // child's length octets past the parent
      {0x30, 0x05, 0x30, 0x03, 0x02, 0x02, 0x01},   // grandchild runs past its parent
      {0x30, 0x04, 0x31, 0x80, 0x02, 0x00},         // indefinite child not closed inside parent
      {0x30, 0x02, 0x04, 0xFF},                     // child with a reserved length octet
      {0x30, 0x82, 0xFF, 0xFF, 0x00},               // huge length, few bytes
  };
  for (const Bytes& input : cases) {
    ASN1 e;
    EXPECT_FALSE(e.Parse(ToArray(input), true)) << ::testing::PrintToString(input);
    EXPECT_TRUE(ASN1::Create(ToArray(input), true).IsEmpty());
  }
}

TEST(Asn1, EveryCutOfAGoodDocumentIsRefused) {
  const Bytes good = SampleDocument();
  ASN1 whole;
  ASSERT_TRUE(whole.Parse(ToArray(good), true));
  EXPECT_EQ(ToBytes(whole.GetEncoded()), good);
  for (size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    ASN1 recursive, lazy;
    EXPECT_FALSE(recursive.Parse(ToArray(cut), true)) << n;
    EXPECT_FALSE(lazy.Parse(ToArray(cut), false)) << n;
    TouchAll(recursive);
    TouchAll(lazy);
  }
}

TEST(Asn1, CorruptedDocumentsNeverReadOutOfBounds) {
  // Random changes to a good document, read in every way; the sanitizers
  // catch any read outside the input.
  const Bytes good = SampleDocument();
  std::mt19937 rng(20240607);
  for (int round = 0; round < 3000; ++round) {
    Bytes bad = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) bad.resize(rng() % bad.size());
    // Exact-size heap copy so that ASan sees a read one past the end.
    for (bool recursive : {true, false}) {
      ASN1 e;
      if (!e.Parse(ToArray(bad), recursive)) continue;
      TouchAll(e);
      ASN1 copy(e);
      (void)copy.AddChild(ASN1(0x05, nullptr, 0));
      (void)copy.GetEncoded();
    }
  }
}

TEST(Asn1, NestingIsLimitedTo1024Levels) {
  ASN1 e;
  ASSERT_TRUE(e.Parse(ToArray(Nested(1024)), true));
  const ASN1* walk = &e;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(walk->GetChildCount(), 1);
    walk = walk->GetChild(0);
  }
  EXPECT_EQ(walk->GetTag(), 0x02);
  // The whole tree copies and measures within the limit.
  ASN1 copy(e);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.ComputeContentLength(), e.GetValueLength());

  EXPECT_FALSE(e.Parse(ToArray(Nested(1025)), true));
  // One level at a time is fine: the limit counts from where decoding starts.
  ASSERT_TRUE(e.Parse(ToArray(Nested(1025)), false));
  EXPECT_EQ(e.GetChildCount(), 1);

  // Indefinite children are decoded at once, so they meet the limit too.
  Bytes deep;
  for (int i = 0; i < 1025; ++i) deep.insert(deep.end(), {0x30, 0x80});
  deep.insert(deep.end(), {0x02, 0x01, 0x05});
  for (int i = 0; i < 1025; ++i) deep.insert(deep.end(), {0x00, 0x00});
  EXPECT_FALSE(e.Parse(ToArray(deep), false));
  deep.erase(deep.begin(), deep.begin() + 2);
  deep.resize(deep.size() - 2);
  EXPECT_TRUE(e.Parse(ToArray(deep), false));
}

TEST(Asn1, DecodingQuirksOfTheContents) {
  // A high tag number is not recognised: 0x1F is the identifier, 0x05 the length.
  ASN1 e;
  ASSERT_TRUE(e.Parse(ToArray({0x1F, 0x05, 1, 2, 3, 4, 5}), true));
  EXPECT_EQ(e.GetTag(), 0x1F);
  EXPECT_EQ(e.GetValueLength(), 5);

  // End-of-contents octets end the child list.
  ASSERT_TRUE(e.Parse(ToArray({0x30, 0x08, 0x02, 0x01, 0x01, 0x00, 0x00, 0x02, 0x01, 0x02}), true));
  EXPECT_EQ(e.GetChildCount(), 1);

  // A single stray byte at the end of the contents is left out.
  ASSERT_TRUE(e.Parse(ToArray({0x30, 0x04, 0x02, 0x01, 0x01, 0x99}), true));
  EXPECT_EQ(e.GetChildCount(), 1);
  EXPECT_EQ(e.GetValueLength(), 4);
}

TEST(Asn1, LazyDecodingReportsMalformedLevelsAsChildless) {
  // Second child is a SEQUENCE whose own contents are malformed.
  const Bytes input = {0x30, 0x08, 0x02, 0x01, 0x01, 0x30, 0x03, 0x02, 0x05, 0x00};
  ASN1 lazy;
  ASSERT_TRUE(lazy.Parse(ToArray(input), false));
  EXPECT_EQ(lazy.GetChildCount(), 2);
  const ASN1* bad = lazy.GetChildWithTag(1, 0x30);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->GetChildCount(), 0);
  EXPECT_FALSE(bad->HasChild(0));
  EXPECT_EQ(bad->GetChildWithTag(0, 0x02), nullptr);
  EXPECT_TRUE(bad->IsValid());  // a failed decode does not break the element

  ASN1 eager;
  EXPECT_FALSE(eager.Parse(ToArray(input), true));

  EXPECT_EQ(lazy.GetChildWithTag(0, 0x04), nullptr);  // wrong tag
  EXPECT_EQ(lazy.GetChildWithTag(2, 0x02), nullptr);  // past the end
  EXPECT_EQ(lazy.GetChildWithTag(-1, 0x02), nullptr);
  EXPECT_FALSE(lazy.HasChild(-1));
  EXPECT_TRUE(lazy.HasChild(1));
  EXPECT_EQ(lazy.GetChild(2), nullptr);
}

TEST(Asn1, AddingAChildReencodes) {
  ASN1 seq;
  ASSERT_TRUE(seq.Parse(ToArray({0x30, 0x00}), true));
  const uint8_t value = 0x2A;
  ASSERT_EQ(seq.AddChild(ASN1(0x02, &value, 1)), 1);
  EXPECT_EQ(ToBytes(seq.GetEncoded()), (Bytes{0x30, 0x03, 0x02, 0x01, 0x2A}));
  EXPECT_EQ(seq.GetFlags() & ASN1::kFlagModified, 0);
  EXPECT_EQ(seq.GetChildCount(), 1);

  // A child taken from the element's own children survives the array growing.
  ASSERT_EQ(seq.AddChild(*seq.GetChild(0)), 1);
  ASSERT_EQ(seq.AddChild(*seq.GetChild(1)), 1);
  EXPECT_EQ(ToBytes(seq.GetEncoded()),
            (Bytes{0x30, 0x09, 0x02, 0x01, 0x2A, 0x02, 0x01, 0x2A, 0x02, 0x01, 0x2A}));

  EXPECT_EQ(seq.AddChild(seq), 0);  // not itself
  ASN1 broken(0x02, nullptr, 5);
  EXPECT_FALSE(broken.IsValid());
  EXPECT_EQ(seq.AddChild(broken), 0);

  // Built from scratch; the length switches to the long form at 128 bytes.
  ASN1 built(0x30);
  const Bytes big(200, 0xAB);
  ASSERT_EQ(built.AddChild(ASN1(0x04, big.data(), static_cast<int64_t>(big.size()))), 1);
  const Bytes encoded = ToBytes(built.GetEncoded());
  ASSERT_EQ(encoded.size(), 3u + 3u + 200u);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 6), (Bytes{0x30, 0x81, 0xCB, 0x04, 0x81, 0xC8}));
  ASN1 reparsed;
  ASSERT_TRUE(reparsed.Parse(built.GetEncoded(), true));
  EXPECT_TRUE(reparsed.Equals(built));
}

TEST(Asn1, UnchangedSubtreesAreCopiedAsTheyStand) {
  ASN1 root;
  ASSERT_TRUE(root.Parse(ToArray({0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x05}), true));
  ASN1* inner = root.GetChild(0);
  ASSERT_NE(inner, nullptr);
  const uint8_t seven = 7;
  ASSERT_EQ(inner->AddChild(ASN1(0x02, &seven, 1)), 1);
  EXPECT_EQ(ToBytes(inner->GetEncoded()), (Bytes{0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}));
  ASSERT_EQ(root.AddChild(ASN1(0x05, nullptr, 0)), 1);
  EXPECT_EQ(ToBytes(root.GetEncoded()),
            (Bytes{0x30, 0x0A, 0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07, 0x05, 0x00}));
}

TEST(Asn1, OnlyDerIsReencoded) {
  const uint8_t one = 1;
  const ASN1 child(0x02, &one, 1);
  const Bytes notDer[] = {
      {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00},  // indefinite form
      {0x30, 0x81, 0x03, 0x02, 0x01, 0x05},        // non-minimal length
      {0x30, 0x07, 0x31, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00},  // indefinite child
      {0x30, 0x04, 0x02, 0x81, 0x01, 0x05},        // child with a non-minimal length
      {0x30, 0x06, 0x30, 0x04, 0x02, 0x01, 0x05, 0x99},  // stray byte in an unchanged child
  };
  for (const Bytes& input : notDer) {
    ASN1 e;
    ASSERT_TRUE(e.Parse(ToArray(input), true)) << ::testing::PrintToString(input);
    EXPECT_EQ(e.AddChild(child), 0) << ::testing::PrintToString(input);
    EXPECT_FALSE(e.IsValid());
  }
}

TEST(Asn1, LazilyReadTreesKeepUndecodedSubtreesWhenRebuilt) {
  // Found by the fuzzer: the inner SEQUENCE holds an indefinite SET that is
  // never closed. Read one level deep, the root can still be extended; the
  // inner element is carried over as it stood.
  const Bytes input = {0x30, 0x0c, 0x30, 0x0a, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x31, 0x80, 0x05, 0x00, 0x00};
  ASN1 eager, lazy;
  EXPECT_FALSE(eager.Parse(ToArray(input), true));
  ASSERT_TRUE(lazy.Parse(ToArray(input), false));
  const uint8_t one = 1;
  ASSERT_EQ(lazy.AddChild(ASN1(0x02, &one, 1)), 1);
  Bytes expected = {0x30, 0x0f};
  expected.insert(expected.end(), input.begin() + 2, input.end());
  expected.insert(expected.end(), {0x02, 0x01, 0x01});
  EXPECT_EQ(ToBytes(lazy.GetEncoded()), expected);
  ASN1 again;
  EXPECT_TRUE(again.Parse(lazy.GetEncoded(), false));
  EXPECT_EQ(again.GetChildCount(), 2);
}

TEST(Asn1, AChangedElementIsRebuiltFromItsChildren) {
  // A stray byte after the children of the changed element is not carried over.
  ASN1 e;
  ASSERT_TRUE(e.Parse(ToArray({0x30, 0x04, 0x02, 0x01, 0x05, 0x99}), true));
  const uint8_t one = 1;
  ASSERT_EQ(e.AddChild(ASN1(0x02, &one, 1)), 1);
  EXPECT_EQ(ToBytes(e.GetEncoded()), (Bytes{0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x01}));
}

TEST(Asn1, BuildingFromATag) {
  ASN1 end(0x00);
  EXPECT_TRUE(end.IsValid());
  EXPECT_EQ(end.GetFlags(), ASN1::kFlagDecoded | ASN1::kFlagIndefinite);
  EXPECT_EQ(ToBytes(end.GetEncoded()), (Bytes{0x00, 0x00}));

  ASN1 null(0x05);
  EXPECT_EQ(null.GetFlags(), ASN1::kFlagDecoded);
  EXPECT_EQ(ToBytes(null.GetEncoded()), (Bytes{0x05, 0x00}));
  EXPECT_TRUE(null.GetValue().IsEmpty());

  // A constructed tag with contents gets no children.
  const Bytes contents = {0x02, 0x01, 0x05};
  ASN1 seq(0x30, contents.data(), 3);
  EXPECT_EQ(seq.GetChildCount(), 0);
  EXPECT_EQ(ToBytes(seq.GetEncoded()), (Bytes{0x30, 0x03, 0x02, 0x01, 0x05}));

  // A failed build is broken and stays so; measuring it does not recurse.
  ASN1 failed(0x30, nullptr, 4);
  EXPECT_FALSE(failed.IsValid());
  EXPECT_NE(failed.GetFlags() & ASN1::kFlagModified, 0);
  (void)failed.GetEncoded();
  EXPECT_EQ(failed.ComputeContentLength(), 0);
  EXPECT_FALSE(failed.IsValid());
  ASN1 copy;
  EXPECT_EQ(copy.CopyFrom(failed), 0);
  copy = failed;
  EXPECT_FALSE(copy.IsValid());
}

TEST(Asn1, EqualityAndCopies) {
  const Bytes input = {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x06};
  ASN1 a, b;
  ASSERT_TRUE(a.Parse(ToArray(input), false));
  ASSERT_TRUE(b.Parse(ToArray(input), true));
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(ASN1().Equals(ASN1()));

  ASN1 copy(a);
  EXPECT_TRUE(copy.Equals(a));
  EXPECT_EQ(copy.GetChildCount(), 2);
  EXPECT_EQ(copy.GetEncoded().GetData(), a.GetEncoded().GetData());  // shared, not copied
  ASN1 assigned;
  assigned = b;
  EXPECT_TRUE(assigned.Equals(b));
  EXPECT_TRUE(assigned.GetChild(1)->ValueEquals(b.GetChild(1)->GetValue()));

  CountedPtr<ASN1> counted = ASN1::Create(ToArray(input), true);
  ASSERT_FALSE(counted.IsEmpty());
  EXPECT_EQ(counted->GetChildCount(), 2);
}

TEST(Asn1, SkipIndefiniteContentsWalksNestedLevels) {
  const Bytes nested = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xEE};
  const uint8_t* cursor = nested.data();
  ASSERT_EQ(SkipIndefiniteContents(&cursor, static_cast<int64_t>(nested.size()), true), 1);
  EXPECT_EQ(cursor - nested.data(), 11);
  cursor = nested.data();
  ASSERT_EQ(SkipIndefiniteContents(&cursor, 4, false), 1);
  EXPECT_EQ(cursor - nested.data(), 4);

  const Bytes bad[] = {
      {0x02, 0x01, 0x05},              // never closed
      {0x02, 0x05, 0x01, 0x00, 0x00},  // definite length past the bytes
      {0x30, 0x80, 0x00, 0x00},        // closes the inner level only
      {0x02},                          // header cut off
      {0x04, 0x85, 0x00},              // refused length octets
  };
  for (const Bytes& b : bad) {
    cursor = b.data();
    EXPECT_EQ(SkipIndefiniteContents(&cursor, static_cast<int64_t>(b.size()), true), 0);
    EXPECT_EQ(cursor, b.data());
  }
}

}  // namespace
