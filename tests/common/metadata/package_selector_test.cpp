// Tests of the decision-tree walk, tree defaults and resource resolution of Repository::PackageSelector.
#include "common/metadata/package_selector.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/metadata/application_text.h"
#include "tests/common/metadata/record_table.h"
#include "tests/support/fixtures/recording_logger.h"

namespace {

using Repository::DecisionResult;
using Repository::PackageSelector;
using test::RecordingLogger;
using Line = RecordingLogger::Line;
using Results = std::vector<std::pair<std::string, int64_t>>;

// A metadata3 document around a top switch node.
std::string Tree(const std::string& topSwitch, const std::string& extra = "") {
  // Puts the switch under root.decision_tree with manifest version 3 and revision 9; extra is
  // added as further top-level members, for example resource definitions.
  return R"({"manifest": {"version": 3}, "root": {"decision_tree": {"revision": 9, "switch": )" +
         topSwitch + "}}" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Walks a copy, so the caller's condition is not changed, and reduces each result to its reference
// and severity.
Results Walk(const PackageSelector& selector, const PackageCondition& condition) {
  PackageCondition own = condition;
  Results out;
  for (const DecisionResult& r : selector.EvaluateDecisionTree(own)) {
    out.emplace_back(r.reference, r.severity);
  }
  return out;
}

// Every case is tested, not only the first match. "Linux" passes both "eq linux" and "starts_with
// LIN", so both nested switches run; a nested case without an operator always matches. "else" is
// used only when no case matched.
TEST(PackageSelectorTest, EveryMatchingCaseAndItsNestedSwitchAreTaken) {
  PackageSelector selector(Tree(R"({"var": "os.type", "cases": [
      {"eq": "linux", "file": [{"reference": "a"}],
       "switch": {"var": "os.bits", "cases": [{"eq": "64", "file": [{"reference": "a64"}]},
                                              {"eq": "32", "file": [{"reference": "a32"}]}]}},
      {"starts_with": "LIN", "file": [{"reference": "b"}],
       "switch": {"var": "os.bits", "cases": [{"file": [{"reference": "b-any"}]}]}},
      {"eq": "windows", "file": [{"reference": "w"}]}],
      "else": {"file": [{"reference": "other"}]}})"),
                           nullptr);
  PackageCondition condition(nullptr);
  condition.SetOsType("Linux");
  condition.SetOsBits("64");
  // Results come out sorted by reference, not in walk order, and a file entry without severity
  // gets 1.
  EXPECT_EQ(Walk(selector, condition),
            (Results{{"a", 1}, {"a64", 1}, {"b", 1}, {"b-any", 1}}));

  condition.SetOsType("BSD");
  // "BSD" passes no case, so only the "else" file is taken.
  EXPECT_EQ(Walk(selector, condition), (Results{{"other", 1}}));
}

// Cases with and without operators, and an "else", on one variable "v".
const char* const kNullTree = R"({"var": "v", "cases": [
    {"eq": "x", "file": [{"reference": "eq-x"}]},
    {"ne": "x", "file": [{"reference": "ne-x"}]},
    {"not_in_set": [], "file": [{"reference": "not-in-empty"}]},
    {"EQ": "nothing", "file": [{"reference": "no-operator"}]}],
    "else": {"file": [{"reference": "else"}]}})";

