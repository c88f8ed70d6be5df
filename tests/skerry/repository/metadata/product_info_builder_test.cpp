// Product information from metadata3 application records: slots, skips, languages, EULA documents
// and packages.
#include "skerry/repository/metadata/product_info_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Orm::Common::Repository;

// Tests BuildProductInfos, which turns one metadata3 application record into product-info objects
// with typed, numbered slots. Record parses inline JSON and reads it with ReadApplicationInfo.
// Collection and Manifest write resource and EULA-manifest text, and Show renders any slot as
// text. The fixture supplies content and queryApplications functions that record every URL and
// answer from the manifests map and packageRecords. It also keeps one EULA cache across the Build
// calls of a test, so tests can count manifest fetches and see what reuse skips.
constexpr const char* kBase = "http://repo.test/v1//";

// An application record read from inline metadata3 text: the application
// object, plus root members its "eula" and "changelog" references name.
ApplicationInfo Record(const std::string& application, const std::string& resources = "") {
  // The application object is nested under "app" -> "application", and any resources become
  // sibling root members so that references such as "eula": "lic" resolve against the root.
  const std::string text = R"({"app": {"application": )" + application + "}" +
                           (resources.empty() ? "" : ", " + resources) + "}";
  const CJsonValue root = CJsonValue::Parse(text.c_str(), text.size(), 0, kJsonDefaultDepthLimit);
  ApplicationInfo record;
  ReadApplicationInfo(root, root.GetMember("app").GetMember("application"), record);
  return record;
}

