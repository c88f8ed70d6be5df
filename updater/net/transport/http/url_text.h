// URL texts of the updater: joining URL parts, splitting a server URL into its root, making a relative path absolute.
#pragma once

#include <cstddef>
#include <string>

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

// `left` and `right` joined with exactly one '/' at the seam: an empty side
// gives the other; when both sides carry a slash there, one is dropped (a
// doubled slash before the seam stays); when neither does, one is added.
std::string JoinUrlPath(const std::string& left, const std::string& right);

// Splits the server URL in `url` (a buffer of `size` bytes): backslashes become
// '/', and the server root (scheme and host, "C:" for a drive path, "//server"
// or "//server/share" for a share path, FILE: share texts likewise) goes into
// `root` (rootSize bytes; may be null). The URL is then made to end in '/'
// (an empty text becomes "/"). Both texts are cut to their buffers.
void SplitServerRoot(char* url, size_t size, char* root, size_t rootSize);
