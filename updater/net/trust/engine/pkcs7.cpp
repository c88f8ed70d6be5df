// PKCS #7 signed data: decoding ContentInfo, SignedData and SignerInfo, and checking the signer's signature.
#include "updater/net/trust/engine/pkcs7.h"

#include <cstdlib>
#include <cstring>

#include "common/crypto/hash/hash_algorithm.h"
#include "common/crypto/pubkey/rsa.h"
#include "updater/net/trust/x509/x509_certificate.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"
#include "updater/net/trust/engine/x509_chain.h"
#include "updater/net/trust/x509/x509_name.h"

namespace {

// Identifier octets used below: the universal INTEGER, OCTET STRING, OID, SEQUENCE and SET; 0x80,
// the primitive [0] holding a subject key identifier; and 0xA0 and 0xA1, the constructed [0] and
// [1] of the optional parts.
enum : uint8_t {
  kTagInteger = 0x02,
  kTagOctetString = 0x04,
  kTagOid = 0x06,
  kTagSequence = 0x30,
  kTagSet = 0x31,
  kTagSubjectKeyId = 0x80,
  kTagContext0 = 0xA0,
  kTagContext1 = 0xA1,
};

// The first contents byte of an INTEGER, or 0 when it has none.
uint8_t FirstContentsByte(const ASN1& integer) {
  // Only one byte is read, so a version is taken from its first contents octet alone. Contents 01
  // give 1, and contents 03 give 3.
  const ByteArray& value = integer.GetValue();
  return value.IsEmpty() ? 0 : value.GetAt(0);
}

// The dotted text of `oid` into `out`; false when it is no OBJECT IDENTIFIER.
bool OidText(const ASN1* oid, StringBuffer& out) {
  // A null element or any tag other than OBJECT IDENTIFIER fails before GetOid is called.
  return oid != nullptr && oid->GetTag() == kTagOid && oid->GetOid(out) != 0;
}

// Reads the length octets of the element whose identifier is at `element`
// (`available` bytes from there). *contents and *length give its contents;
// for the indefinite form they end before the end-of-contents octets.
bool ReadElementContents(const uint8_t* element, int64_t available, const uint8_t** contents,
                         int64_t* length) {
  // At least the identifier octet and one length octet are needed.
  if (available < 2) return false;
  int64_t value = 0, octets = 0;
  int indefinite = 0;
  // The length octets are read right after a single identifier octet, so only one-byte tags are
  // handled.
  if (ReadDerLength(element + 1, available - 1, &value, &octets, &indefinite) == 0) return false;
  const uint8_t* start = element + 1 + octets;
  const int64_t room = available - 1 - octets;
  // SkipIndefiniteContents moves end past the matching end-of-contents octets, and their two bytes
  // are subtracted. For example, 10 content bytes followed by 00 00 leave end 12 bytes past start,
  // so the length is 10.
  if (indefinite != 0) {
    const uint8_t* end = start;
    if (SkipIndefiniteContents(&end, room, true) == 0) return false;
    value = (end - start) - 2;
  } else if (value > room) {
    return false;
  }
  *contents = start;
  *length = value;
  return true;
}

}  // namespace

// ---- AlgorithmIdentifier -----------------------------------------------------

CountedPtr<AlgorithmIdentifier> AlgorithmIdentifier::Create(const ASN1& element) noexcept {
  const int64_t count = element.GetChildCount();
  // Only a SEQUENCE of one or two children is accepted: the OID and optional parameters, which are
  // not kept.
  if (element.GetTag() != kTagSequence || count < 1 || count > 2) return {};
  CountedPtr<AlgorithmIdentifier> algorithm = MakeCounted<AlgorithmIdentifier>();
  if (algorithm.IsEmpty()) return algorithm;
  // An unreadable OID drops the new object, so callers only ever see a complete one or an empty
  // pointer.
  if (!OidText(element.GetChild(0), algorithm->oid_)) algorithm.Reset();
  return algorithm;
}

// ---- FindExplicitContent -----------------------------------------------------