// A null element passes every operator, even "eq" and "ne" together. "else" is also taken when the
// first element is null, but not when null follows a string. Missing, undefined, empty or
// nested-array values pass only the case without an operator.
TEST(PackageSelectorTest, NullAndMissingValues) {
  PackageSelector selector(Tree(kNullTree), nullptr);
  struct Case {
    const char* what;
    const char* value;  // JSON text given to AddKey; null: no variable
    Results expected;
  };
  const Case cases[] = {
      {"[null] matches every case and takes else", "[null]",
       {{"else", 1}, {"eq-x", 1}, {"ne-x", 1}, {"no-operator", 1}, {"not-in-empty", 1}}},
      {"null after a string matches every case, no else", R"(["y", null])",
       {{"eq-x", 1}, {"ne-x", 1}, {"no-operator", 1}, {"not-in-empty", 1}}},
      {"null first takes else too", R"([null, "y"])",
       {{"else", 1}, {"eq-x", 1}, {"ne-x", 1}, {"no-operator", 1}, {"not-in-empty", 1}}},
      {"a string", R"(["x"])", {{"eq-x", 1}, {"no-operator", 1}, {"not-in-empty", 1}}},
      {"a missing variable: only the case without operator", nullptr, {{"no-operator", 1}}},
      {"undefined (text that did not parse)", "[1", {{"no-operator", 1}}},
      {"an empty array", "[]", {{"no-operator", 1}}},
      {"elements that are arrays match nothing", R"([["x"]])", {{"no-operator", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageCondition condition(nullptr);
    if (c.value != nullptr) condition.AddKey("V", c.value);
    EXPECT_EQ(Walk(selector, condition), c.expected);
  }
}

TEST(PackageSelectorTest, ElseIsTakenWhenNoCaseMatches) {
  // Without the case that always matches, a value no case accepts takes "else";
  // a missing "else" adds nothing; a switch without cases always takes it.
  PackageSelector selector(Tree(R"({"var": "v", "cases": [{"eq": "x", "file": [{"reference": "x"}]}],
      "else": {"file": [{"reference": "else"}],
               "switch": {"var": "w", "cases": [],
                          "else": {"file": [{"reference": "inner-else"}]}}}})"),
                           nullptr);
  PackageCondition condition(nullptr);
  EXPECT_EQ(Walk(selector, condition), (Results{{"else", 1}, {"inner-else", 1}}));
  condition.SetString("v", "X");
  EXPECT_EQ(Walk(selector, condition), (Results{{"x", 1}}));
  // The null after "y" still passes "eq x", so "else" is not taken.
  condition.AddKey("v", R"(["y", null])");
  EXPECT_EQ(Walk(selector, condition), (Results{{"x", 1}}));
  // ["y", null] on a switch without cases: no case matches, so "else".
  condition.AddKey("w", R"(["y", null])");
  condition.AddKey("v", R"(["y"])");
  EXPECT_EQ(Walk(selector, condition), (Results{{"else", 1}, {"inner-else", 1}}));

  PackageSelector noElse(Tree(R"({"var": "v", "cases": [{"eq": "x", "file": [{"reference": "x"}]}]})"),
                         nullptr);
  // With no "else" and no matching case, the walk yields nothing.
  EXPECT_EQ(Walk(noElse, condition), Results{});
}

// Results form a set: the second ("a", 1) is dropped. They are ordered by reference bytes, then by
// severity.
TEST(PackageSelectorTest, ResultsAreASetOrderedByReferenceThenSeverity) {
  PackageSelector selector(Tree(R"({"var": "v", "cases": [
      {"file": [{"reference": "b"}, {"reference": "a", "severity": 3}]},
      {"file": [{"reference": "ab"}, {"reference": "a", "severity": 1}]},
      {"file": [{"reference": "a", "severity": 1}, {"reference": "b", "severity": "2"}]},
      {"file": [{"reference": "\u00e9"}, {"reference": "z", "severity": 4294967295}]}]})"),
                           nullptr);
  PackageCondition condition(nullptr);
  // A string severity reads as its number; 32 bits are kept; bytes from 0x80
  // sort after ASCII.
  EXPECT_EQ(Walk(selector, condition), (Results{{"a", 1},
                                                {"a", 3},
                                                {"ab", 1},
                                                {"b", 1},
                                                {"b", 2},
                                                {"z", -1},
                                                {"\xc3\xa9", 1}}));
}

TEST(PackageSelectorTest, WalkIsLoggedLineByLine) {
  RecordingLogger logger;
  PackageSelector selector(Tree(R"({"var": "os.type", "cases": [
      {"eq": "linux", "file": [{"reference": "r", "severity": 2}, {"reference": "r", "severity": 2}]},
      {"eq": "x"}]})"),
                           &logger);
  PackageCondition condition(nullptr);
  condition.SetOsType("Linux");
  logger.lines.clear();
  Walk(selector, condition);
  // The case node is logged with its "file" array emptied. The matched case logs each file entry,
  // even the duplicate that the result set drops, then a level-1 leaf line because it has no
  // nested switch.
  const std::vector<Line> expected = {
      {2, "Switch node: variableId = os.type\n"},
      {2, "Case node: variableId = os.type, case = {\"eq\":\"linux\",\"file\":[]}, "
          "values = [\"Linux\"], "
          "evaluated as 1\n"},
      {2, "File node: adding result, reference = r, severity = 2\n"},
      {2, "File node: adding result, reference = r, severity = 2\n"},
      {1, "Switch node: leaf node reached\n"},
      {2, "Case node: variableId = os.type, case = {\"eq\":\"x\"}, values = [\"Linux\"], "
          "evaluated as 0\n"},
  };
  EXPECT_EQ(logger.lines, expected);

  // A variable the condition lacks: no case matches, the missing "else"
  // counts as a case without operator.
  logger.lines.clear();
  Walk(selector, PackageCondition(nullptr));
  // A missing variable logs empty values; the missing "else" is logged as an empty case that
  // evaluates to 1, followed by the leaf line.
  const std::vector<Line> missing = {
      {2, "Switch node: variableId = os.type\n"},
      {2, "Case node: variableId = os.type, case = {\"eq\":\"linux\",\"file\":[]}, "
          "values = , evaluated as 0\n"},
      {2, "Case node: variableId = os.type, case = {\"eq\":\"x\"}, values = , evaluated as 0\n"},
      {2, "Switch node: parsing else node for variableId = os.type\n"},
      {2, "Case node: variableId = os.type, case = , values = , evaluated as 1\n"},
      {1, "Switch node: leaf node reached\n"},
  };
  EXPECT_EQ(logger.lines, missing);
}

