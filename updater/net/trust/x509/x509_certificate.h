// X509Certificate: a certificate read from DER or PEM with the fields trust decisions need, its keys, signature check, issuer relation and pins.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/pubkey/ecc.h"
#include "common/crypto/bytes/refcount.h"
#include "common/crypto/bytes/string_buffer.h"
#include "updater/net/trust/x509/x509_extension.h"
#include "updater/net/trust/x509/x509_name.h"

class AsymmetricSignatureDeformatter;
class RSAImpl;

// Key kinds of a certificate.
enum : int32_t {
  kCertKeyRsa = 1,
  kCertKeyEcc = 2,
};

// Curve of an elliptic-curve key on none of the named curves (kCurveP256,
// kCurveP384, kCurveP521 of ecc.h), and of RSA keys.
enum : int32_t { kCurveUnknown = 0 };

// Pin kinds and MatchPins results.
enum : int32_t {
  kPinKindSubjectEncoding = 1,   // CertPinBlockList: whole subject Name encodings
  kPinKindSubjectExactly = 2,    // CertPinNameList: exactly these attributes
  kPinKindSubjectContains = 3,   // CertPinNameList: these attributes, others allowed
  kPinNoMatch = 1,
  kPinMatch = 2,
  kPinNoSpecification = 3,
};

// One pinned subject Name encoding (borrowed bytes).
struct CertPinBlock {
  const uint8_t* data;
  uint64_t length;
};

// Pin kind 1: `count` entries follow the count directly, without alignment
// space. Read entries with CertPinBlockAt.
#pragma pack(push, 1)
struct CertPinBlockList {
  uint32_t count;
  CertPinBlock entries[];
};
#pragma pack(pop)

// A copy of entry `index` (below count) of a packed list.
CertPinBlock CertPinBlockAt(const CertPinBlockList* list, uint32_t index) noexcept;

// A pin description: the kind and its list (CertPinBlockList for kind 1,
// CertPinNameList for kinds 2 and 3). Both are borrowed.
struct CertPinSpec {
  int32_t kind;
  const void* list;
};

// A parsed certificate. Made only by Create and read-only afterwards, except
// for the digest and self-signed caches and the extended key usage a trust
// list may attach. Nothing throws; failures are false or empty results.
class X509Certificate {
 public:
  X509Certificate() noexcept = default;
  X509Certificate(const X509Certificate&) = delete;
  X509Certificate& operator=(const X509Certificate&) = delete;

  // A new certificate from DER bytes, or from PEM text when the first byte is
  // '-' (the first "CERTIFICATE" block). The bytes are copied. Empty on any
  // decode failure or when memory runs out.
  static CountedPtr<X509Certificate> Create(const ByteArray& bytes) noexcept;

  // Reads a DER certificate (see the .cpp for the checks). False leaves the
  // object half filled; Create throws such an object away.
  bool Decode(const ByteArray& der) noexcept;

  int32_t GetVersion() const noexcept { return version_; }
  // Contents of the serial INTEGER as encoded (a leading zero stays).
  const ByteArray& GetSerialNumber() const noexcept { return serialNumber_; }
  // Issuer and subject Name elements; not valid-and-tagged when absent.
  const ASN1& GetIssuer() const noexcept { return issuer_; }
  const ASN1& GetSubject() const noexcept { return subject_; }
  int64_t GetNotBefore() const noexcept { return notBefore_; }
  int64_t GetNotAfter() const noexcept { return notAfter_; }
  // The subjectPublicKey bits without the unused-bits octet.
  const ByteArray& GetPublicKey() const noexcept { return publicKey_; }
  int32_t GetKeyKind() const noexcept { return keyKind_; }
  bool IsEccKey() const noexcept { return keyKind_ == kCertKeyEcc; }
  int32_t GetCurve() const noexcept { return curve_; }
  // Dotted OID of the signature algorithm.
  const char* GetSignatureAlgorithm() const noexcept { return signatureAlgorithm_.GetData(); }
  int32_t GetHashId() const noexcept { return hashId_; }
  // The whole DER certificate and its tbsCertificate as carried.
  const ByteArray& GetEncoded() const noexcept { return encoding_; }
  const ByteArray& GetTbsEncoded() const noexcept { return tbsEncoding_; }

