// Elliptic curves P-256, P-384 and P-521: modular arithmetic with fast reductions, Jacobian point arithmetic and ECDSA verification.
#pragma once

#include <cstdint>

#include "common/crypto/pubkey/asymmetric.h"
#include "common/crypto/pubkey/big_integer.h"
#include "common/crypto/pubkey/ecc_curve.h"
#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/refcount.h"

// Arithmetic modulo a prime (not owned) with a sticky status: once a step
// fails or meets an operand whose width is not the modulus' width, every
// later step does nothing and reports false. Operands are expected reduced.
class ModularArithmetic {
 public:
  explicit ModularArithmetic(const BigInteger* modulus) noexcept;
  ModularArithmetic(const ModularArithmetic&) = delete;
  ModularArithmetic& operator=(const ModularArithmetic&) = delete;

  // 1, 2 or 3 when `modulus` is the prime of that curve at its width; else 0.
  static int32_t IdentifyPrime(const BigInteger& modulus) noexcept;

  bool Add(BigInteger& r, const BigInteger& a, const BigInteger& b) noexcept;
  bool AddInPlace(BigInteger& r, const BigInteger& b) noexcept;
  bool Subtract(BigInteger& r, const BigInteger& a, const BigInteger& b) noexcept;
  bool SubtractInPlace(BigInteger& r, const BigInteger& b) noexcept;
  // r = modulus - b (0 gives the modulus itself).
  bool Negate(BigInteger& r, const BigInteger& b) noexcept;
  // r = a b mod modulus, with the fast reduction for a curve prime.
  bool Multiply(BigInteger& r, const BigInteger& a, const BigInteger& b) noexcept;
  // r = a k mod modulus for a small signed constant k.
  bool MultiplySmall(BigInteger& r, const BigInteger& a, int32_t k) noexcept;

  bool IsOk() const noexcept { return ok_; }
  int32_t GetPrimeKind() const noexcept { return primeKind_; }
  // Chooses the reduction: a curve number, or 0 for the generic division.
  void SetPrimeKind(int32_t kind) noexcept { primeKind_ = kind; }

 protected:
  // ANDs a step's result into the status.
  bool Note(bool stepOk) noexcept {
    ok_ = ok_ && stepOk;
    return ok_;
  }
  bool Width(const BigInteger& x) const noexcept { return x.GetLimbCount() == modulus_->GetLimbCount(); }

  const BigInteger* modulus_;
  bool ok_ = true;
  int32_t primeKind_ = 0;
  BigInteger product_;
  BigInteger scratch_;

 private:
  bool Reduce(BigInteger& r) noexcept;
  bool ReduceP256(BigInteger& r) noexcept;
  bool ReduceP256Words(const uint64_t* product, BigInteger& r) noexcept;
  bool ReduceP384(BigInteger& r) noexcept;
  bool ReduceP521(BigInteger& r) noexcept;
  bool FinalCorrection(BigInteger& r) noexcept;
};

// Point arithmetic on y^2 = x^3 + ax + b over the curve's prime.
class WeierstrassCurve : protected ModularArithmetic {
 public:
  explicit WeierstrassCurve(const CurveParameters* curve) noexcept
      : ModularArithmetic(&curve->p), curve_(curve) {}
  virtual ~WeierstrassCurve() = default;
  // 1 same point, 2 P = -Q, 0 otherwise, 3 when an operation failed.
  virtual int32_t Compare(const JacobianPoint& P, const JacobianPoint& Q) noexcept = 0;
  virtual bool IsOnCurve(const JacobianPoint& P) noexcept = 0;
  virtual bool Add(JacobianPoint& P, const JacobianPoint& Q) noexcept = 0;
  virtual bool Double(JacobianPoint& P) noexcept = 0;

  using ModularArithmetic::IsOk;

 protected:
  const CurveParameters* curve_;
};

class WeierstrassJacobian final : public WeierstrassCurve {
 public:
  explicit WeierstrassJacobian(const CurveParameters* curve) noexcept : WeierstrassCurve(curve) {}

  int32_t Compare(const JacobianPoint& P, const JacobianPoint& Q) noexcept override;
  bool IsOnCurve(const JacobianPoint& P) noexcept override;
  // P = P + Q (Q may be P).
  bool Add(JacobianPoint& P, const JacobianPoint& Q) noexcept override;
  // P = 2P.
  bool Double(JacobianPoint& P) noexcept override;

  bool CopyPoint(JacobianPoint& out, const JacobianPoint& P) noexcept;
  // (0, 1, 0) at the curve's width.
  bool SetInfinity(JacobianPoint& P) noexcept;
  static bool IsInfinity(const JacobianPoint& P) noexcept { return P.Z.IsZero(); }
  // R = k P by right-to-left double-and-add. False for P at infinity or a k
  // with its top bit set.
  bool Multiply(JacobianPoint& R, const JacobianPoint& P, const BigInteger& k) noexcept;
  // out = P with Z = 1.
  bool ToAffine(JacobianPoint& out, const JacobianPoint& P) noexcept;

 private:
  BigInteger t_[12];
};

// An ECDSA public key on one curve.
class ECCDSA final : public AsymmetricAlgorithm {
 public:
  // Loads curve 1, 2 or 3; any other number gives a key that is not valid.
  explicit ECCDSA(int32_t curve) noexcept;

  // A new counted key; empty when memory runs out.
  static CountedPtr<ECCDSA> Create(int32_t curve) noexcept;

  bool IsLegalKeySize(int32_t bits) const noexcept override {
    return bits == 256 || bits == 384 || bits == 521;
  }
  int32_t GetAlgorithmKind() const noexcept override { return kKeyKindEllipticCurve; }

  // Takes an uncompressed point 04 || X || Y with 0 < X, Y < p. A refused
  // point leaves the key unusable for good.
  bool ImportPublicKey(const ByteArray& point) noexcept;
  // Checks a DER Ecdsa-Sig-Value over the finished `hash`: one of the kEcdsa
  // codes.
  int32_t VerifySignature(const ByteArray& hash, const ByteArray& signature) noexcept;

  int32_t ImportInRange(BigInteger& number, const ByteArray& bytes, const BigInteger& bound) const noexcept;
  int32_t ParseSignature(const ByteArray& signature, BigInteger& r, BigInteger& s) const noexcept;
  int32_t ImportHash(const ByteArray& hash, BigInteger& e) const noexcept;
  int32_t VerifyRS(const ByteArray& hash, const BigInteger& r, BigInteger& s) noexcept;

  bool IsValid() const noexcept { return valid_; }
  const CurveParameters& GetCurve() const noexcept { return curve_; }
  const JacobianPoint& GetPublicKey() const noexcept { return publicKey_; }

 private:
  CurveParameters curve_;
  JacobianPoint publicKey_;
  bool valid_ = false;
};

// Verifier of ECDSA signatures; accepts elliptic-curve keys only. The hash
// id it is given is not used: the digest is taken as it comes.
class ECCSignatureDeformatter final : public AsymmetricSignatureDeformatter {
 public:
  explicit ECCSignatureDeformatter(const CountedPtr<ECCDSA>& key) noexcept;
  using AsymmetricSignatureDeformatter::VerifySignature;
  void SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept override;
  bool VerifySignature(const ByteArray& digest, const ByteArray& signature) noexcept override;
};
