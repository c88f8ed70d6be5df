// Process-wide tables of the version filter: its two text patterns, its operators and the oldest filterable version.
#pragma once

#include <boost/regex.hpp>
#include <functional>
#include <string>
#include <unordered_map>

#include "skerry/repository/selection/version.h"

namespace Skerry {

// An operator followed by a version of two to four dot-separated numbers, e.g. ">=7.1".
const boost::regex& VersionOperatorPattern();

// Two such versions joined by " - ", e.g. "1.0 - 2.0".
const boost::regex& VersionRangePattern();

using VersionComparison = std::function<bool(const CVersion&, const CVersion&)>;

// ">=", "<=", "=", ">" and "<": true when the first version stands in that
// relation to the second.
const std::unordered_map<std::string, VersionComparison>& VersionComparisons();

// 7.1.0.0: a product filter needs a compatibility version at least this new.
const CVersion& MinimumFilterVersion();

}  // namespace Skerry
