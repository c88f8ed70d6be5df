// CCsvRow: one product as the dry-run CSV lists it and as the product-filter file judges it.
#pragma once

#include <string>
#include <vector>

#include "skerry/repository/metadata/product_info.h"
#include "skerry/repository/selection/version.h"

namespace Skerry {

struct CCsvRow {
  std::string app_id;
  std::string name;
  CVersion version;
  std::string language;
  std::string os_type;
  std::vector<std::string> platform;
  bool legacy = false;
  std::string path;

  // All eight fields equal; the platform lists element by element, in order.
  bool operator==(const CCsvRow&) const = default;
};

// The platform list of a product's platform text: every white-space character
// removed, then split at commas, a run of adjacent commas counting as one
// separator. A leading or trailing comma still gives an empty entry, and the
// empty text gives one empty entry.
std::vector<std::string> SplitPlatforms(const std::string& text);

// The row of a product. Absent attributes give empty texts, 0.0.0.0, false
// and the platform list of the empty text; nothing is added to the record.
// Throws CVersion::Parse's error for a bad `Version` text, of the same kind
// but with the text "Product '<ProductID>' (<URL>): version '<text>' is not a
// version: " + the parser's text; and
// boost::bad_any_cast for an attribute of another type than the record's
// (such as a `Legacy` that is not a boolean).
CCsvRow MakeCsvRow(const Orm::Common::Repository::ProductInfoPtr& product);

}  // namespace Skerry
