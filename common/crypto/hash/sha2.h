// SHA-2 message digests over caller-owned contexts: the SHA-256 family
// (SHA-224, SHA-256) and the SHA-512 family (SHA-384, SHA-512, SHA-512/256).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/hash/hash_result.h"

constexpr size_t kSha224DigestSize = 28;
constexpr size_t kSha256DigestSize = 32;
constexpr size_t kSha384DigestSize = 48;
constexpr size_t kSha512DigestSize = 64;
constexpr size_t kSha512_256DigestSize = 32;

struct Sha256Context {
  uint64_t total;       // bytes compressed in whole blocks; the bit length after the final step
  uint64_t buffered;    // bytes waiting in buffer, 0-63 between calls
  uint8_t buffer[128];  // partial block, with room for two padding blocks
  uint32_t h[8];
};

struct Sha512Context {
  uint64_t total;     // as in Sha256Context
  uint64_t buffered;  // 0-127 between calls
  uint8_t buffer[256];
  uint64_t h[8];
};

// Calling order per message: an init, any number of updates, the matching
// final step. The final step leaves the context padded; a new message needs a
// new init. Only the digest's bytes of an output buffer are written.

// Start a SHA-256 / SHA-224 message. Return 1 when ctx is null, else 0.
int Sha256Init(Sha256Context* ctx);
int Sha224Init(Sha256Context* ctx);

// Adds length bytes at data (SHA-224 and SHA-256). Returns 1 when ctx or data
// is null, also when length is 0; else 0.
int Sha256Update(Sha256Context* ctx, const void* data, size_t length);

// Write the 32 / 28-byte digest to out. Return 1 when ctx or out is null, 2
// when outSize is below the digest size (the context is then unchanged), else 0.
[[nodiscard]] int Sha256Final(Sha256Context* ctx, uint8_t* out, size_t outSize);
[[nodiscard]] int Sha224Final(Sha256Context* ctx, uint8_t* out, size_t outSize);

// Start a SHA-512 / SHA-384 / SHA-512/256 message. Return 1 when ctx is null, else 0.
int Sha512Init(Sha512Context* ctx);
int Sha384Init(Sha512Context* ctx);
int Sha512_256Init(Sha512Context* ctx);

// Adds length bytes at data (all three). Returns 1 when ctx or data is null,
// else 0.
int Sha512Update(Sha512Context* ctx, const void* data, size_t length);

// Write the 64 / 48 / 32-byte digest to out. Return 1 when ctx or out is null,
// 2 when outSize is below the digest size (the context is then unchanged), else 0.
[[nodiscard]] int Sha512Final(Sha512Context* ctx, uint8_t* out, size_t outSize);
[[nodiscard]] int Sha384Final(Sha512Context* ctx, uint8_t* out, size_t outSize);
[[nodiscard]] int Sha512_256Final(Sha512Context* ctx, uint8_t* out, size_t outSize);

// One-shot SHA-256 / SHA-512/256 of length bytes at data into out. Return 1
// when data is null (also for length 0) or out is null, 2 when outSize is
// below 32, else 0.
[[nodiscard]] int Sha256Hash(const void* data, size_t length, uint8_t* out, size_t outSize);
[[nodiscard]] int Sha512_256Hash(const void* data, size_t length, uint8_t* out, size_t outSize);

// Block functions. Sha256Compress compresses blockCount whole 64-byte blocks
// (nothing when blockCount <= 0) through the process-wide block function;
// Sha512Compress compresses blockCount whole 128-byte blocks and
// Sha512CompressBlock one. None of them touches total or buffered.
void Sha256Compress(Sha256Context* ctx, const uint8_t* data, int64_t blockCount);
void Sha512Compress(Sha512Context* ctx, const uint8_t* data, int64_t blockCount);
void Sha512CompressBlock(Sha512Context* ctx, const uint8_t* block);
