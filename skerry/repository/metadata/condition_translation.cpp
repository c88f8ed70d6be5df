// Translation of product conditions into metadata3 package conditions, with the OS-type and
// platform tables.
#include "skerry/repository/metadata/condition_translation.h"

#include <algorithm>
#include <stdexcept>

#include "skerry/repository/metadata/product_data.h"

namespace Orm::Common::Repository {

namespace {

namespace Data = Skerry::ProductData;
namespace Keys = ConditionKeys;

// ApplyTranslation throws this text when an OS type or platform value has no row in its table; the
// header promises this exact wording to callers.
constexpr const char* kNoTranslation = "Not valid translation map from metadata1 to metadata3";

// Alternative names; their byte order is the order of every combination.
const std::string kLanguageName = "Language";
const std::string kPlatformName = "Platform";
// ConditionAlternatives is a std::map, so "Language" < "Platform" < "Type" makes Language vary
// slowest in ExpandAlternatives; renaming any of these reorders the returned package conditions.
const std::string kTypeName = "Type";

using Data::Platform;
using Data::Distribution;
using Data::Os;
using Data::S;

// Each distribution row lists the distribution itself first, then mostly other and related ones,
// so a condition Type of debian yields three package conditions with the types debian, other,
// ubuntu in that order. Keys match only exact, case-sensitive texts.
TranslationTable MakeOsTypeTable() {
  using V = std::vector<std::string>;
  const std::string centos = S(Distribution("CENTOS")), debian = S(Distribution("DEBIAN")),
                    fedora = S(Distribution("FEDORA")), mandriva = S(Distribution("MANDRIVA")),
                    redhat = S(Distribution("REDHAT")), suse = S(Distribution("SUSE")),
                    ubuntu = S(Distribution("UBUNTU")), other = S(Distribution("OTHER_LINUX")),
                    amazon = S(Distribution("AMAZON_LINUX")),
                    oracle = S(Distribution("ORACLE_LINUX")),
                    tumbleweed = S(Distribution("TUMBLEWEED")), mint = S(Distribution("MINT")),
                    alma = S(Distribution("ALMA_LINUX"));
  // The BSD and Solaris names are metadata3 values only: no condition names them.
  const V unixSystems = {"FREEBSD", "NETBSD", "SUN_SOLARIS"};
  // Thirteen names, so a "linux" Type multiplies the combinations by 13.
  const V linuxSystems = {centos, debian, fedora, mandriva,   redhat, suse, ubuntu,
                          other,  amazon, oracle, tumbleweed, mint,   alma};
  return TranslationTable{
      {S(Os("windows")), {S(Os("windows"))}},
      {S(Os("mac")), {S(Os("mac"))}},
      {S(Os("android")), {S(Os("android"))}},
      {S(Os("unix")), unixSystems},
      {S(Os("linux")), linuxSystems},
      {debian, {debian, other, ubuntu}},
      {ubuntu, {ubuntu, other, debian}},
      {centos, {centos, other, redhat, fedora, mandriva}},
      {redhat, {redhat, other, centos, fedora, mandriva}},
      {fedora, {fedora, other, centos, redhat, mandriva}},
      {mandriva, {mandriva, other, centos, redhat, fedora}},
      {suse, {suse, other, centos, redhat, fedora, mandriva}},
      {other,
       {other, centos, debian, fedora, mandriva, redhat, suse, ubuntu, amazon, oracle, tumbleweed,
        mint, alma}},
      {amazon, {amazon, other, redhat, fedora, centos}},
      {oracle, {oracle, other, redhat, fedora, centos}},
      {tumbleweed, {tumbleweed, other}},
      {mint, {mint, other}},
      {alma, {alma, centos, redhat, other}},
      // An empty OS type is no error: it asks for a type that no tree names.
      {std::string(), {"Undefined!"}},
  };
}

// x86 and x64 translate only to themselves; arm and arm32 each list the other, so both reach the
// same four values in a different order.
TranslationTable MakePlatformTable() {
  const std::string x86 = S(Platform("x86")), x64 = S(Platform("x64")),
                    arm = S(Platform("arm")), arm32 = S(Platform("arm32")),
                    arm64 = S(Platform("arm64"));
  // "arm7", "arm_v7a" and "arm64_v8a" are spellings of the metadata3 trees only.
  return TranslationTable{
      {x86, {x86}},
      {x64, {x64}},
      {arm, {arm, arm32, "arm7", "arm_v7a"}},
      {arm32, {arm32, arm, "arm7", "arm_v7a"}},
      {arm64, {arm64, "arm64_v8a"}},
  };
}

}  // namespace

// A function-local static, so the table is built on the first call, and concurrent first calls
// still build it only once.
const TranslationTable& GetOsTypeTranslationMap() {
  static const TranslationTable table = MakeOsTypeTable();
  return table;
}

const TranslationTable& GetPlatformTranslationMap() {
  static const TranslationTable table = MakePlatformTable();
  return table;
}

// Nulling every field means a package condition starts with nothing asked for, and
// TranslateConditionToMetadata3 sets only what the product condition holds.
void ClearPackageCondition(PackageCondition& packageCondition) {
  packageCondition.SetLanguage(nullptr);
  packageCondition.SetOsBits(nullptr);
  packageCondition.SetPlatform(nullptr);
  packageCondition.SetOsVersionOrNull(nullptr);
  packageCondition.SetOsEdition(nullptr);
  packageCondition.SetOsPackageSystem(nullptr);
  packageCondition.SetOsType(nullptr);
  packageCondition.SetAppCodeOrNull(nullptr);
  packageCondition.SetAppVersionOrNull(nullptr);
  packageCondition.SetBaseOrNull(nullptr);
  packageCondition.SetDealId(nullptr);
}

// Worked trace: "en, de" becomes "en,de"; the comma at 2 gives "en" and start 3; find then returns
// npos, and substr(3, npos - 3) takes the rest, "de", before returning. A trailing comma leaves a
// final empty piece, as "a," gives "a" and "".
std::vector<std::string> SplitConditionList(const std::string& text) {
  std::string compact = text;
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = compact.find(',', start);
    pieces.push_back(compact.substr(start, comma - start));
    if (comma == std::string::npos) return pieces;
    start = comma + 1;
  }
}

