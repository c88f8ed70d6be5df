// Tests of the JSON tape layout, member index and lookups, conversions and iteration.
#include "common/platform/json/json_document.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/text/buffer.h"

namespace {

// Document() exposes the tape buffer shared by the handles; the copy covers all of it, from the
// header to the final marker.
std::vector<uint8_t> TapeBytes(const CJsonValue& v) {
  const CBuffer& tape = *v.Document();
  return std::vector<uint8_t>(tape.Data(), tape.Data() + tape.Length());
}

// Tape integers are little-endian: the header bytes 0x27 0 0 0 read as 39.
uint32_t U32At(const std::vector<uint8_t>& tape, size_t at) {
  return uint32_t{tape[at]} | uint32_t{tape[at + 1]} << 8 | uint32_t{tape[at + 2]} << 16 |
         uint32_t{tape[at + 3]} << 24;
}

std::string Narrow(const CJsonString& s) {
  CJsonString copy = s;
  auto [n, p] = copy.NarrowLength();
  return p == nullptr ? std::string("<none>") : std::string(p, static_cast<size_t>(n));
}

TEST(JsonDocumentTest, TapeOfTheWorkedExampleByteForByte) {
  // Children are written before their parents, so the root record comes last and the header's root
  // offset points past the key, both array items and the array.
  CJsonValue root = CJsonValue::Parse("{\"a\":[1,true]}");
  ASSERT_TRUE(root.IsObject());
  const std::vector<uint8_t> expected = {
      0x04, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00,              // header, root at 39
      0x03, 0x01, 0x00, 0x00, 0x00, 0x61, 0x00,                    // 8: key "a"
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // 15: integer 1
      0x00, 0x01,                                                  // 24: true
      0x04, 0x02, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x18,  // 26: array [15, 24]
      0x00, 0x00, 0x00,                                            //
      0x05, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x1a,  // 39: object {8: 26}
      0x00, 0x00, 0x00,                                            //
      0xff, 0x34, 0x00, 0x00, 0x00,                                // 52: final marker
  };
  EXPECT_EQ(TapeBytes(root), expected);
  // Position is the handle's byte offset of its record within the tape.
  EXPECT_EQ(root.Position(), 39u);
  CJsonValue second = root.GetMember("a").At(1);
  EXPECT_TRUE(second.IsBool());
  EXPECT_TRUE(second.AsBool(false));
}

TEST(JsonDocumentTest, SmallTapes) {
  struct Case {
    const char* text;
    std::vector<uint8_t> tape;
  };
  const Case cases[] = {
      {"{}", {4, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 0, 0xff, 13, 0, 0, 0}},
      {"[]", {4, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 0, 0xff, 13, 0, 0, 0}},
      {"  7  ", {4, 0, 0, 0, 8, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0xff, 17, 0, 0, 0}},
      {"null", {4, 0, 0, 0, 8, 0, 0, 0, 6, 0xff, 9, 0, 0, 0}},
      {"\"\\u0000\"", {4, 0, 0, 0, 8, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0xff, 15, 0, 0, 0}},
  };
  // As the large-object test checks in general, each tape ends with 0xff followed by the 4-byte
  // offset of that marker itself.
  for (const Case& c : cases) {
    CJsonValue v = CJsonValue::Parse(c.text);
    // A handle that is not undefined means parsing succeeded, including the lone null literal and
    // a string holding only a NUL.
    ASSERT_FALSE(v.IsUndefined()) << c.text;
    EXPECT_EQ(TapeBytes(v), c.tape) << c.text;
  }
}

// Text of an object with count members named by `name`, valued by number.
std::string ObjectText(uint32_t count, std::string (*name)(uint32_t)) {
  // Produces text such as {"k0":0,"k7919":1} for count 2 with ScrambledName.
  std::string text = "{";
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += '"' + name(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// Names of varying length in an order that the index has to sort.
std::string ScrambledName(uint32_t i) {
  std::string name = "k";
  // Multiplying by 7919 modulo 100003 scatters the order and varies the length, e.g. i = 13 gives
  // 102947 % 100003 = 2944, so "k2944"; 100003 is prime, so names are distinct for every count
  // used here.
  name += std::to_string((i * 7919u) % 100003u);
  return name;
}

TEST(JsonDocumentTest, LargeObjectsCarryASortedIndexOfTheRightWidth) {
  struct Case {
    uint32_t members;
    uint32_t width;
  };
  // The width is the fewest bytes that hold member numbers up to count-1: none up to 32 members, 1
  // byte up to 256 (largest number 255), 2 bytes for 257 (largest 256), 4 bytes for 65537 (largest
  // 65536).
  for (Case c : {Case{32, 0}, Case{33, 1}, Case{256, 1}, Case{257, 2}, Case{65537, 4}}) {
    CJsonValue root = CJsonValue::Parse(ObjectText(c.members, ScrambledName).c_str());
    ASSERT_TRUE(root.IsObject()) << c.members;
    std::vector<uint8_t> tape = TapeBytes(root);
    size_t at = root.Position();
    // An object record holds a type byte, a 4-byte count at +1, then one 8-byte pair per member
    // and the index; for 33 members of width 1 the index starts at at+5+264 and ends 33 bytes
    // later.
    ASSERT_EQ(U32At(tape, at + 1), c.members);
    size_t pairs = at + 5;
    size_t index = pairs + size_t{c.members} * 8;
    size_t end = index + size_t{c.members} * c.width;
    // The final marker follows the record directly: the index is exactly this long.
    ASSERT_EQ(tape.size(), end + 5) << c.members;
    EXPECT_EQ(tape[end], 0xff);
    EXPECT_EQ(U32At(tape, end + 1), end);

    auto keyOf = [&](uint32_t member) {
      size_t record = U32At(tape, pairs + size_t{member} * 8);
      // A key record keeps its byte length at +1 and its bytes from +5; the pair's first 4 bytes
      // give the key record's offset.
      return std::string(reinterpret_cast<const char*>(&tape[record + 5]), U32At(tape, record + 1));
    };
    if (c.width > 0) {
      std::vector<uint32_t> order;
      for (uint32_t slot = 0; slot < c.members; ++slot) {
        uint32_t member = 0;
        // Each index entry is a little-endian member number of width bytes.
        for (uint32_t b = 0; b < c.width; ++b) member |= uint32_t{tape[index + slot * c.width + b]} << (8 * b);
        order.push_back(member);
      }
      std::vector<uint32_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      // The sorted entries must equal 0 to count-1, so every member appears in the index exactly
      // once.
      for (uint32_t m = 0; m < c.members; ++m) ASSERT_EQ(sorted[m], m) << "not a permutation";
      for (uint32_t slot = 1; slot < c.members; ++slot) {
        std::string a = keyOf(order[slot - 1]);
        std::string b = keyOf(order[slot]);
        // The index orders keys by length first and then bytewise, so "k9" sorts before "k10".
        ASSERT_TRUE(a.size() < b.size() || (a.size() == b.size() && a < b)) << a << " " << b;
      }
    }
    for (uint32_t i = 0; i < c.members; ++i) {
      // Every member must be found by name, through the index when one exists and without it for
      // 32 members.
      ASSERT_EQ(root.GetMember(ScrambledName(i).c_str()).AsInt64(-1), int64_t{i}) << ScrambledName(i);
    }
    // The misses probe names shorter and longer than any key, at both ends of the order, and of a
    // matching length with different content.
    for (const char* missing : {"", "k", "kz", "k99999999", "j0", "~", "k-1"}) {
      EXPECT_TRUE(root.GetMember(missing).IsUndefined()) << missing;
    }
  }
}

TEST(JsonDocumentTest, DuplicateKeysAreKeptAndTheFirstIsFound) {
  CJsonValue small = CJsonValue::Parse("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_EQ(small.Size(), 3u);
  // Duplicates are all stored and counted by Size, but lookup returns the first, 1, not the later
  // 3.
  EXPECT_EQ(small.GetMember("a").AsInt64(0), 1);
  EXPECT_EQ(small.At(2).AsInt64(0), 3);

  // Both counts exceed 32 and so get an index of width 1 and 2; "dup" is member 3, 13, 23 and so
  // on, and lookup must still return member 3, the earliest of the equal keys.
  for (uint32_t members : {40u, 300u}) {
    std::string text = "{";
    for (uint32_t i = 0; i < members; ++i) {
      text += i ? ",\"" : "\"";
      if (i % 10 == 3) {
        text += "dup";
      } else {
        text += 'm';
        text += std::to_string(i);
      }
      text += "\":";
      text += std::to_string(i);
    }
    CJsonValue big = CJsonValue::Parse((text + "}").c_str());
    ASSERT_EQ(big.Size(), members);
    EXPECT_EQ(big.GetMember("dup").AsInt64(-1), 3) << members;
  }
}

TEST(JsonDocumentTest, KeysWithNulBytesAndEmptyKeys) {
  CJsonValue root = CJsonValue::Parse("{\"a\\u0000b\":1,\"a\":2,\"\":3}");
  CJsonValue key;
  CJsonString withNul;
  withNul.InitFromCString("a\0b", 3);
  key.InitFromString(withNul);
  EXPECT_EQ(root.GetMember(key).AsInt64(0), 1);
  EXPECT_EQ(root.GetMember("a").AsInt64(0), 2);
  // The empty key is stored and found like any other.
  EXPECT_EQ(root.GetMember("").AsInt64(0), 3);
  // Only strings can be keys.
  CJsonValue number = CJsonValue::Parse("2");
  // A number handle used as a key gives undefined rather than being converted to text.
  EXPECT_TRUE(root.GetMember(number).IsUndefined());
  EXPECT_TRUE(CJsonValue::Parse("[1]").GetMember("a").IsUndefined());
}

TEST(JsonDocumentTest, Conversions) {
  CJsonValue doc = CJsonValue::Parse(
      "[4294967295, 4294967296, -2147483648, -2147483649, true, false, 1.5, \"12\", \"12x\","
      " \"\", \"2.5\", null, {}, -5, \"-7\", 0.0]");
  ASSERT_TRUE(doc.IsArray());
  enum { kU32Max, kU32Over, kI32Min, kI32Under, kTrue, kFalse, kDouble, kText12, kText12x,
         kEmpty, kText25, kNull, kObject, kMinus5, kTextMinus7, kZero };
  struct Case {
    int index;
    int32_t asInt32;
    int64_t asInt64;
    double asDouble;
    bool asBool;
    const char* asString;
  };
  // 99 marks a failed conversion: 4294967295 wraps to -1 in 32 bits, while 4294967296 and
  // -2147483649 lie outside 32 bits and give 99; only numbers and booleans convert to true, and
  // only when nonzero.
  const Case cases[] = {
      {kU32Max, -1, 4294967295LL, 4294967295.0, true, "4294967295"},  // low 32 bits
      {kU32Over, 99, 4294967296LL, 4294967296.0, true, "4294967296"},  // past both ranges
      {kI32Min, INT32_MIN, INT32_MIN, -2147483648.0, true, "-2147483648"},
      {kI32Under, 99, -2147483649LL, -2147483649.0, true, "-2147483649"},
      {kTrue, 1, 1, 1.0, true, "1"},
      {kFalse, 0, 0, 0.0, false, "0"},
      {kDouble, 99, 99, 1.5, true, "1.500000"},  // doubles are no integers
      {kText12, 12, 12, 12.0, false, "12"},      // strings are no booleans
      {kText12x, 99, 99, 99.0, false, "12x"},    // not consumed entirely
      {kEmpty, 99, 99, 99.0, false, ""},
      {kText25, 99, 99, 2.5, false, "2.5"},
      {kNull, 99, 99, 99.0, false, "dflt"},
      {kObject, 99, 99, 99.0, false, "dflt"},
      {kMinus5, -5, -5, -5.0, true, "-5"},
      {kTextMinus7, -7, -7, -7.0, false, "-7"},
      {kZero, 99, 99, 0.0, false, "0.000000"},
  };
  for (const Case& c : cases) {
    CJsonValue v = doc.At(static_cast<uint32_t>(c.index));
    SCOPED_TRACE(c.index);
    EXPECT_EQ(v.AsInt32(99), c.asInt32);
    EXPECT_EQ(v.AsInt64(99), c.asInt64);
    EXPECT_EQ(v.AsDouble(99.0), c.asDouble);
    EXPECT_EQ(v.AsBool(false), c.asBool);
    // Doubles are formatted with six decimals, so 1.5 becomes "1.500000", while null and objects
    // give the default.
    EXPECT_EQ(Narrow(v.AsString("dflt")), c.asString);
    CJsonString wide = v.AsWideString(L"dflt");
    // Widens the expected text one char at a time, which is exact for these ASCII strings.
    std::wstring expectedWide(c.asString, c.asString + std::strlen(c.asString));
    EXPECT_EQ(std::wstring(wide.WStr(L"?")), expectedWide);
  }
  // A string reaching past 32 bits gives its low 32 bits without a range check.
  EXPECT_EQ(CJsonValue::Parse("\"4294967297\"").AsInt32(99), 1);
  CJsonValue undefined;
  // A default-constructed handle is undefined, and every conversion returns its default.
  EXPECT_EQ(undefined.AsInt64(7), 7);
  EXPECT_STREQ(undefined.AsString("d").CStr(nullptr), "d");
}

TEST(JsonDocumentTest, InlineHandles) {
  CJsonValue text;
  // InitFromCString makes a string handle with no tape behind it; conversions still parse its
  // text, so "42" reads as 42.
  text.InitFromCString("42");
  EXPECT_TRUE(text.IsString());
  EXPECT_FALSE(text.IsUndefined());
  EXPECT_EQ(text.AsInt64(0), 42);

  CJsonString wide;
  wide.InitFromWideCString(L"2.5");
  CJsonValue wideValue;
  wideValue.InitFromString(wide);
  EXPECT_TRUE(wideValue.IsWide());
  EXPECT_EQ(wideValue.AsDouble(0), 2.5);
  EXPECT_EQ(Narrow(wideValue.AsString("")), "2.5");

  CJsonValue array = CJsonValue::Parse("[10,20]");
  // KeyAt on an array gives the member's index as an integer handle, and undefined past the end.
  CJsonValue index = array.KeyAt(0);
  EXPECT_TRUE(index.IsInteger());
  EXPECT_FALSE(index.IsUndefined());
  EXPECT_EQ(index.AsInt64(-1), 0);
  EXPECT_EQ(array.KeyAt(1).AsInt64(-1), 1);
  EXPECT_TRUE(array.KeyAt(2).IsUndefined());
  EXPECT_TRUE(array.At(2).IsUndefined());
  // At and Size on a scalar give undefined and 0 rather than failing.
  EXPECT_TRUE(CJsonValue::Parse("5").At(0).IsUndefined());
  EXPECT_EQ(CJsonValue::Parse("5").Size(), 0u);

  CJsonValue empty;
  empty.InitEmpty();
  // InitEmpty leaves the handle undefined, which is not the same as JSON null.
  EXPECT_TRUE(empty.IsUndefined());
  EXPECT_FALSE(empty.IsNull());
}

TEST(JsonDocumentTest, KeysAndStringsKeepTheTapeAlive) {
  CJsonString key;
  CJsonString value;
  CJsonValue keyHandle;
  {
    CJsonValue root = CJsonValue::Parse("{\"name\":\"text\"}");
    // The handles and strings are copied while root is alive; after the scope only these copies
    // can keep the tape alive.
    keyHandle = root.KeyAt(0);
    key = keyHandle.AsString("");
    value = root.At(0).AsString("");
  }
  // Every tape handle is gone; ASan would see a use after free here.
  EXPECT_EQ(Narrow(key), "name");
  EXPECT_EQ(Narrow(value), "text");
  EXPECT_EQ(Narrow(keyHandle.AsString("")), "name");
}

TEST(JsonDocumentTest, Iteration) {
  CJsonValue root = CJsonValue::Parse("{\"a\":1,\"b\":[true,null],\"c\":{}}");
  std::vector<std::string> keys;
  CJsonMemberIterator it;
  CJsonMemberIterator end;
  end.InitEnd();
  // The loop stops at a member equal to the InitEnd iterator; once the iterator is past the last
  // member, Key gives no string.
  for (it.Begin(root); it.NotEqual(end); it.Next()) keys.push_back(Narrow(it.Key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Narrow(it.Key()), "<none>");

  std::vector<bool> nulls;
  // Arrays iterate too, with AtEnd as the stop test; their members have no key.
  for (it.Begin(root.GetMember("b")); !it.AtEnd(); it.Next()) {
    nulls.push_back(it.Value().IsNull());
    EXPECT_EQ(Narrow(it.Key()), "<none>");
  }
  EXPECT_EQ(nulls, (std::vector<bool>{false, true}));

  CJsonMemberIterator emptyObject;
  emptyObject.Begin(root.GetMember("c"));
  EXPECT_TRUE(emptyObject.AtEnd());
  CJsonMemberIterator scalar;
  scalar.Begin(root.GetMember("a"));
  EXPECT_TRUE(scalar.AtEnd());
  // Ends of different documents are equal; live positions of different ones are not.
  CJsonMemberIterator other;
  other.Begin(CJsonValue::Parse("[]"));
  // Two ended iterators compare equal even when they come from different documents.
  EXPECT_FALSE(emptyObject.NotEqual(other));
  CJsonMemberIterator first;
  CJsonMemberIterator firstAgain;
  first.Begin(root);
  firstAgain.Begin(root);
  EXPECT_FALSE(first.NotEqual(firstAgain));
  EXPECT_TRUE(first.NotEqual(end));
  other.Begin(CJsonValue::Parse("{\"a\":1,\"b\":[true,null],\"c\":{}}"));
  // The same text parsed again gives a separate tape, so the first positions differ; equality
  // needs the same document and the same position.
  EXPECT_TRUE(first.NotEqual(other));
}

// Builds de_DE.UTF-8 into the build folder once (it is not installed on
// every machine) and points the C library at it.
bool UseGermanNumericLocale() {
  // An installed locale is used directly, with nothing built.
  if (setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
  std::filesystem::path dir = std::filesystem::absolute("locale");
  std::filesystem::path made = dir / "de_DE.UTF-8";
  // Builds only when no earlier run left LC_NUMERIC; a non-zero localedef exit is tolerated when
  // the files were still written.
  if (!std::filesystem::exists(made / "LC_NUMERIC")) {
    std::filesystem::create_directories(dir);
    std::string command = "localedef -i de_DE -f UTF-8 '" + made.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(made / "LC_NUMERIC")) {
      return false;
    }
  }
  // LOCPATH makes the C library's setlocale look for locales in the build folder.
  setenv("LOCPATH", dir.c_str(), 1);
  return setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(JsonDocumentTest, NumbersIgnoreTheProcessLocale) {
  if (!UseGermanNumericLocale()) GTEST_SKIP() << "de_DE.UTF-8 cannot be made on this machine";
  // A comma decimal point means any parsing or formatting that followed the process locale would
  // fail below.
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  CJsonValue doc = CJsonValue::Parse("[\"2.5\", 2.5, 1.5]");
  EXPECT_EQ(doc.At(0).AsDouble(0), 2.5);
  EXPECT_EQ(doc.At(1).AsDouble(0), 2.5);
  // Formatting keeps the point too, not the locale's comma.
  EXPECT_EQ(Narrow(doc.At(2).AsString("")), "1.500000");
  CJsonString wide;
  wide.InitFromWideCString(L"2.5");
  CJsonValue wideValue;
  wideValue.InitFromString(wide);
  EXPECT_EQ(wideValue.AsDouble(0), 2.5);
  // Restores the C locale so later tests in the same process see the default.
  setlocale(LC_ALL, "C");
}

}  // namespace
