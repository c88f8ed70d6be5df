// SHA-1 and SHA-256 block functions on the x86 SHA extensions. Only these
// functions are compiled for the extra instructions, so the rest of the build
// runs on any x86-64 processor; they are called only after a cpuid check.
#include "common/crypto/hash/sha_block.h"

#if SKERRY_HAVE_SHA_EXTENSIONS

#include <immintrin.h>

#define SKERRY_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds of SHA-1 (group i of 20) with the message schedule for the
// groups ahead of it. W holds the last four message groups, group g in
// W[g % 4]; the current E alternates between e0 (even groups) and e1.
#define SHA1_GROUP(i, ecur, enext, f)                                       \
  do {                                                                      \
    if ((i) == 0) {                                                         \
      ecur = _mm_add_epi32(ecur, w[0]);                                     \
    } else {                                                                \
      ecur = _mm_sha1nexte_epu32(ecur, w[(i) % 4]);                         \
    }                                                                       \
    enext = abcd;                                                           \
    if ((i) >= 3 && (i) <= 18)                                              \
      w[((i) + 1) % 4] = _mm_sha1msg2_epu32(w[((i) + 1) % 4], w[(i) % 4]);  \
    abcd = _mm_sha1rnds4_epu32(abcd, ecur, f);                              \
    if ((i) >= 1 && (i) <= 16)                                              \
      w[((i) + 3) % 4] = _mm_sha1msg1_epu32(w[((i) + 3) % 4], w[(i) % 4]);  \
    if ((i) >= 2 && (i) <= 17)                                              \
      w[((i) + 2) % 4] = _mm_xor_si128(w[((i) + 2) % 4], w[(i) % 4]);      \
  } while (0)

SKERRY_SHA_TARGET
void Sha1BlocksShaExt(uint32_t h[5], const uint8_t* data, size_t blocks) {
  // Reverses the 16 bytes: the instructions want word 0 in the top lane.
  const __m128i kReverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
  __m128i e1;

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    __m128i w[4];
    for (int j = 0; j < 4; ++j) {
      w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)),
                              kReverse);
    }
    SHA1_GROUP(0, e0, e1, 0);
    SHA1_GROUP(1, e1, e0, 0);
    SHA1_GROUP(2, e0, e1, 0);
    SHA1_GROUP(3, e1, e0, 0);
    SHA1_GROUP(4, e0, e1, 0);
    SHA1_GROUP(5, e1, e0, 1);
    SHA1_GROUP(6, e0, e1, 1);
    SHA1_GROUP(7, e1, e0, 1);
    SHA1_GROUP(8, e0, e1, 1);
    SHA1_GROUP(9, e1, e0, 1);
    SHA1_GROUP(10, e0, e1, 2);
    SHA1_GROUP(11, e1, e0, 2);
    SHA1_GROUP(12, e0, e1, 2);
    SHA1_GROUP(13, e1, e0, 2);
    SHA1_GROUP(14, e0, e1, 2);
    SHA1_GROUP(15, e1, e0, 3);
    SHA1_GROUP(16, e0, e1, 3);
    SHA1_GROUP(17, e1, e0, 3);
    SHA1_GROUP(18, e0, e1, 3);
    SHA1_GROUP(19, e1, e0, 3);
    // e0 holds A of round 76; its rotation plus the saved E is the new E.
    e0 = _mm_sha1nexte_epu32(e0, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

// Four rounds of SHA-256 (group i of 16) with the schedule of the groups
// ahead; the message group g sits in w[g % 4].
#define SHA256_GROUP(i)                                                                   \
  do {                                                                                    \
    __m128i msg = _mm_add_epi32(                                                          \
        w[(i) % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * (i)))); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);                                        \
    if ((i) >= 3 && (i) <= 14) {                                                          \
      __m128i t = _mm_alignr_epi8(w[(i) % 4], w[((i) + 3) % 4], 4);                       \
      w[((i) + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[((i) + 1) % 4], t),         \
                                              w[(i) % 4]);                                \
    }                                                                                     \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));               \
    if ((i) >= 1 && (i) <= 12)                                                            \
      w[((i) + 3) % 4] = _mm_sha256msg1_epu32(w[((i) + 3) % 4], w[(i) % 4]);              \
  } while (0)

SKERRY_SHA_TARGET
void Sha256BlocksShaExt(uint32_t h[8], const uint8_t* data, size_t blocks) {
  // Byte swap inside each 32-bit word.
  const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The round instructions keep the state as {A,B,E,F} and {C,D,G,H}.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, t, 0xF0);

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abefSave = abef;
    const __m128i cdghSave = cdgh;
    __m128i w[4];
    for (int j = 0; j < 4; ++j) {
      w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)),
                              kSwap);
    }
    SHA256_GROUP(0);
    SHA256_GROUP(1);
    SHA256_GROUP(2);
    SHA256_GROUP(3);
    SHA256_GROUP(4);
    SHA256_GROUP(5);
    SHA256_GROUP(6);
    SHA256_GROUP(7);
    SHA256_GROUP(8);
    SHA256_GROUP(9);
    SHA256_GROUP(10);
    SHA256_GROUP(11);
    SHA256_GROUP(12);
    SHA256_GROUP(13);
    SHA256_GROUP(14);
    SHA256_GROUP(15);
    abef = _mm_add_epi32(abef, abefSave);
    cdgh = _mm_add_epi32(cdgh, cdghSave);
  }

  t = _mm_shuffle_epi32(abef, 0x1B);     // F E B A
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);  // D C H G
  abef = _mm_blend_epi16(t, cdgh, 0xF0);  // D C B A
  cdgh = _mm_alignr_epi8(cdgh, t, 8);     // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), cdgh);
}

#undef SHA256_GROUP

#endif  // SKERRY_HAVE_SHA_EXTENSIONS
