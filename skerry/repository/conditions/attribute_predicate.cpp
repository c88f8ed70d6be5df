// Attribute predicates: operator texts, the tests of every operator, and the builders.
#include "skerry/repository/conditions/attribute_predicate.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace Orm::Common::Repository {

namespace {

// Indexed by OperatorID.
constexpr std::array<std::string_view, 13> kOperatorTexts = {
    "=", "!=", "<", "<=", ">", ">=", "*s", "s*", "%%", "!%", "-", "!-", "in"};

// An operand longer than the value fails. An empty operand matches every value.
bool TextStartsWith(const std::string& value, const std::string& operand) {
  return operand.size() <= value.size() && value.compare(0, operand.size(), operand) == 0;
}

// The size check keeps value.size() - operand.size() from wrapping: "ab" against "abc" returns
// false instead of comparing at a huge position.
bool TextEndsWith(const std::string& value, const std::string& operand) {
  if (operand.size() > value.size()) return false;
  return value.compare(value.size() - operand.size(), operand.size(), operand) == 0;
}

bool TextContains(const std::string& value, const std::string& operand) {
  // An empty operand makes Contains true and ContainsNot false for every value.
  return operand.empty() || value.find(operand) != std::string::npos;
}

// The unary test of op for values of T, with the operand bound by value; the
// attribute value is the left side.
AttributeTest<std::string> TextTest(OperatorID op, const std::string& operand) {
  // Each lambda holds its own copy of operand. Comparisons are bytewise and lexicographic, so "10"
  // < "9". Operators without a case here throw while building, not while evaluating.
  switch (op) {
    case Equal: return [operand](const std::string& v) { return v == operand; };
    case NotEqual: return [operand](const std::string& v) { return v != operand; };
    case Less: return [operand](const std::string& v) { return v < operand; };
    case LessOrEqual: return [operand](const std::string& v) { return v <= operand; };
    case Greater: return [operand](const std::string& v) { return v > operand; };
    case GreaterOrEqual: return [operand](const std::string& v) { return v >= operand; };
    case StartsWith: return [operand](const std::string& v) { return TextStartsWith(v, operand); };
    case EndsWith: return [operand](const std::string& v) { return TextEndsWith(v, operand); };
    case Contains: return [operand](const std::string& v) { return TextContains(v, operand); };
    case ContainsNot: return [operand](const std::string& v) { return !TextContains(v, operand); };
    default: throw std::runtime_error("Invalid operator for unary predicate");
  }
}

template <typename T>
AttributeTest<T> Unsupported(const char* message) {
  // The lambda throws std::logic_error only when it is called, that is, when a condition actually
  // has the number.
  return [message](const T&) -> bool { throw std::logic_error(message); };
}

template <typename T>
AttributeTest<T> NumberTest(OperatorID op, T operand) {
  // Operand and value have the same type T, so the comparisons convert nothing.
  switch (op) {
    case Equal: return [operand](const T& v) { return v == operand; };
    case NotEqual: return [operand](const T& v) { return v != operand; };
    case Less: return [operand](const T& v) { return v < operand; };
    case LessOrEqual: return [operand](const T& v) { return v <= operand; };
    case Greater: return [operand](const T& v) { return v > operand; };
    case GreaterOrEqual: return [operand](const T& v) { return v >= operand; };
    // Text operators on numbers are accepted in the metadata and only fail
    // when a query actually states the number.
    case StartsWith: return Unsupported<T>("Unsupported operation 'StartsWith' ");
    case EndsWith: return Unsupported<T>("Unsupported operation 'EndsWith'");
    case Contains: return Unsupported<T>("Unsupported operation 'Contains'");
    case ContainsNot: return Unsupported<T>("Unsupported operation 'ContainsNot'");
    default: throw std::runtime_error("Invalid operator for unary predicate");
  }
}

template <typename T>
void Bind(CAttributePredicate& predicate, AttributeTest<T> test, AttributeGetter<T> getter) {
  // The predicate pointer is not an owner: the function lives inside it.
  CAttributePredicate* self = &predicate;
  // Replaces the current evaluation function, including the default always-true one, so after
  // several builds only the last one counts.
  predicate.SetEvaluationFunction(
      [self, test = std::move(test), getter = std::move(getter)](const CProductCondition& c) {
        // Evaluation goes through self, the predicate's address at build time.
        return self->EvaluateAttribute<T>(c, test, getter);
      });
}

template <typename T>
void BuildRange(CAttributePredicate& predicate, OperatorID op, const std::pair<T, T>& range,
                const AttributeGetter<T>& getter) {
  // The range is captured by copy, so the caller's pair need not outlive the predicate.
  const CAttributePredicate* self = &predicate;
  AttributeTest<T> test;
  // Any other operator throws before SetEvaluationFunction is reached, so the predicate keeps its
  // previous function.
  if (op == InRange)
    test = [self, range](const T& v) { return self->IsInRange(v, range); };
  else if (op == NotInRange)
    test = [self, range](const T& v) { return self->IsNotInRange(v, range); };
  else
    throw std::runtime_error("Invalid operator for 'range' predicate");
  Bind<T>(predicate, std::move(test), getter);
}

template <typename T>
void BuildAnyOf(CAttributePredicate& predicate, OperatorID op, const std::set<T>& values,
                const AttributeGetter<T>& getter) {
  // As with ranges, a wrong operator throws before the predicate is touched.
  if (op != AnyOf) throw std::runtime_error("Invalid operator for 'anyof' predicate");
  const CAttributePredicate* self = &predicate;
  // The set is copied into the test.
  Bind<T>(predicate, [self, values](const T& v) { return self->IsOneOf(v, values); }, getter);
}

}  // namespace

