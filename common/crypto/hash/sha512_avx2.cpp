// The SHA-512 block function with the message schedule in vector registers
// and BMI2 rotations in the rounds. SHA-512 has no instructions of its own.
// Blocks go in pairs: the schedule of both is computed at once in 256-bit
// registers (two words of the first block in the low 128-bit lane, the same
// two of the second in the high one) while the rounds of the first run in
// scalar registers; the rounds of the second then run alone from the words
// stored on the stack. The two phases want different rounds: beside the
// vector schedule the processor runs out of instruction slots before the
// rounds' chain of additions holds it up, so those rounds take the fewest
// instructions; alone, the chain is what counts, so those take the shortest.
#include "common/crypto/hash/sha_block.h"

#if SKERRY_HAVE_SHA_EXTENSIONS

#include "common/crypto/hash/sha_avx2.h"

namespace {

SKERRY_AVX2_TARGET inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// sigma0 and sigma1 of the schedule on every 64-bit word.
SKERRY_AVX2_TARGET inline __m256i SmallSigma0(__m256i x) {
  const __m256i r1 = _mm256_xor_si256(_mm256_srli_epi64(x, 1), _mm256_slli_epi64(x, 63));
  const __m256i r8 = _mm256_xor_si256(_mm256_srli_epi64(x, 8), _mm256_slli_epi64(x, 56));
  return _mm256_xor_si256(_mm256_xor_si256(r1, r8), _mm256_srli_epi64(x, 7));
}
SKERRY_AVX2_TARGET inline __m256i SmallSigma1(__m256i x) {
  const __m256i r19 = _mm256_xor_si256(_mm256_srli_epi64(x, 19), _mm256_slli_epi64(x, 45));
  const __m256i r61 = _mm256_xor_si256(_mm256_srli_epi64(x, 61), _mm256_slli_epi64(x, 3));
  return _mm256_xor_si256(_mm256_xor_si256(r19, r61), _mm256_srli_epi64(x, 6));
}

}  // namespace

// Keeps the compiler from regrouping a sum across this point.
#define SHA512_KEEP(x) __asm__("" : "+r"(x))

// One round with W + K taken from `wk`, arranged so that the new e and the
// new a each wait four steps for the previous ones (one more instruction
// than the round below, and one step less).
//   new e = d + h + W + K + Ch(e, f, g) + Sigma1(e): d + h + W + K does not
//     depend on this round's e, Ch(e, f, g) = (e & f) + (~e & g) as the two
//     never share a bit, and Sigma1(e), the longest step, is added last.
//   new a = new e - d + Sigma0(a) + Maj(a, b, c), with
//     Maj(a, b, c) = (a & (b ^ c)) + (b & c) (again no shared bit): b ^ c is
//     the previous round's a ^ b, and everything but a & (b ^ c) and
//     Sigma0(a) is ready before a is.
// SHA512_KEEP holds each sum in that order; the compiler would otherwise
// regroup it and lengthen the chain.
#define SHA512_ROUND_SHORT(a, b, c, d, e, f, g, h, wk) \
  do {                                                 \
    const uint64_t rest = ((b) & (c)) - (d);           \
    h += (wk);                                         \
    d += h;                                            \
    SHA512_KEEP(d);                                    \
    d += ((e) & (f)) + (~(e) & (g));                   \
    SHA512_KEEP(d);                                    \
    d += Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41);      \
    h = d + (rest + ((a) & bc));                       \
    SHA512_KEEP(h);                                    \
    h += Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39);      \
    bc = (a) ^ (b);                                    \
  } while (0)

// One round in the fewest instructions: Ch(e, f, g) = (e & f) + (~e & g),
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next
// round's b ^ c. The new e waits five steps for the previous one.
#define SHA512_ROUND_FEW(a, b, c, d, e, f, g, h, wk)                    \
  do {                                                                  \
    h += (wk) + ((e) & (f)) + (~(e) & (g));                             \
    h += Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41);                       \
    d += h;                                                             \
    const uint64_t ab = (a) ^ (b);                                      \
    h += (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + ((b) ^ (ab & bc)); \
    bc = ab;                                                            \
  } while (0)

// Rounds 2q and 2q + 1 from the stack buffer in the given form (FEW or
// SHORT): lane 0 is the first block of the pair, lane 1 the second.
#define SHA512_TWO(q, lane, form, a, b, c, d, e, f, g, h) \
  do {                                                    \
    const uint64_t* k2 = stored + 4 * (q) + 2 * (lane);   \
    SHA512_ROUND_##form(a, b, c, d, e, f, g, h, k2[0]);   \
    SHA512_ROUND_##form(h, a, b, c, d, e, f, g, k2[1]);   \
  } while (0)

