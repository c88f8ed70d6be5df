// Repository::PackageSelector: the fourteen condition operators of case nodes.
#include <cstring>

#include "common/metadata/json_members.h"
#include "common/metadata/package_selector.h"
#include "common/platform/text/strings.h"

namespace Repository {

namespace {

// The order here does not decide which operator a case uses: GetCaseOperator walks the case's
// members in document order and returns the first whose name is listed.
const char* const kOperatorNames[] = {
    "eq", "ne", "gt", "lt", "ge", "le", "starts_with", "ends_with", "contains", "not_contains",
    "in_range", "not_in_range", "in_set", "not_in_set",
};

// Non-string values become their decimal or "%f" text, so a numeric operand compares with a string
// element as text; d is the result for other kinds.
std::string AsText(const CJsonValue& value, const std::string& d) {
  return JsonText(value, d.c_str());
}

// A range operand: an array, or an object, of exactly two values.
bool IsPair(const CJsonValue& operand) {
  // With any other size the operand is no range, so in_range is false and not_in_range true, as
  // for [1, 5, 9].
  return (operand.IsArray() || operand.IsObject()) && operand.Size() == 2;
}

// o occurs in e, ASCII letter case ignored; an empty o occurs everywhere.
bool ContainsNoCase(const char* e, const char* o) {
  // Tries every start position in turn; "Windows" and "DOW" match at position 3.
  size_t needle = std::strlen(o);
  size_t hay = std::strlen(e);
  if (needle == 0) return true;
  for (size_t at = 0; at + needle <= hay; ++at) {
    if (StrNICmp(e + at, o, needle) == 0) return true;
  }
  return false;
}

// The rules shared by integer, floating-point and boolean elements: ordered
// comparisons, ranges and sets; the text operators do not apply to them.
template <typename T, typename Convert>
bool EvaluateOrdered(const T& e, const std::string& op, const CJsonValue& operand,
                     Convert convert) {
  if (op == "eq") return e == convert(operand);
  if (op == "ne") return e != convert(operand);
  if (op == "gt") return e > convert(operand);
  if (op == "lt") return e < convert(operand);
  if (op == "ge") return e >= convert(operand);
  if (op == "le") return e <= convert(operand);
  // Numbers and bools have no text, so nothing starts with, ends with or contains anything, and
  // not_contains therefore always holds.
  if (op == "starts_with" || op == "ends_with" || op == "contains") return false;
  if (op == "not_contains") return true;
  // Among the listed operators, only not_in_range and not_in_set reach the tests below with this
  // prefix.
  bool negated = op.rfind("not_", 0) == 0;
  if (op == "in_range" || op == "not_in_range") {
    // Bounds are inclusive: with [1, 5] and e = 5, in_range gives true and not_in_range false;
    // reversed bounds such as [5, 1] hold no value.
    bool inside = IsPair(operand) && convert(operand.At(0)) <= e && e <= convert(operand.At(1));
    return inside != negated;
  }
  if (op == "in_set" || op == "not_in_set") {
    bool found = false;
    CJsonMemberIterator it;
    // Stops at the first equal member; an empty set finds nothing, so in_set is false and
    // not_in_set true.
    for (it.Begin(operand); !it.AtEnd() && !found; it.Next()) found = convert(it.Value()) == e;
    return found != negated;
  }
  // Any name outside the fourteen fails.
  return false;
}

}  // namespace

// A case {"x": 1, "ge": 3} yields "ge"; a non-object case, or one with no listed name, yields an
// empty string.
std::string PackageSelector::GetCaseOperator(const CJsonValue& caseNode) const {
  if (!caseNode.IsObject()) return std::string();
  CJsonMemberIterator it;
  for (it.Begin(caseNode); !it.AtEnd(); it.Next()) {
    std::string name = MemberName(it);
    for (const char* known : kOperatorNames) {
      if (name == known) return name;
    }
  }
  return std::string();
}

// The element's JSON kind picks the evaluator, and the default handed over (empty text, 0, 0.0 or
// false) is the one every operand conversion of that evaluator uses.
bool PackageSelector::EvaluateOperator(const CJsonValue& element, const CJsonValue& caseNode,
                                       const std::string& operatorName) const {
  if (element.IsString()) {
    return EvaluateStringOperator(AsText(element, ""), operatorName, caseNode, std::string());
  }
  if (element.IsInteger()) return EvaluateIntegerOperator(element, operatorName, caseNode, 0);
  if (element.IsDouble()) return EvaluateDoubleOperator(element, operatorName, caseNode, 0.0);
  if (element.IsBool()) return EvaluateBoolOperator(element, operatorName, caseNode, false);
  // A null element is a value the caller does not have: it passes whatever
  // the case asks, so the packages of every branch stay on offer.
  if (element.IsNull()) return true;
  // Objects, arrays and any other kind fail every case.
  return false;
}

bool PackageSelector::EvaluateStringOperator(const std::string& element,
                                             const std::string& operatorName,
                                             const CJsonValue& caseNode,
                                             const std::string& d) const {
  const std::string& op = operatorName;
  // The operand is the case member named after the operator, "x" for {"eq": "x"}; the key borrows
  // op's characters, which live as long as operatorName.
  CJsonValue operand = caseNode.GetMember(JsonValueFromString(op));
  const char* e = element.c_str();
  // All ordered comparisons, ranges and sets go through StrICmp on texts, so a numeric operand is
  // compared by its text, not its value.
  auto compare = [&](const CJsonValue& value) {
    std::string o = AsText(value, d);
    return StrICmp(e, o.c_str());
  };
  if (op == "eq") return compare(operand) == 0;
  if (op == "ne") return compare(operand) != 0;
  if (op == "gt") return compare(operand) > 0;
  if (op == "lt") return compare(operand) < 0;
  if (op == "ge") return compare(operand) >= 0;
  if (op == "le") return compare(operand) <= 0;
  if (op == "starts_with") {
    std::string o = AsText(operand, d);
    return StrNICmp(e, o.c_str(), std::strlen(o.c_str())) == 0;
  }
  if (op == "ends_with") {
    std::string o = AsText(operand, d);
    size_t elength = std::strlen(e);
    size_t olength = std::strlen(o.c_str());
    // The length test keeps e + (elength - olength) inside e; "setup.EXE" and ".exe" compare from
    // offset 5 and match.
    return elength >= olength && StrICmp(e + (elength - olength), o.c_str()) == 0;
  }
  if (op == "contains" || op == "not_contains") {
    bool found = ContainsNoCase(e, AsText(operand, d).c_str());
    return op == "contains" ? found : !found;
  }
  if (op == "in_range" || op == "not_in_range") {
    // Inclusive at both ends: the element must compare at or above the first value and at or below
    // the second.
    bool inside =
        IsPair(operand) && compare(operand.At(0)) >= 0 && compare(operand.At(1)) <= 0;
    return op == "in_range" ? inside : !inside;
  }
  if (op == "in_set" || op == "not_in_set") {
    bool found = false;
    CJsonMemberIterator it;
    for (it.Begin(operand); !it.AtEnd() && !found; it.Next()) found = compare(it.Value()) == 0;
    return op == "in_set" ? found : !found;
  }
  return false;
}

// Element and every operand are read through AsInt64 with the same default d, so all comparisons
// run on int64 values.
bool PackageSelector::EvaluateIntegerOperator(const CJsonValue& element,
                                              const std::string& operatorName,
                                              const CJsonValue& caseNode, int64_t d) const {
  CJsonValue operand = caseNode.GetMember(JsonValueFromString(operatorName));
  return EvaluateOrdered(element.AsInt64(d), operatorName, operand,
                         [d](const CJsonValue& v) { return v.AsInt64(d); });
}

bool PackageSelector::EvaluateDoubleOperator(const CJsonValue& element,
                                             const std::string& operatorName,
                                             const CJsonValue& caseNode, double d) const {
  CJsonValue operand = caseNode.GetMember(JsonValueFromString(operatorName));
  return EvaluateOrdered(element.AsDouble(d), operatorName, operand,
                         [d](const CJsonValue& v) { return v.AsDouble(d); });
}

// Bools order false below true: an element true passes {"gt": false}, and in_range [false, true]
// holds for either element.
bool PackageSelector::EvaluateBoolOperator(const CJsonValue& element,
                                           const std::string& operatorName,
                                           const CJsonValue& caseNode, bool d) const {
  CJsonValue operand = caseNode.GetMember(JsonValueFromString(operatorName));
  return EvaluateOrdered(element.AsBool(d), operatorName, operand,
                         [d](const CJsonValue& v) { return v.AsBool(d); });
}

}  // namespace Repository
