// Big integers: width rules, limb arithmetic, and division, products, powers and inverses compared with OpenSSL.
#include "common/crypto/pubkey/big_integer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lets a std::unique_ptr free OpenSSL numbers with BN_free, so every expected value built in a
// test is released when its Bn leaves scope, even when an ASSERT returns early.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
// Does the same for the BN_CTX scratch context that BN_mul, BN_div, BN_mod, BN_sqr, BN_mod_sqr and
// BN_mod_exp take.
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Each byte keeps only the low 8 bits of one 64-bit draw. The tests seed the generator with fixed
// values, so every run sees the same operands.
Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A number of `limbs` width holding `bytes` (big-endian).
BigInteger Number(const Bytes& bytes, uint32_t limbs) {
  // The width is set before the import so that the number keeps exactly `limbs` limbs whatever the
  // byte count.
  BigInteger x;
  EXPECT_TRUE(x.SetLimbCount(limbs));
  x.SetZero();
  // An empty byte string leaves the value at zero without calling ImportBigEndian, which refuses a
  // length of 0.
  if (!bytes.empty()) {
    EXPECT_TRUE(x.ImportBigEndian(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  // This check fails if the import had to widen the number, as 33 bytes do in 4 limbs (they give
  // 5). Callers must therefore keep bytes.size() at or below 8 * limbs.
  EXPECT_EQ(x.GetLimbCount(), limbs);
  return x;
}

// Puts v in limb 0 of an otherwise zero number of the given width. The tests build equal values of
// different widths this way to probe the width rules.
BigInteger Small(uint64_t v, uint32_t limbs) {
  BigInteger x;
  EXPECT_TRUE(x.SetLimbCount(limbs));
  x.SetZero();
  x.GetLimbs()[0] = v;
  return x;
}

// Copies the raw limb memory and reads it as little-endian bytes. The OpenSSL value matches only
// when limbs are stored low limb first, with each limb in little-endian byte order.
Bn ToBn(const BigInteger& x) {
  Bytes le(x.GetByteCount());
  std::memcpy(le.data(), x.GetLimbs(), le.size());
  return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// Reads the bytes big-endian, so leading zero bytes do not change the value that is compared.
Bn BnOf(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Compares values only, so a BigInteger of any width matches an equal BIGNUM. Widths are checked
// separately with GetLimbCount.
bool Same(const BigInteger& x, const BIGNUM* y) {
  Bn bx = ToBn(x);
  return BN_cmp(bx.get(), y) == 0;
}

TEST(BigInteger, ImportAndWidths) {
  BigInteger x;
  const uint8_t three[] = {0x01, 0x02, 0x03};
  // A number with no width takes the width its bytes need: three bytes fit in one limb.
  ASSERT_TRUE(x.ImportBigEndian(three, 3));
  EXPECT_EQ(x.GetLimbCount(), 1u);
  EXPECT_EQ(x.GetLimbs()[0], 0x010203u);
  BigInteger wide = Small(0xFFFF, 5);
  // A number that is already wider than it needs keeps its 5 limbs, and its old value 0xFFFF is
  // replaced in full.
  ASSERT_TRUE(wide.ImportBigEndian(three, 3));
  EXPECT_EQ(wide.GetLimbCount(), 5u);
  EXPECT_EQ(wide.GetLimbs()[0], 0x010203u);
  EXPECT_EQ(wide.GetLimbs()[4], 0u);
  Bytes b33(33, 0x11);
  BigInteger four = Small(0, 4);
  // 33 bytes need 5 limbs, so the 4-limb number widens. The 33rd byte from the end lands alone in
  // the low byte of limb 4.
  ASSERT_TRUE(four.ImportBigEndian(b33.data(), 33));
  EXPECT_EQ(four.GetLimbCount(), 5u);
  EXPECT_EQ(four.GetLimbs()[4], 0x11u);
  EXPECT_FALSE(four.ImportBigEndian(nullptr, 3));
  EXPECT_FALSE(four.ImportBigEndian(three, 0));

  BigInteger seven1 = Small(7, 1), seven5 = Small(7, 5), empty;
  // Compare goes by value across widths, so 7 in 1 limb equals 7 in 5 limbs. Equals also requires
  // the same width.
  EXPECT_EQ(seven1.Compare(seven5), 0);
  EXPECT_FALSE(seven1.Equals(seven5));
  EXPECT_TRUE(seven5.Equals(Small(7, 5)));
  // A width-0 number gives -1 from either side, so Compare gives no ordering against it. It counts
  // as zero but not as one.
  EXPECT_EQ(seven1.Compare(empty), -1);
  EXPECT_EQ(empty.Compare(seven1), -1);
  EXPECT_TRUE(empty.IsZero());
  EXPECT_FALSE(empty.IsOne());
  EXPECT_EQ(seven5.GetBitLength(), 3u);
  EXPECT_EQ(seven5.TestBit(2), 1);
  EXPECT_EQ(seven5.TestBit(3), 0);
  // Bit 320 lies past the 5-limb width of 320 bits, and asking for it reads as 0 rather than
  // failing.
  EXPECT_EQ(seven5.TestBit(320), 0);

  BigInteger two = Small(5, 2);
  // two now holds 2^64 + 5: limb 0 is 5 and limb 1 is 1.
  two.GetLimbs()[1] = 1;
  BigInteger low, high;
  ASSERT_TRUE(low.Assign(two));
  ASSERT_TRUE(high.Assign(two));
  // Shrinking with false keeps the low limbs and with true keeps the high limbs, so one limb of
  // 2^64 + 5 holds 5 or 1.
  ASSERT_TRUE(low.Resize(1, false));
  ASSERT_TRUE(high.Resize(1, true));
  EXPECT_EQ(low.GetLimbs()[0], 5u);
  EXPECT_EQ(high.GetLimbs()[0], 1u);
  // Widening fills the new limbs with zeros.
  ASSERT_TRUE(low.Resize(3, false));
  EXPECT_EQ(low.GetLimbs()[2], 0u);
}

TEST(BigInteger, TwosComplementWithinTheWidth) {
  BigInteger x = Small(3, 5);
  // A return of 1 signals a borrow. 3 - 5 wraps to 2^320 - 2 within the 5-limb width, which
  // IsNegative reports as negative.
  EXPECT_EQ(x.SubtractInPlace(Small(5, 5)), 1);
  EXPECT_TRUE(x.IsNegative());
  for (uint32_t i = 1; i < 5; ++i) EXPECT_EQ(x.GetLimbs()[i], ~uint64_t{0});
  EXPECT_EQ(x.GetLimbs()[0], ~uint64_t{0} - 1);  // 2^320 - 2
  // Negating the wrapped value gives 2 again, so the arithmetic is two's complement within the
  // width.
  ASSERT_TRUE(x.Negate());
  EXPECT_TRUE(x.Equals(Small(2, 5)));
  // An operand of another width gives -1, and the Equals check below shows that x is left as it
  // was.
  EXPECT_EQ(x.SubtractInPlace(Small(1, 4)), -1);  // widths differ
  EXPECT_EQ(x.AddInPlace(Small(1, 4)), -1);
  EXPECT_TRUE(x.Equals(Small(2, 5)));
  BigInteger top = Small(0, 1);
  top.GetLimbs()[0] = ~uint64_t{0};
  // 2^64 - 1 plus 1 in a single limb carries out: the call returns 1 and the value wraps to zero.
  EXPECT_EQ(top.AddInPlace(Small(1, 1)), 1);
  EXPECT_TRUE(top.IsZero());
}

TEST(BigInteger, ShiftsAndLowBits) {
  std::mt19937_64 rng(7);
  Bytes bytes = RandomBytes(rng, 38);
  bytes[0] = 0x0F;  // a 300-bit value
  BigInteger v = Number(bytes, 5);
  // The 37 full bytes plus the four bits of 0x0F give 37 * 8 + 4 = 300 bits.
  ASSERT_EQ(v.GetBitLength(), 300u);
  // ShiftRight writes at the destination's width. The 290-bit result needs 5 limbs, so a 4-limb
  // destination fails.
  BigInteger narrow = Small(0, 4), wide = Small(0, 5);
  EXPECT_FALSE(narrow.ShiftRight(v, 10));  // 290 bits do not fit in 256
  ASSERT_TRUE(wide.ShiftRight(v, 10));
  Bn expected = BnOf(bytes);
  BN_rshift(expected.get(), expected.get(), 10);
  EXPECT_TRUE(Same(wide, expected.get()));
  BigInteger taking;  // an empty number takes the source's width
  // Shifting past every bit leaves zero at the taken width.
  ASSERT_TRUE(taking.ShiftRight(v, 1000));
  EXPECT_EQ(taking.GetLimbCount(), 5u);
  EXPECT_TRUE(taking.IsZero());

  // The P-521 split of a 1042-bit product.
  Bytes product = RandomBytes(rng, 131);
  // Keeping two bits of the top byte gives 130 * 8 + 2 = 1042 bits in 18 limbs.
  product[0] &= 0x03;
  BigInteger p = Number(product, 18);
  // The high part has 1042 - 521 = 521 bits, which fit in 9 limbs (576 bits).
  BigInteger high = Small(0, 9);
  ASSERT_TRUE(high.ShiftRight(p, 521));
  // Source and destination may be the same number. The width stays at 18 limbs while bits 521 and
  // up are cleared.
  ASSERT_TRUE(p.KeepLowBits(p, 521));
  Bn all = BnOf(product), hi(BN_new()), lo(BN_dup(all.get()));
  BN_rshift(hi.get(), all.get(), 521);
  BN_mask_bits(lo.get(), 521);
  EXPECT_TRUE(Same(high, hi.get()));
  EXPECT_TRUE(Same(p, lo.get()));
  EXPECT_EQ(p.GetLimbCount(), 18u);
  // The kept 521 bits need ceil(521 / 64) = 9 limbs in the destination.
  BigInteger small = Small(0, 8);
  EXPECT_FALSE(small.KeepLowBits(p, 521));  // fewer than 9 limbs
}

TEST(BigInteger, SmallDivisionsAndInverses) {
  // DivMod needs a nonzero divisor and a numerator with exactly twice the divisor's limbs.
  BigInteger q, r;
  // Numerator smaller than the divisor: the remainder is the numerator.
  ASSERT_TRUE(BigInteger::DivMod(q, r, Small(5, 2), Small(7, 1)));
  // The remainder takes the divisor's width of 1 limb, not the numerator's 2.
  EXPECT_TRUE(r.Equals(Small(5, 1)));
  EXPECT_TRUE(q.IsZero());
  EXPECT_FALSE(BigInteger::DivMod(q, r, Small(5, 2), Small(0, 1)));   // zero divisor
  EXPECT_FALSE(BigInteger::DivMod(q, r, Small(5, 3), Small(7, 1)));   // width not twice

  BigInteger inv;
  // 3 * 5 = 15 = 2 * 7 + 1, so 5 is the inverse of 3 modulo 7.
  ASSERT_TRUE(BigInteger::ModInverse(inv, Small(3, 1), Small(7, 1)));
  EXPECT_TRUE(inv.Equals(Small(5, 1)));
  // Zero has no inverse, yet the call succeeds and gives zero.
  ASSERT_TRUE(BigInteger::ModInverse(inv, Small(0, 1), Small(7, 1)));
  EXPECT_TRUE(inv.IsZero());
  BigInteger inPlace = Small(3, 1);
  // The output may be the same object as the input.
  ASSERT_TRUE(BigInteger::ModInverse(inPlace, inPlace, Small(7, 1)));
  EXPECT_TRUE(inPlace.Equals(Small(5, 1)));

  BigInteger one;
  // An exponent of 0 gives 1.
  ASSERT_TRUE(BigInteger::ModExp(one, Small(12345, 1), Small(0, 1), Small(1000003, 1)));
  EXPECT_TRUE(one.IsOne());

  // Width-0 operands are refused.
  BigInteger empty, out;
  EXPECT_FALSE(out.Multiply(empty, Small(1, 1)));
  EXPECT_FALSE(out.Multiply(Small(1, 1), empty));
  EXPECT_FALSE(BigInteger::ModExp(out, empty, empty, empty));
  EXPECT_FALSE(BigInteger::ModInverse(out, empty, empty));
  EXPECT_FALSE(out.MultiplyLow(empty, empty));
  EXPECT_FALSE(BigInteger::ModExp(out, Small(2, 1), Small(2, 2), Small(5, 1)));  // widths differ
}

TEST(BigInteger, QuotientThatOverflowsStillGivesTheRightRemainder) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 50; ++round) {
    // The divisor is 1 to 6 limbs wide and the numerator is 16n bytes, which is exactly 2n limbs.
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 6);
    Bytes num = RandomBytes(rng, 16 * n);
    num[0] |= 0x80;  // full width: the quotient needs up to 2n limbs
    // One to eight bytes always fit in one limb, and setting the low bit keeps the divisor
    // nonzero.
    Bytes den = RandomBytes(rng, 1 + rng() % 8);  // small divisor in n limbs
    den[0] |= 1;
    BigInteger q, r;
    // A numerator near 2^(128n) divided by a divisor below 2^64 gives a quotient longer than n
    // limbs, and DivMod still succeeds.
    ASSERT_TRUE(BigInteger::DivMod(q, r, Number(num, 2 * n), Number(den, n)));
    EXPECT_EQ(r.GetLimbCount(), n);
    Bn bq(BN_new()), br(BN_new());
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    BN_div(bq.get(), br.get(), BnOf(num).get(), BnOf(den).get(), ctx.get());
    // The remainder must match OpenSSL exactly even though the quotient was cut.
    EXPECT_TRUE(Same(r, br.get())) << round;
    BN_mask_bits(bq.get(), static_cast<int>(64 * n));  // the quotient modulo 2^(64n)
    EXPECT_TRUE(Same(q, bq.get())) << round;
  }
}

TEST(BigInteger, ProductsAndDivisionsEqualOpenSsl) {
  std::mt19937_64 rng(12345);
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  for (int round = 0; round < 400; ++round) {
    // n runs from 1 to 40 limbs. Each operand has 1 to 8n bytes, so it always fits in n limbs.
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 40);
    // Operands of every significant length, with runs of zero and all-ones limbs.
    Bytes a = RandomBytes(rng, 1 + rng() % (8 * n));
    Bytes b = RandomBytes(rng, 1 + rng() % (8 * n));
    // Every fifth round gives a all-ones high limbs.
    if (round % 5 == 0) std::fill(a.begin(), a.begin() + a.size() / 2, 0xFF);
    // Every seventh round zeroes b from a third of its length onward, which gives zero low limbs.
    if (round % 7 == 0) std::fill(b.begin() + b.size() / 3, b.end(), 0x00);
    // A zero divisor would make DivMod fail, so an all-zero b gets a low byte of 3.
    if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) b.back() = 3;
    const BigInteger x = Number(a, n), y = Number(b, n);

    BigInteger product, square;
    ASSERT_TRUE(product.Multiply(x, y));
    ASSERT_TRUE(square.Multiply(x, x));
    // A product of two n-limb numbers is 2n limbs wide.
    EXPECT_EQ(product.GetLimbCount(), 2 * n);
    Bn expected(BN_new());
    BN_mul(expected.get(), BnOf(a).get(), BnOf(b).get(), ctx.get());
    EXPECT_TRUE(Same(product, expected.get())) << round;
    BN_sqr(expected.get(), BnOf(a).get(), ctx.get());
    EXPECT_TRUE(Same(square, expected.get())) << round;

    BigInteger q, r;
    // The 2n-limb product over the n-limb y meets DivMod's width rule. The quotient is exactly a,
    // which fits in n limbs, so nothing is cut.
    ASSERT_TRUE(BigInteger::DivMod(q, r, product, y));
    Bn bq(BN_new()), br(BN_new());
    BN_div(bq.get(), br.get(), ToBn(product).get(), BnOf(b).get(), ctx.get());
    EXPECT_TRUE(Same(r, br.get())) << round;
    EXPECT_TRUE(Same(q, bq.get())) << round;  // a * b / b = a fits

    BigInteger mm;
    ASSERT_TRUE(BigInteger::ModMultiply(mm, x, y, y));
    // x * y reduced modulo y is always 0.
    EXPECT_TRUE(mm.IsZero());
    BigInteger rem;
    // Unlike DivMod, Mod here accepts a numerator of the divisor's own width n.
    ASSERT_TRUE(BigInteger::Mod(q, rem, x, y));
    BN_mod(br.get(), BnOf(a).get(), BnOf(b).get(), ctx.get());
    EXPECT_TRUE(Same(rem, br.get())) << round;
  }
}

