// The maker's values of the updater library (the own root certificates, the certificate authority URL, the repository hosts) and their overrides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/no_throw_array.h"

// Environment variable naming a PEM file whose certificates replace the
// built-in own roots.
inline constexpr char kCaRootsVariable[] = "SKERRY_CA_ROOTS";
// The largest roots file read.
inline constexpr int64_t kCaRootsMaxFileSize = 1 << 20;

// One built-in DER certificate.
struct OwnRootCertificate {
  const uint8_t* der;
  uint64_t length;
};

// The built-in own roots of the update certificate authority, in order: the
// RSA-4096 root "Vorn Update Root CA R1", then the P-384 root "Vorn Update Root
// CA E1". Only their public certificates exist; their keys were destroyed.
// Returns the array (static) and its length in *count.
const OwnRootCertificate* BuiltInOwnRoots(size_t* count) noexcept;

// The own roots as DER in `roots` (replacing its contents): the built-in two,
// or, when SKERRY_CA_ROOTS is set, every certificate of the PEM file it names.
// False, with a message in `error` (errorSize bytes, may be null), when that
// file cannot be read, is larger than kCaRootsMaxFileSize, holds no
// certificate, or holds a block that is not a certificate: an override never
// falls back to the built-in roots.
bool LoadOwnRootCertificates(CArrayNoThrow<ByteArray>& roots, char* error,
                             size_t errorSize) noexcept;

// Built-in default of the certificate authority base URL: the host the trust
// lists are fetched from. Every use goes through UpdaterCaBaseUrl.
inline constexpr char kDefaultCaBaseUrl[] = "http://ca.skerry.example/";
// Environment variable whose value replaces kDefaultCaBaseUrl.
inline constexpr char kCaUrlVariable[] = "SKERRY_CA_URL";

// The certificate authority base URL: SKERRY_CA_URL when set, else
// kDefaultCaBaseUrl. Returns false with `out` empty when the override is not
// an "http://" URL with a host, or holds blanks, control characters or a
// user name: a value that cannot be used is never replaced by the default.
[[nodiscard]] bool UpdaterCaBaseUrl(std::string* out);

// Built-in default hosts of the application repository: served through the
// content network, and the origin server without it. Every use goes through
// UpdaterRepositoryBaseUrl.
inline constexpr char kDefaultRepositoryHost[] = "repository.skerry.example";
inline constexpr char kDefaultRepositoryOriginHost[] = "repository-origin.skerry.example";
// Environment variable whose value replaces the default repository base URL.
inline constexpr char kRepositoryUrlVariable[] = "SKERRY_REPOSITORY_URL";

// The default base URL of the application repository:
// "http://<host>/prerelease/v1/" for the pre-release channel, else
// "http://<host>/v1/", with kDefaultRepositoryHost when `useCdn`, else
// kDefaultRepositoryOriginHost. Plain HTTP, since every metadata document is
// signed. When SKERRY_REPOSITORY_URL is set it replaces the choice, whatever
// the channel and the CDN switch say. Returns false with `out` empty when that
// value is not an "http://" or "https://" URL with a host, or holds blanks,
// control characters or a user name: it never falls back to a default.
[[nodiscard]] bool UpdaterRepositoryBaseUrl(bool prerelease, bool useCdn, std::string* out);
