// Hash algorithm objects: the factory and size table, digests of every id
// against OpenSSL, message handling and objects of invalid variants.
#include "common/crypto/hash/hash_algorithm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/common/crypto/hash/reference_digest.h"

namespace {

struct Id {
  int32_t id;
  uint64_t size;
  const EVP_MD* (*reference)();
};

const Id kIds[] = {
    {3, 20, EVP_sha1},      {4, 28, EVP_sha224},     {5, 32, EVP_sha256},   {6, 48, EVP_sha384},
    {7, 64, EVP_sha512},    {8, 32, EVP_sha512_256}, {9, 28, EVP_sha3_224}, {10, 32, EVP_sha3_256},
    {11, 48, EVP_sha3_384}, {12, 64, EVP_sha3_512},
};

std::string HashHex(IHashAlgorithm& h) {
  const uint8_t* d = h.Hash();
  return Hex(Digest(d, d + h.HashSize()));
}

TEST(HashAlgorithmFactory, OnlyIdsThreeToTwelveMakeObjects) {
  for (int32_t id : {-1, 0, 1, 2, 13, 14, 100, INT32_MIN, INT32_MAX}) {
    CountedPtr<IHashAlgorithm> h = CreateHashAlgorithm(id);
    EXPECT_EQ(h.Get(), nullptr) << id;
    EXPECT_EQ(h.Holder(), nullptr) << id;
    EXPECT_EQ(GetHashSize(id), 0u) << id;
  }
  for (const Id& c : kIds) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(GetHashSize(c.id), c.size);
    CountedPtr<IHashAlgorithm> h = CreateHashAlgorithm(c.id);
    ASSERT_NE(h.Get(), nullptr);
    EXPECT_EQ(h.Holder()->Count(), 1);
    EXPECT_EQ(h.Holder()->Constructed(), 1);
    EXPECT_EQ(h->AlgorithmId(), c.id);
    EXPECT_EQ(h->HashSize(), c.size);
  }
}

TEST(HashAlgorithmObjects, DigestsMatchOpenSsl) {
  const std::vector<uint8_t> random = RandomBytes(5000, 21);
  const std::string million(1000000, 'a');
  const auto* m = reinterpret_cast<const uint8_t*>(million.data());
  const uint8_t nothing[1] = {0};
  for (const Id& c : kIds) {
    SCOPED_TRACE(c.id);
    CountedPtr<IHashAlgorithm> h = CreateHashAlgorithm(c.id);
    ASSERT_NE(h.Get(), nullptr);
    const uint8_t* d = h->ComputeHash(nothing, 0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Hex(Digest(d, d + c.size)), Hex(ReferenceDigest(c.reference(), "", 0)));
    d = h->ComputeHash(reinterpret_cast<const uint8_t*>("xabc"), 1, 3);
    EXPECT_EQ(Hex(Digest(d, d + c.size)), Hex(ReferenceDigest(c.reference(), "abc", 3)));
    d = h->ComputeHash(m, 0, million.size());
    EXPECT_EQ(Hex(Digest(d, d + c.size)), Hex(ReferenceDigest(c.reference(), m, million.size())));
    for (size_t n : {1, 55, 56, 64, 111, 112, 128, 135, 136, 137, 1000, 4999}) {
      d = h->ComputeHash(random.data(), 1, n);
      EXPECT_EQ(Hex(Digest(d, d + c.size)),
                Hex(ReferenceDigest(c.reference(), random.data() + 1, n)))
          << "length " << n;
    }
  }
}

// ComputeHash starts a new message every time, so repeating it gives the same
// digest; a null data pointer gives null and leaves a message under way alone.
TEST(HashAlgorithmObjects, ComputeHashRepeatsAndIgnoresNull) {
  const std::vector<uint8_t> data = RandomBytes(300, 22);
  for (const Id& c : kIds) {
    SCOPED_TRACE(c.id);
    CountedPtr<IHashAlgorithm> h = CreateHashAlgorithm(c.id);
    const uint8_t* once = h->ComputeHash(data.data(), 0, 300);
    const std::string first = Hex(Digest(once, once + c.size));
    const uint8_t* again = h->ComputeHash(data.data(), 0, 300);
    EXPECT_EQ(Hex(Digest(again, again + c.size)), first);
    EXPECT_EQ(first, Hex(ReferenceDigest(c.reference(), data.data(), 300)));

    h->Initialize();
    h->HashCore(data.data(), 0, 100);
    EXPECT_EQ(h->ComputeHash(nullptr, 0, 10), nullptr);
    h->HashFinal(data.data(), 100, 200);
    EXPECT_EQ(HashHex(*h), first);
  }
}

