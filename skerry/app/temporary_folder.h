// TemporaryFolder: where the program puts its temporary files and folders.
#pragma once

#include <string>

namespace Skerry {

// The folder that TMPDIR, TMP, TEMP or TEMPDIR names (the first one set), or
// "/tmp" when none is set. "/tmp" too when the one named is missing or no
// folder: a stale variable must not stop a run that only needs some scratch
// room. Then `unusable`, when given, receives why the named folder was not
// taken; otherwise it is cleared. Never throws.
std::string TemporaryFolder(std::string* unusable = nullptr);

}  // namespace Skerry
