// RSA PKCS #1 v1.5 signature checks against keys and signatures made by libcrypto.
#include "common/crypto/pubkey/rsa.h"

#include <gtest/gtest.h>

#include <cstring>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include "common/crypto/hash/hash_algorithm.h"
#include "tests/common/crypto/pubkey/openssl_keys.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using testkeys::Bytes;

// Assign runs only for non-empty input, so an empty Bytes comes back as a default ByteArray, which
// is what the empty-signature case below passes on.
ByteArray Array(const Bytes& b) {
  ByteArray a;
  if (!b.empty()) {
    EXPECT_EQ(a.Assign(static_cast<int64_t>(b.size()), b.data()), 1);
  }
  return a;
}

// Our key with the public part of `key`, sized like the certificate code does
// (the modulus' byte length times 8).
CountedPtr<RSAImpl> Load(EVP_PKEY* key, const Bytes& exponentOverride = {}) {
  // BnParam gives minimal big-endian bytes, so a modulus with its top bit set yields its exact
  // length: 256 bytes for a 2048-bit key and 257 for a 2056-bit one.
  const Bytes n = testkeys::BnParam(key, "n");
  // An empty override keeps the key's own exponent; ExponentsBelowThreeAreRefused passes 1, 2, 0
  // or a nine-byte value here to pair a weak exponent with a real modulus.
  const Bytes e = exponentOverride.empty() ? testkeys::BnParam(key, "e") : exponentOverride;
  CountedPtr<RSAImpl> rsa = RSAImpl::Create();
  // AllocateKey has to come before ImportParameters; KeySizesAndLoading shows the import failing
  // when no size was set.
  EXPECT_TRUE(rsa->AllocateKey(static_cast<int32_t>(8 * n.size())));
  const ByteArray params[2] = {Array(n), Array(e)};
  EXPECT_TRUE(rsa->ImportParameters(params));
  return rsa;
}

bool Verify(RSAImpl* key, int32_t hashId, const Bytes& digest, const Bytes& signature) {
  CountedPtr<IHashAlgorithm> hash = CreateHashAlgorithm(hashId);
  return RsaPkcs1Verify(key, hash.Get(), Array(digest), Array(signature));
}

// 00 01 FF.. 00 || t, k bytes long.
Bytes Block(size_t k, const Bytes& t) {
  // Fills k bytes with FF, then writes the 00 01 header, the 00 separator just before t, and t at
  // the end, so k must be at least t.size() + 3. For k = 64 and a 51-byte t the separator lands at
  // index 12, leaving ten FF bytes at indices 2 to 11.
  Bytes b(k, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  b[k - t.size() - 1] = 0x00;
  std::copy(t.begin(), t.end(), b.end() - static_cast<std::ptrdiff_t>(t.size()));
  return b;
}

// The standard prefix in front of a SHA-256 digest; Block(k, Cat(prefix, digest)) is the block a
// standard signer produces.
const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                             0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// The same prefix without the NULL parameter, a variant the verifier also accepts.
const Bytes kSha256PrefixNoNull = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Rsa, KeySizesAndLoading) {
  CountedPtr<RSAImpl> key = RSAImpl::Create();
  // 384 and 392 pass while 388, lying between them, fails, as do sizes below 384 and above 16384.
  for (int32_t bits : {384, 392, 2048, 16384}) EXPECT_TRUE(key->IsLegalKeySize(bits)) << bits;
  for (int32_t bits : {383, 388, 16392, 0, -8}) EXPECT_FALSE(key->IsLegalKeySize(bits)) << bits;
  EXPECT_EQ(key->GetAlgorithmKind(), 1);

  const Bytes n(256, 0xC5), e = {0x01, 0x00, 0x01};
  const ByteArray params[2] = {Array(n), Array(e)};
  EXPECT_FALSE(key->ImportParameters(params));  // size never set
  EXPECT_FALSE(key->AllocateKey(383));
  ASSERT_TRUE(key->AllocateKey(2048));
  ASSERT_TRUE(key->ImportParameters(params));
  EXPECT_TRUE(key->IsLoaded());
  EXPECT_TRUE(key->HasUsableExponent());
  const ByteArray noExponent[2] = {Array(n), ByteArray()};
  // A failed import does not keep the earlier key: IsLoaded turns false.
  EXPECT_FALSE(key->ImportParameters(noExponent));
  EXPECT_FALSE(key->IsLoaded());
  ByteArray out;
  EXPECT_FALSE(key->ApplyPublicKey(Array({1, 2, 3}), out));
}

