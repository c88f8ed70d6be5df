// SHA-384, SHA-512 and SHA-512/256 (FIPS 180-4): block function, buffering,
// padding and the one-shot form.
#include <cstring>

#include "common/crypto/hash/sha2.h"
#include "common/crypto/hash/sha_block.h"

// The AVX2 block function also reads this table, with aligned 16-byte loads at two-word steps;
// those loads need the alignment.
alignas(16) const uint64_t kSha512RoundConstants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

namespace {

// The variants differ from one another only in these starting words and in how many output words
// Finish writes.
constexpr uint64_t kInit512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                  0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                  0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                  0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                  0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
// Stored as published rather than derived at run time.
constexpr uint64_t kInit512_256[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151,
                                      0x963877195940eabd, 0x96283ee2a88effe3, 0xbe5e1e2553863992,
                                      0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};

// Big-endian: p[0] becomes the most significant byte, which is how SHA-512 reads message words.
inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

inline void StoreBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// n is always between 1 and 63 here, so neither shift reaches 64.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The old buffer contents stay in place; buffered = 0 makes them irrelevant.
int Init(Sha512Context* ctx, const uint64_t (&iv)[8]) {
  if (ctx == nullptr) return kHashNullArgument;
  ctx->total = 0;
  ctx->buffered = 0;
  std::memcpy(ctx->h, iv, sizeof(ctx->h));
  return kHashOk;
}

// Keeps buffered below 128 and total as the count of bytes already compressed; buffered bytes are
// added only in Finish. Example: with 100 buffered and 300 in, 28 complete the buffer, two blocks
// go straight from the input, total grows by 384 and 16 bytes stay buffered.
void Absorb(Sha512Context* ctx, const uint8_t* in, size_t length) {
  const size_t take = length < 128 - ctx->buffered ? length : size_t(128 - ctx->buffered);
  if (take != 0) std::memcpy(ctx->buffer + ctx->buffered, in, take);
  // Input that does not complete the buffer is only copied; nothing is compressed and total is
  // untouched.
  if (ctx->buffered + take < 128) {
    ctx->buffered += take;
    return;
  }
  // The buffered block goes first to keep message order; whole blocks then come straight from the
  // caller's memory without copying.
  Sha512CompressBlock(ctx, ctx->buffer);
  in += take;
  length -= take;
  const size_t blocks = length / 128;
  Sha512Compress(ctx, in, int64_t(blocks));
  ctx->total += 128 * (1 + blocks);
  const size_t rest = length % 128;
  if (rest != 0) std::memcpy(ctx->buffer, in + blocks * 128, rest);
  ctx->buffered = rest;
}

// Finish turns total into a bit count and leaves the final chaining words in h, so another message
// needs a fresh Init first.
int Finish(Sha512Context* ctx, uint8_t* out, size_t outSize, size_t digestSize) {
  if (ctx == nullptr || out == nullptr) return kHashNullArgument;
  if (outSize < digestSize) return kHashOutputTooSmall;
  const uint64_t used = ctx->buffered;
  // Example: 3 compressed blocks and 10 buffered bytes give (384 + 10) * 8 = 3152 bits.
  ctx->total = (ctx->total + used) * 8;
  // Padding needs the 0x80 byte plus 16 length bytes, so up to 111 used bytes fit in one block and
  // 112 or more need a second. Example: with 111 used, 0x80 goes at 111 and the length at
  // 120..127.
  const uint64_t end = used >= 112 ? 256 : 128;
  std::memset(ctx->buffer + used, 0, end - used);
  ctx->buffer[used] = 0x80;
  // The upper half of the 16-byte length field stays zero.
  StoreBe64(ctx->buffer + end - 8, ctx->total);
  Sha512Compress(ctx, ctx->buffer, int64_t(end / 128));
  // Truncated variants take only the first words: 6 for SHA-384 (48 / 8) and 4 for SHA-512/256 (32
  // / 8).
  for (size_t i = 0; i < digestSize / 8; ++i) StoreBe64(out + 8 * i, ctx->h[i]);
  return kHashOk;
}

}  // namespace

