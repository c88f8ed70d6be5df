// URL texts of the download stack: making a Location value absolute against the current directory and server root.
#pragma once

#include <cstddef>

// Rewrites the text in `path` (a buffer of `size` bytes) as an absolute URL,
// in this order: a text beginning with two backslashes is a share path whose
// backslashes become "/"; otherwise backslashes become "/" and a text
// beginning with "//" takes the scheme of `serverRoot` (when that holds
// "://"; else it stays), one beginning with a single "/" is appended to
// `serverRoot`, a drive path ("C:/...") or a text holding "://" stays, and
// anything else (the empty text too) is appended to `baseUrl` (the current
// directory URL, ending in "/"). Null base or root count as empty. Returns
// true when the whole result fit into `path`; false when it had to be cut.
bool ResolveRelativeUrl(char* path, size_t size, const char* baseUrl, const char* serverRoot);