// Defaults are added only for names the condition lacks, matched without regard to case.
// "OS.TYPE", though undefined, and "language" keep their values. Scalars become one-element
// arrays; arrays and objects are only logged, with an empty value.
TEST(PackageSelectorTest, TreeDefaultsFillOnlyWhatTheConditionLacks) {
  RecordingLogger logger;
  PackageSelector selector(
      R"({"root": {"decision_tree": {
          "defaults": {"os.type": "linux", "Language": "xx", "base": 5, "ratio": 0.1,
                       "flag": true, "none": null, "list": [1], "obj": {}, "name": "q\"t"},
          "switch": {"var": "base", "cases": [{"eq": 5, "file": [{"reference": "five"}]}]}}}})",
      &logger);
  PackageCondition condition(&logger);
  condition.AddKey("OS.TYPE", "[1");  // undefined, but present
  condition.SetLanguage("de-DE");
  logger.lines.clear();

  PackageCondition own = condition;
  selector.ApplyTreeDefaults(own);
  const std::vector<std::string> expected = {
      "PackageCondition: adding key = base, value = [5]\n",
      "Adding default value to package condition, key = base, value = [5]\n",
      "PackageCondition: adding key = ratio, value = [0.100000]\n",
      // The value is the parsed number, written back in full.
      "Adding default value to package condition, key = ratio, value = [0.10000000000000001]\n",
      "PackageCondition: adding key = flag, value = [true]\n",
      "Adding default value to package condition, key = flag, value = [true]\n",
      "PackageCondition: adding key = none, value = [null]\n",
      "Adding default value to package condition, key = none, value = [null]\n",
      "Adding default value to package condition, key = list, value = \n",
      "Adding default value to package condition, key = obj, value = \n",
      "PackageCondition: adding key = name, value = [\"q\\\"t\"]\n",
      "Adding default value to package condition, key = name, value = [\"q\\\"t\"]\n",
  };
  std::vector<std::string> texts;
  for (const Line& line : logger.lines) texts.push_back(line.text);
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(own.GetValue("os.type").IsUndefined());
  EXPECT_FALSE(own.HasKey("list"));
  EXPECT_FALSE(own.HasKey("obj"));
  // "0.100000" parses to the same double as 0.1.
  EXPECT_EQ(own.GetValue("ratio").At(0).AsDouble(0), 0.1);

  // A query works on a copy: the defaults select "five" but never reach the
  // caller's condition.
  std::vector<ApplicationInfo> records = selector.GetResources(condition);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(condition.HasKey("base"));
  EXPECT_FALSE(condition.HasKey("none"));
  // Only OS.TYPE and language remain in the caller's condition.
  EXPECT_EQ(condition.Variables().size(), 2u);
}

// A tree that selects five resources of different kinds.
std::string ResourceDocument() {
  return Tree(R"({"var": "v", "cases": [{"file": [{"reference": "app", "severity": 2},
                {"reference": "coll"}, {"reference": "doc", "severity": 5},
                {"reference": "gone"}, {"reference": "plain"}]}]})",
              R"("app": {"application": {"id": "A", "version_id": 7, "eula": "coll",
                                         "severity": 9}},
                 "coll": {"collection": {"id": "C", "path": "c.zip", "display_name": "n"}},
                 "doc": {"document": {"path": "d"}},
                 "plain": 5)");
}

