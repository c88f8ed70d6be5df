// The product-identifier table: metadata paths, first registration wins, logged misses, the JSON list.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/platform/json/json_document.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/product_id_static_info.h"
#include "tests/support/fixtures/recording_trace_logger.h"

namespace {

using namespace Orm::Common::Repository;

using RecordingLogger = test::RecordingTraceLogger;

// Tests the product-identifier table: how an identifier becomes a metadata path, that the first
// Add for an identifier wins, that misses are logged only while a logger is set, and the compact
// JSON list of identifiers. Text reads a JSON value as a narrow string and returns an empty string
// when there are no bytes. Each test builds its own table, so no state carries between tests.
std::string Text(const CJsonValue& value) {
  CJsonString text = value.AsString("");
  const auto [length, bytes] = text.NarrowLength();
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<size_t>(length));
}

TEST(ProductIdTable, MetadataPaths) {
  // Each dot becomes a slash and "/metadata3" is appended, so "a.b.c" gives "a/b/c/metadata3" and
  // a single segment such as "x" gets only the suffix.
  EXPECT_EQ(AppIdToMetadataPath("a.b.c"), "a/b/c/metadata3");
  EXPECT_EQ(AppIdToMetadataPath("x"), "x/metadata3");
}

TEST(ProductIdTable, FirstRegistrationWinsAndCodesMayRepeat) {
  CProductIdStaticInfo table;
  table.Add("a.b", 7, 1);
  table.Add("a.b", 8, 2);
  table.Add("c.d", 7, 5);
  EXPECT_EQ(table.GetAppId("a.b"), 7u);
  EXPECT_EQ(table.GetAppId("c.d"), 7u);
  // Family codes count from one: family 1 reads index 0 here, and family 3 reads index 2 in the
  // next test.
  EXPECT_EQ(table.GetSoftwareFamilyName("a.b"), Skerry::SoftwareFamilyNames()[0]);
  EXPECT_EQ(table.GetAppId("A.B"), 0u);  // exact, case-sensitive
}

TEST(ProductIdTable, MissesAreLoggedOnlyWithALogger) {
  CProductIdStaticInfo table;
  table.Add("tools.x", 3, 5);
  table.Add("mgmt.y", 4, 3);
  EXPECT_EQ(table.GetAppId("x.y"), 0u);  // no logger: silent, no crash

  auto logger = std::make_shared<RecordingLogger>();
  table.SetLogger(logger);
  EXPECT_EQ(table.GetAppId("x.y"), 0u);
  // "tools.x" is registered, so an empty name for family 5 is a plain result and is not logged.
  EXPECT_EQ(table.GetSoftwareFamilyName("tools.x"), "");  // family 5 has no name: not a miss
  EXPECT_EQ(table.GetSoftwareFamilyName("mgmt.y"), Skerry::SoftwareFamilyNames()[2]);
  // The unknown identifier contains a newline, and the expected log line shows it replaced by '?'.
  EXPECT_EQ(table.GetSoftwareFamilyName("z\n"), "");
  // Both misses are recorded with the same level number, 4, next to their text.
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"CProductIdStaticInfo: Cant get appid for x.y", 4},
      {"CProductIdStaticInfo: Cant get softver family for z?", 4},  // control characters replaced
  };
  EXPECT_EQ(logger->lines, expected);

  // Once the logger is cleared, the further miss adds nothing and the count stays at two.
  table.SetLogger(nullptr);
  table.GetAppId("x.y");
  EXPECT_EQ(logger->lines.size(), 2u);
}

TEST(ProductIdTable, AppListIsCompactJsonWithWholeIdentifiersAsNames) {
  CProductIdStaticInfo table;
  // An empty table still gives a JSON object, "{}".
  EXPECT_EQ(table.GetAppListJson(), "{}");
  std::map<std::string, std::string> expected;
  // Each application row is registered, plus "x". The expected std::map orders keys by byte, which
  // is the member order the JSON must have.
  for (const Skerry::ApplicationRow& row : Skerry::Applications()) {
    table.Add(std::string(row.identifier), row.productCode, row.family);
    expected[std::string(row.identifier)] = AppIdToMetadataPath(std::string(row.identifier));
  }
  table.Add("x", 1, 5);
  expected["x"] = "x/metadata3";

  const std::string json = table.GetAppListJson();
  // Compact output: no space, tab, carriage return or newline anywhere in the text.
  EXPECT_EQ(json.find_first_of(" \t\r\n"), std::string::npos) << json;
  EXPECT_EQ(json.front(), '{');

  const CJsonValue root = CJsonValue::Parse(json.c_str(), json.size());
  ASSERT_TRUE(root.IsObject()) << json;
  using Members = std::vector<std::pair<std::string, std::string>>;
  Members members;
  CJsonMemberIterator member;
  for (member.Begin(root); !member.AtEnd(); member.Next()) {
    CJsonString key = member.Key();
    // Keys and values are collected in document order, so the comparison below also checks order.
    members.emplace_back(key.CStr(""), Text(member.Value()));
  }
  // Flat names in the table's (byte) order.
  EXPECT_EQ(members, Members(expected.begin(), expected.end()));
}

}  // namespace
