// Fixed-width Montgomery fields of the three curves and the combined
// double-scalar multiplication of the ECDSA check.
#include "common/crypto/pubkey/ecc_verify.h"

#include <cstring>
#include <initializer_list>

#include "common/crypto/pubkey/limb_column.h"

namespace {

// Arithmetic modulo an odd m of N limbs in Montgomery form (R = 2^(64 N)).
// Every value handled is fully reduced, so equal values have equal limbs.
template <uint32_t N>
struct Field {
  uint64_t m[N];
  uint64_t n0;        // -m^-1 mod 2^64
  uint64_t one[N];    // R mod m: 1 in Montgomery form
  uint64_t rr[N];     // R^2 mod m: turns a value into Montgomery form
  uint64_t power[N];  // m - 2: the exponent that inverts (m is prime)
  bool p256 = false;  // m is the P-256 prime, whose form makes reduction cheap

  // out = a b R^-1 mod m, for a b below R m; out may be a or b. Columns are
  // summed with the reduction folded in, as in the big-integer exponentiation.
  __attribute__((noinline)) void Multiply(uint64_t* out, const uint64_t* a, const uint64_t* b) const {
    if constexpr (N == 4) {
      if (p256) return MultiplyP256(out, a, b);
    }
    uint64_t factor[N], sum[N];
    LimbColumn acc;
#pragma GCC unroll 17
    for (uint32_t k = 0; k < 2 * N - 1; ++k) {
      const uint32_t first = k < N ? 0 : k - N + 1;
      const uint32_t end = k < N ? k : N;
#pragma GCC unroll 9
      for (uint32_t i = first; i < end; ++i) {
        acc.MultiplyAdd(a[i], b[k - i]);
        acc.MultiplyAdd(factor[i], m[k - i]);
      }
      if (k < N) {
        acc.MultiplyAdd(a[k], b[0]);
        factor[k] = acc.c0 * n0;
        acc.MultiplyAdd(factor[k], m[0]);
        acc.Shift();
      } else {
        sum[k - N] = acc.Shift();
      }
    }
    sum[N - 1] = acc.Shift();
    // The value is below 2m: one subtraction at most.
    uint64_t diff[N];
    const uint64_t borrow = SubtractLimbs(diff, sum, m);
    Select(out, acc.c0 == 0 && borrow != 0, sum, diff);
  }
  void Square(uint64_t* out, const uint64_t* a) const { Multiply(out, a, a); }

  // The same product modulo the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96
  // - 1: -p^-1 mod 2^64 is 1, so each reduction factor is the low limb
  // itself, and adding u p takes one multiplication (by the top limb of p)
  // and two shifts instead of four multiplications.
  void MultiplyP256(uint64_t* out, const uint64_t* a, const uint64_t* b) const {
    uint64_t t[8];
    LimbColumn acc;
#pragma GCC unroll 7
    for (uint32_t k = 0; k < 7; ++k) {
      const uint32_t first = k < 4 ? 0 : k - 3;
      const uint32_t last = k < 4 ? k : 3;
      if (a == b) {
        // Squares take each cross product once, doubled.
        LimbColumn cross;
#pragma GCC unroll 4
        for (uint32_t i = first; i < k - i; ++i) cross.MultiplyAdd(a[i], a[k - i]);
        acc.AddTwice(cross);
        if (k % 2 == 0) acc.MultiplyAdd(a[k / 2], a[k / 2]);
      } else {
#pragma GCC unroll 4
        for (uint32_t i = first; i <= last; ++i) acc.MultiplyAdd(a[i], b[k - i]);
      }
      t[k] = acc.Shift();
    }
    t[7] = acc.c0;
    uint64_t top = 0;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; ++i) {
      // t[i] + u (2^64 - 1) = u 2^64 carries u into the next limb, where
      // u (2^32 - 1) joins it: u 2^96 in all.
      const uint64_t u = t[i];
      const unsigned __int128 high = static_cast<unsigned __int128>(u) * 0xffffffff00000001ull;
      uint64_t carry = 0;
      t[i + 1] = AddWithCarry(t[i + 1], u << 32, carry);
      t[i + 2] = AddWithCarry(t[i + 2], u >> 32, carry);
      t[i + 3] = AddWithCarry(t[i + 3], static_cast<uint64_t>(high), carry);
      t[i + 4] = AddWithCarry(t[i + 4], static_cast<uint64_t>(high >> 64), carry);
#pragma GCC unroll 3
      for (uint32_t j = i + 5; j < 8; ++j) t[j] = AddWithCarry(t[j], 0, carry);
      top += carry;
    }
    SubtractOnce(out, t + 4, top);
  }

