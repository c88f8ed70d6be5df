// X.509 extensions: generic decode, the collection, and the typed readers.
#include "updater/net/trust/x509/x509_extension.h"

#include <cstring>
#include <new>

namespace {

// Besides the universal tags, 0x80, 0xA1 and 0x82 are the context tags [0] primitive, [1]
// constructed and [2] primitive used by the authority key identifier parts.
enum : uint8_t {
  kTagBoolean = 0x01,
  kTagInteger = 0x02,
  kTagBitString = 0x03,
  kTagOctetString = 0x04,
  kTagOid = 0x06,
  kTagSequence = 0x30,
  kTagAkiKeyIdentifier = 0x80,
  kTagAkiIssuer = 0xA1,
  kTagAkiSerial = 0x82,
};

// DER contents of 1.3.6.1.5.5.7.3.(n + 1) for n = 0..8, and of
// anyExtendedKeyUsage (2.5.29.37.0).
constexpr uint8_t kPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
constexpr uint8_t kAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};

// Builds the prefix plus one last arc byte of index + 1, e.g. index 0 gives an OID ending in 3.1.
// The single byte is only correct while index + 1 stays below 128, which HasUsage ensures by
// limiting the range.
bool IsPurpose(const ASN1& purpose, int32_t index) {
  uint8_t oid[sizeof(kPurposePrefix) + 1];
  std::memcpy(oid, kPurposePrefix, sizeof(kPurposePrefix));
  oid[sizeof(kPurposePrefix)] = static_cast<uint8_t>(index + 1);
  return purpose.ValueEquals(sizeof(oid), oid);
}

}  // namespace

// ---- Generic extension ----

CountedPtr<X509Extension> X509Extension::Create(const ASN1& element) noexcept {
  CountedPtr<X509Extension> extension = MakeCounted<X509Extension>();
  if (extension.IsEmpty()) return extension;
  if (!extension->Decode(element)) extension.Reset();
  return extension;
}

bool X509Extension::Decode(const ASN1& element) noexcept {
  const int64_t count = element.GetChildCount();
  // An Extension is a SEQUENCE of an OID, an optional BOOLEAN critical flag and an OCTET STRING,
  // so it has two or three children.
  if (element.GetTag() != kTagSequence || count < 2 || count > 3) return false;
  if (element[0].GetTag() != kTagOid || element[0].GetOid(oid_) == 0) return false;

  const ASN1* value = &element[1];
  // A present BOOLEAN must be DER: exactly one octet, 00 or FF. It then requires a third child,
  // and critical_ is already set even when that check fails.
  if (value->GetTag() == kTagBoolean) {
    const ByteArray& flag = value->GetValue();
    if (flag.GetLength() != 1 || (flag.GetAt(0) != 0x00 && flag.GetAt(0) != 0xFF)) return false;
    critical_ = flag.GetAt(0) == 0xFF;
    if (count != 3) return false;
    value = &element[2];
  }
  // The OCTET STRING must be non-empty and primitive, because its contents are parsed and attached
  // as the only child below.
  if (value->GetTag() != kTagOctetString || value->GetValueLength() == 0 ||
      value->GetChildCount() != 0) {
    return false;
  }

  // The contents must be exactly one DER element: nothing may follow it, and
  // it must re-encode to the same bytes when it becomes the value's child.
  ASN1 parsed;
  const ByteArray& contents = value->GetValue();
  // A shorter re-encoding means bytes trail the first element. For example, contents 30 00 05 00
  // parse as 30 00, whose length 2 is not 4, so the extension is rejected.
  if (!parsed.Parse(contents, true) || parsed.GetEncoded().GetLength() != contents.GetLength()) {
    return false;
  }
  value_ = *value;
  // After AddChild, value_'s contents come from the child. Comparing them with the original bytes
  // rejects a non-DER encoding that parses but re-encodes differently.
  if (!value_.IsValid() || value_.AddChild(parsed) == 0) return false;
  if (!(value_.GetValue() == contents)) return false;
  return DecodeValue();
}

const ASN1& X509Extension::GetValue() const noexcept {
  // A value that is not valid is rebuilt by EncodeValue on first read.
  if (!value_.IsValid()) EncodeValue();
  return value_;
}

