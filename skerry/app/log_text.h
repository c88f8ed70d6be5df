// Makes outside text (library texts, URLs, names from servers) safe to put into a log line.
#pragma once

#include <string>
#include <string_view>

namespace Skerry {

// Copies every well-formed UTF-8 sequence of text and drops every invalid or
// incomplete one (overlong forms, surrogates and values above U+10FFFF count as
// invalid).
std::string KeepValidUtf8(std::string_view text);

// Replaces each control character (below 0x20, and 0x7F) by '?', so that a
// text cannot forge or break log lines.
std::string LogText(std::string_view text);

// LogText of a URL whose user-info (the part before '@' in the authority) is
// replaced by "***".
std::string LogUrl(std::string_view url);

}  // namespace Skerry
