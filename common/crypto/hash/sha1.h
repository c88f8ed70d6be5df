// SHA-1 message digest over a caller-owned context.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSha1DigestSize = 20;

struct Sha1Context {
  uint32_t h[5];
  uint64_t buffered;   // bytes waiting in buffer, 0-63 between calls
  uint64_t blocks;     // 64-byte blocks compressed so far
  uint8_t buffer[64];  // partial block; holds the digest after Sha1GetDigest
};

// Starts a new message. ctx must not be null. Also binds the process-wide
// block function on first use.
void Sha1Init(Sha1Context* ctx);

// Adds length bytes at data. No argument checks: data may be null only when
// length is 0.
void Sha1Update(Sha1Context* ctx, const void* data, size_t length);

// Pads the message and compresses the last block or blocks; writes no output.
// A new message needs Sha1Init.
void Sha1Final(Sha1Context* ctx);

// After Sha1Final: stores the 20-byte digest big-endian over the first bytes of
// ctx->buffer and returns its address. The digest lives in the context and is
// overwritten by the next use of it.
uint8_t* Sha1GetDigest(Sha1Context* ctx);

// Compresses every whole 64-byte block at *data, adding one to ctx->blocks per
// block; advances *data past them and leaves the remainder (below 64) in
// *remaining. Does nothing when fewer than 64 bytes remain.
void Sha1Compress(Sha1Context* ctx, const uint8_t** data, uint64_t* remaining);
