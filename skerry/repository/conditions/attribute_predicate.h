// Attribute predicates: one question about one attribute of a product condition, and their builders.
#pragma once

#include <boost/function.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "skerry/repository/conditions/product_condition.h"

namespace Orm::Common::Repository {

class IAttributePredicate {
 public:
  virtual bool Evaluate(const CProductCondition& condition) const = 0;
  virtual ~IAttributePredicate() = default;
};

// The operator of a condition, as numbered by its text.
enum OperatorID : int {
  Equal = 0,           // "="
  NotEqual = 1,        // "!="
  Less = 2,            // "<"
  LessOrEqual = 3,     // "<="
  Greater = 4,         // ">"
  GreaterOrEqual = 5,  // ">="
  StartsWith = 6,      // "*s"
  EndsWith = 7,        // "s*"
  Contains = 8,        // "%%"
  ContainsNot = 9,     // "!%"
  InRange = 10,        // "-"
  NotInRange = 11,     // "!-"
  AnyOf = 12,          // "in"
};

// The operator whose text is exactly `text` (whole, case-sensitive, untrimmed).
// Anything else throws std::runtime_error "Unknown operatorID '<text>'".
OperatorID ParseOperatorID(const std::string& text);

// Reads an attribute of type T from a condition; null when it, or its record, is absent.
template <typename T>
using AttributeGetter = boost::function<const T*(const Attributes::BasicContainer&)>;

// Tests an attribute value.
template <typename T>
using AttributeTest = boost::function<bool(const T&)>;

// The one concrete attribute predicate: an evaluation function that a builder
// sets once. A default predicate holds for every condition.
//
// The evaluation function refers back to this predicate, so a predicate is
// neither copied nor moved: it lives on the heap behind a boost::shared_ptr.
class CAttributePredicate : public IAttributePredicate {
 public:
  using EvaluationFunction = boost::function<bool(const CProductCondition&)>;

  CAttributePredicate();
  CAttributePredicate(const CAttributePredicate&) = delete;
  CAttributePredicate& operator=(const CAttributePredicate&) = delete;

  // Calls the evaluation function; an empty one throws boost::bad_function_call.
  bool Evaluate(const CProductCondition& condition) const override;

  // Replaces the evaluation function (the builders' door).
  void SetEvaluationFunction(EvaluationFunction function) { m_evaluate = std::move(function); }

  bool AlwaysTrue(const CProductCondition& condition) const;

  // True when the getter finds no value: an attribute the query does not state
  // never excludes anything, whatever the operator. Otherwise the test's answer
  // on the value. An empty getter or test throws boost::bad_function_call.
  template <typename T>
  bool EvaluateAttribute(const CProductCondition& condition, const AttributeTest<T>& test,
                         const AttributeGetter<T>& getter) const;

  // Both ends included; with first > second nothing is in range.
  template <typename T>
  bool IsInRange(const T& value, const std::pair<T, T>& range) const;
  template <typename T>
  bool IsNotInRange(const T& value, const std::pair<T, T>& range) const;
  template <typename T>
  bool IsOneOf(const T& value, const std::set<T>& values) const;

 private:
  EvaluationFunction m_evaluate;
};

// Builders: each fills a default predicate with the test of one operator for
// one value type, the operand(s) copied in, the attribute read through getter.
// An operator that does not fit the builder throws std::runtime_error before
// the predicate is touched.
//
// Unary, operators 0 to 9, else "Invalid operator for unary predicate". On
// numbers, operators 6 to 9 build, and throw std::logic_error
// "Unsupported operation '...'" only when evaluated on a present attribute.
void BuildUnaryPredicate(CAttributePredicate& predicate, OperatorID op, const std::string& operand,
                         const AttributeGetter<std::string>& getter);
void BuildUnaryPredicate(CAttributePredicate& predicate, OperatorID op, uint64_t operand,
                         const AttributeGetter<uint64_t>& getter);
void BuildUnaryPredicate(CAttributePredicate& predicate, OperatorID op, int32_t operand,
                         const AttributeGetter<int32_t>& getter);

// Range, operators 10 and 11, else "Invalid operator for 'range' predicate".
void BuildRangePredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::pair<std::string, std::string>& range,
                         const AttributeGetter<std::string>& getter);
void BuildRangePredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::pair<uint64_t, uint64_t>& range,
                         const AttributeGetter<uint64_t>& getter);

// Set membership, operator 12, else "Invalid operator for 'anyof' predicate".
void BuildAnyOfPredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::set<std::string>& values,
                         const AttributeGetter<std::string>& getter);
void BuildAnyOfPredicate(CAttributePredicate& predicate, OperatorID op,
                         const std::set<uint64_t>& values, const AttributeGetter<uint64_t>& getter);

// Getter of a top-level attribute.
template <typename T, uint32_t N>
AttributeGetter<T> MakeAttributeGetter(const Attributes::BasicKey<T, N>& key) {
  return [key](const Attributes::BasicContainer& container) {
    return Attributes::GetAttribute(container, key);
  };
}

// Getter of a member of the record stored under R.
template <typename R, uint32_t RN, typename T, uint32_t N>
AttributeGetter<T> MakeMemberGetter(const Attributes::BasicKey<R, RN>& recordKey,
                                    const Attributes::BasicKey<T, N>& memberKey) {
  const Attributes::RecordGetter record = [recordKey](const Attributes::BasicContainer& container)
      -> const Attributes::BasicContainer* { return Attributes::GetAttribute(container, recordKey); };
  return [record, memberKey](const Attributes::BasicContainer& container) {
    return Attributes::GetNestedAttribute(record, container, memberKey);
  };
}

}  // namespace Orm::Common::Repository
