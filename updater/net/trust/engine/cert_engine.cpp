// CertEngine creation with the own roots, and the check of the certificates a server sent.
#include "updater/net/trust/engine/cert_engine.h"

#include <cstring>
#include <new>

#include "common/crypto/bytes/byte_cursor.h"
#include "common/platform/text/charset.h"
#include "updater/net/trust/engine/chain_policy.h"
#include "updater/net/trust/engine/maker_values.h"
#include "updater/net/trust/engine/x509_chain.h"
#include "updater/net/trust/x509/x509_name.h"

namespace {

constexpr size_t kCommonNameCapacity = 256;

// Loads the own roots into the engine for modes 2 and 4.
bool LoadOwnRoots(CertEngine* engine, uint32_t mode) {
  CArrayNoThrow<ByteArray> roots;
  if (!LoadOwnRootCertificates(roots, nullptr, 0) || roots.Count() == 0) return false;
  CArrayNoThrow<CertAnchorBlock> blocks;
  if (blocks.SetSize(roots.Count()) == 0) return false;
  for (int64_t i = 0; i < roots.Count(); ++i) {
    blocks[i] = {roots[i].GetData(), static_cast<uint64_t>(roots[i].GetLength())};
  }
  const uint64_t count = static_cast<uint64_t>(blocks.Count());
  if (CertEngineLoadAnchors(engine, blocks.Data(), count, true) == 0) return false;
  if (mode == kEngineModeOwnRoots) return CertEngineLoadAnchors(engine, blocks.Data(), count, false) != 0;
  // The public set is the public code-signing roots followed by the second
  // own root. No third-party root ships with this library, so only the own
  // root stays: the last one of the own roots.
  return CertEngineLoadAnchors(engine, &blocks[blocks.Count() - 1], 1, false) != 0;
}

// The server certificate's usage must allow a server: no extended key usage,
// or one with serverAuth or anyExtendedKeyUsage.
bool AllowsServerAuthentication(const X509Certificate& certificate) {
  CountedPtr<X509ExtensionCollection> extensions = certificate.GetExtensions();
  if (extensions.IsEmpty()) return true;
  CountedPtr<X509Extension> extension = extensions->Get(kOidExtendedKeyUsage);
  if (extension.IsEmpty()) return true;
  ExtendedKeyUsageExtension usage(*extension);
  return usage.DecodeValue() && usage.HasUsage(kUsageServerAuth);
}

constexpr uint8_t kBmpStringTag = 0x1E;

// True when a name value holds a zero character: a zero octet, or in a
// BMPString a zero code unit.
bool HoldsZeroCharacter(const ASN1& value) {
  const ByteArray& contents = value.GetValue();
  const uint8_t* bytes = contents.GetData();
  const int64_t length = contents.GetLength();
  const int64_t step = value.GetTag() == kBmpStringTag ? 2 : 1;
  for (int64_t i = 0; i + step <= length; i += step) {
    if (bytes[i] == 0 && bytes[i + step - 1] == 0) return true;
  }
  return false;
}

int32_t CheckHostName(const X509Certificate& certificate, const char* host) {
  CountedPtr<X509ExtensionCollection> extensions = certificate.GetExtensions();
  CountedPtr<X509Extension> altNames;
  if (!extensions.IsEmpty()) altNames = extensions->Get(kOidSubjectAltName);
  if (!altNames.IsEmpty() && altNames->GetValue().GetChildCount() == 1) {
    DistributionPoint names;
    if (!names.ReadGeneralNames(altNames->GetValue()[0])) return kServerCheckBadAltNames;
    for (const GeneralName* name : names.GetNames()) {
      if (name != nullptr && name->Matches(host)) return kServerCheckOk;
    }
    return kServerCheckHostMismatch;
  }

  // Without alternative names the common name stands for the host.
  const ASN1* commonName = certificate.GetSubjectCommonName();
  if (commonName == nullptr) return kServerCheckHostMismatch;
  // The text conversions stop at a zero character, so a name holding one
  // would be matched by its first part only: it matches no host.
  if (HoldsZeroCharacter(*commonName)) return kServerCheckHostMismatch;
  wchar_t wide[kCommonNameCapacity];
  wide[0] = L'\0';
  if (!NameValueToText(*commonName, wide, kCommonNameCapacity, false)) return kServerCheckHostMismatch;
  char narrow[kCommonNameCapacity];
  if (WideToUtf8(wide, narrow, sizeof(narrow)) <= 1) return kServerCheckHostMismatch;
  return MatchHostName(host, narrow) ? kServerCheckOk : kServerCheckHostMismatch;
}

// Reads the records of a server certificate list into `certificates`.
int32_t ReadServerList(const uint8_t* list, uint64_t length, X509CertificateCollection& certificates) {
  ByteCursor cursor(list, static_cast<size_t>(length));
  while (!cursor.AtEnd()) {
    const uint8_t* header = nullptr;
    if (!cursor.ReadBytes(4, &header)) return kServerCheckMalformedList;
    const size_t n = static_cast<size_t>(header[0]) | (static_cast<size_t>(header[1]) << 8) |
                     (static_cast<size_t>(header[2]) << 16) | (static_cast<size_t>(header[3]) << 24);
    const uint8_t* der = nullptr;
    if (n == 0 || !cursor.ReadBytes(n, &der)) return kServerCheckMalformedList;
    ByteArray bytes;
    if (bytes.Assign(static_cast<int64_t>(n), der) == 0) return kServerCheckNoMemory;
    CountedPtr<X509Certificate> certificate = X509Certificate::Create(bytes);
    if (certificate.IsEmpty()) return kServerCheckMalformedList;
    if (!certificates.Add(certificate)) return kServerCheckNoMemory;
  }
  return kServerCheckOk;
}

}  // namespace