TEST(BigInteger, ModExpWith65537On2048BitModuliEqualsOpenSsl) {
  std::mt19937_64 rng(65537);
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  // The exponent 65537 in big-endian form.
  const uint8_t e[] = {0x01, 0x00, 0x01};
  for (int round = 0; round < 12; ++round) {
    Bytes mod = RandomBytes(rng, 256);
    mod[0] |= 0x80;
    // The top bit and the low bit are set, which makes the modulus an odd number of exactly 2048
    // bits.
    mod.back() |= 1;
    Bytes base = RandomBytes(rng, round == 0 ? 256 : 255);  // the first one above the modulus
    if (round == 0) base[0] = 0xFF;
    // The 3-byte exponent is padded to 32 limbs because ModExp refuses operands of different
    // widths.
    BigInteger exponent = Number(Bytes(e, e + 3), 32);
    BigInteger result;
    ASSERT_TRUE(BigInteger::ModExp(result, Number(base, 32), exponent, Number(mod, 32)));
    Bn expected(BN_new());
    BN_mod_exp(expected.get(), BnOf(base).get(), BnOf(Bytes(e, e + 3)).get(), BnOf(mod).get(), ctx.get());
    EXPECT_TRUE(Same(result, expected.get())) << round;
  }
  // A full-width random exponent on a smaller modulus.
  for (int round = 0; round < 8; ++round) {
    Bytes mod = RandomBytes(rng, 64), base = RandomBytes(rng, 64), ex = RandomBytes(rng, 64);
    // The modulus is odd, and a nonzero top byte makes it fill all 8 limbs.
    mod.back() |= 1;
    mod[0] |= 1;
    BigInteger result;
    ASSERT_TRUE(BigInteger::ModExp(result, Number(base, 8), Number(ex, 8), Number(mod, 8)));
    Bn expected(BN_new());
    BN_mod_exp(expected.get(), BnOf(base).get(), BnOf(ex).get(), BnOf(mod).get(), ctx.get());
    EXPECT_TRUE(Same(result, expected.get())) << round;
  }
}

