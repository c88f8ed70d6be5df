// Condition trees of version-1 metadata: group predicates, nodes, and the visitor that collects what applies.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <vector>

#include "skerry/repository/conditions/attribute_predicate.h"

namespace Orm::Common::Repository {

class IAttributeGroupPredicate : public IAttributePredicate {
 public:
  bool Evaluate(const CProductCondition& condition) const override = 0;
  ~IAttributeGroupPredicate() override = default;
  // Appends a member; the group shares its ownership.
  virtual void Add(const boost::shared_ptr<IAttributePredicate>& predicate) = 0;
};

// True when any member holds (members after the first that holds are not
// evaluated); an empty group is true.
class COrPredicate : public IAttributeGroupPredicate {
 public:
  bool Evaluate(const CProductCondition& condition) const override;
  void Add(const boost::shared_ptr<IAttributePredicate>& predicate) override;

 private:
  std::vector<boost::shared_ptr<IAttributePredicate>> m_predicates;
};

// True when every member holds (stops at the first that fails); an empty group is true.
class CAndPredicate : public IAttributeGroupPredicate {
 public:
  bool Evaluate(const CProductCondition& condition) const override;
  void Add(const boost::shared_ptr<IAttributePredicate>& predicate) override;

 private:
  std::vector<boost::shared_ptr<IAttributePredicate>> m_predicates;
};

class IConditionNodePredicate {
 public:
  virtual bool Evaluate(const CProductCondition& condition) const = 0;
  virtual ~IConditionNodePredicate() = default;
};

class CConditionNodePredicate : public IConditionNodePredicate {
 public:
  explicit CConditionNodePredicate(boost::shared_ptr<IAttributePredicate> predicate)
      : m_predicate(std::move(predicate)) {}
  bool Evaluate(const CProductCondition& condition) const override {
    return m_predicate->Evaluate(condition);
  }

 private:
  const boost::shared_ptr<IAttributePredicate> m_predicate;
};

// What a node selects: indices into the product entries of its product list
// (never empty), and a severity carried to the caller unchanged.
class CConditionNodeInfo {
 public:
  CConditionNodeInfo(std::vector<uint32_t> references, uint32_t severity)
      : m_references(std::move(references)), m_severity(severity) {}

  const std::vector<uint32_t>& GetReferences() const { return m_references; }
  uint32_t GetSeverity() const { return m_severity; }

 private:
  const std::vector<uint32_t> m_references;
  const uint32_t m_severity;
};

class CConditionNode;

class IConditionNodeVisitor {
 public:
  virtual void Visit(const CConditionNode& node) = 0;
  virtual ~IConditionNodeVisitor() = default;
};

class IConditionNode {
 public:
  virtual void Accept(IConditionNodeVisitor& visitor) const = 0;
  virtual ~IConditionNode() = default;
};

// A node of a condition tree; owns its children, never its parent.
class CConditionNode : public IConditionNode {
 public:
  using Alternatives = std::vector<boost::shared_ptr<IConditionNode>>;

  // predicate must not be null.
  explicit CConditionNode(boost::shared_ptr<IConditionNodePredicate> predicate)
      : m_predicate(std::move(predicate)) {}

  // Calls visitor.Visit with this node and nothing else.
  void Accept(IConditionNodeVisitor& visitor) const override;

  bool Evaluate(const CProductCondition& condition) const { return m_predicate->Evaluate(condition); }

  boost::shared_ptr<CConditionNodeInfo> GetInfo() const { return m_info; }
  void SetInfo(boost::shared_ptr<CConditionNodeInfo> info) { m_info = std::move(info); }
  const Alternatives& GetAlternatives() const { return m_alternatives; }
  void AddAlternative(boost::shared_ptr<IConditionNode> node) {
    m_alternatives.push_back(std::move(node));
  }
  boost::shared_ptr<IConditionNode> GetOtherwise() const { return m_otherwise; }
  void SetOtherwise(boost::shared_ptr<IConditionNode> node) { m_otherwise = std::move(node); }

 private:
  boost::shared_ptr<IConditionNodePredicate> m_predicate;
  boost::shared_ptr<CConditionNodeInfo> m_info;
  Alternatives m_alternatives;
  boost::shared_ptr<IConditionNode> m_otherwise;
};

using ConditionNodeInfos = std::vector<boost::shared_ptr<CConditionNodeInfo>>;

// Walks a tree against one condition and collects, in pre-order, the
// information of every node that applies: a node applies when its predicate
// holds and its parent applies; the otherwise branch of a node applies when
// the node applies and none of its alternatives does. One visitor per walk;
// exceptions of predicates pass through and leave what was collected so far.
class CConditionNodeVisitor : public IConditionNodeVisitor {
 public:
  explicit CConditionNodeVisitor(const CProductCondition& condition) : m_condition(condition) {}

  void Visit(const CConditionNode& node) override;

  // Exchanges the collected information with `results` (pass an empty list).
  void TakeResults(ConditionNodeInfos& results) { m_results.swap(results); }

 private:
  const CProductCondition m_condition;
  boost::shared_ptr<IConditionNode> m_pendingOtherwise;
  ConditionNodeInfos m_results;
};

}  // namespace Orm::Common::Repository
