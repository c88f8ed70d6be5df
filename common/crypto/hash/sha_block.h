// Block functions of SHA-1, SHA-256 and SHA-512 and the process-wide choice
// between the portable code, the x86 SHA extensions (SHA-1, SHA-256) and the
// AVX2 message schedule with BMI2 rotations (all three; for SHA-1 and SHA-256
// where the SHA extensions are missing).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define SKERRY_HAVE_SHA_EXTENSIONS 1
#else
#define SKERRY_HAVE_SHA_EXTENSIONS 0
#endif

// Compresses `blocks` whole 64-byte blocks at data into the chaining words.
using Sha1BlockFunction = void (*)(uint32_t h[5], const uint8_t* data, size_t blocks);
using Sha256BlockFunction = void (*)(uint32_t h[8], const uint8_t* data, size_t blocks);
// Compresses `blocks` whole 128-byte blocks.
using Sha512BlockFunction = void (*)(uint64_t h[8], const uint8_t* data, size_t blocks);

// The 64 SHA-256 round constants (FIPS 180-4), 16-byte aligned for vector loads.
alignas(16) extern const uint32_t kSha256RoundConstants[64];
// The 80 SHA-512 round constants (FIPS 180-4), 16-byte aligned.
alignas(16) extern const uint64_t kSha512RoundConstants[80];

// Portable C++; run on every processor.
void Sha1BlocksPortable(uint32_t h[5], const uint8_t* data, size_t blocks);
void Sha256BlocksPortable(uint32_t h[8], const uint8_t* data, size_t blocks);
void Sha512BlocksPortable(uint64_t h[8], const uint8_t* data, size_t blocks);

// True when the processor has the SHA extensions together with SSSE3 and SSE4.1
// (always false on other architectures).
bool CpuHasShaExtensions();
// True when the processor has AVX2, BMI1 and BMI2 and the operating system
// saves the vector registers (always false elsewhere).
bool CpuHasAvx2Bmi2();

#if SKERRY_HAVE_SHA_EXTENSIONS
// The SHA-extension forms; callable only when CpuHasShaExtensions() is true.
void Sha1BlocksShaExt(uint32_t h[5], const uint8_t* data, size_t blocks);
void Sha256BlocksShaExt(uint32_t h[8], const uint8_t* data, size_t blocks);
// The vector-schedule forms; callable only when CpuHasAvx2Bmi2() is true.
void Sha1BlocksAvx2(uint32_t h[5], const uint8_t* data, size_t blocks);
void Sha256BlocksAvx2(uint32_t h[8], const uint8_t* data, size_t blocks);
void Sha512BlocksAvx2(uint64_t h[8], const uint8_t* data, size_t blocks);
#endif

// The process-wide block functions. The first call binds each to the best form
// the processor runs; every later call (from any thread) gets the same one.
// Never null.
Sha1BlockFunction Sha1BoundBlockFunction();
Sha256BlockFunction Sha256BoundBlockFunction();
Sha512BlockFunction Sha512BoundBlockFunction();
