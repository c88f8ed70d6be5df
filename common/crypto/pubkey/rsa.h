// RSA public keys and the PKCS #1 v1.5 signature check.
#pragma once

#include <cstdint>

#include "common/crypto/pubkey/asymmetric.h"
#include "common/crypto/pubkey/big_integer.h"
#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/refcount.h"

class IHashAlgorithm;
class RSAImpl;

// RSA key interface: the public operation and loading.
class CRSA : public AsymmetricAlgorithm {
 public:
  // Sizes of 384 to 16384 bits in steps of 8.
  bool IsLegalKeySize(int32_t bits) const noexcept override;
  int32_t GetAlgorithmKind() const noexcept override { return kKeyKindRsa; }

  // y = x^e mod n as a big-endian string of 8 * width bytes. False when no key
  // is loaded, the input does not fit, or its value is not below n.
  virtual bool ApplyPublicKey(const ByteArray& input, ByteArray& output) noexcept = 0;
  // Loads n then e from params[0] and params[1] (big-endian) at the key size
  // set before.
  virtual bool ImportParameters(const ByteArray params[2]) noexcept = 0;
  // True when 3 <= e < 2^64.
  virtual bool HasUsableExponent() const noexcept = 0;
  // Unloads the key, sets its size and sizes n and e for it.
  virtual bool AllocateKey(int32_t bits) noexcept = 0;

  // Checks a PKCS #1 v1.5 signature of `digest` made with hash `hashId` (0
  // means SHA-1). False for an unusable exponent or an unknown hash id.
  static bool VerifyHash(CRSA* key, const ByteArray& digest, int32_t hashId,
                         const ByteArray& signature) noexcept;
};

class RSACryptoServiceProvider : public CRSA {};

// The one RSA key class.
class RSAImpl final : public RSACryptoServiceProvider {
 public:
  RSAImpl() noexcept = default;

  // A new key holding one reference; empty when memory runs out.
  static CountedPtr<RSAImpl> Create() noexcept;

  bool ApplyPublicKey(const ByteArray& input, ByteArray& output) noexcept override;
  bool ImportParameters(const ByteArray params[2]) noexcept override;
  bool HasUsableExponent() const noexcept override;
  bool AllocateKey(int32_t bits) noexcept override;

  bool IsLoaded() const noexcept { return keyLoaded_; }

 private:
  bool keyLoaded_ = false;
  BigInteger modulus_;
  BigInteger exponent_;
  // R^2 mod n, made when the key is loaded so that every check saves a
  // division; empty when n is even.
  BigInteger montgomerySquare_;
};

// Dotted object identifier of the hash's digest for a DigestInfo; null for a
// null object or a hash without one (SHA-512/256).
const char* GetDigestOid(const IHashAlgorithm* hash) noexcept;

// The expected EMSA-PKCS1-v1_5 block for `digest` of `emLength` bytes:
// 00 01 FF.. 00 T, where T is the DER DigestInfo (with or without the NULL
// parameter) or the bare digest. At least 8 bytes of FF are written, so a
// block for a too short emLength comes out longer than asked. False when the
// digest length is not the hash's size or an element cannot be built.
bool EncodePkcs1Block(const IHashAlgorithm* hash, const ByteArray& digest, int64_t emLength,
                      bool withDigestInfo, bool withNull, ByteArray& block) noexcept;

// True when `signature` is a PKCS #1 v1.5 signature of `digest` under the RSA
// `key`: the DigestInfo with a NULL parameter, without it, or the bare digest
// are accepted. The hash object gives only its id and size. False for
// anything but a loaded RSA key with a usable exponent, and for a signature
// value not below the modulus.
bool RsaPkcs1Verify(AsymmetricAlgorithm* key, const IHashAlgorithm* hash, const ByteArray& digest,
                    const ByteArray& signature) noexcept;

// Verifier of PKCS #1 v1.5 signatures; accepts RSA keys only.
class RSAPKCS1SignatureDeformatter final : public AsymmetricSignatureDeformatter {
 public:
  explicit RSAPKCS1SignatureDeformatter(const CountedPtr<AsymmetricAlgorithm>& key) noexcept;
  using AsymmetricSignatureDeformatter::VerifySignature;
  void SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept override;
  bool VerifySignature(const ByteArray& digest, const ByteArray& signature) noexcept override;
};
