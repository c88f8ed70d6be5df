// The JSON product-filter file: loading errors, and which product rows each kind of file lets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/selection/mirror_repository_filter.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using Skerry::CCsvRow;
using Skerry::CVersion;

const std::string kAgent(Skerry::kBuiltInFilterProducts[1].appId);
const std::string kAgentFormerName(Skerry::kBuiltInFilterProducts[1].formerDisplayName);
const std::string kBootstrapper(Skerry::kBuiltInFilterProducts[0].appId);

const std::string kReadPrefix =
    "MirrorRepositoryFilter: Failed to read json file, check if it has correct format, error: ";
// The UTF-8 byte-order mark some editors put at the start of a JSON file.
const std::string kBom = "\xEF\xBB\xBF";

const std::string kParsePrefix =
    "MirrorRepositoryFilter: Failed to parse file with filter rules, check if all fields are "
    "filled correctly, error: ";

CCsvRow Row(const std::string& id, const std::string& name = "Name", const char* version = "7.1",
            const std::string& language = "en_US", std::vector<std::string> platforms = {"x64"},
            bool legacy = false, const std::string& osType = "linux") {
  CCsvRow row;
  row.app_id = id;
  row.name = name;
  row.version = CVersion::Parse(version);
  row.language = language;
  row.os_type = osType;
  row.platform = std::move(platforms);
  row.legacy = legacy;
  row.path = id + "/package.deb";
  return row;
}

CCsvRow Legacy(const std::string& id) { return Row(id, "Name", "7.1", "en_US", {"x64"}, true); }

class FilterFile : public ::testing::Test {
 protected:
  // The filter of a file with this text.
  std::shared_ptr<Skerry::IMirrorRepositoryFilter> Load(const std::string& json) {
    const std::string path = dir_ / "filter.json";
    test::WriteFile(path, json);
    return Skerry::CreateMirrorRepositoryFilter(path);
  }

