// The combined double-scalar multiplication of the ECDSA check against
// libcrypto's point arithmetic: window digits, colliding table entries and
// the point at infinity on the way, and the x coordinates at or above n.
#include "common/crypto/pubkey/ecc_verify.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/crypto/pubkey/ecc.h"
#include "tests/common/crypto/pubkey/openssl_keys.h"

namespace {

using testkeys::Bytes;

struct GroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Group = std::unique_ptr<EC_GROUP, GroupDeleter>;
using Point = std::unique_ptr<EC_POINT, PointDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct CurveCase {
  int32_t curve;
  int nid;
};
const CurveCase kCurves[] = {
    {kCurveP256, NID_X9_62_prime256v1},
    {kCurveP384, NID_secp384r1},
    {kCurveP521, NID_secp521r1},
};

ByteArray Array(const Bytes& b) {
  ByteArray a;
  EXPECT_EQ(a.Assign(static_cast<int64_t>(b.size()), b.data()), 1);
  return a;
}

BigInteger FromBn(const BIGNUM* bn, int32_t limbs) {
  BigInteger x;
  EXPECT_TRUE(x.SetLimbCount(static_cast<uint32_t>(limbs)));
  x.SetZero();
  Bytes bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  if (!bytes.empty()) {
    EXPECT_TRUE(x.ImportBigEndian(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  return x;
}

// An affine OpenSSL point as a JacobianPoint with Z = 1 at the curve's width.
JacobianPoint FromPoint(const EC_GROUP* group, const EC_POINT* p, int32_t limbs, BN_CTX* ctx) {
  Bn x(BN_new()), y(BN_new());
  EXPECT_EQ(EC_POINT_get_affine_coordinates(group, p, x.get(), y.get(), ctx), 1);
  JacobianPoint out;
  out.X = FromBn(x.get(), limbs);
  out.Y = FromBn(y.get(), limbs);
  EXPECT_TRUE(out.Z.SetLimbCount(static_cast<uint32_t>(limbs)));
  out.Z.SetSmall(1);
  return out;
}

// kG for a small signed k.
Point Multiple(const EC_GROUP* group, long k, BN_CTX* ctx) {
  Point p(EC_POINT_new(group));
  Bn scalar(BN_new());
  BN_set_word(scalar.get(), static_cast<BN_ULONG>(k < 0 ? -k : k));
  EXPECT_EQ(EC_POINT_mul(group, p.get(), scalar.get(), nullptr, nullptr, ctx), 1);
  if (k < 0) {
    EXPECT_EQ(EC_POINT_invert(group, p.get(), ctx), 1);
  }
  return p;
}

TEST(EccCombined, EqualsOpenSslForEveryKindOfScalarAndPoint) {
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  std::mt19937_64 rng(29);
  for (const CurveCase& c : kCurves) {
    Group group(EC_GROUP_new_by_curve_name(c.nid));
    CurveParameters params;
    ASSERT_TRUE(LoadCurveParameters(c.curve, params));
    const int32_t limbs = params.fieldLimbs;
    const BIGNUM* order = EC_GROUP_get0_order(group.get());

    // Q: a random point, and small multiples of G, whose sums with the
    // multiples of G in the tables meet equal points (the addition doubles)
    // and opposite ones (infinity on the way).
    std::vector<std::pair<std::string, Point>> points;
    {
      Point random(EC_POINT_new(group.get()));
      Bn k(BN_new());
      BN_rand_range(k.get(), order);
      EC_POINT_mul(group.get(), random.get(), k.get(), nullptr, nullptr, ctx.get());
      points.emplace_back("random Q", std::move(random));
    }
    for (long k : {1L, -1L, 2L, 3L, -3L}) {
      points.emplace_back("Q = " + std::to_string(k) + "G", Multiple(group.get(), k, ctx.get()));
    }

    // Scalars: zero to three, bit lengths at and beside limb boundaries, n -
    // 1 (long runs of ones become large digits), and random ones.
    std::vector<Bn> scalars;
    for (unsigned long v : {0UL, 1UL, 2UL, 3UL}) {
      scalars.emplace_back(BN_new());
      BN_set_word(scalars.back().get(), v);
    }
    for (int bits : {63, 64, 65, 128, 129}) {
      scalars.emplace_back(BN_new());
      BN_zero(scalars.back().get());
      BN_set_bit(scalars.back().get(), bits - 1);
      BN_add_word(scalars.back().get(), 5);
    }
    scalars.emplace_back(BN_dup(order));
    BN_sub_word(scalars.back().get(), 1);
    for (int i = 0; i < 3; ++i) {
      scalars.emplace_back(BN_new());
      BN_rand_range(scalars.back().get(), order);
    }

    for (const auto& [name, q] : points) {
      const JacobianPoint Q = FromPoint(group.get(), q.get(), limbs, ctx.get());
      for (size_t i = 0; i < scalars.size(); ++i) {
        // Each u1 against a u2 that walks the list, plus u2 = n - u1 with Q =
        // G, whose sum is infinity at the very end.
        const size_t j = (i * 7 + 3) % scalars.size();
        std::vector<std::pair<const BIGNUM*, Bn>> pairs;
        pairs.emplace_back(scalars[i].get(), Bn(BN_dup(scalars[j].get())));
        Bn opposite(BN_new());
        BN_mod_sub(opposite.get(), order, scalars[i].get(), order, ctx.get());
        pairs.emplace_back(scalars[i].get(), std::move(opposite));
        for (const auto& [u1, u2] : pairs) {
          Point expected(EC_POINT_new(group.get()));
          ASSERT_EQ(EC_POINT_mul(group.get(), expected.get(), u1, q.get(), u2.get(), ctx.get()), 1);
          JacobianPoint out;
          ASSERT_TRUE(CombinedMultiply(c.curve, FromBn(u1, limbs), FromBn(u2.get(), limbs), Q, out)) << name;
          const std::string where = name + " u1 #" + std::to_string(i);
          if (EC_POINT_is_at_infinity(group.get(), expected.get()) == 1) {
            EXPECT_TRUE(out.Z.IsZero()) << where;
            EXPECT_TRUE(out.X.IsZero() && out.Y.IsOne()) << where;
            continue;
          }
          const JacobianPoint want = FromPoint(group.get(), expected.get(), limbs, ctx.get());
          EXPECT_TRUE(out.Z.IsOne()) << where;
          EXPECT_TRUE(out.X.Equals(want.X)) << where;
          EXPECT_TRUE(out.Y.Equals(want.Y)) << where;
        }
      }
    }
  }
}

// x mod n = r also holds when x = r + n, which only points with x in [n, p)
// have. None comes out of a real signature by chance, so one is made: R with
// such an x, then the key Q that makes u1 G + u2 Q = R for a chosen e and s.
TEST(EccCombined, AnXCoordinateAboveTheOrderMatchesItsRemainder) {
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Bn p(BN_new()), a(BN_new()), b(BN_new());
  ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()), 1);
  const BIGNUM* n = EC_GROUP_get0_order(group.get());

  // The first x = n + t whose right-hand side is a square.
  Point R(EC_POINT_new(group.get()));
  Bn x(BN_dup(n)), t(BN_new());
  for (;;) {
    BN_add_word(x.get(), 1);
    if (EC_POINT_set_compressed_coordinates(group.get(), R.get(), x.get(), 0, ctx.get()) == 1) break;
  }
  BN_sub(t.get(), x.get(), n);  // r, small

  const Bytes digest = testkeys::Digest(EVP_sha256(), "x above n");
  Bn e(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr)), s(BN_new());
  BN_set_word(s.get(), 12345);
  Bn w(BN_mod_inverse(nullptr, s.get(), n, ctx.get())), u1(BN_new()), u2(BN_new()), u2inverse(nullptr);
  BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get());
  BN_mod_mul(u2.get(), t.get(), w.get(), n, ctx.get());
  u2inverse.reset(BN_mod_inverse(nullptr, u2.get(), n, ctx.get()));
  // Q = u2^-1 (R - u1 G).
  Bn minusU1(BN_new());
  BN_mod_sub(minusU1.get(), n, u1.get(), n, ctx.get());
  Bn one(BN_new());
  BN_one(one.get());
  Point T(EC_POINT_new(group.get())), Q(EC_POINT_new(group.get()));
  ASSERT_EQ(EC_POINT_mul(group.get(), T.get(), minusU1.get(), R.get(), one.get(), ctx.get()), 1);
  ASSERT_EQ(EC_POINT_mul(group.get(), Q.get(), nullptr, T.get(), u2inverse.get(), ctx.get()), 1);

