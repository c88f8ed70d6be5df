// Character-set conversions between narrow text (the locale's code set, UTF-8
// in practice), wide text (32-bit wchar_t, UCS-4) and UTF-16LE, plus the
// process-wide C locale.
//
// Sizes are buffer sizes in elements including the terminator, as in
// strings.h; a size of 0 means no buffer. None of these functions touches the
// OS last error. A character-set converter that cannot be opened or closed,
// or that fails in a way that a sound process never sees, ends the process.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Number of 16-bit units before the zero unit; 0 for null.
size_t Utf16Length(const char16_t* text);

// Converts wide text to the locale's multibyte text with the C library.
// The output is always terminated inside the buffer: cut at the last whole
// character that fits, and empty when a character has no form in the locale.
// A null destination or size 0 writes nothing.
void WideToMultiByte(const wchar_t* src, char* dst, size_t size);

// The reverse of WideToMultiByte (size in units); empty on an invalid sequence.
void MultiByteToWide(const char* src, wchar_t* dst, size_t size);

// Converts inLen bytes of in from code set `from` to code set `to` with iconv
// into at most outSize bytes of out. An empty `to` is the locale's code set
// with transliteration, an empty `from` the locale's code set. Stops when the
// output is full or the input ends inside a sequence; an invalid sequence is
// stepped over by `skip` bytes while more than that is left (skip 0 stops).
// Returns the end of the written output, which is not terminated.
char* IconvConvert(const char* from, const char* to, const char* in, size_t inLen, char* out,
                   size_t outSize, size_t skip);

// UTF-16LE to the locale's code set with transliteration (size in bytes);
// always terminated. Invalid units are skipped.
void Utf16ToUtf8(const char16_t* src, char* dst, size_t size);

// The locale's code set to UTF-16LE (size in units; src may be null); always
// terminated. Invalid bytes are skipped.
void Utf8ToUtf16(const char* src, char16_t* dst, size_t size);

// Replaces out with src (length bytes, or up to its terminator for -1)
// converted from the locale's code set to UTF-16; empty for a null src.
// Returns out.
std::u16string& Utf8ToU16String(std::u16string& out, const char* src, int64_t length = -1);

// The same, returning a new string.
std::u16string Utf8ToU16String(const char* src, int64_t length = -1);

// UTF-8 to wide text (size in units). With a null dst or size 0 returns an
// upper bound of the units needed (1 + the number of character starts).
// Otherwise returns the units written including the zero unit, or 0 when the
// text did not fit or is not valid UTF-8 (what was converted stays,
// terminated). A null src gives 0.
size_t Utf8ToWide(const char* src, wchar_t* dst, size_t size);

// Wide text to UTF-8 in the one- to six-byte forms (bit 31 of each unit is
// ignored). With a null dst or size 0 returns the bytes needed including the
// terminator. Otherwise returns the bytes written including the terminator,
// or 0 when the text did not fit (what fitted stays, terminated). A null src
// gives 0.
size_t WideToUtf8(const wchar_t* src, char* dst, size_t size);

// Decodes "%XX" and "%uXXXX" escapes of src (length bytes, -1: up to its
// terminator) into wide units; a '%' that starts no complete escape stands
// for itself, and every other byte for its own value (0..255). Writes at most
// size - 1 units and a zero unit; returns the units written before it. Size 0
// or a null dst returns 0 and writes nothing.
size_t UrlDecodeToWide(const char* src, int64_t length, wchar_t* dst, size_t size);

// The process-wide C locale (made once, never freed), for parsing and
// formatting numbers independently of the user's locale.
locale_t GetCLocale();
