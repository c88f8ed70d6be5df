// Tests of PackageCondition: variables, setters, JSON texts and their log lines.
#include "common/metadata/package_condition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform/json/json_writer.h"
#include "tests/support/fixtures/recording_logger.h"

namespace {

using test::RecordingLogger;
using Line = RecordingLogger::Line;

// Compact JSON text of a value, so stored values can be compared as strings.
std::string Json(const CJsonValue& v) { return JsonValueToString(v); }

// The one string a one-element array holds, exactly (length included).
std::string OnlyString(const CJsonValue& v) {
  EXPECT_TRUE(v.IsArray());
  EXPECT_EQ(v.Size(), 1u);
  // The fallback text only shows up if the element is not a string; the IsString check below then
  // fails.
  CJsonString s = v.At(0).AsString("<not a string>");
  // Length and pointer are taken together so embedded control bytes survive and the length is
  // checked exactly; a null pointer becomes an empty string.
  auto [n, p] = s.NarrowLength();
  EXPECT_TRUE(v.At(0).IsString());
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// Runs the same steps with and without a logger; both must store the same.
void FillStandardVariables(PackageCondition& c) {
  c.SetOsType("Linux");
  c.SetLanguage("en-US");
  // Null arguments are stored as a null element, not left out.
  c.SetPlatform(nullptr);
  c.SetBaseOrNull(nullptr);
  int64_t smallest = std::numeric_limits<int64_t>::min();
  // The smallest int64 checks that the full range survives storage and printing.
  c.SetInteger("app.code", &smallest);
  c.SetOsVersion(-42);
  c.SetDealId("d");
  c.SetOsEdition("server");
  c.SetOsPackageSystem("deb");
  c.SetOsBits("64");
  c.SetAppVersion(7);
  c.SetBase(3);
}

TEST(PackageConditionTest, SettersStoreOneElementArraysUnderCaseFreeNames) {
  RecordingLogger logger;
  PackageCondition c(&logger);
  FillStandardVariables(c);

  // Names are looked up without regard to case, so "OS.TYPE" and "Os.Type" both find the variable
  // set as os.type.
  EXPECT_EQ(Json(c.GetValue("OS.TYPE")), R"(["Linux"])");
  EXPECT_TRUE(c.HasKey("Os.Type"));
  // The language is stored with its hyphen replaced by an underscore: "en-US" becomes "en_US".
  EXPECT_EQ(Json(c.GetValue("language")), R"(["en_US"])");
  EXPECT_EQ(Json(c.GetValue("platform")), "[null]");
  EXPECT_TRUE(c.GetValue("platform").At(0).IsNull());
  EXPECT_EQ(Json(c.GetValue("base")), "[3]");
  EXPECT_EQ(Json(c.GetValue("app.code")), "[-9223372036854775808]");
  EXPECT_EQ(c.GetValue("app.code").At(0).AsInt64(0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Json(c.GetValue("os.version")), "[-42]");
  EXPECT_EQ(Json(c.GetValue("deal_id")), R"(["d"])");
  EXPECT_EQ(Json(c.GetValue("os.edition")), R"(["server"])");
  EXPECT_EQ(Json(c.GetValue("os.package_system")), R"(["deb"])");
  EXPECT_EQ(Json(c.GetValue("os.bits")), R"(["64"])");
  EXPECT_EQ(Json(c.GetValue("app.version")), "[7]");
  // No prefix matching: "os" does not find "os.type".
  EXPECT_FALSE(c.HasKey("os"));
  EXPECT_TRUE(c.GetValue("missing").IsUndefined());

  // The base set last replaced the null one.
  c.SetBaseOrNull(nullptr);
  EXPECT_EQ(Json(c.GetValue("BASE")), "[null]");
  // The OrNull setters store the pointed-to number, or a null element when given nullptr.
  int64_t code = 5;
  c.SetAppCodeOrNull(&code);
  c.SetAppVersionOrNull(nullptr);
  c.SetOsVersionOrNull(&code);
  EXPECT_EQ(Json(c.GetValue("app.code")), "[5]");
  EXPECT_EQ(Json(c.GetValue("app.version")), "[null]");
  EXPECT_EQ(Json(c.GetValue("os.version")), "[5]");

  // Without a logger the same steps store the same values.
  PackageCondition quiet(nullptr);
  FillStandardVariables(quiet);
  for (const char* name : {"os.type", "language", "platform", "base", "app.code", "os.version",
                           "deal_id", "os.edition", "os.package_system", "os.bits",
                           "app.version"}) {
    // A fresh logged condition for each name compares every variable against one filled the same
    // way without a logger.
    PackageCondition logged(&logger);
    FillStandardVariables(logged);
    EXPECT_EQ(Json(quiet.GetValue(name)), Json(logged.GetValue(name))) << name;
  }
}

TEST(PackageConditionTest, TextsAreStoredExactly) {
  // Quotes, backslashes, control bytes, UTF-8, the empty string and texts that look like JSON must
  // all come back as the single string element, unchanged and with the same length.
  const std::string texts[] = {
      "a\"b",  "back\\slash", "\"],[\"x", "tab\tnew\nline\x01\x1f", "caf\xc3\xa9", "",
      "[1,2]", "null",
  };
  PackageCondition c(nullptr);
  for (const std::string& text : texts) {
    c.SetString("v", text.c_str());
    EXPECT_EQ(OnlyString(c.GetValue("v")), text) << text;
  }
}

// A differently cased AddKey replaces the value but keeps the stored name; the log still shows the
// name as it was passed.
TEST(PackageConditionTest, ReplacingKeepsTheFirstNameAndLogsEveryStep) {
  RecordingLogger logger;
  PackageCondition c(&logger);
  c.SetPlatform("x64");
  c.AddKey("PLATFORM", R"(["arm64"])");
  EXPECT_EQ(Json(c.GetValue("platform")), R"(["arm64"])");

  // Copies are independent; the copy's variable keeps the first name too.
  PackageCondition copy = c;
  copy.RemoveKey("Platform");
  // Removing a name that is not there still writes its log line.
  copy.RemoveKey("missing");
  EXPECT_FALSE(copy.HasKey("platform"));
  EXPECT_TRUE(c.HasKey("platform"));
  c.AddKey("platform", "[1]");
  EXPECT_EQ(Json(c.GetValue("platform")), "[1]");

  // Every line is at level 2 and repeats the name and value text exactly as passed; the copy's
  // removals go to the same logger.
  const std::vector<Line> expected = {
      {2, "PackageCondition: adding key = platform, value = [\"x64\"]\n"},
      {2, "PackageCondition: adding key = PLATFORM, value = [\"arm64\"]\n"},
      {2, "PackageCondition: removing key = Platform\n"},
      {2, "PackageCondition: removing key = missing\n"},
      {2, "PackageCondition: adding key = platform, value = [1]\n"},
  };
  EXPECT_EQ(logger.lines, expected);
}

// The names of the variables, in the condition's order.
std::vector<std::string> Names(const PackageCondition& c) {
  // Variables() yields names in the condition's order, used here to check ordering and spelling.
  std::vector<std::string> names;
  for (const auto& [name, value] : c.Variables()) names.push_back(name);
  return names;
}

TEST(PackageConditionTest, NamesKeepTheirFirstSpelling) {
  PackageCondition c(nullptr);
  c.SetPlatform("x64");
  c.AddKey("PLATFORM", R"(["arm64"])");
  c.AddKey("Os.Type", R"(["a"])");
  c.AddKey("OS.TYPE", R"(["b"])");
  c.AddKey("os.type", R"(["c"])");
  c.AddKey("B", "[1]");
  c.AddKey("a", "[2]");
  // The order ignores case: a, B, Os.Type, platform. A case-sensitive order would put "B" and
  // "Os.Type" before "a".
  EXPECT_EQ(Names(c), (std::vector<std::string>{"a", "B", "Os.Type", "platform"}));
  EXPECT_EQ(Json(c.GetValue("platform")), R"(["arm64"])");
  EXPECT_EQ(Json(c.GetValue("os.TYPE")), R"(["c"])");
  c.RemoveKey("OS.type");
  EXPECT_FALSE(c.HasKey("Os.Type"));
  EXPECT_EQ(Names(c), (std::vector<std::string>{"a", "B", "platform"}));
}

// Text that does not parse still replaces the old value; the key stays present with an undefined
// value. "[inf]" fails because inf is not JSON.
TEST(PackageConditionTest, BadValueTextStoresUndefined) {
  RecordingLogger logger;
  PackageCondition c(&logger);
  c.SetOsType("Linux");
  for (const char* text : {"[1", "", "[inf]", "x", "[\"a]"}) {
    c.AddKey("os.type", text);
    EXPECT_TRUE(c.HasKey("os.type")) << text;
    EXPECT_TRUE(c.GetValue("os.type").IsUndefined()) << text;
  }
  // 500 nested levels parse, 501 do not.
  c.AddKey("deep", (std::string(500, '[') + std::string(500, ']')).c_str());
  EXPECT_TRUE(c.GetValue("deep").IsArray());
  c.AddKey("deep", (std::string(501, '[') + std::string(501, ']')).c_str());
  EXPECT_TRUE(c.HasKey("deep"));
  EXPECT_TRUE(c.GetValue("deep").IsUndefined());
  // lines[0] is the SetOsType line; lines[1] is the first AddKey, whose raw text "[1" is logged as
  // passed.
  EXPECT_EQ(logger.lines[1], (Line{2, "PackageCondition: adding key = os.type, value = [1\n"}));
}

// Null names or values throw std::logic_error and leave the stored variables as they were.
TEST(PackageConditionTest, NullNameThrowsAndChangesNothing) {
  RecordingLogger logger;
  PackageCondition c(&logger);
  c.SetOsType("Linux");
  logger.lines.clear();
  EXPECT_THROW(c.AddKey(nullptr, "[1]"), std::logic_error);
  EXPECT_THROW(c.RemoveKey(nullptr), std::logic_error);
  EXPECT_THROW((void)c.HasKey(nullptr), std::logic_error);
  EXPECT_THROW((void)c.GetValue(nullptr), std::logic_error);
  EXPECT_THROW(c.SetString(nullptr, "x"), std::logic_error);
  EXPECT_THROW(c.AddKey("os.type", nullptr), std::logic_error);
  EXPECT_EQ(Json(c.GetValue("os.type")), R"(["Linux"])");
  // A null name is not stored under "" or "(null)"; those only appear in the log.
  EXPECT_FALSE(c.HasKey(""));
  EXPECT_FALSE(c.HasKey("(null)"));
  // AddKey and RemoveKey log their line before they refuse.
  ASSERT_EQ(logger.lines.size(), 4u);
  EXPECT_EQ(logger.lines[0].text, "PackageCondition: adding key = (null), value = [1]\n");
  EXPECT_EQ(logger.lines[1].text, "PackageCondition: removing key = (null)\n");
}

// DoubleToJson writes six fixed decimals, so 1e-7 becomes 0.000000 and 1e20 is written with all
// its digits; a null pointer gives "null".
TEST(PackageConditionTest, JsonTextsOfSingleValues) {
  double tenth = 0.1, tiny = 1e-7, half = 2.5, negative = -1.25, big = 1e20;
  EXPECT_EQ(PackageCondition::DoubleToJson(&tenth), "0.100000");
  EXPECT_EQ(PackageCondition::DoubleToJson(&tiny), "0.000000");
  EXPECT_EQ(PackageCondition::DoubleToJson(&half), "2.500000");
  EXPECT_EQ(PackageCondition::DoubleToJson(&negative), "-1.250000");
  EXPECT_EQ(PackageCondition::DoubleToJson(&big), "100000000000000000000.000000");
  EXPECT_EQ(PackageCondition::DoubleToJson(nullptr), "null");

  int64_t values[] = {0, -42, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()};
  const char* texts[] = {"0", "-42", "-9223372036854775808", "9223372036854775807"};
  // Integers are written in full across the whole int64 range.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(PackageCondition::IntegerToJson(&values[i]), texts[i]);
  EXPECT_EQ(PackageCondition::IntegerToJson(nullptr), "null");

  bool yes = true, no = false;
  EXPECT_EQ(PackageCondition::BoolToJson(&yes), "true");
  EXPECT_EQ(PackageCondition::BoolToJson(&no), "false");
  EXPECT_EQ(PackageCondition::BoolToJson(nullptr), "null");

  EXPECT_EQ(PackageCondition::StringToJson(nullptr), "null");
  EXPECT_EQ(PackageCondition::StringToJson("a\"b\\c\n\x01\x7f\xc3\xa9"),
            "\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"");
}

}  // namespace
