// Bases of public keys (AsymmetricAlgorithm) and of signature verifiers (AsymmetricSignatureDeformatter).
#pragma once

#include <cstdint>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/refcount.h"

class IHashAlgorithm;

// Key kinds that verifiers check before they accept a key.
enum : int32_t {
  kKeyKindRsa = 1,
  kKeyKindEllipticCurve = 2,
};

// A public key of some size in bits (0 until set).
class AsymmetricAlgorithm {
 public:
  AsymmetricAlgorithm() noexcept = default;
  AsymmetricAlgorithm(const AsymmetricAlgorithm&) = delete;
  AsymmetricAlgorithm& operator=(const AsymmetricAlgorithm&) = delete;
  virtual ~AsymmetricAlgorithm() = default;

  virtual int32_t GetKeySize() const noexcept { return keySize_; }
  // Stores `bits` when the key class allows that size; returns whether it did.
  virtual bool SetKeySize(int32_t bits) noexcept {
    const bool legal = IsLegalKeySize(bits);
    if (legal) keySize_ = bits;
    return legal;
  }
  virtual bool IsLegalKeySize(int32_t bits) const noexcept = 0;
  virtual int32_t GetAlgorithmKind() const noexcept = 0;

 protected:
  int32_t keySize_ = 0;
};

// A signature verifier over one key of its own kind.
class AsymmetricSignatureDeformatter {
 public:
  AsymmetricSignatureDeformatter() noexcept = default;
  AsymmetricSignatureDeformatter(const AsymmetricSignatureDeformatter&) = delete;
  AsymmetricSignatureDeformatter& operator=(const AsymmetricSignatureDeformatter&) = delete;
  virtual ~AsymmetricSignatureDeformatter() = default;

  // Stores the internal hash id (3-12) of the digests to be checked.
  virtual void SetHashAlgorithm(int32_t id) noexcept { hashAlgorithmId_ = id; }
  // Takes `key` when it is of this verifier's kind; otherwise nothing changes.
  virtual void SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept = 0;
  // True when `signature` is a valid signature of the finished `digest`.
  virtual bool VerifySignature(const ByteArray& digest, const ByteArray& signature) noexcept = 0;
  // The same with the digest that the finished hash object holds; takes the
  // hash id from the object first. False for a null object.
  virtual bool VerifySignature(IHashAlgorithm* hash, const ByteArray& signature) noexcept;

  const CountedPtr<AsymmetricAlgorithm>& GetKey() const noexcept { return key_; }
  int32_t GetHashAlgorithm() const noexcept { return hashAlgorithmId_; }

 protected:
  CountedPtr<AsymmetricAlgorithm> key_;
  int32_t hashAlgorithmId_ = 0;
};
