// Engine support routines: the server URL for downloads outside the update list, path comparison, and cutting one section out of an INI file.
#pragma once

#include <cstdint>
#include <string>

struct CUpdaterContext;

// The folder URL (ending in '/') of `path` on the configured server: the
// fallback server when `server` asks for automatic selection ("AUTOSELECT"
// or "auto"), else `server`; at most 255 characters.
std::string GetUpdateServerUrl(const CUpdaterContext* handle, const char* path);

// Equal ignoring letter case, with '/' and '\' the same character.
bool PathsEqualNoCase(const char* a, const char* b);

// Cuts the section `name` (cut to 61 characters) out of the INI file at
// `path`: from its header to the next section header, or to the end of the
// file. A header counts only at the start of a line (after blanks), so a
// value that holds the header's text is left alone. 0 (also when there is no
// such section); 0x1011 when the file cannot be opened; 0x1013 when it cannot
// be read; AdjustFileError(0x1017) when the cut fails.
[[nodiscard]] int32_t RemoveIniSectionFromFile(const char* name, const char* path);
