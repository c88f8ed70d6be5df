// UpdPerformUpdate: the update run of a client: snapshots, the update list, the throttle, preparation, downloads, installation, the kept list, pico folders and the stored times.
#include <cstdint>
#include <ctime>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "updater/api/export_entry.h"
#include "updater/api/run_cleanup.h"
#include "updater/engine/fetch/update_download.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/install/engine_install.h"
#include "updater/engine/lists/channel_lists.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/mirror/mirror.h"
#include "updater/engine/pico/pico_manager.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/updater_context.h"
#include "updater/engine/support/work_folders.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"

extern "C" UPD_EXPORT int32_t UpdBackupCreateSnapshot2(struct CUpdaterContext* handle,
                                                       UPDATER_PARAMS* params);

namespace {

// Attempts of the update-list retrieval.
constexpr int kListAttempts = 3;

// Installation outcomes after which the update list still counts as the one
// the modules now match.
bool IsOrderlyEnd(int32_t result) {
  return result == UPD_NOTHING_TO_DO || result == 0x5008 || result == 0x500A || result == 0x500C ||
         result == UPD_ROLLBACK_BLOCK_RENEWED;
}

// Whether the installation changed any engine module.
bool ModulesChanged(const CInstalledList& installed) {
  for (int64_t i = 0; i < installed.GetCount(); ++i) {
    if ((installed[i].flags & kInstalledThisRun) != 0) return true;
  }
  return false;
}

// Snapshots before the run: a new one when due, else the surplus trimmed;
// all of them dropped when the host switched backups off.
void KeepSnapshots(CUpdaterContext* handle, UPDATER_PARAMS* params) {
  CBackupManager* backup = handle->backupManager;
  if (params->backupEnabled == 0) {
    (void)backup->DeleteAllSnapshots(false);
    return;
  }
  if (backup->IsSnapshotDue(params->snapshotIntervalDays)) {
    (void)UpdBackupCreateSnapshot2(handle, params);
  } else {
    (void)backup->TrimSnapshots(static_cast<uint64_t>(static_cast<int64_t>(params->snapshotCount)));
  }
}

// The list the installed modules now match is kept as "mod.ver".
void KeepInstalledList(CUpdaterContext* handle) {
  const char* modVer = handle->Path(kSlotModVer);
  (void)CopyFileFlushed(handle->updVerPath, modVer, kCopyOverwrite | kCopyCreateFolder);
  IniCacheDrop(modVer);
}

void PicoStep(CUpdaterContext* handle, int32_t installResult) {
  CPicoManager* pico = handle->picoManager;
  CVerFileState* state = handle->verState;
  if (state->newFile || state->unchanged) {
    (void)pico->LoadPicoList(handle->Path(kSlotModVer), handle->params,
                             handle->installedState->installed);
  }
  if (installResult == 0) {
    if (handle->params->skipModuleRescan != 0) {
      (void)pico->RemoveAllFolders();
    } else {
      (void)pico->DeleteOutdatedPicoFiles();
    }
  }
  if ((installResult == 0 || IsOrderlyEnd(installResult)) && state->newFile &&
      !IsInstalledEngineNewest(handle->updVerPath, handle->installedState->baseKups)) {
    (void)pico->RemoveStaleFolders(handle->params);
  }
}

// The times of a run whose update list was obtained (new or unchanged).
void StoreTimes(CUpdaterContext* handle) {
  CVerFileState* state = handle->verState;
  if (!state->newFile && !state->unchanged) return;
  UpdateRunCounter().fetch_add(1);
  handle->resultFlags |= 0x200;
  if (state->newFile) handle->resultFlags |= 0x008;
  const UPDATER_PARAMS* params = handle->params;
  SettingsProvider* store = SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                                                 const_cast<char*>(params->settingsSection));
  if (store == nullptr) return;
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  (void)SettingsProviderSetNumber(store, "LastUpdateAttempt", now);
  handle->lastAttemptTime = now;
  if ((handle->resultFlags & 0x1) != 0) {
    handle->lastUpdateTime = handle->lastAttemptTime;
    (void)SettingsProviderSetNumber(store, "LastUpdate", now);
  }
  SettingsProviderClose(store);
}

