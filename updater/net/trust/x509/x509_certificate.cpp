// X509Certificate: creation from DER or PEM, field decoding, digests, issuer relation and pins.
#include "updater/net/trust/x509/x509_certificate.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crypto/hash/hash_algorithm.h"
#include "common/platform/text/base64.h"

namespace {

// 0xA0 and 0xA3 are the constructed [0] version and [3] extensions wrappers; 0x81 and 0x82 are the
// primitive [1] and [2] unique identifiers.
enum : uint8_t {
  kTagInteger = 0x02,
  kTagBitString = 0x03,
  kTagOid = 0x06,
  kTagSequence = 0x30,
  kTagVersion = 0xA0,
  kTagIssuerUniqueId = 0x81,
  kTagSubjectUniqueId = 0x82,
  kTagExtensions = 0xA3,
};

// DER contents of id-ecPublicKey and of the three named curves.
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
// commonName (2.5.4.3).
constexpr uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};

struct HashOid {
  const char* oid;
  int32_t id;
};

// Digest OIDs and signature-algorithm OIDs both appear, so a certificate's signature OID and a
// trust list's subject algorithm resolve through this one table. Several rows share an id, and
// lookup compares the whole dotted text.
constexpr HashOid kHashOids[] = {
    {"1.2.840.113549.1.1.2", 1},     {"1.2.840.113549.2.2", 1},      {"1.3.14.7.2.3.1", 1},
    {"1.2.840.113549.1.1.4", 2},     {"1.2.840.113549.2.5", 2},      {"1.3.14.3.2.3", 2},
    {"1.2.840.113549.1.1.5", 3},     {"1.3.14.3.2.29", 3},           {"1.2.840.10040.4.3", 3},
    {"1.3.14.3.2.26", 3},            {"1.3.14.3.2.15", 3},           {"1.3.14.3.2.13", 3},
    {"1.3.14.3.2.27", 3},            {"2.16.840.1.101.2.1.1.19", 3}, {"1.2.840.10045.4.1", 3},
    {"1.2.840.113549.1.1.14", 4},    {"2.16.840.1.101.3.4.2.1", 5},  {"1.2.840.113549.1.1.11", 5},
    {"1.2.840.10045.4.3.2", 5},      {"2.16.840.1.101.3.4.2.2", 6},  {"1.2.840.113549.1.1.12", 6},
    {"1.2.840.10045.4.3.3", 6},      {"2.16.840.1.101.3.4.2.3", 7},  {"1.2.840.113549.1.1.13", 7},
    {"1.2.840.10045.4.3.4", 7},      {"2.16.840.1.101.3.4.2.7", 9},  {"2.16.840.1.101.3.4.3.9", 9},
    {"2.16.840.1.101.3.4.3.13", 9},  {"2.16.840.1.101.3.4.2.8", 10}, {"2.16.840.1.101.3.4.3.10", 10},
    {"2.16.840.1.101.3.4.3.14", 10}, {"2.16.840.1.101.3.4.2.9", 11}, {"2.16.840.1.101.3.4.3.11", 11},
    {"2.16.840.1.101.3.4.3.15", 11}, {"2.16.840.1.101.3.4.2.10", 12}, {"2.16.840.1.101.3.4.3.12", 12},
    {"2.16.840.1.101.3.4.3.16", 12},
};

// Signature algorithms whose stored signature the verifiers read as it is.
constexpr const char* kDirectSignatureAlgorithms[] = {
    "1.2.840.113549.1.1.2",    "1.2.840.113549.1.1.4",    "1.2.840.113549.1.1.5",
    "1.3.14.3.2.29",           "1.2.840.113549.1.1.14",   "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12",   "1.2.840.113549.1.1.13",   "1.2.840.10045.4.3.2",
    "1.2.840.10045.4.3.3",     "1.2.840.10045.4.3.4",     "2.16.840.1.101.3.4.3.9",
    "2.16.840.1.101.3.4.3.10", "2.16.840.1.101.3.4.3.11", "2.16.840.1.101.3.4.3.12",
    "2.16.840.1.101.3.4.3.13", "2.16.840.1.101.3.4.3.14", "2.16.840.1.101.3.4.3.15",
    "2.16.840.1.101.3.4.3.16",
};
// The one algorithm outside the direct list that GetSignature still accepts, by rewriting its DER
// signature.
constexpr const char kDsaWithSha1[] = "1.2.840.10040.4.3";

