// SHA-3 (FIPS 202): the Keccak-f[1600] permutation and the byte-oriented sponge.
#include "common/crypto/hash/sha3.h"

#include <cstring>

namespace {

// One constant per round, XORed into lane 0 as the last step of that round.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rotation offsets of lane x + 5y.
constexpr int kRotations[25] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

// The mask turns the right shift for n = 0, which lane 0 uses, into a shift by 0 instead of an
// undefined shift by 64.
inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> ((64 - n) & 63)); }

inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  // p[0] ends up least significant whatever the host byte order, matching the lane layout of the
  // context.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void XorByte(Sha3Context* ctx, uint32_t index, uint8_t value) {
  ctx->lanes[index / 8] ^= uint64_t(value) << (8 * (index % 8));
}

int Init(Sha3Context* ctx, uint32_t rate) {
  if (ctx == nullptr) return kHashNullArgument;
  std::memset(ctx->lanes, 0, sizeof(ctx->lanes));
  ctx->rate = rate;
  ctx->position = 0;
  ctx->domainByte = 0x06;
  ctx->squeezing = 0;
  return kHashOk;
}

// With position 135 in SHA3-256 (rate 136), the domain byte and the closing 0x80 fall on the same
// byte, which becomes 0x86.
int Finish(Sha3Context* ctx, uint8_t* out, size_t outSize, size_t digestSize) {
  if (ctx == nullptr || out == nullptr) return kHashNullArgument;
  // Checked before any write, so a short buffer leaves the context unchanged.
  if (outSize < digestSize) return kHashOutputTooSmall;
  XorByte(ctx, ctx->position, ctx->domainByte);
  XorByte(ctx, ctx->rate - 1, 0x80);
  KeccakF1600(ctx);
  ctx->squeezing = 1;
  ctx->position = 0;
  // Every digest is shorter than the rate: one permutation squeezes it all.
  for (size_t i = 0; i < digestSize; ++i) out[i] = uint8_t(ctx->lanes[i / 8] >> (8 * (i % 8)));
  // Rate and domainByte survive the wipe, so the next message of this variant needs no Init.
  std::memset(ctx->lanes, 0, sizeof(ctx->lanes));
  ctx->squeezing = 0;
  ctx->position = 0;
  return kHashOk;
}

}  // namespace

void KeccakF1600(Sha3Context* ctx) {
  uint64_t a[25];
  std::memcpy(a, ctx->lanes, sizeof(a));
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    // This is theta's effect on column x: the parity of the column to the left XOR the column to
    // the right rotated by one.
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
    // theta, rho and pi: lane (x, y) moves to (y, 2x + 3y).
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        // The result goes to b because pi moves every lane; writing into a would clobber lanes not
        // yet read.
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y] ^ d[x], kRotations[x + 5 * y]);
      }
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        // Chi reads only b, so each lane sees its row neighbours as they were before this step.
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      }
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
  std::memcpy(ctx->lanes, a, sizeof(a));
}

// Example: with rate 136, position 5 and 140 bytes, 3 single bytes reach 8, sixteen lanes reach
// 136 and permute, then one lane and one byte leave position 9.
void Sha3Absorb(Sha3Context* ctx, const uint8_t* data, size_t length) {
  const uint32_t rate = ctx->rate;
  uint32_t pos = ctx->position;
  // Single bytes up to a lane boundary; the rate is a whole number of lanes.
  while (length != 0 && pos % 8 != 0) {
    XorByte(ctx, pos++, *data++);
    --length;
    if (pos == rate) {
      KeccakF1600(ctx);
      pos = 0;
    }
  }
  while (length >= 8) {
    ctx->lanes[pos / 8] ^= LoadLe64(data);
    pos += 8;
    data += 8;
    length -= 8;
    if (pos == rate) {
      KeccakF1600(ctx);
      pos = 0;
    }
  }
  // Fewer than 8 bytes remain, starting at a lane boundary below the rate, so they cannot fill the
  // block; its permutation waits for more input or Finish.
  while (length != 0) {
    XorByte(ctx, pos++, *data++);
    --length;
  }
  ctx->position = pos;
}

// Each rate is 200 minus twice the digest size (200 - 2 * 32 = 136) and a whole number of lanes,
// as Sha3Absorb requires.
int Sha3_224Init(Sha3Context* ctx) { return Init(ctx, 144); }
int Sha3_256Init(Sha3Context* ctx) { return Init(ctx, 136); }
int Sha3_384Init(Sha3Context* ctx) { return Init(ctx, 104); }
int Sha3_512Init(Sha3Context* ctx) { return Init(ctx, 72); }

int Sha3Update(Sha3Context* ctx, const void* data, size_t length) {
  if (ctx == nullptr) return kHashNullArgument;
  if (data == nullptr && length != 0) return kHashNullArgument;
  if (length != 0) Sha3Absorb(ctx, static_cast<const uint8_t*>(data), length);
  return kHashOk;
}

int Sha3_224Final(Sha3Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha3_224DigestSize);
}
int Sha3_256Final(Sha3Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha3_256DigestSize);
}
int Sha3_384Final(Sha3Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha3_384DigestSize);
}
int Sha3_512Final(Sha3Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha3_512DigestSize);
}
