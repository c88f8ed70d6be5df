// The check of an HTTPS update server's certificate chain that the download manager installs on its TLS protocol.
#include "updater/net/trust/engine/server_cert_check.h"

#include <memory>
#include <string>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/refcount.h"
#include "common/platform/os/os_process.h"
#include "updater/net/trust/engine/authenticode_http_client.h"
#include "updater/net/trust/engine/cert_engine.h"
#include "updater/net/trust/engine/ctl_cert_store.h"
#include "updater/net/transport/http/http_proxy_settings.h"
#include "updater/net/transport/http/http_transport.h"
#include "updater/net/trust/engine/maker_values.h"
#include "updater/net/transport/http/network_credential.h"
#include "updater/net/transport/connection/ssl_updater.h"
#include "updater/net/trust/x509/x509_certificate.h"

namespace {

struct EngineDeleter {
  void operator()(CertEngine* engine) const { CertEngineFree(engine); }
};
using EnginePtr = std::unique_ptr<CertEngine, EngineDeleter>;

// The first certificate of a chain blob, parsed; empty when it cannot be read.
CountedPtr<X509Certificate> FirstCertificate(const uint8_t* blob, uint64_t length) {
  if (length < 4) return {};
  const uint64_t n = static_cast<uint64_t>(blob[0]) | static_cast<uint64_t>(blob[1]) << 8 |
                     static_cast<uint64_t>(blob[2]) << 16 | static_cast<uint64_t>(blob[3]) << 24;
  if (n == 0 || n > length - 4) return {};
  ByteArray der;
  if (der.Assign(static_cast<int64_t>(n), blob + 4) == 0) return {};
  return X509Certificate::Create(der);
}

// The system's trust store, then the same tests of the server certificate
// that the engine makes: its usage and its names.
int32_t VerifyWithSystemStore(const uint8_t* blob, uint64_t length, const char* host) {
  const int32_t r = SslVerifyWithSystemStore(blob, length, nullptr, nullptr);
  if (r != 0) return r;
  CountedPtr<X509Certificate> server = FirstCertificate(blob, length);
  if (server.IsEmpty()) return kCertCheckHostMismatch;
  // A certificate made for code signing only must not stand for a server here either.
  if (!CertEngineServerUsageAllowed(*server)) return kCertCheckWrongUsage;
  return CertEngineCheckHostName(*server, host) == 0 ? kCertCheckOk : kCertCheckHostMismatch;
}

}  // namespace

int32_t VerifyWithCertEngine(const CHttpTransport* transport, const uint8_t* blob,
                             uint64_t length) {
  CountedPtr<NetworkCredential> proxyCredential = MakeCounted<NetworkCredential>();
  CountedPtr<NetworkCredential> serverCredential = MakeCounted<NetworkCredential>();
  CountedPtr<HttpProxySettings> proxySettings = MakeCounted<HttpProxySettings>();
  if (proxyCredential.IsEmpty() || serverCredential.IsEmpty() || proxySettings.IsEmpty()) {
    return kCertCheckNoMemory;
  }
  const UPDATER_PARAMS* params = transport->Params();
  if (params != nullptr && params->useProxy != 0) {
    if (params->proxyUserName[0] != '\0' &&
        !proxyCredential->Set(params->proxyUserName, params->proxyPassword)) {
      return kCertCheckNoMemory;
    }
    if (params->proxyHost[0] != '\0' &&
        !proxySettings->SetAddress(params->proxyHost, static_cast<int32_t>(params->proxyPort))) {
      return kCertCheckNoMemory;
    }
  }
  if (!proxySettings->SetCredential(proxyCredential.Get())) return kCertCheckNoMemory;
  proxySettings->SetFlag(params != nullptr && params->proxyFallbackDirect != 0 ? 1 : 0);

  const char* cacheFolder = transport->CertificateCacheDir();
  if (cacheFolder == nullptr || cacheFolder[0] == '\0') return kCertCheckMissing;
  std::string caUrl;
  if (!UpdaterCaBaseUrl(&caUrl)) return kCertCheckNoMemory;

  Authenticode::ForwardingUserAgentProvider userAgent(transport->UserAgent().c_str());
  Authenticode::HttpClient client(&userAgent);
  client.SetCredential(serverCredential.Get());
  client.SetProxySettings(proxySettings.Get());

  // The first engine checks the trust lists' signatures; the second, over
  // the store of those lists, checks the server.
  EnginePtr listEngine(CertEngineCreate(nullptr, false, kEngineModeOwnRoots, &client));
  if (listEngine == nullptr) return kCertCheckNoMemory;
  CTLCertStoreImpl store;
  if (!store.Configure(caUrl.c_str(), cacheFolder, listEngine.get(), OsTime(), kServerChainFlags)) {
    return kCertCheckNoMemory;
  }
  EnginePtr serverEngine(CertEngineCreate(&store, false, kEngineModeOwnRoots, nullptr));
  if (serverEngine == nullptr) return kCertCheckNoMemory;
  int32_t status = -1;
  const int32_t r = CertEngineVerifyServerChain(serverEngine.get(), blob, length, OsTime(),
                                                kServerChainFlags, nullptr, &status,
                                                transport->TargetHost());
  // The engines go before the store they use.
  serverEngine.reset();
  listEngine.reset();
  return r;
}

int32_t VerifyServerCertificate(const uint8_t* blob, uint64_t length, void* context, int32_t) {
  if (blob == nullptr || length == 0 || context == nullptr) return kCertCheckMissing;
  const auto* transport = static_cast<const CHttpTransport*>(context);
  const char* host = transport->TargetHost();
  if (host == nullptr || host[0] == '\0') return kCertCheckMissing;
  if (VerifyWithCertEngine(transport, blob, length) == kCertCheckOk) return kCertCheckOk;
  return VerifyWithSystemStore(blob, length, host);
}