// Schedule words 2q + 16 and 2q + 17 of both blocks into the register that
// held words 2q and 2q + 1, and store them with their round constants added.
#define SHA512_SCHEDULE(q)                                                                       \
  do {                                                                                           \
    __m256i& x0 = x[(q) & 7];                                                                    \
    const __m256i w15 = _mm256_alignr_epi8(x[((q) + 1) & 7], x0, 8);     /* words t-15, t-14 */  \
    const __m256i w7 = _mm256_alignr_epi8(x[((q) + 5) & 7], x[((q) + 4) & 7], 8); /* t-7, t-6 */ \
    x0 = _mm256_add_epi64(_mm256_add_epi64(x0, SmallSigma0(w15)),                                \
                          _mm256_add_epi64(w7, SmallSigma1(x[((q) + 7) & 7])));                  \
    sha_avx2::StoreWords64(wk + 4 * ((q) + 8), x0, kSha512RoundConstants + 2 * ((q) + 8));       \
  } while (0)

// Eight rounds of the first block with the schedule of four words ahead.
#define SHA512_EIGHT_SCHEDULING(q)                       \
  do {                                                   \
    SHA512_TWO((q), 0, FEW, a, b, c, d, e, f, g, h);     \
    SHA512_SCHEDULE(q);                                  \
    SHA512_TWO((q) + 1, 0, FEW, g, h, a, b, c, d, e, f); \
    SHA512_SCHEDULE((q) + 1);                            \
    SHA512_TWO((q) + 2, 0, FEW, e, f, g, h, a, b, c, d); \
    SHA512_SCHEDULE((q) + 2);                            \
    SHA512_TWO((q) + 3, 0, FEW, c, d, e, f, g, h, a, b); \
    SHA512_SCHEDULE((q) + 3);                            \
  } while (0)

// Eight rounds of either block with nothing beside them.
#define SHA512_EIGHT(q, lane)                                 \
  do {                                                        \
    SHA512_TWO((q), lane, SHORT, a, b, c, d, e, f, g, h);     \
    SHA512_TWO((q) + 1, lane, SHORT, g, h, a, b, c, d, e, f); \
    SHA512_TWO((q) + 2, lane, SHORT, e, f, g, h, a, b, c, d); \
    SHA512_TWO((q) + 3, lane, SHORT, c, d, e, f, g, h, a, b); \
  } while (0)

SKERRY_AVX2_TARGET void Sha512BlocksAvx2(uint64_t state[8], const uint8_t* data, size_t blocks) {
  const __m256i byteSwap = _mm256_broadcastsi128_si256(
      _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
  // W + K of all 80 rounds of both blocks, two rounds of one block per
  // 16-byte half.
  alignas(32) uint64_t wk[2 * 80];
  const uint64_t* stored = sha_avx2::ReadBack(wk);
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  while (blocks > 0) {
    // A lone last block is paired with itself; its second lane goes unused.
    const uint8_t* second = blocks > 1 ? data + 128 : data;
    __m256i x[8];
    for (int i = 0; i < 8; ++i) {
      x[i] = sha_avx2::LoadPair(data, second, 16 * i, byteSwap);
      sha_avx2::StoreWords64(wk + 4 * i, x[i], kSha512RoundConstants + 2 * i);
    }
    uint64_t bc = b ^ c;
    SHA512_EIGHT_SCHEDULING(0);
    SHA512_EIGHT_SCHEDULING(4);
    SHA512_EIGHT_SCHEDULING(8);
    SHA512_EIGHT_SCHEDULING(12);
    SHA512_EIGHT_SCHEDULING(16);
    SHA512_EIGHT_SCHEDULING(20);
    SHA512_EIGHT_SCHEDULING(24);
    SHA512_EIGHT_SCHEDULING(28);
    SHA512_EIGHT(32, 0);
    SHA512_EIGHT(36, 0);
    sha_avx2::FeedForward(state, a, b, c, d, e, f, g, h);
    if (blocks == 1) break;
    bc = b ^ c;
    // Eight rounds at a time: unrolled like the first block's, the loop
    // body outgrows the processor's cache of decoded instructions and runs
    // at half speed or less, depending on where the linker places it.
    for (int q = 0; q < 40; q += 4) SHA512_EIGHT(q, 1);
    sha_avx2::FeedForward(state, a, b, c, d, e, f, g, h);
    data += 256;
    blocks -= 2;
  }
}

#undef SHA512_KEEP
#undef SHA512_ROUND_SHORT
#undef SHA512_ROUND_FEW
#undef SHA512_TWO
#undef SHA512_SCHEDULE
#undef SHA512_EIGHT_SCHEDULING
#undef SHA512_EIGHT

#endif