// The exponentiation works on the modulus' significant limbs in Montgomery
// form with a window chosen by the exponent's length: every switch point of
// the window, exponents whose digits are all ones, bases not below the
// modulus, moduli with zero top limbs, odd and even moduli, and odd limb
// counts are compared with OpenSSL.
TEST(BigInteger, ModExpEqualsOpenSslAcrossWindowsAndWidths) {
  std::mt19937_64 rng(2029);
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  struct Case {
    uint32_t width;        // limbs of every operand
    uint32_t modulusBytes; // significant bytes of the modulus
    uint32_t exponentBits;
    bool oddModulus;
  };
  // Exponent lengths come in pairs such as 24/25, 96/97, 384/385 and 1536/1537. Two cases use even
  // moduli, {9, 40, 200} puts 5 significant limbs in a width of 9, and {3, 17, 24} puts 17 bytes
  // in 24.
  const Case cases[] = {
      {1, 8, 1, true},       {1, 1, 5, true},       {3, 24, 2, true},      {3, 17, 24, true},
      {3, 24, 25, true},     {5, 40, 96, true},     {5, 33, 97, true},     {5, 40, 320, true},
      {7, 56, 384, true},    {7, 56, 385, true},    {33, 264, 17, true},   {33, 257, 1536, true},
      {33, 264, 1537, true}, {33, 264, 2112, true}, {4, 32, 64, false},    {3, 24, 130, false},
      {32, 256, 17, true},   {9, 40, 200, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      Bytes mod = RandomBytes(rng, c.modulusBytes);
      // Setting the top bit fixes the modulus at exactly modulusBytes significant bytes. For
      // example, 17 bytes in 3 limbs leave the top limb with only one byte.
      mod[0] |= 0x80;
      // The parity is set after the fill, so an all-ones modulus still follows the case's
      // oddModulus flag.
      if (round == 1) std::fill(mod.begin(), mod.end(), 0xFF);  // all-ones limbs
      if (c.oddModulus) {
        mod.back() |= 1;
      } else {
        // Clearing the low bit makes the modulus even.
        mod.back() &= 0xFE;
      }
      // Exponent of exactly exponentBits bits; round 2 sets every bit, so
      // that every window digit is its largest value.
      Bytes ex((c.exponentBits + 7) / 8);
      for (auto& x : ex) x = round == 2 ? 0xFF : static_cast<uint8_t>(rng());
      // topBits is the number of exponent bits in the leading byte, from 1 to 8. For 25 bits the
      // exponent takes 4 bytes and topBits = 25 - 24 = 1.
      const uint32_t topBits = c.exponentBits - 8 * (static_cast<uint32_t>(ex.size()) - 1);
      // Sets the highest wanted bit and clears those above it: 25 bits give ex[0] = 0x01, and 24
      // bits give ex[0] |= 0x80.
      ex[0] = static_cast<uint8_t>((ex[0] | (1u << (topBits - 1))) & ((1u << topBits) - 1));
      // Round 3 takes a base above the modulus, which needs reducing first.
      Bytes base = RandomBytes(rng, round == 3 ? 8 * c.width : c.modulusBytes - 1);
      if (round == 3) base[0] |= 0x80;
      if (8 * c.width > c.modulusBytes && round == 3) {
        // Above the modulus even when it has zero top limbs.
        base[0] = 0xFF;
      }
      BigInteger result;
      ASSERT_TRUE(
          BigInteger::ModExp(result, Number(base, c.width), Number(ex, c.width), Number(mod, c.width)));
      // The result keeps the operands' width even when the modulus has zero top limbs.
      EXPECT_EQ(result.GetLimbCount(), c.width);
      Bn expected(BN_new());
      BN_mod_exp(expected.get(), BnOf(base).get(), BnOf(ex).get(), BnOf(mod).get(), ctx.get());
      EXPECT_TRUE(Same(result, expected.get()))
          << c.width << " limbs, " << c.exponentBits << " exponent bits, round " << round;
    }
  }
  // Bases 0, 1 and m - 1, and the modulus 1, whose every power is 0.
  const Bytes mod = {0xC1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x0F};
  Bytes minusOne = mod;
  // The last byte is 0x0F, so subtracting 1 from it gives m - 1 without a borrow.
  minusOne.back() -= 1;
  const Bytes ex = {0x01, 0x00, 0x01};
  for (const Bytes& base : {Bytes{0}, Bytes{1}, minusOne}) {
    BigInteger result;
    ASSERT_TRUE(BigInteger::ModExp(result, Number(base, 3), Number(ex, 3), Number(mod, 3)));
    Bn expected(BN_new());
    BN_mod_exp(expected.get(), BnOf(base).get(), BnOf(ex).get(), BnOf(mod).get(), ctx.get());
    EXPECT_TRUE(Same(result, expected.get()));
  }
  BigInteger result;
  // Modulo 1, every power is 0.
  ASSERT_TRUE(BigInteger::ModExp(result, Small(12345, 2), Small(3, 2), Small(1, 2)));
  EXPECT_TRUE(result.IsZero());
  ASSERT_TRUE(BigInteger::ModExp(result, Small(12345, 2), Small(0, 2), Small(1, 2)));
  EXPECT_TRUE(result.IsOne());  // exponent 0 gives 1 before anything is reduced
  // A zero modulus is refused.
  EXPECT_FALSE(BigInteger::ModExp(result, Small(5, 2), Small(3, 2), Small(0, 2)));
  // The result may be one of the operands.
  BigInteger x = Small(7, 2);
  // 7^5 = 16807 is below 1000003, so no reduction is needed. The result here is the same object as
  // the base.
  ASSERT_TRUE(BigInteger::ModExp(x, x, Small(5, 2), Small(1000003, 2)));
  EXPECT_EQ(x.GetLimbs()[0], 16807u);
  BigInteger m = Small(1000003, 2);
  // Here the result is the same object as the modulus.
  ASSERT_TRUE(BigInteger::ModExp(m, Small(7, 2), Small(5, 2), m));
  EXPECT_EQ(m.GetLimbs()[0], 16807u);
}

