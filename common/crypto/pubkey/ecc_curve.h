// Curves P-256, P-384 and P-521: curve numbers, ECDSA result codes, Jacobian points and the domain parameters.
#pragma once

#include <cstdint>

#include "common/crypto/pubkey/big_integer.h"

// Curve numbers.
enum : int32_t {
  kCurveP256 = 1,
  kCurveP384 = 2,
  kCurveP521 = 3,
};

// ECDSA verification codes.
enum : int32_t {
  kEcdsaValid = 1,
  kEcdsaUnreadable = 2,  // the hash or an integer could not be read
  kEcdsaMalformed = 3,   // not two DER integers, or r or s out of range
  kEcdsaInvalid = 4,     // the key is unusable or the signature does not verify
};

// A point (X / Z^2, Y / Z^3); Z = 0 is the point at infinity.
struct JacobianPoint {
  BigInteger X, Y, Z;
};

// Domain parameters of one curve. Every number has `fieldLimbs` limbs: one
// limb (P-521: 55 bits) more than the field needs, so that the sign of a
// difference of reduced values shows in the top bit.
struct CurveParameters {
  int32_t fieldBytes = 0;
  int32_t fieldLimbs = 0;
  BigInteger a, b;
  BigInteger p;
  JacobianPoint G;
  BigInteger n;
};

// Loads curve 1, 2 or 3; false for any other number or when memory runs out.
bool LoadCurveParameters(int32_t curve, CurveParameters& out) noexcept;
// The field prime of curve 1, 2 or 3 at the curve's width.
bool GetCurvePrime(int32_t curve, BigInteger& out) noexcept;
