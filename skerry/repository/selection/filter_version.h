// CFilterVersion: a version condition of the product-filter file, one comparison (">=7.0") or a range ("7.0 - 8.2").
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "skerry/repository/selection/version.h"

namespace Skerry {

class CFilterVersion {
 public:
  // (tested version, upper bound or 0.0.0.0, bound) -> whether the condition holds.
  using Comparator = std::function<bool(const CVersion&, const CVersion&, const CVersion&)>;

  // Builds the condition from its text: the empty text (every version), an
  // operator of ">=", "<=", "=", ">", "<" directly followed by a version of two
  // to four parts, or two such versions joined by " - " (both ends inclusive).
  // Throws std::runtime_error "FilterVersion: filter version has incorrect
  // format." for any other text, std::runtime_error for a range whose lower
  // bound is above its upper bound, and CVersion::Parse's errors unchanged.
  explicit CFilterVersion(const std::string& text);

  // True when `version` satisfies the condition; always true for 0.0.0.0, the
  // version of a product that states none.
  bool Matches(const CVersion& version) const;

 private:
  Comparator m_comparator;
  CVersion m_version;
  std::optional<CVersion> m_upperBound;
};

}  // namespace Skerry
