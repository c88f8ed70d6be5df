// Hexadecimal digests (MD5, SHA-256, SHA-512/256) as HTTP Digest authentication writes them.
#include "updater/net/transport/http/digest_hex.h"

#include <cstdint>

#include "common/crypto/hash/md5.h"
#include "common/crypto/hash/sha2.h"

namespace {

// Writes two lower-case digits per byte, high nibble first, then a NUL, so `out` needs 2 * count +
// 1 bytes; the byte 0xA5 becomes "a5".
void WriteHex(const uint8_t* digest, size_t count, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  out[2 * count] = '\0';
}

}  // namespace

bool DigestMd5Hex(const void* data, size_t length, char* out, size_t outSize) {
  // The text and its NUL need 2 * digest size + 1 bytes, so `<=` rejects a buffer of exactly the
  // digit count: MD5's 32 digits need outSize of at least 33.
  if (out == nullptr || outSize <= 2 * kMd5DigestSize || (data == nullptr && length != 0)) {
    return false;
  }
  Md5Context ctx;
  uint8_t digest[kMd5DigestSize];
  if (Md5Init(&ctx) != 0) return false;
  // Zero-length input skips the update, so a null `data` allowed with length 0 never reaches the
  // hash.
  if (length != 0) Md5Update(&ctx, data, length);
  if (Md5Final(&ctx, digest, sizeof digest) != 0) return false;
  WriteHex(digest, sizeof digest, out);
  return true;
}

bool DigestSha256Hex(const void* data, size_t length, char* out, size_t outSize) {
  if (out == nullptr || outSize <= 2 * kSha256DigestSize || (data == nullptr && length != 0)) {
    return false;
  }
  Sha256Context ctx;
  uint8_t digest[kSha256DigestSize];
  if (Sha256Init(&ctx) != 0) return false;
  if (length != 0 && Sha256Update(&ctx, data, length) != 0) return false;
  if (Sha256Final(&ctx, digest, sizeof digest) != 0) return false;
  WriteHex(digest, sizeof digest, out);
  return true;
}

bool DigestSha512_256Hex(const void* data, size_t length, char* out, size_t outSize) {
  if (out == nullptr || outSize <= 2 * kSha512_256DigestSize || (data == nullptr && length != 0)) {
    return false;
  }
  Sha512Context ctx;
  uint8_t digest[kSha512_256DigestSize];
  // SHA-512/256 shares the SHA-512 context and update call; only its init and final are the
  // 512/256 forms.
  if (Sha512_256Init(&ctx) != 0) return false;
  if (length != 0 && Sha512Update(&ctx, data, length) != 0) return false;
  if (Sha512_256Final(&ctx, digest, sizeof digest) != 0) return false;
  WriteHex(digest, sizeof digest, out);
  return true;
}
