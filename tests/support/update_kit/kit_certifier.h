// Makes the kit's root the trusted certifier for a scope, through the same setting users have.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "common/crypto/pgp/pgp_certifier.h"
#include "tests/support/update_kit/kit_keys.h"

namespace kit {

// Points SKERRY_PGP_CERTIFIER_KEY at `keyFile` (the kit root's key file by
// default) and puts the earlier value back when it ends.
class ScopedCertifier {
 public:
  ScopedCertifier() : ScopedCertifier(KitKeys::Shared().rootKeyFile()) {}
  explicit ScopedCertifier(const std::string& keyFile) {
    if (const char* old = std::getenv(kPgpCertifierKeyVariable)) previous_ = old;
    setenv(kPgpCertifierKeyVariable, keyFile.c_str(), 1);
  }
  ~ScopedCertifier() {
    if (previous_) {
      setenv(kPgpCertifierKeyVariable, previous_->c_str(), 1);
    } else {
      unsetenv(kPgpCertifierKeyVariable);
    }
  }
  ScopedCertifier(const ScopedCertifier&) = delete;
  ScopedCertifier& operator=(const ScopedCertifier&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace kit
