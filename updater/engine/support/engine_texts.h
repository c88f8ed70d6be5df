// Engine texts and naming: the platform and module names, the channel and spread-control texts of a run, and small text and path routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/interface/updater_api.h"

// The platform number of this build in both platform tables: 1 ("x64" of the
// engine table, "winnt64" of the component table).
uint32_t GetCurrentPlatformId();

// The suffix appended to installed module type names: "64" for every type.
const char* GetModuleNameSuffix(const char* type);

// True for the loader module's type name ("loader" or, for a type beginning
// with "mobile_", "mobile_loader", each with the suffix), ignoring case.
bool IsLoaderModuleName(const char* type);

// The channel text sent with update-server downloads: "devel" when
// develChannel is set, else "pre-release" (channel 1), "deferred" (2) or
// "production".
const char* GetChannelName(const UPDATER_PARAMS* params);

// Download kinds of IsSpreadControlEnabled.
enum : int { kDownloadUpdateServer = 1, kDownloadRepository = 2 };

// Whether the spread-control request header goes out: for the repository
// unless disableSpreadControl; for update servers unless either switch is set.
bool IsSpreadControlEnabled(const UPDATER_PARAMS* params, int kind);

// The text with '/' appended unless it is empty or already ends in one.
std::string AppendTrailingSlash(const std::string& text);
// The same in a buffer of `size` bytes; nothing when it has no room left.
void AddTrailingSlash(char* buffer, size_t size);

// Drops one trailing '/', then cuts the text at its last '/' (its parent
// folder); a text without '/' stays.
void CutLastPathComponent(char* text);
std::string RemoveLastPathComponent(const std::string& text);

// Appends `path` to the text in `buffer` (`size` bytes) with exactly one '/'
// between them; an empty buffer takes the path, an empty path changes nothing.
void AppendUrlPath(char* buffer, size_t size, const char* path);

// The last occurrence of `pattern` in `text` (overlapping ones count); an
// empty pattern gives the end of the text; null when there is none or an
// argument is null.
const char* StrRStr(const char* text, const char* pattern);

bool EndsWithNoCase(const char* text, const char* suffix);
bool EndsWith(const std::string& text, const std::string& suffix, bool caseSensitive);

// A text of decimal digits only, kept to its low 32 bits; false when it is
// empty, holds anything else (signs included) or overflows 64 bits.
[[nodiscard]] bool ParseUInt(const char* text, uint32_t* value);

// The text as UTF-16 in `buffer` (`size` units); returns buffer.
char16_t* ToWideText(const char* text, char16_t* buffer, size_t size);