// Exact, case-sensitive match over the texts. The index becomes the OperatorID, so the array order
// must follow the enum: "<=" sits at index 3 and gives the OperatorID of value 3. "IN" throws.
OperatorID ParseOperatorID(const std::string& text) {
  for (size_t i = 0; i < kOperatorTexts.size(); ++i)
    if (text == kOperatorTexts[i]) return static_cast<OperatorID>(i);
  throw std::runtime_error("Unknown operatorID '" + text + "'");
}

// Until a builder replaces it, every condition is accepted.
CAttributePredicate::CAttributePredicate()
    : m_evaluate([this](const CProductCondition& c) { return AlwaysTrue(c); }) {}

bool CAttributePredicate::Evaluate(const CProductCondition& condition) const {
  // Whatever the builder bound runs here. Exceptions from the test, such as the logic_error of a
  // text operator on a number, pass through to the caller.
  return m_evaluate(condition);
}

bool CAttributePredicate::AlwaysTrue(const CProductCondition&) const { return true; }

template <typename T>
bool CAttributePredicate::EvaluateAttribute(const CProductCondition& condition,
                                            const AttributeTest<T>& test,
                                            const AttributeGetter<T>& getter) const {
  const T* value = getter(condition);
  // A condition without the attribute passes every test, even NotEqual and ContainsNot, so a
  // missing value never excludes a product.
  if (value == nullptr) return true;
  return test(*value);
}

template <typename T>
bool CAttributePredicate::IsInRange(const T& value, const std::pair<T, T>& range) const {
  // Both bounds are inclusive: ("b", "d") accepts "b", "ca" and "d" but not "da". A reversed range
  // such as (5, 3) accepts nothing.
  if (value < range.first) return false;
  return value <= range.second;
}

template <typename T>
bool CAttributePredicate::IsNotInRange(const T& value, const std::pair<T, T>& range) const {
  // The exact complement of IsInRange, so the reversed range (5, 3) excludes nothing.
  if (value < range.first) return true;
  return value > range.second;
}

template <typename T>
bool CAttributePredicate::IsOneOf(const T& value, const std::set<T>& values) const {
  // Equality here means neither value orders before the other under operator<. For strings that is
  // an exact match.
  return values.count(value) != 0;
}

// The templates are defined only in this file, so each type used elsewhere must be instantiated
// here. int32_t gets only EvaluateAttribute, matching its unary builder.
template bool CAttributePredicate::EvaluateAttribute<std::string>(
    const CProductCondition&, const AttributeTest<std::string>&,
    const AttributeGetter<std::string>&) const;
template bool CAttributePredicate::EvaluateAttribute<uint64_t>(
    const CProductCondition&, const AttributeTest<uint64_t>&, const AttributeGetter<uint64_t>&)
    const;
template bool CAttributePredicate::EvaluateAttribute<int32_t>(
    const CProductCondition&, const AttributeTest<int32_t>&, const AttributeGetter<int32_t>&) const;
template bool CAttributePredicate::IsInRange<std::string>(
    const std::string&, const std::pair<std::string, std::string>&) const;
template bool CAttributePredicate::IsInRange<uint64_t>(const uint64_t&,
                                                       const std::pair<uint64_t, uint64_t>&) const;
template bool CAttributePredicate::IsNotInRange<std::string>(
    const std::string&, const std::pair<std::string, std::string>&) const;
template bool CAttributePredicate::IsNotInRange<uint64_t>(
    const uint64_t&, const std::pair<uint64_t, uint64_t>&) const;
template bool CAttributePredicate::IsOneOf<std::string>(const std::string&,
                                                        const std::set<std::string>&) const;
template bool CAttributePredicate::IsOneOf<uint64_t>(const uint64_t&,
                                                     const std::set<uint64_t>&) const;

void BuildUnaryPredicate(CAttributePredicate& predicate, OperatorID op, const std::string& operand,
                         const AttributeGetter<std::string>& getter) {
  // TextTest runs first, so an invalid operator throws before the predicate changes.
  Bind<std::string>(predicate, TextTest(op, operand), getter);
}

void BuildUnaryPredicate(CAttributePredicate& predicate, OperatorID op, uint64_t operand,
                         const AttributeGetter<uint64_t>& getter) {
  // For uint64_t a negative operand cannot occur, and Less against 0 is never true.
  Bind<uint64_t>(predicate, NumberTest<uint64_t>(op, operand), getter);
}

void BuildUnaryPredicate(CAttributePredicate& predicate, OperatorID op, int32_t operand,
                         const AttributeGetter<int32_t>& getter) {
  // Same path as uint64_t, with signed comparisons.
  Bind<int32_t>(predicate, NumberTest<int32_t>(op, operand), getter);
}

void BuildRangePredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::pair<std::string, std::string>& range,
                         const AttributeGetter<std::string>& getter) {
  // String bounds compare lexicographically: ("1", "9") accepts "10".
  BuildRange(predicate, op, range, getter);
}

void BuildRangePredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::pair<uint64_t, uint64_t>& range,
                         const AttributeGetter<uint64_t>& getter) {
  // Numeric bounds compare as unsigned values.
  BuildRange(predicate, op, range, getter);
}

void BuildAnyOfPredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::set<std::string>& values,
                         const AttributeGetter<std::string>& getter) {
  // The operator must be AnyOf, or nothing is built.
  BuildAnyOf(predicate, op, values, getter);
}

void BuildAnyOfPredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::set<uint64_t>& values, const AttributeGetter<uint64_t>& getter) {
  // The number set behaves the same way as the text set, with exact matches.
  BuildAnyOf(predicate, op, values, getter);
}

}  // namespace Orm::Common::Repository
