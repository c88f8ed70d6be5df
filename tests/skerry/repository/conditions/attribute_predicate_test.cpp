// Attribute predicates: every operator by value type, absent attributes, builders' and parser's errors.
#include <gtest/gtest.h>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <limits>
#include <optional>
#include <stdexcept>

#include "skerry/repository/conditions/attribute_predicate.h"

namespace {

using namespace Orm::Common::Repository;
namespace Keys = ConditionKeys;
using Attributes::SetAttribute;

// For nullopt the Language attribute is never set, so the tests can tell an absent attribute from
// an empty text.
CProductCondition WithLanguage(std::optional<std::string> language) {
  CProductCondition condition;
  if (language) SetAttribute(condition, Keys::kLanguage, *language);
  return condition;
}

// Like WithLanguage, for the uint64 Base attribute: nullopt leaves it absent.
CProductCondition WithBase(std::optional<uint64_t> base) {
  CProductCondition condition;
  if (base) SetAttribute(condition, Keys::kBase, *base);
  return condition;
}

// The partner id sits in a CDistributor record stored under kDistributor, so only a member getter
// can reach it.
CProductCondition WithPartner(int32_t partner) {
  CProductCondition::CDistributor distributor;
  SetAttribute(distributor, Keys::kPartnerId, partner);
  CProductCondition condition;
  SetAttribute(condition, Keys::kDistributor, distributor);
  return condition;
}

// TextUnary builds a one-operand predicate over Language and evaluates it on a condition holding
// value, or holding no Language at all for nullopt.
bool TextUnary(OperatorID op, std::optional<std::string> value, const std::string& operand) {
  CAttributePredicate predicate;
  BuildUnaryPredicate(predicate, op, operand, MakeAttributeGetter(Keys::kLanguage));
  return predicate.Evaluate(WithLanguage(std::move(value)));
}

// BaseUnary does the same over Base, with uint64 operand and value.
bool BaseUnary(OperatorID op, std::optional<uint64_t> value, uint64_t operand) {
  CAttributePredicate predicate;
  BuildUnaryPredicate(predicate, op, operand, MakeAttributeGetter(Keys::kBase));
  return predicate.Evaluate(WithBase(value));
}

// The table fixes each text operator. Comparison is lexicographic on unsigned bytes, so "\x80"
// sorts after "z". StartsWith, EndsWith and Contains hold for an empty operand. ContainsNot is the
// exact negation of Contains, which makes it false for "" in "".
TEST(TextOperators, CompareByteWiseAndCaseSensitive) {
  const struct {
    OperatorID op;
    const char* value;
    const char* operand;
    bool expected;
  } cases[] = {
      {Equal, "abc", "ABC", false},  // case matters
      {Equal, "abc", "abc", true},
      {NotEqual, "abc", "ABC", true},
      {Less, "ab", "abc", true},  // a prefix is the smaller text
      {Less, "abc", "ab", false},
      {LessOrEqual, "abc", "abc", true},
      {Greater, "\x80", "z", true},  // bytes compare unsigned
      {GreaterOrEqual, "abc", "abd", false},
      {StartsWith, "abc", "", true},
      {StartsWith, "abc", "ab", true},
      {StartsWith, "ab", "abc", false},
      {StartsWith, "abc", "bc", false},
      {EndsWith, "", "a", false},
      {EndsWith, "abc", "bc", true},
      {EndsWith, "abc", "", true},
      {EndsWith, "abc", "ab", false},
      {Contains, "", "", true},
      {Contains, "abc", "bc", true},
      {Contains, "", "a", false},
      {Contains, "aab", "ab", true},  // a failed partial match restarts one byte on
      {ContainsNot, "", "", false},
      {ContainsNot, "abc", "d", true},
      {ContainsNot, "abc", "b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextUnary(c.op, std::string(c.value), c.operand), c.expected)
        << c.op << " value '" << c.value << "' operand '" << c.operand << "'";
}

// Numbers compare in their C++ type. The uint64 maximum is greater than 7, not negative.
TEST(NumberOperators, CompareAsTheValueType) {
  EXPECT_TRUE(BaseUnary(Equal, 7, 7));
  EXPECT_TRUE(BaseUnary(NotEqual, 7, 8));
  EXPECT_TRUE(BaseUnary(Less, 6, 7));
  EXPECT_FALSE(BaseUnary(Less, 7, 7));
  EXPECT_TRUE(BaseUnary(LessOrEqual, 7, 7));
  EXPECT_TRUE(BaseUnary(Greater, std::numeric_limits<uint64_t>::max(), 7));  // unsigned order
  EXPECT_FALSE(BaseUnary(GreaterOrEqual, 6, 7));

  // Signed members compare signed.
  CAttributePredicate predicate;
  // The operand type int32_t matches the type stored in the distributor record, so the comparison
  // is signed and -1 < 0 holds.
  BuildUnaryPredicate(predicate, Less, int32_t{0},
                      MakeMemberGetter(Keys::kDistributor, Keys::kPartnerId));
  EXPECT_TRUE(predicate.Evaluate(WithPartner(-1)));
  EXPECT_FALSE(predicate.Evaluate(WithPartner(1)));
}

// A range (first, second) holds when first <= value <= second. The inverted range (10, 5) holds
// for no value, so NotInRange over it holds for every value, 7 included.
TEST(RangeOperators, IncludeBothEndsAndAnInvertedRangeHoldsNothing) {
  const struct {
    OperatorID op;
    uint64_t first, second, value;
    bool expected;
  } cases[] = {
      {InRange, 5, 10, 5, true},     {InRange, 5, 10, 10, true},     {InRange, 5, 10, 11, false},
      {InRange, 5, 10, 4, false},    {NotInRange, 5, 10, 4, true},   {NotInRange, 5, 10, 5, false},
      {NotInRange, 5, 10, 11, true}, {InRange, 10, 5, 4, false},     {InRange, 10, 5, 5, false},
      {InRange, 10, 5, 7, false},    {InRange, 10, 5, 10, false},    {InRange, 10, 5, 11, false},
      {NotInRange, 10, 5, 7, true},
  };
  for (const auto& c : cases) {
    CAttributePredicate predicate;
    BuildRangePredicate(predicate, c.op, {c.first, c.second}, MakeAttributeGetter(Keys::kBase));
    EXPECT_EQ(predicate.Evaluate(WithBase(c.value)), c.expected)
        << c.op << " (" << c.first << ", " << c.second << ") on " << c.value;
  }

  // Text ranges order like the text operators: "da" shares the prefix "d" and is longer, so it
  // lies beyond the upper end "d".
  CAttributePredicate text;
  BuildRangePredicate(text, InRange, {std::string("b"), std::string("d")},
                      MakeAttributeGetter(Keys::kLanguage));
  EXPECT_TRUE(text.Evaluate(WithLanguage("c")));
  EXPECT_FALSE(text.Evaluate(WithLanguage("da")));
}

// For each value, AnyOf with the single member "en_US" must agree with Equal "en_US". That covers
// case and the empty text. The numeric set then checks exact membership.
TEST(AnyOfOperator, OneValueActsAsEqualAndMembershipIsExact) {
  for (const char* value : {"en_US", "en_us", "de_DE", ""}) {
    CAttributePredicate anyOf;
    BuildAnyOfPredicate(anyOf, AnyOf, std::set<std::string>{"en_US"},
                        MakeAttributeGetter(Keys::kLanguage));
    EXPECT_EQ(anyOf.Evaluate(WithLanguage(value)), TextUnary(Equal, value, "en_US")) << value;
  }
  CAttributePredicate numbers;
  BuildAnyOfPredicate(numbers, AnyOf, std::set<uint64_t>{3, 9}, MakeAttributeGetter(Keys::kBase));
  EXPECT_TRUE(numbers.Evaluate(WithBase(9)));
  EXPECT_FALSE(numbers.Evaluate(WithBase(4)));
}

// Whatever the operator, a predicate over an absent attribute evaluates true. This holds for
// NotEqual, ContainsNot, and a NotInRange that spans the whole uint64 range.
TEST(AbsentAttribute, NeverExcludesWhateverTheOperator) {
  for (OperatorID op : {Equal, NotEqual, Less, Greater, StartsWith, ContainsNot})
    EXPECT_TRUE(TextUnary(op, std::nullopt, "en_US")) << op;
  EXPECT_TRUE(BaseUnary(NotEqual, std::nullopt, 1));

  CAttributePredicate notInRange;
  BuildRangePredicate(notInRange, NotInRange, {uint64_t{0}, std::numeric_limits<uint64_t>::max()},
                      MakeAttributeGetter(Keys::kBase));
  EXPECT_TRUE(notInRange.Evaluate(CProductCondition()));

  // A member of an absent record, and of a record without that member.
  CAttributePredicate member;
  // The member getter finds nothing both when the kOs record is missing and when the record lacks
  // kOsVersion, and both cases evaluate true.
  BuildUnaryPredicate(member, Equal, uint64_t{10}, MakeMemberGetter(Keys::kOs, Keys::kOsVersion));
  EXPECT_TRUE(member.Evaluate(CProductCondition()));
  CProductCondition emptyOs;
  SetAttribute(emptyOs, Keys::kOs, CProductCondition::COperatingSystem());
  EXPECT_TRUE(member.Evaluate(emptyOs));
}

// On a uint64 attribute the text-only operators still build. Evaluation returns true while the
// attribute is absent, and throws logic_error naming the operator once a number is present.
TEST(NumberOperators, TextOperatorsBuildAndFailOnlyOnAPresentNumber) {
  const struct {
    OperatorID op;
    const char* message;
  } cases[] = {
      {StartsWith, "Unsupported operation 'StartsWith' "},  // with its trailing blank
      {EndsWith, "Unsupported operation 'EndsWith'"},
      {Contains, "Unsupported operation 'Contains'"},
      {ContainsNot, "Unsupported operation 'ContainsNot'"},
  };
  for (const auto& c : cases) {
    CAttributePredicate predicate;
    BuildUnaryPredicate(predicate, c.op, uint64_t{1}, MakeAttributeGetter(Keys::kBase));
    // With Base absent, evaluation returns true without throwing.
    EXPECT_TRUE(predicate.Evaluate(WithBase(std::nullopt))) << c.message;
    try {
      predicate.Evaluate(WithBase(1));
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The position of each text in this array is its OperatorID value, from "=" at 0 to "in" at 12.
TEST(ParseOperatorID, AcceptsExactlyTheThirteenTexts) {
  const char* texts[] = {"=", "!=", "<", "<=", ">", ">=", "*s", "s*", "%%", "!%", "-", "!-", "in"};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(ParseOperatorID(texts[i]), i) << texts[i];

  // Matching is exact. Surrounding blanks, other case, the empty text and "==" all throw
  // runtime_error quoting the text.
  for (const char* bad : {" =", "IN", "", "==", "in "}) {
    try {
      ParseOperatorID(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Unknown operatorID '" + std::string(bad) + "'");
    }
  }
}

// Each builder accepts only operators of its own shape. The unary builder refuses AnyOf and
// InRange, the range builder refuses Equal, and the AnyOf builder refuses InRange. After the
// throw, the predicate must still act as a default one.
TEST(PredicateBuilders, RefuseOperatorsOfAnotherShapeAndLeaveThePredicateAlone) {
  auto expectError = [](const std::function<void(CAttributePredicate&)>& build,
                        const std::string& message) {
    CAttributePredicate predicate;
    try {
      build(predicate);
      ADD_FAILURE() << "built: " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
    // Still the default predicate.
    EXPECT_TRUE(predicate.Evaluate(WithLanguage("anything")));
    EXPECT_TRUE(predicate.Evaluate(WithBase(12)));
  };
  const auto language = MakeAttributeGetter(Keys::kLanguage);
  const auto base = MakeAttributeGetter(Keys::kBase);
  expectError([&](auto& p) { BuildUnaryPredicate(p, AnyOf, std::string("x"), language); },
              "Invalid operator for unary predicate");
  expectError([&](auto& p) { BuildUnaryPredicate(p, InRange, uint64_t{1}, base); },
              "Invalid operator for unary predicate");
  expectError([&](auto& p) { BuildRangePredicate(p, Equal, {uint64_t{1}, uint64_t{2}}, base); },
              "Invalid operator for 'range' predicate");
  expectError(
      [&](auto& p) { BuildAnyOfPredicate(p, InRange, std::set<std::string>{"x"}, language); },
      "Invalid operator for 'anyof' predicate");
}

// A default-constructed predicate evaluates true on an empty condition and on one with Language,
// Base and OS set.
TEST(DefaultPredicate, HoldsForEveryCondition) {
  CAttributePredicate predicate;
  CProductCondition full = WithLanguage("de_DE");
  SetAttribute(full, Keys::kBase, uint64_t{3});
  SetAttribute(full, Keys::kOs, CProductCondition::COperatingSystem());
  EXPECT_TRUE(predicate.Evaluate(CProductCondition()));
  EXPECT_TRUE(predicate.Evaluate(full));
}

TEST(ProductCondition, TypesAreExactAndCopiesIndependent) {
  // A signed 32-bit number under "Base" is not widened to unsigned 64.
  CProductCondition condition;
  // GetValues exposes the raw storage, so a value of another type can be written past
  // SetAttribute.
  condition.GetValues()[38] = int32_t{7};
  CAttributePredicate predicate;
  BuildUnaryPredicate(predicate, Equal, uint64_t{7}, MakeAttributeGetter(Keys::kBase));
  // The stored int32_t is read as uint64_t. boost::any_cast does not convert, so evaluation throws
  // bad_any_cast.
  EXPECT_THROW(predicate.Evaluate(condition), boost::bad_any_cast);

  CProductCondition numberLanguage;
  numberLanguage.GetValues()[33] = uint64_t{1};
  // Reading kLanguage after a uint64 was stored in slot 33 throws the same way.
  EXPECT_THROW(Attributes::GetAttribute(numberLanguage, Keys::kLanguage), boost::bad_any_cast);

  // A default RecordGetter is an empty function object, and calling it through GetNestedAttribute
  // throws bad_function_call.
  const Attributes::RecordGetter empty;
  EXPECT_THROW(Attributes::GetNestedAttribute(empty, condition, Keys::kOsType),
               boost::bad_function_call);

  CProductCondition::COperatingSystem os;
  SetAttribute(os, Keys::kOsType, std::string("LINUX"));
  CProductCondition source;
  SetAttribute(source, Keys::kOs, os);
  // Copying a condition copies its nested OS record. Changing the copy's type to "WINDOWS" leaves
  // the source's "LINUX" intact.
  CProductCondition copy = source;
  SetAttribute(boost::any_cast<CProductCondition::COperatingSystem&>(copy.GetValues()[27]),
               Keys::kOsType, std::string("WINDOWS"));
  const auto* sourceOs = Attributes::GetAttribute(source, Keys::kOs);
  ASSERT_NE(sourceOs, nullptr);
  EXPECT_EQ(*Attributes::GetAttribute(*sourceOs, Keys::kOsType), "LINUX");
}

}  // namespace
