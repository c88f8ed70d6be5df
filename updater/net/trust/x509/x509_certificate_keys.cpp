// X509Certificate keys: RSA and elliptic-curve keys from the subject public key, verifiers, and the signature check.
#include "common/crypto/pubkey/asymmetric.h"
#include "common/crypto/pubkey/ecc.h"
#include "common/crypto/hash/hash_algorithm.h"
#include "common/crypto/pubkey/rsa.h"
#include "updater/net/trust/x509/x509_certificate.h"

CountedPtr<RSAImpl> X509Certificate::GetRsaKey() const noexcept {
  ASN1 key;
  if (publicKey_.IsEmpty() || !key.Parse(publicKey_, true) || key.GetChildCount() < 2) return {};
  const ASN1& modulus = key[0];
  const ASN1& exponent = key[1];
  if (modulus.GetTag() != 0x02 || exponent.GetTag() != 0x02) return {};

  // The INTEGER's sign octet is not part of the key size.
  ByteArray parameters[2];
  const ByteArray& modulusBytes = modulus.GetValue();
  if (modulusBytes.GetLength() >= 1 && modulusBytes.GetAt(0) == 0) {
    parameters[0] = ByteArray(modulusBytes, 1, modulusBytes.GetLength() - 1);
  } else {
    parameters[0] = modulusBytes;
  }
  parameters[1] = exponent.GetValue();
  const int64_t bits = 8 * parameters[0].GetLength();
  if (parameters[0].IsEmpty() || parameters[1].IsEmpty() || bits > INT32_MAX) return {};

  CountedPtr<RSAImpl> rsa = RSAImpl::Create();
  if (rsa.IsEmpty() || !rsa->SetKeySize(static_cast<int32_t>(bits)) ||
      !rsa->ImportParameters(parameters)) {
    return {};
  }
  return rsa;
}

CountedPtr<ECCDSA> X509Certificate::GetEccKey() const noexcept {
  CountedPtr<ECCDSA> key = ECCDSA::Create(curve_);
  if (key.IsEmpty() || !key->ImportPublicKey(publicKey_)) return {};
  return key;
}

CountedPtr<AsymmetricSignatureDeformatter> X509Certificate::GetSignatureDeformatter()
    const noexcept {
  if (keyKind_ == kCertKeyEcc) {
    CountedPtr<ECCDSA> key = GetEccKey();
    if (key.IsEmpty()) return {};
    return MakeCounted<ECCSignatureDeformatter>(key);
  }
  if (keyKind_ == kCertKeyRsa) {
    CountedPtr<RSAImpl> key = GetRsaKey();
    if (key.IsEmpty()) return {};
    return MakeCounted<RSAPKCS1SignatureDeformatter>(CountedPtr<AsymmetricAlgorithm>(key));
  }
  return {};
}

bool X509Certificate::VerifySignature(const X509Certificate* issuer) const noexcept {
  if (issuer == nullptr) return false;
  // SHA-1 is too weak for a signature by someone else; a root's signature on
  // itself proves nothing either way, so it may stay.
  if (hashId_ == kHashIdSha1 && issuer != this && Compare(this, issuer) != 0) return false;
  CountedPtr<AsymmetricSignatureDeformatter> verifier = issuer->GetSignatureDeformatter();
  if (verifier.IsEmpty()) return false;
  verifier->SetHashAlgorithm(hashId_);
  ByteArray digest;
  ByteArray signature;
  if (!GetTbsDigest(digest) || !GetSignature(signature)) return false;
  return verifier->VerifySignature(digest, signature);
}