  // out = (top 2^256 + s) less m when that does not borrow, for N = 4.
  void SubtractOnce(uint64_t* out, const uint64_t* s, uint64_t top) const {
#if defined(__x86_64__)
    uint64_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], d0, d1, d2, d3;
    __asm__(
        "movq %[s0], %[d0]\n\tmovq %[s1], %[d1]\n\tmovq %[s2], %[d2]\n\tmovq %[s3], %[d3]\n\t"
        "subq %[m0], %[d0]\n\tsbbq %[m1], %[d1]\n\tsbbq %[m2], %[d2]\n\tsbbq %[m3], %[d3]\n\t"
        "sbbq $0, %[c]\n\t"
        "cmovcq %[s0], %[d0]\n\tcmovcq %[s1], %[d1]\n\tcmovcq %[s2], %[d2]\n\tcmovcq %[s3], %[d3]"
        : [c] "+&r"(top), [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3)
        : [s0] "r"(s0), [s1] "r"(s1), [s2] "r"(s2), [s3] "r"(s3), [m0] "m"(m[0]), [m1] "m"(m[1]),
          [m2] "m"(m[2]), [m3] "m"(m[3])
        : "cc");
    out[0] = d0;
    out[1] = d1;
    out[2] = d2;
    out[3] = d3;
#else
    uint64_t diff[N];
    const uint64_t borrow = SubtractLimbs(diff, s, m);
    Select(out, top == 0 && borrow != 0, s, diff);
#endif
  }

  // out = keepFirst ? a : b, limb by limb without a branch.
  static void Select(uint64_t* out, bool keepFirst, const uint64_t* a, const uint64_t* b) {
    const uint64_t mask = 0 - static_cast<uint64_t>(keepFirst);
    for (uint32_t i = 0; i < N; ++i) out[i] = (a[i] & mask) | (b[i] & ~mask);
  }

  static uint64_t AddWithCarry(uint64_t a, uint64_t b, uint64_t& carry) {
    const unsigned __int128 s = static_cast<unsigned __int128>(a) + b + carry;
    carry = static_cast<uint64_t>(s >> 64);
    return static_cast<uint64_t>(s);
  }

  // The two below hold nine registers and eight memory operands: without
  // optimisation the compiler gives each memory operand a register of its
  // own, and too few are left, so such a build takes the portable form.
  void Add(uint64_t* out, const uint64_t* a, const uint64_t* b) const {
#if defined(__x86_64__) && defined(__OPTIMIZE__)
    if constexpr (N == 4) {
      // Sum, then sum - m, keeping the sum when the subtraction borrows
      // past the carry: straight carry chains and no branch.
      uint64_t s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3], carry = 0, d0, d1, d2, d3;
      __asm__(
          "addq %[b0], %[s0]\n\tadcq %[b1], %[s1]\n\tadcq %[b2], %[s2]\n\tadcq %[b3], %[s3]\n\t"
          "adcq $0, %[c]\n\t"
          "movq %[s0], %[d0]\n\tmovq %[s1], %[d1]\n\tmovq %[s2], %[d2]\n\tmovq %[s3], %[d3]\n\t"
          "subq %[m0], %[d0]\n\tsbbq %[m1], %[d1]\n\tsbbq %[m2], %[d2]\n\tsbbq %[m3], %[d3]\n\t"
          "sbbq $0, %[c]\n\t"
          "cmovcq %[s0], %[d0]\n\tcmovcq %[s1], %[d1]\n\tcmovcq %[s2], %[d2]\n\tcmovcq %[s3], %[d3]"
          : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [c] "+&r"(carry), [d0] "=&r"(d0),
            [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3)
          : [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3]), [m0] "m"(m[0]), [m1] "m"(m[1]),
            [m2] "m"(m[2]), [m3] "m"(m[3])
          : "cc");
      out[0] = d0;
      out[1] = d1;
      out[2] = d2;
      out[3] = d3;
      return;
    }