// critical_ is cleared first. When the source value is not a one-child OCTET STRING, nothing else
// is copied, and the typed readers below detect this through a missing or different OID.
void X509Extension::InitFrom(const X509Extension& source) noexcept {
  critical_ = false;
  if (!source.value_.IsValid()) source.EncodeValue();
  if (source.value_.GetTag() != kTagOctetString || source.value_.GetChildCount() != 1) return;
  if (source.oid_.GetData() != nullptr) oid_.Assign(source.oid_.GetData());
  critical_ = source.critical_;
  value_ = source.value_;
}

bool X509Extension::ParseContents(ASN1& out) const noexcept {
  const ByteArray& contents = value_.GetValue();
  if (contents.IsEmpty()) return false;
  return out.Parse(contents, true);
}

// ---- Collection ----

CountedPtr<X509ExtensionCollection> X509ExtensionCollection::Create(const ASN1& element) noexcept {
  CountedPtr<X509ExtensionCollection> collection = MakeCounted<X509ExtensionCollection>();
  if (collection.IsEmpty()) return collection;
  if (!collection->Decode(element)) collection.Reset();
  return collection;
}

bool X509ExtensionCollection::Decode(const ASN1& element) noexcept {
  if (element.GetTag() != kTagSequence) return false;
  const int64_t count = element.GetChildCount();
  elements_.Clear();
  // Empties the list and uses count as the grow step, so the SetAt calls below rarely reallocate.
  if (elements_.SetSize(0, count) == 0) return false;
  for (int64_t i = 0; i < count; ++i) {
    // A single bad extension fails the whole collection, and Create then returns empty. An empty
    // SEQUENCE gives an empty collection that counts as decoded.
    CountedPtr<X509Extension> extension = X509Extension::Create(element[i]);
    if (extension.IsEmpty() || !SetAt(i, extension)) return false;
  }
  return true;
}

int64_t X509ExtensionCollection::IndexOf(const char* oid) const noexcept {
  if (oid == nullptr) return -1;
  // The first match wins when an OID appears more than once. Empty slots and extensions without an
  // OID are skipped.
  for (int64_t i = 0; i < elements_.Count(); ++i) {
    const X509Extension* extension = elements_[i].Get();
    if (extension == nullptr || extension->GetOid() == nullptr) continue;
    if (std::strcmp(extension->GetOid(), oid) == 0) return i;
  }
  return -1;
}

CountedPtr<X509Extension> X509ExtensionCollection::Get(const char* oid) const noexcept {
  const int64_t index = IndexOf(oid);
  if (index < 0) return {};
  return elements_[index];
}

bool X509ExtensionCollection::SetAt(int64_t index,
                                    const CountedPtr<X509Extension>& extension) noexcept {
  if (index < 0) return false;
  // An index past the end grows the list to index + 1, and any gap is left as empty elements.
  if (index >= elements_.Count() && elements_.SetSize(index + 1) == 0) return false;
  elements_[index] = extension;
  return true;
}

bool X509ExtensionCollection::Set(const char* oid,
                                  const CountedPtr<X509Extension>& extension) noexcept {
  // An empty extension changes nothing and still reports success.
  if (extension.IsEmpty()) return true;
  const int64_t index = IndexOf(oid);
  // Replaces the first extension with this OID, or appends one when there is none.
  return SetAt(index >= 0 ? index : elements_.Count(), extension);
}

// ---- Key identifiers ----

SubjectKeyIdentifierExtension::SubjectKeyIdentifierExtension(const X509Extension& source) noexcept {
  InitFrom(source);
  // A missing or different OID marks the reader invalid, so GetKeyIdentifier returns false from
  // then on.
  if (oid_.GetData() == nullptr || !oid_.Equals(kOidSubjectKeyIdentifier)) {
    state_ = kKeyIdInvalid;
    return;
  }
  decoded_ = DecodeValue();
}

