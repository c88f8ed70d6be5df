// Block functions of SHA-1 and SHA-256 and the process-wide choice between the
// portable code and the x86 SHA extensions.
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

// The 64 SHA-256 round constants (FIPS 180-4), 16-byte aligned for vector loads.
alignas(16) extern const uint32_t kSha256RoundConstants[64];

// Portable C++; run on every processor.
void Sha1BlocksPortable(uint32_t h[5], const uint8_t* data, size_t blocks);
void Sha256BlocksPortable(uint32_t h[8], const uint8_t* data, size_t blocks);

// True when the processor has the SHA extensions together with SSSE3 and SSE4.1
// (always false on other architectures).
bool CpuHasShaExtensions();

#if SKERRY_HAVE_SHA_EXTENSIONS
// The SHA-extension forms; callable only when CpuHasShaExtensions() is true.
void Sha1BlocksShaExt(uint32_t h[5], const uint8_t* data, size_t blocks);
void Sha256BlocksShaExt(uint32_t h[8], const uint8_t* data, size_t blocks);
#endif

// The process-wide block functions. The first call binds each to the best form
// the processor runs; every later call (from any thread) gets the same one.
// Never null.
Sha1BlockFunction Sha1BoundBlockFunction();
Sha256BlockFunction Sha256BoundBlockFunction();
