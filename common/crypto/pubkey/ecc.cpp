// NIST prime curves: modular arithmetic with fast reductions, Jacobian points and ECDSA verification.
#include "common/crypto/pubkey/ecc.h"

#include <cstring>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/pubkey/ecc_verify.h"

namespace {

// 32-bit word i of a number (0 beyond its limbs).
inline int64_t Word(const BigInteger& x, int i) {
  // Word i lives in limb i / 2, low half for even i and high half for odd i: i = 3 reads the top
  // 32 bits of limb 1. Words past the number's width read as 0, so a shorter product still feeds
  // every term.
  const uint32_t limb = static_cast<uint32_t>(i / 2);
  if (limb >= x.GetLimbCount()) return 0;
  return static_cast<int64_t>((x.GetLimbs()[limb] >> (32 * (i % 2))) & 0xFFFFFFFFu);
}

// One term of a NIST fast reduction: coefficient and the source word for each
// output word (least significant first; -1 for a zero word).
struct ReductionTerm {
  // Multiplies every source word of the term; the P-384 table uses 1, 2 and -1.
  int coefficient;
  // Indices into the 32-bit words of the double-width product, so each entry is -1 or below 24.
  int8_t words[12];
};

// P-384: r = s1 + 2 s2 + s3 + s4 + s5 + s6 + s7 - d1 - d2 - d3 (D.2.4).
const ReductionTerm kP384Terms[] = {
    {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {2, {-1, -1, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1}},
    {1, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
    {1, {21, 22, 23, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
    {1, {-1, 23, -1, 20, 12, 13, 14, 15, 16, 17, 18, 19}},
    {1, {-1, -1, -1, -1, 20, 21, 22, 23, -1, -1, -1, -1}},
    {1, {20, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1, -1}},
    {-1, {23, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
    {-1, {-1, 20, 21, 22, 23, -1, -1, -1, -1, -1, -1, -1}},
    {-1, {-1, -1, -1, 23, 23, -1, -1, -1, -1, -1, -1, -1}},
};

// Sums the terms word by word with a signed carry into r (words / 2 limbs
// plus the spare limb, which takes the sign-extended last carry).
template <size_t N>
void FastReduce(const BigInteger& product, const ReductionTerm (&terms)[N], int words, BigInteger& r) {
  // Holds the 2 * words input words, which limits words to 12; P-384 passes exactly 12. Each
  // output word sums at most ten terms of 32-bit values with coefficients of magnitude 2 or less,
  // plus a carry, so int64_t never overflows.
  int64_t c[24];
  for (int i = 0; i < 2 * words; ++i) c[i] = Word(product, i);
  uint64_t* out = r.GetLimbs();
  int64_t carry = 0;
  for (int j = 0; j < words; ++j) {
    int64_t acc = carry;
    for (const ReductionTerm& t : terms) {
      if (t.words[j] >= 0) acc += t.coefficient * c[t.words[j]];
    }
    const uint64_t word = static_cast<uint64_t>(acc) & 0xFFFFFFFFu;
    carry = acc >> 32;  // arithmetic shift keeps the sign
    // An even word overwrites limb j / 2 and the following odd word ORs its high half into it, so
    // the even word must always come first.
    if (j % 2 == 0) {
      out[j / 2] = word;
    } else {
      out[j / 2] |= word << 32;
    }
  }
  // Limbs above words / 2 take the sign of the last carry; limb words / 2 is then overwritten with
  // the whole carry as a two's complement value, for FinalCorrection to fold.
  for (uint32_t i = static_cast<uint32_t>(words / 2); i < r.GetLimbCount(); ++i) {
    out[i] = static_cast<uint64_t>(carry < 0 ? -1 : 0);
  }
  out[words / 2] = static_cast<uint64_t>(carry);
}

}  // namespace

// ---- ModularArithmetic ----

ModularArithmetic::ModularArithmetic(const BigInteger* modulus) noexcept
    : modulus_(modulus), primeKind_(modulus != nullptr ? IdentifyPrime(*modulus) : 0) {
  // A null modulus leaves ok_ false, so every arithmetic call fails at its first ok_ test.
  if (modulus == nullptr) ok_ = false;
}

// Tries each curve number from kCurveP256 to kCurveP521 and matches both width and value against
// its prime; 0 means no fast reduction, and Multiply falls back to BigInteger::ModMultiply.
int32_t ModularArithmetic::IdentifyPrime(const BigInteger& modulus) noexcept {
  for (int32_t curve = kCurveP256; curve <= kCurveP521; ++curve) {
    BigInteger prime;
    if (GetCurvePrime(curve, prime) && prime.GetLimbCount() == modulus.GetLimbCount() &&
        prime.Compare(modulus) == 0) {
      return curve;
    }
  }
  return 0;
}

namespace {

// x >= m over n limbs.
inline bool NotBelow(const uint64_t* x, const uint64_t* m, uint32_t n) {
  // Scans from the most significant limb and lets the first difference decide; equal values count
  // as not below, so x == m is reduced to 0.
  for (uint32_t i = n; i-- > 0;) {
    if (x[i] != m[i]) return x[i] > m[i];
  }
  return true;
}

// r = x - m over n limbs; returns the borrow.
inline uint64_t SubtractLimbs(uint64_t* r, const uint64_t* x, const uint64_t* m, uint32_t n) {
  // Works with r aliasing x or m, because each limb's inputs are read before r[i] is written.
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t xi = x[i], mi = m[i];
    const uint64_t d = xi - mi;
    // A borrow leaves the limb when x < m, or when the difference is 0 and a borrow comes in: x =
    // m = 5 with borrow 1 gives 2^64 - 1 and borrow 1.
    const uint64_t b1 = xi < mi;
    r[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  return borrow;
}

}  // namespace

// The add and subtract steps work on the raw limbs in one pass each: they run
// a dozen times per point operation.
bool ModularArithmetic::Add(BigInteger& r, const BigInteger& a, const BigInteger& b) noexcept {
  // The result takes a's width; the loop below reads n limbs of b and of the modulus as well.
  if (!ok_ || !Note(Width(a) && Width(b)) || !Note(r.SetLimbCount(a.GetLimbCount()))) return false;
  const uint32_t n = a.GetLimbCount();
  uint64_t* out = r.GetLimbs();
  const uint64_t* x = a.GetLimbs();
  const uint64_t* y = b.GetLimbs();
  const uint64_t* m = modulus_->GetLimbs();
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // x + y + carry is at most 2^65 - 1, so the 128-bit sum cannot overflow.
    const unsigned __int128 sum = static_cast<unsigned __int128>(x[i]) + y[i] + carry;
    out[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  // Two operands below p sum below 2p, which fits the width, so a carry out of the top limb means
  // an operand was out of range.
  if (!Note(carry == 0)) return false;
  // Because the sum is below 2p, one subtraction of p is enough to bring it into [0, p).
  if (NotBelow(out, m, n)) Note(SubtractLimbs(out, out, m, n) == 0);
  return ok_;
}

// Aliasing is allowed: Add reads limb i of both operands before writing limb i.
bool ModularArithmetic::AddInPlace(BigInteger& r, const BigInteger& b) noexcept { return Add(r, r, b); }

bool ModularArithmetic::Subtract(BigInteger& r, const BigInteger& a, const BigInteger& b) noexcept {
  if (!ok_ || !Note(Width(a) && Width(b)) || !Note(r.SetLimbCount(a.GetLimbCount()))) return false;
  const uint32_t n = a.GetLimbCount();
  uint64_t* out = r.GetLimbs();
  // The borrow is dropped on purpose: with p = 7, 1 - 3 wraps to -2, its top bit is set, and
  // adding 7 modulo the width gives 5.
  SubtractLimbs(out, a.GetLimbs(), b.GetLimbs(), n);
  // Reduced operands leave the difference in (-p, p): its sign shows in the
  // spare top bit.
  if ((out[n - 1] >> 63) != 0) AddLimbs(out, modulus_->GetLimbs(), n);
  return ok_;
}

// Subtract reads each limb before writing it, so r can be the first operand.
bool ModularArithmetic::SubtractInPlace(BigInteger& r, const BigInteger& b) noexcept {
  return Subtract(r, r, b);
}

bool ModularArithmetic::Negate(BigInteger& r, const BigInteger& b) noexcept {
  if (!ok_ || !Note(Width(b))) return false;
  if (&r != &b && !Note(r.Assign(b))) return false;
  // Negate gives 2^(64n) - b, and adding p modulo the width leaves p - b: with p = 7 and b = 3,
  // the result is 4. AddInPlace returns -1 only for different widths.
  return Note(r.Negate()) && Note(r.AddInPlace(*modulus_) >= 0);
}

bool ModularArithmetic::MultiplySmall(BigInteger& r, const BigInteger& a, int32_t k) noexcept {
  if (!ok_ || !Note(Width(a))) return false;
  // The point formulas use 2, 3 and 8: modular additions give the same
  // value as the product, at a fraction of its cost.
  if (k == 2 || k == 4 || k == 8) {
    // k = 2 is one doubling, and the loop doubles once more for each remaining power of two: k = 8
    // runs with m = 2 and m = 4, giving 2a, 4a, 8a.
    if (!Add(r, a, a)) return false;
    for (int32_t m = 2; m < k; m *= 2) {
      if (!Add(r, r, r)) return false;
    }
    return ok_;
  }
  // Needs r distinct from a, because the first addition overwrites r before a is added again.
  if (k == 3 && &r != &a) return Add(r, a, a) && Add(r, r, a);
  // Unsigned negation gives the magnitude, even for INT32_MIN, without signed overflow.
  const uint32_t magnitude = k < 0 ? 0u - static_cast<uint32_t>(k) : static_cast<uint32_t>(k);
  // Other factors go through scratch_, which holds |k| at a's width and is negated modulo p for
  // negative k; Multiply then uses product_, not scratch_.
  if (!Note(scratch_.SetLimbCount(a.GetLimbCount()))) return false;
  scratch_.SetSmall(magnitude);
  if (k < 0 && !Negate(scratch_, scratch_)) return false;
  return Multiply(r, a, scratch_);
}

bool ModularArithmetic::Multiply(BigInteger& r, const BigInteger& a, const BigInteger& b) noexcept {
  if (!ok_ || !Note(Width(a) && Width(b))) return false;
  // General moduli use the library's division-based product; a and b must then share the modulus'
  // width.
  if (primeKind_ == 0) return Note(BigInteger::ModMultiply(r, a, b, *modulus_));
  // Reading limb 4 assumes P-256 operands carry a fifth spare limb; the shortcut runs only when
  // that limb is zero in both.
  if (primeKind_ == kCurveP256 && a.GetLimbs()[4] == 0 && b.GetLimbs()[4] == 0) {
    // Reduced P-256 values fill four limbs: the 512-bit product straight
    // into the reduction, without the general multiplication's set-up.
    const uint64_t* x = a.GetLimbs();
    const uint64_t* y = b.GetLimbs();
    uint64_t w[8] = {};
    for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
      for (int j = 0; j < 4; ++j) {
        // x[i] * y[j] + w + carry is at most (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1, so the
        // 128-bit sum never overflows.
        const unsigned __int128 t = static_cast<unsigned __int128>(x[i]) * y[j] + w[i + j] + carry;
        w[i + j] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
      }
      w[i + 4] = carry;
    }
    return Note(r.SetLimbCount(5)) && Note(ReduceP256Words(w, r));
  }
  // Double-width product in product_, which Reduce consumes, and the result at the operands'
  // width.
  if (!Note(product_.Multiply(a, b)) || !Note(r.SetLimbCount(a.GetLimbCount()))) return false;
  return Note(Reduce(r)) && Note(Width(r));
}

// Returns false for general moduli; Multiply only calls this for a recognised prime.
bool ModularArithmetic::Reduce(BigInteger& r) noexcept {
  switch (primeKind_) {
    case kCurveP256: return ReduceP256(r);
    case kCurveP384: return ReduceP384(r);
    case kCurveP521: return ReduceP521(r);
    default: return false;
  }
}

bool ModularArithmetic::ReduceP256(BigInteger& r) noexcept {
  // Needs the 5-limb result and reads the low 8 limbs (512 bits) of product_.
  if (r.GetLimbCount() != 5 || product_.GetLimbCount() < 8) return false;
  return ReduceP256Words(product_.GetLimbs(), r);
}

bool ModularArithmetic::ReduceP256Words(const uint64_t* w, BigInteger& r) noexcept {
  // r = s1 + 2 s2 + 2 s3 + s4 + s5 - s6 - s7 - s8 - s9 (FIPS 186-4 D.2.3),
  // summed word by word: this is the hot spot of every P-256 check.
  int64_t c[16];
  // Splits the eight limbs into 16 32-bit words, c[0] the least significant.
  for (int i = 0; i < 8; ++i) {
    c[2 * i] = static_cast<int64_t>(w[i] & 0xFFFFFFFFu);
    c[2 * i + 1] = static_cast<int64_t>(w[i] >> 32);
  }
  // Each sum combines at most eight 32-bit words with coefficients up to 3, far inside int64_t.
  const int64_t sums[8] = {
      c[0] + c[8] + c[9] - c[11] - c[12] - c[13] - c[14],
      c[1] + c[9] + c[10] - c[12] - c[13] - c[14] - c[15],
      c[2] + c[10] + c[11] - c[13] - c[14] - c[15],
      c[3] + 2 * c[11] + 2 * c[12] + c[13] - c[15] - c[8] - c[9],
      c[4] + 2 * c[12] + 2 * c[13] + c[14] - c[9] - c[10],
      c[5] + 2 * c[13] + 2 * c[14] + c[15] - c[10] - c[11],
      c[6] + 3 * c[14] + 2 * c[15] + c[13] - c[8] - c[9],
      c[7] + 3 * c[15] + c[8] - c[10] - c[11] - c[12] - c[13],
  };
  uint64_t* out = r.GetLimbs();
  int64_t carry = 0;
  for (int j = 0; j < 8; ++j) {
    const int64_t acc = sums[j] + carry;
    const uint64_t word = static_cast<uint64_t>(acc) & 0xFFFFFFFFu;
    carry = acc >> 32;
    out[j / 2] = j % 2 == 0 ? word : out[j / 2] | (word << 32);
  }
  // The final carry goes into the spare limb as a two's complement value.
  out[4] = static_cast<uint64_t>(carry);
  // Fold the carry (at most a few multiples of 2^256) with one multiple of p,
  // so that the final correction has at most one step left.
  if (carry != 0) {
    // k = |carry| and kp = k * p over five limbs; each m[i] * k + high fits in 128 bits. Removing
    // k copies of p cancels the carry's k * 2^256 up to the small difference 2^256 - p.
    const uint64_t k = static_cast<uint64_t>(carry < 0 ? -carry : carry);
    const uint64_t* m = modulus_->GetLimbs();
    uint64_t kp[5];
    uint64_t high = 0;
    for (int i = 0; i < 5; ++i) {
      const unsigned __int128 t = static_cast<unsigned __int128>(m[i]) * k + high;
      kp[i] = static_cast<uint64_t>(t);
      high = static_cast<uint64_t>(t >> 64);
    }
    // A positive carry subtracts k p, a negative one adds it.
    if (carry > 0) {
      SubtractLimbs(out, out, kp, 5);
    } else {
      AddLimbs(out, kp, 5);
    }
  }
  return FinalCorrection(r);
}

bool ModularArithmetic::ReduceP384(BigInteger& r) noexcept {
  // P-384 results use 7 limbs: 6 for the value and a spare one for the signed carry.
  if (r.GetLimbCount() != 7) return false;
  // Twelve 32-bit output words from the 24 words of the 768-bit product.
  FastReduce(product_, kP384Terms, 12, r);
  return FinalCorrection(r);
}

bool ModularArithmetic::ReduceP521(BigInteger& r) noexcept {
  // p = 2^521 - 1: the high part folds onto the low part.
  if (!r.ShiftRight(product_, 521) || !product_.KeepLowBits(product_, 521)) return false;
  // A carry out of r's width cannot be folded, so it fails.
  if (AddLimbs(r.GetLimbs(), product_.GetLimbs(), r.GetLimbCount()) != 0) return false;
  return FinalCorrection(r);
}

// Brings a result with a spare top limb into [0, p); a set top bit marks a negative two's
// complement value.
bool ModularArithmetic::FinalCorrection(BigInteger& r) noexcept {
  const uint32_t n = r.GetLimbCount();
  if (n == 0 || n != modulus_->GetLimbCount()) return false;
  uint64_t* out = r.GetLimbs();
  const uint64_t* m = modulus_->GetLimbs();
  while ((out[n - 1] >> 63) != 0) AddLimbs(out, m, n);
  // Subtracts p while the value is at least p: p + 5 becomes 5 after one pass. A borrow here means
  // the value was inconsistent, so it fails.
  while (NotBelow(out, m, n)) {
    if (SubtractLimbs(out, out, m, n) != 0) return false;
  }
  return true;
}

// ---- Points ----

bool WeierstrassJacobian::CopyPoint(JacobianPoint& out, const JacobianPoint& P) noexcept {
  // Copying a point onto itself only reports the current state.
  if (&out == &P) return ok_;
  return Note(out.X.Assign(P.X) && out.Y.Assign(P.Y) && out.Z.Assign(P.Z));
}

// Infinity is stored as X = 0, Y = 1, Z = 0 at the field's width.
bool WeierstrassJacobian::SetInfinity(JacobianPoint& P) noexcept {
  const uint32_t n = static_cast<uint32_t>(curve_->fieldLimbs);
  if (!Note(P.X.SetLimbCount(n) && P.Y.SetLimbCount(n) && P.Z.SetLimbCount(n))) return false;
  P.X.SetZero();
  P.Y.SetSmall(1);
  P.Z.SetZero();
  return ok_;
}

// Compares without inversion: U = X times the other Z^2, S = Y times the other Z^3. Returns 0 for
// different x, 1 for equal points, 2 for P = -Q, 3 when the arithmetic failed. It uses t_[0..6],
// which the other point methods also overwrite.
int32_t WeierstrassJacobian::Compare(const JacobianPoint& P, const JacobianPoint& Q) noexcept {
  BigInteger& z2 = t_[0];
  BigInteger& u1 = t_[1];
  BigInteger& s1 = t_[2];
  BigInteger& u2 = t_[3];
  BigInteger& s2 = t_[4];
  BigInteger& neg = t_[5];
  BigInteger& z1 = t_[6];
  ModularArithmetic::Multiply(z2, Q.Z, Q.Z);
  ModularArithmetic::Multiply(u1, P.X, z2);
  ModularArithmetic::Multiply(z1, P.Z, P.Z);
  ModularArithmetic::Multiply(u2, Q.X, z1);
  // ok_ is tested once after each batch of multiplications, not after each call.
  if (!ok_) return 3;
  if (u1.Compare(u2) != 0) return 0;
  ModularArithmetic::Multiply(s1, z2, Q.Z);
  ModularArithmetic::Multiply(s1, P.Y, s1);
  ModularArithmetic::Multiply(s2, z1, P.Z);
  ModularArithmetic::Multiply(s2, Q.Y, s2);
  if (!ok_) return 3;
  if (s1.Compare(s2) == 0) return 1;
  if (!Negate(neg, s2)) return 3;
  return s1.Compare(neg) == 0 ? 2 : 0;
}

// Checks Y^2 = X^3 + a X Z^4 + b Z^6, the Jacobian form of y^2 = x^3 + a x + b; infinity always
// passes.
bool WeierstrassJacobian::IsOnCurve(const JacobianPoint& P) noexcept {
  if (IsInfinity(P)) return true;
  BigInteger& y2 = t_[0];
  BigInteger& rhs = t_[1];
  BigInteger& z2 = t_[2];
  BigInteger& z4 = t_[3];
  BigInteger& term = t_[4];
  ModularArithmetic::Multiply(y2, P.Y, P.Y);
  ModularArithmetic::Multiply(rhs, P.X, P.X);
  ModularArithmetic::Multiply(rhs, rhs, P.X);
  ModularArithmetic::Multiply(z2, P.Z, P.Z);
  ModularArithmetic::Multiply(z4, z2, z2);
  ModularArithmetic::Multiply(term, P.X, z4);
  ModularArithmetic::Multiply(term, term, curve_->a);
  ModularArithmetic::Add(rhs, rhs, term);
  ModularArithmetic::Multiply(z4, z4, z2);  // Z^6
  ModularArithmetic::Multiply(term, z4, curve_->b);
  ModularArithmetic::Add(rhs, rhs, term);
  return ok_ && y2.Compare(rhs) == 0;
}

// Doubles P in place. S = 4 X YY, M = 3 XX + a ZZ^2 and T = M^2 - 2 S is the new X.
bool WeierstrassJacobian::Double(JacobianPoint& P) noexcept {
  if (IsInfinity(P)) return ok_;
  // dbl-2007-bl for a general a.
  BigInteger& XX = t_[0];
  BigInteger& YY = t_[1];
  BigInteger& YYYY = t_[2];
  BigInteger& ZZ = t_[3];
  BigInteger& S = t_[4];
  BigInteger& M = t_[5];
  BigInteger& T = t_[6];
  BigInteger& tmp = t_[7];
  BigInteger& tmp2 = t_[8];
  ModularArithmetic::Multiply(XX, P.X, P.X);
  ModularArithmetic::Multiply(YY, P.Y, P.Y);
  ModularArithmetic::Multiply(YYYY, YY, YY);
  ModularArithmetic::Multiply(ZZ, P.Z, P.Z);
  ModularArithmetic::Add(tmp, P.X, YY);
  ModularArithmetic::Multiply(tmp, tmp, tmp);
  ModularArithmetic::Subtract(tmp, tmp, XX);
  ModularArithmetic::Subtract(tmp, tmp, YYYY);
  MultiplySmall(S, tmp, 2);
  MultiplySmall(M, XX, 3);
  ModularArithmetic::Multiply(tmp, ZZ, ZZ);
  ModularArithmetic::Multiply(tmp, curve_->a, tmp);
  ModularArithmetic::Add(M, M, tmp);
  ModularArithmetic::Multiply(T, M, M);
  MultiplySmall(tmp, S, 2);
  ModularArithmetic::Subtract(T, T, tmp);
  // Z' = (Y + Z)^2 - YY - ZZ, while Y is still the old one.
  ModularArithmetic::Add(tmp, P.Y, P.Z);
  ModularArithmetic::Multiply(tmp, tmp, tmp);
  ModularArithmetic::Subtract(tmp, tmp, YY);
  ModularArithmetic::Subtract(P.Z, tmp, ZZ);
  // Y' = M (S - X') - 8 YYYY.
  ModularArithmetic::Subtract(tmp, S, T);
  ModularArithmetic::Multiply(tmp, M, tmp);
  MultiplySmall(tmp2, YYYY, 8);
  ModularArithmetic::Subtract(P.Y, tmp, tmp2);
  // X is written last, from T.
  Note(P.X.Assign(T));
  return ok_;
}

// Adds Q into P in place. An infinite P becomes a copy of Q; an infinite Q leaves P as it is.
bool WeierstrassJacobian::Add(JacobianPoint& P, const JacobianPoint& Q) noexcept {
  if (!ok_) return false;
  if (IsInfinity(P)) return CopyPoint(P, Q);
  if (IsInfinity(Q)) return true;
  // add-2007-bl. Its first six values are those that compare the points, so
  // the comparison is read from them.
  BigInteger& Z1Z1 = t_[0];
  BigInteger& Z2Z2 = t_[1];
  BigInteger& U1 = t_[2];
  BigInteger& U2 = t_[3];
  BigInteger& S1 = t_[4];
  BigInteger& S2 = t_[5];
  BigInteger& H = t_[6];
  BigInteger& I = t_[7];
  BigInteger& J = t_[8];
  BigInteger& r = t_[9];
  BigInteger& V = t_[10];
  BigInteger& tmp = t_[11];
  ModularArithmetic::Multiply(Z1Z1, P.Z, P.Z);
  ModularArithmetic::Multiply(Z2Z2, Q.Z, Q.Z);
  ModularArithmetic::Multiply(U1, P.X, Z2Z2);
  ModularArithmetic::Multiply(U2, Q.X, Z1Z1);
  ModularArithmetic::Multiply(S1, P.Y, Q.Z);
  ModularArithmetic::Multiply(S1, S1, Z2Z2);
  ModularArithmetic::Multiply(S2, Q.Y, P.Z);
  ModularArithmetic::Multiply(S2, S2, Z1Z1);
  if (!ok_) return false;
  // Equal U and S values mean the same point, which must be doubled because the addition formula
  // would give H = 0.
  if (U1.Compare(U2) == 0) {
    if (S1.Compare(S2) == 0) return Double(P);
    if (!Negate(tmp, S2)) return false;
    if (S1.Compare(tmp) == 0) return SetInfinity(P);  // P = -Q
  }
  // H = U2 - U1, I = (2H)^2, J = H I, r = 2 (S2 - S1), V = U1 I.
  ModularArithmetic::Subtract(H, U2, U1);
  MultiplySmall(I, H, 2);
  ModularArithmetic::Multiply(I, I, I);
  ModularArithmetic::Multiply(J, H, I);
  ModularArithmetic::Subtract(r, S2, S1);
  MultiplySmall(r, r, 2);
  ModularArithmetic::Multiply(V, U1, I);
  // X3 = r^2 - J - 2V
  ModularArithmetic::Multiply(tmp, r, r);
  ModularArithmetic::Subtract(tmp, tmp, J);
  ModularArithmetic::Subtract(tmp, tmp, V);
  ModularArithmetic::Subtract(P.X, tmp, V);
  // Y3 = r (V - X3) - 2 S1 J
  ModularArithmetic::Subtract(tmp, V, P.X);
  ModularArithmetic::Multiply(tmp, r, tmp);
  // V is no longer needed after Y3's first factor, so it now holds 2 S1 J.
  ModularArithmetic::Multiply(V, S1, J);
  MultiplySmall(V, V, 2);
  ModularArithmetic::Subtract(P.Y, tmp, V);
  // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H
  ModularArithmetic::Add(tmp, P.Z, Q.Z);
  ModularArithmetic::Multiply(tmp, tmp, tmp);
  ModularArithmetic::Subtract(tmp, tmp, Z1Z1);
  ModularArithmetic::Subtract(tmp, tmp, Z2Z2);
  ModularArithmetic::Multiply(P.Z, tmp, H);
  return ok_;
}

// Right-to-left double-and-add: T runs through 2^i P. For k = 5 (binary 101), R gets P, T becomes
// 2P and then 4P, and R gets 4P, giving 5P. k = 0 leaves R at infinity. Negative k or an infinite
// P fails.
bool WeierstrassJacobian::Multiply(JacobianPoint& R, const JacobianPoint& P, const BigInteger& k) noexcept {
  if (IsInfinity(P) || k.IsNegative()) return false;
  JacobianPoint T;
  // P is copied into T before R is cleared, so R may be the same object as P.
  if (!CopyPoint(T, P) || !SetInfinity(R)) return false;
  const uint32_t bits = k.GetBitLength();
  for (uint32_t i = 0; i < bits; ++i) {
    if (k.TestBit(i) != 0 && !Add(R, T)) return false;
    if (i + 1 < bits && !Double(T)) return false;  // the last doubling would not be used
  }
  return ok_;
}

// Affine x = X / Z^2 and y = Y / Z^3 with one inversion modulo the field prime; Z = 1 is already
// affine.
bool WeierstrassJacobian::ToAffine(JacobianPoint& out, const JacobianPoint& P) noexcept {
  if (P.Z.IsOne()) return CopyPoint(out, P);
  BigInteger& zi = t_[0];
  BigInteger& zi2 = t_[1];
  if (!Note(BigInteger::ModInverse(zi, P.Z, *modulus_))) return false;
  ModularArithmetic::Multiply(zi2, zi, zi);
  ModularArithmetic::Multiply(out.X, P.X, zi2);
  ModularArithmetic::Multiply(zi2, zi2, zi);
  ModularArithmetic::Multiply(out.Y, P.Y, zi2);
  if (!Note(out.Z.SetLimbCount(P.Z.GetLimbCount()))) return false;
  out.Z.SetSmall(1);
  return ok_;
}

// ---- ECDSA ----

ECCDSA::ECCDSA(int32_t curve) noexcept { valid_ = LoadCurveParameters(curve, curve_); }

// Construction loads the curve and leaves valid_ false if that fails.
CountedPtr<ECCDSA> ECCDSA::Create(int32_t curve) noexcept { return MakeCounted<ECCDSA>(curve); }

// Unreadable for missing, empty, oversized or unimportable bytes. Malformed for a value that is
// zero, has its top bit set, is not below bound, or widened past the field width: with 5 limbs, 41
// bytes import at 6 limbs and fail.
int32_t ECCDSA::ImportInRange(BigInteger& number, const ByteArray& bytes, const BigInteger& bound) const noexcept {
  const uint32_t limbs = static_cast<uint32_t>(curve_.fieldLimbs);
  if (bytes.IsEmpty() || bytes.GetData() == nullptr || bytes.GetLength() > UINT32_MAX ||
      !number.SetLimbCount(limbs) ||
      !number.ImportBigEndian(bytes.GetData(), static_cast<uint32_t>(bytes.GetLength()))) {
    return kEcdsaUnreadable;
  }
  if (number.GetLimbCount() != limbs || number.IsZero() || number.IsNegative() ||
      number.Compare(bound) >= 0) {
    return kEcdsaMalformed;
  }
  return kEcdsaValid;
}

bool ECCDSA::ImportPublicKey(const ByteArray& point) noexcept {
  const int64_t fb = curve_.fieldBytes;
  // Only the uncompressed form is accepted: 0x04, then X, then Y, each fieldBytes long, so 2 fb +
  // 1 bytes; fb = 32 gives 65.
  bool ok = valid_ && fb > 0 && point.GetLength() == 2 * fb + 1 && point.GetAt(0) == 0x04;
  if (ok) {
    // x is bytes 1 to fb and y the fb bytes after it.
    const ByteArray x(point, 1, fb), y(point, 1 + fb, fb);
    ok = ImportInRange(publicKey_.X, x, curve_.p) == kEcdsaValid &&
         ImportInRange(publicKey_.Y, y, curve_.p) == kEcdsaValid &&
         publicKey_.Z.SetLimbCount(static_cast<uint32_t>(curve_.fieldLimbs));
  }
  // Any failure also clears valid_, so every later verification on this object returns
  // kEcdsaInvalid.
  if (!ok) {
    valid_ = false;
    return false;
  }
  // Z = 1 makes the stored key an affine point.
  publicKey_.Z.SetSmall(1);
  return true;
}

// Expects a sequence of exactly two children, r then s, each in [1, n); the first failing code is
// returned.
int32_t ECCDSA::ParseSignature(const ByteArray& signature, BigInteger& r, BigInteger& s) const noexcept {
  CountedPtr<ASN1> sequence = ASN1::Create(signature, true);
  if (sequence.IsEmpty() || sequence->GetChildCount() != 2) return kEcdsaMalformed;
  const int32_t first = ImportInRange(r, sequence->GetChild(0)->GetContents(), curve_.n);
  if (first != kEcdsaValid) return first;
  return ImportInRange(s, sequence->GetChild(1)->GetContents(), curve_.n);
}

int32_t ECCDSA::ImportHash(const ByteArray& hash, BigInteger& e) const noexcept {
  if (hash.IsEmpty() || hash.GetData() == nullptr) return kEcdsaUnreadable;
  // Keeps at most fieldBytes leading bytes: a 64-byte hash on a 32-byte field uses its first 32
  // bytes.
  const int64_t take = hash.GetLength() > curve_.fieldBytes ? curve_.fieldBytes : hash.GetLength();
  if (!e.SetLimbCount(static_cast<uint32_t>(curve_.fieldLimbs)) ||
      !e.ImportBigEndian(hash.GetData(), static_cast<uint32_t>(take))) {
    return kEcdsaUnreadable;
  }
  return kEcdsaValid;
}

// s is overwritten by its inverse on the general path, so the caller's s does not keep its value.
int32_t ECCDSA::VerifyRS(const ByteArray& hash, const BigInteger& r, BigInteger& s) noexcept {
  if (!valid_) return kEcdsaInvalid;
  BigInteger e;
  const int32_t read = ImportHash(hash, e);
  if (read != kEcdsaValid) return read;

  // The combined multiplication on fixed-width numbers answers for every
  // signature that parsed; other inputs take the general path below.
  const int32_t curveNumber = curve_.fieldBytes == 32 ? kCurveP256 : curve_.fieldBytes == 48 ? kCurveP384 : kCurveP521;
  const int32_t combined = VerifyEcdsaCombined(curveNumber, e, r, s, publicKey_);
  // A non-zero result is final; 0 sends the check to the general path.
  if (combined != 0) return combined;

  ModularArithmetic modN(&curve_.n);
  // Forces the general product for arithmetic modulo the group order n.
  modN.SetPrimeKind(0);
  BigInteger u1, u2;
  if (!BigInteger::ModInverse(s, s, curve_.n)) return kEcdsaInvalid;  // w, over s
  // u1 = e w and u2 = r w mod n, with w = s^-1.
  if (!modN.Multiply(u1, e, s) || !modN.Multiply(u2, r, s)) return kEcdsaInvalid;

  WeierstrassJacobian curve(&curve_);
  JacobianPoint R1, R2, affine;
  // R1 = u1 G + u2 Q; a sum at infinity is rejected before it would need Z^-1.
  if (!curve.Multiply(R1, curve_.G, u1) || !curve.Multiply(R2, publicKey_, u2) || !curve.Add(R1, R2) ||
      WeierstrassJacobian::IsInfinity(R1) || !curve.ToAffine(affine, R1)) {
    return kEcdsaInvalid;
  }
  BigInteger q, x;
  // The affine x is reduced modulo n and must equal r.
  if (!BigInteger::Mod(q, x, affine.X, curve_.n)) return kEcdsaInvalid;
  return x.Compare(r) == 0 ? kEcdsaValid : kEcdsaInvalid;
}

int32_t ECCDSA::VerifySignature(const ByteArray& hash, const ByteArray& signature) noexcept {
  if (!valid_) return kEcdsaInvalid;
  BigInteger r, s;
  const int32_t parsed = ParseSignature(signature, r, s);
  // Parse failures are returned as they are and never reach the curve arithmetic.
  if (parsed != kEcdsaValid) return parsed;
  return VerifyRS(hash, r, s);
}

// ---- Verifier ----

ECCSignatureDeformatter::ECCSignatureDeformatter(const CountedPtr<ECCDSA>& key) noexcept { key_ = key; }

// A key of another kind is ignored, and the earlier key stays.
void ECCSignatureDeformatter::SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept {
  if (key.IsEmpty() || key->GetAlgorithmKind() != kKeyKindEllipticCurve) return;
  key_ = key;
}

bool ECCSignatureDeformatter::VerifySignature(const ByteArray& digest, const ByteArray& signature) noexcept {
  if (key_.IsEmpty()) return false;
  // The cast relies on key_ holding an ECCDSA. Only kEcdsaValid counts as success; malformed,
  // unreadable and invalid all give false.
  return static_cast<ECCDSA*>(key_.Get())->VerifySignature(digest, signature) == kEcdsaValid;
}
