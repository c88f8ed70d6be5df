// The installation step of an update run: the loader first, then every pending engine module built and staged, committed only as a whole set, and the reverse bases built afterwards.
#include "updater/engine/install/engine_install.h"

#include "updater/engine/install/backup_manager.h"
#include "updater/engine/install/install_transaction.h"
#include "updater/engine/install/module_build.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/module_interface.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

constexpr uint32_t kInstalledDone = kInstalledCurrent | kInstalledThisRun;
constexpr int32_t kPhaseModules = 0;
constexpr int32_t kUnitItems = 2;

bool IsPendingEngine(const _INSTALLED_COMPONENT_INFO& record) {
  return record.category == kCategoryEngine && (record.flags & kInstalledCurrent) == 0;
}

// The module of one pending record, from its continuous entry or its level chain.
int32_t InstallRecord(CModuleInstallTransaction* transaction, CUpdaterContext* handle,
                      CModuleInterface* moduleInterface, const char* workFolder,
                      const CListBase& updateList, const CListBase& continuousList,
                      bool skipSignature, const _INSTALLED_COMPONENT_INFO& record,
                      uint32_t* rawResult, bool installNow) {
  if ((record.flags & kInstalledContinuous) == 0) {
    return InstallModuleFromLevelChain(transaction, handle, moduleInterface, workFolder, updateList,
                                       skipSignature, record.type, record.platform, rawResult,
                                       installNow);
  }
  // The index was chosen by the preparation of this run; one past the list
  // would be a fault of ours, and is refused as an entry not available.
  if (static_cast<int64_t>(record.continuousIndex) >= continuousList.GetCount()) {
    return kBuildErrNotAvailable;
  }
  const bool baseIsKup = (record.flags & kInstalledFromModuleBase) == 0;
  return InstallModuleFromChannelEntry(transaction, handle, moduleInterface, workFolder,
                                       continuousList[record.continuousIndex], skipSignature,
                                       rawResult, baseIsKup, installNow, nullptr);
}

}  // namespace

int32_t InstallEngineModules(CUpdaterContext* handle, const CListBase& updateList,
                             const CListBase& continuousList, bool skipSignature,
                             CInstalledList& installed, uint32_t* rawResult, bool installNow) {
  const UPDATER_PARAMS* params = handle->params;
  // Declared first so that it goes last: the transaction's clean-up runs
  // before the work folder is removed with everything in it.
  CTempFolder work(handle->modulesFolder());
  CModuleInstallTransaction transaction(handle);
  bool loaderPlaced = false;

  // The loader goes first: the module interface the others are built with
  // comes from its folder.
  for (int64_t i = 0; i < installed.GetCount(); ++i) {
    _INSTALLED_COMPONENT_INFO& record = installed[i];
    if (!IsPendingEngine(record) || !IsLoaderModuleName(record.type) ||
        record.platform != GetCurrentPlatformId()) {
      continue;
    }
    const int32_t rc = InstallModuleFromLevelChain(&transaction, handle, nullptr, work.Path(),
                                                   updateList, skipSignature, record.type,
                                                   record.platform, rawResult, installNow);
    if (rc != 0) return rc;
    record.flags |= kInstalledDone;
    loaderPlaced = true;
  }

  uint64_t pending = 0;
  for (int64_t i = 0; i < installed.GetCount(); ++i) {
    if ((installed[i].flags & kInstalledCurrent) == 0) ++pending;
  }

  const char* loaderFolder = transaction.GetLoaderFolder();
  const bool forFolder = loaderFolder != nullptr;
  CModuleInterface moduleInterface = forFolder ? AcquireModuleInterfaceForFolder(params, loaderFolder)
                                               : AcquireModuleInterface(params);
  if (!moduleInterface.IsPresent()) return kInstallErrNoModuleInterface;
  auto release = [&]() {
    if (forFolder) {
      ReleaseModuleInterfaceForFolder(params, &moduleInterface);
    } else {
      ReleaseModuleInterface(params, &moduleInterface);
    }
  };

  if (pending == 0 && !loaderPlaced) {
    BuildReverseBaseModules(handle, &transaction, &moduleInterface, work.Path(), skipSignature);
    release();
    return kInstallNothingToDo;
  }

  ReportProgress(kPhaseModules, params, kUnitItems, pending);
  int32_t result = 0;
  int built = 0;
  for (int64_t i = 0; i < installed.GetCount(); ++i) {
    _INSTALLED_COMPONENT_INFO& record = installed[i];
    if (!IsPendingEngine(record)) continue;
    result = InstallRecord(&transaction, handle, &moduleInterface, work.Path(), updateList,
                           continuousList, skipSignature, record, rawResult, installNow);
    if (result != 0) break;
    ++built;
    record.flags |= kInstalledDone;
    ReportProgressText(kPhaseModules, params, kUnitItems, 1, "");
  }

  // One failed module fails the set: nothing is committed and the modules
  // staged before it go with the transaction.
  if (result != 0) {
    release();
    return result;
  }

  if (!installNow && (built > 0 || loaderPlaced)) {
    if (!transaction.CoversAllUpdates(updateList, continuousList)) {
      release();
      return kInstallErrNotCovered;
    }
    if (handle->abortFlag.load() != 0) {
      release();
      return kBuildErrAborted;
    }
    result = transaction.Commit();
    if (result == 0) {
      transaction.ApplyInstalledBuilds();
      if (params != nullptr && params->skipModuleRescan != 0) {
        (void)transaction.DropSnapshotsWithNewerBuilds();
        if (handle->backupManager != nullptr && handle->installedState != nullptr) {
          handle->backupManager->RestoreCurrentGroupModules(params, moduleInterface,
                                                            handle->installedState->baseKups);
        }
      }
    } else {
      (void)transaction.Rollback();
      for (int64_t i = 0; i < installed.GetCount(); ++i) {
        if ((installed[i].flags & kInstalledThisRun) != 0) installed[i].flags &= ~kInstalledDone;
      }
    }
  }

  BuildReverseBaseModules(handle, &transaction, &moduleInterface, work.Path(), skipSignature);
  release();
  return result;
}
