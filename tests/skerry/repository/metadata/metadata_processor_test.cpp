// The processor base: the query entry with and without a condition filter, filter ownership, defaults.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "skerry/net/get_file.h"
#include "skerry/repository/metadata/metadata_processor.h"

namespace {

using namespace Orm::Common::Repository;
namespace Keys = ConditionKeys;

// Answers every query with one record per stated language, and records what it saw.
class FakeProcessor : public CAbstractMetadataProcessor {
 public:
  using CAbstractMetadataProcessor::CAbstractMetadataProcessor;

  std::vector<std::string> GetKeys() override { return {}; }
  void SynchronizeUrls(const std::string&, const std::string&, const std::set<std::string>&,
                       int) override {}
  void Synchronize(const std::string& baseUrl, const std::string&, int) override {
    Orm::Common::Library::GetFile::CGetFile client(6, nullptr);
    std::string etag, content;
    std::map<std::string, std::string> headers;
    m_download(client, baseUrl, etag, content, headers);
  }
  void QueryProductInfos(const CProductCondition& condition, ProductInfoList& result) override {
    ++queries;
    seen = &condition;
    hadInstallationType = Attributes::GetAttribute(condition, Keys::kInstallationType) != nullptr;
    auto info = boost::make_shared<CProductInfo>();
    info->Get<std::string>(Slot::ProductID) = "com.vorn.tools.installer.windows";
    result.push_back(info);
  }

  int queries = 0;
  const CProductCondition* seen = nullptr;
  bool hadInstallationType = false;
};

// Removes the installation type; counts its calls and its destruction.
class DropInstallationType : public IConditionFilter {
 public:
  explicit DropInstallationType(int& destroyed) : m_destroyed(destroyed) {}
  ~DropInstallationType() override { ++m_destroyed; }
  void Apply(CProductCondition& condition) override {
    ++applied;
    condition.GetValues().erase(Keys::kInstallationType.kNumber);
  }
  int applied = 0;

 private:
  int& m_destroyed;
};

CProductCondition WithInstallationType() {
  CProductCondition condition;
  Attributes::SetAttribute(condition, Keys::kInstallationType, std::string("full"));
  return condition;
}

TEST(MetadataProcessor, QueriesAppendAndWithoutFilterSeeTheCallersCondition) {
  FakeProcessor processor(nullptr, nullptr);
  EXPECT_FALSE(processor.IsNotSynchronized());

  const CProductCondition condition = WithInstallationType();
  ProductInfoList result;
  processor.GetProductInfos(condition, result);
  EXPECT_EQ(processor.seen, &condition);
  processor.GetProductInfos(condition, result);
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(processor.queries, 2);
}

TEST(MetadataProcessor, FilterRewritesACopyAndIsOwned) {
  FakeProcessor processor(nullptr, nullptr);
  int destroyed = 0;
  auto filter = std::make_unique<DropInstallationType>(destroyed);
  DropInstallationType* firstFilter = filter.get();
  processor.SetConditionFilter(std::move(filter));
  EXPECT_EQ(filter, nullptr);

  const CProductCondition condition = WithInstallationType();
  ProductInfoList result;
  processor.GetProductInfos(condition, result);
  EXPECT_EQ(firstFilter->applied, 1);
  EXPECT_NE(processor.seen, &condition);
  EXPECT_FALSE(processor.hadInstallationType);
  EXPECT_NE(Attributes::GetAttribute(condition, Keys::kInstallationType), nullptr);

  // A second filter replaces (and destroys) the first; an empty one removes it.
  processor.SetConditionFilter(std::make_unique<DropInstallationType>(destroyed));
  EXPECT_EQ(destroyed, 1);
  processor.SetConditionFilter(nullptr);
  EXPECT_EQ(destroyed, 2);
  processor.GetProductInfos(condition, result);
  EXPECT_TRUE(processor.hadInstallationType);
  EXPECT_EQ(processor.seen, &condition);
}

TEST(MetadataProcessor, FilterErrorsPassThroughUnchanged) {
  struct Throwing : IConditionFilter {
    void Apply(CProductCondition&) override { throw RepositoryException("filter", 2); }
  };
  FakeProcessor processor(nullptr, nullptr);
  processor.SetConditionFilter(std::make_unique<Throwing>());
  ProductInfoList result;
  try {
    processor.GetProductInfos(CProductCondition(), result);
    ADD_FAILURE() << "no error";
  } catch (const RepositoryException& e) {
    EXPECT_STREQ(e.what(), "filter");
    EXPECT_EQ(e.GetCode(), 2);
  }
  EXPECT_EQ(processor.queries, 0);
}

TEST(MetadataProcessor, EmptyDownloadCallableIsABadFunctionCall) {
  FakeProcessor processor(nullptr, nullptr);
  EXPECT_THROW(processor.Synchronize("http://127.0.0.1:9/", "", 1), std::bad_function_call);
}

}  // namespace