// Example: Language {en, de} and Platform {x86, x64, arm} give count 6; Language gets stride 3, so
// (k / 3) % 2 picks en, en, en, de, de, de, and Platform gets stride 1 and cycles x86, x64, arm
// twice.
std::vector<ConditionCombination> ExpandAlternatives(const ConditionAlternatives& alternatives) {
  size_t count = 1;
  bool any = false;
  for (const auto& [name, values] : alternatives) {
    if (values.empty()) continue;
    count *= values.size();
    any = true;
  }
  // With no values at all the result is empty rather than one empty combination; the caller then
  // returns the base condition alone.
  if (!any) return {};

  std::vector<ConditionCombination> combinations(count);
  size_t stride = count;
  for (const auto& [name, values] : alternatives) {
    if (values.empty()) continue;
    stride /= values.size();
    for (size_t k = 0; k < count; ++k)
      combinations[k].emplace_back(name, values[(k / stride) % values.size()]);
  }
  return combinations;
}

// The pair for name is removed and a translated pair appended at the end of each copy, so
// consumers must look pairs up by name, not position. Example: (Language en, Type debian) becomes
// three combinations, with Type debian, other and ubuntu after Language en.
void ApplyTranslation(std::vector<ConditionCombination>& combinations, const std::string& name,
                      const TranslationTable& table) {
  std::vector<ConditionCombination> kept;
  std::vector<ConditionCombination> translated;
  for (const ConditionCombination& combination : combinations) {
    const auto pair = std::find_if(combination.begin(), combination.end(),
                                   [&](const auto& p) { return p.first == name; });
    if (pair == combination.end()) {
      kept.push_back(combination);
      continue;
    }
    const auto row = table.find(pair->second);
    // Throwing here leaves the caller's vector untouched, since only the locals kept and
    // translated have been built.
    if (row == table.end()) throw std::runtime_error(kNoTranslation);
    ConditionCombination rest = combination;
    rest.erase(rest.begin() + (pair - combination.begin()));
    for (const std::string& value : row->second) {
      translated.push_back(rest);
      translated.back().emplace_back(name, value);
    }
  }
  // Combinations without a pair for name come first, translated ones after, each group in input
  // order.
  kept.insert(kept.end(), std::make_move_iterator(translated.begin()),
              std::make_move_iterator(translated.end()));
  combinations = std::move(kept);
}

