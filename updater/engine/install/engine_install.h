// The installation step of an update run: the loader first, then every pending engine module built, staged and committed as one set, and the bases of later reverse updates.
#pragma once

#include <cstdint>

struct CUpdaterContext;
class CListBase;
class CInstalledList;

// Results of the installation beyond those of module building and the transaction.
enum : int32_t {
  kInstallErrNotCovered = 0x1106,         // the staged modules miss a wanted update
  kInstallErrNoModuleInterface = 0x4002,  // the host gave no module interface
  kInstallNothingToDo = 0x5003,           // no pending module and no loader placed
};

// Installs the engine modules that `installed` lists as pending (without
// bit 0x02) from the update list's level chains or, for a record with 0x04,
// from the continuous list's entry at its continuousIndex. The loader module
// goes first, without a module interface; the interface is then taken from
// the host for the loader's new folder (event 26) or, without a new loader,
// as the host's default (event 28), and handed back before the return.
// Without `installNow` every module is staged and the set is committed only
// when all of them built, they cover every wanted update and no abort was
// asked for; a failed commit is rolled back. With `installNow` each module
// is placed at once and nothing is committed. Each installed record gets
// bits 0x0A (cleared again after a rolled-back commit). The last build
// command's own status goes to `rawResult`. Afterwards the reverse bases
// are built (not after a failed module).
// Returns 0 when every pending module is installed; 0x5003, 0x4002,
// 0x1106, 0x1107, the first failing module's code or the commit's code.
[[nodiscard]] int32_t InstallEngineModules(CUpdaterContext* handle, const CListBase& updateList,
                                           const CListBase& continuousList, bool skipSignature,
                                           CInstalledList& installed, uint32_t* rawResult,
                                           bool installNow);
