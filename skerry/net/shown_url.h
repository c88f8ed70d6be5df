// Texts of the download client's log lines and errors: URLs without their user-info, no control characters.
#pragma once

#include <string>
#include <string_view>

namespace Orm::Common::Library::GetFile {

// The text with each control character (below 0x20, and 0x7F) replaced by '?'.
std::string ShownText(std::string_view text);

// ShownText of a URL whose user-info (before '@' in the authority) is replaced by "***".
std::string ShownUrl(std::string_view url);

}  // namespace Orm::Common::Library::GetFile