#endif
    uint64_t s[N], diff[N];
    uint64_t carry = 0;
    for (uint32_t i = 0; i < N; ++i) {
      const unsigned __int128 t = static_cast<unsigned __int128>(a[i]) + b[i] + carry;
      s[i] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    const uint64_t borrow = SubtractLimbs(diff, s, m);
    Select(out, carry == 0 && borrow != 0, s, diff);
  }

  void Subtract(uint64_t* out, const uint64_t* a, const uint64_t* b) const {
#if defined(__x86_64__) && defined(__OPTIMIZE__)
    if constexpr (N == 4) {
      // Difference, then m added under the mask of the borrow.
      uint64_t d0 = a[0], d1 = a[1], d2 = a[2], d3 = a[3], mask, t0, t1, t2, t3;
      __asm__(
          "subq %[b0], %[d0]\n\tsbbq %[b1], %[d1]\n\tsbbq %[b2], %[d2]\n\tsbbq %[b3], %[d3]\n\t"
          "sbbq %[k], %[k]\n\t"
          "movq %[m0], %[t0]\n\tmovq %[m1], %[t1]\n\tmovq %[m2], %[t2]\n\tmovq %[m3], %[t3]\n\t"
          "andq %[k], %[t0]\n\tandq %[k], %[t1]\n\tandq %[k], %[t2]\n\tandq %[k], %[t3]\n\t"
          "addq %[t0], %[d0]\n\tadcq %[t1], %[d1]\n\tadcq %[t2], %[d2]\n\tadcq %[t3], %[d3]"
          : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [k] "=&r"(mask), [t0] "=&r"(t0),
            [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
          : [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3]), [m0] "m"(m[0]), [m1] "m"(m[1]),
            [m2] "m"(m[2]), [m3] "m"(m[3])
          : "cc");
      out[0] = d0;
      out[1] = d1;
      out[2] = d2;
      out[3] = d3;
      return;
    }
#endif
    uint64_t d[N];
    const uint64_t mask = 0 - SubtractLimbs(d, a, b);
    uint64_t carry = 0;
    for (uint32_t i = 0; i < N; ++i) {
      const unsigned __int128 t = static_cast<unsigned __int128>(d[i]) + (m[i] & mask) + carry;
      d[i] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    for (uint32_t i = 0; i < N; ++i) out[i] = d[i];
  }

  // a^e for a in Montgomery form, left to right over 4-bit windows.
  void Power(uint64_t* out, const uint64_t* a, const uint64_t* e) const {
    uint64_t table[16][N];
    std::memcpy(table[0], one, sizeof(one));
    std::memcpy(table[1], a, sizeof(table[1]));
    for (int k = 2; k < 16; ++k) Multiply(table[k], table[k - 1], a);
    uint64_t acc[N];
    std::memcpy(acc, one, sizeof(acc));
    bool started = false;  // squaring 1 changes nothing: skip the leading zero digits
    for (uint32_t d = 16 * N; d-- > 0;) {
      if (started) {
        for (int k = 0; k < 4; ++k) Square(acc, acc);
      }
      const uint32_t digit = static_cast<uint32_t>(e[d / 16] >> (4 * (d % 16))) & 15;
      if (digit != 0) {
        Multiply(acc, acc, table[digit]);
        started = true;
      }
    }
    std::memcpy(out, acc, sizeof(acc));
  }
  void Invert(uint64_t* out, const uint64_t* a) const { Power(out, a, power); }

  void ToMontgomery(uint64_t* out, const uint64_t* a) const { Multiply(out, a, rr); }
  void FromMontgomery(uint64_t* out, const uint64_t* a) const {
    uint64_t unit[N] = {1};
    Multiply(out, a, unit);
  }

  // out = a - b over N limbs; the borrow out.
  static uint64_t SubtractLimbs(uint64_t* out, const uint64_t* a, const uint64_t* b) {
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < N; ++i) {
      const uint64_t x = a[i], y = b[i];
      const uint64_t d = x - y;
      const uint64_t b1 = x < y;
      out[i] = d - borrow;
      borrow = b1 | (d < borrow);
    }
    return borrow;
  }
  static bool IsZero(const uint64_t* a) {
    uint64_t any = 0;
    for (uint32_t i = 0; i < N; ++i) any |= a[i];
    return any == 0;
  }
  static bool Equal(const uint64_t* a, const uint64_t* b) { return std::memcmp(a, b, 8 * N) == 0; }
  static bool Below(const uint64_t* a, const uint64_t* b) {
    uint64_t d[N];
    return SubtractLimbs(d, a, b) != 0;
  }
};

