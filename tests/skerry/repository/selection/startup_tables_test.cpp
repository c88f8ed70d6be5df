// The tables built before main: version patterns and operators, versions, key names, product texts, maker values.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string_view>

#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/conditions/metadata_key_names.h"
#include "skerry/repository/metadata/product_data.h"
#include "skerry/repository/selection/version_filter_tables.h"

namespace {

using Skerry::CVersion;

// With regex_search a partial match would be enough, so the failing ">=7.1 " and "=>7.1" cases
// show the pattern is tied to both the start and the end of the text.
TEST(VersionPatterns, OperatorFormWantsAnOperatorAndTwoToFourParts) {
  const struct {
    const char* text;
    bool match;
  } cases[] = {
      {">=7.1", true},       {"<1.2.3.4", true},     {"=7.1.0", true},  {"<=10.0", true},
      {">7.1", true},        {"7.1", false},         // no operator
      {">7", false},         // one part
      {">1.2.3.4.5", false}, // five parts
      {"=>7.1", false},      // operator letters in the wrong order
      {">= 7.1", false},     {">=7.1 ", false},      {">=7.", false},   {">=a.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boost::regex_search(std::string(c.text), Skerry::VersionOperatorPattern()), c.match)
        << c.text;
}

// The bounds are each two to four dot-separated parts, with exactly one blank on each side of the
// hyphen. "1 - 2.0" fails only because its lower bound has a single part.
TEST(VersionPatterns, RangeFormWantsBlanksAroundTheHyphen) {
  const struct {
    const char* text;
    bool match;
  } cases[] = {
      {"1.0 - 2.0", true}, {"1.0.0.1 - 2.0.3", true}, {"1.0-2.0", false},
      {"1.0 -2.0", false}, {"1 - 2.0", false},        {"1.0 - 2.0.0.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boost::regex_search(std::string(c.text), Skerry::VersionRangePattern()), c.match)
        << c.text;
}

// Lookup is by exact operator text, so the reversed "=>" and the doubled "==" have no entry.
TEST(VersionComparisons, ExactlyFiveOperators) {
  const auto& table = Skerry::VersionComparisons();
  EXPECT_EQ(table.size(), 5u);
  for (const char* op : {">=", "<=", "=", ">", "<"}) EXPECT_EQ(table.count(op), 1u) << op;
  EXPECT_EQ(table.count("=>"), 0u);
  EXPECT_EQ(table.count("=="), 0u);

  // c is 7.10 and d is 7.9. Compared as text, "7.10" would sort before "7.9"; compared as numbers,
  // 10 > 9, so c > d.
  const CVersion a(7, 1, 0, 0), b(7, 1, 0, 0), c(7, 10, 0, 0), d(7, 9, 0, 0);
  EXPECT_TRUE(table.at(">=")(a, b));
  EXPECT_FALSE(table.at(">")(a, b));
  EXPECT_TRUE(table.at("=")(a, b));
  EXPECT_TRUE(table.at("<=")(a, b));
  EXPECT_FALSE(table.at("<")(a, b));
  EXPECT_TRUE(table.at(">")(c, d));  // parts compare as numbers, not as text
  EXPECT_TRUE(table.at("<")(d, c));
  // Equality covers all four parts: a last part of 1 against 0 makes "=" false.
  EXPECT_FALSE(table.at("=")(CVersion(7, 1, 0, 1), a));
}

TEST(Versions, PartsPackMajorFirst) {
  const CVersion v(7, 1, 2, 65535);
  // Each part takes 16 bits, major part highest: 7 → 0x0007, 1 → 0x0001, 2 → 0x0002, 65535 →
  // 0xFFFF.
  EXPECT_EQ(v.Value(), 0x000700010002FFFFull);
  EXPECT_EQ(v.ToString(), "7.1.2.65535");
  EXPECT_EQ(CVersion().ToString(), "0.0.0.0");
  // The major part sits in the top bits, so 1 with every lower part at its maximum still sorts
  // below 2.0.0.0.
  EXPECT_LT(CVersion(1, 65535, 65535, 65535), CVersion(2, 0, 0, 0));
  EXPECT_EQ(Skerry::MinimumFilterVersion(), CVersion(7, 1, 0, 0));
}

TEST(StartUpTexts, CountsAndOrder) {
  // Every attribute name, in the order the metadata lists them: no two alike.
  namespace Keys = Skerry::MetadataKeys;
  // The std::array type fixes the count at 42. The set built from it reaches 42 only if no two key
  // constants share a text.
  const std::array<std::string_view, 42> keys = {
      Keys::kProductId,     Keys::kOs,           Keys::kOsBits,          Keys::kLanguage,
      Keys::kPlatform,      Keys::kOrmServer,    Keys::kBase,            Keys::kDistributor,
      Keys::kRequestedVersion, Keys::kType,      Keys::kEdition,         Keys::kVersion,
      Keys::kCountry,       Keys::kResellerId,   Keys::kPartnerId,       Keys::kInstallationType,
      Keys::kChangelogUrl,  Keys::kEulaUrl,      Keys::kUrl,             Keys::kPackageSystem,
      Keys::kPackage,       Keys::kPackageType,  Keys::kVersionId,       Keys::kDate,
      Keys::kHash,          Keys::kHash256,      Keys::kSize,            Keys::kChangelog,
      Keys::kEula,          Keys::kSeverity,     Keys::kPath,            Keys::kDisplayName,
      Keys::kOsType,        Keys::kOsNames,      Keys::kDescription,     Keys::kLegacy,
      Keys::kSoftwareFamily, Keys::kEulaVersion, Keys::kEulaVersionId,   Keys::kEulaCollectionHash,
      Keys::kEulaTags,      Keys::kDevStage};
  EXPECT_EQ(keys.size(), 42u);
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), 42u);
  EXPECT_EQ(keys.front(), "ProductID");
  EXPECT_EQ(keys.back(), "DevStage");
  // Checks the product-data tables by their counts, and by the last entry of the operating-system
  // table.
  EXPECT_EQ(Skerry::ProductData::kOperatingSystems.back(), "linux");
  EXPECT_EQ(Skerry::ProductData::kDistributions.size(), 13u);
  EXPECT_EQ(Skerry::ProductData::kPackageTypes.size(), 16u);
  EXPECT_EQ(Skerry::ProductData::kPlatforms.size(), 7u);
  EXPECT_EQ(Skerry::ProductData::kStages.size(), 5u);
}

// Every row must have a family from 1 to 5 and an identifier with the common prefix. No identifier
// may repeat: insert(...).second is false for a repeat.
TEST(MakerValues, ApplicationIdentifiersAreOursAndDistinct) {
  const auto& rows = Skerry::Applications();
  std::set<std::string_view> seen;
  int business = 0;
  for (const Skerry::ApplicationRow& row : rows) {
    const std::string_view id = row.identifier;
    EXPECT_GE(row.family, 1) << id;
    EXPECT_LE(row.family, 5) << id;
    // Only another maker's component has the top bit set.
    EXPECT_EQ((row.productCode & 0x80000000u) != 0, id == "com.vorn.partner.agent.windows") << id;
    // rfind with start position 0 can only match at the very beginning, so the result is 0 exactly
    // when id starts with the prefix.
    EXPECT_EQ(id.rfind("com.vorn.", 0), 0u) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    // Parts are the dot-separated pieces: dots plus one. For example, "a.b.c.d.e" has 4 dots and
    // so 5 parts.
    const auto parts = std::count(id.begin(), id.end(), '.') + 1;
    // Identifiers under the business prefix must have 5 to 7 parts. The counts below require 43 of
    // the 45 rows to be such identifiers.
    if (id.rfind("com.vorn.business.", 0) == 0) {
      ++business;
      EXPECT_GE(parts, 5) << id;
      EXPECT_LE(parts, 7) << id;
    }
  }
  EXPECT_EQ(rows.size(), 45u);
  EXPECT_EQ(business, 43);
  for (std::string_view name : Skerry::SoftwareFamilyNames()) EXPECT_FALSE(name.empty());
}

TEST(MakerValues, OverridesReplaceDefaultsAndBadOnesFailClosed) {
  // Both variables are cleared first. Each call reads the environment again, so these calls see
  // the built-in defaults.
  unsetenv("SKERRY_UPDATE_HOST");
  unsetenv("SKERRY_REPOSITORY_URL");
  EXPECT_EQ(Skerry::UpdateHost(), "update.skerry.example");
  EXPECT_EQ(Skerry::DefaultRepositoryUrl(), "http://repository.skerry.example/v1/");

  // An accepted override is returned exactly as given: a name or IPv4 address, optionally with a
  // port.
  for (const char* good : {"127.0.0.1", "127.0.0.1:8080", "mirror-1.example"}) {
    setenv("SKERRY_UPDATE_HOST", good, 1);
    EXPECT_EQ(Skerry::UpdateHost(), good);
  }
  // Each bad value throws rather than falling back to the default. The list covers an empty value,
  // a path, a user part, port 0, a port above 65535, an empty port, a blank, a leading hyphen, an
  // unclosed bracket and a line feed.
  for (const char* bad : {"", "host/path", "user@host", "host:0", "host:99999", "host:",
                          "ho st", "-host", "[::1", "host\n"}) {
    setenv("SKERRY_UPDATE_HOST", bad, 1);
    EXPECT_THROW(Skerry::UpdateHost(), std::runtime_error) << bad;
  }
  // A bracketed IPv6 address is refused by the setting itself, with a
  // message that says why, rather than accepted and failing in the download.
  setenv("SKERRY_UPDATE_HOST", "[::1]:8080", 1);
  // The check looks for the reason text inside the message, so rewording that message breaks this
  // test.
  try {
    (void)Skerry::UpdateHost();
    ADD_FAILURE() << "a bracketed IPv6 host was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("IPv6 address in brackets"), std::string::npos) << e.what();
  }
  // The repository URL setting refuses a bracketed IPv6 host as well.
  setenv("SKERRY_REPOSITORY_URL", "http://[::1]:8080/v1/", 1);
  EXPECT_THROW(Skerry::DefaultRepositoryUrl(), std::runtime_error);
  unsetenv("SKERRY_REPOSITORY_URL");
  unsetenv("SKERRY_UPDATE_HOST");

  // An https URL with an IPv4 host and a port replaces the default unchanged.
  setenv("SKERRY_REPOSITORY_URL", "https://127.0.0.1:8443/v1/", 1);
  EXPECT_EQ(Skerry::DefaultRepositoryUrl(), "https://127.0.0.1:8443/v1/");
  // Refused: a non-http scheme, a URL with no host, credentials, a blank in the path, and a text
  // with no scheme at all.
  for (const char* bad : {"ftp://host/", "http://", "http://u:p@host/", "http://host/a b",
                          "repository.example"}) {
    setenv("SKERRY_REPOSITORY_URL", bad, 1);
    EXPECT_THROW(Skerry::DefaultRepositoryUrl(), std::runtime_error) << bad;
  }
  // Cleared again so later tests see the defaults.
  unsetenv("SKERRY_REPOSITORY_URL");
}

}  // namespace
