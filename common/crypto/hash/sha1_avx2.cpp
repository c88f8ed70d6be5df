// The SHA-1 block function for processors with AVX2 and BMI2 but without the
// SHA extensions. Blocks go in pairs: the message schedule of both is computed
// at once in 256-bit registers (the first block in the low 128-bit lane, the
// second in the high one) while the rounds of the first run in scalar
// registers; the rounds of the second then run alone from the words stored on
// the stack. The rounds rotate with rorx and select with andn.
#include "common/crypto/hash/sha_block.h"

#if SKERRY_HAVE_SHA_EXTENSIONS

#include "common/crypto/hash/sha_avx2.h"

namespace {

SKERRY_AVX2_TARGET inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

SKERRY_AVX2_TARGET inline __m256i Rotl32(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// The round constants, one per twenty rounds.
alignas(16) const uint32_t kSha1RoundConstants[4][4] = {
    {0x5a827999, 0x5a827999, 0x5a827999, 0x5a827999},
    {0x6ed9eba1, 0x6ed9eba1, 0x6ed9eba1, 0x6ed9eba1},
    {0x8f1bbcdc, 0x8f1bbcdc, 0x8f1bbcdc, 0x8f1bbcdc},
    {0xca62c1d6, 0xca62c1d6, 0xca62c1d6, 0xca62c1d6},
};

}  // namespace

// The three round functions. Ch and Maj add two terms that never share a bit.
#define SHA1_CH(b, c, d) (((b) & (c)) + (~(b) & (d)))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

#define SHA1_ROUND(a, b, c, d, e, F, wk)     \
  do {                                       \
    e += (wk) + F(b, c, d) + Rotl(a, 5);     \
    b = Rotl(b, 30);                         \
  } while (0)

// Rounds 4q .. 4q + 3 from the stack buffer: lane 0 is the first block of the
// pair, lane 1 the second. The roles move on by one letter per round.
#define SHA1_FOUR(q, lane, F, a, b, c, d, e)        \
  do {                                              \
    const uint32_t* k4 = stored + 8 * (q) + 4 * (lane); \
    SHA1_ROUND(a, b, c, d, e, F, k4[0]);            \
    SHA1_ROUND(e, a, b, c, d, F, k4[1]);            \
    SHA1_ROUND(d, e, a, b, c, F, k4[2]);            \
    SHA1_ROUND(c, d, e, a, b, F, k4[3]);            \
  } while (0)

// Schedule words 4q .. 4q + 3 of both blocks (q from 4 to 19) into the ring of
// the last 32 words, x[q % 8], and store them with their round constant.
// Below word 32 the recurrence reaches back 3 words, so the fourth word of a
// group needs the first: it is computed without it, then given rotl1 of the
// first word's rotated-in term. From word 32 on the equivalent
// W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) reaches back 6 words and
// the four words are independent.
#define SHA1_SCHEDULE(q)                                                                           \
  do {                                                                                             \
    __m256i n;                                                                                     \
    if ((q) < 8) {                                                                                 \
      const __m256i w16 = x[((q) + 4) & 7], w12 = x[((q) + 5) & 7];                               \
      const __m256i w8 = x[((q) + 6) & 7], w4 = x[((q) + 7) & 7];                                  \
      const __m256i t = _mm256_xor_si256(                                                          \
          _mm256_xor_si256(w16, _mm256_alignr_epi8(w12, w16, 8)),                                  \
          _mm256_xor_si256(w8, _mm256_srli_si256(w4, 4)));                                         \
      n = _mm256_xor_si256(Rotl32(t, 1), Rotl32(_mm256_slli_si256(t, 12), 2));                     \
    } else {                                                                                       \
      const __m256i w6 = _mm256_alignr_epi8(x[((q) + 7) & 7], x[((q) + 6) & 7], 8);                \
      n = Rotl32(_mm256_xor_si256(_mm256_xor_si256(w6, x[((q) + 4) & 7]),                          \
                                  _mm256_xor_si256(x[((q) + 1) & 7], x[(q) & 7])),                 \
                 2);                                                                               \
    }                                                                                              \
    x[(q) & 7] = n;                                                                                \
    sha_avx2::StoreWords32(wk + 8 * (q), n, kSha1RoundConstants[(q) / 5]);                         \
  } while (0)

// Twenty rounds (one round function) of the first block, scheduling four
// groups ahead while there are groups left.
#define SHA1_TWENTY_SCHEDULING(q, F)                      \
  do {                                                    \
    SHA1_FOUR((q), 0, F, a, b, c, d, e);                  \
    if ((q) + 4 < 20) SHA1_SCHEDULE((q) + 4);             \
    SHA1_FOUR((q) + 1, 0, F, b, c, d, e, a);              \
    if ((q) + 5 < 20) SHA1_SCHEDULE((q) + 5);             \
    SHA1_FOUR((q) + 2, 0, F, c, d, e, a, b);              \
    if ((q) + 6 < 20) SHA1_SCHEDULE((q) + 6);             \
    SHA1_FOUR((q) + 3, 0, F, d, e, a, b, c);              \
    if ((q) + 7 < 20) SHA1_SCHEDULE((q) + 7);             \
    SHA1_FOUR((q) + 4, 0, F, e, a, b, c, d);              \
    if ((q) + 8 < 20) SHA1_SCHEDULE((q) + 8);             \
  } while (0)

#define SHA1_TWENTY(q, lane, F)                   \
  do {                                            \
    SHA1_FOUR((q), lane, F, a, b, c, d, e);       \
    SHA1_FOUR((q) + 1, lane, F, b, c, d, e, a);   \
    SHA1_FOUR((q) + 2, lane, F, c, d, e, a, b);   \
    SHA1_FOUR((q) + 3, lane, F, d, e, a, b, c);   \
    SHA1_FOUR((q) + 4, lane, F, e, a, b, c, d);   \
  } while (0)

SKERRY_AVX2_TARGET void Sha1BlocksAvx2(uint32_t state[5], const uint8_t* data, size_t blocks) {
  const __m256i byteSwap = _mm256_broadcastsi128_si256(
      _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  // W + K of all 80 rounds of both blocks, four rounds of one block per
  // 16-byte half.
  alignas(32) uint32_t wk[2 * 80];
  const uint32_t* stored = sha_avx2::ReadBack(wk);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  while (blocks > 0) {
    // A lone last block is paired with itself; its second lane goes unused.
    const uint8_t* second = blocks > 1 ? data + 64 : data;
    __m256i x[8];
    for (int i = 0; i < 4; ++i) {
      x[i] = sha_avx2::LoadPair(data, second, 16 * i, byteSwap);
      sha_avx2::StoreWords32(wk + 8 * i, x[i], kSha1RoundConstants[0]);
    }
    SHA1_TWENTY_SCHEDULING(0, SHA1_CH);
    SHA1_TWENTY_SCHEDULING(5, SHA1_PARITY);
    SHA1_TWENTY_SCHEDULING(10, SHA1_MAJ);
    SHA1_TWENTY_SCHEDULING(15, SHA1_PARITY);
    sha_avx2::FeedForward(state, a, b, c, d, e);
    if (blocks == 1) break;
    SHA1_TWENTY(0, 1, SHA1_CH);
    SHA1_TWENTY(5, 1, SHA1_PARITY);
    SHA1_TWENTY(10, 1, SHA1_MAJ);
    SHA1_TWENTY(15, 1, SHA1_PARITY);
    sha_avx2::FeedForward(state, a, b, c, d, e);
    data += 128;
    blocks -= 2;
  }
}

#undef SHA1_CH
#undef SHA1_PARITY
#undef SHA1_MAJ
#undef SHA1_ROUND
#undef SHA1_FOUR
#undef SHA1_SCHEDULE
#undef SHA1_TWENTY_SCHEDULING
#undef SHA1_TWENTY

#endif
