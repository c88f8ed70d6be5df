// libFuzzer target for X509Certificate::Create: decode DER or PEM, then read every field, extension and name the trust code reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/crypto/bytes/byte_array.h"
#include "updater/net/trust/x509/general_name.h"
#include "updater/net/trust/x509/x509_certificate.h"
#include "updater/net/trust/x509/x509_name.h"

namespace {

// Wraps each extension in every typed view, whatever its identifier, so each decoder also meets
// values of other kinds; an empty entry is skipped.
void ReadExtensions(const X509Certificate& cert) {
  CountedPtr<X509ExtensionCollection> list = cert.GetExtensions();
  if (list.IsEmpty()) return;
  for (int64_t i = 0; i < list->GetCount(); ++i) {
    CountedPtr<X509Extension> extension = list->GetAt(i);
    if (extension.IsEmpty()) continue;
    ByteArray id;
    SubjectKeyIdentifierExtension subjectKey(*extension);
    (void)subjectKey.GetKeyIdentifier(id);
    AuthorityKeyIdentifierExtension authorityKey(*extension);
    (void)authorityKey.GetKeyIdentifier(id);
    BasicConstraintsExtension constraints(*extension);
    (void)constraints.DecodeValue();
    KeyUsageExtension usage(*extension);
    (void)usage.DecodeValue();
    ExtendedKeyUsageExtension purposes(*extension);
    (void)purposes.DecodeValue();
    (void)purposes.HasUsage(0);
    CRLDistributionPointsExtension points(*extension);
    DistributionPoint names;
    // Only a value with exactly one child is read as general names, and only that child is passed
    // to the reader.
    if (extension->GetValue().GetChildCount() == 1 &&
        names.ReadGeneralNames(extension->GetValue()[0])) {
      // Each decoded name is matched against one fixed host name.
      for (GeneralName* name : names.GetNames()) (void)name->Matches("x.skerry.example");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size store, so that a read one past the input is caught.
  ByteArray input;
  // For a non-empty input, a zero result from Assign ends the run; an empty input still reaches
  // Create with an empty store.
  if (size > 0 && input.Assign(static_cast<int64_t>(size), data) == 0) return 0;
  CountedPtr<X509Certificate> cert = X509Certificate::Create(input);
  if (cert.IsEmpty()) return 0;

  // One buffer takes each output in turn; the results are read for their side effects and never
  // compared.
  ByteArray out;
  (void)cert->GetThumbprint(3, out);
  (void)cert->GetTbsDigest(out);
  (void)cert->GetSignature(out);
  (void)cert->IsSelfSigned();
  int32_t status = 0;
  (void)cert->MatchIssuer(cert.Get(), true, &status);
  (void)cert->GetSubjectCommonName();
  wchar_t* text = nullptr;
  (void)NameToNewText(&cert->GetSubject(), &text, false);
  (void)NameToNewText(&cert->GetIssuer(), &text, true);
  std::free(text);
  ReadExtensions(*cert);
  return 0;
}
