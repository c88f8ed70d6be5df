// Member texts of version-1 product entries as integers and flags.
#include "skerry/repository/metadata/product_entry_values.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

namespace Orm::Common::Repository::ProductEntryValues {

int32_t ToInteger(const std::string& text) { return boost::lexical_cast<int32_t>(text); }

// The comparisons ignore case through the global locale's classification, as
// the metadata writers spell these words freely ("TRUE", "Null").
std::optional<bool> ToBoolean(const std::string& text) {
  if (boost::algorithm::iequals(text, "true")) return true;
  if (boost::algorithm::iequals(text, "false")) return false;
  return std::nullopt;
}

bool IsNullText(const std::string& text) { return boost::algorithm::iequals(text, "null"); }

}  // namespace Orm::Common::Repository::ProductEntryValues
