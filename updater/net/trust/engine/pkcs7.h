// PKCS #7 signed data: ContentInfo, SignedData and SignerInfo decoding, the signer's signature check and the signer's chain.
#pragma once

#include <cstdint>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"
#include "common/crypto/bytes/string_buffer.h"

struct CertEngine;
class X509Certificate;
class X509CertificateCollection;
class X509Chain;

inline constexpr const char kOidPkcs7Data[] = "1.2.840.113549.1.7.1";
inline constexpr const char kOidPkcs7SignedData[] = "1.2.840.113549.1.7.2";
inline constexpr const char kOidPkcs9ContentType[] = "1.2.840.113549.1.9.3";
inline constexpr const char kOidPkcs9MessageDigest[] = "1.2.840.113549.1.9.4";

// Results of the signature checks (besides 0 and the chain's own codes).
enum : int32_t {
  kPkcs7DigestMismatch = 2,      // messageDigest differs from the content digest
  kPkcs7NoHash = 5,              // no usable hash for the signer's digest (MD2, MD5, SHA-1)
  kPkcs7NoMemory = 12,
  kPkcs7Malformed = 17,          // no signer, unknown digest, content not found, bad attribute
  kPkcs7WrongContentType = 27,   // contentType attribute differs from the expected type
  kPkcs7AttributeMissing = 28,
  kPkcs7NoSignerCertificate = 29,  // no carried certificate verifies the signature
  kPkcs7UnusableRsaKey = 58,     // as 29, and a matching certificate had an unusable RSA exponent
};

// An algorithm OID as dotted text (the parameters are not kept).
class AlgorithmIdentifier {
 public:
  AlgorithmIdentifier() noexcept = default;
  AlgorithmIdentifier(const AlgorithmIdentifier&) = delete;
  AlgorithmIdentifier& operator=(const AlgorithmIdentifier&) = delete;

  // A SEQUENCE of one or two elements whose first is an OBJECT IDENTIFIER;
  // empty otherwise or when memory runs out.
  static CountedPtr<AlgorithmIdentifier> Create(const ASN1& element) noexcept;
  const char* GetOid() const noexcept { return oid_.GetData(); }

 private:
  StringBuffer oid_;
};

// Locates the contents of the element inside a [0] EXPLICIT wrapper (definite
// or indefinite lengths). On success *contents points into `wrapper` and
// *length is their length. False when the wrapper is shorter than 2 bytes,
// does not start with 0xA0, or its lengths do not fit.
bool FindExplicitContent(const ByteArray& wrapper, const uint8_t** contents, int64_t* length) noexcept;

namespace CPKCS7 {

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }.
class ContentInfo {
 public:
  ContentInfo() noexcept = default;
  ContentInfo(const ContentInfo&) = delete;
  ContentInfo& operator=(const ContentInfo&) = delete;

  // Parses the element at the start of `bytes` (children decoded at once
  // when decodeChildren, else on demand). Empty when it does not decode.
  static CountedPtr<ContentInfo> Parse(const ByteArray& bytes, bool decodeChildren) noexcept;
  // The same from an element already parsed.
  static CountedPtr<ContentInfo> Create(const ASN1& element) noexcept;
  bool Decode(const ASN1& element) noexcept;

  // Dotted content type; null when not decoded.
  const char* GetContentType() const noexcept { return contentType_.GetData(); }
  // The whole [0] wrapper element (identifier, length, contents); empty when absent.
  const ByteArray& GetContent() const noexcept { return content_; }
  // Offset just past the ContentInfo within the store it was parsed from.
  int64_t GetEndPosition() const noexcept { return endPosition_; }

 private:
  StringBuffer contentType_;
  ByteArray content_;
  int64_t endPosition_ = 0;
};

// SignerInfo of PKCS #7 version 1 (issuer and serial number) or 3 (subject
// key identifier).
class SignerInfo {
 public:
  SignerInfo() noexcept = default;
  SignerInfo(const SignerInfo&) = delete;
  SignerInfo& operator=(const SignerInfo&) = delete;
  ~SignerInfo();

  static CountedPtr<SignerInfo> Create(const ASN1& element) noexcept;
  bool Decode(const ASN1& element) noexcept;

  // The first signed attribute of type `oid` with at least one value, copied
  // into *attribute: 0, 17 for a malformed attribute met on the way or a
  // match without values, 28 when none has the type, 12 when the copy fails.
  int32_t FindSignedAttribute(const char* oid, ASN1* attribute) const noexcept;
  // The contentType attribute against `expected`: 0, 27 when it differs, 17
  // when its value is not an OBJECT IDENTIFIER, or FindSignedAttribute's code.
  int32_t CheckContentType(const char* expected) const noexcept;
  // The messageDigest attribute against `digest`: 0, 2 when it differs, 17
  // when its value is not an OCTET STRING, or FindSignedAttribute's code.
  int32_t CheckMessageDigest(const ByteArray& digest) const noexcept;