// Copies the last (at most) 20 octets of an INTEGER's contents right-aligned
// into out[offset .. offset + 20).
bool CopyDsaHalf(const ASN1& integer, ByteArray& out, int64_t offset) {
  // Example: a 21-octet value with a leading sign octet gives skip 1 and fills out[offset ..
  // offset + 20). A 19-octet value lands at offset + 1, and the half's first octet stays as
  // SetLength left it.
  const ByteArray& contents = integer.GetValue();
  int64_t length = contents.GetLength();
  int64_t skip = 0;
  if (length > 20) {
    skip = length - 20;
    length = 20;
  }
  if (length == 0) return true;
  return contents.CopyTo(skip, out, offset + 20 - length, length) != 0;
}

// Spin lock around the TBS digest cache: back off with a few pause
// instructions, then yield, while another thread computes the digest.
class SpinLock {
 public:
  // Successive failed attempts wait 1, 2, 4, 8 and 16 pauses, then yield on every further try. The
  // acquire here pairs with the release in the destructor, so the digest one holder cached is seen
  // by the next.
  explicit SpinLock(std::atomic<int32_t>& word) : word_(word) {
    unsigned spins = 1;
    while (word_.exchange(1, std::memory_order_acquire) != 0) {
      if (spins <= 16) {
        for (unsigned i = 0; i < spins; ++i) Pause();
        spins *= 2;
      } else {
        sched_yield();
      }
    }
  }
  ~SpinLock() { word_.store(0, std::memory_order_release); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  // Does nothing on other processors, where the loop just retries at once.
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<int32_t>& word_;
};

// The key identifier of extension `oid` read with the typed reader T, or an
// empty array.
template <class T>
ByteArray KeyIdentifierOf(const X509Certificate& certificate, const char* oid) {
  ByteArray identifier;
  CountedPtr<X509ExtensionCollection> extensions = certificate.GetExtensions();
  if (extensions.IsEmpty()) return identifier;
  CountedPtr<X509Extension> extension = extensions->Get(oid);
  if (extension.IsEmpty()) return identifier;
  T reader(*extension);
  // Cleared on failure, so callers can read an empty array as no identifier.
  if (!reader.GetKeyIdentifier(identifier)) identifier.Clear();
  return identifier;
}

}  // namespace