  // The load error of a file with this text, or "" when it loads.
  std::string LoadError(const std::string& json) {
    try {
      Load(json);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  test::TempDir dir_;
};

TEST_F(FilterFile, LoadErrors) {
  const std::string missing = dir_ / "missing.json";
  try {
    Skerry::CreateMirrorRepositoryFilter(missing);
    ADD_FAILURE() << "a missing file loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), kReadPrefix + missing + ": cannot open file");
  }

  const std::string none =
      "MirrorRepositoryFilter: one of app_id and name for product is required for product "
      "filter, none was provided";
  const std::string format = "FilterVersion: filter version has incorrect format.";
  const struct {
    const char* file;
    std::string error;
  } cases[] = {
      {R"({"products": [{"version": ">=7.0"}]})", kParsePrefix + none},
      {R"({"products": [{"app_id": null, "name": ""}]})", kParsePrefix + none},  // null is no name
      {R"({"products": [{"app_id": "a"}, {"languages": ["en_US"]}]})", kParsePrefix + none},
      {R"({"products": [{"app_id": "a", "version": "7.0"}]})", kParsePrefix + format},
      {R"({"products": [{"app_id": "a", "version": ">=70000.1"}]})",
       kParsePrefix + "FilterVersion: Version 70000 is greater than 65535 which is maximum limit"},
      {R"({"products": [{"app_id": "a", "version": "8.0 - 7.0"}]})",
       kParsePrefix +
           "Version range in variable 'version' is incorrect: Lower bound is greater than upper "
           "bound"},
      // Accepted: a null version is every version, unknown members are ignored.
      {R"({"products": [{"name": "N", "version": null, "colour": "red"}], "extra": 1})", ""},
      {R"({"use_legacy": "yes"})", ""},  // an invalid switch is no error
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.file), c.error) << c.file;

  // A byte-order mark is skipped only at the very start, and only once.
  const std::vector<std::string> broken = {"{\"defaults\": ", "", "not json", "{\"a\": 1,}", kBom, kBom + kBom + "{}",
                                          " " + kBom + "{}", "{" + kBom + "}", kBom + "{\"defaults\": "};
  for (const std::string& text : broken) {
    const std::string error = LoadError(text);
    EXPECT_EQ(error.rfind(kReadPrefix + (dir_ / "filter.json"), 0), 0u) << text << ": " << error;
  }
}

// A list given as a single text, or a rule given as the list, would read as
// a list without entries: a filter that widens instead of narrowing.
TEST_F(FilterFile, MembersOfTheWrongTypeAreRefusedNamingTheMemberAndTheType) {
  const std::string prefix = kParsePrefix + "MirrorRepositoryFilter: ";
  const struct {
    const char* file;
    const char* error;  // after the prefix; "" when the file loads
  } cases[] = {
      {R"(["de_DE"])", "the top level of the file must be an object, but it is an array"},
      {R"("de_DE")", "the top level of the file must be an object, but it is a string"},
      {R"({"defaults": ["de_DE"]})", "\"defaults\" must be an object, but it is an array"},
      {R"({"defaults": {"languages": "de_DE"}})",
       "\"languages\" in \"defaults\" must be an array of strings, but it is a string"},
      {R"({"defaults": {"os_types": {"linux": true}}})",
       "\"os_types\" in \"defaults\" must be an array of strings, but it is an object"},
      {R"({"defaults": {"platforms": "x64"}})",
       "\"platforms\" in \"defaults\" must be an array of strings, but it is a string"},
      {R"({"defaults": {"languages": 1}})",
       "\"languages\" in \"defaults\" must be an array of strings, but it is a number"},
      {R"({"defaults": {"languages": ["en_US", ["de_DE"]]}})",
       "entry 2 of \"languages\" in \"defaults\" must be a string, but it is an array"},
      {R"({"use_legacy": [true]})", "\"use_legacy\" must be true or 1 (or false or 0), but it is an array"},
      {R"({"use_legacy": {}})", "\"use_legacy\" must be true or 1 (or false or 0), but it is an object"},
      {R"({"products": {"app_id": "a", "name": "N"}})",
       "\"products\" must be an array of objects, but it is an object"},
      {R"({"products": "a"})", "\"products\" must be an array of objects, but it is a string"},
      {R"({"products": [{"app_id": "a"}, "b"]})", "product 2 of \"products\" must be an object, but it is a string"},
      {R"({"products": [null]})", "product 1 of \"products\" must be an object, but it is null"},
      {R"({"products": [{"app_id": "a", "languages": "de_DE"}]})",
       "\"languages\" in product 1 of \"products\" must be an array of strings, but it is a string"},
      {R"({"products": [{"app_id": "a", "platforms": {"x": 1}}]})",
       "\"platforms\" in product 1 of \"products\" must be an array of strings, but it is an object"},
      {R"({"products": [{"app_id": "a", "version": [">=7.1"]}]})",
       "\"version\" in product 1 of \"products\" must be a string, but it is an array"},
      {R"({"products": [{"name": {"en": "N"}}]})",
       "\"name\" in product 1 of \"products\" must be a string, but it is an object"},
      // A member named twice is checked each time.
      {R"({"defaults": {"languages": ["en_US"], "languages": "de_DE"}})",
       "\"languages\" in \"defaults\" must be an array of strings, but it is a string"},
      // Accepted as before: null lists and texts, scalars where a text
      // belongs, empty containers, members the format does not know.
      {R"({"defaults": null, "products": null, "use_legacy": null})", ""},
      {R"({"defaults": {"languages": null, "os_types": [], "platforms": null}})", ""},
      {R"({"products": [{"app_id": 7, "name": true, "version": null, "languages": null}]})", ""},
      {R"({"products": [{"app_id": 123456789012345678901234567890, "name": -1e999, "version": null}],)"
       R"( "extra": [1e-999, "-1e999", "\"1\\\"", 0.5E+3]})",
       ""},
      {R"({"use_legacy": 1, "extra": {"languages": "de_DE"}, "products": []})", ""},
      {R"({"defaults": {"colours": "red"}, "products": [{"app_id": "a", "colour": ["red"]}]})", ""},
  };
  // A byte-order mark before the text changes nothing.
  for (const std::string& bom : {std::string(), kBom}) {
    for (const auto& c : cases)
      EXPECT_EQ(LoadError(bom + c.file), std::string(c.error).empty() ? "" : prefix + c.error)
          << (bom.empty() ? "" : "(byte-order mark) ") << c.file;
  }
}

TEST_F(FilterFile, NestingPastTheLimitIsAReadErrorNotACrash) {
  const std::string path = dir_ / "filter.json";
  const std::string tooDeep = kReadPrefix + path + ": JSON nested deeper than 500 levels";
  EXPECT_EQ(LoadError(std::string(100000, '[')), tooDeep);
  EXPECT_EQ(LoadError("{\"products\": " + std::string(500, '[') + std::string(500, ']') + "}"), tooDeep);
  // Up to the limit the reader gets the text; brackets in strings do not count.
  EXPECT_EQ(LoadError("{\"extra\": " + std::string(499, '[') + std::string(499, ']') + "}"), "");
  EXPECT_EQ(LoadError(R"({"products": [{"name": ")" + std::string(1000, '[') + R"("}]})"), "");
}

