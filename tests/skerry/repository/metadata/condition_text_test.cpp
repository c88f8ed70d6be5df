// ConditionToJson: compact JSON of every attribute in its fixed order, and wrong stored types.
#include <gtest/gtest.h>

#include <boost/any.hpp>

#include "skerry/repository/metadata/condition_text.h"

namespace {

using namespace Orm::Common::Repository;
namespace Keys = ConditionKeys;
using Attributes::SetAttribute;

std::string Text(const CProductCondition& condition) {
  // The string is seeded with "unchanged" so that any case where ConditionToJson leaves its output
  // alone would show up. Every expectation below shows the text replaced.
  std::string text = "unchanged";
  ConditionToJson(condition, text);
  return text;
}

TEST(ConditionToJsonTest, EmptyConditionAndEmptyRecordsPrintAsEmptyText) {
  CProductCondition condition;
  // An empty condition prints as a quoted empty JSON string, not as an empty object.
  EXPECT_EQ(Text(condition), R"("")");
  // Records without members add nothing.
  SetAttribute(condition, Keys::kOs, CProductCondition::COperatingSystem{});
  SetAttribute(condition, Keys::kDistributor, CProductCondition::CDistributor{});
  EXPECT_EQ(Text(condition), R"("")");
}

TEST(ConditionToJsonTest, SingleAttributes) {
  CProductCondition language;
  SetAttribute(language, Keys::kLanguage, std::string("ja_JP"));
  EXPECT_EQ(Text(language), R"({"Language":"ja_JP"})");

  CProductCondition::COperatingSystem os;
  SetAttribute(os, Keys::kOsVersion, uint64_t{42});
  CProductCondition osVersion;
  SetAttribute(osVersion, Keys::kOs, os);
  // Numbers are written as quoted text: version 42 appears as "42" inside the nested OS object.
  EXPECT_EQ(Text(osVersion), R"({"OS":{"Version":"42"}})");
}

// Output order: ProductID, OsBits, Language, Platform, OS, OrmServer, Base, Distributor,
// RequestedVersion, InstallationType. Nested order: OS is Type, Version, Edition, PackageSystem;
// OrmServer is Package, Version; Distributor is Country, PartnerID, ResellerID.
TEST(ConditionToJsonTest, MembersFollowTheFixedOrderNotTheKeyNumbers) {
  CProductCondition condition;
  // Stored in an order unlike the text's, to show that the text sets its own.
  SetAttribute(condition, Keys::kInstallationType, std::string("upgrade"));
  SetAttribute(condition, Keys::kRequestedVersion, std::string("7.1"));
  CProductCondition::CDistributor distributor;
  SetAttribute(distributor, Keys::kResellerId, int32_t{-3});
  SetAttribute(distributor, Keys::kPartnerId, int32_t{12});
  SetAttribute(distributor, Keys::kCountry, std::string("NO"));
  SetAttribute(condition, Keys::kDistributor, distributor);
  // The largest uint64 value is printed in full as unsigned text, and ResellerID -3 below keeps
  // its sign.
  SetAttribute(condition, Keys::kBase, uint64_t{18446744073709551615u});
  CProductCondition::COrmServer server;
  SetAttribute(server, Keys::kOrmServerVersion, uint64_t{7});
  SetAttribute(server, Keys::kOrmServerPackage, std::string("com.vorn.x"));
  SetAttribute(condition, Keys::kOrmServer, server);
  CProductCondition::COperatingSystem os;
  SetAttribute(os, Keys::kOsPackageSystem, std::string("deb"));
  SetAttribute(os, Keys::kOsEdition, std::string("server"));
  SetAttribute(os, Keys::kOsVersion, uint64_t{10});
  SetAttribute(os, Keys::kOsType, std::string("linux"));
  SetAttribute(condition, Keys::kOs, os);
  SetAttribute(condition, Keys::kPlatform, std::string("x64"));
  SetAttribute(condition, Keys::kLanguage, std::string("en_US"));
  SetAttribute(condition, Keys::kOsBits, std::string("64"));
  SetAttribute(condition, Keys::kProductId, std::string("com.vorn.a"));

  EXPECT_EQ(Text(condition),
            R"({"ProductID":"com.vorn.a","OsBits":"64","Language":"en_US","Platform":"x64",)"
            R"("OS":{"Type":"linux","Version":"10","Edition":"server","PackageSystem":"deb"},)"
            R"("OrmServer":{"Package":"com.vorn.x","Version":"7"},"Base":"18446744073709551615",)"
            R"("Distributor":{"Country":"NO","PartnerID":"12","ResellerID":"-3"},)"
            R"("RequestedVersion":"7.1","InstallationType":"upgrade"})");
}

TEST(ConditionToJsonTest, TextIsEscapedByTheWriter) {
  CProductCondition condition;
  SetAttribute(condition, Keys::kLanguage, std::string("a\"b\\c\nd"));
  EXPECT_EQ(Text(condition), R"({"Language":"a\"b\\c\nd"})");
}

TEST(ConditionToJsonTest, WrongStoredTypeThrowsAndLeavesTheText) {
  CProductCondition number;
  // Writing into the value map directly, instead of through SetAttribute, stores a uint64 where
  // text is expected. Reading it back as text then fails with boost::bad_any_cast.
  number.GetValues()[Keys::kLanguage.kNumber] = uint64_t{5};
  std::string text = "unchanged";
  EXPECT_THROW(ConditionToJson(number, text), boost::bad_any_cast);
  // The output string is untouched after the throw, so a partly built text never reaches the
  // caller.
  EXPECT_EQ(text, "unchanged");

  CProductCondition::CDistributor distributor;
  distributor.GetValues()[Keys::kPartnerId.kNumber] = uint64_t{5};  // wider than signed 32
  CProductCondition nested;
  SetAttribute(nested, Keys::kDistributor, distributor);
  // A type mismatch inside a nested record propagates in the same way: the stored type must match
  // exactly and is not converted.
  EXPECT_THROW(ConditionToJson(nested, text), boost::bad_any_cast);
}

}  // namespace