bool FindExplicitContent(const ByteArray& wrapper, const uint8_t** contents,
                         int64_t* length) noexcept {
  if (contents == nullptr || length == nullptr) return false;
  const uint8_t* bytes = wrapper.GetData();
  const int64_t size = wrapper.GetLength();
  // The wrapper must begin with the constructed [0] tag, because ContentInfo keeps its content as
  // that whole element, tag and length included.
  if (bytes == nullptr || size < 2 || bytes[0] != kTagContext0) return false;
  const uint8_t* outer = nullptr;
  int64_t outerLength = 0;
  // The wrapper's contents need at least two bytes to hold an inner identifier and length.
  if (!ReadElementContents(bytes, size, &outer, &outerLength) || outerLength < 2) return false;
  // The inner element must lie inside the wrapper's contents; its tag is
  // whatever the signer chose.
  const uint8_t* inner = nullptr;
  int64_t innerLength = 0;
  // The returned range leaves out the inner tag and length, so the signed digest covers only the
  // inner contents. For example, A0 05 04 03 61 62 63 yields the three bytes 61 62 63.
  if (!ReadElementContents(outer, outerLength, &inner, &innerLength)) return false;
  if (inner + innerLength > outer + outerLength) return false;
  *contents = inner;
  *length = innerLength;
  return true;
}

