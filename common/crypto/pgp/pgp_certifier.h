// Maker values of the OpenPGP check: the trusted certifier key with its run-time override, and the signer names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/pgp/pgp_packets.h"

// Names the file of a certifier key that replaces the built-in one: binary
// OpenPGP packets that begin with a version 4 public-key packet (as an
// OpenPGP tool exports a public key). The only place that reads it is
// PgpCertifier::Load.
inline constexpr char kPgpCertifierKeyVariable[] = "SKERRY_PGP_CERTIFIER_KEY";

// User IDs that the certifier must have certified for the signing key.
inline constexpr char kPgpUpdateSignerName[] = "Vorn Update Signing Certificate";      // update lists, packages
inline constexpr char kPgpRepositorySignerName[] = "Vorn Repository Signing Certificate";  // repository metadata

// Result codes of loading a certifier key (besides 0).
enum : int32_t {
  kPgpCertifierUnreadable = 1,  // the named file cannot be opened or read
  kPgpCertifierUnparsable = 2,  // the bytes are not a usable public key
};

// The trusted certifier key, loaded from the setting or the built-in default.
class PgpCertifier {
 public:
  PgpCertifier() = default;
  PgpCertifier(const PgpCertifier&) = delete;
  PgpCertifier& operator=(const PgpCertifier&) = delete;

  // Loads the key that SKERRY_PGP_CERTIFIER_KEY names, or the built-in key
  // when the variable is not set. A set variable whose file cannot be read or
  // parsed (an empty value included) fails; the built-in key is then not
  // used. Returns 0 or a kPgpCertifier... code; ErrorText says why.
  [[nodiscard]] int32_t Load();
  // Loads the built-in key.
  [[nodiscard]] int32_t LoadDefault();
  // Loads the key file at `path` (at most 1 MiB).
  [[nodiscard]] int32_t LoadFile(const char* path);
  // Loads a key from OpenPGP packet bytes; `origin` names them in errors.
  [[nodiscard]] int32_t LoadBytes(const uint8_t* bytes, size_t size, const char* origin);

  bool IsLoaded() const { return loaded_; }
  // The key and a one-key list holding it; both null until a load succeeded.
  // They live as long as this object.
  const PgpPublicKey* Key() const { return loaded_ ? &key_.key : nullptr; }
  const PgpKeyList* KeyList() const { return loaded_ ? &list_ : nullptr; }
  // Why the last load failed (empty after a success).
  const char* ErrorText() const { return error_; }

 private:
  int32_t Fail(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

  PgpEmbeddedKey key_;
  const PgpPublicKey* keys_[1] = {nullptr};
  PgpKeyList list_;
  bool loaded_ = false;
  char error_[512] = {};
};

// The check every caller makes: the content of the message in `stream` must
// be signed by a key that `certifier` certified for the user ID `signerName`.
// Returns the codes of PgpVerifySignature (0 only for valid content, whose
// place goes to the two outputs); 11 for a certifier that is not loaded.
[[nodiscard]] int32_t PgpVerifyCertifiedContent(IBinaryInputStream* stream, const PgpCertifier& certifier,
                                                const char* signerName, uint64_t* contentOffset,
                                                uint64_t* contentLength);
