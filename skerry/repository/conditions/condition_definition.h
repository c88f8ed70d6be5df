// Reader of the condition definitions of version-1 metadata: JSON switches into condition trees.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <utility>
#include <vector>

#include "skerry/repository/conditions/condition_tree.h"

namespace Orm::Common::Repository {

// The definition as Boost.PropertyTree's JSON reader leaves it: scalars are
// texts (null is "null"), objects and arrays have empty text and children
// (array elements with empty keys), '.' separates paths.
using ConditionDefinition = boost::property_tree::ptree;

enum class ConditionNodeRole { Root, Alternative, Otherwise };

// The tree of one product-list object. The root always applies and never reads
// its "info" (that is the product-entry array). Throws std::runtime_error with
// the definition's fault on the first error, or the errors of the property
// tree (a switch without "conditionID"), the operator parser, the builders and
// boost::bad_lexical_cast for an operand that is not a number of its type.
boost::shared_ptr<IConditionNode> BuildConditionTree(const ConditionDefinition& definition);

// One node and its subtree; conditionID is the enclosing switch's.
// Errors surface in this order: the node's condition, its info, its switch
// (all alternatives depth first, then the otherwise branch).
boost::shared_ptr<CConditionNode> BuildConditionNode(const ConditionDefinition& node,
                                                     const std::string& conditionID,
                                                     ConditionNodeRole role);

// The information record of an "info" object; null without "reference".
boost::shared_ptr<CConditionNodeInfo> BuildNodeInfo(const ConditionDefinition& info);

// Operator text and a copy of the operands of the node's "condition"; both
// empty when there is no condition or it is null. `name` only names the
// condition in messages.
std::pair<std::string, ConditionDefinition> ReadCondition(const ConditionDefinition& node,
                                                          const std::string& name);

// The texts of the operands, in order; none throws "Array 'operands' is empty".
std::vector<std::string> ReadOperands(const ConditionDefinition& operands);

// The predicate of an alternative of a switch over conditionID.
boost::shared_ptr<CConditionNodePredicate> BuildNodePredicate(const std::string& conditionID,
                                                              const std::string& operatorText,
                                                              const ConditionDefinition& operands);

// AND of the tested members of one listed record ("OS", "OrmServer", "Distributor").
boost::shared_ptr<CAndPredicate> BuildRecordPredicate(const std::string& conditionID,
                                                      const ConditionDefinition& record);

}  // namespace Orm::Common::Repository
