// SHA3-224/256/384/512 (Keccak-f[1600] sponge) over a caller-owned context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/hash/hash_result.h"

constexpr size_t kSha3_224DigestSize = 28;
constexpr size_t kSha3_256DigestSize = 32;
constexpr size_t kSha3_384DigestSize = 48;
constexpr size_t kSha3_512DigestSize = 64;

struct Sha3Context {
  // The Keccak state; state byte i is byte i % 8 (least significant first) of lane i / 8.
  uint64_t lanes[25];
  uint32_t rate;       // bytes per block: 144, 136, 104 or 72
  uint32_t position;   // next state byte to absorb into; below rate between calls
  uint8_t domainByte;  // 0x06: the SHA-3 domain bits and the first padding bit
  uint8_t squeezing;   // set only while the final step squeezes
};

// Start a message of the variant: zero lanes, position 0, the variant's rate.
// Return 1 when ctx is null, else 0.
int Sha3_224Init(Sha3Context* ctx);
int Sha3_256Init(Sha3Context* ctx);
int Sha3_384Init(Sha3Context* ctx);
int Sha3_512Init(Sha3Context* ctx);

// Absorbs length bytes at data (every variant). Returns 1 when ctx is null or
// data is null with a non-zero length, else 0.
int Sha3Update(Sha3Context* ctx, const void* data, size_t length);

// Write the 28 / 32 / 48 / 64-byte digest to out, then wipe the state so that
// the context starts the next message of the same variant without an init.
// Return 1 when ctx or out is null, 2 when outSize is below the digest size
// (nothing changes then), else 0.
[[nodiscard]] int Sha3_224Final(Sha3Context* ctx, uint8_t* out, size_t outSize);
[[nodiscard]] int Sha3_256Final(Sha3Context* ctx, uint8_t* out, size_t outSize);
[[nodiscard]] int Sha3_384Final(Sha3Context* ctx, uint8_t* out, size_t outSize);
[[nodiscard]] int Sha3_512Final(Sha3Context* ctx, uint8_t* out, size_t outSize);

// The work of Sha3Update without argument checks.
void Sha3Absorb(Sha3Context* ctx, const uint8_t* data, size_t length);

// Permutes the 25 lanes in place (24 rounds).
void KeccakF1600(Sha3Context* ctx);