TEST(Rsa, VerifiesSignaturesMadeByOpenSsl) {
  testkeys::Pkey pkey = testkeys::MakeRsa(2048);
  ASSERT_TRUE(pkey);
  CountedPtr<RSAImpl> key = Load(pkey.get());
  // Signature and block length in bytes for a 2048-bit modulus.
  const size_t k = 256;

  const Bytes digest = testkeys::Digest(EVP_sha256(), "update list body");
  const Bytes signature = testkeys::SignDigest(pkey.get(), EVP_sha256(), digest);
  ASSERT_EQ(signature.size(), k);
  EXPECT_TRUE(Verify(key.Get(), kHashIdSha256, digest, signature));
  // The entry point that takes the hash id directly must agree with RsaPkcs1Verify on the same
  // inputs.
  EXPECT_TRUE(CRSA::VerifyHash(key.Get(), Array(digest), kHashIdSha256, Array(signature)));

  // The two tolerated block forms: no NULL parameter, and the bare digest.
  const Bytes noNull = testkeys::RsaRaw(pkey.get(), Block(k, Cat(kSha256PrefixNoNull, digest)));
  // No DigestInfo at all, only the 32 digest bytes after the separator.
  const Bytes bare = testkeys::RsaRaw(pkey.get(), Block(k, digest));
  EXPECT_TRUE(Verify(key.Get(), kHashIdSha256, digest, noNull));
  EXPECT_TRUE(Verify(key.Get(), kHashIdSha256, digest, bare));
  // The standard form built by hand matches what OpenSSL signed.
  EXPECT_EQ(testkeys::RsaRaw(pkey.get(), Block(k, Cat(kSha256Prefix, digest))), signature);

  // Extra leading zero bytes do not matter.
  EXPECT_TRUE(Verify(key.Get(), kHashIdSha256, digest, Cat({0, 0}, signature)));

  // Faults: a flipped bit, a short digest, another digest, another hash.
  for (size_t bit : {0u, 7u, 1000u, 2047u}) {
    Bytes bad = signature;
    // The byte index is bit / 8 from the front and the shift is bit % 8: 0 and 7 hit the low and
    // top bits of byte 0, 1000 the low bit of byte 125, 2047 the top bit of the last byte.
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(Verify(key.Get(), kHashIdSha256, digest, bad)) << bit;
  }
  EXPECT_FALSE(Verify(key.Get(), kHashIdSha256, Bytes(digest.begin(), digest.end() - 1), signature));
  EXPECT_FALSE(Verify(key.Get(), kHashIdSha256, testkeys::Digest(EVP_sha256(), "other"), signature));
  // SHA3-256 digests are also 32 bytes, so only the hash identity differs here.
  EXPECT_FALSE(Verify(key.Get(), kHashIdSha3_256, digest, signature));
  EXPECT_FALSE(Verify(key.Get(), kHashIdSha256, digest, {}));
  // A null hash or a null key gives false.
  EXPECT_FALSE(RsaPkcs1Verify(key.Get(), nullptr, Array(digest), Array(signature)));
  EXPECT_FALSE(RsaPkcs1Verify(nullptr, CreateHashAlgorithm(5).Get(), Array(digest), Array(signature)));
}

