// CertificateTrustList: the content of a certificate trust list (its subject hash algorithm and subject identifiers).
#pragma once

#include <cstdint>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"

// Content type of a certificate trust list inside PKCS #7 signed data.
inline constexpr const char kOidCertificateTrustList[] = "1.3.6.1.4.1.311.10.1";

// What the trust-list store needs from a list: each subject identifier is the
// digest (with the subject algorithm) of one trusted certificate. Usage,
// identifiers, sequence number, times and extensions are checked for shape
// only. Read-only once made; nothing throws.
class CertificateTrustList {
 public:
  CertificateTrustList() noexcept = default;
  CertificateTrustList(const CertificateTrustList&) = delete;
  CertificateTrustList& operator=(const CertificateTrustList&) = delete;

  // A new list read from the encapsulated content of the signed data (the
  // [0] EXPLICIT element holding one OCTET STRING). `out` is empty when the
  // content does not parse or memory runs out.
  static void Create(CountedPtr<CertificateTrustList>& out, const ByteArray& content) noexcept;

  // Reads `content` into `list` (which must be empty). False on any
  // structural mismatch, an unknown subject algorithm, a subject algorithm
  // without a digest (MD2, MD5) when subjects are listed, or a subject whose
  // identifier is not exactly one digest long.
  static bool Parse(CertificateTrustList& list, const ByteArray& content) noexcept;

  // Internal hash id of the subject identifiers (kHashIdSha1 ...).
  int32_t GetSubjectAlgorithm() const noexcept { return subjectAlgorithm_; }
  int64_t GetSubjectCount() const noexcept { return subjects_.Count(); }
  // Subject identifier `index` (below GetSubjectCount), in list order.
  const ByteArray& GetSubject(int64_t index) const noexcept { return subjects_[index]; }

 private:
  CArrayNoThrow<ByteArray, ByteArray const&> subjects_;
  int32_t subjectAlgorithm_ = 0;
};
