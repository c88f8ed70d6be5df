// Hexadecimal digests (MD5, SHA-256, SHA-512/256) as HTTP Digest authentication writes them.
#pragma once

#include <cstddef>

// Each writes the digest of `length` bytes at `data` (null only with length 0)
// into `out` as lower-case hexadecimal text with a NUL: 32 digits for MD5, 64
// for the SHA forms. Returns false, writing nothing, when out is null, when
// outSize does not exceed the text length, or when hashing fails.
[[nodiscard]] bool DigestMd5Hex(const void* data, size_t length, char* out, size_t outSize);
[[nodiscard]] bool DigestSha256Hex(const void* data, size_t length, char* out, size_t outSize);
[[nodiscard]] bool DigestSha512_256Hex(const void* data, size_t length, char* out, size_t outSize);
