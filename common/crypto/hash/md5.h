// MD5 message digest over a caller-owned context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/hash/hash_result.h"

constexpr size_t kMd5DigestSize = 16;

struct Md5Context {
  uint32_t state[4];     // A, B, C, D
  uint32_t bitCount[2];  // message length in bits, low word first
  uint8_t buffer[64];    // partial block
};

// Starts a new message. Returns 1 when ctx is null, else 0.
int Md5Init(Md5Context* ctx);

// Adds length bytes at data. No argument checks: ctx must be initialised and
// data valid for length bytes (it may be null only when length is 0).
void Md5Update(Md5Context* ctx, const void* data, size_t length);

// Pads the message and writes the 16-byte digest to out; bytes past the digest
// are left alone. Returns 1 when ctx or out is null, 2 when outSize is below 16
// (the context is then left as it was, so a second call can still complete it),
// else 0.
[[nodiscard]] int Md5Final(Md5Context* ctx, uint8_t* out, size_t outSize);

// Compresses one 64-byte block into the four state words.
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