// Pieces through HashCore, a null piece that hashes nothing, and a final step
// with or without a last range all give the digest of the whole message.
TEST(HashAlgorithmObjects, PiecesAndFinalRangeGiveTheWholeDigest) {
  const std::vector<uint8_t> data = RandomBytes(1000, 23);
  for (const Id& c : kIds) {
    SCOPED_TRACE(c.id);
    const std::string whole = Hex(ReferenceDigest(c.reference(), data.data(), data.size()));
    CountedPtr<IHashAlgorithm> h = CreateHashAlgorithm(c.id);

    h->Initialize();
    h->HashCore(data.data(), 0, 500);
    h->HashCore(nullptr, 0, 77);
    h->HashCore(data.data(), 500, 500);
    h->HashFinal(data.data(), 0, 0);
    EXPECT_EQ(HashHex(*h), whole);

    h->Initialize();
    h->HashFinal(data.data(), 0, data.size());
    EXPECT_EQ(HashHex(*h), whole);

    h->Initialize();
    h->HashCore(data.data(), 0, 999);
    h->HashFinal(nullptr, 0, 5);  // null data: completes without hashing more
    EXPECT_EQ(HashHex(*h), Hex(ReferenceDigest(c.reference(), data.data(), 999)));
  }
}

// SHA-1 hands out a pointer into its own context; SHA-2 and SHA-3 a 64-byte
// buffer whose bytes past the digest stay zero.
TEST(HashAlgorithmObjects, DigestLivesInsideTheObject) {
  for (const Id& c : kIds) {
    SCOPED_TRACE(c.id);
    CountedPtr<IHashAlgorithm> h = CreateHashAlgorithm(c.id);
    const uint8_t* d = h->ComputeHash(reinterpret_cast<const uint8_t*>("abc"), 0, 3);
    const auto* begin = reinterpret_cast<const uint8_t*>(h.Get());
    const size_t objectSize =
        c.id == 3 ? sizeof(HashAlgorithmSHA1)
                  : (c.id <= 8 ? sizeof(HashAlgorithmSHA2) : sizeof(HashAlgorithmSHA3));
    EXPECT_GE(d, begin);
    if (c.id == 3) {
      EXPECT_LE(d + 20, begin + objectSize);
    } else {
      EXPECT_LE(d + 64, begin + objectSize);
      for (size_t i = c.size; i < 64; ++i) EXPECT_EQ(d[i], 0) << i;
    }
  }
}

TEST(HashAlgorithmObjects, InvalidVariantsHashNothing) {
  const uint8_t zeros[64] = {};
  const uint8_t data[3] = {'a', 'b', 'c'};
  for (int32_t variant : {0, 6, -1}) {
    HashAlgorithmSHA2 h(variant);
    EXPECT_EQ(h.AlgorithmId(), 0);
    EXPECT_EQ(h.HashSize(), 0u);
    h.Initialize();
    h.HashCore(data, 0, 3);
    h.HashFinal(data, 0, 3);
    EXPECT_EQ(std::memcmp(h.Hash(), zeros, 64), 0);
    EXPECT_EQ(std::memcmp(h.ComputeHash(data, 0, 3), zeros, 64), 0);
  }
  for (int32_t variant : {0, 5, -1}) {
    HashAlgorithmSHA3 h(variant);
    EXPECT_EQ(h.AlgorithmId(), 0);
    EXPECT_EQ(h.HashSize(), 0u);
    h.HashFinal(data, 0, 3);
    EXPECT_EQ(std::memcmp(h.Hash(), zeros, 64), 0);
  }
}

// Copies share the one object; the last release destroys it (the leak checker
// of the sanitizer build reports any object left behind).
TEST(HashAlgorithmObjects, SharedThroughTheReferenceCount) {
  CountedPtr<IHashAlgorithm> a = CreateHashAlgorithm(kHashIdSha256);
  {
    CountedPtr<IHashAlgorithm> b = a;
    EXPECT_EQ(a.Holder()->Count(), 2);
    EXPECT_EQ(b.Get(), a.Get());
  }
  EXPECT_EQ(a.Holder()->Count(), 1);
  a.Reset();
  EXPECT_EQ(a.Get(), nullptr);
}

}  // namespace