// Derives the constants of a field from its modulus (N limbs, odd, prime).
template <uint32_t N>
bool MakeField(const BigInteger& modulus, Field<N>& f) {
  if (modulus.GetLimbCount() < N || modulus.GetBitLength() > 64 * N) return false;
  std::memcpy(f.m, modulus.GetLimbs(), sizeof(f.m));
  if ((f.m[0] & 1) == 0) return false;
  f.n0 = NegativeInverse64(f.m[0]);
  if constexpr (N == 4) {
    f.p256 = f.m[0] == ~uint64_t{0} && f.m[1] == 0x00000000ffffffffull && f.m[2] == 0 &&
             f.m[3] == 0xffffffff00000001ull;
  }
  // R mod m and R^2 mod m by division at width N + 1 (R^2 needs 2N + 1 limbs).
  BigInteger wideM, power, quotient, remainder;
  if (!wideM.SetLimbCount(N + 1) || !power.SetLimbCount(2 * N + 2)) return false;
  wideM.SetZero();
  std::memcpy(wideM.GetLimbs(), f.m, sizeof(f.m));
  for (uint32_t exponent : {N, 2 * N}) {
    power.SetZero();
    power.GetLimbs()[exponent] = 1;
    if (!BigInteger::DivMod(quotient, remainder, power, wideM)) return false;
    std::memcpy(exponent == N ? f.one : f.rr, remainder.GetLimbs(), sizeof(f.m));
  }
  const uint64_t two[N] = {2};
  Field<N>::SubtractLimbs(f.power, f.m, two);
  return true;
}

template <uint32_t N>
struct Point {
  uint64_t x[N], y[N], z[N];  // Jacobian, Montgomery form; z = 0 is infinity
};

template <uint32_t N>
struct AffinePoint {
  uint64_t x[N], y[N];  // Montgomery form
};

// The width-w non-adjacent form of a scalar of N limbs, least significant
// digit first: odd digits in (-2^(w-1), 2^(w-1)) with at least w - 1 zeros
// after each. Returns the number of digits (at most 64 N + 1).
template <uint32_t N>
uint32_t NonAdjacentForm(const uint64_t* scalar, int w, int8_t* digits) {
  uint64_t k[N + 1];
  std::memcpy(k, scalar, 8 * N);
  k[N] = 0;
  const int64_t window = int64_t{1} << w;
  uint32_t count = 0, last = 0;
  for (;;) {
    bool zero = true;
    for (uint32_t i = 0; i <= N; ++i) zero = zero && k[i] == 0;
    if (zero) break;
    int64_t digit = 0;
    if ((k[0] & 1) != 0) {
      digit = static_cast<int64_t>(k[0] & static_cast<uint64_t>(window - 1));
      if (digit >= window / 2) digit -= window;
      // k -= digit, which leaves k divisible by 2^w.
      if (digit > 0) {
        uint64_t borrow = static_cast<uint64_t>(digit);
        for (uint32_t i = 0; i <= N && borrow != 0; ++i) {
          const uint64_t before = k[i];
          k[i] -= borrow;
          borrow = before < borrow;
        }
      } else {
        uint64_t carry = static_cast<uint64_t>(-digit);
        for (uint32_t i = 0; i <= N && carry != 0; ++i) {
          k[i] += carry;
          carry = k[i] < carry;
        }
      }
      last = count;
    }
    digits[count++] = static_cast<int8_t>(digit);
    for (uint32_t i = 0; i < N; ++i) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
    k[N] >>= 1;
  }
  return count == 0 ? 0 : last + 1;
}