#define SHA512_S0(x) (Rotr(x, 28) ^ Rotr(x, 34) ^ Rotr(x, 39))
#define SHA512_S1(x) (Rotr(x, 14) ^ Rotr(x, 18) ^ Rotr(x, 41))
#define SHA512_s0(x) (Rotr(x, 1) ^ Rotr(x, 8) ^ ((x) >> 7))
#define SHA512_s1(x) (Rotr(x, 19) ^ Rotr(x, 61) ^ ((x) >> 6))
// One round; past round 15 (schedule true) the word is first built in the
// 16-word ring.
#define SHA512_R(a, b, c, d, e, f, g, h, i, schedule)                                  \
  do {                                                                                 \
    if (schedule)                                                                      \
      w[(i) & 15] += SHA512_s1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] +                \
                     SHA512_s0(w[((i) - 15) & 15]);                                    \
    uint64_t t1 = h + SHA512_S1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + kSha512RoundConstants[i] + w[(i) & 15]; \
    d += t1;                                                                           \
    h = t1 + SHA512_S0(a) + (((a) & (b)) | ((c) & ((a) | (b))));                       \
  } while (0)

// Eight rounds, after which the working variables are back in their places.
#define SHA512_EIGHT(i, schedule)                        \
  do {                                                   \
    SHA512_R(a, b, c, d, e, f, g, h, (i), schedule);     \
    SHA512_R(h, a, b, c, d, e, f, g, (i) + 1, schedule); \
    SHA512_R(g, h, a, b, c, d, e, f, (i) + 2, schedule); \
    SHA512_R(f, g, h, a, b, c, d, e, (i) + 3, schedule); \
    SHA512_R(e, f, g, h, a, b, c, d, (i) + 4, schedule); \
    SHA512_R(d, e, f, g, h, a, b, c, (i) + 5, schedule); \
    SHA512_R(c, d, e, f, g, h, a, b, (i) + 6, schedule); \
    SHA512_R(b, c, d, e, f, g, h, a, (i) + 7, schedule); \
  } while (0)

// Each 128-byte block is read as 16 big-endian words. Rounds 0 to 15 use them directly, and rounds
// 16 to 79 rebuild w in place as a ring.
void Sha512BlocksPortable(uint64_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 128) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe64(data + 8 * i);
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    SHA512_EIGHT(0, false);
    SHA512_EIGHT(8, false);
    // In the schedule step, w[i & 15] still holds word i - 16, which is why the macro adds to it
    // rather than assigning.
    for (int i = 16; i < 80; i += 8) SHA512_EIGHT(i, true);
    // Feed-forward: the block's result is added to the incoming chaining words, which the next
    // block starts from.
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

#undef SHA512_S0
#undef SHA512_S1
#undef SHA512_s0
#undef SHA512_s1
#undef SHA512_R
#undef SHA512_EIGHT

// A count of zero or below compresses nothing; Absorb relies on this when the input only completes
// the buffer. The bound function is fetched on every call.
void Sha512Compress(Sha512Context* ctx, const uint8_t* data, int64_t blockCount) {
  if (blockCount > 0) Sha512BoundBlockFunction()(ctx->h, data, static_cast<size_t>(blockCount));
}

void Sha512CompressBlock(Sha512Context* ctx, const uint8_t* block) { Sha512Compress(ctx, block, 1); }

int Sha512Init(Sha512Context* ctx) { return Init(ctx, kInit512); }
int Sha384Init(Sha512Context* ctx) { return Init(ctx, kInit384); }
int Sha512_256Init(Sha512Context* ctx) { return Init(ctx, kInit512_256); }

// Null data is rejected even when the length is zero.
int Sha512Update(Sha512Context* ctx, const void* data, size_t length) {
  if (ctx == nullptr || data == nullptr) return kHashNullArgument;
  Absorb(ctx, static_cast<const uint8_t*>(data), length);
  return kHashOk;
}

int Sha512Final(Sha512Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha512DigestSize);
}

int Sha384Final(Sha512Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha384DigestSize);
}

int Sha512_256Final(Sha512Context* ctx, uint8_t* out, size_t outSize) {
  return Finish(ctx, out, outSize, kSha512_256DigestSize);
}

// The output checks run before any hashing, so a bad buffer costs no work; the stack context needs
// no null check, which is why Init's result goes unused.
int Sha512_256Hash(const void* data, size_t length, uint8_t* out, size_t outSize) {
  if (data == nullptr) return kHashNullArgument;
  if (out == nullptr) return kHashNullArgument;
  if (outSize < kSha512_256DigestSize) return kHashOutputTooSmall;
  Sha512Context ctx;
  Init(&ctx, kInit512_256);
  Absorb(&ctx, static_cast<const uint8_t*>(data), length);
  return Finish(&ctx, out, outSize, kSha512_256DigestSize);
}
