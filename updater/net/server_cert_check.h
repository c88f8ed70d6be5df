// The check of an HTTPS update server's certificate chain that the download manager installs on its TLS protocol.
#pragma once

#include <cstdint>

// Results of the check (those of the certificate verification engine).
enum : int32_t {
  kCertCheckOk = 0,
  kCertCheckNoMemory = 12,
  kCertCheckMissing = 21,       // no chain, no host name or no certificate cache folder
  kCertCheckHostMismatch = 53,  // the server certificate does not name the host
};

// The TLS layer's verify callback: `blob` holds the server's chain (per
// certificate a 4-byte little-endian length and the DER bytes, the server's
// own first), `context` is the HTTPS transport (CHttpTransport) whose target
// host the certificate must name. Returns 0 to accept the server, else a code
// of the checks that refused it: 21 without chain, transport or target host,
// 53 when the server certificate does not name the host, the system store's
// code when the chain does not verify there.
int32_t VerifyServerCertificate(const uint8_t* blob, uint64_t length, void* context,
                                int32_t reserved);