bool SubjectKeyIdentifierExtension::DecodeValue() noexcept {
  // Once the reader is invalid it stays invalid; decoding is not retried.
  if ((state_ & kKeyIdInvalid) != 0) return false;
  ASN1 element;
  if (!ParseContents(element) || element.GetTag() != kTagOctetString ||
      element.GetValueLength() == 0) {
    state_ |= kKeyIdInvalid;
    return false;
  }
  keyIdentifier_ = element.GetValue();
  state_ |= kKeyIdPresent;
  return true;
}

bool SubjectKeyIdentifierExtension::GetKeyIdentifier(ByteArray& out) const noexcept {
  if ((state_ & kKeyIdInvalid) != 0 || (state_ & kKeyIdPresent) == 0) return false;
  out = keyIdentifier_;
  return true;
}

AuthorityKeyIdentifierExtension::AuthorityKeyIdentifierExtension(
    const X509Extension& source) noexcept {
  InitFrom(source);
  if (oid_.GetData() == nullptr || !oid_.Equals(kOidAuthorityKeyIdentifier)) {
    state_ = kKeyIdInvalid;
    return;
  }
  decoded_ = DecodeValue();
}

bool AuthorityKeyIdentifierExtension::DecodeValue() noexcept {
  if ((state_ & kKeyIdInvalid) != 0) return false;
  ASN1 element;
  bool ok = ParseContents(element) && element.GetTag() == kTagSequence;
  const int64_t count = ok ? element.GetChildCount() : 0;
  // Each of the one to three parts must be non-empty and be the key identifier, issuer or serial
  // part. Only the key identifier is kept.
  ok = ok && count >= 1 && count <= 3;
  for (int64_t i = 0; ok && i < count; ++i) {
    const ASN1& part = element[i];
    if (part.GetValueLength() == 0) {
      ok = false;
    } else if (part.GetTag() == kTagAkiKeyIdentifier) {
      keyIdentifier_ = part.GetValue();
      state_ |= kKeyIdPresent;
    } else if (part.GetTag() != kTagAkiIssuer && part.GetTag() != kTagAkiSerial) {
      ok = false;
    }
  }
  // On failure the state becomes invalid alone, which drops kKeyIdPresent even if a key identifier
  // was already read.
  if (!ok) state_ = kKeyIdInvalid;
  return ok;
}

bool AuthorityKeyIdentifierExtension::GetKeyIdentifier(ByteArray& out) const noexcept {
  if ((state_ & kKeyIdInvalid) != 0 || (state_ & kKeyIdPresent) == 0) return false;
  out = keyIdentifier_;
  return true;
}

// ---- Basic constraints ----

BasicConstraintsExtension::BasicConstraintsExtension(const X509Extension& source) noexcept {
  InitFrom(source);
}

bool BasicConstraintsExtension::DecodeValue() noexcept {
  // Defaults for an absent field: not a CA, and -1 for no path length.
  ca_ = false;
  pathLength_ = -1;
  ASN1 element;
  if (!ParseContents(element) || element.GetTag() != kTagSequence) return false;
  const int64_t count = element.GetChildCount();
  // An empty SEQUENCE is valid and means not a CA with no length limit.
  if (count == 0) return true;
  int64_t next = 0;
  if (element[0].GetTag() == kTagBoolean) {
    const ByteArray& flag = element[0].GetValue();
    if (flag.GetLength() != 1) return false;
    // Only FF is true; any other octet leaves cA false without failing.
    ca_ = flag.GetAt(0) == 0xFF;
    if (count == 1) return true;
    next = 1;
  }
  // After the optional BOOLEAN, exactly one INTEGER must remain. For example, {TRUE, 3} gives ca_
  // true and pathLength_ 3, while {TRUE, 3, 4} fails because next + 1 is not 3.
  const ASN1& length = element[next];
  int32_t value = 0;
  if (length.GetTag() != kTagInteger || length.GetValueLength() == 0 ||
      length.GetInteger(&value) == 0 || next + 1 != count) {
    return false;
  }
  pathLength_ = value;
  return true;
}

// ---- Key usage ----

KeyUsageExtension::KeyUsageExtension(const X509Extension& source) noexcept {
  InitFrom(source);
  // The OID is set to key usage whatever the source held; initialized_ reflects only that
  // assignment.
  initialized_ = oid_.Assign(kOidKeyUsage) != 0;
}

