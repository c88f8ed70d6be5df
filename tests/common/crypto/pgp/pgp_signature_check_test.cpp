// One OpenPGP signature checked with one key: digest trailers, quick check, RSA and DSA with their bad values.
#include <gtest/gtest.h>

#include "common/crypto/pgp/pgp_packets.h"
#include "tests/common/crypto/pgp/pgp_check.h"

namespace {

using namespace pgpcheck;
using pgptest::Mpi;
using pgptest::SignatureSpec;
using pgptest::SignedMessage;
using pgptest::ToBytes;

const Bytes kContent = ToBytes("metadata3 document\n");

const TestKey& Dsa2048() {
  static const TestKey key = TestKey::Dsa("signer", 2048, 256);
  return key;
}

const TestKey& Dsa1024() {
  static const TestKey key = TestKey::Dsa("signer", 1024, 160);
  return key;
}

// Checks a message signed by `key` alone, with `key` as the one signer.
int32_t CheckDirect(const TestKey& key, const SignatureSpec& spec = {}) {
  Trust trust;
  trust.certifiers.clear();
  trust.signers = {&key};
  return Check(SignedMessage(key, kContent, spec).Join(), trust).code;
}

TEST(PgpSignatureCheck, RsaDigestsAndVersions) {
  const TestKey& rsa = TestKeys().signer;
  for (uint8_t hash : {2, 8, 9, 10, 11}) {
    SignatureSpec spec;
    spec.hashAlgorithm = hash;
    EXPECT_EQ(CheckDirect(rsa, spec), kPgpOk) << "hash " << int{hash};
  }
  SignatureSpec bare;
  bare.creationSubpacket = false;  // hashed area absent: length 0, trailer count 6
  EXPECT_EQ(CheckDirect(rsa, bare), kPgpOk);
  SignatureSpec v3;
  v3.version = 3;  // the 5 hashed bytes after the content, no trailer
  EXPECT_EQ(CheckDirect(rsa, v3), kPgpOk);
  SignatureSpec text;
  text.sigType = 0x01;
  EXPECT_EQ(CheckDirect(rsa, text), kPgpOk);
}

TEST(PgpSignatureCheck, DsaKeysVerify) {
  for (const TestKey* key : {&Dsa2048(), &Dsa1024()}) {
    for (uint8_t hash : {2, 8, 10}) {
      SignatureSpec spec;
      spec.hashAlgorithm = hash;
      // With a 160-bit q a SHA-256 or SHA-512 digest counts with its leftmost 160 bits.
      EXPECT_EQ(CheckDirect(*key, spec), kPgpOk) << key->Numbers()[0].size() * 8 << " bits, hash " << int{hash};
    }
    SignatureSpec v3;
    v3.version = 3;
    EXPECT_EQ(CheckDirect(*key, v3), kPgpOk);
  }
}

TEST(PgpSignatureCheck, CertifiedDsaSignerVerifies) {
  const Keys& k = TestKeys();
  const Bytes message = pgptest::CertifiedMessage(k.certifier, Dsa2048(), kSignerName, kContent).Join();
  const Outcome out = Check(message);
  EXPECT_EQ(out.code, kPgpOk);
  EXPECT_EQ(ContentOf(message, out), kContent);
}

TEST(PgpSignatureCheck, DsaValuesOutOfRange) {
  const TestKey& key = Dsa2048();
  const Bytes& q = key.Numbers()[1];
  Bytes qMinusOne = q;
  qMinusOne.back() -= 1;  // q is odd
  const Bytes one = {1};
  const struct {
    const char* what;
    Bytes mpis;
    int32_t code;
  } cases[] = {
      {"r = q", Concat({Mpi(q), Mpi(one)}), kPgpBadData},
      {"s = q", Concat({Mpi(one), Mpi(q)}), kPgpBadData},
      {"s = 0 written as one zero byte", Concat({Mpi(one), Bytes{0x00, 0x08, 0x00}}), kPgpBadData},
      {"r = 0 written as one zero byte", Concat({Bytes{0x00, 0x08, 0x00}, Mpi(one)}), kPgpBadData},
      {"s = 0 as an empty MPI", Concat({Mpi(one), Mpi({})}), kPgpNoMemory},
      {"r, s in range but wrong", Concat({Mpi(qMinusOne), Mpi(one)}), kPgpMismatch},
  };
  for (const auto& c : cases) {
    SignatureSpec spec;
    spec.rawMpis = c.mpis;
    EXPECT_EQ(CheckDirect(key, spec), c.code) << c.what;
  }
}

TEST(PgpSignatureCheck, GoodDsaSignatureWithOneValueChanged) {
  const TestKey& key = Dsa1024();
  const Bytes message = SignedMessage(key, kContent).Join();
  Trust trust;
  trust.certifiers.clear();
  trust.signers = {&key};
  ASSERT_EQ(Check(message, trust).code, kPgpOk);
  // The last byte of the message is the low byte of s.
  Bytes tampered = message;
  tampered.back() ^= 0x01;
  EXPECT_EQ(Check(tampered, trust).code, kPgpMismatch);
}

// Reads the signature packet body that SignatureBody makes.
struct ParsedSignature {
  explicit ParsedSignature(const Bytes& body) : data(body) {
    (void)memory.Open(data.data(), data.size(), false);
    (void)stream.Attach(&memory);
    code = sig.Read(&stream);
  }
  Bytes data;
  MemoryInputStream memory;
  BinaryInputStream stream;
  PgpSignature sig;
  int32_t code;
};

CountedPtr<IHashAlgorithm> HashOf(const Bytes& content, uint8_t pgpHash = 8) {
  CountedPtr<IHashAlgorithm> hash;
  EXPECT_EQ(PgpCreateHash(pgpHash, &hash), kPgpOk);
  hash->HashCore(content.data(), 0, content.size());
  return hash;
}

TEST(PgpSignatureCheck, KeysOnlyServeTheirOwnAlgorithm) {
  const TestKey& rsa = TestKeys().signer;
  const TestKey& dsa = Dsa2048();
  PgpPublicKey rsaKey;
  PgpPublicKey dsaKey;
  rsa.FillPublicKey(&rsaKey);
  dsa.FillPublicKey(&dsaKey);
  {
    ParsedSignature p(pgptest::SignatureBody(rsa, kContent));
    ASSERT_EQ(p.code, kPgpOk);
    EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &dsaKey), kPgpMismatch);
    EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &rsaKey), kPgpOk);
  }
  {
    ParsedSignature p(pgptest::SignatureBody(dsa, kContent));
    ASSERT_EQ(p.code, kPgpOk);
    EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &rsaKey), kPgpMismatch);
    EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &dsaKey), kPgpOk);
  }
}

