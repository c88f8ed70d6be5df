// Condition trees: group predicates and which nodes' information the visitor collects.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <stdexcept>

#include "skerry/repository/conditions/condition_tree.h"

namespace {

using namespace Orm::Common::Repository;

// A predicate with a fixed answer, or one that throws; counts its evaluations.
class FixedPredicate : public IAttributePredicate {
 public:
  enum Answer { kFalse, kTrue, kThrow };
  explicit FixedPredicate(Answer answer) : m_answer(answer) {}
  bool Evaluate(const CProductCondition&) const override {
    ++evaluations;
    if (m_answer == kThrow) throw std::logic_error("evaluated");
    return m_answer == kTrue;
  }
  mutable int evaluations = 0;

 private:
  Answer m_answer;
};

boost::shared_ptr<CConditionNode> Node(bool applies, std::vector<uint32_t> references = {}) {
  auto node = boost::make_shared<CConditionNode>(boost::make_shared<CConditionNodePredicate>(
      boost::make_shared<FixedPredicate>(applies ? FixedPredicate::kTrue : FixedPredicate::kFalse)));
  if (!references.empty())
    node->SetInfo(boost::make_shared<CConditionNodeInfo>(std::move(references), 0));
  return node;
}

// The first reference of every collected record, in order.
std::vector<uint32_t> Walk(const IConditionNode& root) {
  CConditionNodeVisitor visitor{CProductCondition()};
  root.Accept(visitor);
  ConditionNodeInfos results;
  visitor.TakeResults(results);
  std::vector<uint32_t> firsts;
  for (const auto& info : results) firsts.push_back(info->GetReferences().front());
  return firsts;
}

// Empty groups both hold, so an empty OR is true just like an empty AND. The throwing predicate is
// added to each group after an element that already decides the result: true for OR, false for
// AND.
TEST(GroupPredicates, EmptyGroupsHoldAndEvaluationStopsEarly) {
  EXPECT_TRUE(COrPredicate().Evaluate(CProductCondition()));
  EXPECT_TRUE(CAndPredicate().Evaluate(CProductCondition()));

  auto throwing = boost::make_shared<FixedPredicate>(FixedPredicate::kThrow);
  COrPredicate anyOf;
  anyOf.Add(boost::make_shared<FixedPredicate>(FixedPredicate::kTrue));
  anyOf.Add(throwing);
  EXPECT_TRUE(anyOf.Evaluate(CProductCondition()));

  CAndPredicate allOf;
  allOf.Add(boost::make_shared<FixedPredicate>(FixedPredicate::kFalse));
  allOf.Add(throwing);
  EXPECT_FALSE(allOf.Evaluate(CProductCondition()));
  // The throwing predicate is shared by both groups, so a count of zero after both evaluations
  // shows that neither group reached it. A single call would have raised std::logic_error and
  // failed the test.
  EXPECT_EQ(throwing->evaluations, 0);

  COrPredicate noneHolds;
  noneHolds.Add(boost::make_shared<FixedPredicate>(FixedPredicate::kFalse));
  noneHolds.Add(boost::make_shared<FixedPredicate>(FixedPredicate::kFalse));
  EXPECT_FALSE(noneHolds.Evaluate(CProductCondition()));
}

// Root applies but has no information. Alternatives 1 and 3 apply and are recorded in insertion
// order, and 2 fails. Because at least one alternative applied, the otherwise branch 9 is skipped.
TEST(ConditionVisitor, ApplyingAlternativesInOrderSuppressTheOtherwiseBranch) {
  auto root = Node(true);
  root->AddAlternative(Node(true, {1}));
  root->AddAlternative(Node(false, {2}));
  root->AddAlternative(Node(true, {3}));
  root->SetOtherwise(Node(true, {9}));
  EXPECT_EQ(Walk(*root), (std::vector<uint32_t>{1, 3}));
}

// Both alternatives fail, so the otherwise branch applies and its record 9 is the only result.
TEST(ConditionVisitor, OtherwiseBranchAppliesWhenNoAlternativeDoes) {
  auto root = Node(true);
  root->AddAlternative(Node(false, {1}));
  root->AddAlternative(Node(false, {2}));
  root->SetOtherwise(Node(true, {9}));
  EXPECT_EQ(Walk(*root), (std::vector<uint32_t>{9}));

  // An applying alternative without information or children still counts.
  root->AddAlternative(Node(true));
  // The new alternative applies, which suppresses 9. It adds no record because Node(true) attaches
  // no information, so the walk yields nothing.
  EXPECT_EQ(Walk(*root), (std::vector<uint32_t>{}));

  // No alternatives at all: the otherwise branch applies.
  auto bare = Node(true);
  bare->SetOtherwise(Node(true, {9}));
  // With zero alternatives there is nothing to suppress the otherwise branch, so its record 9 is
  // collected.
  EXPECT_EQ(Walk(*bare), (std::vector<uint32_t>{9}));
}

// Each node is recorded before its children. Trace: a applies and gives 1. Its alternative 2
// fails, so its otherwise branch gives 3. b fails, so neither 4 nor its otherwise branch 5 is
// recorded. c applies and gives 6, then its alternative gives 7. The root's otherwise branch 9 is
// suppressed because a and c applied.
TEST(ConditionVisitor, ResultsComeInPreOrderAndFailingNodesContributeNothing) {
  // root -> A(1) -> [A1(2), otherwise A2(3)]; B fails but has an otherwise with information.
  auto a = Node(true, {1});
  a->AddAlternative(Node(false, {2}));
  a->SetOtherwise(Node(true, {3}));
  auto b = Node(false, {4});
  b->SetOtherwise(Node(true, {5}));
  auto c = Node(true, {6});
  c->AddAlternative(Node(true, {7}));
  auto root = Node(true);
  root->AddAlternative(a);
  root->AddAlternative(b);
  root->AddAlternative(c);
  root->SetOtherwise(Node(true, {9}));
  EXPECT_EQ(Walk(*root), (std::vector<uint32_t>{1, 3, 6, 7}));
}

// TakeResults hands the collected records over to its argument, and the visitor keeps nothing. A
// second call therefore yields an empty list.
TEST(ConditionVisitor, TakeResultsHandsOverOnce) {
  auto root = Node(true);
  root->AddAlternative(Node(true, {4}));
  CConditionNodeVisitor visitor{CProductCondition()};
  root->Accept(visitor);
  ConditionNodeInfos first, second;
  visitor.TakeResults(first);
  visitor.TakeResults(second);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front()->GetReferences(), std::vector<uint32_t>{4});
  EXPECT_TRUE(second.empty());
}

// The first alternative records 1, then the second alternative's predicate throws. The exception
// leaves Accept unchanged, and the record collected before it stays in the visitor.
TEST(ConditionVisitor, PredicateErrorsPassThroughAndKeepWhatWasCollected) {
  auto root = Node(true);
  root->AddAlternative(Node(true, {1}));
  root->AddAlternative(boost::make_shared<CConditionNode>(boost::make_shared<CConditionNodePredicate>(
      boost::make_shared<FixedPredicate>(FixedPredicate::kThrow))));
  CConditionNodeVisitor visitor{CProductCondition()};
  EXPECT_THROW(root->Accept(visitor), std::logic_error);
  ConditionNodeInfos results;
  visitor.TakeResults(results);
  EXPECT_EQ(results.size(), 1u);
}

}  // namespace