// A collection resource "lic" at path, with its hash.
std::string Collection(const std::string& name, const std::string& path, const std::string& hash,
                       const std::string& extra = "") {
  // Collection("lic", "lic", "H") gives "lic": {"collection": {"path": "lic", "hash": "H"}}.
  // `extra` is pasted straight after the hash, so it must start with a comma.
  return "\"" + name + R"(": {"collection": {"path": ")" + path + R"(", "hash": ")" + hash + "\"" +
         extra + "}}";
}

// A manifest with one document per language, each at "<language>.txt". The
// reader starts at the first '{', so the entries are an object's members.
std::string Manifest(const std::vector<std::string>& languages) {
  // Manifest({"en_US"}) gives {"en_US": {"document": {"language": ["en_US"], "path": "en_US.txt",
  // "hash": "h-en_US", "display_name": {"en_US": "Terms en_US"}}}}. An empty list gives "{}".
  std::string entries;
  for (const std::string& language : languages) {
    if (!entries.empty()) entries += ", ";
    entries += "\"" + language + R"(": {"document": {"language": [")" + language + R"("], "path": ")" + language +
               R"(.txt", "hash": "h-)" + language + R"(", "display_name": {")" + language +
               R"(": "Terms )" + language + "\"}}}";
  }
  return "{" + entries + "}";
}

// Every slot as text: "-" for an empty slot, lists in brackets.
std::string Show(CProductInfo& info, uint32_t slot) {
  // Has is checked first, so an empty slot ("-") can be told apart from a slot that holds an empty
  // string.
  if (!info.Has(slot)) return "-";
  // Each case reads the slot with the type the expectations use for it; any slot not listed is
  // read as a string.
  switch (slot) {
    case Slot::Date:
    case Slot::Size:
    case Slot::Severity:
    case Slot::UpdateLevel: return std::to_string(info.Get<int>(slot));
    case Slot::Legacy:
    case Slot::MultiLanguage: return info.Get<bool>(slot) ? "true" : "false";
    case Slot::Tags:
    case Slot::EulaTags: {
      std::string text;
      for (const std::string& t : info.Get<std::vector<std::string>>(slot))
        text += (text.empty() ? "" : ", ") + t;
      return "[" + text + "]";
    }
    case Slot::PlatformCodes: {
      std::string text;
      for (int code : info.Get<std::vector<int>>(slot))
        text += (text.empty() ? "" : ", ") + std::to_string(code);
      return "[" + text + "]";
    }
    case Slot::OsDependencies: {
      std::string text;
      // OS dependencies print as "type:name" in their stored order, which differs from the sorted
      // OSNames slot.
      for (const v3::OsDependency& d : info.Get<std::vector<v3::OsDependency>>(slot))
        text += (text.empty() ? "" : ", ") + std::to_string(d.type) + ":" + d.name;
      return "[" + text + "]";
    }
    default: return info.Get<std::string>(slot);
  }
}

class ProductInfoBuilderTest : public ::testing::Test {
 protected:
  ProductInfoBuilderTest() {
    // Every Build uses identifier "a.b", family 1, so the SoftwareFamily slot gets the first
    // family name and paths start with "a/b/".
    productIds.Add("a.b", 10, 1);
    // An unknown URL answers with an empty string instead of failing; the URL is recorded either
    // way.
    context.content = [this](const std::string& url) {
      contentCalls.push_back(url);
      const auto found = manifests.find(url);
      return found == manifests.end() ? std::string() : found->second;
    };
    // Every query, whatever its URL, answers with the same packageRecords.
    context.queryApplications = [this](const std::string& url) {
      queryCalls.push_back(url);
      return packageRecords;
    };
  }

  ProductInfoList Build(const ApplicationInfo& record, bool processEulas = false,
                        bool discard = false) {
    return BuildProductInfos(context, "a.b", record, condition, cache, processEulas, discard);
  }

  CProductIdStaticInfo productIds;
  ProductInfoBuildContext context{kBase, {}, {}, productIds};
  PackageCondition condition{nullptr};
  // Cache keys are the collection hash followed by its full path, e.g. "OWN" + "a/b/lic" in the
  // discard test.
  v3::CEulaCache cache;
  std::map<std::string, std::string> manifests;
  std::vector<std::string> contentCalls;
  std::vector<ApplicationInfo> packageRecords;
  std::vector<std::string> queryCalls;
};

TEST_F(ProductInfoBuilderTest, RecordsBecomeSlots) {
  struct Case {
    const char* what;
    std::string application;
    std::string resources;
    bool processEulas;
    size_t count;  // product infos made
    std::map<uint32_t, std::string> slots;
  };
  const std::string cl = R"("cl": {"document": {"path": "c.txt"}})";
  // Expectations from the cases below. A record without platform dependencies is x86 (code 1),
  // with empty OS slots and language en_US. A zero version_id and unknown format or dev_stage
  // codes leave slots empty. 5368709120 exceeds 2147483647 and leaves Size empty. processEulas
  // switches the changelog URL to https. Platforms [9, 2] store codes sorted as [2, 9] but name
  // only x64, since 9 has no name. A record is skipped, giving no infos, when every platform or
  // every OS type is unknown.
  const std::vector<Case> cases = {
      {"no dependencies: x86 and nothing else",
       R"({"path": "pkg/x.msi", "version": "1.2", "version_id": -5, "format": 18, "dev_stage": 3})",
       "",
       false,
       1,
       {{Slot::ProductID, "a.b"},
        {Slot::SoftwareFamily, "Vorn Endpoint Protection"},
        {Slot::Path, "a/b/pkg/x.msi"},
        {Slot::URL, "http://repo.test/v1/a/b/pkg/x.msi"},
        {Slot::Version, "1.2"},
        {Slot::VersionID, "-5"},
        {Slot::PackageType, "full.msi"},
        {Slot::DevStage, "RC"},
        {Slot::Platforms, "x86"},
        {Slot::PlatformCodes, "[1]"},
        {Slot::OSType, ""},
        {Slot::OSNames, ""},
        {Slot::OsDependencies, "[]"},
        {Slot::Language, "en_US"},
        {Slot::MultiLanguage, "false"},
        {Slot::Changelog, "-"},
        {Slot::Eula, "-"},
        {Slot::Description, "-"}}},
      {"zero and unknown codes leave slots empty",
       R"({"version_id": 0, "format": 322, "dev_stage": 6, "description": ""})",
       "",
       false,
       1,
       {{Slot::VersionID, "-"},
        {Slot::PackageType, "-"},
        {Slot::DevStage, "-"},
        {Slot::Path, "-"},
        {Slot::URL, "-"},
        {Slot::Description, ""}}},
      {"scalars",
       R"({"date": 20240102, "size": 77, "hash": "s1", "hash_sha256": "s256",
          "display_name": "X", "legacy": 1, "tags": ["t1", "t2"], "update": {"level": 2}})",
       "",
       false,
       1,
       {{Slot::Date, "20240102"},
        {Slot::Size, "77"},
        {Slot::Hash, "s1"},
        {Slot::Hash256, "s256"},
        {Slot::DisplayName, "X"},
        {Slot::Legacy, "true"},
        {Slot::Tags, "[t1, t2]"},
        {Slot::UpdateLevel, "2"},
        {Slot::Severity, "-"}}},
      // Downloads stop at the size: one past the slot's range is left out, never wrapped.
      {"sizes past the slot's range",
       R"({"size": 5368709120})",
       "",
       false,
       1,
       {{Slot::Size, "-"}}},
      {"the largest size the slot holds",
       R"({"size": 2147483647})",
       "",
       false,
       1,
       {{Slot::Size, "2147483647"}}},
      {"changelog kept as http",
       R"({"changelog": "cl"})",
       cl,
       false,
       1,
       {{Slot::Changelog, "a/b/c.txt"}, {Slot::ChangelogURL, "http://repo.test/v1/a/b/c.txt"}}},
      {"changelog upgraded to https",
       R"({"changelog": "cl"})",
       cl,
       true,
       1,
       {{Slot::ChangelogURL, "https://repo.test/v1/a/b/c.txt"}}},
      {"codes 9 and 2",
       R"({"dependencies": {"platform": [9, 2]}})",
       "",
       false,
       1,
       {{Slot::Platforms, "x64"}, {Slot::PlatformCodes, "[2, 9]"}}},
      {"linux and unix requirements",
       R"({"dependencies": {"os": [{"type": 11, "name": "FreeBSD"}, {"type": 4, "name": "Debian",
          "version_from": 9}]}})",
       "",
       false,
       1,
       {{Slot::OSType, "linux, unix"},
        {Slot::OSNames, "Debian, FreeBSD"},
        {Slot::OsDependencies, "[11:FreeBSD, 4:Debian]"},
        {Slot::Platforms, "x86"}}},
      {"only an unknown platform: skipped",
       R"({"dependencies": {"platform": [9]}})",
       "",
       false,
       0,
       {}},
      {"only unknown OS types: skipped",
       R"({"dependencies": {"os": [{"type": 0, "name": "A"}, {"type": 0}], "platform": [2]}})",
       "",
       false,
       0,
       {}},
  };
  // The fixture, and so the cache, is shared by all cases; only the first info of each result is
  // compared.
  for (const Case& c : cases) {
    ProductInfoList infos = Build(Record(c.application, c.resources), c.processEulas);
    ASSERT_EQ(infos.size(), c.count) << c.what;
    // A skipped record yields an empty list, so there are no slots to check.
    if (c.count == 0) continue;
    for (const auto& [slot, expected] : c.slots)
      EXPECT_EQ(Show(*infos[0], slot), expected) << c.what << ", slot " << slot;
  }
}

