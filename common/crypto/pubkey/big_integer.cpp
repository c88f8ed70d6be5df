// BigInteger storage, comparison, limb arithmetic, division and the modular operations.
#include "common/crypto/pubkey/big_integer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/crypto/pubkey/limb_column.h"

namespace {

using u128 = unsigned __int128;

// Returns zero-filled limbs from calloc, or null for a count of 0 or a failed allocation; the
// multiply routines add into their output, so the zero fill is relied on.
uint64_t* AllocLimbs(uint32_t n) {
  if (n == 0) return nullptr;
  return static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
}

// Limbs up to and including the highest non-zero one.
uint32_t Significant(const uint64_t* limbs, uint32_t n) {
  while (n > 0 && limbs[n - 1] == 0) --n;
  // Example: limbs {5, 0, 0} with n = 3 gives 1; all-zero limbs give 0, which callers treat as the
  // value zero.
  return n;
}

// A number with a count but no storage (left by a failed SetLimbCount) counts as empty, so the
// arithmetic below refuses it instead of reading null limbs.
bool Empty(const BigInteger& x) { return x.GetLimbCount() == 0 || x.GetLimbs() == nullptr; }

// Owns a scratch limb array for the length of one operation.
struct Scratch {
  // A failed allocation leaves limbs null with a non-zero count, which ok() reports; a count of 0
  // is ok with null limbs.
  explicit Scratch(uint32_t n) : limbs(AllocLimbs(n)), count(n) {}
  ~Scratch() { std::free(limbs); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return count == 0 || limbs != nullptr; }
  // Hands the array to a BigInteger through Adopt, so the destructor no longer frees it.
  uint64_t* Release() { return std::exchange(limbs, nullptr); }
  uint64_t* limbs;
  uint32_t count;
};

}  // namespace

// ---- Limb routines ----

