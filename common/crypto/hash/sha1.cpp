// SHA-1 (FIPS 180-4): portable block function, buffering and padding.
#include "common/crypto/hash/sha1.h"

#include <cstring>

#include "common/crypto/hash/sha_block.h"

namespace {

// Reads four bytes as one big-endian word, the byte order of SHA-1 message words.
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// n must be 1 to 31, as a shift by 32 is undefined for uint32_t; the calls here use 1, 5 and 30.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// One round; the schedule word for round i >= 16 is built in the 16-word ring.
#define SHA1_W(i) \
  ((i) < 16 ? w[(i)] \
            : (w[(i) & 15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ \
                                  w[((i) + 2) & 15] ^ w[(i) & 15], 1)))
// Callers pass the five working variables under rotated names instead of moving them, so only e
// and b change here.
#define SHA1_R(a, b, c, d, e, f, k, i)                  \
  do {                                                  \
    e += Rotl(a, 5) + (f) + (k) + SHA1_W(i);            \
    b = Rotl(b, 30);                                    \
  } while (0)
// Ch in a cheaper form: where a bit of b is 1 it yields c, and where it is 0 it yields d.
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_FIVE(F, k, i)                               \
  do {                                                   \
    SHA1_R(a, b, c, d, e, F(b, c, d), k, (i));           \
    SHA1_R(e, a, b, c, d, F(a, b, c), k, (i) + 1);       \
    SHA1_R(d, e, a, b, c, F(e, a, b), k, (i) + 2);       \
    SHA1_R(c, d, e, a, b, F(d, e, a), k, (i) + 3);       \
    SHA1_R(b, c, d, e, a, F(c, d, e), k, (i) + 4);       \
  } while (0)

// SHA1_W(i) for i of 16 or more overwrites w[i & 15], which held W[i-16], with rotl1(W[i-3] ^
// W[i-8] ^ W[i-14] ^ W[i-16]); for i = 16 it reads w[13], w[8], w[2] and w[0].
void Sha1BlocksPortable(uint32_t h[5], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    SHA1_FIVE(SHA1_F0, 0x5a827999u, 0);
    SHA1_FIVE(SHA1_F0, 0x5a827999u, 5);
    SHA1_FIVE(SHA1_F0, 0x5a827999u, 10);
    SHA1_FIVE(SHA1_F0, 0x5a827999u, 15);
    SHA1_FIVE(SHA1_F1, 0x6ed9eba1u, 20);
    SHA1_FIVE(SHA1_F1, 0x6ed9eba1u, 25);
    SHA1_FIVE(SHA1_F1, 0x6ed9eba1u, 30);
    SHA1_FIVE(SHA1_F1, 0x6ed9eba1u, 35);
    SHA1_FIVE(SHA1_F2, 0x8f1bbcdcu, 40);
    SHA1_FIVE(SHA1_F2, 0x8f1bbcdcu, 45);
    SHA1_FIVE(SHA1_F2, 0x8f1bbcdcu, 50);
    SHA1_FIVE(SHA1_F2, 0x8f1bbcdcu, 55);
    SHA1_FIVE(SHA1_F1, 0xca62c1d6u, 60);
    SHA1_FIVE(SHA1_F1, 0xca62c1d6u, 65);
    SHA1_FIVE(SHA1_F1, 0xca62c1d6u, 70);
    SHA1_FIVE(SHA1_F1, 0xca62c1d6u, 75);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

#undef SHA1_W
#undef SHA1_R
#undef SHA1_F0
#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_FIVE

void Sha1Compress(Sha1Context* ctx, const uint8_t** data, uint64_t* remaining) {
  const uint64_t blocks = *remaining / 64;
  if (blocks == 0) return;
  Sha1BoundBlockFunction()(ctx->h, *data, blocks);
  // Sha1Final turns this count into the message length.
  ctx->blocks += blocks;
  *data += blocks * 64;
  *remaining -= blocks * 64;
}

void Sha1Init(Sha1Context* ctx) {
  // Called for its side effect of binding the block function.
  Sha1BoundBlockFunction();
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xefcdab89;
  ctx->h[2] = 0x98badcfe;
  ctx->h[3] = 0x10325476;
  ctx->h[4] = 0xc3d2e1f0;
  ctx->buffered = 0;
  ctx->blocks = 0;
}

// The buffer is filled first and compressed only on reaching 64 bytes; whole blocks then go
// straight from data and the tail is buffered. Example: with buffered 60 and length 70, 4 bytes
// complete the buffer, one block comes from data and 2 bytes stay.
void Sha1Update(Sha1Context* ctx, const void* data, size_t length) {
  if (length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  const size_t take = length < 64 - ctx->buffered ? length : size_t(64 - ctx->buffered);
  std::memcpy(ctx->buffer + ctx->buffered, in, take);
  if (ctx->buffered + take < 64) {
    ctx->buffered += take;
    return;
  }
  const uint8_t* full = ctx->buffer;
  uint64_t one = 64;
  Sha1Compress(ctx, &full, &one);
  in += take;
  uint64_t rest = length - take;
  Sha1Compress(ctx, &in, &rest);
  if (rest != 0) std::memcpy(ctx->buffer, in, rest);
  ctx->buffered = rest;
}

void Sha1Final(Sha1Context* ctx) {
  uint8_t pad[128] = {};
  const uint64_t used = ctx->buffered;
  std::memcpy(pad, ctx->buffer, used);
  pad[used] = 0x80;
  // Byte 0x80 and the 8-byte length must follow the data, so up to 55 used bytes fit in one block
  // and 56 to 63 need two.
  const uint64_t end = used > 55 ? 128 : 64;
  const uint64_t bits = (ctx->blocks * 64 + used) * 8;
  StoreBe32(pad + end - 8, uint32_t(bits >> 32));
  StoreBe32(pad + end - 4, uint32_t(bits));
  const uint8_t* p = pad;
  uint64_t count = end;
  Sha1Compress(ctx, &p, &count);
  // h now holds the final state that Sha1GetDigest writes out.
  ctx->buffered = 0;
}

uint8_t* Sha1GetDigest(Sha1Context* ctx) {
  for (int i = 0; i < 5; ++i) StoreBe32(ctx->buffer + 4 * i, ctx->h[i]);
  return ctx->buffer;
}
