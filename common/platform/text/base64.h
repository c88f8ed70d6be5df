// Base64 (standard alphabet, "=" padding) encoding and tolerant decoding.
#pragma once

#include <cstddef>
#include <cstdint>

// Length value that means "up to the first NUL" for Base64Decode.
inline constexpr size_t kBase64UpToNul = SIZE_MAX;

// Encodes n bytes of data into buf (size bytes), without line breaks, and
// terminates the text. The buffer must hold (n + 2) / 3 * 4 + 2 bytes (one
// more than the text and its NUL). Returns true with *out = text length + 1;
// when buf is null or smaller, returns false with *out = the size needed. A
// null out or data gives false.
[[nodiscard]] bool Base64Encode(const void* data, size_t n, char* buf, size_t size, uint64_t* out);

// Encodes like Base64Encode without checking the buffer, which the caller has
// sized to at least (n + 2) / 3 * 4 + 1 bytes. Returns true.
bool Base64EncodeRaw(const void* data, size_t n, char* buf, uint64_t* out);

// Decodes length characters of text (kBase64UpToNul: up to its NUL) into buf
// (size bytes). Space, tab, CR and LF are skipped; other characters outside
// the alphabet are skipped too but make the result false. Decoding stops at
// the first group holding "="; a last group of fewer than four characters
// gives nothing. When buf may be too small for the text, nothing is decoded,
// *out = the size needed and the result is false. Otherwise *out = the bytes
// written (also when the result is false for invalid characters). A null text
// or out, or a null buf with a non-zero size, gives false with *out untouched.
[[nodiscard]] bool Base64Decode(const char* text, size_t length, void* buf, size_t size,
                                uint64_t* out);