TEST(ProductInfoCodes, TablesEndsAndUnknownCodes) {
  // OS type names cover codes 1 to 19, and platform names cover 1 to 8; zero, negative and
  // out-of-range codes give "".
  EXPECT_EQ(OsTypeName(1), "windows");
  EXPECT_EQ(OsTypeName(19), "linux");
  EXPECT_EQ(OsTypeName(20), "");
  EXPECT_EQ(OsTypeName(0), "");
  EXPECT_EQ(PlatformName(1), "x86");
  EXPECT_EQ(PlatformName(8), "arm64");
  EXPECT_EQ(PlatformName(9), "");
  EXPECT_EQ(PlatformName(-1), "");
  EXPECT_EQ(UpgradeUrlScheme("http://h/x"), "https://h/x");
  EXPECT_EQ(UpgradeUrlScheme("HTTP://h/x"), "HTTP://h/x");
  EXPECT_EQ(UpgradeUrlScheme("ftp://h/http://"), "ftp://h/http://");
}

// A record listing two languages yields one info per language, in the record's order, and each is
// marked MultiLanguage.
TEST_F(ProductInfoBuilderTest, OneRecordPerSelectedLanguage) {
  const ApplicationInfo record = Record(R"({"language": ["en_US", "de_DE"]})");
  // With no language in the condition, every language of the record is kept.
  condition.SetLanguage(nullptr);
  ProductInfoList infos = Build(record);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(Show(*infos[0], Slot::Language), "en_US");
  EXPECT_EQ(Show(*infos[1], Slot::Language), "de_DE");
  for (const auto& info : infos) EXPECT_EQ(Show(*info, Slot::MultiLanguage), "true");

  // A hyphenated request matches the underscore form, and the info stays MultiLanguage because the
  // record itself lists two languages.
  condition.SetLanguage("de-DE");  // stored as de_DE, as the translation writes it
  infos = Build(record);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(Show(*infos[0], Slot::Language), "de_DE");
  EXPECT_EQ(Show(*infos[0], Slot::MultiLanguage), "true");

  // A language the record lacks yields nothing.
  condition.SetLanguage("fr_FR");
  EXPECT_TRUE(Build(record).empty());
  // A record without languages is English, whatever the condition asks for.
  infos = Build(Record("{}"));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(Show(*infos[0], Slot::Language), "en_US");
}

