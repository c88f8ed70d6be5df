// Pieces shared by the AVX2 block functions of SHA-1, SHA-256 and SHA-512,
// which all take their blocks in pairs: the first block of a pair in the low
// 128-bit lane of each vector register, the second in the high lane. Include
// only from the files compiled for those forms (x86 only).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// The instructions the vector forms may use; only their functions carry it,
// so the rest of the build runs on any x86-64 processor.
#define SKERRY_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))

namespace sha_avx2 {

// Bytes i .. i + 15 of both blocks, each 16-byte half put into big-endian
// words by `byteSwap`. Unaligned loads: callers hash straight from their
// buffers.
SKERRY_AVX2_TARGET inline __m256i LoadPair(const uint8_t* first, const uint8_t* second, size_t i,
                                           __m256i byteSwap) {
  const __m256i both = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i)), 1);
  return _mm256_shuffle_epi8(both, byteSwap);
}

// The same 16 bytes of round constants in both lanes.
SKERRY_AVX2_TARGET inline __m256i BothLanes(const void* constants) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i*>(constants)));
}

// Stores message words with their round constants added into a 32-byte
// aligned slot of the round buffer: 32-bit words for SHA-1 and SHA-256,
// 64-bit words for SHA-512.
SKERRY_AVX2_TARGET inline void StoreWords32(uint32_t* slot, __m256i words, const void* constants) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(slot), _mm256_add_epi32(words, BothLanes(constants)));
}
SKERRY_AVX2_TARGET inline void StoreWords64(uint64_t* slot, __m256i words, const void* constants) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(slot), _mm256_add_epi64(words, BothLanes(constants)));
}

// The round buffer as the rounds should read it: through a pointer the
// compiler cannot see through. Otherwise it takes each word out of the vector
// registers (vpextrd, vpextrq), which costs more than the load and lengthens
// the rounds.
template <class Word>
inline const Word* ReadBack(const Word* buffer) {
  __asm__("" : "+r"(buffer));
  return buffer;
}

// Adds the working variables to the chaining words (in order) and keeps the
// sums in both: the next block starts from them.
template <class Word, class... Vars>
inline void FeedForward(Word* state, Vars&... vars) {
  size_t i = 0;
  ((vars += state[i], state[i] = vars, ++i), ...);
}

}  // namespace sha_avx2