// Steps from the update list to the installation; `installResult` is set
// once the installation ran.
int32_t RunUpdate(CUpdaterContext* handle, int32_t* installResult, bool* installed) {
  int32_t result = handle->verState->DownloadUpdateVer(handle, true, kListAttempts);
  if (result != 0) return result;
  if (handle->abortFlag.load() != 0) return UPD_ERR_INTERRUPTED_BY_USER;
  if ((handle->params->flags & 0x20) != 0 &&
      !ShouldUpdateNow(handle->updVerPath, handle->lastAttemptTime)) {
    return 0;
  }
  CInstalledState* state = handle->installedState;
  result = state->PrepareUpdate(handle);
  if (result != 0) return result;
  CUpdateListSet* lists = handle->lists;
  state->ReuseLocalFiles(&lists->updateList, &lists->reverseList, &lists->localList);
  (void)handle->SetOperation(UPD_OPERATION_DOWNLOADING);
  result = DownloadUpdateFiles(handle);
  if (result != 0) return result;

  (void)handle->SetOperation(UPD_OPERATION_UPDATING);
  uint32_t detail = 0;
  result = InstallEngineModules(handle, lists->updateList, lists->continuousList, false,
                                state->installed, &detail, false);
  (void)handle->SetOperation(UPD_OPERATION_UPDATING_FINISHED);
  *installed = true;
  *installResult = result;
  if (detail != 0 && result != 0) ReportResultCode(handle->params, static_cast<int32_t>(detail));
  if (result == 0) {
    if (ModulesChanged(state->installed)) {
      handle->resultFlags |= 0x1;
      ClearContinuousFolder(handle);
    }
    KeepInstalledList(handle);
  } else if (IsOrderlyEnd(result)) {
    KeepInstalledList(handle);
  }
  return result;
}

}  // namespace

extern "C" UPD_EXPORT int32_t UpdPerformUpdate(struct CUpdaterContext* handle,
                                               UPDATER_PARAMS* params, uint32_t* resultFlags) {
  ExportRules rules;
  rules.seedRandom = true;
  rules.requireCallback = false;  // a host without callback is told nothing
  rules.clearResultFlags = true;
  return RunExport(handle, params, rules, [&](ExportScope&) -> int32_t {
    if (handle->lastAttemptTime == 0 || handle->lastUpdateTime == 0) {
      UpdLoadUpdateAttemptTime(handle, params);
    }
    IniCacheClear();
    if (handle->backupManager->IsUpdateBlockedNow()) return UPD_ERR_ROLLBACK_BLOCKED;
    if (handle->picoManager != nullptr) (void)handle->picoManager->RestoreRolledBackFolders();
    KeepSnapshots(handle, params);
    // An abort asked for while the snapshot was taken ends the run before
    // any list is fetched.
    if (handle->abortFlag.load() != 0) return UPD_ERR_INTERRUPTED_BY_USER;

    ExportScope scope;
    export_entry_detail::OperationRestore restore(handle, UPD_OPERATION_PREPARING, scope);
    RunCleanup cleanup(handle);
    // Both transports forget their User-Agent text and ask the host again.
    handle->downloadManager->Reset(true);
    int32_t installResult = -1;
    bool installed = false;
    int32_t result = RunUpdate(handle, &installResult, &installed);
    if (handle->picoManager != nullptr) PicoStep(handle, installed ? installResult : -1);
    if (handle->verState->newFile || handle->verState->unchanged) StoreTimes(handle);
    if (resultFlags != nullptr) *resultFlags = handle->resultFlags;
    if (result == UPD_ERR_CREDENTIALS) {
      if (UpdIsMirrorUpdateUrl(params) != 0) {
        result = UPD_ERR_MIRROR_CREDENTIALS;
      } else if (params->userName[0] == '\0') {
        result = UPD_ERR_CREDENTIALS_NO_USER;
      }
    }
    return result;
  });
}
