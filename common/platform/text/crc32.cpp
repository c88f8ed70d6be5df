// CRC-32 (the reflected IEEE 802.3 polynomial of zlib and gzip), continued across calls.
#include "common/platform/text/crc32.h"

#include <array>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#define SKERRY_HAVE_CRC32_CLMUL 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SKERRY_HAVE_CRC32_CLMUL 0
#endif

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

// The register after `length` bytes, without the complements at either end.
uint32_t TableLoop(uint32_t reg, const uint8_t* p, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) reg = (reg >> 8) ^ kTable[(reg ^ p[i]) & 0xFFU];
  return reg;
}

uint32_t Crc32Portable(const uint8_t* p, uint64_t length, uint32_t reg) { return TableLoop(reg, p, length); }

#if SKERRY_HAVE_CRC32_CLMUL

// Carry-less-multiply folding. Four 128-bit lanes each stand for the bytes
// they hold followed by everything after them; multiplying a lane by
// x^(n) mod P (in the bit-reflected order of this CRC) moves it n bits further
// on without changing the remainder, so 64 new bytes are folded in per round
// with no carry chain between rounds. The last 16 bytes of state and the tail
// below 16 bytes go through the table loop, which needs no final reduction.
#define SKERRY_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// x^(4*128+32) and x^(4*128-32) mod P, reflected and shifted by one: a lane
// moved 512 bits on (low and high 64-bit halves).
constexpr uint64_t kFold4Low = 0x154442bd4ULL;
constexpr uint64_t kFold4High = 0x1c6e41596ULL;
// The same for 128 bits, to merge the lanes and fold single blocks.
constexpr uint64_t kFold1Low = 0x1751997d0ULL;
constexpr uint64_t kFold1High = 0x0ccaa009eULL;

SKERRY_CLMUL_TARGET
inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

SKERRY_CLMUL_TARGET
inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

SKERRY_CLMUL_TARGET
uint32_t Crc32Clmul(const uint8_t* p, uint64_t length, uint32_t reg) {
  if (length < 64) return TableLoop(reg, p, length);
  // The register joins the first four bytes: the remainder is linear in both.
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  length -= 64;
  const __m128i fold4 = _mm_set_epi64x(static_cast<long long>(kFold4High), static_cast<long long>(kFold4Low));
  while (length >= 64) {
    x0 = Fold(x0, fold4, Load(p));
    x1 = Fold(x1, fold4, Load(p + 16));
    x2 = Fold(x2, fold4, Load(p + 32));
    x3 = Fold(x3, fold4, Load(p + 48));
    p += 64;
    length -= 64;
  }
  const __m128i fold1 = _mm_set_epi64x(static_cast<long long>(kFold1High), static_cast<long long>(kFold1Low));
  x0 = Fold(x0, fold1, x1);
  x0 = Fold(x0, fold1, x2);
  x0 = Fold(x0, fold1, x3);
  while (length >= 16) {
    x0 = Fold(x0, fold1, Load(p));
    p += 16;
    length -= 16;
  }
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x0);
  return TableLoop(TableLoop(0, last, sizeof last), p, length);
}

bool CpuHasClmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

#endif

using Crc32Function = uint32_t (*)(const uint8_t* p, uint64_t length, uint32_t reg);

// Empty at load; whichever thread computes first stores the choice, and a
// thread that races it stores the same value.
std::atomic<Crc32Function> g_crc32{nullptr};

Crc32Function BoundCrc32() {
  Crc32Function fn = g_crc32.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  fn = Crc32Portable;
#if SKERRY_HAVE_CRC32_CLMUL
  if (CpuHasClmul()) fn = Crc32Clmul;
#endif
  g_crc32.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace

uint32_t Crc32Update(const void* data, uint64_t length, uint32_t previous) {
  if (length == 0) return previous;
  return ~BoundCrc32()(static_cast<const uint8_t*>(data), length, ~previous);
}

uint32_t Crc32UpdateTable(const void* data, uint64_t length, uint32_t previous) {
  if (length == 0) return previous;
  return ~Crc32Portable(static_cast<const uint8_t*>(data), length, ~previous);
}
