// Private text helpers of the JSON code: UTF-8 <-> wide conversion and the C locale.
// Internal to common/platform's JSON files; not for use elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <locale.h>

namespace json_local {

// Encodes NUL-terminated wide text as UTF-8 (one to six bytes per unit, bit 31
// ignored) into out of size bytes, terminated. With out null or size 0,
// returns the bytes needed including the terminator. Otherwise returns the
// bytes written including the terminator, or 0 when the text did not fit
// (out then holds the terminated part that did). A null source gives 0.
uint64_t EncodeWideText(const wchar_t* source, char* out, uint64_t size);

// Decodes NUL-terminated UTF-8 text into wide units. With out null or size 0,
// returns an upper bound of the units needed including the terminator (one
// per byte that does not continue a sequence, plus one). Otherwise returns the
// units written including the terminator, or 0 on invalid UTF-8 or when the
// output is too small (out is then terminated where the conversion stopped).
// A null source gives 0.
uint64_t DecodeUtf8Text(const char* source, wchar_t* out, uint64_t size);

// The process-wide C locale object, made once; never freed.
locale_t ClassicLocale();

}  // namespace json_local
