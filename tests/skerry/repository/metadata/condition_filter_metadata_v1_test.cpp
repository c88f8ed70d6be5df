// ConditionFilterMetadataV1: the installation type goes, every other attribute stays.
#include <gtest/gtest.h>

#include "skerry/repository/metadata/condition_filter_metadata_v1.h"
#include "skerry/repository/metadata/condition_text.h"

namespace {

using namespace Orm::Common::Repository;
namespace Keys = ConditionKeys;
using Attributes::SetAttribute;

// Rendering with ConditionToJson lets the test compare whole conditions, nested records included,
// as text.
std::string Text(const CProductCondition& condition) {
  std::string text;
  ConditionToJson(condition, text);
  return text;
}

TEST(ConditionFilterMetadataV1Test, RemovesTheInstallationTypeOnly) {
  ConditionFilterMetadataV1 filter;
  CProductCondition only;
  SetAttribute(only, Keys::kInstallationType, std::string("upgrade"));
  // A condition holding only the installation type becomes completely empty, with no leftover key.
  filter.Apply(only);
  EXPECT_TRUE(only.GetValues().empty());

  CProductCondition full;
  SetAttribute(full, Keys::kProductId, std::string("com.vorn.a"));
  SetAttribute(full, Keys::kLanguage, std::string("en_US"));
  CProductCondition::CDistributor distributor;
  SetAttribute(distributor, Keys::kPartnerId, int32_t{4});
  SetAttribute(full, Keys::kDistributor, distributor);
  SetAttribute(full, Keys::kRequestedVersion, std::string("7.1"));
  // The text is taken before the installation type is set. After Apply removes that type, matching
  // text shows that every other attribute, the nested distributor included, is unchanged.
  const std::string before = Text(full);
  SetAttribute(full, Keys::kInstallationType, std::string("upgrade"));
  filter.Apply(full);
  EXPECT_EQ(Text(full), before);
  filter.Apply(full);  // nothing to remove: unchanged
  EXPECT_EQ(Text(full), before);
}

}  // namespace
