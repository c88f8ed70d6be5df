// Tests of the application text form, compared as whole texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "common/metadata/application_info.h"
#include "common/metadata/application_text.h"
#include "tests/common/metadata/record_table.h"

namespace {

using metadata_test::Parse;
using metadata_test::TextOf;

// The text of a default record with severity 1.
const char* const kDefaultText =
    "id: \n"
    "path: \n"
    "display_name: \n"
    "description: \n"
    "version: \n"
    "version_id: 0\n"
    "date: 0\n"
    "release_date: 0\n"
    "dev_stage: \n"
    "size: 0\n"
    "hash: \n"
    "hash_sha256: \n"
    "language: []\n"
    "format: 0\n"
    "eula: \n"
    "changelog: \n"
    "legacy: \n"
    "update: \n"
    "dependencies: \n"
    "tags: []\n"
    "token: \n"
    "severity: 1\n";

// kDefaultText with the line that starts with each label replaced by the
// given text (which carries its own line ends).
std::string DefaultTextWith(const std::map<std::string, std::string>& replaced) {
  // Each label is searched for together with the newline before it, so it only matches at a line
  // start; the first line, id, has no newline before it and cannot be replaced.
  std::string text = kDefaultText;
  for (const auto& [label, lines] : replaced) {
    size_t at = text.find("\n" + label);
    EXPECT_NE(at, std::string::npos) << label;
    // A missing label is reported by the EXPECT above and skipped.
    if (at == std::string::npos) continue;
    size_t end = text.find('\n', at + 1);
    // Replaces from the label through its own newline, end - at characters: for "token: " that is
    // the 8 characters of "token: " plus its line end.
    text.replace(at + 1, end - at, lines);
  }
  return text;
}

ApplicationInfo Default() {
  ApplicationInfo info;
  // Severity 1 matches the last line of kDefaultText; every other member is left at its default.
  info.severity = 1;
  return info;
}

TEST(ApplicationTextTest, DefaultRecordGivesTwentyTwoLines) {
  std::string text = TextOf(Default());
  EXPECT_EQ(text, kDefaultText);
  // One line per member and no blank lines while no nested part is set.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
}

// Each case changes one default record and expects the default text with only the listed lines
// swapped. A nested record starts right after its label, puts its further members on lines of
// their own, and a blank line closes it, which gives the trailing \n\n.
TEST(ApplicationTextTest, NestedRecordsFollowTheirLabels) {
  struct Case {
    const char* what;
    void (*change)(ApplicationInfo&);
    std::map<std::string, std::string> lines;
  };
  const Case cases[] = {
      {"token", [](ApplicationInfo& a) { a.token = TokenInfo{"t", "d"}; },
       {{"token: ", "token: id: t\ndeal_id: d\n\n"}}},
      {"empty dependencies", [](ApplicationInfo& a) { a.dependencies = DependencyInfo{}; },
       {{"dependencies: ",
         "dependencies: os: []\nnon_os: []\nplatform: []\nmanager: []\npackage: []\neula: \n\n"}}},
      {"dependency licence range",
       [](ApplicationInfo& a) {
         DependencyInfo d;
         // The VersionIdRange sits inside the eula dependency, so its last line end is followed by
         // three blank lines, closing the range, the eula record and the dependency record.
         d.eula = EulaDependency{VersionIdRange{"p", 5, {}}};
         a.dependencies = d;
       },
       {{"dependencies: ",
         "dependencies: os: []\nnon_os: []\nplatform: []\nmanager: []\npackage: []\n"
         "eula: package: name: p\nversion_id_from: 5\nversion_id_to: \n\n\n\n"}}},
      {"two update ranges",
       [](ApplicationInfo& a) {
         // Empty optional bounds print nothing after their labels, and list elements are joined by
         // commas with no spaces.
         a.update = UpdateRule{{IntegerRange{1, {}}, IntegerRange{{}, 5}}, {}};
       },
       {{"update: ", "update: base: [from: 1\nto: \n,from: \nto: 5\n]\nlevel: \n\n"}}},
      {"display names of a changelog",
       [](ApplicationInfo& a) {
         DocumentInfo d;
         // The entries are given with en first, yet the text lists de first: the display names
         // come out in key order.
         d.display_name = {{"en", "Name"}, {"de", "Name"}};
         a.changelog = d;
       },
       {{"changelog: ",
         "changelog: path: \ntype: 0\nformat: 0\nversion: \nversion_id: \nhash: \n"
         "hash_sha256: \nlanguage: []\ndisplay_name: {de:Name,en:Name}\npackage: \ntags: []\n"
         "effective_date: \n\n"}}},
      {"negative numbers",
       [](ApplicationInfo& a) {
         a.version_id = -5;
         a.format = -1;
         a.dev_stage = -2;
       },
       {{"version_id: ", "version_id: -5\n"}, {"format: ", "format: -1\n"},
        {"dev_stage: ", "dev_stage: -2\n"}}},
      {"texts verbatim, lists without spaces",
       [](ApplicationInfo& a) {
         a.description = "";
         // Quotes and backslashes are written as they are, without escaping, and an empty list
         // element leaves two commas side by side.
         a.display_name = "A \"b\"\\c";
         a.language = {"en", "", "de"};
         a.tags = {"x y"};
       },
       {{"display_name: ", "display_name: A \"b\"\\c\n"},
        {"language: ", "language: [en,,de]\n"},
        {"tags: ", "tags: [x y]\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplicationInfo info = Default();
    c.change(info);
    EXPECT_EQ(TextOf(info), DefaultTextWith(c.lines));
  }
}

TEST(ApplicationTextTest, EveryMemberPresent) {
  // Root holds the referenced records by name; the application's eula "e" and changelog "d" are
  // strings looked up in it, which is why root is passed to ReadApplicationInfo as well.
  CJsonValue root = Parse(R"({
      "e": {"collection": {"id": "E", "path": "e.zip", "format": 1, "hash": "eh",
                           "hash_sha256": "es", "version": "ev", "version_id": 2,
                           "tags": ["et"]}},
      "d": {"document": {"path": "d.txt", "type": 3, "format": 4, "version": "dv",
                         "version_id": 5, "hash": "dh", "hash_sha256": "ds",
                         "language": ["en", "de"], "display_name": {"en": "N"},
                         "package": {"name": "dp", "version_id_to": 6}, "tags": [],
                         "effective_date": "2021"}},
      "a": {"application": {"id": "i", "path": "p", "display_name": "n",
          "description": "desc", "version": "v", "version_id": 10, "date": 11,
          "release_date": 12, "dev_stage": 13, "size": 14, "hash": "h", "hash_sha256": "s",
          "language": ["en"], "format": 15, "eula": "e", "changelog": "d", "legacy": 16,
          "update": {"base": [{"from": 1, "to": 2}], "level": 17},
          "dependencies": {"os": [{"type": 1, "family": 2, "name": "o", "edition": 3,
                                   "version_from": 4, "version_to": 5, "bits": 64},
                                  {"name": "o2"}],
                           "non_os": [{"type": 9}], "platform": [1, 2],
                           "manager": [{"name": "m", "version_id_from": 1}],
                           "package": [{"name": "k"}, {"name": "l", "version_id_to": 2}],
                           "eula": {}},
          "tags": ["t1", "t2"], "token": {"id": "ti", "deal_id": "dd"}}}})");
  ApplicationInfo info;
  // The JSON has no severity, so the 2 set here survives the read and ends the text.
  info.severity = 2;
  ReadApplicationInfo(root, root.GetMember("a").GetMember("application"), info);
  // The second os entry shows two kinds of absent integers: type, family and edition fall back to
  // 0 while version_from, version_to and bits stay empty; "eula": {} prints an empty package
  // followed by two closing blank lines.
  const char* const expected =
      "id: i\n"
      "path: p\n"
      "display_name: n\n"
      "description: desc\n"
      "version: v\n"
      "version_id: 10\n"
      "date: 11\n"
      "release_date: 12\n"
      "dev_stage: 13\n"
      "size: 14\n"
      "hash: h\n"
      "hash_sha256: s\n"
      "language: [en]\n"
      "format: 15\n"
      "eula: id: E\n"
      "path: e.zip\n"
      "format: 1\n"
      "hash: eh\n"
      "hash_sha256: es\n"
      "version: ev\n"
      "version_id: 2\n"
      "tags: [et]\n"
      "\n"
      "changelog: path: d.txt\n"
      "type: 3\n"
      "format: 4\n"
      "version: dv\n"
      "version_id: 5\n"
      "hash: dh\n"
      "hash_sha256: ds\n"
      "language: [en,de]\n"
      "display_name: {en:N}\n"
      "package: name: dp\n"
      "version_id_from: \n"
      "version_id_to: 6\n"
      "\n"
      "tags: []\n"
      "effective_date: 2021\n"
      "\n"
      "legacy: 16\n"
      "update: base: [from: 1\n"
      "to: 2\n"
      "]\n"
      "level: 17\n"
      "\n"
      "dependencies: os: [type: 1\n"
      "family: 2\n"
      "name: o\n"
      "edition: 3\n"
      "version_from: 4\n"
      "version_to: 5\n"
      "bits: 64\n"
      ",type: 0\n"
      "family: 0\n"
      "name: o2\n"
      "edition: 0\n"
      "version_from: \n"
      "version_to: \n"
      "bits: \n"
      "]\n"
      "non_os: [type: 9\n"
      "family: 0\n"
      "name: \n"
      "edition: 0\n"
      "version_from: \n"
      "version_to: \n"
      "bits: \n"
      "]\n"
      "platform: [1,2]\n"
      "manager: [name: m\n"
      "version_id_from: 1\n"
      "version_id_to: \n"
      "]\n"
      "package: [name: k\n"
      "version_id_from: \n"
      "version_id_to: \n"
      ",name: l\n"
      "version_id_from: \n"
      "version_id_to: 2\n"
      "]\n"
      "eula: package: \n"
      "\n"
      "\n"
      "tags: [t1,t2]\n"
      "token: id: ti\n"
      "deal_id: dd\n"
      "\n"
      "severity: 2\n";
  EXPECT_EQ(TextOf(info), expected);
}

TEST(ApplicationTextTest, ListWritersReturnTheirStream) {
  std::ostringstream out;
  // Each writer returns the stream it was given, so the calls chain; empty lists print as [].
  PrintVersionIdRanges(PrintStringList(out, {"a", "b"}) << "|", {}) << "|";
  PrintOsRequirements(out, {}) << "|";
  PrintVersionIdRange(out, VersionIdRange{"n", -1, 1});
  EXPECT_EQ(out.str(), "[a,b]|[]|[]|name: n\nversion_id_from: -1\nversion_id_to: 1\n");
}

}  // namespace
