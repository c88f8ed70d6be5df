// The maker's values of the updater library (the own root certificates) and their overrides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/byte_array.h"
#include "common/crypto/no_throw_array.h"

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
