// MD5 (RFC 1321): rounds, padding and the little-endian digest.
#include "common/crypto/hash/md5.h"

#include <cstring>

namespace {

// Builds the word from bytes in little-endian order whatever the host's byte order, as MD5 reads
// its input words.
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The inverse of LoadLe32, used for the length field and for the digest words.
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// In the steps below n stays between 4 and 23, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// F takes y where x has a 1 bit and z elsewhere; the z ^ (x & (y ^ z)) form needs no NOT. G makes
// the same choice with z as the selector between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Each step adds the round function, message word x[k] and a constant to a, rotates by s and adds
// b; the calls rotate which variable plays a, so four steps touch each of a-d once.
#define MD5_STEP(f, a, b, c, d, k, s, t) \
  a = b + Rotl(a + f(b, c, d) + x[k] + (t), s)

// Round 1 takes message words in order, round 2 from 1 in steps of 5, round 3 from 5 in steps of
// 3, and round 4 from 0 in steps of 7, all mod 16.
void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

  // Adding the working values back onto the previous state (mod 2^32) chains the blocks;
  // overwriting the state instead would drop the effect of the earlier blocks.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

int Md5Init(Md5Context* ctx) {
  if (ctx == nullptr) return kHashNullArgument;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bitCount[0] = 0;
  ctx->bitCount[1] = 0;
  return kHashOk;
}

void Md5Update(Md5Context* ctx, const void* data, size_t length) {
  // Zero length returns before ctx or data is touched.
  if (length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  // Buffered bytes are the byte count mod 64: after 100 bytes the count is 800 bits, 800 >> 3 =
  // 100 and 100 & 63 = 36.
  size_t used = (ctx->bitCount[0] >> 3) & 63;
  // The two 32-bit halves are updated as one 64-bit sum, so a carry from the low half reaches the
  // high half.
  uint64_t bits = (uint64_t(ctx->bitCount[1]) << 32 | ctx->bitCount[0]) + uint64_t(length) * 8;
  ctx->bitCount[0] = uint32_t(bits);
  ctx->bitCount[1] = uint32_t(bits >> 32);

  // A partial block is filled first. With 36 bytes buffered, take is 28, so 20 new bytes are only
  // appended and leave 56.
  if (used != 0) {
    size_t take = 64 - used;
    if (length < take) {
      std::memcpy(ctx->buffer + used, in, length);
      return;
    }
    std::memcpy(ctx->buffer + used, in, take);
    Md5Transform(ctx->state, ctx->buffer);
    in += take;
    length -= take;
  }
  // Whole blocks are compressed straight from the caller's data; the remainder, under 64 bytes,
  // starts at the buffer's beginning, which is empty by then.
  for (; length >= 64; in += 64, length -= 64) Md5Transform(ctx->state, in);
  if (length != 0) std::memcpy(ctx->buffer, in, length);
}

int Md5Final(Md5Context* ctx, uint8_t* out, size_t outSize) {
  // Both checks run before any state changes, so a refused call leaves ctx as it was.
  if (ctx == nullptr || out == nullptr) return kHashNullArgument;
  if (outSize < kMd5DigestSize) return kHashOutputTooSmall;

  // The length is captured before padding because the padding calls also raise the bit count; the
  // bits go low word first.
  uint8_t length[8];
  StoreLe32(length, ctx->bitCount[0]);
  StoreLe32(length + 4, ctx->bitCount[1]);
  size_t used = (ctx->bitCount[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  // The padding is 0x80 followed by zeros up to 56 mod 64, leaving room for the length. With 36
  // bytes used it adds 20; with 60 used, 120 - 60 = 60 crosses into a new block; with 56 used it
  // adds a full 64.
  Md5Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes complete the last block, so state now holds the final value.
  Md5Update(ctx, length, 8);
  // The digest is the four state words in little-endian order, 16 bytes. ctx is not reset, so a
  // new message needs Md5Init.
  for (int i = 0; i < 4; ++i) StoreLe32(out + 4 * i, ctx->state[i]);
  return kHashOk;
}
