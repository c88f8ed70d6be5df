// Elliptic-curve arithmetic and ECDSA checks against keys and signatures made by libcrypto.
#include "common/crypto/pubkey/ecc.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>

#include "common/crypto/hash/hash_algorithm.h"
#include "common/crypto/pubkey/rsa.h"
#include "tests/common/crypto/pubkey/openssl_keys.h"

namespace {

using testkeys::Bytes;

// An empty input never reaches Assign, so the result is a default ByteArray. The tests use this
// for the "nothing" inputs.
ByteArray Array(const Bytes& b) {
  ByteArray a;
  if (!b.empty()) {
    EXPECT_EQ(a.Assign(static_cast<int64_t>(b.size()), b.data()), 1);
  }
  return a;
}

// Pairs a curve id with its OpenSSL group name and with the hash that matches the curve's size.
struct CurveCase {
  int32_t curve;
  const char* group;
  const EVP_MD* (*md)();
};

const CurveCase kCases[] = {
    {kCurveP256, "P-256", EVP_sha256},
    {kCurveP384, "P-384", EVP_sha384},
    {kCurveP521, "P-521", EVP_sha512},
};

// Writes the low n bytes of x in big-endian order: zero-padded at the front when x has fewer
// bytes, cut to n when it has more. Like ToBn, it reads the limb memory low byte first.
Bytes ToBytes(const BigInteger& x, size_t n) {
  Bytes out(n);
  const Bytes le(reinterpret_cast<const uint8_t*>(x.GetLimbs()),
                 reinterpret_cast<const uint8_t*>(x.GetLimbs()) + x.GetByteCount());
  for (size_t i = 0; i < n && i < le.size(); ++i) out[n - 1 - i] = le[i];
  return out;
}

// Unlike the BigInteger test helper, this version imports even an empty string and does not check
// the width afterwards.
BigInteger Number(const Bytes& bytes, int32_t limbs) {
  BigInteger x;
  EXPECT_TRUE(x.SetLimbCount(static_cast<uint32_t>(limbs)));
  x.SetZero();
  EXPECT_TRUE(x.ImportBigEndian(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return x;
}

// DER SEQUENCE of INTEGERs with the given contents.
Bytes Sequence(const std::vector<Bytes>& integers) {
  Bytes body;
  for (const Bytes& i : integers) {
    // Each INTEGER gets tag 0x02 and a one-byte short-form length, so each content must be under
    // 128 bytes.
    body.push_back(0x02);
    body.push_back(static_cast<uint8_t>(i.size()));
    body.insert(body.end(), i.begin(), i.end());
  }
  Bytes out = {0x30};
  // A body of 128 bytes or more uses the long form 0x81 followed by a single length byte, which
  // covers lengths up to 255.
  if (body.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Ecc, CurveParametersMatchOpenSsl) {
  for (const CurveCase& c : kCases) {
    CurveParameters params;
    ASSERT_TRUE(LoadCurveParameters(c.curve, params));
    testkeys::Pkey key = testkeys::MakeEc(c.group);
    ASSERT_TRUE(key);
    const size_t fb = static_cast<size_t>(params.fieldBytes);
    // OpenSSL returns parameters without leading zeros. Padding them to fieldBytes lines them up
    // with ToBytes.
    auto padded = [fb](Bytes b) {
      b.insert(b.begin(), fb - b.size(), 0);
      return b;
    };
    EXPECT_EQ(ToBytes(params.p, fb), padded(testkeys::BnParam(key.get(), "p")));
    EXPECT_EQ(ToBytes(params.a, fb), padded(testkeys::BnParam(key.get(), "a")));
    EXPECT_EQ(ToBytes(params.b, fb), padded(testkeys::BnParam(key.get(), "b")));
    EXPECT_EQ(ToBytes(params.n, fb), padded(testkeys::BnParam(key.get(), "order")));
    // The field prime is recognised as its curve, while the group order n gives 0.
    EXPECT_EQ(ModularArithmetic::IdentifyPrime(params.p), c.curve);
    EXPECT_EQ(ModularArithmetic::IdentifyPrime(params.n), 0);
    WeierstrassJacobian curve(&params);
    EXPECT_TRUE(curve.IsOnCurve(params.G));
  }
  CurveParameters none;
  // Curve ids 0 and 4 are unknown.
  EXPECT_FALSE(LoadCurveParameters(0, none));
  EXPECT_FALSE(LoadCurveParameters(4, none));
}

TEST(Ecc, FastReductionsEqualTheGenericPath) {
  std::mt19937_64 rng(256);
  for (const CurveCase& c : kCases) {
    CurveParameters params;
    ASSERT_TRUE(LoadCurveParameters(c.curve, params));
    // Both use p, but generic is set to kind 0, the kind an unrecognised prime gets. Its results
    // are the reference for the curve-specific reduction.
    ModularArithmetic fast(&params.p), generic(&params.p);
    ASSERT_EQ(fast.GetPrimeKind(), c.curve);
    generic.SetPrimeKind(0);
    const size_t fb = static_cast<size_t>(params.fieldBytes);
    BigInteger pm1;
    ASSERT_TRUE(pm1.Assign(params.p));
    // p is odd, so decrementing limb 0 gives p - 1 without a borrow.
    pm1.GetLimbs()[0] -= 1;
    std::vector<std::pair<Bytes, Bytes>> operands;
    // (p - 1)^2 is the largest product of two reduced operands.
    operands.push_back({ToBytes(pm1, fb), ToBytes(pm1, fb)});  // (p - 1)^2
    operands.push_back({Bytes(fb, 0), ToBytes(pm1, fb)});
    Bytes one(fb, 0);
    one.back() = 1;
    operands.push_back({one, ToBytes(pm1, fb)});
    for (int i = 0; i < 300; ++i) {
      Bytes a(fb), b(fb);
      for (auto& x : a) x = static_cast<uint8_t>(rng());
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      // Every third pair gets a high half of 0xFF bytes, which tests large values (reduced below).
      if (i % 3 == 0) std::fill(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(fb / 2), 0xFF);
      operands.push_back({a, b});
    }
    BigInteger q, r1, r2;
    for (auto& [ab, bb] : operands) {
      BigInteger a = Number(ab, params.fieldLimbs), b = Number(bb, params.fieldLimbs);
      // Mod may write its remainder into its own input, which brings each operand below p.
      ASSERT_TRUE(BigInteger::Mod(q, a, a, params.p));  // reduced operands
      ASSERT_TRUE(BigInteger::Mod(q, b, b, params.p));
      ASSERT_TRUE(fast.Multiply(r1, a, b));
      ASSERT_TRUE(generic.Multiply(r2, a, b));
      EXPECT_TRUE(r1.Equals(r2)) << c.group;
      ASSERT_TRUE(fast.Multiply(r1, a, a));
      ASSERT_TRUE(generic.Multiply(r2, a, a));
      EXPECT_TRUE(r1.Equals(r2)) << c.group;
    }
    // 1 - 2 is p - 1; a negative constant is taken modulo p.
    BigInteger small1 = Number(one, params.fieldLimbs), two;
    ASSERT_TRUE(fast.Add(two, small1, small1));
    ASSERT_TRUE(fast.Subtract(r1, small1, two));
    EXPECT_TRUE(r1.Equals(pm1));
    // Multiplying 1 by the constant -1 gives p - 1.
    ASSERT_TRUE(fast.MultiplySmall(r1, small1, -1));
    EXPECT_TRUE(r1.Equals(pm1));
    // (p - 1) + 1 wraps to 0 modulo p.
    ASSERT_TRUE(fast.Add(r1, pm1, small1));
    EXPECT_TRUE(r1.IsZero());
    // A width mismatch sticks.
    BigInteger narrow;
    ASSERT_TRUE(narrow.SetLimbCount(1));
    narrow.SetSmall(1);
    // After a 1-limb operand is refused, even a valid Add fails and IsOk reports false.
    EXPECT_FALSE(fast.Multiply(r1, narrow, small1));
    EXPECT_FALSE(fast.Add(r1, small1, small1));
    EXPECT_FALSE(fast.IsOk());
  }
}

TEST(Ecc, PointArithmetic) {
  for (const CurveCase& c : kCases) {
    CurveParameters params;
    ASSERT_TRUE(LoadCurveParameters(c.curve, params));
    WeierstrassJacobian curve(&params);
    JacobianPoint G, twoG, viaAdd, minusG, sum, r;
    ASSERT_TRUE(curve.CopyPoint(G, params.G));
    ASSERT_TRUE(curve.CopyPoint(twoG, G));
    ASSERT_TRUE(curve.Double(twoG));
    ASSERT_TRUE(curve.CopyPoint(viaAdd, G));
    // Adding a point to itself must give the same point as Double.
    ASSERT_TRUE(curve.Add(viaAdd, G));  // P + P doubles
    // Compare gives 1 when two points are the same point, here reached by two different paths.
    EXPECT_EQ(curve.Compare(viaAdd, twoG), 1);
    EXPECT_TRUE(curve.IsOnCurve(twoG));

    // P + (-P) is the point at infinity, written (0, 1, 0).
    ASSERT_TRUE(curve.CopyPoint(minusG, G));
    ModularArithmetic mod(&params.p);
    ASSERT_TRUE(mod.Negate(minusG.Y, G.Y));
    // Compare gives 2 for a point and its negative.
    EXPECT_EQ(curve.Compare(G, minusG), 2);
    ASSERT_TRUE(curve.CopyPoint(sum, G));
    ASSERT_TRUE(curve.Add(sum, minusG));
    EXPECT_TRUE(WeierstrassJacobian::IsInfinity(sum));
    EXPECT_TRUE(sum.X.IsZero());
    EXPECT_TRUE(sum.Y.IsOne());

    // n G is infinity; 1 G is G; 0 G is infinity; 3 G = 2G + G.
    ASSERT_TRUE(curve.Multiply(r, G, params.n));
    EXPECT_TRUE(WeierstrassJacobian::IsInfinity(r));
    BigInteger k;
    // Scalars have the field's width.
    ASSERT_TRUE(k.SetLimbCount(static_cast<uint32_t>(params.fieldLimbs)));
    k.SetSmall(1);
    ASSERT_TRUE(curve.Multiply(r, G, k));
    EXPECT_EQ(curve.Compare(r, G), 1);
    k.SetSmall(0);
    ASSERT_TRUE(curve.Multiply(r, G, k));
    EXPECT_TRUE(WeierstrassJacobian::IsInfinity(r));
    k.SetSmall(3);
    ASSERT_TRUE(curve.Multiply(r, G, k));
    // twoG + G now holds 3G.
    ASSERT_TRUE(curve.Add(twoG, G));
    EXPECT_EQ(curve.Compare(r, twoG), 1);
    JacobianPoint affine;
    // The affine copy has Z = 1 and still compares as the same point.
    ASSERT_TRUE(curve.ToAffine(affine, r));
    EXPECT_TRUE(affine.Z.IsOne());
    EXPECT_EQ(curve.Compare(affine, r), 1);
    // A scalar with its top bit set and a point at infinity are refused.
    k.Negate();
    EXPECT_FALSE(curve.Multiply(r, G, k));
    EXPECT_FALSE(curve.Multiply(r, sum, params.n));
  }
}

TEST(Ecc, ScalarMultiplesEqualOpenSslPublicKeys) {
  for (const CurveCase& c : kCases) {
    for (int round = 0; round < 3; ++round) {
      testkeys::Pkey key = testkeys::MakeEc(c.group);
      ASSERT_TRUE(key);
      CurveParameters params;
      ASSERT_TRUE(LoadCurveParameters(c.curve, params));
      WeierstrassJacobian curve(&params);
      JacobianPoint Q, affine;
      // The private scalar times G must give the key's public point.
      ASSERT_TRUE(curve.Multiply(Q, params.G, Number(testkeys::BnParam(key.get(), "priv"), params.fieldLimbs)));
      ASSERT_TRUE(curve.ToAffine(affine, Q));
      const size_t fb = static_cast<size_t>(params.fieldBytes);
      // 0x04 starts the uncompressed form, followed by X and then Y, each fieldBytes long.
      Bytes point = {0x04};
      const Bytes x = ToBytes(affine.X, fb), y = ToBytes(affine.Y, fb);
      point.insert(point.end(), x.begin(), x.end());
      point.insert(point.end(), y.begin(), y.end());
      EXPECT_EQ(point, testkeys::EcPoint(key.get())) << c.group;
    }
  }
}

TEST(Ecc, VerifiesSignaturesMadeByOpenSsl) {
  for (const CurveCase& c : kCases) {
    testkeys::Pkey key = testkeys::MakeEc(c.group);
    ASSERT_TRUE(key);
    CountedPtr<ECCDSA> ecc = ECCDSA::Create(c.curve);
    ASSERT_TRUE(ecc->ImportPublicKey(Array(testkeys::EcPoint(key.get()))));
    for (int i = 0; i < 8; ++i) {
      const Bytes digest = testkeys::Digest(c.md(), "certificate " + std::to_string(i));
      const Bytes signature = testkeys::SignDigest(key.get(), nullptr, digest);
      ASSERT_FALSE(signature.empty());
      EXPECT_EQ(ecc->VerifySignature(Array(digest), Array(signature)), kEcdsaValid) << c.group << i;
      Bytes other = digest;
      // Flipping one digest bit must turn a valid signature invalid.
      other[0] ^= 1;
      EXPECT_EQ(ecc->VerifySignature(Array(other), Array(signature)), kEcdsaInvalid) << c.group;
      Bytes bad = signature;
      bad[bad.size() - 1] ^= 0x10;
      const int32_t code = ecc->VerifySignature(Array(digest), Array(bad));
      // Either code is accepted for a signature whose last byte has changed.
      EXPECT_TRUE(code == kEcdsaInvalid || code == kEcdsaMalformed) << c.group;
    }
  }
}

TEST(Ecc, LongDigestsAreCutToTheFieldLength) {
  testkeys::Pkey key = testkeys::MakeEc("P-256");
  CountedPtr<ECCDSA> ecc = ECCDSA::Create(kCurveP256);
  ASSERT_TRUE(ecc->ImportPublicKey(Array(testkeys::EcPoint(key.get()))));
  // A 64-byte SHA-512 digest on P-256 is cut to its first 32 bytes, so the first half alone
  // verifies too.
  const Bytes digest = testkeys::Digest(EVP_sha512(), "list");
  const Bytes signature = testkeys::SignDigest(key.get(), nullptr, digest);
  EXPECT_EQ(ecc->VerifySignature(Array(digest), Array(signature)), kEcdsaValid);
  const Bytes first(digest.begin(), digest.begin() + 32);
  EXPECT_EQ(ecc->VerifySignature(Array(first), Array(signature)), kEcdsaValid);
  Bytes changedTail = digest;
  changedTail[40] ^= 0xFF;  // beyond the first 32 bytes: not used
  EXPECT_EQ(ecc->VerifySignature(Array(changedTail), Array(signature)), kEcdsaValid);
  // An empty digest gives kEcdsaUnreadable.
  EXPECT_EQ(ecc->VerifySignature(ByteArray(), Array(signature)), kEcdsaUnreadable);
}

TEST(Ecc, MalformedSignatures) {
  testkeys::Pkey key = testkeys::MakeEc("P-256");
  CountedPtr<ECCDSA> ecc = ECCDSA::Create(kCurveP256);
  ASSERT_TRUE(ecc->ImportPublicKey(Array(testkeys::EcPoint(key.get()))));
  const Bytes digest = testkeys::Digest(EVP_sha256(), "m");
  const Bytes one = {0x01};
  // n in 33 bytes: the leading zero keeps the INTEGER positive.
  const Bytes nWithZero = ToBytes(ecc->GetCurve().n, 33);
  struct Case {
    Bytes signature;
    int32_t code;
  };
  const Case cases[] = {
      {Sequence({{0x00}, one}), kEcdsaMalformed},              // r = 0
      {Sequence({one, {0x00}}), kEcdsaMalformed},              // s = 0
      {Sequence({nWithZero, one}), kEcdsaMalformed},           // r = n
      {Sequence({one, nWithZero}), kEcdsaMalformed},           // s = n
      {Sequence({one, one, one}), kEcdsaMalformed},            // three elements
      {Sequence({one}), kEcdsaMalformed},                      // one element
      {{0x02, 0x01, 0x01}, kEcdsaMalformed},                   // a bare INTEGER
      {{0x30, 0x06, 0x02, 0x01, 0x01, 0x02}, kEcdsaMalformed}, // cut short
      {{}, kEcdsaMalformed},                                   // nothing
      {Sequence({{}, one}), kEcdsaUnreadable},                 // empty INTEGER
      {Sequence({Bytes(40, 0x01), one}), kEcdsaMalformed},     // wider than the curve's numbers
      {Sequence({{0x80, 0x01}, one}), kEcdsaInvalid},          // in range, wrong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ecc->VerifySignature(Array(digest), Array(c.signature)), c.code)
        << ::testing::PrintToString(c.signature);
  }
}

TEST(Ecc, PublicKeyImportRules) {
  testkeys::Pkey key = testkeys::MakeEc("P-256");
  const Bytes point = testkeys::EcPoint(key.get());
  // 65 bytes are one prefix byte plus two 32-byte coordinates.
  ASSERT_EQ(point.size(), 65u);
  const Bytes digest = testkeys::Digest(EVP_sha256(), "k");
  const Bytes signature = testkeys::SignDigest(key.get(), nullptr, digest);

  CurveParameters params;
  ASSERT_TRUE(LoadCurveParameters(kCurveP256, params));
  const Bytes p = ToBytes(params.p, 32);
  Bytes compressed(point.begin(), point.begin() + 33);
  // Prefix 0x02 or 0x03 according to the parity of Y gives the compressed form, which is refused.
  compressed[0] = static_cast<uint8_t>(0x02 + (point.back() & 1));
  // Byte by byte: GCC 12 cannot tell from the size checked above that the
  // copies are long enough, and warns of a range fill or copy into them.
  Bytes xZero = point;
  for (size_t i = 1; i < 33; ++i) xZero[i] = 0;
  Bytes yIsP = point;
  for (size_t i = 0; i < p.size(); ++i) yIsP[33 + i] = p[i];
  Bytes wrongPrefix = point;
  wrongPrefix[0] = 0x06;
  const Bytes refused[] = {
      compressed,                                   // compressed form
      Bytes(point.begin() + 1, point.end()),        // 64 bytes without the prefix
      xZero,                                        // X = 0
      yIsP,                                         // Y = p
      wrongPrefix,                                  // hybrid form
      {},                                           // nothing
      Bytes(point.begin(), point.end() - 1),        // one byte short
  };
  for (const Bytes& bad : refused) {
    // Each bad key goes to a new object, so that one refusal does not affect the next.
    CountedPtr<ECCDSA> ecc = ECCDSA::Create(kCurveP256);
    EXPECT_FALSE(ecc->ImportPublicKey(Array(bad))) << ::testing::PrintToString(bad);
    EXPECT_FALSE(ecc->IsValid());
    // A refused key stays unusable, even for a good point afterwards.
    EXPECT_FALSE(ecc->ImportPublicKey(Array(point)));
    EXPECT_EQ(ecc->VerifySignature(Array(digest), Array(signature)), kEcdsaInvalid);
  }

  // Unknown curves and keys without a public point answer 4.
  for (int32_t curve : {0, 4}) {
    CountedPtr<ECCDSA> ecc = ECCDSA::Create(curve);
    EXPECT_FALSE(ecc->IsValid());
    EXPECT_EQ(ecc->VerifySignature(Array(digest), Array(signature)), kEcdsaInvalid);
  }
  CountedPtr<ECCDSA> empty = ECCDSA::Create(kCurveP256);
  EXPECT_EQ(empty->VerifySignature(Array(digest), Array(signature)), kEcdsaInvalid);
  // With no key the size is 0. Even so, 521 is a legal size and 512 is not.
  EXPECT_EQ(empty->GetKeySize(), 0);
  EXPECT_TRUE(empty->IsLegalKeySize(521));
  EXPECT_FALSE(empty->IsLegalKeySize(512));
}

TEST(Ecc, VerifiersAcceptOnlyKeysOfTheirKind) {
  testkeys::Pkey ecKey = testkeys::MakeEc("P-256");
  CountedPtr<ECCDSA> ecc = ECCDSA::Create(kCurveP256);
  ASSERT_TRUE(ecc->ImportPublicKey(Array(testkeys::EcPoint(ecKey.get()))));
  testkeys::Pkey rsaKey = testkeys::MakeRsa(1024);
  CountedPtr<RSAImpl> rsa = RSAImpl::Create();
  const Bytes n = testkeys::BnParam(rsaKey.get(), "n");
  // The key size in bits is taken from the byte length of the modulus n.
  ASSERT_TRUE(rsa->AllocateKey(static_cast<int32_t>(8 * n.size())));
  const ByteArray params[2] = {Array(n), Array(testkeys::BnParam(rsaKey.get(), "e"))};
  ASSERT_TRUE(rsa->ImportParameters(params));

  const Bytes digest = testkeys::Digest(EVP_sha256(), "both");
  const Bytes rsaSignature = testkeys::SignDigest(rsaKey.get(), EVP_sha256(), digest);
  const Bytes ecSignature = testkeys::SignDigest(ecKey.get(), nullptr, digest);

  // An RSA verifier made with an elliptic-curve key has no key.
  RSAPKCS1SignatureDeformatter fromEc{CountedPtr<AsymmetricAlgorithm>(ecc)};
  EXPECT_TRUE(fromEc.GetKey().IsEmpty());
  fromEc.SetHashAlgorithm(kHashIdSha256);
  EXPECT_FALSE(fromEc.VerifySignature(Array(digest), Array(rsaSignature)));

  RSAPKCS1SignatureDeformatter rsaVerifier{CountedPtr<AsymmetricAlgorithm>(rsa)};
  // No hash id yet.
  EXPECT_FALSE(rsaVerifier.VerifySignature(Array(digest), Array(rsaSignature)));
  // The elliptic-curve key is ignored, so the RSA key stays in place.
  rsaVerifier.SetKey(CountedPtr<AsymmetricAlgorithm>(ecc));  // ignored
  EXPECT_EQ(rsaVerifier.GetKey().Get(), static_cast<AsymmetricAlgorithm*>(rsa.Get()));
  // The hash object gives the id and the digest.
  CountedPtr<IHashAlgorithm> sha256 = CreateHashAlgorithm(kHashIdSha256);
  // Hashes the same four bytes that produced digest.
  sha256->ComputeHash(reinterpret_cast<const uint8_t*>("both"), 0, 4);
  EXPECT_TRUE(rsaVerifier.VerifySignature(sha256.Get(), Array(rsaSignature)));
  // Verifying with a hash object also sets the verifier's hash id.
  EXPECT_EQ(rsaVerifier.GetHashAlgorithm(), kHashIdSha256);
  EXPECT_TRUE(rsaVerifier.VerifySignature(Array(digest), Array(rsaSignature)));
  // A null hash object and an empty digest are both refused.
  EXPECT_FALSE(rsaVerifier.VerifySignature(static_cast<IHashAlgorithm*>(nullptr), Array(rsaSignature)));
  EXPECT_FALSE(rsaVerifier.VerifySignature(ByteArray(), Array(rsaSignature)));

  ECCSignatureDeformatter ecVerifier(ecc);
  EXPECT_TRUE(ecVerifier.VerifySignature(Array(digest), Array(ecSignature)));
  EXPECT_TRUE(ecVerifier.VerifySignature(sha256.Get(), Array(ecSignature)));
  EXPECT_FALSE(ecVerifier.VerifySignature(Array(digest), Array(rsaSignature)));
  ecVerifier.SetKey(CountedPtr<AsymmetricAlgorithm>(rsa));  // ignored
  EXPECT_TRUE(ecVerifier.VerifySignature(Array(digest), Array(ecSignature)));
  // A verifier with no key refuses every signature.
  ECCSignatureDeformatter none{CountedPtr<ECCDSA>()};
  EXPECT_FALSE(none.VerifySignature(Array(digest), Array(ecSignature)));
  // RSA checks refuse an elliptic-curve key.
  EXPECT_FALSE(RsaPkcs1Verify(ecc.Get(), sha256.Get(), Array(digest), Array(rsaSignature)));
}

}  // namespace