TEST(PgpSignatureCheck, RsaKeyProblems) {
  const TestKey& rsa = TestKeys().signer;
  ParsedSignature p(pgptest::SignatureBody(rsa, kContent));
  ASSERT_EQ(p.code, kPgpOk);
  const Bytes& n = rsa.Numbers()[0];
  const uint8_t id[8] = {};
  PgpPublicKey key;
  key.Init(kPgpKeyKindRsa, id, nullptr, 2048, n.data(), 0, nullptr);
  EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &key), kPgpNoMemory) << "exponent with bit count 0";

  const uint8_t e[3] = {0x01, 0x00, 0x01};
  key.Init(kPgpKeyKindRsa, id, nullptr, 2047, n.data() + 0, 17, e);
  EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &key), kPgpBadData) << "2047-bit key size";

  // The quick check is compared before any RSA work: a wrong hash stops there.
  key.Init(kPgpKeyKindRsa, id, nullptr, 2048, n.data(), 17, e);
  EXPECT_EQ(p.sig.VerifyWithKey(HashOf(ToBytes("other")).Get(), &key), kPgpMismatch);
}

TEST(PgpSignatureCheck, RsaExponentsBelowThreeAreRefusedEvenForAMatchingBlock) {
  // With e = 1 every signature is its own result, so the encoded digest itself
  // would pass the RSA step: a forgery anyone can write without the key.
  const TestKey& rsa = TestKeys().signer;
  const Bytes& n = rsa.Numbers()[0];
  const Bytes plain = pgptest::SignatureBody(rsa, kContent);
  const size_t hashedEnd = 6 + (static_cast<size_t>(plain[4]) << 8 | plain[5]);
  Bytes signedBytes = kContent;
  signedBytes.insert(signedBytes.end(), plain.begin(), plain.begin() + static_cast<long>(hashedEnd));
  signedBytes.insert(signedBytes.end(), {0x04, 0xFF, 0, 0, static_cast<uint8_t>(hashedEnd >> 8),
                                         static_cast<uint8_t>(hashedEnd)});
  const Bytes digest = pgptest::Digest(8, signedBytes);
  const Bytes sha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes block = {0x00, 0x01};
  block.resize(n.size() - sha256Info.size() - digest.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), sha256Info.begin(), sha256Info.end());
  block.insert(block.end(), digest.begin(), digest.end());
  ASSERT_EQ(block.size(), n.size());

  SignatureSpec forged;
  forged.rawMpis = Mpi(block);
  ParsedSignature p(pgptest::SignatureBody(rsa, kContent, forged));
  ASSERT_EQ(p.code, kPgpOk);
  const uint8_t id[8] = {};
  PgpPublicKey key;
  const uint8_t one[1] = {1};
  key.Init(kPgpKeyKindRsa, id, nullptr, 2048, n.data(), 1, one);
  EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &key), kPgpMismatch) << "exponent 1";
  // e = 2 is refused the same way (its block cannot be forged without the
  // factors, so only the answer is checked here).
  const uint8_t two[1] = {2};
  key.Init(kPgpKeyKindRsa, id, nullptr, 2048, n.data(), 2, two);
  EXPECT_EQ(p.sig.VerifyWithKey(HashOf(kContent).Get(), &key), kPgpMismatch) << "exponent 2";
}

}  // namespace
