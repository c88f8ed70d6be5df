// Condition trees: group predicates and the visitor walk.
#include "skerry/repository/conditions/condition_tree.h"

namespace Orm::Common::Repository {

bool COrPredicate::Evaluate(const CProductCondition& condition) const {
  if (m_predicates.empty()) return true;
  for (const auto& predicate : m_predicates)
    if (predicate->Evaluate(condition)) return true;
  return false;
}

void COrPredicate::Add(const boost::shared_ptr<IAttributePredicate>& predicate) {
  m_predicates.push_back(predicate);
}

bool CAndPredicate::Evaluate(const CProductCondition& condition) const {
  for (const auto& predicate : m_predicates)
    if (!predicate->Evaluate(condition)) return false;
  return true;
}

void CAndPredicate::Add(const boost::shared_ptr<IAttributePredicate>& predicate) {
  m_predicates.push_back(predicate);
}

void CConditionNode::Accept(IConditionNodeVisitor& visitor) const { visitor.Visit(*this); }

void CConditionNodeVisitor::Visit(const CConditionNode& node) {
  if (!node.Evaluate(m_condition)) return;
  if (auto info = node.GetInfo()) m_results.push_back(std::move(info));
  // An alternative that applies clears this when its own visit ends, so the
  // otherwise branch is only reached when no alternative applied.
  m_pendingOtherwise = node.GetOtherwise();
  for (const auto& alternative : node.GetAlternatives()) alternative->Accept(*this);
  if (m_pendingOtherwise) {
    const boost::shared_ptr<IConditionNode> otherwise = m_pendingOtherwise;
    otherwise->Accept(*this);
    m_pendingOtherwise.reset();
  }
}

}  // namespace Orm::Common::Repository
