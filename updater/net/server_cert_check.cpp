// The check of an HTTPS update server's certificate chain that the download manager installs on its TLS protocol.
#include "updater/net/server_cert_check.h"

#include "common/net/ssl_host_check.h"
#include "updater/net/http_transport.h"
#include "updater/net/ssl_updater.h"

namespace {

// The first certificate of a chain blob: its DER bytes and length, or false.
bool FirstCertificate(const uint8_t* blob, uint64_t length, const uint8_t** der, uint64_t* size) {
  if (length < 4) return false;
  const uint64_t n = static_cast<uint64_t>(blob[0]) | static_cast<uint64_t>(blob[1]) << 8 |
                     static_cast<uint64_t>(blob[2]) << 16 | static_cast<uint64_t>(blob[3]) << 24;
  if (n == 0 || n > length - 4) return false;
  *der = blob + 4;
  *size = n;
  return true;
}

// The system's trust store, then the host name of the server certificate.
int32_t VerifyWithSystemStore(const uint8_t* blob, uint64_t length, const char* host) {
  int32_t r = SslVerifyWithSystemStore(blob, length, nullptr, nullptr);
  if (r != 0) return r;
  const uint8_t* der = nullptr;
  uint64_t size = 0;
  if (!FirstCertificate(blob, length, &der, &size) || !SslCertificateNamesHost(der, size, host)) {
    return kCertCheckHostMismatch;
  }
  return kCertCheckOk;
}

}  // namespace

int32_t VerifyServerCertificate(const uint8_t* blob, uint64_t length, void* context, int32_t) {
  if (blob == nullptr || length == 0 || context == nullptr) return kCertCheckMissing;
  const auto* transport = static_cast<const CHttpTransport*>(context);
  const char* host = transport->TargetHost();
  if (host == nullptr || host[0] == '\0') return kCertCheckMissing;
  return VerifyWithSystemStore(blob, length, host);
}
