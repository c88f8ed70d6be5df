// SHA-224 and SHA-256 (FIPS 180-4): portable block function, buffering,
// padding and the one-shot form.
#include <cstring>

#include "common/crypto/hash/sha2.h"
#include "common/crypto/hash/sha_block.h"

// Indexed by round number in SHA256_R and read four at a time by the AVX2 block function;
// alignas(16) puts each such group of four on a 16-byte boundary.
alignas(16) const uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// Initial chaining values; Init copies one of these two sets, which is all that tells SHA-256 from
// SHA-224 until the digest is written.
constexpr uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                  0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// n must be 1 to 31; the shifts here use 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The block function is bound before the null check, so even a null ctx triggers the binding.
int Init(Sha256Context* ctx, const uint32_t (&iv)[8]) {
  Sha256BoundBlockFunction();
  if (ctx == nullptr) return kHashNullArgument;
  ctx->total = 0;
  ctx->buffered = 0;
  std::memcpy(ctx->h, iv, sizeof(ctx->h));
  return kHashOk;
}

// Tops up the buffer, compresses it once full, then compresses whole blocks straight from in and
// buffers the tail; total grows only by compressed bytes. Example: with buffered 10 and length
// 200, 54 bytes fill the buffer, 146 remain, 2 blocks go directly, total rises by 192 and 18 bytes
// stay buffered.
void Absorb(Sha256Context* ctx, const uint8_t* in, size_t length) {
  const size_t take = length < 64 - ctx->buffered ? length : size_t(64 - ctx->buffered);
  if (take != 0) std::memcpy(ctx->buffer + ctx->buffered, in, take);
  if (ctx->buffered + take < 64) {
    ctx->buffered += take;
    return;
  }
  Sha256Compress(ctx, ctx->buffer, 1);
  in += take;
  length -= take;
  const size_t blocks = length / 64;
  Sha256Compress(ctx, in, int64_t(blocks));
  ctx->total += 64 * (1 + blocks);
  const size_t rest = length % 64;
  if (rest != 0) std::memcpy(ctx->buffer, in + blocks * 64, rest);
  ctx->buffered = rest;
}

// Both checks come before any change to ctx, so a too-small out leaves the message open for a
// second call.
int Finish(Sha256Context* ctx, uint8_t* out, size_t outSize, size_t digestSize) {
  if (ctx == nullptr || out == nullptr) return kHashNullArgument;
  if (outSize < digestSize) return kHashOutputTooSmall;
  const uint64_t used = ctx->buffered;
  // From here total is the message length in bits, wrapping mod 2^64.
  ctx->total = (ctx->total + used) * 8;
  // 0x80 plus the 8-byte length must fit after the data: used 55 puts 0x80 at 55 and the length at
  // 56 to 63, one block; used 56 needs two, which the 128-byte buffer holds.
  const uint64_t end = used > 55 ? 128 : 64;
  std::memset(ctx->buffer + used, 0, end - used);
  ctx->buffer[used] = 0x80;
  StoreBe32(ctx->buffer + end - 8, uint32_t(ctx->total >> 32));
  StoreBe32(ctx->buffer + end - 4, uint32_t(ctx->total));
  Sha256Compress(ctx, ctx->buffer, int64_t(end / 64));
  // Eight state words for SHA-256, seven for SHA-224, which truncates.
  for (size_t i = 0; i < digestSize / 4; ++i) StoreBe32(out + 4 * i, ctx->h[i]);
  return kHashOk;
}

}  // namespace

// The upper-case sigmas mix a and e in each round; the lower-case ones build schedule words.
#define SHA256_S0(x) (Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22))
#define SHA256_S1(x) (Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25))
#define SHA256_s0(x) (Rotr(x, 7) ^ Rotr(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x) (Rotr(x, 17) ^ Rotr(x, 19) ^ ((x) >> 10))
// One round; past round 15 (schedule true) the word is first built in the
// 16-word ring.
#define SHA256_R(a, b, c, d, e, f, g, h, i, schedule)                                  \
  do {                                                                                 \
    if (schedule)                                                                      \
      w[(i) & 15] += SHA256_s1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] +                \
                     SHA256_s0(w[((i) - 15) & 15]);                                    \
    uint32_t t1 = h + SHA256_S1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + kSha256RoundConstants[i] + w[(i) & 15]; \
    d += t1;                                                                           \
    h = t1 + SHA256_S0(a) + (((a) & (b)) | ((c) & ((a) | (b))));                       \
  } while (0)

// Eight rounds, after which the working variables are back in their places.
#define SHA256_EIGHT(i, schedule)                        \
  do {                                                   \
    SHA256_R(a, b, c, d, e, f, g, h, (i), schedule);     \
    SHA256_R(h, a, b, c, d, e, f, g, (i) + 1, schedule); \
    SHA256_R(g, h, a, b, c, d, e, f, (i) + 2, schedule); \
    SHA256_R(f, g, h, a, b, c, d, e, (i) + 3, schedule); \
    SHA256_R(e, f, g, h, a, b, c, d, (i) + 4, schedule); \
    SHA256_R(d, e, f, g, h, a, b, c, (i) + 5, schedule); \
    SHA256_R(c, d, e, f, g, h, a, b, (i) + 6, schedule); \
    SHA256_R(b, c, d, e, f, g, h, a, (i) + 7, schedule); \
  } while (0)

// w is a 16-word ring: for rounds 16 on, w[i & 15] still holds W[i-16], so adding s1(W[i-2]) +
// W[i-7] + s0(W[i-15]) to it yields W[i] in place.
void Sha256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Rounds 0 to 15 use the loaded words as they are.
    SHA256_EIGHT(0, false);
    SHA256_EIGHT(8, false);
    for (int i = 16; i < 64; i += 8) SHA256_EIGHT(i, true);
    // Feed-forward, each word wrapping mod 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef SHA256_S0
#undef SHA256_S1
#undef SHA256_s0
#undef SHA256_s1
#undef SHA256_R
#undef SHA256_EIGHT

void Sha256Compress(Sha256Context* ctx, const uint8_t* data, int64_t blockCount) {
  // The check comes before the cast, so a negative count does not turn into a huge size_t.
  if (blockCount <= 0) return;
  Sha256BoundBlockFunction()(ctx->h, data, size_t(blockCount));
}

int Sha256Init(Sha256Context* ctx) { return Init(ctx, kInit256); }
int Sha224Init(Sha256Context* ctx) { return Init(ctx, kInit224); }

// A null data is rejected even when length is 0.
int Sha256Update(Sha256Context* ctx, const void* data, size_t length) {
  if (ctx == nullptr || data == nullptr) return kHashNullArgument;
  Absorb(ctx, static_cast<const uint8_t*>(data), length);
  return kHashOk;
}

int Sha256Final(Sha256Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha256DigestSize);
}

// Same Finish path as SHA-256 apart from the digest size passed in.
int Sha224Final(Sha256Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha224DigestSize);
}

// outSize is checked before the stack context is built; Init's result can be ignored since its
// context is never null.
int Sha256Hash(const void* data, size_t length, uint8_t* out, size_t outSize) {
  if (data == nullptr) return kHashNullArgument;
  if (out == nullptr) return kHashNullArgument;
  if (outSize < kSha256DigestSize) return kHashOutputTooSmall;
  Sha256Context ctx;
  Init(&ctx, kInit256);
  Absorb(&ctx, static_cast<const uint8_t*>(data), length);
  return Finish(&ctx, out, outSize, kSha256DigestSize);
}
