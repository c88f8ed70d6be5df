// CFilterVersion: parsing a version condition and testing versions against it.
#include "skerry/repository/selection/filter_version.h"

#include <stdexcept>

#include "skerry/repository/selection/version_filter_tables.h"

namespace Skerry {

CFilterVersion::CFilterVersion(const std::string& text) {
  // m_version and m_upperBound stay default, and the comparator ignores all its arguments.
  if (text.empty()) {
    m_comparator = [](const CVersion&, const CVersion&, const CVersion&) { return true; };
    return;
  }

  boost::smatch match;
  if (boost::regex_match(text, match, VersionOperatorPattern())) {
    m_version = CVersion::Parse(match[5].str());
    // The pattern admits exactly the table's five operators.
    const VersionComparison& compare = VersionComparisons().at(match[1].str());
    // The middle argument is ignored here; for ">=7.0" and a tested 7.1, compare(7.1, 7.0) is
    // evaluated.
    m_comparator = [compare](const CVersion& tested, const CVersion&, const CVersion& bound) {
      return compare(tested, bound);
    };
    return;
  }

  if (boost::regex_match(text, match, VersionRangePattern())) {
    const CVersion lower = CVersion::Parse(match[1].str());
    const CVersion upper = CVersion::Parse(match[3].str());
    // Equal bounds pass, so "7.0 - 7.0" matches only 7.0.
    if (upper < lower)
      throw std::runtime_error(
          "Version range in variable 'version' is incorrect: Lower bound is greater than upper "
          "bound");
    m_version = lower;
    m_upperBound = upper;
    // For "7.0 - 8.2", 8.0 passes and 8.3 fails, as both ends are inclusive.
    m_comparator = [](const CVersion& tested, const CVersion& upperBound, const CVersion& bound) {
      return bound <= tested && tested <= upperBound;
    };
    return;
  }

  throw std::runtime_error("FilterVersion: filter version has incorrect format.");
}

bool CFilterVersion::Matches(const CVersion& version) const {
  if (version == kNoVersion) return true;
  // value_or supplies a value only for the single-operator form, whose comparator never reads it.
  return m_comparator(version, m_upperBound.value_or(kNoVersion), m_version);
}

}  // namespace Skerry
