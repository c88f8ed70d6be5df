// Tests of the JSON writer: JsonValueToString, number and string forms, state bytes, pretty layout.
#include "common/platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Writes through JsonValueToString, which goes only two levels below the root.
std::string Compact(const char* text) { return JsonValueToString(CJsonValue::Parse(text)); }

TEST(JsonWriterTest, ValueToStringKeepsTwoLevels) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Scalars two levels down are still written, but a container at that level is left out entirely,
  // together with its key inside an object, so its parent may print as empty.
  const Case cases[] = {
      {"{\"a\":{\"b\":{\"c\":1}},\"d\":[1,[2]],\"e\":null}", "{\"a\":{},\"d\":[1],\"e\":null}"},
      {"[[[1]],[[2]],3]", "[[],[],3]"},      // innermost arrays left out
      {"[[[1]],5]", "[[],5]"},
      {"{\"x\":[[1]],\"y\":{\"z\":{}}}", "{\"x\":[],\"y\":{}}"},
      {"[{\"a\":[1]},2]", "[{},2]"},         // a too-deep member goes with its key
      {"null", "null"},
      {"true", "true"},
      {"-17", "-17"},
      {"\"\\t\"", "\"\\t\""},
      {"[null,null]", "[null,null]"},
      {"{\"a\":null,\"b\":null}", "{\"a\":null,\"b\":null}"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.text), c.written) << c.text;
  // An undefined value, whether default-made or from a failed parse, gives the empty string rather
  // than null.
  EXPECT_EQ(JsonValueToString(CJsonValue()), "");
  EXPECT_EQ(JsonValueToString(CJsonValue::Parse("{bad")), "");
}

TEST(JsonWriterTest, DoublesUseSeventeenDigits) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Doubles print with seventeen significant digits: 0.1 shows its binary rounding, whole values
  // lose the fraction, large and small values use exponent form, and negative zero keeps its sign.
  const Case cases[] = {
      {"0.1", "0.10000000000000001"}, {"3.0", "3"},          {"0.5", "0.5"},
      {"2.0", "2"},                   {"1e20", "1e+20"},     {"-0.0", "-0"},
      {"1.5e-7", "1.4999999999999999e-07"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.text), c.written) << c.text;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string bytes;
    std::string written;
  };
  const Case cases[] = {
      {"\"\\/\x1f", "\"\\\"\\\\/\\u001f\""},  // quote, backslash, slash, 0x1F
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01\x0b\x7f", "\"\\u0001\\u000b\x7f\""},  // DEL stays as it is
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},  // UTF-8 byte for byte
      {std::string("a\0b", 3), "\"a\\u0000b\""},  // explicit length: NUL escaped
  };
  for (const Case& c : cases) {
    CJsonWriter writer;
    writer.WriteString(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(writer.Text(), c.written);
  }
  CJsonWriter terminated;
  terminated.WriteString("ab\0cd");  // NUL-terminated: ends at the NUL
  terminated.WriteString(nullptr);
  // Outside a container the two strings are written back to back with no separator, and the null
  // pointer gives an empty string literal, not null.
  EXPECT_EQ(terminated.Text(), "\"ab\"\"\"");
}

TEST(JsonWriterTest, TapeStringsWithNulBytes) {
  // A value keeps its NUL; a key is cut at it.
  EXPECT_EQ(Compact("{\"k\\u0000ey\":\"v\\u0000al\"}"), "{\"k\":\"v\\u0000al\"}");
}

TEST(JsonWriterTest, PrettyKeyValueLayout) {
  // Passing true selects pretty output: each member goes on its own line, indented one space per
  // level, with no space after the colon.
  CJsonWriter writer(true);
  writer.BeginObject(nullptr);
  writer.WriteKeyValue("Name", "x");
  writer.WriteKeyValue("Version", std::string("1"));
  writer.EndObject();
  EXPECT_EQ(writer.Text(),
            "{\n"
            " \"Name\":\"x\",\n"
            " \"Version\":\"1\"\n"
            "}");

  CJsonWriter empty(true);
  // The key is ignored for the root, and an empty pretty object still puts its closing brace on a
  // new line.
  empty.BeginObject("ignored outside a container");
  empty.EndObject();
  EXPECT_EQ(empty.Text(), "{\n}");
}

TEST(JsonWriterTest, PrettyNestingArraysStayOnTheKeyLine) {
  // In pretty mode objects break lines but arrays stay on their key's line; keys given inside an
  // array are dropped, and WriteKeyValueOrNull writes null for an empty text.
  CJsonWriter writer(true);
  writer.BeginObject(nullptr);
  writer.BeginObject("os");
  writer.WriteKeyValue("name", "linux");
  writer.BeginArray("cpus");
  writer.WriteKeyValue("ignored in arrays", "a");
  // The length 1 limits the write to the first byte of "bc", giving "b".
  writer.WriteKeyValue(nullptr, 1, "bc");
  writer.EndArray();
  writer.EndObject();
  writer.WriteKeyValueOrNull("empty", "");
  writer.WriteKeyValueOrNull("full", "y");
  writer.EndObject();
  EXPECT_EQ(writer.Text(),
            "{\n"
            " \"os\":{\n"
            "  \"name\":\"linux\",\n"
            "  \"cpus\":[\"a\",\"b\"]\n"
            " },\n"
            " \"empty\":null,\n"
            " \"full\":\"y\"\n"
            "}");
}

TEST(JsonWriterTest, PrettyValueWalk) {
  CJsonWriter writer(true);
  // The value walk uses the same layout: an object inside an array opens on the array's line, its
  // members are indented one step further, and its closing brace goes on its own line before the
  // array closes.
  writer.WriteValue(CJsonValue::Parse("{\"a\":[1,{\"b\":null}],\"c\":{}}"), nullptr, 10, 0);
  EXPECT_EQ(writer.Text(),
            "{\n"
            " \"a\":[1,{\n"
            "   \"b\":null\n"
            "  }],\n"
            " \"c\":{\n"
            " }\n"
            "}");
}

TEST(JsonWriterTest, StateBytesAndErrors) {
  CJsonWriter writer;
  // Closing with nothing open throws std::length_error, both through Close and through EndObject.
  EXPECT_THROW(writer.Close(), std::length_error);
  EXPECT_THROW(writer.EndObject(), std::length_error);
  writer.BeginArray(nullptr);
  EXPECT_EQ(writer.WriteValue(CJsonValue(), nullptr, 2, 0), 0);  // undefined: nothing
  // Inside an array keys are dropped, so the empty text gives a bare null and the next call a bare
  // string.
  writer.WriteKeyValueOrNull("k", "");
  writer.WriteKeyValue("k", "v");
  // CloseAll closes every open container, here the single array.
  writer.CloseAll();
  EXPECT_EQ(writer.Text(), "[null,\"v\"]");
  // Text written into an object without a key gets the empty key.
  CJsonWriter keyless;
  keyless.BeginObject(nullptr);
  // A null key inside an object is written as the empty key.
  keyless.WriteValue(CJsonValue::Parse("1"), nullptr, 2, 0);
  keyless.WriteValue(CJsonValue::Parse("null"), "n", 2, 0);
  keyless.CloseAll();
  EXPECT_EQ(keyless.Text(), "{\"\":1,\"n\":null}");
}

}  // namespace
