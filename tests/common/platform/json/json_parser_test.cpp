// Tests of the JSON parser: accepted and refused texts, limits, sharing, markers and hostile input.
#include "common/platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/platform/text/buffer.h"
#include "common/platform/json/json_document.h"
#include "common/platform/json/json_writer.h"

namespace {

std::vector<uint8_t> TapeBytes(const CJsonValue& v) {
  const CBuffer& tape = *v.Document();
  return std::vector<uint8_t>(tape.Data(), tape.Data() + tape.Length());
}

std::string Bytes(const CJsonValue& v) {
  CJsonString s = v.AsString("<not a string>");
  auto [n, p] = s.NarrowLength();
  return std::string(p, static_cast<size_t>(n));
}

// Text of a value with all its levels (JsonValueToString stops at two).
std::string Dump(const CJsonValue& v) {
  CJsonWriter writer;
  if (writer.WriteValue(v, nullptr, 1000, 0) == 0) return "<nothing>";
  return writer.Text();
}

TEST(JsonParserTest, RefusedTexts) {
  const std::string cases[] = {
      "",                 // nothing at all
      "   ",              // only whitespace
      "[1,]",             // trailing comma in an array
      "{\"a\":1,}",       // trailing comma in an object
      "{a:1}",            // unquoted key
      "{1:1}",            // key that is no string
      "[1 2]",            // missing comma
      "{\"a\" 1}",        // missing colon
      "[1,2",             // unclosed array
      "{\"a\":1",         // unclosed object
      "[1}",              // wrong closing bracket
      "/* c */ 1",        // comment before the value
      "[1, // c\n2]",     // comment inside
      "\xEF\xBB\xBF{}",   // byte-order mark
      "\v1",              // vertical tab is no whitespace
      "\"abc",            // unterminated string
      "\"a\\x\"",         // unknown escape
      "\"a\\u\"",         // \u without a digit
      "\"a\\",            // backslash at the end
      std::string("\"a\0b\"", 5),  // NUL inside a string
      "+1",               // leading plus sign
      ".5",               // leading decimal point
      "-",                // sign without digits
      "-a",               // sign without digits
      "NaN",              // not a number literal
      "Infinity",         // nor this
      "1e999",            // overflows a double
      "-1e999",           // overflows a double
      "1e-400",           // underflows a double
      "tru",              // cut literal
      "nul",              // cut literal
      "True",             // literals are lower case
      "'a'",              // single quotes
      "\xFF",             // byte that starts nothing
      "[\xC3\xA9]",       // raw UTF-8 where a value must be
      "{\"a\":1,\xC3}",   // invalid UTF-8 where a key must be
  };
  for (const std::string& text : cases) {
    CJsonValue v = CJsonValue::Parse(text.data(), text.size());
    EXPECT_TRUE(v.IsUndefined()) << "accepted: " << text;
    EXPECT_EQ(v.Document(), nullptr);
  }
}

TEST(JsonParserTest, AcceptedTexts) {
  struct Case {
    std::string text;
    std::string dump;  // full text written back
  };
  const Case cases[] = {
      {"{} word", "{}"},                         // text after the root is not examined
      {"[1] xyz", "[1]"},
      {" \t\r\n[ 1 , 2 ] ", "[1,2]"},
      {"1e", "1"},                                // strtod takes "1", the e is left
      {"1.", "1"},
      {"-0", "0"},
      {"007", "7"},                               // leading zeros are allowed
      {"12345678901234567890", "1.2345678901234567e+19"},  // 20 digits: a double
      {"-9223372036854775808", "-9223372036854775808"},  // the integer minimum
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9.2233720368547758e+18"},
      {"1.5e3", "1500"},
      {"2E-2", "0.02"},
      {"truefalse", "true"},                      // literals need no delimiter
      {"[true,false,null]", "[true,false,null]"},
      {"{\"a\":{\"b\":[{}]}}", "{\"a\":{\"b\":[{}]}}"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\x01\x7f\xff\"", "\"\\u0001\x7f\xff\""},   // raw bytes are copied unchanged
  };
  for (const Case& c : cases) {
    CJsonValue v = CJsonValue::Parse(c.text.data(), c.text.size());
    ASSERT_FALSE(v.IsUndefined()) << c.text;
    EXPECT_EQ(Dump(v), c.dump) << c.text;
  }
  EXPECT_TRUE(CJsonValue::Parse("12345678901234567890").IsDouble());
  EXPECT_TRUE(CJsonValue::Parse("-9223372036854775808").IsInteger());
  EXPECT_EQ(CJsonValue::Parse("-9223372036854775808").AsInt64(0), INT64_MIN);
  EXPECT_TRUE(CJsonValue::Parse("1e").IsDouble());
  EXPECT_TRUE(CJsonValue::Parse("-0").IsInteger());
}

TEST(JsonParserTest, StringEscapes) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\u41\"", "A"},                       // short escape
      {"\"\\u41g\"", "Ag"},                     // stops at the first non-digit
      {"\"\\u 4 1\"", "A"},                     // whitespace before digits is skipped
      {"\"\\u00411\"", "A1"},                   // at most four digits
      {"\"\\u0000\"", std::string(1, '\0')},    // one NUL byte
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},  // halves are not paired
  };
  for (const Case& c : cases) {
    CJsonValue v = CJsonValue::Parse(c.text);
    ASSERT_TRUE(v.IsString()) << c.text;
    EXPECT_EQ(Bytes(v), c.bytes) << c.text;
  }
  // The length field counts the NUL of \u0000, the terminator follows it.
  std::vector<uint8_t> tape = TapeBytes(CJsonValue::Parse("\"\\u0000\""));
  EXPECT_EQ(std::vector<uint8_t>(tape.begin() + 8, tape.begin() + 15),
            (std::vector<uint8_t>{3, 1, 0, 0, 0, 0, 0}));
}