// The list is a 32-bit count followed by packed blocks. Each block is copied out with memcpy, so
// no misaligned pointer to it is formed. The index is not checked here; it must stay below the
// count, as MatchPins keeps it.
CertPinBlock CertPinBlockAt(const CertPinBlockList* list, uint32_t index) noexcept {
  CertPinBlock block{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(list) + sizeof(uint32_t);
  std::memcpy(&block, bytes + static_cast<size_t>(index) * sizeof(CertPinBlock), sizeof(block));
  return block;
}

bool HashIdFromOid(const char* oid, int32_t* id) noexcept {
  // Zeroed first, so every false answer leaves 0 in *id.
  if (id != nullptr) *id = 0;
  if (oid == nullptr || id == nullptr) return false;
  for (const HashOid& row : kHashOids) {
    if (std::strcmp(row.oid, oid) == 0) {
      *id = row.id;
      return true;
    }
  }
  return false;
}

bool DecodePem(const char* label, const ByteArray& text, ByteArray& out) noexcept {
  if (label == nullptr || text.IsEmpty()) return false;
  const size_t length = static_cast<size_t>(text.GetLength());
  char* copy = static_cast<char*>(std::malloc(length + 1));
  // The 32 extra bytes cover the fixed "-----BEGIN " and "-----" (16 characters) and the
  // terminator.
  const size_t markerSize = std::strlen(label) + 32;
  char* begin = static_cast<char*>(std::malloc(markerSize));
  char* end = static_cast<char*>(std::malloc(markerSize));
  bool ok = copy != nullptr && begin != nullptr && end != nullptr;
  if (ok) {
    std::memcpy(copy, text.GetData(), length);
    copy[length] = '\0';
    std::snprintf(begin, markerSize, "-----BEGIN %s-----", label);
    std::snprintf(end, markerSize, "-----END %s-----", label);
    // The first occurrence of each marker is used; an end marker placed before the body makes the
    // check below fail.
    const char* beginAt = std::strstr(copy, begin);
    const char* endAt = std::strstr(copy, end);
    ok = beginAt != nullptr && endAt != nullptr;
    if (ok) {
      // The character after the marker is taken to be the line break.
      const char* body = beginAt + std::strlen(begin) + 1;
      ok = endAt > body;
      if (ok) {
        const size_t bodyLength = static_cast<size_t>(endAt - body);
        uint64_t needed = 0;
        // Asking without a buffer answers with the size needed.
        (void)Base64Decode(body, bodyLength, nullptr, 0, &needed);
        ByteArray decoded;
        uint64_t written = 0;
        // The buffer is one byte larger than the reported size. The decode must write between 1
        // and that size, and the array is then cut to what was written. out changes only when
        // every step succeeds.
        ok = needed > 0 && decoded.SetLength(static_cast<int64_t>(needed) + 1) != 0 &&
             Base64Decode(body, bodyLength, decoded.GetData(), static_cast<size_t>(needed) + 1,
                          &written) &&
             written > 0 && written <= needed &&
             decoded.SetLength(static_cast<int64_t>(written)) != 0;
        if (ok) out = decoded;
      }
    }
  }
  // Reached on every path; freeing a null pointer does nothing, so a failed allocation needs no
  // branch of its own.
  std::free(end);
  std::free(begin);
  std::free(copy);
  return ok;
}

CountedPtr<X509Certificate> X509Certificate::Create(const ByteArray& bytes) noexcept {
  CountedPtr<X509Certificate> certificate = MakeCounted<X509Certificate>();
  if (certificate.IsEmpty()) return certificate;
  ByteArray der;
  bool ok = false;
  // A first byte '-' is taken as the start of a PEM marker; anything else is read as DER.
  if (!bytes.IsEmpty() && bytes.GetAt(0) == '-') {
    ok = DecodePem("CERTIFICATE", bytes, der);
  } else {
    // A private copy, so that nothing the caller does to its store reaches
    // the decoded fields.
    ok = der.AssignCopy(bytes, 0) != 0;
  }
  // On any failure the partly filled certificate is dropped and an empty pointer is returned.
  if (!ok || !certificate->Decode(der)) certificate.Reset();
  return certificate;
}

// Reads the fields by position. Each failed check ends the decode with false:
//   - one SEQUENCE {tbsCertificate SEQUENCE, AlgorithmIdentifier, signature}
//     and nothing after it;
//   - [0] version (else version 1), serial INTEGER, the signature algorithm
//     (its OID must equal the outer one), issuer (kept when a SEQUENCE),
//     validity of two times, subject (kept when a SEQUENCE), and
//     subjectPublicKeyInfo with a key OID (id-ecPublicKey needs a curve OID)
//     and a BIT STRING;
//   - the outer signature OID must name a known hash;
//   - optional unique identifiers, then [3] extensions, read only when the
//     wrapper holds exactly one element; an extension that does not decode
//     fails the certificate.
bool X509Certificate::Decode(const ByteArray& der) noexcept {
  if (der.IsEmpty()) return false;
  ASN1 certificate;
  if (!certificate.Parse(der, true)) return false;
  // Rejects trailing bytes after the outer SEQUENCE.
  if (certificate.GetEncoded().GetLength() != der.GetLength()) return false;
  if (certificate.GetTag() != kTagSequence || certificate.GetChildCount() < 1) return false;
  const ASN1& tbs = certificate[0];
  if (tbs.GetTag() != kTagSequence || tbs.GetChildCount() < 1) return false;

  int64_t i = 0;
  version_ = 1;
  const ASN1& first = tbs[0];
  if (first.GetTag() == kTagVersion && first.GetChildCount() >= 1 &&
      first[0].GetValueLength() >= 1) {
    // The stored number is one less than the version, so a v3 certificate stored as 2 gives
    // version_ 3. Setting i shifts every later field by one position.
    version_ = 1 + first[0].GetValue().GetAt(0);
    i = 1;
  }

  const ASN1* serial = tbs.GetChildWithTag(i, kTagInteger);
  if (serial == nullptr) return false;
  serialNumber_ = serial->GetValue();

  // After the serial at i come the algorithm at i + 1, issuer at i + 2, validity at i + 3, subject
  // at i + 4 and key info at i + 5.
  if (const ASN1* issuer = tbs.GetChildWithTag(i + 2, kTagSequence)) {
    issuer_ = *issuer;
    if (!issuer_.IsValid()) return false;
  }

  const ASN1* validity = tbs.GetChildWithTag(i + 3, kTagSequence);
  if (validity == nullptr || validity->GetChildCount() < 2) return false;
  if ((*validity)[0].GetTime(&notBefore_) == 0 || (*validity)[1].GetTime(&notAfter_) == 0) {
    return false;
  }

  if (const ASN1* subject = tbs.GetChildWithTag(i + 4, kTagSequence)) {
    subject_ = *subject;
    if (!subject_.IsValid()) return false;
  }

  const ASN1* keyInfo = tbs.GetChildWithTag(i + 5, kTagSequence);
  if (keyInfo == nullptr) return false;
  const ASN1* keyAlgorithm = keyInfo->GetChildWithTag(0, kTagSequence);
  if (keyAlgorithm == nullptr) return false;
  const ASN1* keyOid = keyAlgorithm->GetChildWithTag(0, kTagOid);
  if (keyOid == nullptr) return false;
  // An unlisted curve still marks the key as elliptic and leaves curve_ unchanged.
  if (keyOid->ValueEquals(sizeof(kOidEcPublicKey), kOidEcPublicKey)) {
    keyKind_ = kCertKeyEcc;
    const ASN1* curve = keyAlgorithm->GetChildWithTag(1, kTagOid);
    if (curve == nullptr) return false;
    if (curve->ValueEquals(sizeof(kOidP256), kOidP256)) {
      curve_ = kCurveP256;
    } else if (curve->ValueEquals(sizeof(kOidP384), kOidP384)) {
      curve_ = kCurveP384;
    } else if (curve->ValueEquals(sizeof(kOidP521), kOidP521)) {
      curve_ = kCurveP521;
    }
  }
  const ASN1* keyBits = keyInfo->GetChildWithTag(1, kTagBitString);
  if (keyBits == nullptr) return false;
  const ByteArray& keyContents = keyBits->GetValue();
  // The first octet of a BIT STRING's contents counts unused bits, so it is dropped from the key.
  // Contents of only that octet leave publicKey_ untouched.
  if (keyContents.GetLength() > 1) {
    publicKey_ = ByteArray(keyContents, 1, keyContents.GetLength() - 1);
  }

  if (certificate.GetChildCount() < 3) return false;
  const ByteArray& signatureContents = certificate[2].GetValue();
  // The signature follows the same rule, except that empty contents fail the decode.
  if (signatureContents.IsEmpty()) return false;
  if (signatureContents.GetLength() > 1) {
    signature_ = ByteArray(signatureContents, 1, signatureContents.GetLength() - 1);
  }

  const ASN1* signatureOid = certificate[1].GetChildWithTag(0, kTagOid);
  if (signatureOid == nullptr || signatureOid->GetOid(signatureAlgorithm_) == 0) return false;
  if (!HashIdFromOid(signatureAlgorithm_.GetData(), &hashId_)) return false;

  // The algorithm inside the signed part must be the one the signature says
  // it was made with; otherwise a signature could be read under another
  // algorithm than its signer chose.
  const ASN1* tbsAlgorithm = tbs.GetChildWithTag(i + 1, kTagSequence);
  const ASN1* tbsOid =
      tbsAlgorithm != nullptr ? tbsAlgorithm->GetChildWithTag(0, kTagOid) : nullptr;
  if (tbsOid == nullptr || !(tbsOid->GetValue() == signatureOid->GetValue())) return false;

  int64_t position = i + 6;
  // An issuer unique identifier, when present, sits at i + 6 and moves the subject identifier and
  // the extensions one place along.
  if (const ASN1* next = tbs.GetChild(position); next != nullptr &&
                                                 next->GetTag() == kTagIssuerUniqueId) {
    position = i + 7;
  }
  if (const ASN1* next = tbs.GetChild(position); next != nullptr &&
                                                 next->GetTag() == kTagSubjectUniqueId) {
    ++position;
  }
  if (const ASN1* wrapper = tbs.GetChildWithTag(position, kTagExtensions)) {
    // A [3] wrapper with any other number of children is ignored, and the certificate then has no
    // extensions.
    if (wrapper->GetChildCount() == 1) {
      extensions_ = X509ExtensionCollection::Create((*wrapper)[0]);
      if (extensions_.IsEmpty()) return false;
    }
  }

  // Fields assigned above may already have changed when a decode fails. The encodings are stored
  // only after every check passes, and an empty TBS encoding still reports failure.
  encoding_ = der;
  tbsEncoding_ = tbs.GetEncoded();
  return !tbsEncoding_.IsEmpty();
}

bool X509Certificate::SetExtendedKeyUsage(const CountedPtr<X509Extension>& extension) noexcept {
  // A certificate without extensions first gets an empty collection, so the usage can be set on
  // any certificate.
  if (extensions_.IsEmpty()) {
    extensions_ = MakeCounted<X509ExtensionCollection>();
    if (extensions_.IsEmpty()) return false;
  }
  return extensions_->Set(kOidExtendedKeyUsage, extension);
}

const ASN1* X509Certificate::GetSubjectCommonName() const noexcept {
  // Walks the RDNs and their attributes in encoded order and returns the value of the first
  // commonName. Null when there is none, or when no subject was kept.
  const int64_t rdnCount = subject_.GetChildCount();
  for (int64_t r = 0; r < rdnCount; ++r) {
    const ASN1& rdn = subject_[r];
    const int64_t attributeCount = rdn.GetChildCount();
    for (int64_t a = 0; a < attributeCount; ++a) {
      const ASN1& attribute = rdn[a];
      if (attribute.GetChildCount() == 2 && attribute[0].GetTag() == kTagOid &&
          attribute[0].ValueEquals(sizeof(kOidCommonName), kOidCommonName)) {
        return &attribute[1];
      }
    }
  }
  return nullptr;
}

bool X509Certificate::GetThumbprint(int32_t hashId, ByteArray& out) const noexcept {
  // Digest of the whole DER certificate; out is left unchanged on any failure.
  if (encoding_.IsEmpty()) return false;
  CountedPtr<IHashAlgorithm> hash = CreateHashAlgorithm(hashId);
  if (hash.IsEmpty()) return false;
  const uint8_t* digest =
      hash->ComputeHash(encoding_.GetData(), 0, static_cast<uint64_t>(encoding_.GetLength()));
  if (digest == nullptr) return false;
  ByteArray result;
  if (result.Assign(static_cast<int64_t>(hash->HashSize()), digest) == 0) return false;
  out = result;
  return true;
}

bool X509Certificate::GetTbsDigest(ByteArray& out) const noexcept {
  // The lock is held while hashing, so concurrent callers compute the digest once. A failure
  // leaves the cache empty and the next call tries again. The hash is the one named by the
  // signature algorithm.
  SpinLock lock(tbsDigestLock_);
  if (tbsDigest_.IsEmpty()) {
    if (tbsEncoding_.IsEmpty()) return false;
    CountedPtr<IHashAlgorithm> hash = CreateHashAlgorithm(hashId_);
    if (hash.IsEmpty()) return false;
    const uint8_t* digest = hash->ComputeHash(tbsEncoding_.GetData(), 0,
                                              static_cast<uint64_t>(tbsEncoding_.GetLength()));
    if (digest == nullptr) return false;
    ByteArray result;
    if (result.Assign(static_cast<int64_t>(hash->HashSize()), digest) == 0) return false;
    tbsDigest_ = result;
  }
  out = tbsDigest_;
  return true;
}

bool X509Certificate::GetSignature(ByteArray& out) const noexcept {
  if (signature_.IsEmpty()) return false;
  const char* algorithm = signatureAlgorithm_.GetData();
  if (algorithm == nullptr) return false;
  // Exact text comparison. Apart from DSA with SHA-1, an OID that is in the hash table but not in
  // this list yields false.
  for (const char* direct : kDirectSignatureAlgorithms) {
    if (std::strcmp(direct, algorithm) == 0) {
      out = signature_;
      return true;
    }
  }
  if (std::strcmp(algorithm, kDsaWithSha1) != 0) return false;
  // DSA: r and s as two 20-octet halves.
  ASN1 pair;
  // A DSA signature is a DER SEQUENCE of r and s; the result is r then s, 20 octets each, 40 in
  // all.
  if (!pair.Parse(signature_, true) || pair.GetChildCount() != 2) return false;
  ByteArray halves;
  if (halves.SetLength(40) == 0) return false;
  if (!CopyDsaHalf(pair[0], halves, 0) || !CopyDsaHalf(pair[1], halves, 20)) return false;
  out = halves;
  return true;
}

bool X509Certificate::MatchIssuer(const X509Certificate* candidate, bool verify,
                                  int32_t* status) const noexcept {
  if (status != nullptr) *status = 0;
  if (candidate == nullptr) return false;
  const ByteArray authorityKey =
      KeyIdentifierOf<AuthorityKeyIdentifierExtension>(*this, kOidAuthorityKeyIdentifier);
  const ByteArray subjectKey =
      KeyIdentifierOf<SubjectKeyIdentifierExtension>(*candidate, kOidSubjectKeyIdentifier);
  // A certificate is its own issuer only if its authority key identifier, when present, equals its
  // own subject key identifier; a missing subject key identifier counts as unequal.
  if (candidate == this && !authorityKey.IsEmpty() && !(authorityKey == subjectKey)) return false;

  bool matched = false;
  // Key identifiers decide when both sides carry them; otherwise the issuer name must equal the
  // candidate's subject name.
  if (!authorityKey.IsEmpty() && !subjectKey.IsEmpty()) {
    matched = authorityKey == subjectKey;
  } else {
    matched = issuer_.Equals(candidate->subject_);
  }
  if (!matched) return false;
  // True means only that the relation matched. The signature result goes through status: 0 only
  // when verification was asked for and passed, 8 otherwise, including when verify is false.
  int32_t result = 8;
  if (verify && VerifySignature(candidate)) result = 0;
  if (status != nullptr) *status = result;
  return true;
}

bool X509Certificate::IsSelfSigned() const noexcept {
  // -1 means not yet known. Racing threads compute the same answer, so relaxed order is enough.
  // Self-signed here means self-issued by names or key identifiers; no signature is verified.
  int32_t cached = selfSigned_.load(std::memory_order_relaxed);
  if (cached == -1) {
    cached = MatchIssuer(this, false, nullptr) ? 1 : 0;
    selfSigned_.store(cached, std::memory_order_relaxed);
  }
  return cached == 1;
}

bool X509Certificate::IssuerAndSerialEquals(const X509Certificate* other) const noexcept {
  if (other == nullptr) return false;
  return serialNumber_ == other->serialNumber_ && issuer_.Equals(other->issuer_);
}

int64_t X509Certificate::Compare(const X509Certificate* a, const X509Certificate* b) noexcept {
  // -2 for a null argument. Otherwise the shorter encoding orders first, equal lengths compare
  // byte by byte, and 0 means identical DER.
  if (a == nullptr || b == nullptr) return -2;
  const int64_t la = a->encoding_.GetLength();
  const int64_t lb = b->encoding_.GetLength();
  if (la != lb) return la - lb;
  if (la == 0) return 0;
  return std::memcmp(a->encoding_.GetData(), b->encoding_.GetData(), static_cast<size_t>(la));
}

int32_t X509Certificate::MatchPins(const CertPinSpec* spec) const noexcept {
  if (spec == nullptr || spec->list == nullptr) return kPinNoSpecification;
  // Each block is compared with the complete DER encoding of the subject, tag and length included.
  if (spec->kind == kPinKindSubjectEncoding) {
    const auto* list = static_cast<const CertPinBlockList*>(spec->list);
    const ByteArray& subject = subject_.GetEncoded();
    for (uint32_t e = 0; e < list->count; ++e) {
      const CertPinBlock block = CertPinBlockAt(list, e);
      if (block.data != nullptr && subject.Equals(static_cast<int64_t>(block.length), block.data)) {
        return kPinMatch;
      }
    }
    return kPinNoMatch;
  }
  if (spec->kind != kPinKindSubjectExactly && spec->kind != kPinKindSubjectContains) {
    return kPinNoMatch;
  }
  // Exact-subject pins need the listed attributes to make up the whole name, while contains pins
  // also accept a subject with further attributes. Any other kind matches nothing.
  const int32_t match =
      NameMatchAttributes(&subject_, static_cast<const CertPinNameList*>(spec->list));
  if (match == kNameMatchExactly) return kPinMatch;
  if (match == kNameMatchWithOthers && spec->kind == kPinKindSubjectContains) return kPinMatch;
  return kPinNoMatch;
}
