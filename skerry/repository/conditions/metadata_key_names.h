// Names of the attributes and fields of repository metadata and product conditions.
#pragma once

#include <cstdint>
#include <string_view>

namespace Skerry::MetadataKeys {

// These texts name attributes in the JSON form of a condition and in ConditionKeys; one text can
// serve several keys, as kVersion names both the OS version and the management server version,
// told apart by the record that holds it.
inline constexpr std::string_view kProductId = "ProductID";
inline constexpr std::string_view kOs = "OS";
inline constexpr std::string_view kOsBits = "OsBits";
inline constexpr std::string_view kLanguage = "Language";
inline constexpr std::string_view kPlatform = "Platform";
inline constexpr std::string_view kOrmServer = "OrmServer";
inline constexpr std::string_view kBase = "Base";
inline constexpr std::string_view kDistributor = "Distributor";
inline constexpr std::string_view kRequestedVersion = "RequestedVersion";
// ConditionKeys::kOsType uses this "Type" as the member of the "OS" record, so ConditionToJson
// writes it as "OS.Type"; kOsType below holds the different text "OSType".
inline constexpr std::string_view kType = "Type";
inline constexpr std::string_view kEdition = "Edition";
inline constexpr std::string_view kVersion = "Version";
inline constexpr std::string_view kCountry = "Country";
inline constexpr std::string_view kResellerId = "ResellerID";
inline constexpr std::string_view kPartnerId = "PartnerID";
inline constexpr std::string_view kInstallationType = "InstallationType";
inline constexpr std::string_view kChangelogUrl = "ChangelogURL";
inline constexpr std::string_view kEulaUrl = "EulaURL";
inline constexpr std::string_view kUrl = "URL";
inline constexpr std::string_view kPackageSystem = "PackageSystem";
inline constexpr std::string_view kPackage = "Package";
inline constexpr std::string_view kPackageType = "PackageType";
inline constexpr std::string_view kVersionId = "VersionID";
inline constexpr std::string_view kDate = "Date";
inline constexpr std::string_view kHash = "Hash";
inline constexpr std::string_view kHash256 = "Hash256";
inline constexpr std::string_view kSize = "Size";
inline constexpr std::string_view kChangelog = "Changelog";
inline constexpr std::string_view kEula = "Eula";
inline constexpr std::string_view kSeverity = "Severity";
inline constexpr std::string_view kPath = "Path";
inline constexpr std::string_view kDisplayName = "DisplayName";
inline constexpr std::string_view kOsType = "OSType";
inline constexpr std::string_view kOsNames = "OSNames";
inline constexpr std::string_view kDescription = "Description";
inline constexpr std::string_view kLegacy = "Legacy";
inline constexpr std::string_view kSoftwareFamily = "SoftwareFamily";
inline constexpr std::string_view kEulaVersion = "EulaVersion";
inline constexpr std::string_view kEulaVersionId = "EulaVersionID";
inline constexpr std::string_view kEulaCollectionHash = "EulaCollectionHash";
inline constexpr std::string_view kEulaTags = "EulaTags";
inline constexpr std::string_view kDevStage = "DevStage";

// The numbered slots of a product-information record, named as the
// attributes they hold. Slots 27 to 33 and 35 to 44 are never set.
namespace Slot {
// An unnamed enum, so each member converts to uint32_t without a cast. The condition keys of
// product_condition.h use the numbers 27 to 44, of which only 34 is also a slot here (Platforms);
// kProductId's 0 matches ProductID.
enum : uint32_t {
  ProductID = 0,
  Version = 1,
  VersionID = 2,
  Date = 3,
  Hash = 4,
  Hash256 = 5,
  Size = 6,
  Changelog = 7,
  ChangelogURL = 8,
  Eula = 9,
  EulaURL = 10,
  EulaVersion = 11,
  EulaVersionID = 12,
  EulaTags = 13,
  EulaDisplayName = 14,
  EulaCollectionHash = 15,
  EulaDocumentHash = 16,
  Severity = 17,
  Path = 18,
  URL = 19,
  DisplayName = 20,
  OSType = 21,
  OSNames = 22,
  Language = 23,
  Description = 24,
  Legacy = 25,
  SoftwareFamily = 26,
  Platforms = 34,
  // Numbering resumes after the gap at 45 and runs without holes to 51.
  PlatformCodes = 45,
  OsDependencies = 46,
  DevStage = 47,
  UpdateLevel = 48,
  PackageType = 49,
  Tags = 50,
  MultiLanguage = 51,
};
// One past the highest slot, so an array of kCount entries can be indexed by every slot; the gaps
// count too, so 52 exceeds the 35 named slots.
inline constexpr uint32_t kCount = 52;
}  // namespace Slot

}  // namespace Skerry::MetadataKeys
