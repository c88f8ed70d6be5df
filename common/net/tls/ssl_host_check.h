// The default server-certificate check: the chain must lead to a trusted root of the system and the leaf must name the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Checks a chain blob (per certificate a 4-byte little-endian DER length and
// the DER bytes, the server's own certificate first) for `host` (a DNS name or
// a numeric IPv4/IPv6 address): the leaf with the rest as intermediates must
// verify against OpenSSL's default trust store (SSL_CERT_FILE and
// SSL_CERT_DIR apply), and its subjectAltName (or, without one, its subject's
// common name) must match the host, and the leaf must serve as a TLS server
// (SslCertificateServesTls). Returns 0 when all hold, non-zero otherwise
// (also without a TLS layer, chain or host).
[[nodiscard]] int32_t SslVerifyChainForHost(const uint8_t* blob, uint64_t length, const char* host);

// True when the leaf certificate (DER) names `host`: dNSName entries match
// case-insensitively, a "*" standing for one whole left-most label of a name
// with at least three labels; iPAddress entries match a numeric host by its
// bytes; the common name counts only when there is no subjectAltName.
[[nodiscard]] bool SslCertificateNamesHost(const uint8_t* der, uint64_t length, const char* host);

// True when the leaf certificate (DER) may serve as a TLS server: it has no
// extended key usage, or one that lists serverAuth or anyExtendedKeyUsage.
// False for a certificate that does not parse.
[[nodiscard]] bool SslCertificateServesTls(const uint8_t* der, uint64_t length);

// The trust store that the check above reads where SSL_CERT_FILE or
// SSL_CERT_DIR is unset: the TLS library's own certificate file and
// certificate folder (a colon-separated list, as SSL_CERT_DIR may be), as the
// library names them through the function table. The library is loaded for
// the call (and let go after it) where no one holds it yet. Nothing when it
// cannot be loaded: without it the process makes no TLS connection, so
// nothing reads them.
struct SslTrustStorePaths {
  std::string file;
  std::string folder;
};
std::optional<SslTrustStorePaths> SslLibraryDefaultTrustStore();
