// Bounded NUL-terminated text: copy, append, format, compare, split, parse, substitute.
//
// Sizes are buffer sizes in elements (bytes, or wchar_t units for the W forms)
// including the terminator. A size of 0 means there is no buffer: nothing is
// written. Every function that writes leaves a terminated text inside the
// buffer and cuts rather than overflows. None of them touches the OS last error
// and none throws. Case folding is ASCII only ('A'-'Z' <-> 'a'-'z').
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Copies src into dst (size bytes). A src that does not fit is cut to size - 1
// bytes. A null src counts as empty. Returns dst.
char* StrCopy(char* dst, size_t size, const char* src);

// StrCopy on wide text; size in units.
wchar_t* WStrCopy(wchar_t* dst, size_t size, const wchar_t* src);

// Appends src to the text in dst. Changes nothing when that text already uses
// size - 1 elements or more; otherwise appends as much of src as fits.
// Returns dst.
char* StrAppend(char* dst, size_t size, const char* src);

// StrAppend on wide text; size in units.
wchar_t* WStrAppend(wchar_t* dst, size_t size, const wchar_t* src);

// Copies at most min(n, size - 1) bytes of src (zero-filled after its end, like
// strncpy) and terminates right after them. Returns dst.
char* StrCopyCount(char* dst, size_t size, const char* src, size_t n);

// Appends at most min(n, size - present length - 1) bytes of src (zero-filled
// after its end) and terminates after them; changes nothing when the present
// text leaves no room or n is 0. Returns dst.
char* StrAppendCount(char* dst, size_t size, const char* src, size_t n);

// printf into buf. Returns the length of the result when it fits (< size);
// when it was cut or the formatter failed, terminates in the last byte and
// returns size - 1. Size 0: returns 0, writes nothing.
uint64_t StrFormat(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// StrFormat with an argument list.
uint64_t StrFormatV(char* buf, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Wide printf into buf (size in units); same results as StrFormat.
uint64_t WStrFormat(wchar_t* buf, size_t size, const wchar_t* format, ...);

// Writes value in lower-case hexadecimal when base is 16, in decimal for any
// other base. Returns 0 when at least one character was stored (even cut),
// 1 when nothing could be (size 0 or 1).
int StrFormatUnsigned(uint64_t value, char* buf, size_t size, int base);

// Case-insensitive compare; the result is the difference of the folded
// characters at the first difference (bytes as signed 8-bit values), 0 when
// equal.
int32_t StrICmp(const char* a, const char* b);

// StrICmp over at most n characters; n = 0 gives 0.
int32_t StrNICmp(const char* a, const char* b, size_t n);

// StrICmp with bytes compared as unsigned values (0..255).
int32_t StrICmpUnsigned(const char* a, const char* b);

// StrICmp on wide text (units as signed 32-bit values). A difference beyond
// the 32-bit range is clamped so that its sign stays right.
int32_t WStrICmp(const wchar_t* a, const wchar_t* b);

// True when `a` and `b` have the same length and differ at most in the case of
// ASCII letters; every byte counts, a NUL too.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// Upper-cases 'a'-'z' in the first n bytes, stopping at the terminator.
void StrToUpperN(char* text, size_t n);

// Lower-cases 'A'-'Z' in the first n bytes, stopping at the terminator.
void StrToLowerN(char* text, size_t n);

// Replaces every byte equal to from with to, up to the terminator.
void StrReplaceChar(char* text, char from, char to);

// Re-entrant tokenizer (strtok_r): pass the text on the first call and null
// afterwards; *cursor keeps the position. Skips runs of delimiters, writes a
// terminator after each token. Returns the next token, or null when none is
// left or cursor/delims is null.
char* StrTokenize(char* text, const char* delims, char** cursor);

// Number parsers over strtoul/strtol with the given base (0: C notation).
// Return 0 and store the value on success, -1 on failure. end, when not null,
// receives the end of the digits. No digits: -1 with errno untouched. A value
// that does not fit (including negative text for the unsigned forms): -1 with
// errno = ERANGE.
[[nodiscard]] int StrToUInt32(const char* text, uint32_t* value, const char** end, int base);
[[nodiscard]] int StrToUInt32End(const char* text, uint32_t* value, char** end, int base);
[[nodiscard]] int StrToInt32(const char* text, int32_t* value, const char** end, int base);
[[nodiscard]] int StrToInt32Ex(const char* text, int32_t* value, char** end, int base);

// Substitutes variables in the text of buf (size bytes). list holds pairs
// "key=value" separated by '|'; keys and values are cut to 255 bytes. Every
// occurrence of each key is replaced by its value, searching from the start of
// the text each time. Returns true when every replacement was made in full,
// false when a value had to be cut to fit the buffer, list is null, or a pair
// could not be applied safely (empty key, or a value that holds its own key).
[[nodiscard]] bool StrReplaceVariables(char* buf, size_t size, const char* list);
