// Support policy records: reading "support_policies" from a metadata3 text, the text form, and the deep copy.
#include "updater/repository/support_policy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Passes the byte count with the text, so the reader is not relying on the NUL; ReadOne and most
// cases go through here.
std::vector<SupportPolicy> Read(const std::string& text) {
  return ReadSupportPolicies(text.size(), text.c_str());
}

// One policy object inside a document.
SupportPolicy ReadOne(const std::string& policy) {
  // Wraps the policy in a one-element "support_policies" array, so each case tests only how
  // members are read; the size check flags a policy that was dropped.
  const std::vector<SupportPolicy> list = Read("{\"support_policies\": [" + policy + "]}");
  EXPECT_EQ(list.size(), 1u) << policy;
  // A default SupportPolicy stands in when nothing was read, so the caller's checks fail instead
  // of indexing an empty vector.
  return list.empty() ? SupportPolicy{} : list[0];
}

TEST(SupportPolicyTest, DocumentsWithoutAPolicyArrayGiveNoPolicies) {
  const char* documents[] = {
      "not json",
      "{\"support_policies\": [{\"major_version\": 1}]",  // cut short
      "{}",
      "[]",
      "{\"support_policies\": {\"major_version\": 1}}",  // an object, not an array
      "{\"support_policies\": \"[]\"}",
      "{\"support_policies\": []}",
      "",
  };
  // Every one of these gives an empty list, with no error to tell them apart; "" is passed with
  // size 0 and so is read up to its NUL.
  for (const char* text : documents) EXPECT_TRUE(Read(text).empty()) << text;
  // Nesting deeper than 500 is refused like any other unusable text.
  const std::string deep = "{\"support_policies\": [{\"x\": " + std::string(600, '[') +
                           std::string(600, ']') + "}]}";
  // 600 brackets pass the limit, and the whole document is refused: the outer array and its object
  // yield nothing either.
  EXPECT_TRUE(Read(deep).empty());
}

TEST(SupportPolicyTest, OnlyObjectElementsArePolicies) {
  // Numbers, null, strings and arrays are skipped rather than counted, so only the middle object
  // becomes a policy.
  const auto list = Read(R"({"support_policies": [3, {"major_version": 16}, null, "x", []]})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(*list[0].major_version, 16);
  // Length 0: the text is read up to its NUL.
  const char* text = R"({"support_policies": [{"minor_version": 2}, {}]})";
  const auto measured = ReadSupportPolicies(0, text);
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_EQ(*measured[0].minor_version, 2);
  // An empty object still counts as a policy, with every member absent.
  EXPECT_FALSE(measured[1].major_version.has_value());
}

TEST(SupportPolicyTest, MembersArePresentOnlyWithTheirJsonKind) {
  struct Case {
    const char* policy;
    bool majorPresent;
  };
  // A member is kept only for a JSON integer; 16.0, "16" and true leave it absent instead of being
  // converted.
  const Case majors[] = {
      {R"({"major_version": 16})", true},
      {R"({"major_version": 16.0})", false},
      {R"({"major_version": "16"})", false},
      {R"({"major_version": true})", false},
      {R"({})", false},
  };
  for (const Case& c : majors) EXPECT_EQ(ReadOne(c.policy).major_version.has_value(), c.majorPresent) << c.policy;

  // Each key has one accepted kind: the number 1 is not a boolean, the date 20250101 is not a
  // string, and "8" is not an integer, so those three stay absent; "" is a string and is kept as
  // an empty value.
  SupportPolicy p = ReadOne(R"({"vorn_support": {"eligible_for_extended_support": 1,
      "full_support_start_date": "", "limited_support_start_date": 20250101,
      "policy_category_id": 7, "policy_category_revision_id": "8"}})");
  ASSERT_TRUE(p.vorn_support.has_value());
  EXPECT_FALSE(p.vorn_support->eligible_for_extended_support.has_value());
  ASSERT_TRUE(p.vorn_support->full_support_start_date.has_value());
  EXPECT_EQ(*p.vorn_support->full_support_start_date, "");
  EXPECT_FALSE(p.vorn_support->limited_support_start_date.has_value());
  EXPECT_EQ(*p.vorn_support->policy_category_id, 7);
  EXPECT_FALSE(p.vorn_support->policy_category_revision_id.has_value());

  p = ReadOne(R"({"vorn_support": {"eligible_for_extended_support": true}})");
  EXPECT_TRUE(*p.vorn_support->eligible_for_extended_support);
  // The text form prints a boolean as 1 or 0.
  EXPECT_NE(SupportPolicyToString(p).find("\neligible_for_extended_support: 1\n"), std::string::npos);
  p = ReadOne(R"({"vorn_support": {"eligible_for_extended_support": false}})");
  EXPECT_NE(SupportPolicyToString(p).find("\neligible_for_extended_support: 0\n"), std::string::npos);

  // vorn_support must be an object; an array or null leaves it absent.
  EXPECT_FALSE(ReadOne(R"({"vorn_support": []})").vorn_support.has_value());
  EXPECT_FALSE(ReadOne(R"({"vorn_support": null})").vorn_support.has_value());
}