TEST_F(ProductInfoBuilderTest, EulaDocumentOfTheLanguageElseTheOnlyElseEnglish) {
  struct Case {
    std::vector<std::string> manifest;
    std::string language;
    std::string document;  // expected Eula slot, "-" for none
  };
  // Document choice: the record's language if listed; otherwise the only document; otherwise
  // English, which matches the "en-US" form too; otherwise none. An empty manifest gives none.
  const std::vector<Case> cases = {
      {{"en_US", "de_DE"}, "de_DE", "a/b/lic/de_DE.txt"},
      {{"fr_FR"}, "de_DE", "a/b/lic/fr_FR.txt"},
      {{"fr_FR", "en-US"}, "de_DE", "a/b/lic/en-US.txt"},
      {{"fr_FR", "it_IT"}, "de_DE", "-"},
      {{}, "de_DE", "-"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A new hash per case: each case reads its own manifest.
    const std::string hash = "H" + std::to_string(++round);
    // The manifest URL is the base, then the identifier folder "a/b/", then the collection path
    // and "/manifest.qmf"; each case overwrites it.
    manifests["http://repo.test/v1/a/b/lic/manifest.qmf"] = Manifest(c.manifest);
    ProductInfoList infos =
        Build(Record(R"({"eula": "lic", "language": [")" + c.language + R"("]})",
                     Collection("lic", "lic", hash, R"(, "version": "2.0", "tags": ["eula"])")),
              true);
    ASSERT_EQ(infos.size(), 1u);
    CProductInfo& info = *infos[0];
    EXPECT_EQ(Show(info, Slot::Eula), c.document) << c.language;
    EXPECT_EQ(Show(info, Slot::EulaCollectionHash), hash);
    EXPECT_EQ(Show(info, Slot::EulaVersion), "2.0");
    EXPECT_EQ(Show(info, Slot::EulaTags), "[eula]");
    // Only the case that selects the de_DE document checks its URL, display name and document
    // hash.
    if (c.document == "a/b/lic/de_DE.txt") {
      EXPECT_EQ(Show(info, Slot::EulaURL), "https://repo.test/v1/a/b/lic/de_DE.txt");
      EXPECT_EQ(Show(info, Slot::EulaDisplayName), "Terms de_DE");
      EXPECT_EQ(Show(info, Slot::EulaDocumentHash), "h-de_DE");
    }
  }
  // One fetch per case shows that each new hash missed the cache.
  EXPECT_EQ(contentCalls.size(), cases.size());
}

TEST_F(ProductInfoBuilderTest, ACollectionSharedByTwoRecordsIsReadOnce) {
  manifests["http://repo.test/v1/a/b/lic/manifest.qmf"] = Manifest({"en_US"});
  const std::string lic = Collection("lic", "lic", "H");
  // The first Build reads the manifest and caches it under hash "H" and path "a/b/lic".
  EXPECT_EQ(Build(Record(R"({"version": "1", "eula": "lic"})", lic)).size(), 1u);
  ProductInfoList second = Build(Record(R"({"version": "2", "eula": "lic"})", lic));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Show(*second[0], Slot::Eula), "a/b/lic/en_US.txt");
  // The second record names the same collection, so the cached manifest is used and no second
  // fetch happens.
  EXPECT_EQ(contentCalls, std::vector<std::string>{"http://repo.test/v1/a/b/lic/manifest.qmf"});

  // Another folder with the same hash is another collection.
  Build(Record(R"({"eula": "other"})", Collection("other", "lic2", "H")));
  // Same hash, different path "a/b/lic2": the key differs, so the manifest is fetched again.
  EXPECT_EQ(contentCalls.size(), 2u);
}