// A kept R^2 mod m gives the same powers as one computed on the spot; a
// constant of the wrong width is not used.
TEST(BigInteger, ModExpWithAKeptMontgomeryConstant) {
  std::mt19937_64 rng(4096);
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  Bytes mod = RandomBytes(rng, 100);  // 13 significant limbs in a width of 16
  mod[0] |= 0x80;
  mod.back() |= 1;
  const BigInteger m = Number(mod, 16);
  BigInteger square;
  // R is 2^(64 * 13): it uses the modulus' 13 significant limbs rather than its 16-limb width, as
  // the OpenSSL check below builds it.
  ASSERT_TRUE(BigInteger::MontgomerySquare(square, m));
  Bn r(BN_new()), expected(BN_new());
  BN_set_bit(r.get(), 64 * 13);
  BN_mod_sqr(expected.get(), r.get(), BnOf(mod).get(), ctx.get());
  EXPECT_TRUE(Same(square, expected.get()));
  // A 3-limb constant does not match the 16-limb modulus. ModExp then works without it and still
  // gives the right powers.
  BigInteger wrongWidth = Small(1, 3);
  for (int round = 0; round < 4; ++round) {
    // The exponents are 1, 21, 41 and 61 bytes long.
    const Bytes base = RandomBytes(rng, 99), ex = RandomBytes(rng, 1 + round * 20);
    BigInteger kept, fresh, unfitting;
    ASSERT_TRUE(BigInteger::ModExp(kept, Number(base, 16), Number(ex, 16), m, &square));
    ASSERT_TRUE(BigInteger::ModExp(fresh, Number(base, 16), Number(ex, 16), m));
    ASSERT_TRUE(BigInteger::ModExp(unfitting, Number(base, 16), Number(ex, 16), m, &wrongWidth));
    BN_mod_exp(expected.get(), BnOf(base).get(), BnOf(ex).get(), BnOf(mod).get(), ctx.get());
    EXPECT_TRUE(Same(kept, expected.get())) << round;
    EXPECT_TRUE(Same(fresh, expected.get())) << round;
    EXPECT_TRUE(Same(unfitting, expected.get())) << round;
  }
  // An even modulus and a number with no width are refused.
  EXPECT_FALSE(BigInteger::MontgomerySquare(square, Small(10, 2)));
  EXPECT_FALSE(BigInteger::MontgomerySquare(square, BigInteger()));
}