TEST(SupportPolicyTest, OsSupportEntries) {
  // 4294967297 is 2^32+1, so family_id keeps 1 and bitness keeps it whole; a bound is read only
  // from an object with an integer version_id, so a bare 5 or a string "6" is dropped while the
  // versions object stays present.
  const SupportPolicy p = ReadOne(R"({"os_support": [
      {"family_id": 4294967297, "edition_id": -1, "distribution_id": 2.5, "bitness": 4294967297},
      7,
      {"versions": {"start": {"version_id": 5}}},
      {"versions": {"start": 5, "end": {"version_id": "6"}}},
      {"versions": []}]})");
  ASSERT_EQ(p.os_support.size(), 5u);
  EXPECT_EQ(*p.os_support[0].family_id, 1);  // the low 32 bits
  EXPECT_EQ(*p.os_support[0].edition_id, -1);
  EXPECT_FALSE(p.os_support[0].distribution_id.has_value());
  EXPECT_EQ(*p.os_support[0].bitness, 4294967297);  // all 64 bits
  // A number still makes an entry, with nothing in it.
  EXPECT_FALSE(p.os_support[1].family_id.has_value());
  EXPECT_FALSE(p.os_support[1].versions.has_value());
  ASSERT_TRUE(p.os_support[2].versions.has_value());
  EXPECT_EQ(*p.os_support[2].versions->start, 5);
  EXPECT_FALSE(p.os_support[2].versions->end.has_value());
  ASSERT_TRUE(p.os_support[3].versions.has_value());
  EXPECT_FALSE(p.os_support[3].versions->start.has_value());
  EXPECT_FALSE(p.os_support[3].versions->end.has_value());
  // versions given as an array leaves it absent.
  EXPECT_FALSE(p.os_support[4].versions.has_value());

  // os_support given as an object, not an array, gives no entries.
  EXPECT_TRUE(ReadOne(R"({"os_support": {"family_id": 1}})").os_support.empty());
}

TEST(SupportPolicyTest, TextFormKeepsEveryLabel) {
  SupportPolicy p;
  p.major_version = 16;
  std::ostringstream out;
  PrintSupportPolicy(out, p);
  // Absent members keep their label with nothing after ": ", and an empty os_support prints [];
  // PrintSupportPolicy leaves off the final newline that SupportPolicyToString adds.
  EXPECT_EQ(out.str(), "{\nmajor: 16\nminor: \nvorn_support: \nos_support: []\n}");
  EXPECT_EQ(SupportPolicyToString(p), "{\nmajor: 16\nminor: \nvorn_support: \nos_support: []\n}\n");

  // An empty vorn_support object still prints all eleven labels, always in this fixed order.
  EXPECT_EQ(SupportPolicyToString(ReadOne(R"({"vorn_support": {}})")),
            "{\nmajor: \nminor: \nvorn_support: {\n"
            "policy_category_id: \npolicy_category_revision_id: \nfull_support_start_date: \n"
            "full_support_minimum_end_date: \nfull_support_end_date: \n"
            "limited_support_start_date: \nlimited_support_end_date: \n"
            "extended_support_start_date: \nextended_support_end_date: \n"
            "end_of_support_end_date: \neligible_for_extended_support: \n}\n"
            "os_support: []\n}\n");

  const SupportPolicy full = ReadOne(R"({"major_version": 16, "minor_version": -1,
      "vorn_support": {"policy_category_id": 3, "end_of_support_end_date": "2030-01-31"},
      "os_support": [{"family_id": 2, "versions": {"start": {"version_id": 10}}}, {"bitness": 64}]})");
  // A version bound prints as "{ version_id: N }", and os entries are joined by "," with no space
  // or newline.
  EXPECT_EQ(SupportPolicyToString(full),
            "{\nmajor: 16\nminor: -1\nvorn_support: {\n"
            "policy_category_id: 3\npolicy_category_revision_id: \nfull_support_start_date: \n"
            "full_support_minimum_end_date: \nfull_support_end_date: \n"
            "limited_support_start_date: \nlimited_support_end_date: \n"
            "extended_support_start_date: \nextended_support_end_date: \n"
            "end_of_support_end_date: 2030-01-31\neligible_for_extended_support: \n}\n"
            "os_support: [{\nfamily_id: 2\nedition_id: \ndistribution_id: \nbitness: \n"
            "versions: {\nstart: { version_id: 10 }\nend: \n}\n},"
            "{\nfamily_id: \nedition_id: \ndistribution_id: \nbitness: 64\nversions: \n}]\n}\n");
}

TEST(SupportPolicyTest, CopyIsDeep) {
  SupportPolicy original = ReadOne(R"({"major_version": 16,
      "vorn_support": {"full_support_start_date": "2024-01-01"},
      "os_support": [{"family_id": 2, "versions": {"end": {"version_id": 9}}}]})");
  const SupportPolicy copy(original);
  const std::string before = SupportPolicyToString(copy);
  original.major_version = 17;
  original.minor_version = 1;
  // Changes the string in place through the optional, so storage shared with the copy would show
  // up in it.
  original.vorn_support->full_support_start_date->assign("changed");
  original.vorn_support->eligible_for_extended_support = true;
  original.os_support[0].family_id = 3;
  original.os_support[0].versions->end = 10;
  // Adding an entry checks that the copy's os_support vector is its own.
  original.os_support.emplace_back();
  EXPECT_EQ(SupportPolicyToString(copy), before);
  EXPECT_EQ(*copy.vorn_support->full_support_start_date, "2024-01-01");
  EXPECT_EQ(copy.os_support.size(), 1u);
  // Makes sure the changes reach the text form, so the equality above is not passing for lack of
  // any visible change.
  EXPECT_NE(SupportPolicyToString(original), before);
}

}  // namespace
