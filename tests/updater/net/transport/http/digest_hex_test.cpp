// Tests of the hexadecimal digest texts used by HTTP Digest authentication.
#include "updater/net/transport/http/digest_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

using DigestFn = bool (*)(const void*, size_t, char*, size_t);

// libcrypto's digest of the data as lower-case hexadecimal.
std::string Reference(const EVP_MD* md, const std::string& data) {
  // EVP_MAX_MD_SIZE is large enough for any digest libcrypto produces.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr), 1);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first in lower-case digits, so each byte becomes two characters.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

struct Algorithm {
  const char* name;
  DigestFn fn;
  const EVP_MD* (*md)();
  // Expected text length, twice the digest size: MD5's 16 bytes give 32 digits, and the 32-byte
  // SHA-256 and SHA-512/256 digests give 64.
  size_t digits;
};

const Algorithm kAlgorithms[] = {
    {"MD5", DigestMd5Hex, EVP_md5, 32},
    {"SHA-256", DigestSha256Hex, EVP_sha256, 64},
    {"SHA-512/256", DigestSha512_256Hex, EVP_sha512_256, 64},
};

TEST(DigestHex, MatchesLibcryptoForEmptyShortAndMultiBlockInput) {
  // The 1004-byte input spans many blocks for each algorithm, and the empty input covers zero
  // length.
  const std::string inputs[] = {"", "u:realm:p", std::string(1000, 'x') + "tail"};
  for (const Algorithm& a : kAlgorithms) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(input.size()) + " bytes");
      // 65 bytes is the longest text, 64 digits, plus its terminator.
      char out[65];
      ASSERT_TRUE(a.fn(input.data(), input.size(), out, sizeof out));
      EXPECT_EQ(std::string(out), Reference(a.md(), input));
      EXPECT_EQ(std::strlen(out), a.digits);
    }
  }
}

TEST(DigestHex, RefusesBuffersWithoutRoomForTheTerminator) {
  for (const Algorithm& a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    char out[65];
    std::memset(out, '#', sizeof out);
    // A buffer of exactly the digit count is refused before anything is written, while one more
    // byte is enough. A null output, or null input with nonzero length, is refused.
    EXPECT_FALSE(a.fn("x", 1, out, a.digits));
    EXPECT_EQ(out[0], '#');  // nothing written
    EXPECT_TRUE(a.fn("x", 1, out, a.digits + 1));
    EXPECT_FALSE(a.fn("x", 1, nullptr, sizeof out));
    EXPECT_FALSE(a.fn(nullptr, 1, out, sizeof out));
  }
}

}  // namespace