// Each reference is looked up as a top-level member. An application becomes a record whose eula is
// the collection named there, with id and path, and whose severity comes from the file entry (2),
// not the application's own 9. A collection gives a record with its id and path. The document, the
// missing "gone" and the non-object "plain" give records holding only a severity. Records follow
// reference order.
TEST(PackageSelectorTest, ResourcesResolveToRecords) {
  RecordingLogger logger;
  PackageSelector selector(ResourceDocument(), &logger);
  logger.lines.clear();
  std::vector<ApplicationInfo> records = selector.GetResources(PackageCondition(nullptr));

  ApplicationInfo app;
  app.id = "A";
  app.version_id = 7;
  CollectionInfo eula;
  eula.id = "C";
  eula.path = "c.zip";
  app.eula = eula;
  app.severity = 2;
  ApplicationInfo coll;
  coll.id = "C";
  coll.path = "c.zip";
  coll.severity = 1;
  ApplicationInfo doc;
  doc.severity = 5;
  ApplicationInfo gone;
  gone.severity = 1;
  ApplicationInfo plain = gone;
  EXPECT_EQ(records, (std::vector<ApplicationInfo>{app, coll, doc, gone, plain}));

  // The last two level-2 texts are the dumps of the two resolved records.
  std::vector<std::string> added = logger.TextsAt(2);
  ASSERT_GE(added.size(), 2u);
  EXPECT_EQ(added.end()[-2], "Added application info:\n" + metadata_test::TextOf(app));
  EXPECT_EQ(added.end()[-1], "Added collection info:\n" + metadata_test::TextOf(coll));
  // The three level-4 warnings come from doc, gone and plain.
  EXPECT_EQ(logger.TextsAt(4), std::vector<std::string>(3, "Unsupported resource type."));
  for (const Line& line : logger.lines) {
    EXPECT_TRUE(line.level == 1 || line.level == 2 || line.level == 4) << line.text;
  }

  // Without a logger the records are the same.
  PackageSelector quiet(ResourceDocument(), nullptr);
  EXPECT_EQ(quiet.GetResources(PackageCondition(nullptr)), records);
}

// Nested switches: depth levels, each case matching and naming its own result.
std::string NestedCases(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += R"({"var": "v", "cases": [{"eq": "x", "file": [{"reference": "r)" +
            std::to_string(i) + R"("}], "switch": )";
  }
  text += "null";
  for (int i = 0; i < levels; ++i) text += "}]}";
  return text;
}

// Nested "else" branches, two JSON levels per switch.
std::string NestedElse(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += R"({"var": "v", "else": {"file": [{"reference": "e)" + std::to_string(i) +
            R"("}], "switch": )";
  }
  text += "null";
  for (int i = 0; i < levels; ++i) text += "}}";
  return text;
}

// Each level contributes one distinct reference, so the result count equals the number of levels;
// both trees stay under the 500-level parse limit.
TEST(PackageSelectorTest, DeepTreesWithinTheNestingLimit) {
  PackageCondition condition(nullptr);
  condition.SetString("v", "x");
  PackageSelector cases(Tree(NestedCases(140)), nullptr);
  Results results = Walk(cases, condition);
  EXPECT_EQ(results.size(), 140u);

  PackageSelector elses(Tree(NestedElse(245)), nullptr);
  EXPECT_EQ(Walk(elses, condition).size(), 245u);
}

// A document that fails to parse, is not an object, or holds a tree of the wrong JSON kinds still
// logs its manifest version and revision 0, and answers no resources.
TEST(PackageSelectorTest, BadDocumentsAnswerNothing) {
  // Inside the outer object, 499 brackets make 500 levels, which still parses, so version 3 is
  // read; 500 brackets make 501 levels and nothing is read.
  std::string deep500 = std::string(499, '[') + std::string(499, ']');
  std::string deep501 = std::string(500, '[') + std::string(500, ']');
  struct Case {
    const char* what;
    std::string text;
    long long version;
  };
  const Case cases[] = {
      {"no JSON", "{\"root\": ", 0},
      {"empty", "", 0},
      {"an array", "[1, 2]", 0},
      {"501 levels", R"({"manifest": {"version": 3}, "x": )" + deep501 + "}", 0},
      {"500 levels", R"({"manifest": {"version": 3}, "x": )" + deep500 + "}", 3},
      {"tree of the wrong kinds", R"({"manifest": {"version": "3"}, "root": {"decision_tree":
          {"revision": 1.5, "defaults": [], "switch": {"var": 5, "cases": 7, "else": []}}}})",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLogger logger;
    PackageSelector selector(c.text, &logger);
    ASSERT_GE(logger.lines.size(), 2u);
    EXPECT_EQ(logger.lines[0], (Line{2, "Manifest version: " + std::to_string(c.version) + "\n"}));
    EXPECT_EQ(logger.lines[1], (Line{2, "Content revision: 0\n"}));
    PackageCondition condition(nullptr);
    // A variable named "5" checks that the numeric "var" 5 does not select it.
    condition.SetString("5", "x");
    EXPECT_TRUE(selector.GetResources(condition).empty());
  }
}

}  // namespace
