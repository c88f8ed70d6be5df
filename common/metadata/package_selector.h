// Repository::PackageSelector: a metadata3 document's decision tree, evaluated for package conditions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "common/metadata/loggable.h"
#include "common/metadata/package_condition.h"
#include "common/platform/json/json_document.h"

namespace Repository {

// One leaf result of the tree: a resource reference and its severity.
struct DecisionResult {
  std::string reference;
  int64_t severity = 1;

  friend bool operator==(const DecisionResult&, const DecisionResult&) = default;
};

// References byte by byte as unsigned characters (a prefix first), then
// severity, smaller first.
struct DecisionResultLess {
  bool operator()(const DecisionResult& a, const DecisionResult& b) const;
};

using DecisionResultSet = std::set<DecisionResult, DecisionResultLess>;

// Parses the document once and answers any number of queries; each query
// works on its own copy of the condition. Nothing here throws on bad data: a
// document that does not parse (or nests deeper than 500) answers every query
// with no results. One thread at a time.
class PackageSelector {
 public:
  // logger is not owned; null logs nothing. Logs the manifest version and
  // the content revision (0 when missing).
  PackageSelector(const std::string& metadataText, ILoggable* logger);

  // Whether the text parsed. A document that did not answers every query
  // with nothing, so a caller that must not lose products asks first.
  bool IsParsed() const { return !document_.IsUndefined(); }

  // The records of the resources that the tree selects for condition, one
  // per result, in result order. The caller's condition is not changed.
  std::vector<ApplicationInfo> GetResources(const PackageCondition& condition) const;

  // Adds the tree defaults to condition, walks the tree and returns the
  // results in set order.
  std::vector<DecisionResult> EvaluateDecisionTree(PackageCondition& condition) const;
  // Stores each default of "root"/"decision_tree"/"defaults" whose variable
  // the condition does not have yet.
  void ApplyTreeDefaults(PackageCondition& condition) const;
  // Walks one switch node (absent or null: a leaf), adding to results.
  void EvaluateSwitch(const CJsonValue& node, PackageCondition& condition,
                      DecisionResultSet& results) const;
  // Whether the case node matches the variable's value: always without an
  // operator, else when some element passes the operator.
  bool EvaluateCase(const std::string& variableName, const CJsonValue& caseNode,
                    const CJsonValue& value) const;
  // Adds the (reference, severity) pairs of a "file" array.
  void AddFileResults(const CJsonValue& file, DecisionResultSet& results) const;
  // ResolveResource of every result, in order.
  std::vector<ApplicationInfo> ResolveResults(const std::vector<DecisionResult>& results) const;
  // The record of the resource a result names: its "application" or
  // "collection" object read; only the severity for any other resource.
  ApplicationInfo ResolveResource(const DecisionResult& result) const;

  // The first member name of the case node that is one of the fourteen
  // operator names (exact bytes); empty when there is none.
  std::string GetCaseOperator(const CJsonValue& caseNode) const;
  // Whether one element of a variable passes the operator with the case
  // node's operand: dispatches on the element's kind; null passes every
  // operator, arrays, objects and the undefined value pass none.
  bool EvaluateOperator(const CJsonValue& element, const CJsonValue& caseNode,
                        const std::string& operatorName) const;
  // The typed rules; the operand is converted to the element's kind, d being
  // the value of a missing or unconvertible operand. Unknown operators: false.
  bool EvaluateStringOperator(const std::string& element, const std::string& operatorName,
                              const CJsonValue& caseNode, const std::string& d) const;
  bool EvaluateIntegerOperator(const CJsonValue& element, const std::string& operatorName,
                               const CJsonValue& caseNode, int64_t d) const;
  bool EvaluateDoubleOperator(const CJsonValue& element, const std::string& operatorName,
                              const CJsonValue& caseNode, double d) const;
  bool EvaluateBoolOperator(const CJsonValue& element, const std::string& operatorName,
                            const CJsonValue& caseNode, bool d) const;

 private:
  CJsonValue document_;
  ILoggable* logger_;
};

}  // namespace Repository
