// ProductInfoListBuilder: member conversions, required members, unknown members and the "info" forms.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <sstream>
#include <stdexcept>

#include "skerry/repository/metadata/product_info_list_builder.h"

namespace {

using namespace Orm::Common::Repository;
using boost::property_tree::ptree;

// Tests ProductInfoListBuilder on property trees read by boost's read_json, which stores every
// value as text and keeps repeated keys. BuildProductInfo turns one object of string members into
// a CProductInfo, converting some members to numbers or flags and rejecting missing required ones.
// Build reads the top-level "info" array and builds one info per element, wrapping element
// failures with their position. Entry supplies all required members, and Captured sends an spdlog
// logger into a string so that messages about unknown members can be compared exactly.
ptree Json(const std::string& text) {
  std::istringstream in(text);
  ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Every required member, then `extra` (a JSON member list or empty).
std::string Entry(const std::string& extra = "") {
  // Thirteen required members, all given as strings, because read_json keeps every value as text.
  std::string entry =
      R"({"Version": "7.1", "VersionID": "70100", "Date": "20240102", "Hash": "ab", "Size": "10",)"
      R"( "Changelog": "log.html", "Eula": "eula.html", "Path": "pkg.deb", "DisplayName": "Agent",)"
      R"( "OSType": "linux", "OSNames": "Debian", "Language": "en_US", "Description": "d")";
  // Extra members follow the required ones, so a repeated name comes later in the tree.
  if (!extra.empty()) entry += ", " + extra;
  return entry + "}";
}

boost::shared_ptr<CProductInfo> Build(const std::string& entry,
                                      const ProductInfoListBuilder::Logger& logger = nullptr) {
  return ProductInfoListBuilder::BuildProductInfo(logger, Json(entry));
}

struct Captured {
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger;
  Captured() {
    // The sink writes into `text`, and "%l %v" gives the level name, a space, then the message,
    // e.g. "info ProductInfoListBuilder: ...".
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("builder-test", sink);
    // The logger level is set to debug, so its info-level messages are written.
    logger->set_level(spdlog::level::debug);
  }
};

TEST(ProductInfoListBuilderTest, RequiredMembersBecomeAttributesAndOptionalOnesStayEmpty) {
  // Version and VersionID stay text, while Date and Size are converted to int.
  const auto info = Build(Entry());
  EXPECT_EQ(info->Get<std::string>(Slot::Version), "7.1");
  EXPECT_EQ(info->Get<std::string>(Slot::VersionID), "70100");
  EXPECT_EQ(info->Get<int>(Slot::Date), 20240102);
  EXPECT_EQ(info->Get<int>(Slot::Size), 10);
  EXPECT_EQ(info->Get<std::string>(Slot::Path), "pkg.deb");
  EXPECT_EQ(info->Get<std::string>(Slot::Description), "d");
  // Optional members that are not given leave their slots empty, including the URL, ProductID and
  // SoftwareFamily slots.
  for (uint32_t slot : {Slot::Hash256, Slot::Severity, Slot::Legacy, Slot::SoftwareFamily,
                      Slot::ProductID, Slot::URL, Slot::EulaURL, Slot::ChangelogURL}) {
    EXPECT_FALSE(info->Has(slot)) << slot;
  }
}

// What each member text becomes: a value, no value, or a conversion failure.
TEST(ProductInfoListBuilderTest, MemberConversions) {
  struct Case {
    const char* member;
    const char* text;
    uint32_t slot;
    enum { Absent, Flag, Number, Text, Throws } expect;
    int number = 0;
    const char* textValue = "";
  };
  // Legacy takes "true" or "false" in any case and leaves the slot unset for other words or empty
  // text. SoftwareFamily "null" in any case is unset, but empty text is stored. Integers accept a
  // leading '+' and the full 32-bit range and throw bad_lexical_cast on blanks, empty text,
  // decimals, hex or overflow. The minimum is written as -2147483647 - 1 because 2147483648 is not
  // an int literal.
  const Case cases[] = {
      {"Legacy", "TRUE", Slot::Legacy, Case::Flag, 1},
      {"Legacy", "false", Slot::Legacy, Case::Flag, 0},
      {"Legacy", "fAlSe", Slot::Legacy, Case::Flag, 0},
      {"Legacy", "maybe", Slot::Legacy, Case::Absent},  // neither word: left out
      {"Legacy", "", Slot::Legacy, Case::Absent},
      {"SoftwareFamily", "Null", Slot::SoftwareFamily, Case::Absent},  // null in any case
      {"SoftwareFamily", "", Slot::SoftwareFamily, Case::Text, 0, ""},
      {"SoftwareFamily", "business", Slot::SoftwareFamily, Case::Text, 0, "business"},
      {"Date", "+5", Slot::Date, Case::Number, 5},
      {"Date", "-2147483648", Slot::Date, Case::Number, -2147483647 - 1},
      {"Size", "2147483647", Slot::Size, Case::Number, 2147483647},
      {"Severity", "3", Slot::Severity, Case::Number, 3},
      {"Date", "2147483648", Slot::Date, Case::Throws},  // past the 32-bit range
      {"Date", " 5", Slot::Date, Case::Throws},          // no blanks
      {"Size", "5 ", Slot::Size, Case::Throws},
      {"Size", "", Slot::Size, Case::Throws},
      {"Severity", "1.5", Slot::Severity, Case::Throws},
      {"Severity", "0x10", Slot::Severity, Case::Throws},
      {"Hash256", "cd", Slot::Hash256, Case::Text, 0, "cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = '" + c.text + "'");
    // The member under test is added after the required ones, e.g. Entry("\"Date\": \"+5\"").
    const std::string entry = Entry("\"" + std::string(c.member) + "\": \"" + c.text + "\"");
    if (c.expect == Case::Throws) {
      // A conversion failure escapes as boost::bad_lexical_cast, not wrapped in runtime_error.
      EXPECT_THROW(Build(entry), boost::bad_lexical_cast);
      continue;
    }
    const auto info = Build(entry);
    switch (c.expect) {
      case Case::Absent:
        EXPECT_FALSE(info->Has(c.slot));
        break;
      case Case::Flag:
        EXPECT_EQ(info->Get<bool>(c.slot), c.number != 0);
        break;
      case Case::Number:
        EXPECT_EQ(info->Get<int>(c.slot), c.number);
        break;
      case Case::Text:
        EXPECT_EQ(info->Get<std::string>(c.slot), c.textValue);
        break;
      case Case::Throws:
        break;
    }
  }
}

TEST(ProductInfoListBuilderTest, LaterMemberWinsAndAnUnknownWordKeepsAnEarlierFlag) {
  // Duplicate "Path": the later one wins. "Legacy" is "true" then "maybe": the unknown word leaves
  // the earlier true in place.
  const auto info = Build(Entry(R"("Path": "second.deb", "Legacy": "true", "Legacy": "maybe")"));
  EXPECT_EQ(info->Get<std::string>(Slot::Path), "second.deb");
  EXPECT_TRUE(info->Get<bool>(Slot::Legacy));
}

TEST(ProductInfoListBuilderTest, FirstMissingRequiredMemberIsReported) {
  // Without both "Version" and "Path", "Version" is named: it is checked first.
  EXPECT_THROW(
      {
        try {
          // Both "Version" and "Path" are missing here.
          Build(R"({"VersionID": "1", "Date": "1", "Hash": "h", "Size": "1", "Changelog": "c",)"
                R"( "Eula": "e", "DisplayName": "n", "OSType": "t", "OSNames": "o",)"
                R"( "Language": "l", "Description": "d"})");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Missing value for 'Version'");
          throw;
        }
      },
      std::runtime_error);
  std::string withoutPath = Entry();
  // Removes 19 characters: a space, "Path":, a space, "pkg.deb" with its quotes, and the comma.
  withoutPath.replace(withoutPath.find(R"( "Path": "pkg.deb",)"), 19, "");
  try {
    Build(withoutPath);
    ADD_FAILURE() << "an entry without Path was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing value for 'Path'");
  }
}

TEST(ProductInfoListBuilderTest, UnknownMembersAreLoggedOncePerOccurrence) {
  Captured log;
  // "Colour" appears twice and is logged twice; lowercase "version" is unknown too and does not
  // replace Version.
  const auto info = Build(Entry(R"("Colour": "red", "Colour": "blue", "version": "8")"), log.logger);
  EXPECT_EQ(log.text.str(),
            "info ProductInfoListBuilder: Skipping unknown key 'Colour'\n"
            "info ProductInfoListBuilder: Skipping unknown key 'Colour'\n"
            "info ProductInfoListBuilder: Skipping unknown key 'version'\n");
  EXPECT_EQ(info->Get<std::string>(Slot::Version), "7.1");  // names match case-sensitively
  // Without a logger the same entry builds silently.
  EXPECT_NO_THROW(Build(Entry(R"("Colour": "red")")));
}

TEST(ProductInfoListBuilderTest, ListKeepsEntryOrderAndNamesTheFailingPosition) {
  // Infos come back in array order.
  const auto list = ProductInfoListBuilder::Build(
      nullptr, Json(R"({"info": [)" + Entry(R"("Path": "0.deb")") + ", " +
                    Entry(R"("Path": "1.deb")") + "]}"));
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Get<std::string>(Slot::Path), "0.deb");
  EXPECT_EQ((*list)[1]->Get<std::string>(Slot::Path), "1.deb");

