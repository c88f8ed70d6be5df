// CertificateTrustList: reading the DER content of a certificate trust list.
#include "updater/net/trust/x509/certificate_trust_list.h"

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/hash/hash_algorithm.h"
#include "common/crypto/bytes/string_buffer.h"
#include "updater/net/trust/x509/x509_certificate.h"

namespace {

enum : uint8_t {
  kTagInteger = 0x02,
  kTagOctetString = 0x04,
  kTagOid = 0x06,
  kTagUtcTime = 0x17,
  kTagGeneralizedTime = 0x18,
  kTagSequence = 0x30,
  kTagExplicit0 = 0xA0,
};

bool IsTime(const ASN1& element) {
  return element.GetTag() == kTagUtcTime || element.GetTag() == kTagGeneralizedTime;
}

// Parses exactly one element from all of `bytes` with every level decoded.
bool ParseWhole(ASN1& element, const ByteArray& bytes) {
  return element.Parse(bytes, true) && element.GetEncoded().GetLength() == bytes.GetLength();
}

}  // namespace

void CertificateTrustList::Create(CountedPtr<CertificateTrustList>& out,
                                  const ByteArray& content) noexcept {
  out = MakeCounted<CertificateTrustList>();
  if (out.IsEmpty()) return;
  if (!Parse(*out, content)) out.Reset();
}

// The list, in this order (optional elements are skipped only when their tag
// matches):
//   version INTEGER OPTIONAL, subjectUsage SEQUENCE, listIdentifier OCTET
//   STRING OPTIONAL, sequenceNumber INTEGER OPTIONAL, thisUpdate Time,
//   nextUpdate Time OPTIONAL, subjectAlgorithm AlgorithmIdentifier,
//   trustedSubjects SEQUENCE OF SEQUENCE {OCTET STRING, ...} OPTIONAL,
//   extensions [0] OPTIONAL (and nothing after them).
bool CertificateTrustList::Parse(CertificateTrustList& list, const ByteArray& content) noexcept {
  if (list.subjects_.Count() != 0) return false;
  ASN1 wrapper;
  if (!ParseWhole(wrapper, content)) return false;
  if (wrapper.GetTag() != kTagExplicit0 || wrapper.GetChildCount() != 1) return false;
  const ASN1* octets = wrapper.GetChildWithTag(0, kTagOctetString);
  if (octets == nullptr) return false;
  ASN1 sequence;
  if (!ParseWhole(sequence, octets->GetValue())) return false;
  const int64_t count = sequence.GetChildCount();
  if (sequence.GetTag() != kTagSequence || count <= 2) return false;

  int64_t i = 0;
  auto tagAt = [&](int64_t index) -> int {
    return index < count ? sequence.ChildAt(index).GetTag() : -1;
  };
  if (tagAt(i) == kTagInteger) ++i;                 // version
  if (tagAt(i) != kTagSequence) return false;       // subject usage
  ++i;
  if (tagAt(i) == kTagOctetString) ++i;             // list identifier
  if (tagAt(i) == kTagInteger) ++i;                 // sequence number
  if (i >= count || !IsTime(sequence.ChildAt(i))) return false;  // this update
  ++i;
  if (i < count && IsTime(sequence.ChildAt(i))) ++i;  // next update

  // Subject algorithm.
  if (tagAt(i) != kTagSequence) return false;
  const ASN1* oid = sequence.ChildAt(i).GetChildWithTag(0, kTagOid);
  if (oid == nullptr) return false;
  StringBuffer oidText;
  int32_t hashId = 0;
  if (oid->GetOid(oidText) == 0 || !HashIdFromOid(oidText.GetData(), &hashId)) return false;
  list.subjectAlgorithm_ = hashId;
  ++i;

  if (tagAt(i) == kTagSequence) {
    const ASN1& subjects = sequence.ChildAt(i);
    const uint64_t digestSize = GetHashSize(hashId);
    if (digestSize == 0) return false;
    const int64_t subjectCount = subjects.GetChildCount();
    for (int64_t s = 0; s < subjectCount; ++s) {
      const ASN1& subject = subjects.ChildAt(s);
      if (subject.GetTag() != kTagSequence) return false;
      const ASN1* identifier = subject.GetChildWithTag(0, kTagOctetString);
      if (identifier == nullptr ||
          identifier->GetValueLength() != static_cast<int64_t>(digestSize)) {
        return false;
      }
      if (list.subjects_.Add(identifier->GetValue()) == 0) return false;
    }
    ++i;
  }
  if (i < count) {
    if (tagAt(i) != kTagExplicit0 || i + 1 != count) return false;
  }
  return true;
}
