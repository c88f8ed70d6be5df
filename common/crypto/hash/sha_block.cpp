// Binds the SHA-1, SHA-256 and SHA-512 block functions once per process.
#include "common/crypto/hash/sha_block.h"

#include <atomic>

#if SKERRY_HAVE_SHA_EXTENSIONS
#include <cpuid.h>
#endif

namespace {

// Empty at load. Whichever thread hashes first stores the choice; every thread
// that races it computes and stores the same value, so a plain atomic store
// is enough and no lock is needed.
std::atomic<Sha1BlockFunction> g_sha1Blocks{nullptr};
std::atomic<Sha256BlockFunction> g_sha256Blocks{nullptr};
std::atomic<Sha512BlockFunction> g_sha512Blocks{nullptr};

}  // namespace

bool CpuHasShaExtensions() {
#if SKERRY_HAVE_SHA_EXTENSIONS
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

bool CpuHasAvx2Bmi2() {
#if SKERRY_HAVE_SHA_EXTENSIONS
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // AVX needs the operating system to save the vector registers (OSXSAVE and
  // XCR0 bits 1 and 2).
  const bool avx = (ecx & bit_AVX) != 0 && (ecx & bit_OSXSAVE) != 0;
  if (!avx) return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 6) != 6) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  // The vector forms also use andn, which came with BMI1; every processor
  // with BMI2 has it, but it is checked rather than assumed.
  return (ebx & bit_AVX2) != 0 && (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0;
#else
  return false;
#endif
}

Sha1BlockFunction Sha1BoundBlockFunction() {
  Sha1BlockFunction fn = g_sha1Blocks.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  fn = Sha1BlocksPortable;
#if SKERRY_HAVE_SHA_EXTENSIONS
  if (CpuHasShaExtensions()) {
    fn = Sha1BlocksShaExt;
  } else if (CpuHasAvx2Bmi2()) {
    fn = Sha1BlocksAvx2;
  }
#endif
  g_sha1Blocks.store(fn, std::memory_order_release);
  return fn;
}

Sha256BlockFunction Sha256BoundBlockFunction() {
  Sha256BlockFunction fn = g_sha256Blocks.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  fn = Sha256BlocksPortable;
#if SKERRY_HAVE_SHA_EXTENSIONS
  if (CpuHasShaExtensions()) {
    fn = Sha256BlocksShaExt;
  } else if (CpuHasAvx2Bmi2()) {
    fn = Sha256BlocksAvx2;
  }
#endif
  g_sha256Blocks.store(fn, std::memory_order_release);
  return fn;
}

Sha512BlockFunction Sha512BoundBlockFunction() {
  Sha512BlockFunction fn = g_sha512Blocks.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  fn = Sha512BlocksPortable;
#if SKERRY_HAVE_SHA_EXTENSIONS
  if (CpuHasAvx2Bmi2()) fn = Sha512BlocksAvx2;
#endif
  g_sha512Blocks.store(fn, std::memory_order_release);
  return fn;
}
