// The SHA-512 block function with the message schedule in vector registers,
// two words at a time, interleaved with the scalar rounds (BMI2 rotations).
// SHA-512 has no instructions of its own; this keeps the schedule off the
// rounds' critical path.
#include "common/crypto/hash/sha_block.h"

#if SKERRY_HAVE_SHA_EXTENSIONS

#include <immintrin.h>

#define SKERRY_AVX2 __attribute__((target("avx2,bmi2")))

namespace {

SKERRY_AVX2 inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// sigma0 and sigma1 of the schedule on two words.
SKERRY_AVX2 inline __m128i SmallSigma0(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_or_si128(_mm_srli_epi64(x, 1), _mm_slli_epi64(x, 63)),
                                     _mm_or_si128(_mm_srli_epi64(x, 8), _mm_slli_epi64(x, 56))),
                       _mm_srli_epi64(x, 7));
}
SKERRY_AVX2 inline __m128i SmallSigma1(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_or_si128(_mm_srli_epi64(x, 19), _mm_slli_epi64(x, 45)),
                                     _mm_or_si128(_mm_srli_epi64(x, 61), _mm_slli_epi64(x, 3))),
                       _mm_srli_epi64(x, 6));
}

}  // namespace

// One round with W + K taken from `wk`. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)),
// and this round's a ^ b is the next round's b ^ c.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                                        \
  do {                                                                                  \
    const uint64_t t1 =                                                                 \
        h + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41)) + ((g) ^ ((e) & ((f) ^ (g)))) + (wk); \
    d += t1;                                                                            \
    const uint64_t ab = (a) ^ (b);                                                      \
    h = t1 + (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + ((b) ^ (ab & bc));             \
    bc = ab;                                                                            \
  } while (0)

// Rounds t and t + 1, then (before round 64) schedule words t + 16 and t + 17
// into the ring slot that held words t and t + 1, with their round constants
// added for the rounds to come.
#define SHA512_TWO(t, a, b, c, d, e, f, g, h)                                                     \
  do {                                                                                            \
    SHA512_ROUND(a, b, c, d, e, f, g, h, wk[(t) & 15]);                                           \
    SHA512_ROUND(h, a, b, c, d, e, f, g, wk[((t) + 1) & 15]);                                     \
    if ((t) < 64) {                                                                               \
      const int q = ((t) / 2) & 7;                                                                \
      const __m128i w1 = _mm_alignr_epi8(x[(q + 1) & 7], x[q], 8);       /* words t+1, t+2 */    \
      const __m128i w9 = _mm_alignr_epi8(x[(q + 5) & 7], x[(q + 4) & 7], 8); /* t+9, t+10 */     \
      x[q] = _mm_add_epi64(_mm_add_epi64(x[q], SmallSigma0(w1)),                                  \
                           _mm_add_epi64(w9, SmallSigma1(x[(q + 7) & 7])));                       \
      _mm_store_si128(reinterpret_cast<__m128i*>(wk + ((t) & 15)),                                \
                      _mm_add_epi64(x[q], _mm_load_si128(reinterpret_cast<const __m128i*>(        \
                                                kSha512RoundConstants + (t) + 16))));             \
    }                                                                                             \
  } while (0)

#define SHA512_EIGHT(t)                      \
  SHA512_TWO((t), a, b, c, d, e, f, g, h);   \
  SHA512_TWO((t) + 2, g, h, a, b, c, d, e, f); \
  SHA512_TWO((t) + 4, e, f, g, h, a, b, c, d); \
  SHA512_TWO((t) + 6, c, d, e, f, g, h, a, b)

SKERRY_AVX2 void Sha512BlocksAvx2(uint64_t state[8], const uint8_t* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  for (; blocks > 0; --blocks, data += 128) {
    // x: the last sixteen schedule words, two per register; wk: W + K of the
    // next sixteen rounds.
    __m128i x[8];
    alignas(16) uint64_t wk[16];
    for (int i = 0; i < 8; ++i) {
      x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512RoundConstants + 2 * i));
      _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * i), _mm_add_epi64(x[i], k));
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t bc = b ^ c;
    SHA512_EIGHT(0);
    SHA512_EIGHT(8);
    SHA512_EIGHT(16);
    SHA512_EIGHT(24);
    SHA512_EIGHT(32);
    SHA512_EIGHT(40);
    SHA512_EIGHT(48);
    SHA512_EIGHT(56);
    SHA512_EIGHT(64);
    SHA512_EIGHT(72);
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

#undef SHA512_ROUND
#undef SHA512_TWO
#undef SHA512_EIGHT
#undef SKERRY_AVX2

#endif