  // not before <= time <= not after.
  bool IsValidAt(int64_t time) const noexcept { return notBefore_ <= time && time <= notAfter_; }

  // A new reference to the extensions; empty when the certificate has none.
  CountedPtr<X509ExtensionCollection> GetExtensions() const noexcept { return extensions_; }
  // Stores `extension` under "2.5.29.37" (replacing or appending), making an
  // extension list first when there is none. False when memory runs out.
  bool SetExtendedKeyUsage(const CountedPtr<X509Extension>& extension) noexcept;

  // The value element of the first commonName attribute of the subject, or
  // null.
  const ASN1* GetSubjectCommonName() const noexcept;

  // Digest of the whole encoding with hash `hashId` (3 is SHA-1). False for
  // an empty encoding or an id without an algorithm.
  bool GetThumbprint(int32_t hashId, ByteArray& out) const noexcept;

  // A new RSA key from the public key {modulus, exponent}; empty on failure.
  CountedPtr<RSAImpl> GetRsaKey() const noexcept;
  // A new ECDSA key on the certificate's curve; empty on failure.
  CountedPtr<ECCDSA> GetEccKey() const noexcept;
  // A verifier over the certificate's key; empty when no key can be made.
  CountedPtr<AsymmetricSignatureDeformatter> GetSignatureDeformatter() const noexcept;

  // True when `issuer`'s key verifies this certificate's signature. SHA-1
  // signatures are accepted only when `issuer` is this certificate (the same
  // object or the same encoding); MD2 and MD5 never verify.
  bool VerifySignature(const X509Certificate* issuer) const noexcept;
  // The digest of the TBS encoding with the certificate's hash, computed once.
  bool GetTbsDigest(ByteArray& out) const noexcept;
  // The signature in the form the verifier reads; false for algorithms
  // without a verifier here (ECDSA with SHA-1 among them).
  bool GetSignature(ByteArray& out) const noexcept;

  // Whether `candidate` is this certificate's issuer, by key identifiers when
  // both are present, else by Name. *status is 8 for a match, 0 when `verify`
  // is set and the signature verifies, and 0 without a match.
  bool MatchIssuer(const X509Certificate* candidate, bool verify, int32_t* status) const noexcept;
  // MatchIssuer with itself, without verification; computed once.
  bool IsSelfSigned() const noexcept;
  // Same serial number bytes and same issuer Name encoding.
  bool IssuerAndSerialEquals(const X509Certificate* other) const noexcept;
  // Order of encodings: shorter first, then bytes; 0 when equal; -2 when
  // either is null.
  static int64_t Compare(const X509Certificate* a, const X509Certificate* b) noexcept;
  // kPinMatch, kPinNoMatch or kPinNoSpecification for the subject Name.
  int32_t MatchPins(const CertPinSpec* spec) const noexcept;

 private:
  ByteArray encoding_;
  ByteArray tbsEncoding_;
  int32_t version_ = -1;
  ByteArray serialNumber_;
  ASN1 issuer_;
  int64_t notBefore_ = -1;
  int64_t notAfter_ = -1;
  ASN1 subject_;
  int32_t keyKind_ = kCertKeyRsa;
  int32_t curve_ = kCurveUnknown;
  ByteArray publicKey_;
  StringBuffer signatureAlgorithm_;
  int32_t hashId_ = 0;
  ByteArray signature_;
  CountedPtr<X509ExtensionCollection> extensions_;
  mutable ByteArray tbsDigest_;
  mutable std::atomic<int32_t> tbsDigestLock_{0};
  mutable std::atomic<int32_t> selfSigned_{-1};
};

// The internal hash id (3 SHA-1 ... 12 SHA3-512; 1 MD2 and 2 MD5 are
// recognised but have no algorithm) of a digest or signature OID. False with
// *id = 0 for any other OID or a null text.
bool HashIdFromOid(const char* oid, int32_t* id) noexcept;

// Base64 body of the first "-----BEGIN <label>-----" block of `text` into
// `out`. The character right after the BEGIN marker (normally the line break)
// is skipped. False without both markers, for an empty body, or when the body
// does not decode.
bool DecodePem(const char* label, const ByteArray& text, ByteArray& out) noexcept;
