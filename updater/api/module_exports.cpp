// Exports on the module side of the engine: snapshots, rollback and the update block, pico updates, module clean-up and the scanner version.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/platform/text/strings.h"
#include "updater/api/export_entry.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/pico/pico_manager.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/engine/support/work_folders.h"
#include "updater/interface/updater_api.h"

namespace {

// Exports that only read or copy modules: no stop test, no operation code.
ExportRules ModuleRules() {
  ExportRules rules;
  rules.testStop = false;
  return rules;
}

// The handle's base-Kup list refilled with the modules installed in the
// modules folder (no update list, no group filter); returns their number.
int64_t ReloadInstalledModules(CUpdaterContext* handle) {
  return handle->installedState->baseKups.Reload(handle->params, handle->modulesFolder(), nullptr,
                                                 nullptr);
}

// The handle of a pico request, or null when the request or its handle has
// no pico manager: both answer as "not initialised".
CUpdaterContext* PicoHandle(const PICO_REQUEST* request) {
  if (request == nullptr || request->handle == nullptr) return nullptr;
  return request->handle->picoManager != nullptr ? request->handle : nullptr;
}

}  // namespace

// ---- Backup and rollback ----

extern "C" UPD_EXPORT int32_t UpdBackupCreateSnapshot(struct CUpdaterContext* /*handle*/) {
  return UPD_ERR_NOT_IMPLEMENTED;
}

extern "C" UPD_EXPORT int32_t UpdBackupCreateSnapshot2(struct CUpdaterContext* handle,
                                                       UPDATER_PARAMS* params) {
  return RunExport(handle, params, ModuleRules(), [&](ExportScope&) -> int32_t {
    if (ReloadInstalledModules(handle) <= 0) return UPD_ERR_BASE_FILE_MISSING;
    // A negative count keeps every snapshot, as the store reads it.
    const auto keep = static_cast<uint64_t>(static_cast<int64_t>(params->snapshotCount));
    return handle->backupManager->CreateSnapshot(handle->installedState->baseKups, keep);
  });
}

extern "C" UPD_EXPORT int32_t UpdBackupRollback(struct CUpdaterContext* handle,
                                                uint32_t reenableTime) {
  ExportRules rules = ModuleRules();
  rules.seedRandom = true;
  rules.requireParams = false;
  rules.requireCallback = false;
  return RunExport(handle, nullptr, rules, [&](ExportScope&) -> int32_t {
    CBackupManager* backup = handle->backupManager;
    uint32_t until = 0;
    if (backup->IsUpdateBlocked(&until)) {
      // Already rolled back: only the block moves.
      const int32_t stored = backup->SetReenableTime(reenableTime);
      return stored != 0 ? stored : UPD_ROLLBACK_BLOCK_RENEWED;
    }
    const int32_t result = backup->RollbackToOldestSnapshot(reenableTime);
    if (result == 0 && handle->picoManager != nullptr) {
      // Pico files belong to the modules that were replaced: park them.
      (void)handle->picoManager->RollBack();
    }
    return result;
  });
}

