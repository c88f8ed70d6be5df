// Authority Information Access: the caIssuers and OCSP locations of a certificate, and the download of a missing issuer.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/refcount.h"
#include "updater/net/trust/x509/general_name.h"
#include "updater/net/trust/x509/x509_extension.h"

class AuthenticodeHttpClientInterface;
class X509Certificate;

inline constexpr const char kOidAuthorityInfoAccess[] = "1.3.6.1.5.5.7.1.1";

// Limits of an issuer download: seconds, and the largest answer in bytes.
inline constexpr int32_t kIssuerDownloadTimeout = 60;
inline constexpr uint64_t kIssuerDownloadMaximumSize = 51200;

// The authority information access extension (1.3.6.1.5.5.7.1.1).
class AuthorityInformationAccessExtension final : public X509Extension {
 public:
  explicit AuthorityInformationAccessExtension(const X509Extension& source) noexcept;

  // Reads the AccessDescriptions: the last caIssuers and the last OCSP
  // location win; descriptions of other methods, or not of two elements, are
  // passed over. False when the value is not a SEQUENCE, a method is not an
  // OID, or a location is a name form that is not read.
  bool DecodeValue() noexcept override;

  // The caIssuers location as text, whatever its name form; null when none.
  const char* GetCaIssuers() const noexcept { return caIssuers_.GetText(); }
  int32_t GetCaIssuersKind() const noexcept { return caIssuers_.GetType(); }
  const char* GetOcsp() const noexcept { return ocsp_.GetText(); }

 private:
  GeneralName caIssuers_;
  GeneralName ocsp_;
};

// Fetches the issuer named by `certificate`'s caIssuers location through
// `client`. Returns the client's code when it fails; otherwise 0 with
// *downloaded set to the certificate read from the answer, or left empty
// when there is no location or the answer is not a certificate.
int32_t DownloadIssuerCertificate(const X509Certificate& certificate,
                                  AuthenticodeHttpClientInterface* client,
                                  CountedPtr<X509Certificate>* downloaded) noexcept;
