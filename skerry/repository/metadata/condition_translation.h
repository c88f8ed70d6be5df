// Product conditions turned into the ordered metadata3 package conditions their alternatives expand
// to.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/metadata/package_condition.h"
#include "skerry/repository/conditions/product_condition.h"
#include "skerry/repository/metadata/product_id_static_info.h"

namespace Orm::Common::Repository {

// A version-1 text -> the metadata3 texts that stand for it, in order
// (exact, case-sensitive keys).
using TranslationTable = std::map<std::string, std::vector<std::string>>;
// Alternative name ("Language", "Platform", "Type") -> its values, the names
// in plain byte order.
using ConditionAlternatives = std::map<std::string, std::vector<std::string>>;
// One (alternative name, value) pair per name at most, in name order.
using ConditionCombination = std::vector<std::pair<std::string, std::string>>;

// The package conditions a decision tree is evaluated with for condition:
// one per combination of its "Language", "Platform" and OS "Type"
// alternatives (odometer order, translated values varying fastest), at least
// one. productIds turns the management server's "Package" into "app.code"
// (0, and a line in the table's log, when it is unknown). Throws
// std::runtime_error "Not valid translation map from metadata1 to metadata3"
// when an OS type or platform has no row in its table; a value of the wrong
// type in condition throws boost::bad_any_cast.
std::vector<PackageCondition> TranslateConditionToMetadata3(const CProductCondition& condition,
                                                            const CProductIdStaticInfo& productIds);

// Sets "language", "os.bits", "platform", "os.version", "os.edition",
// "os.package_system", "os.type", "app.code", "app.version", "base" and
// "deal_id" to [null], in that order.
void ClearPackageCondition(PackageCondition& packageCondition);

// The alternatives of one text attribute: every space (0x20) removed, then
// split at every comma. Empty pieces stay ("" gives one empty piece).
std::vector<std::string> SplitConditionList(const std::string& text);

// Every combination of the alternatives, the first name changing slowest.
// An empty map gives no combination; names without values are left out.
std::vector<ConditionCombination> ExpandAlternatives(const ConditionAlternatives& alternatives);

// Replaces each combination that has a pair for name by one combination per
// translated value of that pair's row (appended after the combinations
// without such a pair). A value without a row throws std::runtime_error
// "Not valid translation map from metadata1 to metadata3" and leaves
// combinations unchanged.
void ApplyTranslation(std::vector<ConditionCombination>& combinations, const std::string& name,
                      const TranslationTable& table);

// The two tables, built once on first use (thread-safe) and never changed.
const TranslationTable& GetOsTypeTranslationMap();
const TranslationTable& GetPlatformTranslationMap();

}  // namespace Orm::Common::Repository