// No handle lock: the backup store guards its own database, and the block
// is one value of config.xml read whole.
extern "C" UPD_EXPORT int32_t UpdBackupIsUpdateBlocked(struct CUpdaterContext* handle,
                                                       int32_t* reenableTime) {
  try {
    if (handle == nullptr || handle->backupManager == nullptr) return 0;
    uint32_t until = 0;
    if (!handle->backupManager->IsUpdateBlocked(&until)) return 0;
    if (reenableTime != nullptr) *reenableTime = static_cast<int32_t>(until);
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" UPD_EXPORT int32_t UpdBackupUnblockUpdate(struct CUpdaterContext* handle) {
  if (handle == nullptr) return UPD_ERR_ARGUMENT;
  ExportRules rules = ModuleRules();
  rules.requireParams = false;
  rules.requireCallback = false;
  return RunExport(handle, nullptr, rules,
                   [&](ExportScope&) { return handle->backupManager->UnblockUpdates(); });
}

extern "C" UPD_EXPORT int64_t UpdBackupGetStoredSnapshotsCount(struct CUpdaterContext* handle) {
  if (handle == nullptr) return -1;
  try {
    if (handle->backupManager == nullptr) return 0;
    CBackupStateArray snapshots;
    if (handle->backupManager->GetSnapshots(&snapshots) != 0) return 0;
    return snapshots.GetCount();
  } catch (...) {
    return 0;
  }
}

// ---- Pico updates ----

// No handle lock: the pico manager guards its records with its own mutex.
extern "C" UPD_EXPORT int32_t UpdGetPicoUpdates(PICO_REQUEST* request, PICO_UPDATE_LIST* list) {
  try {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    CUpdaterContext* handle = PicoHandle(request);
    if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;
    if (request->params == nullptr) return UPD_ERR_NO_PARAMS;
    if (request->params->callback == nullptr) return UPD_ERR_NO_CALLBACK;
    // Nowhere to put the answer: refused rather than written through null.
    if (list == nullptr) return UPD_ERR_VALUE;
    list->size = sizeof(PICO_UPDATE_LIST);
    return handle->picoManager->GetPicoUpdates(handle, request->params, UpdateRunCounter().load(),
                                               list);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdPerformPicoUpdate(PICO_REQUEST* request, uint32_t* kind) {
  CUpdaterContext* handle = PicoHandle(request);
  ExportRules rules;
  rules.seedRandom = true;
  return RunExport(handle, request != nullptr ? request->params : nullptr, rules,
                   [&](ExportScope&) -> int32_t {
                     if (handle->backupManager->IsUpdateBlockedNow()) {
                       return UPD_ERR_ROLLBACK_BLOCKED;
                     }
                     (void)handle->picoManager->RestoreRolledBackFolders();
                     if (kind != nullptr) *kind = 4;
                     return handle->picoManager->PerformPicoUpdate(handle, request->picoId);
                   });
}

// ---- Modules ----

extern "C" UPD_EXPORT int32_t UpdCleanupModules(struct CUpdaterContext* handle,
                                                UPDATER_PARAMS* params) {
  ExportRules rules = ModuleRules();
  rules.seedRandom = true;
  rules.refuseWhileBusy = true;
  rules.operation = UPD_OPERATION_UPDATING_FINISHED;
  return RunExport(handle, params, rules,
                   [&](ExportScope&) { return CleanupModuleFiles(handle); });
}

extern "C" UPD_EXPORT int32_t UpdGetScannerVersion(struct CUpdaterContext* /*handle*/) {
  return UPD_ERR_NOT_IMPLEMENTED;
}

extern "C" UPD_EXPORT int32_t UpdGetScannerVersionEx(struct CUpdaterContext* /*handle*/) {
  return UPD_ERR_NOT_IMPLEMENTED;
}

extern "C" UPD_EXPORT int32_t UpdGetScannerVersionEx2(struct CUpdaterContext* handle,
                                                      UPDATER_PARAMS* params, int32_t* build,
                                                      char* buffer, uint32_t size) {
  auto arguments = [&]() -> int32_t {
    return build == nullptr || buffer == nullptr || size == 0 ? UPD_ERR_VALUE : 0;
  };
  return RunExport(handle, params, ModuleRules(), arguments, [&](ExportScope&) -> int32_t {
    *build = 0;
    buffer[0] = '\0';
    (void)ReloadInstalledModules(handle);
    const CBaseKupList& modules = handle->installedState->baseKups;
    const uint32_t platform = GetCurrentPlatformId();
    for (int64_t i = 0; i < modules.GetCount(); ++i) {
      const _COMPONENT_INFO& module = modules[i];
      if (module.category != kCategoryEngine || module.platform != platform) continue;
      if (std::strlen(module.version) >= size) return UPD_ERR_BUFFER_TOO_SMALL;
      StrCopy(buffer, size, module.version);
      *build = static_cast<int32_t>(static_cast<uint32_t>(module.build));
      return 0;
    }
    return UPD_ERR_BASE_FILE_MISSING;
  });
}
