// Domain parameters of the NIST prime curves, loaded at each curve's width.
#include "common/crypto/pubkey/ecc_curve.h"

namespace {

// Domain parameters as big-endian hex of the field length, in the order
// p, a, b, n, Gx, Gy (FIPS 186-4 D.1.2, SEC 2).
struct CurveText {
  // Bytes per number: each hex string holds exactly twice this many digits, leading zeros
  // included, so every constant imports at the field's full length.
  int32_t fieldBytes;
  // Limb count every loaded number is stored at; LoadNumber rejects a result of any other width.
  int32_t fieldLimbs;
  const char* hex[6];
};

// Indexed by curve number minus one, so the entries must stay in the order of kCurveP256,
// kCurveP384 and kCurveP521.
const CurveText kCurves[3] = {
    {32, 5,
     {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
      "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
      "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"}},
    {48, 7,
     {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
      "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
      "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
      "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
      "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f"}},
    {66, 9,
     {"01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc",
      "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
      "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
      "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
      "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650"}},
};

// Only digits and lowercase a to f map correctly; any other character yields a wrong value with no
// error, so the table must stay lowercase.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c - 'a' + 10;
}

// Imports one hex constant at the curve's width.
bool LoadNumber(const CurveText& curve, int index, BigInteger& out) {
  // Sized for the widest entry, whose fieldBytes is 66.
  uint8_t bytes[66];
  const char* hex = curve.hex[index];
  for (int32_t i = 0; i < curve.fieldBytes; ++i) {
    // Two hex digits make one byte, high nibble first, so bytes[0] is the most significant byte,
    // as ImportBigEndian expects.
    bytes[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  // The width is set before the import, and the final check fails if the import left any other
  // limb count, so callers get every number at exactly fieldLimbs limbs.
  return out.SetLimbCount(static_cast<uint32_t>(curve.fieldLimbs)) &&
         out.ImportBigEndian(bytes, static_cast<uint32_t>(curve.fieldBytes)) &&
         out.GetLimbCount() == static_cast<uint32_t>(curve.fieldLimbs);
}

const CurveText* CurveFor(int32_t curve) {
  // Rejects 0, negatives and values above 3 before indexing; curve 4, for example, would index
  // past the table.
  if (curve < kCurveP256 || curve > kCurveP521) return nullptr;
  return &kCurves[curve - 1];
}

}  // namespace

bool GetCurvePrime(int32_t curve, BigInteger& out) noexcept {
  const CurveText* text = CurveFor(curve);
  // Index 0 is p in the table's order.
  return text != nullptr && LoadNumber(*text, 0, out);
}

bool LoadCurveParameters(int32_t curve, CurveParameters& out) noexcept {
  const CurveText* text = CurveFor(curve);
  if (text == nullptr) return false;
  out.fieldBytes = text->fieldBytes;
  out.fieldLimbs = text->fieldLimbs;
  // Stops at the first failed load, possibly leaving out partly filled. Z is set to 1, so G holds
  // the affine base point in Jacobian form; the comma makes that step count as success.
  return LoadNumber(*text, 0, out.p) && LoadNumber(*text, 1, out.a) && LoadNumber(*text, 2, out.b) &&
         LoadNumber(*text, 3, out.n) && LoadNumber(*text, 4, out.G.X) && LoadNumber(*text, 5, out.G.Y) &&
         out.G.Z.SetLimbCount(static_cast<uint32_t>(text->fieldLimbs)) &&
         (out.G.Z.SetSmall(1), true);
}
