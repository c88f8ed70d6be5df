// BigInteger: unsigned multi-precision numbers of a caller-chosen width, with the modular arithmetic of signature checks.
#pragma once

#include <cstdint>

// An unsigned number of `limbCount` 64-bit limbs, least significant first,
// owned and allocated exactly (no spare capacity) on the C heap. The width is
// part of the value: Equals is false for equal values of different widths,
// and the modular operations fail unless their operands share the modulus'
// width. A number can also be read as a two's complement value of its width
// (IsNegative, Negate, SubtractInPlace).
//
// Only verification uses these numbers: nothing is constant-time and nothing
// is wiped. Results: true/false unless said otherwise; nothing throws. On
// failure a destination may be partly written and is not to be read.
class BigInteger {
 public:
  BigInteger() noexcept = default;
  BigInteger(const BigInteger&) = delete;
  BigInteger& operator=(const BigInteger&) = delete;
  BigInteger(BigInteger&& other) noexcept;
  BigInteger& operator=(BigInteger&& other) noexcept;
  ~BigInteger();

  uint32_t GetLimbCount() const noexcept { return limbCount_; }
  uint64_t* GetLimbs() noexcept { return limbs_; }
  const uint64_t* GetLimbs() const noexcept { return limbs_; }
  // 8 * width: the limbs as a little-endian byte string.
  uint32_t GetByteCount() const noexcept { return 8 * limbCount_; }

  // Width n with undefined contents (nothing changes when the width already
  // is n). On allocation failure the width is n, the limbs are null, false.
  bool SetLimbCount(uint32_t n) noexcept;
  bool SetBitLength(uint32_t bits) noexcept { return SetLimbCount(static_cast<uint32_t>((uint64_t{bits} + 63) / 64)); }
  // Width n keeping the value: the low n limbs, or with keepHigh and a
  // smaller n the high n limbs; wider results are zero-extended. On
  // allocation failure nothing changes.
  bool Resize(uint32_t n, bool keepHigh) noexcept;
  void SetZero() noexcept;
  void SetSmall(uint32_t v) noexcept;
  // Takes source's width and value.
  bool Assign(const BigInteger& source) noexcept;
  // Reads `length` big-endian bytes. Widens to (length + 7) / 8 limbs when
  // 8 * width is smaller than length; otherwise keeps the width. False for
  // null bytes or length 0.
  bool ImportBigEndian(const uint8_t* bytes, uint32_t length) noexcept;

  bool IsZero() const noexcept;
  bool IsOne() const noexcept;
  bool IsNegative() const noexcept;
  // Same width, both with limbs, every limb equal.
  bool Equals(const BigInteger& b) const noexcept;
  // 1, 0 or -1 comparing values whatever the widths; -1 when either is empty.
  int Compare(const BigInteger& b) const noexcept;
  uint32_t GetBitLength() const noexcept;
  int TestBit(uint32_t i) const noexcept;

  // this += b modulo 2^(64 width): the carry (0 or 1), or -1 for different
  // widths (nothing changes).
  int AddInPlace(const BigInteger& b) noexcept;
  // this -= b modulo 2^(64 width): 1 when it borrowed, 0 when not, -1 for
  // different widths.
  int SubtractInPlace(const BigInteger& b) noexcept;
  // Two's complement within the width.
  bool Negate() noexcept;

  // this = a * b at width a.width + b.width (squares when a and b are one
  // number). a or b may be this. False for a width-0 operand.
  bool Multiply(const BigInteger& a, const BigInteger& b) noexcept;
  // this = (a * b) mod 2^(64n) at width n; a and b of equal width n > 0.
  bool MultiplyLow(const BigInteger& a, const BigInteger& b) noexcept;
  // this = source >> bits at this width (an empty this takes the source's
  // width). False when the shifted value does not fit.
  bool ShiftRight(const BigInteger& source, uint32_t bits) noexcept;
  // this = source mod 2^bits; source may be this.
  bool KeepLowBits(const BigInteger& source, uint32_t bits) noexcept;

  // Divides a numerator of exactly twice the divisor's width. Quotient
  // (modulo 2^(64n)) and remainder take the divisor's width. False for a zero
  // divisor. The outputs may be any of the inputs.
  static bool DivMod(BigInteger& quotient, BigInteger& remainder, const BigInteger& numerator,
                     const BigInteger& divisor) noexcept;
  // a mod m for a and m of equal width.
  static bool Mod(BigInteger& quotient, BigInteger& remainder, const BigInteger& a,
                  const BigInteger& m) noexcept;
  // (a * b) mod m, all of equal width.
  static bool ModMultiply(BigInteger& result, const BigInteger& a, const BigInteger& b,
                          const BigInteger& m) noexcept;
  // base^exponent mod modulus, all of equal non-zero width; exponent 0 gives 1.
  static bool ModExp(BigInteger& result, const BigInteger& base, const BigInteger& exponent,
                     const BigInteger& modulus) noexcept;
  // The same with the constant of an odd modulus from MontgomerySquare, which
  // a caller with one modulus for many powers keeps (one division less each
  // time). A null or unfitting constant is computed here.
  static bool ModExp(BigInteger& result, const BigInteger& base, const BigInteger& exponent,
                     const BigInteger& modulus, const BigInteger* montgomerySquare) noexcept;
  // R^2 mod m for an odd modulus m with s significant limbs, R = 2^(64 s);
  // false for an even or empty modulus.
  static bool MontgomerySquare(BigInteger& out, const BigInteger& modulus) noexcept;
  // The Bezout coefficient x in [0, m) with a x = gcd(a, m) (mod m): the
  // inverse when they are coprime; a = 0 gives 0. Equal non-zero widths;
  // result may be a.
  static bool ModInverse(BigInteger& result, const BigInteger& a, const BigInteger& m) noexcept;

 private:
  // Installs a malloc'ed array of n limbs as the number.
  void Adopt(uint64_t* limbs, uint32_t n) noexcept;

  uint64_t* limbs_ = nullptr;
  uint32_t limbCount_ = 0;
};

// dst += src over n limbs; returns the carry out.
uint64_t AddLimbs(uint64_t* dst, const uint64_t* src, uint32_t n) noexcept;
// Adds a * b into out (zeroed by the caller, na + nb limbs).
void MultiplyLimbs(const uint64_t* a, uint32_t na, const uint64_t* b, uint32_t nb, uint64_t* out) noexcept;
// out (zeroed, 2n limbs) = a^2.
void SquareLimbs(const uint64_t* a, uint32_t n, uint64_t* out) noexcept;
// dst (n + 1 limbs) = src (n limbs) << s, 0 <= s <= 63.
void ShiftLimbsLeft(uint64_t* dst, const uint64_t* src, uint32_t n, unsigned s) noexcept;
// ModMultiply without the width checks: succeeds only when a.width + b.width
// is twice m's width.
bool MultiplyThenReduce(BigInteger& result, const BigInteger& a, const BigInteger& b,
                        const BigInteger& m) noexcept;