uint64_t AddLimbs(uint64_t* dst, const uint64_t* src, uint32_t n) noexcept {
  // Adds src into dst in place over n limbs and returns the final carry, 0 or 1.
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const u128 s = static_cast<u128>(dst[i]) + src[i] + carry;
    dst[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

// Schoolbook product into out, which must hold na + nb limbs and start at zero, because each row
// adds into what the earlier rows left. Only significant limbs take part, so leading zero limbs of
// a or b cost nothing.
void MultiplyLimbs(const uint64_t* a, uint32_t na, const uint64_t* b, uint32_t nb, uint64_t* out) noexcept {
  na = Significant(a, na);
  nb = Significant(b, nb);
  for (uint32_t i = 0; i < na; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (uint32_t j = 0; j < nb; ++j) {
      const u128 t = static_cast<u128>(ai) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    // The row's carry lands in the limb just above it; no earlier row has written there, so a
    // plain store is enough.
    out[i + nb] = carry;
  }
}

// Square of a into out (2n limbs, zero on entry): each cross product is summed once, the sum is
// doubled, then the diagonal squares are added. Example: a = {x, y} gives 2xy·2^64 plus x² +
// y²·2^128.
void SquareLimbs(const uint64_t* a, uint32_t n, uint64_t* out) noexcept {
  n = Significant(a, n);
  if (n == 0) return;
  // Cross products a[i] a[j], i < j, once each.
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (uint32_t j = i + 1; j < n; ++j) {
      const u128 t = static_cast<u128>(a[i]) * a[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    out[i + n] = carry;
  }
  // Doubled by a one-bit shift.
  uint64_t top = 0;
  // Twice the cross sum stays below a², so the bit shifted out of the top limb is always 0.
  for (uint32_t i = 0; i < 2 * n; ++i) {
    const uint64_t next = out[i] >> 63;
    out[i] = (out[i] << 1) | top;
    top = next;
  }
  // Plus the squares.
  uint64_t carry = 0;
  // Each diagonal square covers limbs 2i and 2i+1; the carry out of limb 2i+1 moves on into limb
  // 2i+2 with the next square.
  for (uint32_t i = 0; i < n; ++i) {
    const u128 sq = static_cast<u128>(a[i]) * a[i];
    const u128 lo = static_cast<u128>(out[2 * i]) + static_cast<uint64_t>(sq) + carry;
    out[2 * i] = static_cast<uint64_t>(lo);
    const u128 hi = static_cast<u128>(out[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) +
                    static_cast<uint64_t>(lo >> 64);
    out[2 * i + 1] = static_cast<uint64_t>(hi);
    carry = static_cast<uint64_t>(hi >> 64);
  }
}

// Writes n + 1 limbs: src shifted left by s bits (0 to 63), with the bits pushed out of the top in
// dst[n]. DivMod uses it to normalize the divisor and numerator.
void ShiftLimbsLeft(uint64_t* dst, const uint64_t* src, uint32_t n, unsigned s) noexcept {
  if (s == 0) {
    // s = 0 is handled apart because v >> 64 is undefined for a 64-bit value.
    std::memmove(dst, src, n * sizeof(uint64_t));
    dst[n] = 0;
    return;
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t v = src[i];
    dst[i] = (v << s) | carry;
    carry = v >> (64 - s);
  }
  dst[n] = carry;
}

// ---- Storage ----

BigInteger::BigInteger(BigInteger&& other) noexcept
    : limbs_(std::exchange(other.limbs_, nullptr)), limbCount_(std::exchange(other.limbCount_, 0)) {}

// Frees its own limbs and takes the other's; the source is left with no limbs and a count of 0.
BigInteger& BigInteger::operator=(BigInteger&& other) noexcept {
  if (this != &other) {
    std::free(limbs_);
    limbs_ = std::exchange(other.limbs_, nullptr);
    limbCount_ = std::exchange(other.limbCount_, 0);
  }
  return *this;
}

BigInteger::~BigInteger() { std::free(limbs_); }

// Takes ownership of a malloc or calloc array of n limbs, freeing the old one.
void BigInteger::Adopt(uint64_t* limbs, uint32_t n) noexcept {
  std::free(limbs_);
  limbs_ = limbs;
  limbCount_ = n;
}

// Sets the width to n limbs with uninitialized contents; the old value is not kept. An unchanged
// width with storage returns at once. On allocation failure the count stays n with null limbs,
// which Empty reports.
bool BigInteger::SetLimbCount(uint32_t n) noexcept {
  if (n == limbCount_ && (limbs_ != nullptr || n == 0)) return true;
  std::free(limbs_);
  limbs_ = nullptr;
  limbCount_ = n;
  if (n == 0) return true;
  limbs_ = static_cast<uint64_t*>(std::malloc(n * sizeof(uint64_t)));
  return limbs_ != nullptr;
}

// Changes the width and keeps the value: growth zero-fills the new high limbs; shrinking keeps the
// low limbs, or with keepHigh the top n. Example: {a, b, c} to 2 limbs gives {a, b}, or {b, c}
// with keepHigh.
bool BigInteger::Resize(uint32_t n, bool keepHigh) noexcept {
  if (n == limbCount_) return true;
  Scratch fresh(n);
  if (!fresh.ok()) return false;
  if (limbs_ != nullptr && n > 0) {
    if (n < limbCount_ && keepHigh) {
      std::memcpy(fresh.limbs, limbs_ + (limbCount_ - n), n * sizeof(uint64_t));
    } else {
      std::memcpy(fresh.limbs, limbs_, (n < limbCount_ ? n : limbCount_) * sizeof(uint64_t));
    }
  }
  Adopt(fresh.Release(), n);
  return true;
}

void BigInteger::SetZero() noexcept {
  if (limbs_ != nullptr) std::memset(limbs_, 0, limbCount_ * sizeof(uint64_t));
}

void BigInteger::SetSmall(uint32_t v) noexcept {
  if (limbs_ == nullptr || limbCount_ == 0) return;
  SetZero();
  limbs_[0] = v;
}

// Copies both width and limbs, so the widths then match as AddInPlace, Mod and MultiplyLow
// require.
bool BigInteger::Assign(const BigInteger& source) noexcept {
  if (this == &source) return true;
  if (!SetLimbCount(source.limbCount_)) return false;
  if (limbCount_ > 0) {
    if (source.limbs_ == nullptr) return false;
    std::memcpy(limbs_, source.limbs_, limbCount_ * sizeof(uint64_t));
  }
  return true;
}

// Reads big-endian bytes into little-endian limbs. The width grows only when the bytes don't fit
// and is otherwise kept, so a caller can size the number to a modulus first.
bool BigInteger::ImportBigEndian(const uint8_t* bytes, uint32_t length) noexcept {
  if (bytes == nullptr || length == 0) return false;
  if (uint64_t{8} * limbCount_ < length || limbs_ == nullptr) {
    const uint32_t need = static_cast<uint32_t>((uint64_t{length} + 7) / 8);
    if (!SetLimbCount(need > limbCount_ ? need : limbCount_)) return false;
  }
  if (limbCount_ == 0 || limbs_ == nullptr) return false;
  SetZero();
  for (uint32_t i = 0; i < length; ++i) {
    // Byte i from the end goes to limb i / 8 at bit 8·(i % 8). Example: 9 bytes fill limb 0 from
    // the last 8, and the first byte becomes the low byte of limb 1.
    limbs_[i / 8] |= static_cast<uint64_t>(bytes[length - 1 - i]) << (8 * (i % 8));
  }
  return true;
}

// ---- Queries ----

bool BigInteger::IsZero() const noexcept {
  // A number without storage reads as zero here, although Compare and Equals refuse it.
  if (limbs_ == nullptr) return true;
  for (uint32_t i = 0; i < limbCount_; ++i) {
    if (limbs_[i] != 0) return false;
  }
  return true;
}

bool BigInteger::IsOne() const noexcept {
  if (Empty(*this) || limbs_[0] != 1) return false;
  for (uint32_t i = 1; i < limbCount_; ++i) {
    if (limbs_[i] != 0) return false;
  }
  return true;
}

bool BigInteger::IsNegative() const noexcept {
  return !Empty(*this) && (limbs_[limbCount_ - 1] >> 63) != 0;
}

bool BigInteger::Equals(const BigInteger& b) const noexcept {
  // Equal values of different widths compare unequal; an empty operand is never equal.
  if (Empty(*this) || Empty(b) || limbCount_ != b.limbCount_) return false;
  return std::memcmp(limbs_, b.limbs_, limbCount_ * sizeof(uint64_t)) == 0;
}

int BigInteger::Compare(const BigInteger& b) const noexcept {
  // An empty operand returns -1, as if smaller. Differing widths are compared as if the shorter
  // one had zero high limbs.
  if (Empty(*this) || Empty(b)) return -1;
  const uint32_t n = limbCount_ > b.limbCount_ ? limbCount_ : b.limbCount_;
  for (uint32_t i = n; i-- > 0;) {
    const uint64_t x = i < limbCount_ ? limbs_[i] : 0;
    const uint64_t y = i < b.limbCount_ ? b.limbs_[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

// Bit position of the top set bit plus one. Example: limbs {x, 1} give 64·1 + 1 = 65; zero gives
// 0.
uint32_t BigInteger::GetBitLength() const noexcept {
  if (limbs_ == nullptr) return 0;
  const uint32_t n = Significant(limbs_, limbCount_);
  if (n == 0) return 0;
  return 64 * (n - 1) + (64 - static_cast<uint32_t>(__builtin_clzll(limbs_[n - 1])));
}

int BigInteger::TestBit(uint32_t i) const noexcept {
  // Bits past the width read as 0, which lets ExponentDigit read a window that runs past the top.
  if (Empty(*this) || i / 64 >= limbCount_) return 0;
  return static_cast<int>((limbs_[i / 64] >> (i % 64)) & 1);
}

// ---- Arithmetic ----

int BigInteger::AddInPlace(const BigInteger& b) noexcept {
  // Both operands must have the same width (-1 otherwise); returns the carry out, 0 or 1, and the
  // sum wraps modulo 2^(64 n).
  if (limbCount_ != b.limbCount_) return -1;
  if (limbCount_ == 0 || limbs_ == nullptr || b.limbs_ == nullptr) return 0;
  return static_cast<int>(AddLimbs(limbs_, b.limbs_, limbCount_));
}

// Same width rule as AddInPlace; returns the final borrow, 1 when b was larger and the result
// wrapped into two's complement.
int BigInteger::SubtractInPlace(const BigInteger& b) noexcept {
  if (limbCount_ != b.limbCount_) return -1;
  if (limbCount_ == 0 || limbs_ == nullptr || b.limbs_ == nullptr) return 0;
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < limbCount_; ++i) {
    const uint64_t x = limbs_[i], y = b.limbs_[i];
    const uint64_t d = x - y;
    // Two borrow sources: x < y, and d = 0 with a borrow pending (d - borrow wraps). At most one
    // can be true, so the | yields 0 or 1.
    const uint64_t b1 = x < y;
    limbs_[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  return static_cast<int>(borrow);
}

// Two's complement in place: ~x + 1 with the carry run across all limbs.
bool BigInteger::Negate() noexcept {
  if (limbCount_ == 0) return true;
  if (limbs_ == nullptr) return false;
  uint64_t carry = 1;
  for (uint32_t i = 0; i < limbCount_; ++i) {
    const u128 s = static_cast<u128>(~limbs_[i]) + carry;
    limbs_[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return true;
}

// The product has width a + b limbs, whatever the significant sizes. Example: two 2-limb numbers
// give a 4-limb product.
bool BigInteger::Multiply(const BigInteger& a, const BigInteger& b) noexcept {
  if (Empty(a) || Empty(b)) return false;
  const uint32_t n = a.limbCount_ + b.limbCount_;
  // Writing in place would overwrite an operand while it is still read, so an aliased call always
  // builds the product in fresh limbs.
  const bool aliased = this == &a || this == &b;
  if (!aliased && limbCount_ == n && limbs_ != nullptr) {
    // Same width as before: reuse the storage.
    SetZero();
    // Same limb storage means a times itself, so the cheaper squaring routine is used.
    if (a.limbs_ == b.limbs_) {
      SquareLimbs(a.limbs_, a.limbCount_, limbs_);
    } else {
      MultiplyLimbs(a.limbs_, a.limbCount_, b.limbs_, b.limbCount_, limbs_);
    }
    return true;
  }
  Scratch out(n);
  if (!out.ok()) return false;
  if (a.limbs_ == b.limbs_) {
    SquareLimbs(a.limbs_, a.limbCount_, out.limbs);
  } else {
    MultiplyLimbs(a.limbs_, a.limbCount_, b.limbs_, b.limbCount_, out.limbs);
  }
  Adopt(out.Release(), n);
  return true;
}

// Product modulo 2^(64 n) at the operands' width n. ModInverse uses it for two's complement
// coefficients, where only the low limbs count.
bool BigInteger::MultiplyLow(const BigInteger& a, const BigInteger& b) noexcept {
  if (a.limbCount_ != b.limbCount_ || Empty(a) || Empty(b)) return false;
  const uint32_t n = a.limbCount_;
  Scratch full(2 * n);
  if (!full.ok()) return false;
  MultiplyLimbs(a.limbs_, n, b.limbs_, n, full.limbs);
  if (!SetLimbCount(n)) return false;
  std::memcpy(limbs_, full.limbs, n * sizeof(uint64_t));
  return true;
}

// Writes source >> bits at this number's width. Without storage it first takes the source's width;
// a width already equal to the source's but with no storage is refused.
bool BigInteger::ShiftRight(const BigInteger& source, uint32_t bits) noexcept {
  if (limbs_ == nullptr) {
    if (limbCount_ != 0 && limbCount_ == source.limbCount_) return false;
    if (!SetLimbCount(source.limbCount_)) return false;
  }
  if (Empty(source) || limbCount_ == 0) return false;
  const uint32_t have = source.GetBitLength();
  const uint32_t left = have > bits ? have - bits : 0;
  // Refuses when the bits that remain would not fit this width. Example: a 3-limb source of 150
  // bits shifted by 10 needs 140 bits, so 2 limbs suffice.
  if (left > uint64_t{64} * limbCount_) return false;
  const uint64_t limbShift = bits / 64;
  const unsigned bitShift = bits % 64;
  const uint32_t sc = source.limbCount_;
  // Ascending order reads source limbs at or above the one being written, so
  // source may be this number.
  for (uint32_t i = 0; i < limbCount_; ++i) {
    const uint64_t idx = i + limbShift;
    const uint64_t lo = idx < sc ? source.limbs_[idx] : 0;
    const uint64_t hi = idx + 1 < sc ? source.limbs_[idx + 1] : 0;
    limbs_[i] = bitShift == 0 ? lo : (lo >> bitShift) | (hi << (64 - bitShift));
  }
  return true;
}

// Keeps bits 0 .. bits-1 of source and zeroes the rest. Example: bits = 70 copies 2 limbs, masks
// limb 1 to its low 6 bits, and zeroes limbs from 2 upward.
bool BigInteger::KeepLowBits(const BigInteger& source, uint32_t bits) noexcept {
  if (limbs_ == nullptr) {
    if (limbCount_ != 0 && limbCount_ == source.limbCount_) return false;
    if (!SetLimbCount(source.limbCount_)) return false;
  }
  if (Empty(source) || limbCount_ == 0) return false;
  const uint64_t need = (uint64_t{bits} + 63) / 64;
  const uint32_t smaller = limbCount_ < source.limbCount_ ? limbCount_ : source.limbCount_;
  if (smaller < need) return false;
  if (this != &source) std::memcpy(limbs_, source.limbs_, need * sizeof(uint64_t));
  if (bits % 64 != 0) limbs_[need - 1] &= (uint64_t{1} << (bits % 64)) - 1;
  for (uint64_t i = need; i < limbCount_; ++i) limbs_[i] = 0;
  return true;
}

// ---- Division and modular operations ----

bool BigInteger::DivMod(BigInteger& quotient, BigInteger& remainder, const BigInteger& numerator,
                        const BigInteger& divisor) noexcept {
  // Quotient and remainder of a 2n-limb numerator by an n-limb divisor, both returned at width n.
  // Quotient digits at or above limb n are dropped, so the quotient is complete only when it fits
  // n limbs.
  const uint32_t n = divisor.limbCount_;
  if (Empty(divisor) || Empty(numerator) || numerator.limbCount_ != 2 * n) return false;
  const uint64_t* u = numerator.limbs_;
  const uint64_t* v = divisor.limbs_;
  const uint32_t lu = Significant(u, 2 * n);
  const uint32_t lv = Significant(v, n);
  if (lv == 0) return false;

  // Results are built apart, so that the outputs may be any of the inputs.
  Scratch q(n), r(n);
  if (!q.ok() || !r.ok()) return false;

  // A numerator below the divisor is its own remainder and the quotient stays zero. Compare pads
  // the narrower divisor with zero limbs.
  if (lu < lv || numerator.Compare(divisor) == -1) {
    std::memcpy(r.limbs, u, lu * sizeof(uint64_t));
  } else if (lv == 1) {
    // A one-limb divisor: long division limb by limb from the top, each step dividing
    // remainder·2^64 + u[j] by v[0].
    uint64_t rem = 0;
    for (uint32_t j = lu; j-- > 0;) {
      const u128 cur = (static_cast<u128>(rem) << 64) | u[j];
      const uint64_t digit = static_cast<uint64_t>(cur / v[0]);
      rem = static_cast<uint64_t>(cur % v[0]);
      if (j < n) q.limbs[j] = digit;
    }
    r.limbs[0] = rem;
  } else {
    // Shifting both operands so that the divisor's top bit is set keeps each estimated quotient
    // digit at most 2 above the true one. The remainder is shifted back at the end.
    const unsigned s = static_cast<unsigned>(__builtin_clzll(v[lv - 1]));
    Scratch un(lu + 1), vn(lv + 1);
    if (!un.ok() || !vn.ok()) return false;
    ShiftLimbsLeft(un.limbs, u, lu, s);
    ShiftLimbsLeft(vn.limbs, v, lv, s);
    // This branch has lv >= 2, so the second divisor limb exists; it is used to refine each digit
    // estimate.
    const uint64_t top = vn.limbs[lv - 1], next = vn.limbs[lv - 2];
    const u128 base = static_cast<u128>(1) << 64;
    for (uint32_t j = lu - lv + 1; j-- > 0;) {
      const u128 num = (static_cast<u128>(un.limbs[j + lv]) << 64) | un.limbs[j + lv - 1];
      u128 qhat = num / top;
      u128 rhat = num % top;
      // Lowers the estimate while it is too big, checked against the top two divisor limbs. Once
      // rhat reaches 2^64, the product test can no longer hold, so the loop stops.
      while (qhat >= base || qhat * next > ((rhat << 64) | un.limbs[j + lv - 2])) {
        --qhat;
        rhat += top;
        if (rhat >= base) break;
      }
      // un[j .. j + lv] -= qhat * vn.
      uint64_t borrow = 0, carry = 0;
      for (uint32_t i = 0; i < lv; ++i) {
        const u128 p = qhat * vn.limbs[i] + carry;
        carry = static_cast<uint64_t>(p >> 64);
        const uint64_t plo = static_cast<uint64_t>(p);
        const uint64_t x = un.limbs[i + j];
        const uint64_t d = x - plo;
        const uint64_t b1 = x < plo;
        un.limbs[i + j] = d - borrow;
        borrow = b1 + (d < borrow);
      }
      const uint64_t x = un.limbs[j + lv];
      const uint64_t d = x - carry;
      const uint64_t b1 = x < carry;
      un.limbs[j + lv] = d - borrow;
      // A negative result means qhat was still one too large; the add-back below restores the
      // partial remainder.
      const bool negative = b1 + (d < borrow) != 0;
      if (negative) {
        // Subtracted once too often: add the divisor back.
        --qhat;
        uint64_t c = 0;
        for (uint32_t i = 0; i < lv; ++i) {
          const u128 sum = static_cast<u128>(un.limbs[i + j]) + vn.limbs[i] + c;
          un.limbs[i + j] = static_cast<uint64_t>(sum);
          c = static_cast<uint64_t>(sum >> 64);
        }
        un.limbs[j + lv] += c;
      }
      if (j < n) q.limbs[j] = static_cast<uint64_t>(qhat);
    }
    // Undoes the normalization shift: the low lv limbs of the final partial remainder, shifted
    // right by s, are the remainder.
    for (uint32_t i = 0; i < lv; ++i) {
      r.limbs[i] = s == 0 ? un.limbs[i] : (un.limbs[i] >> s) | (un.limbs[i + 1] << (64 - s));
    }
  }
  // Adopt replaces the outputs' storage only after the division has finished, so an output may be
  // the numerator or the divisor.
  quotient.Adopt(q.Release(), n);
  remainder.Adopt(r.Release(), n);
  return true;
}

// a mod m for operands of equal width: a is widened to 2n limbs with zero high limbs to meet the
// width rule of DivMod.
bool BigInteger::Mod(BigInteger& quotient, BigInteger& remainder, const BigInteger& a,
                     const BigInteger& m) noexcept {
  if (a.limbCount_ != m.limbCount_ || Empty(a) || Empty(m)) return false;
  BigInteger wide;
  if (!wide.Assign(a) || !wide.Resize(2 * a.limbCount_, false)) return false;
  return DivMod(quotient, remainder, wide, m);
}

// Result has m's width; product has a + b limbs, so DivMod succeeds only when that is twice m's
// width.
bool MultiplyThenReduce(BigInteger& result, const BigInteger& a, const BigInteger& b,
                        const BigInteger& m) noexcept {
  BigInteger product, quotient;
  if (!product.Multiply(a, b)) return false;
  return BigInteger::DivMod(quotient, result, product, m);
}

namespace {

// Montgomery arithmetic modulo an odd m of ns significant limbs, R = 2^(64 ns).
// Products are summed column by column with the reduction folded in (the
// finely integrated product scanning form). Working memory comes from the
// caller: nothing is allocated per product.
struct Montgomery {
  const uint64_t* m;
  uint32_t ns;
  uint64_t n0;       // -m^-1 mod 2^64
  uint64_t* factor;  // ns limbs: the reduction factors of the columns
  uint64_t* sum;     // ns limbs: the reduced sum before the last subtraction

  // out = a b R^-1 mod m for a, b below m; a == b squares; out may be either.
  void Multiply(uint64_t* out, const uint64_t* a, const uint64_t* b) const {
    const bool square = a == b;
    LimbColumn acc;
    // Columns 0 .. 2ns-2 of the product; the last column's carry gives sum[ns-1] and the top limb
    // after the loop.
    for (uint32_t k = 0; k < 2 * ns - 1; ++k) {
      const uint32_t first = k < ns ? 0 : k - ns + 1;
      // Column k < ns holds products a[i]b[k-i] for i = 0..k but only factors 0..k-1; factor[k] is
      // chosen after the column is summed.
      const uint32_t end = k < ns ? k : ns;  // the reduction terms of this column
      if (square) {
        LimbColumn cross;
        uint32_t i = first, j = k - first;
#pragma GCC unroll 8
        for (; i < j; ++i, --j) cross.MultiplyAdd(a[i], a[j]);
        acc.AddTwice(cross);
        if (i == j) acc.MultiplyAdd(a[i], a[i]);
#pragma GCC unroll 8
        // Reduction terms factor[i]·m[k-i] fold m multiples into the same column sum as the
        // product, so no second pass is needed.
        for (i = first; i < end; ++i) acc.MultiplyAdd(factor[i], m[k - i]);
      } else {
        // Both sums of the column in one pass; below ns it has one more
        // product term than reduction terms.
#pragma GCC unroll 8
        for (uint32_t i = first; i < end; ++i) {
          acc.MultiplyAdd(a[i], b[k - i]);
          acc.MultiplyAdd(factor[i], m[k - i]);
        }
        if (k < ns) acc.MultiplyAdd(a[k], b[0]);
      }
      if (k < ns) {
        // Choose the column's factor so that its low limb becomes zero.
        factor[k] = acc.c0 * n0;
        acc.MultiplyAdd(factor[k], m[0]);
        acc.Shift();
      } else {
        // For k >= ns the low ns columns have all been cancelled, so each column shifted out is
        // one limb of the result.
        sum[k - ns] = acc.Shift();
      }
    }
    sum[ns - 1] = acc.Shift();
    Finish(out, acc.c0);
  }

  // out = sum + top 2^(64 ns), less m once when that is not below m (the
  // value is below 2m).
  void Finish(uint64_t* out, uint64_t top) const {
    // A non-zero top limb means the value is at least 2^(64 ns), which exceeds m, so m is
    // subtracted without comparing.
    bool subtract = top != 0;
    if (!subtract) {
      subtract = true;  // equal counts as not below
      for (uint32_t i = ns; i-- > 0;) {
        if (sum[i] != m[i]) {
          subtract = sum[i] > m[i];
          break;
        }
      }
    }
    if (!subtract) {
      std::memcpy(out, sum, ns * sizeof(uint64_t));
      return;
    }
    // The borrow out of the top limb cancels the top limb, so only the low ns limbs are written.
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < ns; ++i) {
      const uint64_t x = sum[i], y = m[i];
      const uint64_t d = x - y;
      const uint64_t b1 = x < y;
      out[i] = d - borrow;
      borrow = b1 | (d < borrow);
    }
  }
};

// Exponent bits per window: the table of 2^w - 1 powers pays for itself only
// for longer exponents (a public RSA exponent such as 65537 takes w = 1).
uint32_t WindowBits(uint32_t exponentBits) {
  if (exponentBits <= 24) return 1;
  if (exponentBits <= 96) return 3;
  if (exponentBits <= 384) return 4;
  if (exponentBits <= 1536) return 5;
  return 6;
}

// w bits of the exponent starting at bit `low` (bits past the top read 0).
uint32_t ExponentDigit(const BigInteger& e, uint32_t low, uint32_t w) {
  // Reads bits low+w-1 down to low, high bit first. Example: e = 45 (binary 101101), low 2, w 3
  // gives bits 4, 3, 2 = 0, 1, 1, so 3.
  uint32_t digit = 0;
  for (uint32_t k = w; k-- > 0;) digit = (digit << 1) | static_cast<uint32_t>(e.TestBit(low + k));
  return digit;
}

// base^exponent mod m for an odd modulus of ns significant limbs, with a base
// already below m: fixed-window exponentiation in Montgomery form. All
// memory is taken up front; the loop allocates nothing.
// R^2 mod m for the ns significant limbs of an odd m, at width ns + 1 (the
// top limb zero), in one division: R^2 = 2^(128 ns) needs 2 ns + 1 limbs, so
// the division runs at width ns + 1.
bool ComputeMontgomerySquare(BigInteger& out, const BigInteger& modulus, uint32_t ns) {
  // DivMod needs a numerator of twice the divisor's width, so the divisor is widened to ns + 1
  // limbs and R² is held in 2ns + 2 limbs.
  BigInteger wideM, rSquared, quotient;
  if (!wideM.SetLimbCount(ns + 1) || !rSquared.SetLimbCount(2 * ns + 2)) return false;
  wideM.SetZero();
  std::memcpy(wideM.GetLimbs(), modulus.GetLimbs(), ns * sizeof(uint64_t));
  rSquared.SetZero();
  rSquared.GetLimbs()[2 * ns] = 1;
  return BigInteger::DivMod(quotient, out, rSquared, wideM);
}

// out = base^exponent mod m, in Montgomery form. The exponent must have at least one set bit;
// ModExp checks this. A montgomerySquare of the wrong width is ignored and computed here.
bool MontgomeryExp(uint64_t* out, const uint64_t* base, const BigInteger& exponent, const BigInteger& modulus,
                   uint32_t ns, const BigInteger* montgomerySquare) {
  const uint32_t bits = exponent.GetBitLength();
  const uint32_t w = WindowBits(bits);
  // Example: 65537 has 17 bits, so w = 1, a table of 1 entry, and 17 one-bit digits.
  const uint32_t entries = (1u << w) - 1;  // base^1 .. base^(2^w - 1)
  BigInteger computed;
  if (montgomerySquare == nullptr || montgomerySquare->GetLimbCount() != ns + 1 ||
      montgomerySquare->GetLimbs() == nullptr) {
    if (!ComputeMontgomerySquare(computed, modulus, ns)) return false;
    montgomerySquare = &computed;
  }
  const uint64_t* rr = montgomerySquare->GetLimbs();
  // One block holds the table, acc, one, and the Montgomery factor and sum arrays, ns limbs each.
  // Because calloc zeroes it, one needs only its low limb set later.
  Scratch work(static_cast<uint32_t>((uint64_t{entries} + 4) * ns));
  if (!work.ok()) return false;
  uint64_t* table = work.limbs;          // entries x ns
  uint64_t* acc = table + entries * ns;  // ns
  uint64_t* one = acc + ns;              // ns
  Montgomery mont{modulus.GetLimbs(), ns, NegativeInverse64(modulus.GetLimbs()[0]), one + ns, one + 2 * ns};

  // table[k - 1] = base^k R mod m.
  mont.Multiply(table, base, rr);
  if (entries > 1) mont.Multiply(table + ns, table, table);
  // Multiplying base·R by base^(k-1)·R with R^-1 gives base^k·R.
  for (uint32_t k = 3; k <= entries; ++k) mont.Multiply(table + (k - 1) * ns, table + (k - 2) * ns, table);

  // Left to right over w-bit digits; the top digit is not zero.
  const uint32_t digits = (bits + w - 1) / w;
  // The top window holds the highest set bit, so digit is at least 1 and table[digit-1] is valid.
  uint32_t digit = ExponentDigit(exponent, (digits - 1) * w, w);
  std::memcpy(acc, table + (digit - 1) * ns, ns * sizeof(uint64_t));
  // Each step squares w times, then multiplies by the table entry for the digit; a zero digit only
  // squares. Example 65537: 16 squarings take base·R to base^65536·R, then the last digit 1 takes
  // the early return.
  for (uint32_t d = digits - 1; d-- > 0;) {
    for (uint32_t k = 0; k < w; ++k) mont.Multiply(acc, acc, acc);
    digit = ExponentDigit(exponent, d * w, w);
    if (d == 0 && digit == 1) {
      // A last factor of the plain base leaves Montgomery form by itself
      // (an odd public exponent ends so): no conversion product.
      mont.Multiply(out, acc, base);
      return true;
    }
    if (digit != 0) mont.Multiply(acc, acc, table + (digit - 1) * ns);
  }
  // Out of Montgomery form: a product with 1.
  one[0] = 1;
  // Multiplying by plain 1 removes the factor R: acc·1·R^-1.
  mont.Multiply(out, acc, one);
  return true;
}

}  // namespace

bool BigInteger::ModMultiply(BigInteger& result, const BigInteger& a, const BigInteger& b,
                             const BigInteger& m) noexcept {
  // All three operands must share m's width, so the product is twice that width, as DivMod
  // requires.
  if (a.limbCount_ != m.limbCount_ || b.limbCount_ != m.limbCount_ || Empty(m)) return false;
  return MultiplyThenReduce(result, a, b, m);
}

bool BigInteger::MontgomerySquare(BigInteger& out, const BigInteger& modulus) noexcept {
  // Montgomery reduction needs an odd modulus; even moduli are refused here.
  if (Empty(modulus) || (modulus.limbs_[0] & 1) == 0) return false;
  return ComputeMontgomerySquare(out, modulus, Significant(modulus.limbs_, modulus.limbCount_));
}

bool BigInteger::ModExp(BigInteger& result, const BigInteger& base, const BigInteger& exponent,
                        const BigInteger& modulus) noexcept {
  return ModExp(result, base, exponent, modulus, nullptr);
}

bool BigInteger::ModExp(BigInteger& result, const BigInteger& base, const BigInteger& exponent,
                        const BigInteger& modulus, const BigInteger* montgomerySquare) noexcept {
  // Base, exponent and modulus must all have the same width; the result is returned at that width.
  const uint32_t n = modulus.limbCount_;
  if (base.limbCount_ != n || exponent.limbCount_ != n || Empty(modulus) || Empty(base) ||
      Empty(exponent)) {
    return false;
  }
  Scratch out(n);
  if (!out.ok()) return false;
  // A zero exponent gives 1 without touching the modulus.
  if (exponent.GetBitLength() == 0) {
    out.limbs[0] = 1;
    result.Adopt(out.Release(), n);
    return true;
  }
  if ((modulus.limbs_[0] & 1) != 0) {
    // Every signature modulus is odd: Montgomery form, no division per step.
    const uint32_t ns = Significant(modulus.limbs_, n);
    const uint64_t* b = base.limbs_;
    BigInteger quotient, reduced;
    // The Montgomery routines expect a base below the modulus, so a larger one is reduced first.
    if (base.Compare(modulus) >= 0) {
      if (!Mod(quotient, reduced, base, modulus)) return false;
      b = reduced.limbs_;
    }
    if (!MontgomeryExp(out.limbs, b, exponent, modulus, ns, montgomerySquare)) return false;
    result.Adopt(out.Release(), n);
    return true;
  }
  // An even modulus: square-and-multiply with a division per product.
  BigInteger e, m, t, acc;
  // Copies are taken so that result may be any input.
  if (!e.Assign(exponent) || !m.Assign(modulus) || !t.Assign(base) || !acc.SetLimbCount(n)) {
    return false;
  }
  acc.SetSmall(1);
  const uint32_t bits = e.GetBitLength();
  // Right to left: the bit's power is multiplied in, then t is squared for the next bit, skipped
  // after the top bit. Example exponent 5 (101): acc = b, t = b², t = b⁴, acc = b·b⁴ = b⁵.
  for (uint32_t i = 0; i < bits; ++i) {
    if (e.TestBit(i) != 0 && !MultiplyThenReduce(acc, acc, t, m)) return false;
    if (i + 1 == bits) break;
    if (!MultiplyThenReduce(t, t, t, m)) return false;
  }
  result = std::move(acc);
  return true;
}

// Extended Euclid that tracks only the coefficient of a, in two's complement at m's width. When
// the loop ends, r0 = gcd(a, m) and s0·a ≡ r0 mod m.
bool BigInteger::ModInverse(BigInteger& result, const BigInteger& a, const BigInteger& m) noexcept {
  const uint32_t n = m.limbCount_;
  if (a.limbCount_ != n || Empty(a) || Empty(m)) return false;
  BigInteger r0, s0, r1, s1, q, rem, product, mod;
  if (!r0.Assign(a) || !r1.Assign(m) || !mod.Assign(m) || !s0.SetLimbCount(n) || !s1.SetLimbCount(n)) {
    return false;
  }
  s0.SetSmall(1);
  s1.SetZero();
  // Example a = 3, m = 7: the remainders run 3, 7, 3, 1, 0 and s0 ends at -2, which the final step
  // turns into 5; 3·5 = 15 ≡ 1 mod 7.
  while (!r1.IsZero()) {
    if (!Mod(q, rem, r0, r1)) return false;
    // s0 - q s1 in two's complement of the width.
    if (!product.MultiplyLow(q, s1) || s0.SubtractInPlace(product) < 0) return false;
    std::swap(r0, r1);
    r1 = std::move(rem);
    std::swap(s0, s1);
  }
  // A coefficient with the top bit set is read as negative and lifted into 0 .. m-1 by adding m.
  if (s0.IsNegative() && s0.AddInPlace(mod) < 0) return false;
  result = std::move(s0);
  return true;
}
