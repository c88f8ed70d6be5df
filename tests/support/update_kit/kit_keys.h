// The kit's OpenPGP keys: a root standing for the built-in certifier, certified signers and the keys of the forgeries.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tests/support/pki/pgp_builder.h"
#include "tests/support/update_kit/kit_options.h"

namespace kit {

// The keys, all RSA-2048 with e = 65537, made with libcrypto once per folder
// and read back from there afterwards:
//   root               stands for the built-in certifier key
//   rogueRoot          an untrusted root that certifies the right names
//   updateSigner       certified by root for the update lists' name (31 characters)
//   repositorySigner   certified by root for the repository metadata's name (35 characters)
//   shortNameSigner    certified by root for the update name less its last character
// Besides the private keys the folder holds kRootKeyFileName, the root's
// public key as the file that SKERRY_PGP_CERTIFIER_KEY names.
class KitKeys {
 public:
  // The keys of this build folder (one folder for every test program of the
  // build); made on first use. Aborts the program when that fails.
  static const KitKeys& Shared();

  // The keys cached in `folder` (created when missing); keys missing there
  // are made and written. Processes that open the same folder at once are
  // kept apart by a lock file, so all of them see the same keys. Aborts the
  // program on failure.
  static std::unique_ptr<KitKeys> Open(const std::string& folder);

  const pgptest::TestKey& root() const { return *root_; }
  const pgptest::TestKey& rogueRoot() const { return *rogueRoot_; }
  const pgptest::TestKey& updateSigner() const { return *updateSigner_; }
  const pgptest::TestKey& repositorySigner() const { return *repositorySigner_; }
  const pgptest::TestKey& shortNameSigner() const { return *shortNameSigner_; }

  // Path of the root's public key file (a version 4 public-key packet and a
  // user ID packet).
  const std::string& rootKeyFile() const { return rootKeyFile_; }
  // How many keys this Open made (0 when every key came from the cache).
  int keysMade() const { return keysMade_; }

 private:
  KitKeys() = default;

  std::optional<pgptest::TestKey> root_;
  std::optional<pgptest::TestKey> rogueRoot_;
  std::optional<pgptest::TestKey> updateSigner_;
  std::optional<pgptest::TestKey> repositorySigner_;
  std::optional<pgptest::TestKey> shortNameSigner_;
  std::string rootKeyFile_;
  int keysMade_ = 0;
};

inline constexpr char kRootKeyFileName[] = "certifier.pgp";

// The names the signers are certified for.
std::string UpdateSignerName();      // 31 characters
std::string RepositorySignerName();  // 35 characters
std::string ShortSignerName();       // UpdateSignerName() less its last character

}  // namespace kit