TEST(BigInteger, ModInverseEqualsOpenSslForPrimeModuli) {
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  std::mt19937_64 rng(3);
  for (int bits : {64, 130, 256, 521}) {
    Bn prime(BN_new());
    // The prime is random with the given bit length.
    ASSERT_EQ(BN_generate_prime_ex(prime.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    // The width is one limb more than the prime needs: 521 bits give 9 + 1 = 10 limbs, and 64 bits
    // give 2.
    const uint32_t limbs = static_cast<uint32_t>((bits + 63) / 64 + 1);
    Bytes pb(static_cast<size_t>(BN_num_bytes(prime.get())));
    BN_bn2bin(prime.get(), pb.data());
    for (int round = 0; round < 20; ++round) {
      Bytes a = RandomBytes(rng, pb.size());
      Bn ba = BnOf(a);
      // a is reduced below the prime. A zero result has no inverse, so that round is skipped.
      BN_mod(ba.get(), ba.get(), prime.get(), ctx.get());
      if (BN_is_zero(ba.get())) continue;
      Bytes ab(static_cast<size_t>(BN_num_bytes(ba.get())));
      BN_bn2bin(ba.get(), ab.data());
      BigInteger inv;
      ASSERT_TRUE(BigInteger::ModInverse(inv, Number(ab, limbs), Number(pb, limbs)));
      // Passing nullptr makes OpenSSL allocate the result, which the Bn then owns.
      Bn expected(BN_mod_inverse(nullptr, ba.get(), prime.get(), ctx.get()));
      EXPECT_TRUE(Same(inv, expected.get())) << bits << " " << round;
    }
  }
}

}  // namespace
