// Version texts: CVersion::Parse and the version conditions of the product-filter file.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "skerry/repository/selection/filter_version.h"
#include "skerry/repository/selection/version.h"

namespace {

using Skerry::CFilterVersion;
using Skerry::CVersion;

enum class Outcome { kValue, kRuntime, kInvalidArgument, kOutOfRange };

// Runs `body` and describes what it threw, so tables can compare exception
// kinds and texts in one line.
template <typename Body>
std::pair<Outcome, std::string> Catch(Body body) {
  try {
    return {Outcome::kValue, body()};
  } catch (const std::invalid_argument& e) {
    return {Outcome::kInvalidArgument, e.what()};
  } catch (const std::out_of_range& e) {
    return {Outcome::kOutOfRange, e.what()};
  } catch (const std::runtime_error& e) {
    return {Outcome::kRuntime, e.what()};
  }
}

TEST(VersionParse, TextsAndTheirVersionsOrErrors) {
  const struct {
    const char* text;
    Outcome outcome;
    const char* result;  // the printed version, or the error text
  } cases[] = {
      {"1.2.3.4", Outcome::kValue, "1.2.3.4"},
      {"1.2", Outcome::kValue, "1.2.0.0"},
      {"7", Outcome::kValue, "7.0.0.0"},
      {"", Outcome::kValue, "0.0.0.0"},
      {"1.2x", Outcome::kValue, "1.2.0.0"},            // read as std::stol reads: digits up to the x
      {" 3.010", Outcome::kValue, "3.10.0.0"},         // leading blank skipped, leading zero dropped
      {"65535.0.0.65535", Outcome::kValue, "65535.0.0.65535"},
      {"1.-0", Outcome::kValue, "1.0.0.0"},            // minus zero is zero
      {"1.2.3.4.5", Outcome::kRuntime,
       "FilterVersion: Maximum number of version parts is 4, detected: 5 in 1.2.3.4.5"},
      {"1.2.3.4.", Outcome::kRuntime,                  // a trailing dot makes a fifth, empty part
       "FilterVersion: Maximum number of version parts is 4, detected: 5 in 1.2.3.4."},
      {"1.65536", Outcome::kRuntime,
       "FilterVersion: Version 65536 is greater than 65535 which is maximum limit"},
      {"-1.0", Outcome::kRuntime,
       "FilterVersion: Version -1 is lower than 0 which is minimum limit"},
      {"1.-65535", Outcome::kRuntime,                  // would wrap to 1.1 if the low bits were kept
       "FilterVersion: Version -65535 is lower than 0 which is minimum limit"},
      {"1..2", Outcome::kInvalidArgument, "stol"},     // empty part
      {"a.b", Outcome::kInvalidArgument, "stol"},      // no digits
      {".1", Outcome::kInvalidArgument, "stol"},       // empty first part
      {"1.99999999999999999999", Outcome::kOutOfRange, "stol"},
  };
  for (const auto& c : cases) {
    const auto [outcome, result] = Catch([&] { return CVersion::Parse(c.text).ToString(); });
    EXPECT_EQ(outcome, c.outcome) << '"' << c.text << '"';
    EXPECT_EQ(result, c.result) << '"' << c.text << '"';
  }
}

TEST(VersionParse, PartsCompareAsNumbers) {
  EXPECT_EQ(CVersion::Parse("1.2.3.4"), CVersion(1, 2, 3, 4));
  EXPECT_LT(CVersion::Parse("1.9"), CVersion::Parse("1.10"));
  EXPECT_LT(CVersion::Parse("1.65535.65535.65535"), CVersion::Parse("2"));
}

TEST(FilterVersion, ConditionsAndTheVersionsTheyAdmit) {
  const struct {
    const char* filter;
    const char* version;
    bool matches;
  } cases[] = {
      {">=7.0", "7.0.0.0", true},      {">=7.0", "8.0.0.0", true},
      {">=7.0", "6.9.9.9", false},     {"<7.0", "6.9.0.0", true},
      {"<7.0", "7.0.0.0", false},      {"=7.1.0.5", "7.1.0.5", true},
      {"=7.1.0.5", "7.1.0.6", false},  {">7.1", "7.1.0.1", true},
      {">7.1", "7.1.0.0", false},      {"<=7.1", "7.1.0.0", true},
      {"<=7.1", "7.1.0.1", false},
      {"7.0 - 8.0", "7.0.0.0", true},  {"7.0 - 8.0", "8.0.0.0", true},
      {"7.0 - 8.0", "8.0.0.1", false}, {"7.0 - 8.0", "6.65535", false},
      {"8.0 - 8.0", "8.0.0.0", true},  {"8.0 - 8.0", "8.0.0.1", false},
      {"8.0 - 8.0", "7.9", false},
      // A product without a version passes every condition.
      {"<1.0", "0.0.0.0", true},       {"=5.5", "0.0.0.0", true},
      {"8.0 - 9.0", "0.0.0.0", true},
      // The empty condition admits everything.
      {"", "0.0.0.1", true},           {"", "65535.65535.65535.65535", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CFilterVersion(c.filter).Matches(CVersion::Parse(c.version)), c.matches)
        << c.filter << " on " << c.version;
}

TEST(FilterVersion, BadConditionTexts) {
  const std::string format = "FilterVersion: filter version has incorrect format.";
  const struct {
    const char* filter;
    std::string error;
  } cases[] = {
      {"7.0", format},        // no operator
      {">= 7.0", format},     // blank after the operator
      {"=>7.0", format},      // operator letters swapped
      {">7", format},         // one part
      {"7.0-8.0", format},    // range without blanks
      {"7.0 -8.0", format},
      {">=1.2.3.4.5", format},
      {">=7.0 ", format},     // the whole text must match
      {" >=7.0", format},
      {"==7.0", format},
      {"8.0 - 7.0",
       "Version range in variable 'version' is incorrect: Lower bound is greater than upper bound"},
      {">=70000.1", "FilterVersion: Version 70000 is greater than 65535 which is maximum limit"},
      {"1.0 - 1.70000",
       "FilterVersion: Version 70000 is greater than 65535 which is maximum limit"},
  };
  for (const auto& c : cases) {
    try {
      CFilterVersion filter(c.filter);
      ADD_FAILURE() << "accepted: " << c.filter;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.filter;
    }
  }
}

TEST(FilterVersion, CopiesKeepTheirCondition) {
  const CFilterVersion range("7.0 - 8.0");
  CFilterVersion copy = range;
  EXPECT_TRUE(copy.Matches(CVersion(7, 5, 0, 0)));
  EXPECT_FALSE(copy.Matches(CVersion(8, 1, 0, 0)));
  copy = CFilterVersion(">=9.0");
  EXPECT_TRUE(copy.Matches(CVersion(9, 0, 0, 0)));
  EXPECT_FALSE(range.Matches(CVersion(9, 0, 0, 0)));
}

}  // namespace