std::vector<PackageCondition> TranslateConditionToMetadata3(
    const CProductCondition& condition, const CProductIdStaticInfo& productIds) {
  using Attributes::GetAttribute;

  // Constructed with nullptr and then cleared, so every field left unset below stays null in each
  // result.
  PackageCondition base(nullptr);
  ClearPackageCondition(base);
  ConditionAlternatives alternatives;

  if (const auto* language = GetAttribute(condition, Keys::kLanguage))
    alternatives[kLanguageName] = SplitConditionList(*language);
  if (const auto* platform = GetAttribute(condition, Keys::kPlatform))
    alternatives[kPlatformName] = SplitConditionList(*platform);
  // OS bits, base, package system, OS version, edition and the app fields are set once on base and
  // shared by all combinations; only language, platform and type are split into alternatives.
  if (const auto* bits = GetAttribute(condition, Keys::kOsBits)) base.SetOsBits(bits->c_str());
  if (const auto* baseVersion = GetAttribute(condition, Keys::kBase))
    base.SetBase(static_cast<int64_t>(*baseVersion));
  // The installation type fills the OS package system; the full.msi text is then overwritten with
  // the msi one.
  if (const auto* installation = GetAttribute(condition, Keys::kInstallationType)) {
    base.SetOsPackageSystem(installation->c_str());
    // The trees know one system for both MSI package kinds.
    if (*installation == Data::Text(Data::kPackageTypes, "full.msi"))
      base.SetOsPackageSystem(S(Data::Text(Data::kPackageTypes, "msi")).c_str());
  }
  if (const auto* os = GetAttribute(condition, Keys::kOs)) {
    if (const auto* type = GetAttribute(*os, Keys::kOsType))
      alternatives[kTypeName] = SplitConditionList(*type);
    if (const auto* version = GetAttribute(*os, Keys::kOsVersion))
      base.SetOsVersion(static_cast<int64_t>(*version));
    if (const auto* edition = GetAttribute(*os, Keys::kOsEdition))
      base.SetOsEdition(edition->c_str());
  }
  if (const auto* server = GetAttribute(condition, Keys::kOrmServer)) {
    if (const auto* package = GetAttribute(*server, Keys::kOrmServerPackage))
      base.SetAppCode(static_cast<int64_t>(productIds.GetAppId(*package)));
    if (const auto* version = GetAttribute(*server, Keys::kOrmServerVersion))
      base.SetAppVersion(static_cast<int64_t>(*version));
  }

  // Platform is translated last, so its translated values vary fastest; swapping the two calls
  // would make the OS type vary fastest instead.
  std::vector<ConditionCombination> combinations = ExpandAlternatives(alternatives);
  ApplyTranslation(combinations, kTypeName, GetOsTypeTranslationMap());
  ApplyTranslation(combinations, kPlatformName, GetPlatformTranslationMap());

  std::vector<PackageCondition> result;
  // A condition with no language, platform or OS type still yields exactly one package condition,
  // the base.
  if (combinations.empty()) {
    result.push_back(base);
    return result;
  }
  result.reserve(combinations.size());
  for (const ConditionCombination& combination : combinations) {
    // Each result starts as a copy of base, then takes its combination's language, platform and OS
    // type.
    PackageCondition packageCondition = base;
    for (const auto& [name, value] : combination) {
      if (name == kLanguageName) {
        packageCondition.SetLanguage(value.c_str());
      } else if (name == kPlatformName) {
        packageCondition.SetPlatform(value.c_str());
      } else if (name == kTypeName) {
        packageCondition.SetOsType(value.c_str());
      }
    }
    result.push_back(std::move(packageCondition));
  }
  return result;
}

}  // namespace Orm::Common::Repository