TEST(JsonParserTest, DepthLimit) {
  struct Case {
    const char* text;
    uint32_t limit;
    bool accepted;
  };
  const Case cases[] = {
      {"[1]", 1, true},       {"[[1]]", 1, false},   {"{\"a\":[]}", 1, false},
      {"{\"a\":1}", 1, true}, {"[]", 0, false},      {"{}", 0, false},
      {"5", 0, true},         {"[[[]]]", 3, true},   {"[[[[]]]]", 3, false},
  };
  for (const Case& c : cases) {
    CJsonValue v = CJsonValue::Parse(c.text, 0, 0, c.limit);
    EXPECT_EQ(!v.IsUndefined(), c.accepted) << c.text << " limit " << c.limit;
  }
}

TEST(JsonParserTest, DeepNestingIsRefusedOrParsedWithoutStackGrowth) {
  const size_t levels = 100000;
  std::string arrays = std::string(levels, '[') + std::string(levels, ']');
  std::string objects;
  for (size_t i = 0; i < levels; ++i) objects += "{\"a\":";
  objects += "1" + std::string(levels, '}');
  std::string unclosed(levels, '[');
  for (const std::string* text : {&arrays, &objects, &unclosed}) {
    EXPECT_TRUE(CJsonValue::Parse(text->c_str()).IsUndefined());
  }
  // Even a caller that allows the depth gets no stack overflow.
  CJsonValue deep = CJsonValue::Parse(arrays.c_str(), 0, 0, levels);
  ASSERT_TRUE(deep.IsArray());
  EXPECT_TRUE(CJsonValue::Parse(arrays.c_str(), 0, 0, levels - 1).IsUndefined());
  CJsonValue deepObjects = CJsonValue::Parse(objects.c_str(), 0, 0, levels);
  ASSERT_TRUE(deepObjects.IsObject());
}

TEST(JsonNestingWithin, CountsOnlyContainersOutsideStrings) {
  struct Case {
    std::string text;
    uint32_t limit;
    bool within;
  };
  const Case cases[] = {
      {"[1]", 1, true},
      {"[[1]]", 1, false},
      {"{\"a\":[]}", 1, false},
      {"[]", 0, false},
      {"5", 0, true},
      {"[[[]]]", 3, true},
      {"[[[[]]]]", 3, false},
      {"[[],[],[]]", 2, true},                   // siblings do not add up
      {"[\"[[[[\"]", 1, true},                   // brackets inside a string
      {"[\"\\\"[[[\"]", 1, true},                // an escaped quote does not end the string
      {"[\"\\\\\",[[[]]]]", 2, false},          // an escaped backslash does: the rest counts
      {"]]]][[", 2, true},                       // closers without openers go below nothing
      {"]]]][[[", 2, false},
      {std::string(100000, '['), 500, false},    // unclosed, past the limit
      {std::string(500, '[') + std::string(500, ']'), 500, true},
      {std::string(501, '[') + std::string(501, ']'), 500, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNestingWithin(c.text.data(), c.text.size(), c.limit), c.within) << c.text.substr(0, 40);
    // For JSON text the answer is the parser's own depth decision.
    const CJsonValue parsed = CJsonValue::Parse(c.text.data(), c.text.size(), 0, c.limit);
    if (!CJsonValue::Parse(c.text.data(), c.text.size(), 0, 100001).IsUndefined()) {
      EXPECT_EQ(!parsed.IsUndefined(), c.within) << c.text.substr(0, 40);
    }
  }
  // Only the given length is looked at.
  EXPECT_TRUE(JsonNestingWithin("[[[[", 2, 2));
  EXPECT_TRUE(JsonNestingWithin(nullptr, 0, 0));
}

TEST(JsonParserTest, EveryCutOfAGoodTextIsRefused) {
  // Each prefix ends inside a value, so none of them may parse.
  const std::string text =
      "{\"name\":\"x\\u00e9\\n\",\"list\":[1,-2.5e3,true,false,null,{\"k\":[]}],\"n\":-12}";
  ASSERT_FALSE(CJsonValue::Parse(text.c_str()).IsUndefined());
  for (size_t cut = 1; cut < text.size(); ++cut) {
    // A heap copy of exactly the cut length, so that ASan sees any read past it.
    std::vector<char> prefix(text.begin(), text.begin() + static_cast<long>(cut));
    CJsonValue v = CJsonValue::Parse(prefix.data(), prefix.size());
    EXPECT_TRUE(v.IsUndefined()) << "cut at " << cut;
  }
}

