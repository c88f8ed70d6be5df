// Kup files for engine tests: kit Kups written into folders, under the kit's trust, with a private temporary folder for the info files.
#pragma once

#include <string>

#include "tests/support/fixtures/scoped_env.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/kup_builder.h"
#include "tests/support/update_kit/update_tree.h"

namespace kuptest {

inline const kit::KitKeys& Keys() { return kit::KitKeys::Shared(); }

// The kit's root as the certifier, and TMPDIR pointing at a folder of the
// test's own, so that leftover temporary info files can be seen.
class KitTrust {
 public:
  KitTrust() : tmp_("TMPDIR", temp_.path()) {}
  const test::TempDir& temp() const { return temp_; }

 private:
  kit::ScopedCertifier certifier_;
  test::TempDir temp_;
  test::ScopedEnv tmp_;
};

// Writes the entry's signed Kup to `path` and returns its bytes.
inline std::string WriteKup(const std::string& path, const kit::ListEntry& entry) {
  const std::string bytes = kit::SignedKup(Keys(), entry);
  test::WriteFileMakingFolders(path, bytes);
  return bytes;
}

}  // namespace kuptest