  Bytes point(65);
  ASSERT_EQ(EC_POINT_point2oct(group.get(), Q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                               ctx.get()),
            65u);
  CountedPtr<ECCDSA> key = ECCDSA::Create(kCurveP256);
  ASSERT_TRUE(key->ImportPublicKey(Array(point)));
  // Tag, one length byte, body. Built by push_back: GCC 12 misreads a range
  // insert after a two-byte start as out of bounds.
  auto tagged = [](uint8_t tag, const Bytes& body) {
    Bytes out;
    out.reserve(body.size() + 2);
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(body.size()));
    for (const uint8_t byte : body) out.push_back(byte);
    return out;
  };
  auto derInteger = [&](const BIGNUM* v) {
    Bytes bytes(static_cast<size_t>(BN_num_bytes(v)) + 1);  // a leading zero keeps it positive
    BN_bn2bin(v, bytes.data() + 1);
    return tagged(0x02, bytes);
  };
  auto signature = [&](const BIGNUM* r) {
    Bytes body = derInteger(r), second = derInteger(s.get());
    body.insert(body.end(), second.begin(), second.end());
    return tagged(0x30, body);
  };
  EXPECT_EQ(key->VerifySignature(Array(digest), Array(signature(t.get()))), kEcdsaValid);
  Bn other(BN_dup(t.get()));
  BN_add_word(other.get(), 1);
  EXPECT_EQ(key->VerifySignature(Array(digest), Array(signature(other.get()))), kEcdsaInvalid);
}

