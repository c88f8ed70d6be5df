// TemporaryFolder: where the program puts its temporary files and folders.
#pragma once

#include <string>

namespace Skerry {

// The folder that TMPDIR, TMP, TEMP or TEMPDIR names (the first one set), or
// "/tmp" when none is set. "/tmp" too when the one named is missing, no
// folder, or a folder this process cannot write: a stale variable must not
// stop a run that only needs some scratch room. Then `unusable`, when given,
// receives why the named folder was not taken ("TMP '<value>' names no
// folder", "... cannot be written (<reason>)"); otherwise it is cleared.
// Never throws.
std::string TemporaryFolder(std::string* unusable = nullptr);

// Sets TMPDIR to "/tmp" when it is set to something that is no folder (an
// empty value included) or to a folder this process cannot write, so that
// every part of the process takes the same folder: the updater library makes
// its temporary files in TMPDIR as it stands. Returns a line saying so,
// naming TMPDIR, its value and why it was not taken ("TMPDIR '<value>' cannot
// be written (<reason>): temporary files go to /tmp"), or an empty text when
// TMPDIR was left as it was. Call it before any other thread of the process
// starts.
std::string ReplaceUnusableTmpdir();

// Why the run cannot make its temporary files, or an empty text when it can:
// the folder it would use (that of TemporaryFolder for a dry run's work
// folders, else TMPDIR as the updater reads it, "/tmp" when unset) cannot be
// written or is no folder. The text names that folder and TMPDIR (not set,
// its value, or why ReplaceUnusableTmpdir did not take it): "Cannot make
// temporary files: the temporary folder '/tmp' cannot be written (Read-only
// file system), and TMPDIR is not set: set TMPDIR to a folder the run can
// write".
std::string TemporaryFolderRefusal(bool dryRun);

}  // namespace Skerry