// One curve of a = -3 (all three are): its two fields and its base point.
template <uint32_t N>
struct Curve {
  bool ok = false;
  uint32_t fieldLimbs = 0;
  Field<N> p, n;
  Point<N> g;
  uint64_t pMinusN[N];  // whether r + n can still be an x coordinate: r < p - n
  // G, 3G, 5G, .. in affine form (Z = 1 implied), made once per process: the
  // digits of u1 add them with the cheaper mixed addition.
  static constexpr int kBaseWindow = 6;
  static constexpr int kPointWindow = 5;
  AffinePoint<N> baseMultiples[1 << (kBaseWindow - 2)];

  void SetInfinity(Point<N>& P) const {
    std::memcpy(P.x, p.one, sizeof(P.x));
    std::memcpy(P.y, p.one, sizeof(P.y));
    std::memset(P.z, 0, sizeof(P.z));
  }
  static bool IsInfinity(const Point<N>& P) { return Field<N>::IsZero(P.z); }

  // P = 2P (dbl-2001-b, for a = -3).
  void Double(Point<N>& P) const {
    if (IsInfinity(P)) return;
    uint64_t delta[N], gamma[N], beta[N], alpha[N], t[N], u[N];
    p.Square(delta, P.z);
    p.Square(gamma, P.y);
    p.Multiply(beta, P.x, gamma);
    p.Subtract(t, P.x, delta);
    p.Add(u, P.x, delta);
    p.Multiply(t, t, u);
    p.Add(alpha, t, t);
    p.Add(alpha, alpha, t);  // 3 (X - delta)(X + delta)
    // Z' = (Y + Z)^2 - gamma - delta, while Y and Z are the old ones.
    p.Add(t, P.y, P.z);
    p.Square(t, t);
    p.Subtract(t, t, gamma);
    p.Subtract(P.z, t, delta);
    // X' = alpha^2 - 8 beta.
    p.Add(beta, beta, beta);
    p.Add(beta, beta, beta);  // 4 beta
    p.Square(t, alpha);
    p.Add(u, beta, beta);
    p.Subtract(P.x, t, u);
    // Y' = alpha (4 beta - X') - 8 gamma^2.
    p.Subtract(t, beta, P.x);
    p.Multiply(t, alpha, t);
    p.Square(u, gamma);
    p.Add(u, u, u);
    p.Add(u, u, u);
    p.Add(u, u, u);
    p.Subtract(P.y, t, u);
  }

