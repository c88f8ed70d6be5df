// The one check for names from outside (servers, lists, archives) before they become paths below a base folder.
//
// A name is safe when it is relative and every segment is a plain name: no
// "." or ".." segment (also after decoding %XX escapes, so "%2e%2e" counts as
// ".."), no empty segment, and no NUL, control character (below 0x20) or DEL
// (0x7F), raw or escaped. Both "/" and "\" separate segments, since parts of
// the system turn backslashes into slashes; an escaped separator ("%2f",
// "%5c") inside a segment is refused as well. Joined to a base folder, a safe
// name can only name something inside that folder.
#pragma once

#include <cstddef>

// True when the `length` bytes at `name` form a safe relative name (see above).
// A null name or length 0 is not safe.
[[nodiscard]] bool PathIsSafeRelative(const char* name, size_t length);

// The same for a NUL-terminated name.
[[nodiscard]] bool PathIsSafeRelative(const char* name);

// Writes base, "/" (unless base is empty or ends in "/") and the name into
// `out` (size bytes). Returns true when the name is safe and the whole result
// fits; otherwise false with `out` empty (size > 0). A null base counts as
// empty (the result is then the name itself, relative).
[[nodiscard]] bool PathJoinUnder(const char* base, const char* name, char* out, size_t size);

// True when `path` names an entry inside `folder`: it is the folder's text
// (trailing "/" ignored), one "/" and a safe relative name. False for an empty
// or null folder or path, and for the folder itself.
[[nodiscard]] bool PathIsInside(const char* folder, const char* path);