TEST(JsonParserTest, InvalidUtf8InsideStringsIsKeptButDoesNotConvert) {
  // Kept on purpose, not refused: documents that stored files and peers carry
  // may hold such bytes. String bytes are not checked: they reach the tape as
  // they stand, and the wide conversion falls back to the default instead of
  // failing hard.
  const std::string text = "[\"\xC3\x28\", \"\xC0\xAF\", \"\xED\xA0\x80\", \"\xFF\"]";
  CJsonValue v = CJsonValue::Parse(text.c_str());
  ASSERT_TRUE(v.IsArray());
  EXPECT_EQ(Bytes(v.At(0)), "\xC3\x28");
  EXPECT_EQ(Bytes(v.At(3)), "\xFF");
  for (uint32_t i = 0; i < v.Size(); ++i) {
    CJsonString s = v.At(i).AsWideString(L"bad");
    EXPECT_STREQ(s.WStr(L"bad"), L"bad") << i;
  }
}

TEST(JsonParserTest, EqualRecordsShareOneCopyWhenAsked) {
  const char* text = "[{\"k\":\"v\"},{\"k\":\"v\"},\"v\",[1,2],[1,2]]";
  CJsonValue plain = CJsonValue::Parse(text);
  CJsonValue shared = CJsonValue::Parse(text, 0, 1);
  ASSERT_TRUE(shared.IsArray());
  EXPECT_LT(TapeBytes(shared).size(), TapeBytes(plain).size());
  EXPECT_EQ(Dump(shared), Dump(plain));
  EXPECT_EQ(shared.At(0).Position(), shared.At(1).Position());
  EXPECT_EQ(shared.At(3).Position(), shared.At(4).Position());
  EXPECT_NE(plain.At(0).Position(), plain.At(1).Position());
  EXPECT_EQ(shared.At(0).GetMember("k").Position(), shared.At(2).Position());
}

TEST(JsonParserTest, MarkersEveryTenThousandBytes) {
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  CJsonValue v = CJsonValue::Parse((text + "]").c_str());
  ASSERT_TRUE(v.IsArray());
  std::vector<uint8_t> tape = TapeBytes(v);
  // Walk the records of the elements: every gap between them is a marker
  // placed when the tape passed the previous marker by more than 10,000 bytes.
  uint32_t lastMarker = 0;
  size_t markers = 0;
  size_t at = 8;
  for (uint32_t i = 0; i < v.Size(); ++i) {
    uint32_t element = v.At(i).Position();
    while (at < element) {
      ASSERT_EQ(tape[at], 0xff) << at;
      uint32_t self = tape[at + 1] | tape[at + 2] << 8 | tape[at + 3] << 16 | tape[at + 4] << 24;
      ASSERT_EQ(self, at);
      ASSERT_GT(self, lastMarker + 10000u);
      ASSERT_LE(self, lastMarker + 10000u + 12u);  // one string record past the threshold
      lastMarker = self;
      at += 5;
      ++markers;
    }
    ASSERT_EQ(at, element);
    at += 5 + tape[at + 1] + 1;
  }
  EXPECT_GE(markers, 2u);
  EXPECT_EQ(tape[tape.size() - 5], 0xff);
}

TEST(JsonParserTest, StringHookRewritesValuesOnly) {
  std::vector<std::string> seen;
  JsonStringHook hook = [&seen](char* text, uint32_t length, uint8_t* tape, uint32_t offset) {
    seen.emplace_back(text, length);
    EXPECT_EQ(reinterpret_cast<char*>(tape + offset + 5), text);
    return length > 2 ? 2u : length;  // keep two bytes
  };
  CJsonValue v = CJsonValue::Parse("{\"key\":\"value\",\"k2\":[\"ab\",\"xyz\"]}", 0, 0, 500, hook);
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(seen, (std::vector<std::string>{"value", "ab", "xyz"}));
  EXPECT_EQ(Dump(v), "{\"key\":\"va\",\"k2\":[\"ab\",\"xy\"]}");
  EXPECT_STREQ(v.GetMember("key").AsString("").CStr(""), "va");
}

// Inputs kept from fuzzing and hand-made hostile texts: each file's name says
// whether it must parse ("accept-") or be refused ("refuse-"); none may crash.
TEST(JsonParserTest, RegressionInputs) {
  // The build passes the folder in: compiler-cache builds give __FILE__ relative to the build folder.
  std::filesystem::path dir = SKERRY_JSON_TEST_DATA_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) continue;
    CJsonValue v = CJsonValue::Parse(bytes.data(), bytes.size());
    if (name.rfind("accept-", 0) == 0) {
      EXPECT_FALSE(v.IsUndefined()) << name;
      (void)JsonValueToString(v);
    } else {
      EXPECT_TRUE(v.IsUndefined()) << name;
    }
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
