// Tests of the case operators: the rule table in data/condition_operators.txt and operator lookup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/metadata/package_selector.h"
#include "tests/common/metadata/record_table.h"

namespace {

using metadata_test::Parse;

// One data row of the rule table; line is the row's line number in the file, shown by SCOPED_TRACE
// when a row fails.
struct OperatorRow {
  int line;
  std::string element;
  std::string op;
  std::string operand;  // empty: the case node has no operand member
  bool expected;
};

// Strips spaces and tabs from both ends; a line that is all blanks gives an empty string rather
// than a substr from npos.
std::string Trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// Skips blank lines and lines starting with '#', then splits on " | " exactly, so a bar without
// spaces on both sides stays inside a column. A row needs four columns and a last column of true
// or false; a bad row records a failure and reading goes on. If the file cannot be opened, the
// EXPECT fails and no rows come back.
std::vector<OperatorRow> ReadOperatorRows() {
  std::filesystem::path file =
      std::filesystem::path(METADATA_TEST_DATA_DIR) / "condition_operators.txt";
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << file;
  std::vector<OperatorRow> rows;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (Trim(text).empty() || Trim(text)[0] == '#') continue;
    std::vector<std::string> columns;
    size_t start = 0;
    // For "1 | eq | 1 | true" the columns become "1", "eq", "1" and "true"; the last column is
    // taken after the loop.
    for (size_t bar; (bar = text.find(" | ", start)) != std::string::npos; start = bar + 3) {
      columns.push_back(Trim(text.substr(start, bar - start)));
    }
    columns.push_back(Trim(text.substr(start)));
    if (columns.size() != 4 || (columns[3] != "true" && columns[3] != "false")) {
      ADD_FAILURE() << "bad row at line " << line << ": " << text;
      continue;
    }
    rows.push_back({line, columns[0], columns[1], columns[2], columns[3] == "true"});
  }
  return rows;
}

TEST(ConditionOperatorsTest, RuleTable) {
  Repository::PackageSelector selector("{}", nullptr);
  std::vector<OperatorRow> rows = ReadOperatorRows();
  // Also catches a missing or unreadable file, which yields zero rows.
  ASSERT_GT(rows.size(), 50u);
  for (const OperatorRow& row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row.element + " " + row.op + " " +
                 row.operand);
    // The element as a condition holds it: inside an array.
    CJsonValue variable = Parse("[" + row.element + "]");
    // An empty operand gives "{}", a case node with no operator member; otherwise the operand sits
    // under the operator's name, so op "eq" with operand 1 gives {"eq": 1}.
    CJsonValue caseNode =
        Parse(row.operand.empty() ? "{}" : "{\"" + row.op + "\": " + row.operand + "}");
    EXPECT_EQ(selector.EvaluateOperator(variable.At(0), caseNode, row.op), row.expected);
  }
}

TEST(ConditionOperatorsTest, UndefinedElementPassesNothing) {
  Repository::PackageSelector selector("{}", nullptr);
  // An undefined element fails even the negated operators, which could otherwise pass on a value
  // that lacks the operand.
  for (const char* op : {"eq", "ne", "not_contains", "not_in_range", "not_in_set"}) {
    EXPECT_FALSE(selector.EvaluateOperator(CJsonValue(), Parse("{}"), op)) << op;
  }
}

TEST(ConditionOperatorsTest, FirstOperatorMemberCounts) {
  Repository::PackageSelector selector("{}", nullptr);
  struct Case {
    const char* node;
    const char* op;
  };
  // The first member whose name is exactly a known operator wins, whatever follows it. Names are
  // matched case-sensitively and in full, so "EQ", "eq " and "eqq" are not operators, and "file"
  // and "switch" are skipped. Arrays and strings give "".
  const Case cases[] = {
      {R"({"file": [], "ge": 1, "eq": 2})", "ge"},
      {R"({"EQ": 1})", ""},
      {R"({"EQ": 1, "switch": null, "not_in_set": []})", "not_in_set"},
      {R"({"file": [], "switch": {}})", ""},
      {R"({"eq ": 1, "e": 1, "eqq": 1, "": 1})", ""},
      {R"({"starts_with": "a", "ends_with": "b"})", "starts_with"},
      {R"(["eq", 1])", ""},
      {R"("eq")", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selector.GetCaseOperator(Parse(c.node)), c.op) << c.node;
  }
  EXPECT_EQ(selector.GetCaseOperator(CJsonValue()), "");
}

}  // namespace