  uint8_t GetVersion() const noexcept { return version_; }
  const char* GetDigestAlgorithm() const noexcept { return digestAlgorithm_.GetData(); }
  int64_t GetSignedAttributeCount() const noexcept { return signedAttributes_.Count(); }
  const ByteArray& GetSignedAttributesEncoding() const noexcept { return signedAttributesEncoding_; }
  int64_t GetUnsignedAttributeCount() const noexcept { return unsignedAttributes_.Count(); }
  const ByteArray& GetSignature() const noexcept { return signature_; }
  const ByteArray& GetIssuer() const noexcept { return issuer_; }
  // The issuer Name as text, or null.
  const wchar_t* GetIssuerText() const noexcept { return issuerText_; }
  const ByteArray& GetSerialNumber() const noexcept { return serialNumber_; }
  const ByteArray& GetSubjectKeyIdentifier() const noexcept { return subjectKeyIdentifier_; }

 private:
  uint8_t version_ = 0;
  StringBuffer digestAlgorithm_;
  CArrayNoThrow<ASN1> signedAttributes_;
  ByteArray signedAttributesEncoding_;
  CArrayNoThrow<ASN1> unsignedAttributes_;
  ByteArray signature_;
  ByteArray issuer_;
  wchar_t* issuerText_ = nullptr;
  ByteArray serialNumber_;
  ByteArray subjectKeyIdentifier_;
};

// SignedData, read from the [0] wrapper of a ContentInfo. Only the first
// SignerInfo is read and verified.
class SignedData {
 public:
  SignedData() noexcept;
  SignedData(const SignedData&) = delete;
  SignedData& operator=(const SignedData&) = delete;
  ~SignedData();

  // `bytes` is a ContentInfo's content (the [0] wrapper). Empty when the
  // SignedData does not decode.
  static CountedPtr<SignedData> Parse(const ByteArray& bytes, bool decodeChildren) noexcept;
  // The same from the parsed wrapper element.
  static CountedPtr<SignedData> Create(const ASN1& wrapper) noexcept;
  bool Decode(const ASN1& wrapper) noexcept;

  // Checks the signer's signature over the encapsulated content (or over the
  // signed attributes, after their contentType and messageDigest checks) with
  // the carried certificates. 0 sets the signer certificate; otherwise one of
  // 2, 5, 12, 17, 27, 28, 29, 58.
  int32_t VerifySignature(const char* expectedContentType) noexcept;

  // VerifySignature, then the signer certificate's chain on `engine` at
  // `time` with `flags` (policy 0), the carried certificates as extra
  // certificates. 0 only when both hold; the chain's code otherwise.
  int32_t Verify(CertEngine* engine, int64_t time, int32_t flags,
                 const char* expectedContentType) noexcept;

  uint8_t GetVersion() const noexcept { return version_; }
  const CArrayNoThrow<CountedPtr<AlgorithmIdentifier>>& GetDigestAlgorithms() const noexcept {
    return digestAlgorithms_;
  }
  bool HasSignedAttributes() const noexcept { return hasSignedAttributes_; }
  // The encapsulated content; empty when it did not decode.
  const CountedPtr<ContentInfo>& GetContentInfo() const noexcept { return contentInfo_; }
  const CountedPtr<X509CertificateCollection>& GetCertificates() const noexcept {
    return certificates_;
  }
  const CArrayNoThrow<ByteArray>& GetRevocationLists() const noexcept { return revocationLists_; }
  const CountedPtr<SignerInfo>& GetSigner() const noexcept { return signer_; }
  // The certificate whose key verified the signature; empty before.
  const CountedPtr<X509Certificate>& GetSignerCertificate() const noexcept {
    return signerCertificate_;
  }
  const CountedPtr<X509Chain>& GetChain() const noexcept { return chain_; }
  bool IsVerified() const noexcept { return verified_; }

 private:
  uint8_t version_ = 0;
  CArrayNoThrow<CountedPtr<AlgorithmIdentifier>> digestAlgorithms_;
  bool hasSignedAttributes_ = false;
  CountedPtr<ContentInfo> contentInfo_;
  CountedPtr<X509CertificateCollection> certificates_;
  CArrayNoThrow<ByteArray> revocationLists_;
  CountedPtr<SignerInfo> signer_;
  CountedPtr<X509Certificate> signerCertificate_;
  CountedPtr<X509Chain> chain_;
  bool verified_ = false;
};

}  // namespace CPKCS7
