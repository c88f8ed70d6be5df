// The check of an HTTPS update server's certificate chain that the download manager installs on its TLS protocol.
#pragma once

#include <cstdint>

class CHttpTransport;

// Results besides the engine's chain results (all non-zero codes refuse).
enum : int32_t {
  kCertCheckOk = 0,
  kCertCheckNoMemory = 12,
  kCertCheckMissing = 21,       // no chain, no host name or no certificate cache folder
  kCertCheckHostMismatch = 53,  // the server certificate does not name the host
  kCertCheckWrongUsage = 55,    // the server certificate is not meant for a server
};

// Chain flags of the check: time and revocation checked, primary anchors
// only, no trusted-certificate function of the store.
inline constexpr int32_t kServerChainFlags = 71;

// The TLS layer's verify callback: `blob` holds the server's chain (per
// certificate a 4-byte little-endian length and the DER bytes, the server's
// own first), `context` is the HTTPS transport (CHttpTransport). The server is
// trusted when VerifyWithCertEngine accepts it, or else when the chain
// verifies against the system's trust store and the server certificate names
// the transport's target host and is meant for a server. Returns 0 to accept;
// otherwise 21 without chain, transport or target host, and else the code of
// the system-store path (its chain code, 53 for another host, 55 for a
// certificate not meant for a server).
int32_t VerifyServerCertificate(const uint8_t* blob, uint64_t length, void* context,
                                int32_t reserved);

// The check against the maker's roots (SKERRY_CA_ROOTS) widened by the trust
// lists of the certificate authority (SKERRY_CA_URL), fetched through the
// proxy of the transport's parameters with its User-Agent and cached in its
// certificate cache folder; the server certificate must name the target host.
// Returns 0, 21 without a certificate cache folder, 12 when the check cannot
// be set up (also for a SKERRY_CA_URL or SKERRY_CA_ROOTS that cannot be
// used), or the engine's result.
int32_t VerifyWithCertEngine(const CHttpTransport* transport, const uint8_t* blob,
                             uint64_t length);