TEST_F(ProductInfoBuilderTest, TheNewestEulaPackageReplacesTheRecordsOwnCollection) {
  auto packageRecord = [](int64_t versionId, const std::string& path, const std::string& hash) {
    ApplicationInfo r;
    r.id = "com.vorn.x.eula";
    r.path = path;
    r.version_id = versionId;
    r.version = "v" + std::to_string(versionId);
    r.hash = hash;
    r.tags = {"t" + hash};
    return r;
  };
  // Version ids are 3, 5 and 5; the expectations pick the earlier of the two highest, the record
  // at "first".
  packageRecords = {packageRecord(3, "old", "P3"), packageRecord(5, "first", "P5a"),
                    packageRecord(5, "second", "P5b")};
  manifests["http://repo.test/v1/com/vorn/x/eula/first/manifest.qmf"] = Manifest({"en_US"});
  const std::string application =
      R"({"eula": "lic", "dependencies": {"eula": {"package": {"name": "com.vorn.x.eula",
          "version_id_from": 100, "version_id_to": 200}}}})";

  ProductInfoList infos = Build(Record(application, Collection("lic", "lic", "OWN")));
  // The package name is turned into a path the same way as identifiers: "com.vorn.x.eula" becomes
  // ".../com/vorn/x/eula/metadata3" under the base.
  EXPECT_EQ(queryCalls, std::vector<std::string>{"http://repo.test/v1/com/vorn/x/eula/metadata3"});
  ASSERT_EQ(infos.size(), 1u);
  CProductInfo& info = *infos[0];
  // The package's own folder replaces "a/b/lic", and its hash, version, version id and tags fill
  // the EULA slots instead of "OWN".
  EXPECT_EQ(Show(info, Slot::Eula), "com/vorn/x/eula/first/en_US.txt");
  // processEulas is off here, so the URL keeps http.
  EXPECT_EQ(Show(info, Slot::EulaURL), "http://repo.test/v1/com/vorn/x/eula/first/en_US.txt");
  EXPECT_EQ(Show(info, Slot::EulaCollectionHash), "P5a");
  EXPECT_EQ(Show(info, Slot::EulaVersion), "v5");
  EXPECT_EQ(Show(info, Slot::EulaVersionID), "5");
  EXPECT_EQ(Show(info, Slot::EulaTags), "[tP5a]");

  // Another maker's package is not followed: the record's own collection stays.
  queryCalls.clear();
  infos = Build(Record(R"({"eula": "lic", "dependencies": {"eula": {"package":
      {"name": "org.other.eula"}}}})",
                       Collection("lic", "lic", "OWN")));
  EXPECT_TRUE(queryCalls.empty());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(Show(*infos[0], Slot::EulaCollectionHash), "OWN");
}

TEST_F(ProductInfoBuilderTest, DiscardModeOnlyFillsTheCache) {
  packageRecords = {};
  ApplicationInfo package;
  package.id = "com.vorn.x.eula";
  package.path = "p";
  package.hash = "PH";
  packageRecords.push_back(package);
  const std::string application =
      R"({"eula": "lic", "dependencies": {"platform": [9], "eula": {"package":
          {"name": "com.vorn.x.eula"}}}})";
  // Also a record that would be skipped names its collections.
  EXPECT_TRUE(Build(Record(application, Collection("lic", "lic", "OWN")), false, true).empty());
  EXPECT_TRUE(cache.Find("OWNa/b/lic"));
  // Both the record's own collection and the package's collection are cached, each under hash
  // followed by path.
  EXPECT_TRUE(cache.Find("PHcom/vorn/x/eula/p"));
  // One fetch per collection; both manifest URLs are unknown to the fake, so each answers with an
  // empty string.
  EXPECT_EQ(contentCalls.size(), 2u);
}

TEST_F(ProductInfoBuilderTest, FailuresOfTheFunctionsAndManifestsPassThrough) {
  manifests["http://repo.test/v1/a/b/lic/manifest.qmf"] = "no json here";
  const ApplicationInfo record = Record(R"({"eula": "lic"})", Collection("lic", "lic", "H"));
  // Manifest text that does not parse makes the build throw std::out_of_range to the caller.
  EXPECT_THROW(Build(record), std::out_of_range);
  EXPECT_FALSE(cache.Find("Ha/b/lic"));  // nothing cached: the next query tries again

  context.content = nullptr;
  // With a null content function, calling it throws std::bad_function_call out of Build.
  EXPECT_THROW(Build(record), std::bad_function_call);
  context.queryApplications = nullptr;
  // This record has a EULA package dependency but no collection; with both functions null, the
  // build still throws bad_function_call.
  EXPECT_THROW(Build(Record(R"({"dependencies": {"eula": {"package": {"name": "com.vorn.e"}}}})")),
               std::bad_function_call);
}

}  // namespace
