// The SHA-256 block function for processors with AVX2 and BMI2 but without
// the SHA extensions. Blocks go in pairs: the message schedule of both is
// computed at once in 256-bit registers (the first block in the low 128-bit
// lane, the second in the high one) while the rounds of the first run in
// scalar registers; the rounds of the second then run alone from the words
// stored on the stack. The rounds rotate with rorx and select with andn.
#include "common/crypto/hash/sha_block.h"

#if SKERRY_HAVE_SHA_EXTENSIONS

#include "common/crypto/hash/sha_avx2.h"

namespace {

SKERRY_AVX2_TARGET inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// sigma0 of the schedule on every 32-bit word.
SKERRY_AVX2_TARGET inline __m256i SmallSigma0(__m256i x) {
  const __m256i a = _mm256_xor_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  const __m256i b = _mm256_xor_si256(_mm256_srli_epi32(x, 18), _mm256_slli_epi32(x, 14));
  return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_srli_epi32(x, 3));
}

// sigma1 of two words per lane, each first copied into both halves of a 64-bit
// element so that one 64-bit shift makes a 32-bit rotation; the result is in
// the even 32-bit slots, garbage in the odd ones.
SKERRY_AVX2_TARGET inline __m256i SmallSigma1Pairs(__m256i doubled) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(doubled, 17), _mm256_srli_epi64(doubled, 19)),
                          _mm256_srli_epi32(doubled, 10));
}

}  // namespace

// One round with W + K taken from `wk`. Ch(e, f, g) = (e & f) + (~e & g) as
// the two never share a bit; Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this
// round's a ^ b is the next round's b ^ c.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, wk)                                  \
  do {                                                                            \
    h += (wk) + ((e) & (f)) + (~(e) & (g));                                       \
    h += Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);                                  \
    d += h;                                                                       \
    const uint32_t ab = (a) ^ (b);                                                \
    h += (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((b) ^ (ab & bc));            \
    bc = ab;                                                                      \
  } while (0)

// Four rounds from slot `q` of the stack buffer: lane 0 is the first block of
// the pair, lane 1 the second.
#define SHA256_FOUR(q, lane, a, b, c, d, e, f, g, h)                   \
  do {                                                                 \
    const uint32_t* k4 = stored + 8 * (q) + 4 * (lane);                    \
    SHA256_ROUND(a, b, c, d, e, f, g, h, k4[0]);                       \
    SHA256_ROUND(h, a, b, c, d, e, f, g, k4[1]);                       \
    SHA256_ROUND(g, h, a, b, c, d, e, f, k4[2]);                       \
    SHA256_ROUND(f, g, h, a, b, c, d, e, k4[3]);                       \
  } while (0)

// Schedule words 4q + 16 .. 4q + 19 of both blocks into the register that held
// words 4q .. 4q + 3, and store them with their round constants added.
#define SHA256_SCHEDULE(q)                                                                        \
  do {                                                                                            \
    __m256i& x0 = x[(q) & 3];                                                                     \
    const __m256i x1 = x[((q) + 1) & 3], x2 = x[((q) + 2) & 3], x3 = x[((q) + 3) & 3];            \
    const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4); /* words t-15 .. t-12 */                  \
    const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);  /* words t-7 .. t-4 */                    \
    __m256i n = _mm256_add_epi32(_mm256_add_epi32(x0, w7), SmallSigma0(w15));                    \
    /* Words t and t + 1 take sigma1 of t - 2 and t - 1; t + 2 and t + 3 of t and t + 1. */      \
    n = _mm256_add_epi32(n, _mm256_shuffle_epi8(SmallSigma1Pairs(_mm256_shuffle_epi32(x3, 0xFA)), \
                                                toLow));                                          \
    n = _mm256_add_epi32(n, _mm256_shuffle_epi8(SmallSigma1Pairs(_mm256_shuffle_epi32(n, 0x50)),  \
                                                toHigh));                                         \
    x0 = n;                                                                                       \
    sha_avx2::StoreWords32(wk + 8 * ((q) + 4), n, kSha256RoundConstants + 4 * ((q) + 4));        \
  } while (0)

// Eight rounds of the first block with the schedule of two groups ahead.
#define SHA256_EIGHT_SCHEDULING(q)                  \
  do {                                              \
    SHA256_FOUR((q), 0, a, b, c, d, e, f, g, h);    \
    SHA256_SCHEDULE(q);                             \
    SHA256_FOUR((q) + 1, 0, e, f, g, h, a, b, c, d); \
    SHA256_SCHEDULE((q) + 1);                       \
  } while (0)

#define SHA256_EIGHT(q, lane)                          \
  do {                                                 \
    SHA256_FOUR((q), lane, a, b, c, d, e, f, g, h);    \
    SHA256_FOUR((q) + 1, lane, e, f, g, h, a, b, c, d); \
  } while (0)

SKERRY_AVX2_TARGET void Sha256BlocksAvx2(uint32_t state[8], const uint8_t* data, size_t blocks) {
  // Byte order of each 32-bit word, and the moves of sigma1's even slots into
  // words 0-1 (toLow) or 2-3 (toHigh) of each lane, zeroing the other two.
  const __m256i byteSwap = _mm256_broadcastsi128_si256(
      _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  const __m256i toLow = _mm256_broadcastsi128_si256(
      _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 11, 10, 9, 8, 3, 2, 1, 0));
  const __m256i toHigh = _mm256_broadcastsi128_si256(
      _mm_set_epi8(11, 10, 9, 8, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1));
  // W + K of all 64 rounds of both blocks, four rounds of one block per
  // 16-byte half.
  alignas(32) uint32_t wk[2 * 64];
  const uint32_t* stored = sha_avx2::ReadBack(wk);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  while (blocks > 0) {
    // A lone last block is paired with itself; its second lane goes unused.
    const uint8_t* second = blocks > 1 ? data + 64 : data;
    __m256i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = sha_avx2::LoadPair(data, second, 16 * i, byteSwap);
      sha_avx2::StoreWords32(wk + 8 * i, x[i], kSha256RoundConstants + 4 * i);
    }
    uint32_t bc = b ^ c;
    SHA256_EIGHT_SCHEDULING(0);
    SHA256_EIGHT_SCHEDULING(2);
    SHA256_EIGHT_SCHEDULING(4);
    SHA256_EIGHT_SCHEDULING(6);
    SHA256_EIGHT_SCHEDULING(8);
    SHA256_EIGHT_SCHEDULING(10);
    SHA256_EIGHT(12, 0);
    SHA256_EIGHT(14, 0);
    sha_avx2::FeedForward(state, a, b, c, d, e, f, g, h);
    if (blocks == 1) break;
    bc = b ^ c;
    // The second block eight rounds at a time keeps the loop body within the
    // processor's cache of decoded instructions (see the SHA-512 form).
    for (int q = 0; q < 16; q += 2) SHA256_EIGHT(q, 1);
    sha_avx2::FeedForward(state, a, b, c, d, e, f, g, h);
    data += 128;
    blocks -= 2;
  }
}

#undef SHA256_ROUND
#undef SHA256_FOUR
#undef SHA256_SCHEDULE
#undef SHA256_EIGHT_SCHEDULING
#undef SHA256_EIGHT

#endif