  // P = P + Q (add-2007-bl) for Q another object; equal points double and
  // opposite points give infinity.
  void Add(Point<N>& P, const Point<N>& Q) const {
    if (IsInfinity(Q)) return;
    if (IsInfinity(P)) {
      P = Q;
      return;
    }
    uint64_t z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], r[N], i[N], j[N], v[N], t[N];
    p.Square(z1z1, P.z);
    p.Square(z2z2, Q.z);
    p.Multiply(u1, P.x, z2z2);
    p.Multiply(u2, Q.x, z1z1);
    p.Multiply(s1, P.y, Q.z);
    p.Multiply(s1, s1, z2z2);
    p.Multiply(s2, Q.y, P.z);
    p.Multiply(s2, s2, z1z1);
    p.Subtract(h, u2, u1);
    p.Subtract(r, s2, s1);
    if (Field<N>::IsZero(h)) {
      if (Field<N>::IsZero(r)) {
        Double(P);
      } else {
        SetInfinity(P);
      }
      return;
    }
    p.Add(i, h, h);
    p.Square(i, i);
    p.Multiply(j, h, i);
    p.Add(r, r, r);
    p.Multiply(v, u1, i);
    // X3 = r^2 - J - 2V.
    p.Square(t, r);
    p.Subtract(t, t, j);
    p.Subtract(t, t, v);
    p.Subtract(P.x, t, v);
    // Y3 = r (V - X3) - 2 S1 J.
    p.Subtract(t, v, P.x);
    p.Multiply(t, r, t);
    p.Multiply(s1, s1, j);
    p.Add(s1, s1, s1);
    p.Subtract(P.y, t, s1);
    // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H.
    p.Add(t, P.z, Q.z);
    p.Square(t, t);
    p.Subtract(t, t, z1z1);
    p.Subtract(t, t, z2z2);
    p.Multiply(P.z, t, h);
  }

  // P = P + (a.x, a.y, 1), negated first when `negate` (madd-2007-bl).
  void AddAffine(Point<N>& P, const AffinePoint<N>& a, bool negate) const {
    uint64_t y2[N];
    if (negate) {
      const uint64_t zero[N] = {};
      p.Subtract(y2, zero, a.y);
    } else {
      std::memcpy(y2, a.y, sizeof(y2));
    }
    if (IsInfinity(P)) {
      std::memcpy(P.x, a.x, sizeof(P.x));
      std::memcpy(P.y, y2, sizeof(P.y));
      std::memcpy(P.z, p.one, sizeof(P.z));
      return;
    }
    uint64_t z1z1[N], u2[N], s2[N], h[N], hh[N], i[N], j[N], r[N], v[N], t[N];
    p.Square(z1z1, P.z);
    p.Multiply(u2, a.x, z1z1);
    p.Multiply(s2, y2, P.z);
    p.Multiply(s2, s2, z1z1);
    p.Subtract(h, u2, P.x);
    p.Subtract(r, s2, P.y);
    if (Field<N>::IsZero(h)) {
      if (Field<N>::IsZero(r)) {
        Double(P);
      } else {
        SetInfinity(P);
      }
      return;
    }
    p.Square(hh, h);
    p.Add(i, hh, hh);
    p.Add(i, i, i);
    p.Multiply(j, h, i);
    p.Add(r, r, r);
    p.Multiply(v, P.x, i);
    // X3 = r^2 - J - 2V.
    p.Square(t, r);
    p.Subtract(t, t, j);
    p.Subtract(t, t, v);
    p.Subtract(P.x, t, v);
    // Y3 = r (V - X3) - 2 Y1 J.
    p.Subtract(t, v, P.x);
    p.Multiply(t, r, t);
    p.Multiply(j, P.y, j);
    p.Add(j, j, j);
    p.Subtract(P.y, t, j);
    // Z3 = (Z1 + H)^2 - Z1Z1 - HH.
    p.Add(t, P.z, h);
    p.Square(t, t);
    p.Subtract(t, t, z1z1);
    p.Subtract(P.z, t, hh);
  }

  // R = u1 G + u2 Q with one shared doubling per bit (Shamir's trick): both
  // scalars in width-w non-adjacent form, u1 against the fixed affine table
  // of G, u2 against the odd multiples Q, 3Q, .., 15Q made here.
  void CombinedMultiply(Point<N>& R, const uint64_t* u1, const uint64_t* u2, const Point<N>& Q) const {
    Point<N> odd[1 << (kPointWindow - 2)];
    Point<N> twice = Q;
    Double(twice);
    odd[0] = Q;
    for (int k = 1; k < (1 << (kPointWindow - 2)); ++k) {
      odd[k] = odd[k - 1];
      Add(odd[k], twice);
    }
    int8_t d1[64 * N + 1], d2[64 * N + 1];
    const uint32_t n1 = NonAdjacentForm<N>(u1, kBaseWindow, d1);
    const uint32_t n2 = NonAdjacentForm<N>(u2, kPointWindow, d2);
    SetInfinity(R);
    for (uint32_t bit = n1 > n2 ? n1 : n2; bit-- > 0;) {
      Double(R);
      const int digit1 = bit < n1 ? d1[bit] : 0;
      const int digit2 = bit < n2 ? d2[bit] : 0;
      if (digit1 != 0) AddAffine(R, baseMultiples[(digit1 < 0 ? -digit1 : digit1) / 2], digit1 < 0);
      if (digit2 != 0) {
        if (digit2 > 0) {
          Add(R, odd[digit2 / 2]);
        } else {
          Point<N> negated = odd[-digit2 / 2];
          const uint64_t zero[N] = {};
          p.Subtract(negated.y, zero, negated.y);
          Add(R, negated);
        }
      }
    }
  }
};

