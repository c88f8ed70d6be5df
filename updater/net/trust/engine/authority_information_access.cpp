// Authority Information Access: decoding the locations and downloading a missing issuer certificate.
#include "updater/net/trust/engine/authority_information_access.h"

#include <cstring>

#include "updater/net/trust/engine/authenticode_http_client_interface.h"
#include "updater/net/trust/x509/x509_certificate.h"

namespace {

constexpr uint8_t kOidOcsp[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
constexpr uint8_t kOidCaIssuers[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02};

}  // namespace

AuthorityInformationAccessExtension::AuthorityInformationAccessExtension(
    const X509Extension& source) noexcept {
  // The locations stay unset until DecodeValue is called.
  InitFrom(source);
}

bool AuthorityInformationAccessExtension::DecodeValue() noexcept {
  ASN1 element;
  // A value that does not parse leaves both locations unset.
  if (!ParseContents(element)) return true;
  // 0x30 is the SEQUENCE tag; 0x06 below is the OBJECT IDENTIFIER tag.
  if (element.GetTag() != 0x30) return false;
  const int64_t count = element.GetChildCount();
  for (int64_t i = 0; i < count; ++i) {
    const ASN1& description = element[i];
    // An entry that is not a method and location pair is skipped rather than failing the decode.
    if (description.GetChildCount() != 2) continue;
    const ASN1& method = description[0];
    if (method.GetTag() != 0x06) return false;
    if (method.ValueEquals(sizeof(kOidOcsp), kOidOcsp)) {
      // A later entry of the same method decodes over the earlier one, so the last wins; a
      // location that does not decode fails the whole value.
      if (!ocsp_.Decode(description[1])) return false;
    } else if (method.ValueEquals(sizeof(kOidCaIssuers), kOidCaIssuers)) {
      if (!caIssuers_.Decode(description[1])) return false;
    }
  }
  return true;
}

int32_t DownloadIssuerCertificate(const X509Certificate& certificate,
                                  AuthenticodeHttpClientInterface* client,
                                  CountedPtr<X509Certificate>* downloaded) noexcept {
  // Cleared first, so every early return leaves the caller with an empty pointer.
  if (downloaded != nullptr) downloaded->Reset();
  if (client == nullptr || downloaded == nullptr) return 0;
  CountedPtr<X509ExtensionCollection> extensions = certificate.GetExtensions();
  // A certificate without extensions, without this extension, or without a caIssuers location is
  // not an error: 0 with nothing downloaded.
  if (extensions.IsEmpty()) return 0;
  CountedPtr<X509Extension> extension = extensions->Get(kOidAuthorityInfoAccess);
  if (extension.IsEmpty()) return 0;
  AuthorityInformationAccessExtension access(*extension);
  if (!access.DecodeValue() || access.GetCaIssuers() == nullptr) return 0;

  const char* url = access.GetCaIssuers();
  ByteArray response;
  const int32_t result = client->Get(response, url, std::strlen(url), kIssuerDownloadTimeout,
                                     kIssuerDownloadMaximumSize, nullptr, kUserAgentUpdater);
  if (result != 0) return result;
  *downloaded = X509Certificate::Create(response);
  return 0;
}