// Inputs that the fixed-width path is not made for are left to the general
// one: the answer is 0 and s is untouched.
TEST(EccCombined, LeavesOtherInputsToTheGeneralPath) {
  CurveParameters params;
  ASSERT_TRUE(LoadCurveParameters(kCurveP256, params));
  const uint32_t w = static_cast<uint32_t>(params.fieldLimbs);
  BigInteger e, one, zero, n, narrow, s;
  ASSERT_TRUE(e.SetLimbCount(w) && one.SetLimbCount(w) && zero.SetLimbCount(w) && narrow.SetLimbCount(4));
  e.SetSmall(77);
  one.SetSmall(1);
  zero.SetZero();
  narrow.SetSmall(1);
  ASSERT_TRUE(n.Assign(params.n));
  struct Case {
    const char* what;
    const BigInteger* r;
    const BigInteger* s;
    int32_t curve;
  };
  const Case cases[] = {
      {"r = 0", &zero, &one, kCurveP256},       {"r = n", &n, &one, kCurveP256},
      {"s = 0", &one, &zero, kCurveP256},       {"s = n", &one, &n, kCurveP256},
      {"r of 4 limbs", &narrow, &one, kCurveP256}, {"curve 4", &one, &one, 4},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.Assign(*c.s));
    EXPECT_EQ(VerifyEcdsaCombined(c.curve, e, *c.r, s, params.G), 0) << c.what;
    EXPECT_TRUE(s.Equals(*c.s)) << c.what;
  }
  JacobianPoint empty;
  ASSERT_TRUE(s.Assign(one));
  EXPECT_EQ(VerifyEcdsaCombined(kCurveP256, e, one, s, empty), 0);
  JacobianPoint notReduced;
  ASSERT_TRUE(notReduced.X.Assign(params.p) && notReduced.Y.Assign(params.G.Y) && notReduced.Z.Assign(params.G.Z));
  EXPECT_EQ(VerifyEcdsaCombined(kCurveP256, e, one, s, notReduced), 0);
  // With proper inputs it answers, and w = s^-1 is written over s.
  EXPECT_EQ(VerifyEcdsaCombined(kCurveP256, e, one, s, params.G), kEcdsaInvalid);
  EXPECT_TRUE(s.IsOne());
}

}  // namespace