template <uint32_t N>
bool MakeCurve(int32_t number, Curve<N>& c) {
  CurveParameters params;
  if (!LoadCurveParameters(number, params) || !MakeField<N>(params.p, c.p) || !MakeField<N>(params.n, c.n)) {
    return false;
  }
  c.fieldLimbs = static_cast<uint32_t>(params.fieldLimbs);
  c.p.ToMontgomery(c.g.x, params.G.X.GetLimbs());
  c.p.ToMontgomery(c.g.y, params.G.Y.GetLimbs());
  std::memcpy(c.g.z, c.p.one, sizeof(c.g.z));
  Field<N>::SubtractLimbs(c.pMinusN, c.p.m, c.n.m);
  Point<N> multiple = c.g, twice = c.g;
  c.Double(twice);
  for (AffinePoint<N>& a : c.baseMultiples) {
    uint64_t zi[N], zi2[N];
    c.p.Invert(zi, multiple.z);
    c.p.Square(zi2, zi);
    c.p.Multiply(a.x, multiple.x, zi2);
    c.p.Multiply(zi2, zi2, zi);
    c.p.Multiply(a.y, multiple.y, zi2);
    c.Add(multiple, twice);
  }
  return true;
}

// The curves are built on first use and then only read (a function-local
// static is initialised once, also under concurrent first calls).
template <uint32_t N>
const Curve<N>* GetCurve(int32_t number) {
  static const Curve<N> curve = [number] {
    Curve<N> c;
    c.ok = MakeCurve<N>(number, c);
    return c;
  }();
  return curve.ok ? &curve : nullptr;
}

// Limbs N and up of x are zero and x has `width` limbs.
template <uint32_t N>
bool Fits(const BigInteger& x, uint32_t width) {
  if (x.GetLimbCount() != width || x.GetLimbs() == nullptr || width < N) return false;
  for (uint32_t i = N; i < width; ++i) {
    if (x.GetLimbs()[i] != 0) return false;
  }
  return true;
}

template <uint32_t N>
bool ReadPoint(const Curve<N>& c, const JacobianPoint& q, Point<N>& Q) {
  const uint32_t w = c.fieldLimbs;
  if (!Fits<N>(q.X, w) || !Fits<N>(q.Y, w) || !Fits<N>(q.Z, w) || !q.Z.IsOne()) return false;
  if (!Field<N>::Below(q.X.GetLimbs(), c.p.m) || !Field<N>::Below(q.Y.GetLimbs(), c.p.m)) return false;
  c.p.ToMontgomery(Q.x, q.X.GetLimbs());
  c.p.ToMontgomery(Q.y, q.Y.GetLimbs());
  std::memcpy(Q.z, c.p.one, sizeof(Q.z));
  return true;
}

// A scalar in [0, n) at the curve's width.
template <uint32_t N>
bool ReadScalar(const Curve<N>& c, const BigInteger& k) {
  return Fits<N>(k, c.fieldLimbs) && Field<N>::Below(k.GetLimbs(), c.n.m);
}