bool KeyUsageExtension::DecodeValue() noexcept {
  ASN1 element;
  if (!ParseContents(element) || element.GetTag() != kTagBitString) return false;
  const ByteArray& bits = element.GetValue();
  const int64_t length = bits.GetLength();
  // The first octet counts the unused bits (0 to 7), and at most two octets of bits follow. With
  // no bit octets there can be no unused bits.
  if (length < 1 || length > 3 || bits.GetAt(0) > 7) return false;
  if (length == 1) return bits.GetAt(0) == 0;
  if (length == 2) {
    // The first bit octet goes into the high byte. For example, 05 A0 gives usage_ 0xA000.
    usage_ = static_cast<uint16_t>(bits.GetAt(1) << 8);
    return true;
  }
  // With two bit octets, only 0x80 may be set in the low byte. For example, 07 80 80 gives 0x8080,
  // and 0x8080 & 0x7F is 0, so it is accepted.
  usage_ = static_cast<uint16_t>((bits.GetAt(1) << 8) | bits.GetAt(2));
  // decipherOnly is the only named bit in the second octet.
  return (usage_ & 0x7F) == 0;
}

// ---- Extended key usage ----

ExtendedKeyUsageExtension::ExtendedKeyUsageExtension(const X509Extension& source) noexcept {
  InitFrom(source);
}

bool ExtendedKeyUsageExtension::DecodeValue() noexcept {
  if (oid_.GetData() == nullptr || !oid_.Equals(kOidExtendedKeyUsage)) return false;
  ASN1 element;
  if (!ParseContents(element) || element.GetTag() != kTagSequence) return false;
  const int64_t count = element.GetChildCount();
  // An empty purpose list decodes successfully and matches no usage.
  if (count == 0) return true;
  if (purposes_.SetSize(count) == 0) return false;
  for (int64_t i = 0; i < count; ++i) {
    const ASN1& purpose = element[i];
    if (purpose.GetTag() != kTagOid || purpose.GetValueLength() == 0) return false;
    purposes_[i] = purpose;
    // A failed copy shows up as an invalid element and fails the decode.
    if (!purposes_[i].IsValid()) return false;
  }
  return true;
}

bool ExtendedKeyUsageExtension::HasUsage(int32_t index) const noexcept {
  bool any = false;
  bool listed = false;
  for (const ASN1& purpose : purposes_) {
    if (purpose.GetTag() != kTagOid) continue;
    if (purpose.ValueEquals(sizeof(kAnyExtendedKeyUsage), kAnyExtendedKeyUsage)) any = true;
    // anyExtendedKeyUsage satisfies every index, even one outside the named range; otherwise the
    // index must be a named purpose that is listed.
    if (index >= kUsageServerAuth && index <= kUsageOcspSigning && IsPurpose(purpose, index)) {
      listed = true;
    }
  }
  return any || listed;
}

// ---- CRL distribution points ----

CRLDistributionPointsExtension::CRLDistributionPointsExtension(
    const X509Extension& source) noexcept {
  InitFrom(source);
  decoded_ = DecodeValue();
}

CRLDistributionPointsExtension::~CRLDistributionPointsExtension() {
  // points_ owns each DistributionPoint. A slot that was never filled stays null, and deleting
  // null does nothing.
  for (DistributionPoint* point : points_) delete point;
}

bool CRLDistributionPointsExtension::DecodeValue() noexcept {
  ASN1 element;
  if (!ParseContents(element) || element.GetTag() != kTagSequence) return false;
  const int64_t count = element.GetChildCount();
  for (int64_t i = 0; i < count; ++i) {
    const int64_t slot = points_.Count();
    // The slot is added before the allocation, so a failure after this point leaves a null slot
    // rather than a leak.
    if (points_.SetSize(slot + 1) == 0) return false;
    auto* point = new (std::nothrow) DistributionPoint();
    if (point == nullptr) return false;
    if (!point->Decode(element[i])) {
      delete point;
      return false;
    }
    // Ownership passes to points_ only after Decode succeeds; a point that fails is deleted above.
    points_[slot] = point;
  }
  return true;
}
