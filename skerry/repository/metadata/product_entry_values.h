// Conversions of the member texts of version-1 product entries into attribute values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Orm::Common::Repository::ProductEntryValues {

// "Date", "Size" and "Severity": an optional '+' or '-', then decimal digits
// only, within the signed 32-bit range; no blanks. Anything else throws
// boost::bad_lexical_cast.
int32_t ToInteger(const std::string& text);

// "Legacy": true or false written in any case; other texts give no value, so
// the entry keeps what it had.
std::optional<bool> ToBoolean(const std::string& text);

// "SoftwareFamily": true for null written in any case, which means that the
// entry names no family.
bool IsNullText(const std::string& text);

}  // namespace Orm::Common::Repository::ProductEntryValues
