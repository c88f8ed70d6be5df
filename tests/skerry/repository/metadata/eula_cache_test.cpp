// EULA manifests: one document per language by format rank, and the cache that shares them.
#include <gtest/gtest.h>

#include <boost/function.hpp>

#include <stdexcept>

#include "skerry/repository/metadata/eula_cache.h"

namespace {

using namespace Orm::Common::Repository::v3;
using Documents = CEulaCache::DocumentMap;

// Serves one manifest text and counts the requests.
struct FakeContent {
  std::string text;
  std::vector<std::string> requested;
  EulaContentFunction Function() {
    return [this](const std::string& url) {
      requested.push_back(url);
      return text;
    };
  }
};

std::string Entry(const std::string& languages, const std::string& path, const std::string& extra) {
  return R"({"document": {"language": )" + languages + R"(, "path": ")" + path + R"(", "hash": "h-)" +
         path + "\"" + extra + "}}";
}

// The manifest object: its members are the entries, in order.
std::string Manifest(const std::vector<std::string>& entries) {
  std::string text = "{";
  for (size_t i = 0; i < entries.size(); ++i)
    text += (i ? ", \"e" : "\"e") + std::to_string(i) + "\": " + entries[i];
  return text + "}";
}

CEulaCache::DocumentMapPtr Read(FakeContent& content) {
  return ReadEulaManifest(content.Function(), "http://127.0.0.1/eula/c1", "C");
}

TEST(EulaManifest, TheBetterRankedFormatWinsAndTiesKeepTheFirst) {
  const struct {
    std::string manifest;
    std::string keptPath;
    int32_t keptFormat;
  } cases[] = {
      {Manifest({Entry(R"(["en_US"])", "a", R"(, "format": 131)"),
                 Entry(R"(["en_US"])", "b", R"(, "format": 130)")}),
       "b", 130},
      {Manifest({Entry(R"(["en_US"])", "b", R"(, "format": 130)"),
                 Entry(R"(["en_US"])", "a", R"(, "format": 131)")}),
       "b", 130},
      {Manifest({Entry(R"(["en_US"])", "a", R"(, "format": 133)"),
                 Entry(R"(["en_US"])", "b", R"(, "format": 135)")}),
       "a", 133},
      // Without a format: 131, which loses to any listed format but 131 itself.
      {Manifest({Entry(R"(["en_US"])", "a", ""), Entry(R"(["en_US"])", "b", R"(, "format": 134)")}),
       "b", 134},
      {Manifest({Entry(R"(["en_US"])", "a", ""), Entry(R"(["en_US"])", "b", R"(, "format": 999)")}),
       "a", 131},
      // A numeric text is a format too.
      {Manifest({Entry(R"(["en_US"])", "a", R"(, "format": 136)"),
                 Entry(R"(["en_US"])", "b", R"(, "format": "130")")}),
       "a", 136},
      {Manifest({Entry(R"(["en_US"])", "a", R"(, "format": "128")"),
                 Entry(R"(["en_US"])", "b", R"(, "format": 129)")}),
       "a", 128},
  };
  for (const auto& c : cases) {
    FakeContent content{c.manifest, {}};
    const auto documents = Read(content);
    ASSERT_EQ(documents->size(), 1u) << c.manifest;
    const auto& kept = documents->at("en-us");
    EXPECT_EQ(kept.path, c.keptPath) << c.manifest;
    EXPECT_EQ(kept.format, c.keptFormat) << c.manifest;
  }
}

TEST(EulaManifest, OneEntryServesEveryLanguageItNames) {
  FakeContent content{"HEADER 1\r\nsigned-by: x\r\n\r\n" +
                          Manifest({Entry(R"(["de_DE", "en_US"])", "doc.txt",
                                          R"(, "display_name": {"en_US": "Licence", "de-de": "Lizenz"})")}),
                      {}};
  const auto documents = Read(content);
  EXPECT_EQ(content.requested, std::vector<std::string>{"http://127.0.0.1/eula/c1/manifest.qmf"});
  ASSERT_EQ(documents->size(), 2u);
  const auto& german = documents->at("de-de");
  const auto& english = documents->at("en-us");
  EXPECT_EQ(german.path, "doc.txt");
  EXPECT_EQ(english.path, "doc.txt");
  EXPECT_EQ(german.documentHash, "h-doc.txt");
  EXPECT_EQ(english.documentHash, "h-doc.txt");
  EXPECT_EQ(german.collectionHash, "C");
  EXPECT_EQ(german.language, "de-de");
  // Display names are looked up by the language exactly as written.
  EXPECT_EQ(english.displayName, "Licence");
  EXPECT_EQ(german.displayName, "");
  EXPECT_EQ(german.format, 131);
}

TEST(EulaManifest, ShapesThatGiveNoDocuments) {
  for (const char* manifest : {
           "",                                        // empty text
           "{ not json",                              // does not parse
           R"({"a": 1, "b": "x", "c": {"other": {}}})",  // entries of the wrong shape
           R"({"a": {"document": {"language": "en_US", "path": "a"}}})",  // language not an array
           R"({"a": {"document": "en_US"}})",
           // The text is read from its first '{', so a list written as an
           // array is read as its first entry, whose members are no entries.
           R"([{"document": {"language": ["en_US"], "path": "a"}}])",
       }) {
    FakeContent content{manifest, {}};
    const auto documents = Read(content);
    ASSERT_NE(documents, nullptr) << manifest;
    EXPECT_TRUE(documents->empty()) << manifest;
  }

  // Non-text members count as empty.
  FakeContent odd{R"({"a": {"document": {"language": ["en_US"], "path": 5, "hash": null}}})", {}};
  const auto documents = Read(odd);
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ(documents->at("en-us").path, "");
  EXPECT_EQ(documents->at("en-us").documentHash, "");
}

TEST(EulaManifest, TextWithoutABraceThrowsAndNothingIsCached) {
  CEulaCache cache;
  FakeContent content{"no json here", {}};
  EXPECT_THROW(
      {
        const auto documents = Read(content);
        cache.Insert("Cc1", documents);
      },
      std::out_of_range);
  EXPECT_EQ(cache.Find("Cc1"), nullptr);

  EXPECT_THROW(ReadEulaManifest(EulaContentFunction(), "u", "h"), std::bad_function_call);
  const EulaContentFunction failing = [](const std::string&) -> std::string {
    throw std::runtime_error("GetFile: Object 'x' [error code: 20011]");
  };
  EXPECT_THROW(ReadEulaManifest(failing, "u", "h"), std::runtime_error);
}

TEST(EulaCache, StoresOnceAndSharesTheMap) {
  CEulaCache cache;
  FakeContent empty{"", {}};
  const auto documents = Read(empty);
  ASSERT_NE(documents, nullptr);
  EXPECT_TRUE(documents->empty());
  EXPECT_TRUE(cache.Insert("Hashfolder/", documents));
  EXPECT_EQ(cache.Find("Hashfolder/"), documents);  // the same shared map

  FakeContent other{Manifest({Entry(R"(["en_US"])", "a", "")}), {}};
  EXPECT_FALSE(cache.Insert("Hashfolder/", Read(other)));
  EXPECT_EQ(cache.Find("Hashfolder/"), documents);
  EXPECT_EQ(cache.Find("Hashother/"), nullptr);
}

TEST(EulaLanguage, Normalised) {
  EXPECT_EQ(NormalizeLanguage("en_US"), "en-us");
  EXPECT_EQ(NormalizeLanguage("ZH_hant_TW"), "zh-hant-tw");
  EXPECT_EQ(NormalizeLanguage(""), "");
}

}  // namespace
