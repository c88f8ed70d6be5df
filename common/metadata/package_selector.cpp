// Repository::PackageSelector: tree defaults, the walk of switch and case nodes, resource resolution.
#include "common/metadata/package_selector.h"

#include <sstream>

#include "common/metadata/application_text.h"
#include "common/metadata/json_members.h"
#include "common/platform/json/json_writer.h"

namespace Repository {

namespace {

// A member read as text: a string's text, a number's or bool's text, empty
// for anything else.
std::string Text(const CJsonValue& value) { return JsonText(value, ""); }

}  // namespace

// One set entry exists per distinct pair. For example, ("res", 2) sorts after ("res", 1), and "ab"
// sorts after its prefix "a". The same reference reached with two severities therefore yields two
// results.
bool DecisionResultLess::operator()(const DecisionResult& a, const DecisionResult& b) const {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned characters and puts a prefix first.
  int order = a.reference.compare(b.reference);
  if (order != 0) return order < 0;
  return a.severity < b.severity;
}

// When the text is empty or does not parse, document_ stays undefined and IsParsed reports false.
// The member chains below then log 0 for version and revision.
PackageSelector::PackageSelector(const std::string& metadataText, ILoggable* logger)
    : logger_(logger) {
  // An empty text would be measured as a terminated one; it is no JSON either.
  if (!metadataText.empty()) {
    document_ = CJsonValue::Parse(metadataText.data(), metadataText.size(), 0,
                                  kJsonDefaultDepthLimit);
  }
  long long version = document_.GetMember("manifest").GetMember("version").AsInt64(0);
  LogTo(logger_, 2, "Manifest version: %lld\n", version);
  long long revision =
      document_.GetMember("root").GetMember("decision_tree").GetMember("revision").AsInt64(0);
  LogTo(logger_, 2, "Content revision: %lld\n", revision);
}

// The walk adds tree defaults to the condition, so it runs on a copy; the copy is destroyed in
// this block before the results are resolved.
std::vector<ApplicationInfo> PackageSelector::GetResources(
    const PackageCondition& condition) const {
  std::vector<DecisionResult> results;
  {
    PackageCondition own = condition;
    results = EvaluateDecisionTree(own);
  }
  return ResolveResults(results);
}

// Defaults go in before the walk so switch nodes can read them. The set removes duplicates when
// several branches reach the same file, and its order becomes the order of the returned vector.
std::vector<DecisionResult> PackageSelector::EvaluateDecisionTree(
    PackageCondition& condition) const {
  ApplyTreeDefaults(condition);
  DecisionResultSet results;
  EvaluateSwitch(document_.GetMember("root").GetMember("decision_tree").GetMember("switch"),
                 condition, results);
  return std::vector<DecisionResult>(results.begin(), results.end());
}

// The caller's variables win: a default is skipped whenever the name exists, whatever its value,
// [null] included. For example, defaults {"os.bits":"64","base":3} with base already set store
// only os.bits as ["64"]. A double default of 1.5 would be stored as [1.500000].
void PackageSelector::ApplyTreeDefaults(PackageCondition& condition) const {
  CJsonValue defaults =
      document_.GetMember("root").GetMember("decision_tree").GetMember("defaults");
  if (!defaults.IsObject()) return;
  CJsonMemberIterator it;
  for (it.Begin(defaults); !it.AtEnd(); it.Next()) {
    std::string name = MemberName(it);
    if (condition.HasKey(name.c_str())) continue;
    const CJsonValue& value = it.Value();
    if (value.IsString()) {
      condition.SetString(name.c_str(), Text(value).c_str());
    } else if (value.IsInteger()) {
      int64_t number = value.AsInt64(0);
      condition.AddOneElementKey(name.c_str(), PackageCondition::IntegerToJson(&number));
    } else if (value.IsDouble()) {
      double number = value.AsDouble(0.0);
      condition.AddOneElementKey(name.c_str(), PackageCondition::DoubleToJson(&number));
    } else if (value.IsBool()) {
      bool flag = value.AsBool(false);
      condition.AddOneElementKey(name.c_str(), PackageCondition::BoolToJson(&flag));
    } else if (value.IsNull()) {
      // A null default stores [null], which the switch walk treats as a value the caller does not
      // have.
      condition.SetString(name.c_str(), nullptr);
    }
    // Arrays and objects are no default values: nothing is stored, and the
    // line below shows an empty value.
    LogTo(logger_, 2, "Adding default value to package condition, key = %s, value = %s\n",
          name.c_str(), JsonValueToString(condition.GetValue(name.c_str())).c_str());
  }
}

// Every matching case contributes files and its nested switch, not only the first match.
void PackageSelector::EvaluateSwitch(const CJsonValue& node, PackageCondition& condition,
                                     DecisionResultSet& results) const {
  // The recursion follows the nesting of the document, which the parser
  // bounds at 500 levels.
  if (node.IsUndefined() || node.IsNull()) {
    LogTo(logger_, 1, "Switch node: leaf node reached\n");
    return;
  }
  std::string name = Text(node.GetMember("var"));
  CJsonValue cases = node.GetMember("cases");
  CJsonValue value = condition.GetValue(name.c_str());
  LogTo(logger_, 2, "Switch node: variableId = %s\n", name.c_str());
  // Only the first element decides whether the else branch also runs. Since null passes every
  // operator, os.type [null] matches every case and then the else as well.
  bool firstIsNull = value.At(0).IsNull();

  bool matched = false;
  CJsonMemberIterator it;
  for (it.Begin(cases); !it.AtEnd(); it.Next()) {
    const CJsonValue& caseNode = it.Value();
    if (!EvaluateCase(name, caseNode, value)) continue;
    AddFileResults(caseNode.GetMember("file"), results);
    EvaluateSwitch(caseNode.GetMember("switch"), condition, results);
    matched = true;
  }

  // A null first element is a value the caller does not have: the "else"
  // branch applies as well as every case.
  if (!matched || firstIsNull) {
    LogTo(logger_, 2, "Switch node: parsing else node for variableId = %s\n", name.c_str());
    CJsonValue otherwise = node.GetMember("else");
    // The else node also goes through EvaluateCase: without an operator it always applies, and
    // with one it must match like a case.
    if (EvaluateCase(name, otherwise, value)) {
      AddFileResults(otherwise.GetMember("file"), results);
      EvaluateSwitch(otherwise.GetMember("switch"), condition, results);
    }
  }
}

// Any single element passing is enough. For example, value [1, 5] matches a case whose operator
// passes only 5, on the second element. A value with no elements matches no case that has an
// operator.
bool PackageSelector::EvaluateCase(const std::string& variableName, const CJsonValue& caseNode,
                                   const CJsonValue& value) const {
  std::string operatorName = GetCaseOperator(caseNode);
  bool matches = operatorName.empty();
  if (!matches) {
    CJsonMemberIterator it;
    for (it.Begin(value); !it.AtEnd(); it.Next()) {
      if (EvaluateOperator(it.Value(), caseNode, operatorName)) {
        matches = true;
        break;
      }
    }
  }
  LogTo(logger_, 2, "Case node: variableId = %s, case = %s, values = %s, evaluated as %d\n",
        variableName.c_str(), JsonValueToString(caseNode).c_str(),
        JsonValueToString(value).c_str(), matches ? 1 : 0);
  return matches;
}

void PackageSelector::AddFileResults(const CJsonValue& file, DecisionResultSet& results) const {
  CJsonMemberIterator it;
  for (it.Begin(file); !it.AtEnd(); it.Next()) {
    const CJsonValue& entry = it.Value();
    // A missing severity counts as 1. A reference that is no string, number or bool reads as empty
    // text and is still added.
    int32_t severity = entry.GetMember("severity").AsInt32(1);
    std::string text = Text(entry.GetMember("reference"));
    results.insert(DecisionResult{text, severity});
    // The severity was read as 32 bits, so int shows it whole.
    LogTo(logger_, 2, "File node: adding result, reference = %s, severity = %d\n",
          text.c_str(), static_cast<int>(severity));
  }
}

// Every result yields a record, even when its resource cannot be read.
std::vector<ApplicationInfo> PackageSelector::ResolveResults(
    const std::vector<DecisionResult>& results) const {
  std::vector<ApplicationInfo> records;
  records.reserve(results.size());
  for (const DecisionResult& result : results) records.push_back(ResolveResource(result));
  return records;
}

// The reference names a top-level member of the document. An "application" object takes precedence
// over a "collection" object; with neither, the record carries only the severity and a level-4
// message is logged.
ApplicationInfo PackageSelector::ResolveResource(const DecisionResult& result) const {
  ApplicationInfo info;
  info.severity = result.severity;
  CJsonValue resource = document_.GetMember(JsonValueFromString(result.reference));
  CJsonValue application = resource.GetMember("application");
  if (application.IsObject()) {
    ReadApplicationInfo(document_, application, info);
    std::ostringstream text;
    PrintApplicationInfo(text, info);
    LogTo(logger_, 2, "Added application info:\n%s", text.str().c_str());
    return info;
  }
  CJsonValue collection = resource.GetMember("collection");
  if (collection.IsObject()) {
    ReadCollectionResource(collection, info);
    std::ostringstream text;
    PrintApplicationInfo(text, info);
    LogTo(logger_, 2, "Added collection info:\n%s", text.str().c_str());
    return info;
  }
  LogTo(logger_, 4, "Unsupported resource type.");
  return info;
}

}  // namespace Repository
