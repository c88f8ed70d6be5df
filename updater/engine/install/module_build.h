// Module building: extracting Kup payloads, combining base and increments through the host's module interface, and handing the results to the install transaction or to the reverse-base folder.
#pragma once

#include <cstdint>

struct CUpdaterContext;
struct _COMPONENT_INFO;
class CListBase;
class CModuleInterface;
class CModuleInstallTransaction;

// Result codes of module building beyond those of the Kup reader, the module
// interface and the transaction.
enum : int32_t {
  kBuildErrCopy = 0x101A,          // the installed module could not be copied as a chain's base
  kBuildErrNoLevelZero = 0x1102,   // no level-0 entry of the type and platform
  kBuildErrAborted = 0x1107,       // the build succeeded but an abort was requested
  kBuildErrNotAvailable = 0x5002,  // the entry is not wanted, or its download failed
};

// One combination of `basePath` and `incrementPath` into `outputPath` by the
// interface (null: none, answered as 7015 without a call), flags 0x10 for an
// intermediate step and 0 for the final one. The interface's own status goes
// to `rawResult` (when given). Returns 0x1107 when the status is 0 but the
// handle's abort flag is set, else the mapped status.
[[nodiscard]] int32_t BuildModuleStep(CUpdaterContext* handle, CModuleInterface* moduleInterface,
                                      const char* basePath, const char* incrementPath,
                                      const char* outputPath, bool final, uint32_t* rawResult);

// Builds the module of `type` and `platform` from the level chain of the
// update list (levels 0 to 9, wanted entries only; a level whose "base" is
// not the build reached so far ends the chain without error) and hands it to
// the transaction: staged, or placed at once with `installNow`. The payloads
// and intermediate modules are temporary files "KUP.*" in `workFolder`
// (null: the system's temporary folder); every one of them, and every info
// file with its INI-cache entry, is gone when this returns. 0, 0x1102,
// 0x5002, 0x1015, 0x101A (the installed module as level 0 could not be
// copied), a Kup reader's code, 0x1107, a mapped interface status, or the
// transaction's code.
[[nodiscard]] int32_t InstallModuleFromLevelChain(CModuleInstallTransaction* transaction,
                                                  CUpdaterContext* handle,
                                                  CModuleInterface* moduleInterface,
                                                  const char* workFolder,
                                                  const CListBase& updateList, bool skipSignature,
                                                  const char* type, uint32_t platform,
                                                  uint32_t* rawResult, bool installNow);

// Builds the target of one continuous or reverse entry from its `basePath`
// (a Kup whose payload is extracted when `baseIsKup`, else an installed
// module file) and its own Kup. Without `targetPath`, or without
// `installNow`, the module goes to the transaction; otherwise the module
// and the ".raw" file the build left beside it are moved to `targetPath`
// and `targetPath` + ".raw", and the transaction is not touched. Temporary
// files are gone when this returns, except the module and its ".raw" after
// a success. 0, 0x5002, 0x1015, a Kup reader's code, 0x1107, a mapped
// interface status, a move's code or the transaction's code.
[[nodiscard]] int32_t InstallModuleFromChannelEntry(
    CModuleInstallTransaction* transaction, CUpdaterContext* handle,
    CModuleInterface* moduleInterface, const char* workFolder, const _COMPONENT_INFO& entry,
    bool skipSignature, uint32_t* rawResult, bool baseIsKup, bool installNow,
    const char* targetPath);

// For every wanted entry of the handle's reverse list, builds the module it
// makes from the installed module it is based on into a new file
// "base_nonkups/kalv%08X.kup" of the update-files folder, where later runs
// find it as a base; a build that fails leaves no file. Results are not
// reported.
void BuildReverseBaseModules(CUpdaterContext* handle, CModuleInstallTransaction* transaction,
                             CModuleInterface* moduleInterface, const char* workFolder,
                             bool skipSignature);
