// Condition definitions into condition trees: nodes, switches, info records and node predicates.
#include "skerry/repository/conditions/condition_definition.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <set>
#include <stdexcept>

namespace Orm::Common::Repository {

namespace {

namespace Keys = ConditionKeys;

// The text Boost.PropertyTree's JSON reader gives a null scalar; every null test here, including
// the one on 'info.reference' elements, compares against it.
const std::string kNull = "null";

// Scalars have text and no children; objects and arrays have children and no text.
bool IsNull(const ConditionDefinition& node) { return node.data() == kNull; }

// Any text that is not wholly a number of type T throws boost::bad_lexical_cast, which callers
// either let through or turn into a runtime_error with the field's name.
template <typename T>
T ToNumber(const std::string& text) {
  return boost::lexical_cast<T>(text);
}

// The range, set or unary predicate of a top-level attribute of type T, the
// operand texts converted by `convert`.
template <typename T, uint32_t N, typename Convert>
void BuildTopLevelPredicate(CAttributePredicate& predicate, OperatorID op,
                            const std::vector<std::string>& texts,
                            const Attributes::BasicKey<T, N>& key, Convert convert) {
  // Built once and passed to whichever builder the operator selects below.
  const AttributeGetter<T> getter = MakeAttributeGetter(key);
  if (op == InRange || op == NotInRange) {
    // Only the first two operands form the range; extra ones are ignored, so ["1","5","9"] gives
    // the range 1 to 5.
    if (texts.size() < 2)
      throw std::runtime_error(std::string("Insuficient number of arguments for '") +
                               (op == InRange ? "InRange" : "NotInRange") +
                               "' operator (need 2)");
    // Both ends are converted before the builder checks the operator, so a bad number fails before
    // an operator mismatch would.
    BuildRangePredicate(predicate, op, std::pair<T, T>(convert(texts[0]), convert(texts[1])),
                        getter);
  } else if (op == AnyOf) {
    // A set, so duplicate operands collapse: ["a","a","b"] tests membership in {a, b}.
    std::set<T> values;
    for (const std::string& text : texts) values.insert(convert(text));
    BuildAnyOfPredicate(predicate, op, values, getter);
  } else {
    // Unary operators use only the first operand; ReadOperands has already made sure there is one.
    BuildUnaryPredicate(predicate, op, convert(texts.front()), getter);
  }
}

// Identity conversion, letting text attributes share BuildTopLevelPredicate with numeric ones.
std::string AsText(const std::string& text) { return text; }

// A record member by position, as a unary predicate on the first operand.
struct RecordLayout {
  const char* recordName;
  // Highest member position that is tested; BuildRecordPredicate stops at the first non-null
  // element beyond it.
  size_t lastPosition;
  // Member name at a position, for messages.
  const char* (*memberName)(size_t position);
  // Fills the predicate for the member at a position.
  void (*build)(CAttributePredicate& predicate, size_t position, OperatorID op,
                const std::string& operand);
};

// Positions past 2, including 3, all name the package-system member, so this function never fails.
const char* OsMemberName(size_t position) {
  switch (position) {
    case 0: return Keys::kOsType.name;
    case 1: return Keys::kOsEdition.name;
    case 2: return Keys::kOsVersion.name;
    default: return Keys::kOsPackageSystem.name;
  }
}

// Mirrors OsMemberName position for position; only the version member (position 2) is numeric.
void BuildOsMember(CAttributePredicate& predicate, size_t position, OperatorID op,
                   const std::string& operand) {
  switch (position) {
    case 0:
      BuildUnaryPredicate(predicate, op, operand, MakeMemberGetter(Keys::kOs, Keys::kOsType));
      break;
    case 1:
      BuildUnaryPredicate(predicate, op, operand, MakeMemberGetter(Keys::kOs, Keys::kOsEdition));
      break;
    case 2:
      // The version operand must parse as uint64_t, so "10.1" throws boost::bad_lexical_cast.
      BuildUnaryPredicate(predicate, op, ToNumber<uint64_t>(operand),
                          MakeMemberGetter(Keys::kOs, Keys::kOsVersion));
      break;
    default:
      BuildUnaryPredicate(predicate, op, operand,
                          MakeMemberGetter(Keys::kOs, Keys::kOsPackageSystem));
      break;
  }
}

// lastPosition is 1, so only position 0 (package) and 1 (version) ever reach here.
const char* OrmServerMemberName(size_t position) {
  return position == 0 ? Keys::kOrmServerPackage.name : Keys::kOrmServerVersion.name;
}

void BuildOrmServerMember(CAttributePredicate& predicate, size_t position, OperatorID op,
                          const std::string& operand) {
  if (position == 0)
    BuildUnaryPredicate(predicate, op, operand,
                        MakeMemberGetter(Keys::kOrmServer, Keys::kOrmServerPackage));
  else
    BuildUnaryPredicate(predicate, op, ToNumber<uint64_t>(operand),
                        MakeMemberGetter(Keys::kOrmServer, Keys::kOrmServerVersion));
}

const char* DistributorMemberName(size_t position) {
  switch (position) {
    case 0: return Keys::kCountry.name;
    case 1: return Keys::kPartnerId.name;
    default: return Keys::kResellerId.name;
  }
}

void BuildDistributorMember(CAttributePredicate& predicate, size_t position, OperatorID op,
                            const std::string& operand) {
  switch (position) {
    case 0:
      BuildUnaryPredicate(predicate, op, operand,
                          MakeMemberGetter(Keys::kDistributor, Keys::kCountry));
      break;
    case 1:
      // Partner and reseller ids are parsed as signed 32-bit numbers, unlike the unsigned versions
      // above.
      BuildUnaryPredicate(predicate, op, ToNumber<int32_t>(operand),
                          MakeMemberGetter(Keys::kDistributor, Keys::kPartnerId));
      break;
    default:
      BuildUnaryPredicate(predicate, op, ToNumber<int32_t>(operand),
                          MakeMemberGetter(Keys::kDistributor, Keys::kResellerId));
      break;
  }
}

// A null result means conditionID is not a record, and BuildNodePredicate then treats it as a
// top-level attribute.
const RecordLayout* FindRecordLayout(const std::string& conditionID) {
  // Static locals are built on the first call and reused for every later lookup.
  static const RecordLayout kOs{Keys::kOs.name, 3, OsMemberName, BuildOsMember};
  static const RecordLayout kOrmServer{Keys::kOrmServer.name, 1, OrmServerMemberName,
                                       BuildOrmServerMember};
  static const RecordLayout kDistributor{Keys::kDistributor.name, 2, DistributorMemberName,
                                         BuildDistributorMember};
  for (const RecordLayout* layout : {&kOs, &kOrmServer, &kDistributor})
    if (conditionID == layout->recordName) return layout;
  return nullptr;
}

// Converts one element of a 'reference' array; null gets its own message, distinct from the
// conversion failure.
uint32_t ToReference(const std::string& text) {
  if (text == kNull) throw std::runtime_error("Unexpected null value for 'info.reference'");
  try {
    return ToNumber<uint32_t>(text);
  } catch (const boost::bad_lexical_cast&) {
    throw std::runtime_error("Unable to convert 'info.reference' = '" + text + "' to unsigned");
  }
}

// The member `name` of `node` when it is a non-null object or array: absent
// and null give nothing; any other text throws "Unknown value of '<name>' = '<text>'".
const ConditionDefinition* ObjectMember(const ConditionDefinition& node, const char* name) {
  const auto member = node.get_child_optional(name);
  if (!member) return nullptr;
  // Objects and arrays have empty text, so any text at all means a scalar: "null" counts as
  // absent, and any other text is an error.
  if (!member->data().empty()) {
    if (IsNull(*member)) return nullptr;
    throw std::runtime_error(std::string("Unknown value of '") + name + "' = '" + member->data() +
                             "'");
  }
  return &*member;
}

// Like ObjectMember, but an absent member is an error of the switch.
const ConditionDefinition* SwitchMember(const ConditionDefinition& switchNode, const char* name) {
  // ObjectMember also returns null for an absent member, so presence is checked first: a switch
  // must name both members, though either may be null.
  if (!switchNode.get_child_optional(name))
    throw std::runtime_error(std::string("Missing '") + name + "' in 'switch'");
  return ObjectMember(switchNode, name);
}

}  // namespace

boost::shared_ptr<IConditionNode> BuildConditionTree(const ConditionDefinition& definition) {
  // The root has no enclosing switch, hence the empty conditionID.
  return BuildConditionNode(definition, std::string(), ConditionNodeRole::Root);
}

boost::shared_ptr<CConditionNode> BuildConditionNode(const ConditionDefinition& node,
                                                     const std::string& conditionID,
                                                     ConditionNodeRole role) {
  boost::shared_ptr<CConditionNodePredicate> predicate;
  // An alternative with no condition always fails in BuildNodePredicate: with a non-empty
  // conditionID the empty operator text fails the pairing check, and with an empty one the empty
  // operands fail ReadOperands.
  if (role == ConditionNodeRole::Alternative) {
    const auto condition = ReadCondition(node, conditionID);
    predicate = BuildNodePredicate(conditionID, condition.first, condition.second);
  } else {
    // The root and otherwise branches get a default predicate, which holds for every condition.
    predicate = boost::make_shared<CConditionNodePredicate>(boost::make_shared<CAttributePredicate>());
  }
  auto result = boost::make_shared<CConditionNode>(predicate);

  // The root's "info" is the product-entry array, not node information.
  if (role != ConditionNodeRole::Root)
    if (const ConditionDefinition* info = ObjectMember(node, "info"))
      result->SetInfo(BuildNodeInfo(*info));

  const auto switchNode = node.get_child_optional("switch");
  // No switch, or a null one, makes this node a leaf.
  if (!switchNode || IsNull(*switchNode)) return result;

  // Only the text: a missing member fails with the property tree's own path error.
  const std::string switchConditionID = switchNode->get<std::string>("conditionID");
  // Alternatives are built in document order, each judged against the switch's own conditionID
  // rather than this node's.
  if (const ConditionDefinition* alternatives = SwitchMember(*switchNode, "alternatives"))
    for (const auto& alternative : *alternatives)
      result->AddAlternative(
          BuildConditionNode(alternative.second, switchConditionID, ConditionNodeRole::Alternative));
  // Built only after every alternative, so errors in alternatives surface first.
  if (const ConditionDefinition* otherwise = SwitchMember(*switchNode, "otherwise"))
    result->SetOtherwise(
        BuildConditionNode(*otherwise, switchConditionID, ConditionNodeRole::Otherwise));
  return result;
}

boost::shared_ptr<CConditionNodeInfo> BuildNodeInfo(const ConditionDefinition& info) {
  const auto reference = info.get_child_optional("reference");
  const auto severity = info.get_child_optional("severity");
  // Without 'reference' the whole record is dropped, even when 'severity' is present.
  if (!reference) return nullptr;

  std::vector<uint32_t> references;
  try {
    // A scalar reference such as "7" parses here and has no children; an array has empty text,
    // which fails to parse and falls through to the element loop.
    references.push_back(ToNumber<uint32_t>(reference->data()));
  } catch (const boost::bad_lexical_cast&) {
    if (IsNull(*reference)) throw std::runtime_error("Unexpected null value for 'info.reference'");
    // An array has no text of its own: its elements follow.
  }
  // A non-numeric scalar such as "abc" has no children either, so references stays empty and the
  // next check throws.
  for (const auto& element : *reference) references.push_back(ToReference(element.second.data()));
  if (references.empty())
    throw std::runtime_error("Empty 'info.reference' array doesn't make sense");

  // An absent severity counts as 0; a null one is text that fails to convert and throws.
  uint32_t severityValue = 0;
  if (severity) {
    try {
      severityValue = ToNumber<uint32_t>(severity->data());
    } catch (const boost::bad_lexical_cast&) {
      throw std::runtime_error("Unable to convert 'info.severity' = '" + severity->data() +
                               "' to unsigned");
    }
  }
  return boost::make_shared<CConditionNodeInfo>(std::move(references), severityValue);
}

std::pair<std::string, ConditionDefinition> ReadCondition(const ConditionDefinition& node,
                                                          const std::string& name) {
  // Same shape rules as ObjectMember, but absence and null yield an empty pair instead of a null
  // pointer.
  const auto condition = node.get_child_optional("condition");
  if (!condition) return {};
  if (!condition->data().empty()) {
    if (IsNull(*condition)) return {};
    throw std::runtime_error("Unknown value of 'condition' = '" + condition->data() + "'");
  }
  const auto operatorText = condition->get_optional<std::string>("operatorID");
  if (!operatorText)
    throw std::runtime_error("Couldn't find 'condition.operatorID' for 'conditionID': '" + name +
                             "'");
  const auto operands = condition->get_child_optional("operands");
  if (!operands)
    throw std::runtime_error("Couldn't find 'condition.operands' for 'conditionID': '" + name +
                             "'");
  // The operands subtree is copied into the pair, so the result does not depend on node staying
  // alive.
  return {*operatorText, *operands};
}

std::vector<std::string> ReadOperands(const ConditionDefinition& operands) {
  // Checked before any predicate is chosen, so even a conditionID of "null" needs at least one
  // operand.
  if (operands.empty()) throw std::runtime_error("Array 'operands' is empty");
  std::vector<std::string> texts;
  texts.reserve(operands.size());
  // Record operands are objects or arrays, so their texts here are empty; the record branch reads
  // the elements directly instead.
  for (const auto& element : operands) texts.push_back(element.second.data());
  return texts;
}

boost::shared_ptr<CConditionNodePredicate> BuildNodePredicate(const std::string& conditionID,
                                                              const std::string& operatorText,
                                                              const ConditionDefinition& operands) {
  // Either both are set or both are empty; a lone operator or a lone conditionID is a malformed
  // definition.
  if (conditionID.empty() != operatorText.empty())
    throw std::runtime_error("Invalid condition definition: 'conditionID': '" + conditionID +
                             "', 'operatorID': '" + operatorText + "'");
  OperatorID op = Equal;
  // The operator is parsed whenever conditionID is set, so even under "null" an unknown operator
  // text throws.
  if (!conditionID.empty()) op = ParseOperatorID(operatorText);

  auto predicate = boost::make_shared<CAttributePredicate>();
  const std::vector<std::string> texts = ReadOperands(operands);
  // An empty or "null" conditionID makes the alternative hold for every condition.
  if (conditionID.empty() || conditionID == kNull)
    return boost::make_shared<CConditionNodePredicate>(predicate);

  if (FindRecordLayout(conditionID) != nullptr) {
    if (op != AnyOf)
      throw std::runtime_error("Invalid 'operatorID': '" + operatorText + "' for 'conditionID': '" +
                               conditionID + "'");
    // The query's record must match one of the listed records.
    auto records = boost::make_shared<COrPredicate>();
    // Each operand is one record, and the OR holds if any record matches. A record whose members
    // are all null yields an empty AND, which is true, so it matches every query.
    for (const auto& element : operands) records->Add(BuildRecordPredicate(conditionID, element.second));
    return boost::make_shared<CConditionNodePredicate>(records);
  }

  if (conditionID == Keys::kPlatform.name)
    BuildTopLevelPredicate(*predicate, op, texts, Keys::kPlatform, AsText);
  else if (conditionID == Keys::kOsBits.name)
    BuildTopLevelPredicate(*predicate, op, texts, Keys::kOsBits, AsText);
  else if (conditionID == Keys::kLanguage.name)
    BuildTopLevelPredicate(*predicate, op, texts, Keys::kLanguage, AsText);
  else if (conditionID == Keys::kBase.name)
    BuildTopLevelPredicate(*predicate, op, texts, Keys::kBase, ToNumber<uint64_t>);
  else
    throw std::runtime_error("Unable to create predicate for unknown conditionID '" + conditionID +
                             "'");
  return boost::make_shared<CConditionNodePredicate>(predicate);
}

boost::shared_ptr<CAndPredicate> BuildRecordPredicate(const std::string& conditionID,
                                                      const ConditionDefinition& record) {
  const RecordLayout* layout = FindRecordLayout(conditionID);
  if (layout == nullptr)
    throw std::runtime_error("Unable to create predicate for unknown conditionID '" + conditionID +
                             "'");
  auto members = boost::make_shared<CAndPredicate>();
  size_t position = 0;
  // position counts every element, null ones included, so each member keeps its place: [null,
  // null, {version condition}] in an OS record tests only the version.
  for (auto element = record.begin(); element != record.end(); ++element, ++position) {
    // A null element leaves its member untested but keeps its place.
    if (IsNull(element->second)) continue;
    if (position > layout->lastPosition) break;
    // Gives messages a dotted name: the record's id, then the member's.
    const std::string memberName = conditionID + "." + layout->memberName(position);
    // A member without a condition returns empty operator text, and ParseOperatorID then throws
    // for the empty operator.
    const auto condition = ReadCondition(element->second, memberName);
    const OperatorID op = ParseOperatorID(condition.first);
    const std::vector<std::string> texts = ReadOperands(condition.second);
    auto predicate = boost::make_shared<CAttributePredicate>();
    // Only the first operand is used; members are always unary, whatever further operands the
    // array lists.
    layout->build(*predicate, position, op, texts.front());
    members->Add(predicate);
  }
  return members;
}

}  // namespace Orm::Common::Repository
