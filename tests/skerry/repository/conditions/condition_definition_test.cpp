// Condition definitions: exact errors, node information, record conditions and whole trees.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <stdexcept>

#include "skerry/repository/conditions/condition_definition.h"

namespace {

using namespace Orm::Common::Repository;
namespace Keys = ConditionKeys;
using Attributes::SetAttribute;

// Json parses with property_tree's JSON reader, which keeps every value as text, null included as
// "null". That is why messages show numbers and null as quoted texts.
ConditionDefinition Json(const std::string& text) {
  std::istringstream in(text);
  ConditionDefinition tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Collected holds one visited node's references and severity, comparable and printable so that
// EXPECT_EQ can show differences.
struct Collected {
  std::vector<uint32_t> references;
  uint32_t severity;
  bool operator==(const Collected&) const = default;
};

// References 1 and 3 with severity 0 print as "{[1 3 ], 0}".
std::ostream& operator<<(std::ostream& out, const Collected& c) {
  out << "{[";
  for (uint32_t r : c.references) out << r << ' ';
  return out << "], " << c.severity << "}";
}

// Collect builds the tree and runs a CConditionNodeVisitor over it from the root for the given
// condition. It takes the infos the visitor gathered and reduces each to references and severity,
// in the visitor's order.
std::vector<Collected> Collect(const std::string& definition, const CProductCondition& condition) {
  const auto root = BuildConditionTree(Json(definition));
  CConditionNodeVisitor visitor(condition);
  root->Accept(visitor);
  ConditionNodeInfos results;
  visitor.TakeResults(results);
  std::vector<Collected> out;
  for (const auto& info : results) out.push_back({info->GetReferences(), info->GetSeverity()});
  return out;
}

// A definition whose one switch over conditionID has the given alternatives
// and an otherwise branch selecting entry 9.
std::string Switch(const std::string& conditionID, const std::string& alternatives) {
  // The otherwise branch references entry 9, so kOtherwise in a test means no alternative applied.
  return R"({"switch": {"conditionID": ")" + conditionID + R"(", "alternatives": )" + alternatives +
         R"(, "otherwise": {"info": {"reference": 9}}}})";
}

// One alternative selecting entry 1 under the given condition object.
std::string Alternative(const std::string& condition) {
  // Alternatives reference entry 1, so kFirst means the alternative applied.
  return R"({"condition": )" + condition + R"(, "info": {"reference": 1}})";
}

std::string Condition(const std::string& op, const std::string& operands) {
  // operands is raw JSON text, so callers supply the brackets themselves.
  return R"({"operatorID": ")" + op + R"(", "operands": )" + operands + "}";
}

CProductCondition Language(const std::string& language) {
  CProductCondition condition;
  SetAttribute(condition, Keys::kLanguage, language);
  return condition;
}

// Type and edition are always set; version only when given, so a record without a version can be
// tested.
CProductCondition Os(const std::string& type, std::optional<uint64_t> version,
                     const std::string& edition = "Server") {
  CProductCondition::COperatingSystem os;
  SetAttribute(os, Keys::kOsType, type);
  SetAttribute(os, Keys::kOsEdition, edition);
  if (version) SetAttribute(os, Keys::kOsVersion, *version);
  CProductCondition condition;
  SetAttribute(condition, Keys::kOs, os);
  return condition;
}

// Severity 0 is the value a node gets when its info states none.
const std::vector<Collected> kFirst = {{{1}, 0}};
const std::vector<Collected> kOtherwise = {{{9}, 0}};

// Each malformed definition must throw runtime_error with exactly this message. A reference that
// is a text counts as an empty array. 4294967296 is 2^32, one past the uint32 range. Empty
// operands are reported before the conditionID is looked up, so unknown IDs get that message too.
// OS, OrmServer and Distributor refuse "=" and take "in" with arrays of member conditions. A
// member is named conditionID.member, as in "OS.Version" for the third position.
TEST(ConditionDefinition, FaultsGiveTheirExactMessage) {
  // With null alternatives, the otherwise info is the only part checked; each case appends an info
  // and the closing braces.
  const std::string otherwiseInfo = R"({"switch": {"conditionID": "Language", "alternatives": null, "otherwise": {"info": )";
  const struct {
    std::string definition;
    const char* message;
  } cases[] = {
      {otherwiseInfo + R"({"reference": []}}}})", "Empty 'info.reference' array doesn't make sense"},
      {otherwiseInfo + R"({"reference": "abc"}}}})",
       "Empty 'info.reference' array doesn't make sense"},  // a text is not an array
      {otherwiseInfo + R"({"reference": null}}}})", "Unexpected null value for 'info.reference'"},
      {otherwiseInfo + R"({"reference": [1, null]}}}})",
       "Unexpected null value for 'info.reference'"},
      {otherwiseInfo + R"({"reference": [1, "x"]}}}})",
       "Unable to convert 'info.reference' = 'x' to unsigned"},
      {otherwiseInfo + R"({"reference": [4294967296]}}}})",
       "Unable to convert 'info.reference' = '4294967296' to unsigned"},
      {otherwiseInfo + R"({"reference": 1, "severity": "high"}}}})",
       "Unable to convert 'info.severity' = 'high' to unsigned"},
      {otherwiseInfo + R"("abc"}}})", "Unknown value of 'info' = 'abc'"},
      {R"({"switch": {"conditionID": "Language", "otherwise": null}})",
       "Missing 'alternatives' in 'switch'"},
      {R"({"switch": {"conditionID": "Language", "alternatives": null}})",
       "Missing 'otherwise' in 'switch'"},
      {R"({"switch": {"conditionID": "Language", "alternatives": "x", "otherwise": null}})",
       "Unknown value of 'alternatives' = 'x'"},
      {R"({"switch": {"conditionID": "Language", "alternatives": null, "otherwise": 5}})",
       "Unknown value of 'otherwise' = '5'"},
      {Switch("Platform", "[" + Alternative(Condition("-", "[\"x86\"]")) + "]"),
       "Insuficient number of arguments for 'InRange' operator (need 2)"},
      {Switch("Platform", "[" + Alternative(Condition("!-", "[\"x86\"]")) + "]"),
       "Insuficient number of arguments for 'NotInRange' operator (need 2)"},
      {Switch("Language", "[" + Alternative(Condition("=", "[]")) + "]"),
       "Array 'operands' is empty"},
      {Switch("Country", "[" + Alternative(Condition("=", "[]")) + "]"),
       "Array 'operands' is empty"},  // before the conditionID is looked at
      {Switch("null", "[" + Alternative(Condition("=", "[]")) + "]"), "Array 'operands' is empty"},
      {Switch("OS", "[" + Alternative(Condition("=", "[\"LINUX\"]")) + "]"),
       "Invalid 'operatorID': '=' for 'conditionID': 'OS'"},
      {Switch("Country", "[" + Alternative(Condition("=", "[\"SK\"]")) + "]"),
       "Unable to create predicate for unknown conditionID 'Country'"},
      {Switch("Language", R"([{"info": {"reference": 1}}])"),
       "Invalid condition definition: 'conditionID': 'Language', 'operatorID': ''"},
      {Switch("", "[" + Alternative(Condition("=", "[\"x\"]")) + "]"),
       "Invalid condition definition: 'conditionID': '', 'operatorID': '='"},
      {Switch("Language", "[" + Alternative(Condition("IN", "[\"x\"]")) + "]"),
       "Unknown operatorID 'IN'"},
      {Switch("Language", "[" + Alternative("\"x\"") + "]"), "Unknown value of 'condition' = 'x'"},
      {Switch("Language", "[" + Alternative(R"({"operands": ["x"]})") + "]"),
       "Couldn't find 'condition.operatorID' for 'conditionID': 'Language'"},
      {Switch("Language", "[" + Alternative(R"({"operatorID": "="})") + "]"),
       "Couldn't find 'condition.operands' for 'conditionID': 'Language'"},
      // Record members: named conditionID.member, unary operators only.
      {Switch("OS", "[" + Alternative(Condition("in", R"([[null, null, {"condition": {"operatorID": ">="}}]])")) + "]"),
       "Couldn't find 'condition.operands' for 'conditionID': 'OS.Version'"},
      {Switch("OrmServer", "[" + Alternative(Condition("in", R"([[{"condition": {"operatorID": "in", "operands": ["a"]}}]])")) + "]"),
       "Invalid operator for unary predicate"},
      {Switch("Distributor", "[" + Alternative(Condition("in", R"([[{"info": null}]])")) + "]"),
       "Unknown operatorID ''"},
  };
  // Only runtime_error is caught; any other exception type escapes and fails the test.
  for (const auto& c : cases) {
    try {
      BuildConditionTree(Json(c.definition));
      ADD_FAILURE() << "built: " << c.definition;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.definition;
    }
  }
}

// Within one alternative, the condition is built before its info, and the info before its nested
// switch. Within a switch, every alternative, down to a nested switch's own alternatives, is built
// before the otherwise branch, whose "bad" value is never reached.
TEST(ConditionDefinition, ErrorsSurfaceConditionThenInfoThenSwitchAlternativesFirst) {
  // Each part is malformed alone: no operands, a null reference, and a switch without otherwise.
  const std::string badCondition = Condition("=", "[]");
  const std::string badInfo = R"({"reference": null})";
  const std::string badSwitch = R"({"conditionID": "Language", "alternatives": null})";
  const struct {
    std::string definition;
    const char* message;
  } cases[] = {
      {Switch("Language", R"([{"condition": )" + badCondition + R"(, "info": )" + badInfo +
                              R"(, "switch": )" + badSwitch + "}]"),
       "Array 'operands' is empty"},
      {Switch("Language", R"([{"condition": )" + Condition("=", "[\"x\"]") + R"(, "info": )" +
                              badInfo + R"(, "switch": )" + badSwitch + "}]"),
       "Unexpected null value for 'info.reference'"},
      // A deep fault in the second alternative comes before the otherwise branch's.
      {R"({"switch": {"conditionID": "Language", "alternatives": [{"condition": )" +
           Condition("=", "[\"x\"]") + R"(}, {"condition": )" + Condition("=", "[\"y\"]") +
           R"(, "switch": {"conditionID": "Country", "alternatives": [{"condition": )" +
           Condition("=", "[\"SK\"]") + R"(}], "otherwise": null}}], "otherwise": "bad"}})",
       "Unable to create predicate for unknown conditionID 'Country'"},
      {R"({"switch": {"conditionID": "Language", "alternatives": [{"condition": )" +
           Condition("=", "[\"x\"]") + R"(, "switch": {"conditionID": "OS", "alternatives": [{"condition": )" +
           Condition("=", "[\"x\"]") + R"(}], "otherwise": null}}], "otherwise": "bad"}})",
       "Invalid 'operatorID': '=' for 'conditionID': 'OS'"},
  };
  for (const auto& c : cases) {
    try {
      BuildConditionTree(Json(c.definition));
      ADD_FAILURE() << "built: " << c.definition;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.definition;
    }
  }
}

// A switch without conditionID fails in property_tree's path lookup with ptree_bad_path, not with
// one of the messages above.
TEST(ConditionDefinition, SwitchWithoutConditionIDFailsWithThePathError) {
  EXPECT_THROW(BuildConditionTree(Json(R"({"switch": {"alternatives": null, "otherwise": null}})")),
               boost::property_tree::ptree_bad_path);
}

// Operands are converted with lexical_cast to the type they compare against. "seven" and "" are no
// uint64, 2147483648 is past int32 for the partner, and "10.1" is no uint64 version. Each throws
// bad_lexical_cast, which is not a runtime_error.
TEST(ConditionDefinition, OperandsThatAreNotNumbersOfTheirTypeFailConversion) {
  const std::string definitions[] = {
      Switch("Base", "[" + Alternative(Condition(">=", "[\"seven\"]")) + "]"),
      Switch("Base", "[" + Alternative(Condition("-", "[\"1\", \"\"]")) + "]"),
      Switch("Distributor",
             "[" + Alternative(Condition("in", R"([[null, {"condition": )" +
                                                   Condition("=", "[2147483648]") + "}]]")) +
                 "]"),
      Switch("OS", "[" + Alternative(Condition("in", R"([[null, null, {"condition": )" +
                                                         Condition("=", "[\"10.1\"]") + "}]]")) +
                       "]"),
  };
  for (const auto& d : definitions)
    EXPECT_THROW(BuildConditionTree(Json(d)), boost::bad_lexical_cast) << d;
}

// A reference may be an array or a single value, "+5" converts to 5, and -1 becomes 4294967295,
// that is 2^32 minus 1. An info without a reference, or a null info, adds no node.
TEST(NodeInformation, ReferencesAndSeverity) {
  const std::string prefix = R"({"switch": {"conditionID": "Language", "alternatives": [], "otherwise": {"info": )";
  const struct {
    const char* info;
    std::vector<Collected> expected;
  } cases[] = {
      {R"({"reference": [0, 3], "severity": 1})", {{{0, 3}, 1}}},
      {R"({"reference": 2})", {{{2}, 0}}},
      {R"({"reference": "+5"})", {{{5}, 0}}},
      {R"({"reference": -1})", {{{4294967295u}, 0}}},  // wraps modulo 2^32
      {R"({"severity": 3})", {}},
      {"null", {}},
  };
  // With an empty alternatives array the otherwise branch always applies, so the list holds
  // exactly what this info gives.
  for (const auto& c : cases)
    EXPECT_EQ(Collect(prefix + c.info + "}}}", CProductCondition()), c.expected) << c.info;
}

// An empty object, a null switch, or a switch whose otherwise is null yields no nodes. Empty or
// null alternatives fall through to otherwise.
TEST(ConditionTree, ShapesOfTheDefinition) {
  const struct {
    std::string definition;
    std::vector<Collected> expected;
  } cases[] = {
      {"{}", {}},
      // The root's "info" is the product-entry array, never read here.
      {R"({"info": "not an info object", "switch": null})", {}},
      {R"({"switch": {"conditionID": "Language", "alternatives": null, "otherwise": null}})", {}},
      {Switch("Language", "[]"), kOtherwise},
      {Switch("Language", "null"), kOtherwise},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Collect(c.definition, CProductCondition()), c.expected) << c.definition;

  // conditionID "null" with any valid operator: always applies.
  EXPECT_EQ(Collect(Switch("null", "[" + Alternative(Condition("!%", "[\"x\"]")) + "]"),
                    Language("x")),
            kFirst);
}

// AnyOf keeps duplicates harmless, and an absent Language still matches, giving kFirst.
TEST(ConditionTree, TopLevelAttributes) {
  const std::string anyOf =
      Switch("Language", "[" + Alternative(Condition("in", R"(["en_US", "de_DE", "en_US"])")) + "]");
  EXPECT_EQ(Collect(anyOf, Language("de_DE")), kFirst);
  EXPECT_EQ(Collect(anyOf, Language("en_GB")), kOtherwise);
  EXPECT_EQ(Collect(anyOf, CProductCondition()), kFirst);

  // Only the first operand of a unary operator counts.
  const std::string equal =
      Switch("Language", "[" + Alternative(Condition("=", R"(["en_US", "de_DE"])")) + "]");
  EXPECT_EQ(Collect(equal, Language("en_US")), kFirst);
  EXPECT_EQ(Collect(equal, Language("de_DE")), kOtherwise);

  // "arm32" sorts between "arm" and "arm64" because '3' < '6', so it lies inside the range.
  // NotInRange is then false, and otherwise applies; the third operand has no effect here.
  const std::string platform =
      Switch("Platform", "[" + Alternative(Condition("!-", R"(["arm", "arm64", "x"])")) + "]");
  CProductCondition arm32;
  SetAttribute(arm32, Keys::kPlatform, std::string("arm32"));
  EXPECT_EQ(Collect(platform, arm32), kOtherwise);

  auto base = [](uint64_t value) {
    CProductCondition condition;
    SetAttribute(condition, Keys::kBase, value);
    return condition;
  };
  const std::string atLeast7 = Switch("Base", "[" + Alternative(Condition(">=", "[7]")) + "]");
  EXPECT_EQ(Collect(atLeast7, base(7)), kFirst);
  EXPECT_EQ(Collect(atLeast7, base(8)), kFirst);
  EXPECT_EQ(Collect(atLeast7, base(6)), kOtherwise);
  // The text "-1" converts to the uint64 maximum, so it equals 18446744073709551615.
  const std::string minusOne = Switch("Base", "[" + Alternative(Condition("=", "[\"-1\"]")) + "]");
  EXPECT_EQ(Collect(minusOne, base(18446744073709551615u)), kFirst);
  const std::string baseSet = Switch("Base", "[" + Alternative(Condition("in", "[3, 5]")) + "]");
  EXPECT_EQ(Collect(baseSet, base(5)), kFirst);
  EXPECT_EQ(Collect(baseSet, base(4)), kOtherwise);

  // A text operator on a number builds, and fails only on a query that states the number.
  const std::string startsWith = Switch("Base", "[" + Alternative(Condition("*s", "[7]")) + "]");
  // The condition holds while Base is absent; with Base set, the logic_error from StartsWith
  // escapes Collect.
  EXPECT_EQ(Collect(startsWith, CProductCondition()), kFirst);
  EXPECT_THROW(Collect(startsWith, base(7)), std::logic_error);

  // OsBits is held as the text "64" and compared as text.
  CProductCondition bits;
  SetAttribute(bits, Keys::kOsBits, std::string("64"));
  EXPECT_EQ(Collect(Switch("OsBits", "[" + Alternative(Condition("=", "[\"64\"]")) + "]"), bits),
            kFirst);
}

// Record positions run type, edition, version, and a null position sets no condition. The record
// matches when every given member condition holds. An absent record, or one without a version,
// still matches.
TEST(ConditionTree, OperatingSystemRecords) {
  const std::string linuxFrom10 = Switch(
      "OS", "[" +
                Alternative(Condition(
                    "in", R"([[{"condition": {"operatorID": "=", "operands": ["LINUX"]}}, null,
                              {"condition": {"operatorID": ">=", "operands": [10]}}]])")) +
                "]");
  EXPECT_EQ(Collect(linuxFrom10, Os("LINUX", 12)), kFirst);
  EXPECT_EQ(Collect(linuxFrom10, Os("LINUX", 12, "Desktop")), kFirst);  // edition untested
  EXPECT_EQ(Collect(linuxFrom10, Os("LINUX", 9)), kOtherwise);
  EXPECT_EQ(Collect(linuxFrom10, Os("WINDOWS", 12)), kOtherwise);
  EXPECT_EQ(Collect(linuxFrom10, CProductCondition()), kFirst);
  EXPECT_EQ(Collect(linuxFrom10, Os("LINUX", std::nullopt)), kFirst);

  // Several records: the query's record must match one of them.
  const std::string either = Switch(
      "OS", "[" +
                Alternative(Condition(
                    "in", R"([[{"condition": {"operatorID": "=", "operands": ["MAC"]}}],
                              {"a": {"condition": {"operatorID": "*s", "operands": ["WIN"]}}}])")) +
                "]");
  EXPECT_EQ(Collect(either, Os("MAC", 1)), kFirst);
  EXPECT_EQ(Collect(either, Os("WINDOWS", 1)), kFirst);
  EXPECT_EQ(Collect(either, Os("LINUX", 1)), kOtherwise);
}

// OrmServer positions are package, then version, and both must hold. Distributor compares the
// partner as signed int32, so -5 is a valid operand.
TEST(ConditionTree, ServerAndDistributorRecords) {
  auto server = [](const std::string& package, uint64_t version) {
    CProductCondition::COrmServer record;
    SetAttribute(record, Keys::kOrmServerPackage, package);
    SetAttribute(record, Keys::kOrmServerVersion, version);
    CProductCondition condition;
    SetAttribute(condition, Keys::kOrmServer, record);
    return condition;
  };
  const std::string serverFrom7 = Switch(
      "OrmServer",
      "[" + Alternative(Condition("in", R"([[{"condition": {"operatorID": "=", "operands": ["m"]}},
                                             {"condition": {"operatorID": ">=", "operands": [7]}}]])")) +
          "]");
  EXPECT_EQ(Collect(serverFrom7, server("m", 7)), kFirst);
  EXPECT_EQ(Collect(serverFrom7, server("m", 6)), kOtherwise);
  EXPECT_EQ(Collect(serverFrom7, server("n", 8)), kOtherwise);

  auto distributor = [](const std::string& country, int32_t partner, int32_t reseller) {
    CProductCondition::CDistributor record;
    SetAttribute(record, Keys::kCountry, country);
    SetAttribute(record, Keys::kPartnerId, partner);
    SetAttribute(record, Keys::kResellerId, reseller);
    CProductCondition condition;
    SetAttribute(condition, Keys::kDistributor, record);
    return condition;
  };
  // Positions: country, partner, reseller; a fourth element is ignored, even one that could not be built.
  const std::string partner = Switch(
      "Distributor",
      "[" + Alternative(Condition("in", R"([[null,
                                             {"condition": {"operatorID": "=", "operands": [-5]}},
                                             {"condition": {"operatorID": ">", "operands": [100]}},
                                             {"condition": {"operatorID": "bogus", "operands": []}}]])")) +
          "]");
  EXPECT_EQ(Collect(partner, distributor("SK", -5, 101)), kFirst);
  EXPECT_EQ(Collect(partner, distributor("SK", -5, 100)), kOtherwise);
  EXPECT_EQ(Collect(partner, distributor("SK", 5, 101)), kOtherwise);
}

}  // namespace
