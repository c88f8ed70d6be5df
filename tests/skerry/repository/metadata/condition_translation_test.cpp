// Product conditions to metadata3 package conditions: alternatives, their order, the two tables,
// copied values.
#include "skerry/repository/metadata/condition_translation.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/metadata/json_members.h"
#include "tests/support/fixtures/recording_trace_logger.h"

namespace {

using namespace Orm::Common::Repository;
namespace Keys = ConditionKeys;
using Attributes::SetAttribute;
// (language, os.type, platform) of one package condition.
using Triple = std::tuple<std::string, std::string, std::string>;

// The first element of a variable as text; "null" for null, "?" when the
// variable is no one-element array.
std::string First(const PackageCondition& condition, const char* name) {
  // Any variable that is not a one-element array shows as "?", so missing or multi-valued
  // variables fail the comparison instead of crashing.
  const CJsonValue value = condition.GetValue(name);
  if (!value.IsArray() || value.Size() != 1) return "?";
  if (value.At(0).IsNull()) return "null";
  return JsonText(value.At(0), "?");
}

// Projects each package condition onto (language, os.type, platform), keeping the order of the
// translated list.
std::vector<Triple> Triples(const std::vector<PackageCondition>& conditions) {
  std::vector<Triple> triples;
  for (const PackageCondition& c : conditions)
    triples.emplace_back(First(c, "language"), First(c, "os.type"), First(c, "platform"));
  return triples;
}

// A null pointer leaves an attribute unset, while an empty string sets it to empty. The tests
// treat these as different cases.
struct Wishes {
  const char* language = nullptr;
  const char* platform = nullptr;
  const char* osType = nullptr;
};

// The OS type is not stored on the condition itself but inside a COperatingSystem record under
// kOs.
CProductCondition MakeCondition(const Wishes& a) {
  CProductCondition condition;
  if (a.language) SetAttribute(condition, Keys::kLanguage, std::string(a.language));
  if (a.platform) SetAttribute(condition, Keys::kPlatform, std::string(a.platform));
  if (a.osType) {
    CProductCondition::COperatingSystem os;
    SetAttribute(os, Keys::kOsType, std::string(a.osType));
    SetAttribute(condition, Keys::kOs, os);
  }
  return condition;
}

// Values vary like an odometer: the last name changes fastest, and the values one source value
// translates to stay adjacent. First case: "en-US" becomes en_US, "unix" gives three OS types and
// arm64 gives two platforms, so 2×3×2 = 12 conditions, with language slowest and platform fastest.
TEST(ConditionTranslation, AlternativesExpandInOdometerOrderWithTranslatedValuesFastest) {
  const std::string n = "null";
  struct Case {
    const char* what;
    Wishes attributes;
    std::vector<Triple> expected;
  };
  // The expected list follows the table's row order for "linux": one condition per system, with
  // language and platform null.
  const std::vector<std::string> linuxRow = {
      "CENTOS",      "DEBIAN",       "FEDORA",       "MANDRIVA",   "REDHAT", "SUSE",      "UBUNTU",
      "OTHER_LINUX", "AMAZON_LINUX", "ORACLE_LINUX", "TUMBLEWEED", "MINT",   "ALMA_LINUX"};
  std::vector<Triple> linuxTriples;
  for (const std::string& system : linuxRow) linuxTriples.emplace_back(n, system, n);

  const std::vector<Case> cases = {
      {"two languages, arm64, unix",
       {"en-US, de-DE", "arm64", "unix"},
       {{"en_US", "FREEBSD", "arm64"},
        {"en_US", "FREEBSD", "arm64_v8a"},
        {"en_US", "NETBSD", "arm64"},
        {"en_US", "NETBSD", "arm64_v8a"},
        {"en_US", "SUN_SOLARIS", "arm64"},
        {"en_US", "SUN_SOLARIS", "arm64_v8a"},
        {"de_DE", "FREEBSD", "arm64"},
        {"de_DE", "FREEBSD", "arm64_v8a"},
        {"de_DE", "NETBSD", "arm64"},
        {"de_DE", "NETBSD", "arm64_v8a"},
        {"de_DE", "SUN_SOLARIS", "arm64"},
        {"de_DE", "SUN_SOLARIS", "arm64_v8a"}}},
      {"linux names thirteen systems in row order", {nullptr, nullptr, "linux"}, linuxTriples},
      {"arm",
       {nullptr, "arm", nullptr},
       {{n, n, "arm"}, {n, n, "arm32"}, {n, n, "arm7"}, {n, n, "arm_v7a"}}},
      {"spaces are removed, not trimmed",
       {" en , de ", nullptr, nullptr},
       {{"en", n, n}, {"de", n, n}}},
      {"an empty piece stays",
       {"en,,de", nullptr, nullptr},
       {{"en", n, n}, {"", n, n}, {"de", n, n}}},
      {"repeated values are not merged", {"en,en", nullptr, nullptr}, {{"en", n, n}, {"en", n, n}}},
      {"one language", {"de-DE", nullptr, nullptr}, {{"de_DE", n, n}}},
      {"the first name changes slowest",
       {"en,de", "x86,x64", nullptr},
       {{"en", n, "x86"}, {"en", n, "x64"}, {"de", n, "x86"}, {"de", n, "x64"}}},
      {"an empty OS type", {nullptr, nullptr, ""}, {{n, "Undefined!", n}}},
      {"no attribute", {}, {{n, n, n}}},
  };
  // No product ids are registered, and none of these cases set a server package.
  CProductIdStaticInfo productIds;
  for (const Case& c : cases) {
    EXPECT_EQ(Triples(TranslateConditionToMetadata3(MakeCondition(c.attributes), productIds)),
              c.expected)
        << c.what;
  }
}

// One value without a table row refuses the whole condition. In the last case "windows" and the
// platforms are valid, yet "Linux" alone makes the translation throw.
TEST(ConditionTranslation, ValuesWithoutARowRefuseTheWholeCondition) {
  const std::vector<Wishes> refused = {
      {nullptr, "", nullptr},        // an empty platform has no row
      {nullptr, "x86_64", nullptr},  // not a platform of the tables
      {nullptr, nullptr, "Linux"},   // rows are case-sensitive
      {"en", "x86,arm", "windows,Linux"},
  };
  CProductIdStaticInfo productIds;
  for (const Wishes& a : refused) {
    try {
      TranslateConditionToMetadata3(MakeCondition(a), productIds);
      // Reached only when the translation returned normally instead of throwing.
      ADD_FAILURE() << "no error for platform '" << (a.platform ? a.platform : "-") << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Not valid translation map from metadata1 to metadata3");
    }
  }
}

// Even with no attributes the translation yields exactly one package condition, holding eleven
// variables that are each [null].
TEST(ConditionTranslation, AnEmptyConditionHasElevenNullVariables) {
  CProductIdStaticInfo productIds;
  const auto conditions = TranslateConditionToMetadata3(CProductCondition(), productIds);
  ASSERT_EQ(conditions.size(), 1u);
  const std::vector<std::string> names = {
      "language", "os.bits",  "platform",    "os.version", "os.edition", "os.package_system",
      "os.type",  "app.code", "app.version", "base",       "deal_id"};
  EXPECT_EQ(conditions[0].Variables().size(), names.size());
  for (const std::string& name : names)
    EXPECT_EQ(First(conditions[0], name.c_str()), "null") << name;
}

TEST(ConditionTranslation, ScalarAttributesAreCopiedIntoEveryCondition) {
  CProductIdStaticInfo productIds;
  // Only "com.vorn.known" is registered, so it resolves to code 4097 and "com.vorn.unknown" does
  // not.
  productIds.Add("com.vorn.known", 4097, 1);
  auto log = std::make_shared<test::RecordingTraceLogger>();
  productIds.SetLogger(log);

  CProductCondition condition = MakeCondition({"en,de", nullptr, "windows"});
  SetAttribute(condition, Keys::kOsBits, std::string("64"));
  SetAttribute(condition, Keys::kBase, uint64_t{1234});
  // "full.msi" ends up as package system "msi" in every condition, as the expectations below show.
  SetAttribute(condition, Keys::kInstallationType, std::string("full.msi"));
  auto os = *Attributes::GetAttribute(condition, Keys::kOs);
  SetAttribute(os, Keys::kOsVersion, uint64_t{10});
  SetAttribute(os, Keys::kOsEdition, std::string("server"));
  SetAttribute(condition, Keys::kOs, os);
  CProductCondition::COrmServer server;
  SetAttribute(server, Keys::kOrmServerPackage, std::string("com.vorn.unknown"));
  SetAttribute(server, Keys::kOrmServerVersion, uint64_t{77});
  SetAttribute(condition, Keys::kOrmServer, server);

  const auto conditions = TranslateConditionToMetadata3(condition, productIds);
  // Two languages times the single "windows" row give two conditions.
  ASSERT_EQ(conditions.size(), 2u);
  for (const PackageCondition& c : conditions) {
    EXPECT_EQ(First(c, "os.bits"), "64");
    EXPECT_EQ(First(c, "os.package_system"), "msi");
    EXPECT_EQ(First(c, "os.edition"), "server");
    // deal_id stays null because no attribute here sets it.
    EXPECT_EQ(First(c, "deal_id"), "null");
    // Integers, not texts.
    for (const char* name : {"base", "os.version", "app.code", "app.version"})
      EXPECT_TRUE(c.GetValue(name).At(0).IsInteger()) << name;
    EXPECT_EQ(c.GetValue("base").At(0).AsInt64(-1), 1234);
    EXPECT_EQ(c.GetValue("os.version").At(0).AsInt64(-1), 10);
    // The unknown server package gives app code 0, while the package version 77 is still copied
    // into app.version.
    EXPECT_EQ(c.GetValue("app.code").At(0).AsInt64(-1), 0);
    EXPECT_EQ(c.GetValue("app.version").At(0).AsInt64(-1), 77);
  }
  const std::vector<std::pair<std::string, int32_t>> logged = {
      {"CProductIdStaticInfo: Cant get appid for com.vorn.unknown", 4}};
  // The log holds exactly one line for the unknown package, paired with the value 4, even though
  // two conditions were built.
  EXPECT_EQ(log->lines, logged);

  // A known package gives its code; "msi" and other package systems stay as written.
  SetAttribute(server, Keys::kOrmServerPackage, std::string("com.vorn.known"));
  SetAttribute(condition, Keys::kOrmServer, server);
  // Package systems that are written plainly, in either case, are copied unchanged, and the known
  // package now resolves to code 4097.
  for (const char* system : {"msi", "MSI", "deb"}) {
    SetAttribute(condition, Keys::kInstallationType, std::string(system));
    const auto again = TranslateConditionToMetadata3(condition, productIds);
    EXPECT_EQ(First(again[0], "os.package_system"), system);
    EXPECT_EQ(again[0].GetValue("app.code").At(0).AsInt64(-1), 4097);
  }
}

TEST(ConditionTranslation, SplitExpandAndTranslateOnTheirOwn) {
  // Splitting alone removes nothing: the tab before b survives, and a trailing comma or an empty
  // input leaves an empty piece.
  EXPECT_EQ(SplitConditionList(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitConditionList("a,\tb,"), (std::vector<std::string>{"a", "\tb", ""}));
  EXPECT_TRUE(ExpandAlternatives({}).empty());
  // Names without values are left out of the combinations.
  const auto combinations = ExpandAlternatives({{"A", {"1", "2"}}, {"B", {}}, {"C", {"x"}}});
  const std::vector<ConditionCombination> expected = {{{"A", "1"}, {"C", "x"}},
                                                      {{"A", "2"}, {"C", "x"}}};
  EXPECT_EQ(combinations, expected);

  // Split combinations move behind those without the name; a failure changes nothing.
  std::vector<ConditionCombination> list = {{{"Platform", "arm64"}}, {{"Language", "en"}}};
  // The language-only combination comes first. arm64 splits into arm64 and arm64_v8a, which are
  // placed after it.
  ApplyTranslation(list, "Platform", GetPlatformTranslationMap());
  const std::vector<ConditionCombination> translated = {
      {{"Language", "en"}}, {{"Platform", "arm64"}}, {{"Platform", "arm64_v8a"}}};
  EXPECT_EQ(list, translated);
  std::vector<ConditionCombination> bad = {{{"Type", "windows"}}, {{"Type", "BSD"}}};
  const auto before = bad;
  // "BSD" has no row (rows are case-sensitive), so ApplyTranslation throws. The list is compared
  // afterwards to show it was not altered at all.
  EXPECT_THROW(ApplyTranslation(bad, "Type", GetOsTypeTranslationMap()), std::runtime_error);
  EXPECT_EQ(bad, before);

  // The OS type table has 19 rows and the platform table 5. The identical addresses show that each
  // getter returns the same object on every call.
  EXPECT_EQ(GetOsTypeTranslationMap().size(), 19u);
  EXPECT_EQ(GetPlatformTranslationMap().size(), 5u);
  EXPECT_EQ(&GetOsTypeTranslationMap(), &GetOsTypeTranslationMap());
}

}  // namespace