CertEngine* CertEngineCreate(CertStoreInterface* store, bool storeRequired, uint32_t mode,
                             AuthenticodeHttpClientInterface* client) noexcept {
  const uint32_t kind = mode & 7;
  if (kind != kEngineModeStoreOnly && kind != kEngineModePublic && kind != kEngineModeOwnRoots) {
    return nullptr;
  }
  auto* engine = new (std::nothrow) CertEngine();
  if (engine == nullptr) return nullptr;
  bool ok = CertEngineInit(engine);
  if (ok) {
    CertEngineAttachStore(engine, store);
    ok = !(storeRequired && store == nullptr);
  }
  if (ok) {
    ok = kind == kEngineModeStoreOnly ? CertEngineCreateEmptyAnchors(engine)
                                      : LoadOwnRoots(engine, kind);
  }
  if (!ok) {
    CertEngineDestroy(engine);
    delete engine;
    return nullptr;
  }
  engine->httpClient = client;
  return engine;
}

void CertEngineFree(CertEngine* engine) noexcept {
  if (engine == nullptr) return;
  CertEngineDestroy(engine);
  delete engine;
}

int32_t CertEngineVerifyServerChain(CertEngine* engine, const uint8_t* list, uint64_t length,
                                    int64_t time, int32_t flags, const CertPinSpec* pins,
                                    int32_t* status, const char* host) noexcept {
  if (engine == nullptr || list == nullptr || status == nullptr) return kServerCheckBadArgument;
  CountedPtr<X509CertificateCollection> certificates = MakeCounted<X509CertificateCollection>();
  if (certificates.IsEmpty()) return kServerCheckNoMemory;
  if (length < 1 || length > kServerListMaxLength) return kServerCheckBadLength;
  const int32_t read = ReadServerList(list, length, *certificates);
  if (read != kServerCheckOk) {
    certificates->Clear();
    return read;
  }

  CountedPtr<X509Certificate> server = certificates->GetAt(0);
  X509Chain chain(engine);
  chain.SetExtraCertificates(certificates.Get());
  int32_t result = chain.Build(server, flags, time, kChainPolicyBase);
  uint32_t chainStatus = chain.GetStatus();

  // The base policy lets any extended key usage through; a certificate made
  // for code signing only must not stand for a server.
  if (result == kServerCheckOk && !AllowsServerAuthentication(*server)) {
    result = kServerCheckWrongUsage;
    chainStatus |= kChainNoCodeSigning;
  }
  *status = static_cast<int32_t>(chainStatus);

  if (pins != nullptr && result == kServerCheckOk) {
    switch (server->MatchPins(pins)) {
      case kPinMatch: break;
      case kPinNoSpecification: result = kServerCheckBadLength; break;
      default: result = kServerCheckPinMismatch; break;
    }
  }
  if (host != nullptr && result == kServerCheckOk) result = CheckHostName(*server, host);
  return result;
}

bool CertEngineServerUsageAllowed(const X509Certificate& server) noexcept {
  return AllowsServerAuthentication(server);
}

int32_t CertEngineCheckHostName(const X509Certificate& server, const char* host) noexcept {
  if (host == nullptr) return kServerCheckHostMismatch;
  return CheckHostName(server, host);
}

int32_t CertEngineVerifyServer(CertEngine* engine, const uint8_t* list, uint64_t length,
                               int64_t time, int32_t flags, int32_t* status) noexcept {
  return CertEngineVerifyServerChain(engine, list, length, time, flags, nullptr, status, nullptr);
}