namespace CPKCS7 {

// ---- ContentInfo -------------------------------------------------------------

CountedPtr<ContentInfo> ContentInfo::Parse(const ByteArray& bytes, bool decodeChildren) noexcept {
  ASN1 element;
  if (!element.Parse(bytes, decodeChildren)) return {};
  return Create(element);
}

CountedPtr<ContentInfo> ContentInfo::Create(const ASN1& element) noexcept {
  CountedPtr<ContentInfo> info = MakeCounted<ContentInfo>();
  if (info.IsEmpty()) return info;
  if (!info->Decode(element)) info.Reset();
  return info;
}

bool ContentInfo::Decode(const ASN1& element) noexcept {
  const ByteArray& encoding = element.GetEncoded();
  // Records where this element ends in the buffer its encoding views: offset 10 and length 40 give
  // 50. This is set even when decoding then fails.
  endPosition_ = encoding.GetOffset() + encoding.GetLength();
  const int64_t count = element.GetChildCount();
  // ContentInfo is a SEQUENCE of a content-type OID and an optional [0] content, so it has one or
  // two children.
  if (element.GetTag() != kTagSequence || count < 1 || count > 2) return false;
  if (!OidText(element.GetChild(0), contentType_)) return false;
  // Cleared first, so decoding an element without content never keeps content from an earlier
  // decode.
  content_.Clear();
  if (count == 2) {
    const ASN1* content = element.GetChildWithTag(1, kTagContext0);
    if (content == nullptr) return false;
    // The whole [0] element is kept, tag and length included, because FindExplicitContent and
    // SignedData::Parse both expect that wrapper.
    content_ = content->GetEncoded();
  }
  return true;
}

// ---- SignerInfo --------------------------------------------------------------

SignerInfo::~SignerInfo() { std::free(issuerText_); }

CountedPtr<SignerInfo> SignerInfo::Create(const ASN1& element) noexcept {
  CountedPtr<SignerInfo> signer = MakeCounted<SignerInfo>();
  if (signer.IsEmpty()) return signer;
  if (!signer->Decode(element)) signer.Reset();
  return signer;
}

// SignerInfo ::= SEQUENCE { version, issuerAndSerialNumber (or [0] subject key
// identifier in version 3), digestAlgorithm, [0] IMPLICIT authenticated
// attributes OPTIONAL, digestEncryptionAlgorithm, encryptedDigest, [1]
// IMPLICIT unauthenticated attributes OPTIONAL }.
bool SignerInfo::Decode(const ASN1& element) noexcept {
  const int64_t count = element.GetChildCount();
  // Version, identifier, digest algorithm, signature algorithm and signature are all required, so
  // an element with fewer than five children is refused.
  if (element.GetTag() != kTagSequence || count <= 4) return false;
  const ASN1* version = element.GetChildWithTag(0, kTagInteger);
  if (version == nullptr) return false;
  version_ = FirstContentsByte(*version);

  const ASN1& identifier = element.ChildAt(1);
  // A primitive [0] subject key identifier is taken only together with version 3. Any other
  // identifier is read as an issuer name and serial number.
  if (identifier.GetTag() == kTagSubjectKeyId && version_ == 3) {
    subjectKeyIdentifier_ = identifier.GetValue();
  } else {
    if (identifier.GetChildCount() < 2) return false;
    // The issuer's text is allocated here and freed by the destructor.
    if (!NameToNewText(&identifier.ChildAt(0), &issuerText_, false)) return false;
    // The issuer's DER and the serial number's contents are what VerifySignature compares against
    // each embedded certificate.
    issuer_ = identifier.ChildAt(0).GetEncoded();
    serialNumber_ = identifier.ChildAt(1).GetValue();
  }

  // Child 2 is the digest AlgorithmIdentifier, whose first child must be an OID.
  if (!OidText(element.ChildAt(2).GetChildWithTag(0, kTagOid), digestAlgorithm_)) return false;

  const ASN1& attributes = element.ChildAt(3);
  // The encoding is taken before the tag is checked. It is used only when signed attributes were
  // actually added, as SignedData decides through hasSignedAttributes_.
  signedAttributesEncoding_ = attributes.GetEncoded();
  // next is the index of the signature algorithm, which itself is not read. For version,
  // identifier, digest algorithm, [0] attributes, signature algorithm and signature, next becomes
  // 4 and the signature is child 5; without attributes the signature is child 4.
  int64_t next = 3;
  if (attributes.GetTag() == kTagContext0) {
    const int64_t n = attributes.GetChildCount();
    for (int64_t i = 0; i < n; ++i) {
      if (signedAttributes_.Add(attributes.ChildAt(i)) == 0) return false;
    }
    next = 4;
  }
  // The element after the signature algorithm is the signature.
  const ASN1* signature = element.GetChild(next + 1);
  if (signature == nullptr) return false;
  signature_.Clear();
  // A signature that is not an OCTET STRING leaves signature_ empty instead of failing the decode.
  if (signature->GetTag() == kTagOctetString) signature_ = signature->GetValue();

  // Unsigned attributes are looked for only right after the signature, as a [1] element.
  if (const ASN1* unsignedAttributes = element.GetChildWithTag(next + 2, kTagContext1);
      unsignedAttributes != nullptr) {
    const int64_t n = unsignedAttributes->GetChildCount();
    for (int64_t i = 0; i < n; ++i) {
      if (unsignedAttributes_.Add(unsignedAttributes->ChildAt(i)) == 0) return false;
    }
  }
  return true;
}

int32_t SignerInfo::FindSignedAttribute(const char* oid, ASN1* attribute) const noexcept {
  if (oid == nullptr || attribute == nullptr) return kPkcs7Malformed;
  // Each attribute is a SEQUENCE of a type OID and a SET of values. The first malformed attribute
  // ends the scan even if a matching one follows, and the first match wins.
  for (const ASN1& candidate : signedAttributes_) {
    StringBuffer type;
    if (candidate.GetChildCount() < 1 || !OidText(candidate.GetChild(0), type)) {
      return kPkcs7Malformed;
    }
    if (!type.Equals(oid)) continue;
    if (candidate.GetChildCount() < 2) return kPkcs7Malformed;
    *attribute = candidate;
    // The match is copied out; a copy that is not valid is reported as a memory failure.
    return attribute->IsValid() ? 0 : kPkcs7NoMemory;
  }
  return kPkcs7AttributeMissing;
}

int32_t SignerInfo::CheckContentType(const char* expected) const noexcept {
  ASN1 attribute;
  const int32_t found = FindSignedAttribute(kOidPkcs9ContentType, &attribute);
  if (found != 0) return found;
  const ASN1* values = attribute.GetChild(1);
  // Only the first value in the attribute's SET is considered, and it must be an OID.
  const ASN1* value = values != nullptr ? values->GetChildWithTag(0, kTagOid) : nullptr;
  StringBuffer type;
  if (!OidText(value, type)) return kPkcs7Malformed;
  return type.Equals(expected) ? 0 : kPkcs7WrongContentType;
}

int32_t SignerInfo::CheckMessageDigest(const ByteArray& digest) const noexcept {
  ASN1 attribute;
  const int32_t found = FindSignedAttribute(kOidPkcs9MessageDigest, &attribute);
  if (found != 0) return found;
  const ASN1* values = attribute.GetChild(1);
  // Only the first value is read, and it must be an OCTET STRING. It is compared byte for byte
  // with the digest VerifySignature computed over the encapsulated content.
  const ASN1* value = values != nullptr ? values->GetChildWithTag(0, kTagOctetString) : nullptr;
  if (value == nullptr) return kPkcs7Malformed;
  return value->GetValue() == digest ? 0 : kPkcs7DigestMismatch;
}

// ---- SignedData --------------------------------------------------------------

SignedData::SignedData() noexcept = default;
SignedData::~SignedData() = default;

CountedPtr<SignedData> SignedData::Parse(const ByteArray& bytes, bool decodeChildren) noexcept {
  ASN1 wrapper;
  if (!wrapper.Parse(bytes, decodeChildren)) return {};
  return Create(wrapper);
}

CountedPtr<SignedData> SignedData::Create(const ASN1& wrapper) noexcept {
  CountedPtr<SignedData> data = MakeCounted<SignedData>();
  if (data.IsEmpty()) return data;
  if (!data->Decode(wrapper)) data.Reset();
  return data;
}

// SignedData ::= SEQUENCE { version, digestAlgorithms SET, contentInfo,
// [0] IMPLICIT certificates OPTIONAL, [1] IMPLICIT crls OPTIONAL,
// signerInfos SET }.
bool SignedData::Decode(const ASN1& wrapper) noexcept {
  // wrapper is the [0] element kept by ContentInfo; its first child must be the SignedData
  // SEQUENCE.
  const ASN1* sequence = wrapper.GetChildWithTag(0, kTagSequence);
  if (sequence == nullptr) return false;
  const int64_t count = sequence->GetChildCount();
  // Version, digest algorithms, content info and signer infos are always present, so fewer than
  // four children are refused.
  if (count <= 3) return false;

  const ASN1* version = sequence->GetChildWithTag(0, kTagInteger);
  if (version == nullptr) return false;
  version_ = FirstContentsByte(*version);

  const ASN1* digests = sequence->GetChildWithTag(1, kTagSet);
  if (digests == nullptr) return false;
  digestAlgorithms_.Clear();
  // Every listed digest algorithm must decode. An empty SET leaves the list empty and is accepted.
  for (int64_t i = 0, n = digests->GetChildCount(); i < n; ++i) {
    CountedPtr<AlgorithmIdentifier> algorithm = AlgorithmIdentifier::Create(digests->ChildAt(i));
    if (algorithm.IsEmpty() || digestAlgorithms_.Add(algorithm) == 0) return false;
  }

  // An encapsulated content that does not decode leaves the content empty;
  // the signature check then cannot find it.
  contentInfo_ = ContentInfo::Create(sequence->ChildAt(2));

  // A fresh collection is made even when no certificates follow, so VerifySignature and the store
  // can always use it.
  certificates_ = MakeCounted<X509CertificateCollection>();
  if (certificates_.IsEmpty()) return false;
  int64_t next = 3;
  if (const ASN1* certificates = sequence->GetChildWithTag(3, kTagContext0);
      certificates != nullptr) {
    for (int64_t i = 0, n = certificates->GetChildCount(); i < n; ++i) {
      const ASN1& member = certificates->ChildAt(i);
      if (member.GetTag() != kTagSequence) continue;  // other certificate formats
      CountedPtr<X509Certificate> certificate = X509Certificate::Create(member.GetEncoded());
      // One certificate that fails to parse or to be added fails the whole decode.
      if (certificate.IsEmpty() || !certificates_->Add(certificate)) return false;
    }
    next = 4;
  }

  revocationLists_.Clear();
  // Revocation lists are kept only as raw encodings.
  if (const ASN1* crls = sequence->GetChildWithTag(next, kTagContext1); crls != nullptr) {
    for (int64_t i = 0, n = crls->GetChildCount(); i < n; ++i) {
      if (revocationLists_.Add(crls->ChildAt(i).GetEncoded()) == 0) return false;
    }
    ++next;
  }

  signer_.Reset();
  // next now indexes signerInfos: child 3 with neither optional part, 4 with certificates only,
  // and 5 with both.
  if (const ASN1* signers = sequence->GetChild(next);
      signers != nullptr && signers->GetChildCount() > 0) {
    // Only the first signer is decoded. An empty SET leaves signer_ empty, the decode still
    // succeeds, and VerifySignature later returns kPkcs7Malformed.
    signer_ = SignerInfo::Create(signers->ChildAt(0));
  }
  // This choice decides, in VerifySignature, whether the signature covers the content directly or
  // the signed attributes.
  hasSignedAttributes_ = !signer_.IsEmpty() && signer_->GetSignedAttributeCount() > 0;
  return true;
}

int32_t SignedData::VerifySignature(const char* expectedContentType) noexcept {
  // Reset first, so a failed check never leaves an earlier signer certificate behind for Verify.
  signerCertificate_.Reset();
  int32_t hashId = 0;
  if (signer_.IsEmpty() || !HashIdFromOid(signer_->GetDigestAlgorithm(), &hashId)) {
    return kPkcs7Malformed;
  }
  // SHA-1 no longer resists forged collisions; a list signed with it is
  // treated like one signed with MD5.
  if (hashId == kHashIdSha1) return kPkcs7NoHash;
  CountedPtr<IHashAlgorithm> hash = CreateHashAlgorithm(hashId);
  if (hash.IsEmpty()) return kPkcs7NoHash;
  hash->Initialize();

  const uint8_t* content = nullptr;
  int64_t contentLength = 0;
  if (contentInfo_.IsEmpty() ||
      !FindExplicitContent(contentInfo_->GetContent(), &content, &contentLength)) {
    return kPkcs7Malformed;
  }
  const int64_t digestSize = static_cast<int64_t>(hash->HashSize());
  ByteArray contentDigest;
  // This digest covers only the contents found by FindExplicitContent. It is the value the
  // message-digest attribute must hold.
  const uint8_t* digest = hash->ComputeHash(content, 0, static_cast<uint64_t>(contentLength));
  if (digest == nullptr || contentDigest.Assign(digestSize, digest) == 0) return kPkcs7NoMemory;

  // Re-initialized because a second digest follows, this time over whatever the signature actually
  // covers.
  hash->Initialize();
  if (!hasSignedAttributes_) {
    // Without signed attributes, the signed digest is taken over the content itself.
    hash->HashFinal(content, 0, static_cast<uint64_t>(contentLength));
  } else {
    // Both the content type and the message digest must match before the attributes are hashed.
    int32_t result = signer_->CheckContentType(expectedContentType);
    if (result == 0) result = signer_->CheckMessageDigest(contentDigest);
    if (result != 0) return result;
    // The signature covers the attributes as a SET OF, not under the
    // [0] IMPLICIT tag they are carried with.
    ByteArray attributes;
    if (attributes.AssignCopy(signer_->GetSignedAttributesEncoding(), 0) == 0 ||
        attributes.IsEmpty()) {
      return kPkcs7Malformed;
    }
    *attributes.ElementAt(0) = kTagSet;
    hash->HashFinal(attributes.GetData(), 0, static_cast<uint64_t>(attributes.GetLength()));
  }
  ByteArray signedDigest;
  if (signedDigest.Assign(digestSize, hash->Hash()) == 0) return kPkcs7NoMemory;

  const ByteArray& signature = signer_->GetSignature();
  bool unusableRsaKey = false;
  // A certificate is tried only when both its issuer encoding and its serial number equal the
  // signer's. The first one whose key verifies becomes the signer.
  for (int64_t i = 0, n = certificates_->GetCount(); i < n; ++i) {
    CountedPtr<X509Certificate> certificate = certificates_->GetAt(i);
    if (certificate.IsEmpty()) continue;
    if (!(certificate->GetIssuer().GetEncoded() == signer_->GetIssuer()) ||
        !(certificate->GetSerialNumber() == signer_->GetSerialNumber())) {
      continue;
    }
    if (certificate->GetPublicKey().GetLength() <= signature.GetLength() / 8) continue;
    // EC keys verify through the certificate's deformatter, using the signer's hash id.
    if (certificate->IsEccKey()) {
      CountedPtr<AsymmetricSignatureDeformatter> verifier = certificate->GetSignatureDeformatter();
      if (verifier.IsEmpty()) continue;
      verifier->SetHashAlgorithm(hashId);
      if (verifier->VerifySignature(signedDigest, signature)) {
        signerCertificate_ = certificate;
        return 0;
      }
      continue;
    }
    CountedPtr<RSAImpl> key = certificate->GetRsaKey();
    if (key.IsEmpty()) continue;
    // An RSA key with an unusable exponent is skipped but remembered. If no certificate verifies,
    // the result is kPkcs7UnusableRsaKey instead of kPkcs7NoSignerCertificate.
    if (!key->HasUsableExponent()) {
      unusableRsaKey = true;
      continue;
    }
    if (CRSA::VerifyHash(key.Get(), signedDigest, hashId, signature)) {
      signerCertificate_ = certificate;
      return 0;
    }
  }
  return unusableRsaKey ? kPkcs7UnusableRsaKey : kPkcs7NoSignerCertificate;
}

int32_t SignedData::Verify(CertEngine* engine, int64_t time, int32_t flags,
                           const char* expectedContentType) noexcept {
  // Cleared first, so every early return leaves the data unverified.
  verified_ = false;
  const int32_t signature = VerifySignature(expectedContentType);
  if (signature != 0) return signature;
  // Each call makes a new chain on the given engine and keeps it in chain_.
  chain_ = MakeCounted<X509Chain>(engine);
  if (chain_.IsEmpty()) return kPkcs7NoMemory;
  // The embedded certificates are offered to the chain as extra certificates for building the
  // path.
  chain_->SetExtraCertificates(certificates_.Get());
  // The chain's code is returned unchanged; only 0 marks the data verified.
  const int32_t result = chain_->Build(signerCertificate_, flags, time, 0);
  verified_ = result == 0;
  return result;
}

}  // namespace CPKCS7