template <uint32_t N>
int32_t Verify(const Curve<N>& c, const BigInteger& e, const BigInteger& r, BigInteger& s, const JacobianPoint& q) {
  Point<N> Q;
  if (!ReadScalar(c, r) || !ReadScalar(c, s) || r.IsZero() || s.IsZero() || !Fits<N>(e, c.fieldLimbs) ||
      !ReadPoint(c, q, Q)) {
    return 0;
  }
  // w = s^-1 in Montgomery form; e w and r w with plain e and r come out
  // plain (e is below R, so one product reduces it too).
  uint64_t w[N], u1[N], u2[N];
  c.n.ToMontgomery(w, s.GetLimbs());
  c.n.Invert(w, w);
  c.n.Multiply(u1, e.GetLimbs(), w);
  c.n.Multiply(u2, r.GetLimbs(), w);
  c.n.FromMontgomery(s.GetLimbs(), w);

  Point<N> R;
  c.CombinedMultiply(R, u1, u2, Q);
  if (Curve<N>::IsInfinity(R)) return kEcdsaInvalid;
  // x mod n = r, with x = X / Z^2 below p < 2n, means X = r Z^2 or, when
  // r + n is still below p, X = (r + n) Z^2: no inversion needed.
  uint64_t zz[N], candidate[N], t[N];
  c.p.Square(zz, R.z);
  c.p.ToMontgomery(candidate, r.GetLimbs());
  c.p.Multiply(t, candidate, zz);
  if (Field<N>::Equal(t, R.x)) return kEcdsaValid;
  if (!Field<N>::Below(r.GetLimbs(), c.pMinusN)) return kEcdsaInvalid;
  uint64_t sum[N];
  std::memcpy(sum, r.GetLimbs(), sizeof(sum));
  uint64_t carry = 0;
  for (uint32_t i = 0; i < N; ++i) {
    const unsigned __int128 v = static_cast<unsigned __int128>(sum[i]) + c.n.m[i] + carry;
    sum[i] = static_cast<uint64_t>(v);
    carry = static_cast<uint64_t>(v >> 64);
  }
  c.p.ToMontgomery(candidate, sum);
  c.p.Multiply(t, candidate, zz);
  return Field<N>::Equal(t, R.x) ? kEcdsaValid : kEcdsaInvalid;
}

template <uint32_t N>
bool Multiply(const Curve<N>& c, const BigInteger& u1, const BigInteger& u2, const JacobianPoint& q,
              JacobianPoint& out) {
  Point<N> Q, R;
  if (!ReadScalar(c, u1) || !ReadScalar(c, u2) || !ReadPoint(c, q, Q)) return false;
  c.CombinedMultiply(R, u1.GetLimbs(), u2.GetLimbs(), Q);
  const uint32_t w = c.fieldLimbs;
  if (!out.X.SetLimbCount(w) || !out.Y.SetLimbCount(w) || !out.Z.SetLimbCount(w)) return false;
  out.X.SetZero();
  out.Y.SetZero();
  out.Z.SetZero();
  if (Curve<N>::IsInfinity(R)) {
    out.Y.SetSmall(1);
    return true;
  }
  uint64_t zi[N], zi2[N], t[N];
  c.p.Invert(zi, R.z);
  c.p.Square(zi2, zi);
  c.p.Multiply(t, R.x, zi2);
  c.p.FromMontgomery(out.X.GetLimbs(), t);
  c.p.Multiply(zi2, zi2, zi);
  c.p.Multiply(t, R.y, zi2);
  c.p.FromMontgomery(out.Y.GetLimbs(), t);
  out.Z.SetSmall(1);
  return true;
}

}  // namespace

int32_t VerifyEcdsaCombined(int32_t curve, const BigInteger& e, const BigInteger& r, BigInteger& s,
                            const JacobianPoint& q) noexcept {
  switch (curve) {
    case kCurveP256: {
      const Curve<4>* c = GetCurve<4>(curve);
      return c == nullptr ? 0 : Verify(*c, e, r, s, q);
    }
    case kCurveP384: {
      const Curve<6>* c = GetCurve<6>(curve);
      return c == nullptr ? 0 : Verify(*c, e, r, s, q);
    }
    case kCurveP521: {
      const Curve<9>* c = GetCurve<9>(curve);
      return c == nullptr ? 0 : Verify(*c, e, r, s, q);
    }
    default: return 0;
  }
}

bool CombinedMultiply(int32_t curve, const BigInteger& u1, const BigInteger& u2, const JacobianPoint& q,
                      JacobianPoint& out) noexcept {
  switch (curve) {
    case kCurveP256: {
      const Curve<4>* c = GetCurve<4>(curve);
      return c != nullptr && Multiply(*c, u1, u2, q, out);
    }
    case kCurveP384: {
      const Curve<6>* c = GetCurve<6>(curve);
      return c != nullptr && Multiply(*c, u1, u2, q, out);
    }
    case kCurveP521: {
      const Curve<9>* c = GetCurve<9>(curve);
      return c != nullptr && Multiply(*c, u1, u2, q, out);
    }
    default: return false;
  }
}
