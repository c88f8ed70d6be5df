// Digests computed by OpenSSL's libcrypto, the reference the hash tests compare with.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Digest = std::vector<uint8_t>;

// The digest of length bytes at data under md; empty when OpenSSL fails.
inline Digest ReferenceDigest(const EVP_MD* md, const void* data, size_t length) {
  Digest out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data, length, out.data(), &size, md, nullptr) != 1) return {};
  out.resize(size);
  return out;
}

// length pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& b : bytes) b = uint8_t(gen());
  return bytes;
}

// Calls update(pointer, count) over data in pieces of `piece` bytes (the last
// one shorter); piece 0 means one call over everything.
template <class Update>
void FeedInPieces(const uint8_t* data, size_t length, size_t piece, Update update) {
  if (piece == 0) piece = length == 0 ? 1 : length;
  size_t done = 0;
  do {
    size_t n = length - done < piece ? length - done : piece;
    update(data + done, n);
    done += n;
  } while (done < length);
}

inline std::string Hex(const Digest& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}
