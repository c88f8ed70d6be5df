// The ECDSA check's point arithmetic on fixed-width numbers: u1 G + u2 Q in
// one pass (Shamir's trick) over Montgomery-form field elements.
#pragma once

#include <cstdint>

#include "common/crypto/pubkey/big_integer.h"
#include "common/crypto/pubkey/ecc_curve.h"

// Finishes an ECDSA check once the hash e, r and s have been read at the
// curve's width: w = s^-1 mod n (written over s), u1 = e w, u2 = r w, then
// whether u1 G + u2 Q, a finite point, has an x coordinate equal to r modulo
// n. Returns kEcdsaValid or kEcdsaInvalid, or 0 when the inputs are not the
// ones this path is made for (r or s outside [1, n - 1], numbers of another
// width, Q without coordinates or not reduced, a curve number other than 1, 2
// or 3, or no memory for the curve tables); s is then unchanged and the
// caller takes the general path.
int32_t VerifyEcdsaCombined(int32_t curve, const BigInteger& e, const BigInteger& r, BigInteger& s,
                            const JacobianPoint& q) noexcept;

// R = u1 G + u2 Q on the curve by the same combined pass, in affine form
// (Z = 1) at the curve's width, or the point at infinity (0, 1, 0). For
// scalars below n and Q a point of the curve with Z = 1. False when the
// inputs do not suit the path (as above) or memory runs out.
bool CombinedMultiply(int32_t curve, const BigInteger& u1, const BigInteger& u2, const JacobianPoint& q,
                      JacobianPoint& out) noexcept;