  EXPECT_TRUE(ProductInfoListBuilder::Build(nullptr, Json(R"({"info": []})"))->empty());
  // read_json stores an empty array and an empty object alike as a node with no children, so both
  // give an empty list.
  EXPECT_TRUE(ProductInfoListBuilder::Build(nullptr, Json(R"({"info": {}})"))->empty());

  // A bad integer is not wrapped in the position message.
  EXPECT_THROW(ProductInfoListBuilder::Build(
                   nullptr, Json(R"({"info": [)" + Entry(R"("Size": "big")") + "]}")),
               boost::bad_lexical_cast);
}

TEST(ProductInfoListBuilderTest, FailureTexts) {
  struct Case {
    std::string file;
    std::string message;
  };
  // A missing "info" key and a JSON null are reported separately. The string "NULL" is an unknown
  // value, unlike null. Element errors name a '#/info/<index>' position before the inner message.
  // A bare 7 has no members, so the first required member, Version, is reported.
  const Case cases[] = {
      {R"({"switch": null})", "Missing 'info' in top level object"},
      {R"({"info": null})", "Null 'info' in top level object"},
      {R"({"info": 5})", "Unknown value of '5' for 'info' in top level object"},
      {R"({"info": "NULL"})", "Unknown value of 'NULL' for 'info' in top level object"},
      {R"({"info": [)" + Entry() + R"(, {"Path": "p"}]})",
       "Error building CProductInfo from '#/info/1': Missing value for 'Version'"},
      {R"({"info": [7]})", "Error building CProductInfo from '#/info/0': Missing value for 'Version'"},
  };
  // Each file must throw runtime_error with exactly the expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      ProductInfoListBuilder::Build(nullptr, Json(c.file));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
