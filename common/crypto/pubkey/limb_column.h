// LimbColumn, the three-limb accumulator of product-scanning multiplication,
// and the Montgomery constant: shared by the Montgomery products of the big
// integers and of the curves.
#pragma once

#include <cstdint>

// A three-limb column accumulator for the product-scanning loops: the
// partial products of one column are independent, so the only chain between
// them is the carry of one addition, not a multiplication.
struct LimbColumn {
  uint64_t c0 = 0, c1 = 0, c2 = 0;

  using u128 = unsigned __int128;

  void Add(u128 p) {
    u128 s = (static_cast<u128>(c1) << 64 | c0) + p;
    c2 += s < p;
    c0 = static_cast<uint64_t>(s);
    c1 = static_cast<uint64_t>(s >> 64);
  }
  void MultiplyAdd(uint64_t x, uint64_t y) {
#if defined(__x86_64__)
    // Four instructions with the carries in the flags; the compiler's 128-bit
    // form spills the accumulator in these loops.
    uint64_t high;
    __asm__("mulq %[y]\n\t"
            "addq %%rax, %[c0]\n\t"
            "adcq %%rdx, %[c1]\n\t"
            "adcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(x), "=d"(high)
            : [y] "rm"(y)
            : "cc");
#else
    Add(static_cast<u128>(x) * y);
#endif
  }
  // Takes another column's value twice (the cross products of a square).
  void AddTwice(const LimbColumn& o) {
    const uint64_t d0 = o.c0 << 1, d1 = (o.c1 << 1) | (o.c0 >> 63), d2 = (o.c2 << 1) | (o.c1 >> 63);
    const u128 s = (static_cast<u128>(c1) << 64 | c0) + (static_cast<u128>(d1) << 64 | d0);
    c2 += d2 + (s < (static_cast<u128>(d1) << 64 | d0));
    c0 = static_cast<uint64_t>(s);
    c1 = static_cast<uint64_t>(s >> 64);
  }
  // Moves to the next column, returning the finished low limb.
  uint64_t Shift() {
    const uint64_t low = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return low;
  }
};

// -m0^-1 mod 2^64 for an odd m0 by Newton's iteration: an odd number is its
// own inverse modulo 8, and each step doubles the number of correct bits.
inline uint64_t NegativeInverse64(uint64_t m0) {
  uint64_t x = m0;
  for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
  return ~x + 1;
}