TEST_F(FilterFile, WithoutAFileEverythingPasses) {
  auto filter = Skerry::CreateMirrorRepositoryFilter("");
  filter->AddBuiltInProducts();
  EXPECT_FALSE(filter->HasPlatformRestrictions());
  for (const CCsvRow& row : {Row("a"), Legacy("b"), Row("c", "", "0", "", {})})
    EXPECT_FALSE(filter->IsFilteredOut(row)) << row.app_id;
}

TEST_F(FilterFile, RowsAgainstFiles) {
  const std::string onlyDefaults =
      R"({"defaults": {"os_types": ["linux"], "languages": ["en_US", "de_DE"]}})";
  const struct {
    std::string file;
    bool builtIns;  // AddBuiltInProducts called after the load
    CCsvRow row;
    bool out;
  } cases[] = {
      // The legacy switch: only 1 and true (word or text), blanks around allowed.
      {R"({"use_legacy": true})", false, Legacy("a"), false},
      {R"({"use_legacy": "true"})", false, Legacy("a"), false},
      {R"({"use_legacy": 1})", false, Legacy("a"), false},
      {R"({"use_legacy": " 1 "})", false, Legacy("a"), false},
      {R"({"use_legacy": "True"})", false, Legacy("a"), true},
      {R"({"use_legacy": "yes"})", false, Legacy("a"), true},
      {R"({"use_legacy": 2})", false, Legacy("a"), true},
      {R"({"use_legacy": "1x"})", false, Legacy("a"), true},
      {R"({"use_legacy": false})", false, Legacy("a"), true},
      {R"({"defaults": {"use_legacy": true}})", false, Legacy("a"), true},  // top level only
      {R"({})", false, Legacy("a"), true},
      {R"({})", false, Row("a"), false},
      // A rule naming a legacy product does not let it in.
      {R"({"products": [{"app_id": "a"}]})", false, Legacy("a"), true},
      {R"({"products": [{"app_id": "a"}]})", false, Row("a"), false},
      {R"({"use_legacy": true, "products": [{"app_id": "a"}]})", false, Legacy("a"), false},
      // Rules name products by display name or identifier; nothing else passes.
      {R"({"products": [{"name": "Product A"}]})", false, Row("x", "Product A"), false},
      {R"({"products": [{"name": "Product A"}]})", false, Row("y", "Product A"), false},
      {R"({"products": [{"name": "Product A"}]})", false, Row("x", "Other"), true},
      {R"({"products": [{"name": "Product A"}]})", false, Row("x", "product a"), true},
      {R"({"products": [{"app_id": "a"}]})", false, Row("a", "Any name"), false},
      {R"({"products": [{"app_id": "a"}]})", false, Row("b"), true},
      {R"({"products": [{"app_id": null, "name": "N"}]})", false, Row("null", "M"), true},
      // Version conditions; a product without a version passes them all.
      {R"({"products": [{"app_id": "a", "version": ">=7.1"}]})", false, Row("a", "N", "7.0"), true},
      {R"({"products": [{"app_id": "a", "version": ">=7.1"}]})", false, Row("a", "N", "7.1"), false},
      {R"({"products": [{"app_id": "a", "version": ">=7.1"}]})", false, Row("a", "N", ""), false},
      {R"({"products": [{"app_id": "a", "version": null}]})", false, Row("a", "N", "1.0"), false},
      {R"({"products": [{"app_id": "a", "version": "7.0 - 8.0"}, {"app_id": "a", "version": "=9.0"}]})",
       false, Row("a", "N", "9.0"), false},
      // Platforms: an empty default list restricts nothing; a set one needs a match.
      {R"({"defaults": {"platforms": []}})", false, Row("a", "N", "7.1", "en_US", {"arm"}), false},
      {R"({"defaults": {"platforms": []}})", false, Row("a", "N", "7.1", "en_US", {}), false},
      {R"({"defaults": {"platforms": ["x64"]}})", false, Row("a", "N", "7.1", "en_US", {}), true},
      {R"({"defaults": {"platforms": ["x64"]}})", false, Row("a", "N", "7.1", "en_US", {""}), true},
      {R"({"defaults": {"platforms": ["x64"]}})", false,
       Row("a", "N", "7.1", "en_US", {"x86", "x64"}), false},
      {R"({"defaults": {"platforms": ["x64"]}})", false, Row("a", "N", "7.1", "en_US", {"arm"}), true},
      {R"({"defaults": {"platforms": null}})", false, Row("a", "N", "7.1", "en_US", {"arm"}), false},
      // Default lists without rules.
      {onlyDefaults, false, Row("a", "N", "7.1", "de_DE"), false},
      {onlyDefaults, false, Row("a", "N", "7.1", "fr_FR"), true},
      {onlyDefaults, false, Row("a", "N", "7.1", "en_US", {"x64"}, false, "windows"), true},
      // A rule's own list replaces the default list; without one the default decides.
      {R"({"defaults": {"languages": ["en_US"]}, "products": [{"app_id": "a", "languages": ["de_DE"]}, {"app_id": "b"}]})",
       false, Row("a", "N", "7.1", "de_DE"), false},
      {R"({"defaults": {"languages": ["en_US"]}, "products": [{"app_id": "a", "languages": ["de_DE"]}, {"app_id": "b"}]})",
       false, Row("a", "N", "7.1", "en_US"), true},
      {R"({"defaults": {"languages": ["en_US"]}, "products": [{"app_id": "a", "languages": ["de_DE"]}, {"app_id": "b"}]})",
       false, Row("b", "N", "7.1", "de_DE"), true},
      {R"({"defaults": {"os_types": ["linux"]}, "products": [{"app_id": "a", "os_types": ["windows"]}]})",
       false, Row("a"), true},
      {R"({"defaults": {"platforms": ["x64"]}, "products": [{"app_id": "a", "platforms": ["arm"]}]})",
       false, Row("a", "N", "7.1", "en_US", {"arm"}), false},
      // A file with only defaults: after the built-in rules only the two built-in products pass.
      {onlyDefaults, true, Row("a"), true},
      {onlyDefaults, true, Row(kAgent), false},
      {onlyDefaults, true, Row(kAgent, "N", "7.1", "de_DE"), true},  // the agent's rule is en_US
      {onlyDefaults, true, Row(kBootstrapper, "N", "7.1", "de_DE"), false},
      {onlyDefaults, true, Row(kBootstrapper, "N", "7.1", "fr_FR"), true},
      {onlyDefaults, true, Row(kAgent, "N", "7.1", "en_US", {"x64"}, false, "windows"), true},
      // A rule for the agent in de_DE: the built-in rule adds en_US.
      {R"({"products": [{"app_id": ")" + kAgent + R"(", "languages": ["de_DE"]}]})", true,
       Row(kAgent, "N", "7.1", "de_DE"), false},
      {R"({"products": [{"app_id": ")" + kAgent + R"(", "languages": ["de_DE"]}]})", true,
       Row(kAgent, "N", "7.1", "en_US"), false},
      {R"({"products": [{"app_id": ")" + kAgent + R"(", "languages": ["de_DE"]}]})", true,
       Row(kAgent, "N", "7.1", "fr_FR"), true},
      // The built-in rule is added only when the user's first rule for it leaves
      // out the product's language; the user's rule then keeps its own limits.
      {R"({"products": [{"name": ")" + kAgentFormerName +
           R"(", "languages": ["de_DE"], "os_types": ["windows"]}]})",
       true, Row(kAgent), false},
      {R"({"products": [{"name": ")" + kAgentFormerName + R"(", "os_types": ["windows"]}]})",
       true, Row(kAgent), true},
      {R"({"products": [{"app_id": ")" + kAgent + R"(", "os_types": ["windows"]}]})", true,
       Row(kBootstrapper, "N", "7.1", "xx_XX"), false},
  };
  // A file that begins with a byte-order mark lets the same rows through.
  for (const std::string& bom : {std::string(), kBom}) {
    for (const auto& c : cases) {
      auto filter = Load(bom + c.file);
      if (c.builtIns) filter->AddBuiltInProducts();
      EXPECT_EQ(filter->IsFilteredOut(c.row), c.out)
          << (bom.empty() ? "" : "(byte-order mark) ") << c.file << (c.builtIns ? " with built-ins" : "")
          << "\n  row " << c.row.app_id << ", " << c.row.name << ", " << c.row.version.ToString() << ", "
          << c.row.language << ", " << c.row.os_type << ", " << c.row.platform.size() << " platforms, legacy "
          << c.row.legacy;
    }
  }
}

TEST_F(FilterFile, PlatformRestrictionsComeFromAnyPlatformsMember) {
  const struct {
    const char* file;
    bool restricted;
  } cases[] = {
      {R"({})", false},
      {R"({"defaults": {"languages": ["en_US"]}})", false},
      {R"({"defaults": {"platforms": []}})", true},
      {R"({"products": [{"app_id": "a"}, {"app_id": "b", "platforms": []}]})", true},
      {R"({"platforms": ["x64"]})", false},  // not a member the file format knows here
  };
  for (const auto& c : cases) EXPECT_EQ(Load(c.file)->HasPlatformRestrictions(), c.restricted) << c.file;
}

}  // namespace
