// libFuzzer target for trust lists: the PKCS #7 wrapping, the signer's signature check and the list content, as the trust-list store reads them.
#include <cstddef>
#include <cstdint>

#include "common/crypto/bytes/byte_array.h"
#include "updater/net/trust/x509/certificate_trust_list.h"
#include "updater/net/trust/engine/pkcs7.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteArray bytes;
  if (size == 0 || bytes.Assign(static_cast<int64_t>(size), data) == 0) return 0;

  // The list content on its own (the encapsulated [0] wrapper).
  CountedPtr<CertificateTrustList> content;
  CertificateTrustList::Create(content, bytes);
  if (!content.IsEmpty()) {
    for (int64_t i = 0; i < content->GetSubjectCount(); ++i) (void)content->GetSubject(i).GetLength();
  }
  const uint8_t* located = nullptr;
  int64_t length = 0;
  (void)FindExplicitContent(bytes, &located, &length);

  // The whole file, as the store reads a cached or downloaded list.
  CountedPtr<CPKCS7::ContentInfo> outer = CPKCS7::ContentInfo::Parse(bytes, false);
  if (outer.IsEmpty()) return 0;
  CountedPtr<CPKCS7::SignedData> signedData = CPKCS7::SignedData::Parse(outer->GetContent(), true);
  if (signedData.IsEmpty()) return 0;
  (void)signedData->VerifySignature(kOidCertificateTrustList);
  if (!signedData->GetContentInfo().IsEmpty()) {
    CountedPtr<CertificateTrustList> list;
    CertificateTrustList::Create(list, signedData->GetContentInfo()->GetContent());
  }
  return 0;
}