TEST(Rsa, VerifiesASignatureFromTheOpenSslCommandLine) {
  // The path an administrator would take: `openssl pkeyutl` signs a SHA-256
  // digest with a 2048-bit key.
  testkeys::Pkey pkey = testkeys::MakeRsa(2048);
  ASSERT_TRUE(pkey);
  test::TempDir dir;
  FILE* pem = std::fopen((dir / "key.pem").c_str(), "w");
  ASSERT_NE(pem, nullptr);
  // The key is written without a cipher or password so the command line can read it without a
  // prompt.
  ASSERT_EQ(PEM_write_PrivateKey(pem, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(pem);
  const Bytes digest = testkeys::Digest(EVP_sha256(), "signed by the command line");
  test::WriteFile(dir / "digest.bin", std::string(digest.begin(), digest.end()));
  // With -pkeyopt digest:sha256, pkeyutl treats digest.bin as a finished digest and wraps it the
  // way SignDigest does; stderr is dropped, so a failure shows only as a nonzero status.
  const std::string command = "openssl pkeyutl -sign -inkey '" + (dir / "key.pem") + "' -in '" +
                              (dir / "digest.bin") + "' -out '" + (dir / "sig.bin") +
                              "' -pkeyopt digest:sha256 2>/dev/null";
  // Fails the test when the openssl command is missing or exits with an error.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string sig = test::ReadFile(dir / "sig.bin");
  ASSERT_EQ(sig.size(), 256u);
  const Bytes signature(sig.begin(), sig.end());
  CountedPtr<RSAImpl> key = Load(pkey.get());
  EXPECT_TRUE(Verify(key.Get(), kHashIdSha256, digest, signature));
  Bytes flipped = signature;
  flipped[100] ^= 0x01;
  EXPECT_FALSE(Verify(key.Get(), kHashIdSha256, digest, flipped));
}

TEST(Rsa, SignatureValuesNotBelowTheModulusAreRefused) {
  testkeys::Pkey pkey = testkeys::MakeRsa(2048);
  ASSERT_TRUE(pkey);
  CountedPtr<RSAImpl> key = Load(pkey.get());
  const Bytes digest = testkeys::Digest(EVP_sha256(), "x");
  const Bytes signature = testkeys::SignDigest(pkey.get(), EVP_sha256(), digest);
  // s + n has the same value modulo n; it must not be reduced into a match.
  BIGNUM* s = BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr);
  const Bytes nb = testkeys::BnParam(pkey.get(), "n");
  BIGNUM* n = BN_bin2bn(nb.data(), static_cast<int>(nb.size()), nullptr);
  // The sum exceeds n, so plusN may be 256 or 257 bytes long; either way it lies outside the range
  // a signature value may take.
  BN_add(s, s, n);
  Bytes plusN(static_cast<size_t>(BN_num_bytes(s)));
  BN_bn2bin(s, plusN.data());
  BN_free(s);
  BN_free(n);
  EXPECT_FALSE(Verify(key.Get(), kHashIdSha256, digest, plusN));
  EXPECT_FALSE(Verify(key.Get(), kHashIdSha256, digest, nb));  // s = n
  ByteArray out;
  // The raw public operation refuses an input equal to n as well, not only the signature check.
  EXPECT_FALSE(key->ApplyPublicKey(Array(nb), out));
}

TEST(Rsa, SignaturesWithoutTheirLeadingZeroBytesVerify) {
  testkeys::Pkey pkey = testkeys::MakeRsa(1024);
  ASSERT_TRUE(pkey);
  CountedPtr<RSAImpl> key = Load(pkey.get());
  int found = 0;
  // Signs up to 4000 messages until one signature starts with a zero byte; the loop stops at the
  // first such signature, and found stays 0 if none turns up, failing the last check.
  for (int i = 0; i < 4000 && found < 1; ++i) {
    const Bytes digest = testkeys::Digest(EVP_sha256(), "message " + std::to_string(i));
    const Bytes signature = testkeys::SignDigest(pkey.get(), EVP_sha256(), digest);
    if (signature[0] != 0) continue;
    ++found;
    // The stripped signature is 127 bytes for this 128-byte modulus and must verify like the full
    // one.
    EXPECT_TRUE(Verify(key.Get(), kHashIdSha256, digest, Bytes(signature.begin() + 1, signature.end())));
    EXPECT_TRUE(Verify(key.Get(), kHashIdSha256, digest, signature));
  }
  EXPECT_EQ(found, 1);
}

TEST(Rsa, OddWidthKeysAndOtherDigests) {
  // 2056 bits: 33 limbs, a 264-byte result and 257-byte blocks.
  testkeys::Pkey pkey = testkeys::MakeRsa(2056);
  ASSERT_TRUE(pkey);
  CountedPtr<RSAImpl> key = Load(pkey.get());
  // Load sized the key as 8 times the 257-byte modulus, which gives back exactly 2056.
  EXPECT_EQ(key->GetKeySize(), 2056);
  struct Case {
    const EVP_MD* md;
    int32_t id;
  };
  const Case cases[] = {{EVP_sha1(), kHashIdSha1},       {EVP_sha224(), kHashIdSha224},
                        {EVP_sha256(), kHashIdSha256},   {EVP_sha384(), kHashIdSha384},
                        {EVP_sha512(), kHashIdSha512},   {EVP_sha3_256(), kHashIdSha3_256},
                        {EVP_sha3_512(), kHashIdSha3_512}};
  for (const Case& c : cases) {
    const Bytes digest = testkeys::Digest(c.md, "package");
    const Bytes signature = testkeys::SignDigest(pkey.get(), c.md, digest);
    ASSERT_EQ(signature.size(), 257u);
    EXPECT_TRUE(Verify(key.Get(), c.id, digest, signature)) << c.id;
  }
  // Hash id 0 stands for SHA-1.
  const Bytes sha1 = testkeys::Digest(EVP_sha1(), "package");
  EXPECT_TRUE(CRSA::VerifyHash(key.Get(), Array(sha1), 0, Array(testkeys::SignDigest(pkey.get(), EVP_sha1(), sha1))));
  // The same SHA-1 digest and signature under id 13 do not verify.
  EXPECT_FALSE(CRSA::VerifyHash(key.Get(), Array(sha1), 13, Array(testkeys::SignDigest(pkey.get(), EVP_sha1(), sha1))));

  // SHA-512/256 has no DigestInfo identifier here: only the bare digest matches.
  const Bytes d = testkeys::Digest(EVP_sha512_256(), "package");
  // Only the digest follows the separator, the one form left when no identifier exists.
  EXPECT_TRUE(Verify(key.Get(), kHashIdSha512_256, d, testkeys::RsaRaw(pkey.get(), Block(257, d))));
}

TEST(Rsa, ExponentsBelowThreeAreRefused) {
  testkeys::Pkey pkey = testkeys::MakeRsa(1024, 3);
  ASSERT_TRUE(pkey);
  const Bytes digest = testkeys::Digest(EVP_sha256(), "e");
  const Bytes signature = testkeys::SignDigest(pkey.get(), EVP_sha256(), digest);
  EXPECT_TRUE(Verify(Load(pkey.get()).Get(), kHashIdSha256, digest, signature));

  // With e = 1 the block itself would pass as its own signature.
  const Bytes block = Block(128, Cat(kSha256Prefix, digest));
  // Each weak exponent is loaded over the same modulus; the bare expected block must fail both
  // entry points, and HasUsableExponent must report false.
  for (const Bytes& e : {Bytes{1}, Bytes{2}, Bytes{0}}) {
    CountedPtr<RSAImpl> weak = Load(pkey.get(), e);
    EXPECT_FALSE(weak->HasUsableExponent());
    EXPECT_FALSE(Verify(weak.Get(), kHashIdSha256, digest, block));
    EXPECT_FALSE(CRSA::VerifyHash(weak.Get(), Array(digest), kHashIdSha256, Array(block)));
  }
  // An exponent wider than 64 bits is refused too.
  EXPECT_FALSE(Load(pkey.get(), Bytes(9, 0x01))->HasUsableExponent());
}

TEST(Rsa, ExpectedBlocks) {
  CountedPtr<IHashAlgorithm> sha256 = CreateHashAlgorithm(kHashIdSha256);
  const Bytes digest(32, 0xAB);
  ByteArray block;
  // The last flag picks the form: true adds the NULL parameter and false gives the NoNull prefix,
  // as the two comparisons show.
  ASSERT_TRUE(EncodePkcs1Block(sha256.Get(), Array(digest), 64, true, true, block));
  EXPECT_EQ(Bytes(block.GetData(), block.GetData() + block.GetLength()), Block(64, Cat(kSha256Prefix, digest)));
  ASSERT_TRUE(EncodePkcs1Block(sha256.Get(), Array(digest), 64, true, false, block));
  EXPECT_EQ(Bytes(block.GetData(), block.GetData() + block.GetLength()),
            Block(64, Cat(kSha256PrefixNoNull, digest)));
  // Too short a block still gets 8 bytes of padding and comes out longer.
  ASSERT_TRUE(EncodePkcs1Block(sha256.Get(), Array(digest), 40, true, true, block));
  // 11 = the 00 01 header, 8 FF bytes and the 00 separator; 51 = 19 prefix bytes + 32 digest
  // bytes; 62 exceeds the 40 asked for.
  EXPECT_EQ(block.GetLength(), 11 + 51);
  // A 31-byte digest does not fit SHA-256 and is refused.
  EXPECT_FALSE(EncodePkcs1Block(sha256.Get(), Array(Bytes(31, 1)), 64, true, true, block));
  EXPECT_EQ(GetDigestOid(nullptr), nullptr);
  EXPECT_STREQ(GetDigestOid(CreateHashAlgorithm(kHashIdSha3_512).Get()), "2.16.840.1.101.3.4.2.10");
  // No OID for SHA-512/256, matching the bare-digest-only check in OddWidthKeysAndOtherDigests.
  EXPECT_EQ(GetDigestOid(CreateHashAlgorithm(kHashIdSha512_256).Get()), nullptr);
}

}  // namespace
