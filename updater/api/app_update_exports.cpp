// Application-update exports: the check for and the performing of application updates through the handle's program-component manager, and the copy of agreed components into a mirror.
#include <ctime>

#include "common/platform/settings/settings_provider.h"
#include "updater/api/export_entry.h"
#include "updater/engine/mirror/pcu_copy.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/repository/pcu_manager.h"

namespace {

constexpr uint32_t kAppUpdateInfoSize = sizeof(APP_UPDATE_INFO);
constexpr uint32_t kAppUpdateResultSize = sizeof(APP_UPDATE_RESULT);
// The installer package was handed over and is still at work.
constexpr int32_t kInstallerAtWork = 0x5008;

ExportRules AppUpdateRules() {
  ExportRules rules;
  rules.seedRandom = true;
  rules.clearResultFlags = true;
  return rules;
}

// Repository downloads go without the spread-control header when the record says so.
bool SpreadControlOff(const UPDATER_PARAMS* params) {
  return !IsSpreadControlEnabled(params, kDownloadRepository);
}

}  // namespace

extern "C" UPD_EXPORT int32_t UpdCheckForAppUpdate(APP_UPDATE_REQUEST* request,
                                                   APP_UPDATE_INFO* info) {
  auto resultCheck = [&]() -> int32_t {
    return info == nullptr || info->size < kAppUpdateInfoSize ? UPD_ERR_BUFFER_TOO_SMALL : 0;
  };
  CUpdaterContext* handle = request != nullptr ? request->handle : nullptr;
  return RunExport(handle, request != nullptr ? request->params : nullptr, AppUpdateRules(),
                   resultCheck, [&](ExportScope&) {
                     return handle->pcuManager->CheckForAppUpdate(
                         handle, SpreadControlOff(request->params), *request, info);
                   });
}

extern "C" UPD_EXPORT int32_t UpdPerformAppUpdate3(APP_UPDATE_REQUEST3* request,
                                                   APP_UPDATE_RESULT* result) {
  auto resultCheck = [&]() -> int32_t {
    return result == nullptr || result->size < kAppUpdateResultSize ? UPD_ERR_BUFFER_TOO_SMALL : 0;
  };
  CUpdaterContext* handle = request != nullptr ? request->handle : nullptr;
  // The operation code is set by the entry and put back on every way out,
  // so a worker that throws leaves the handle free for the next export.
  ExportRules rules = AppUpdateRules();
  rules.operation = UPD_OPERATION_UPDATING_PCUS;
  return RunExport(handle, request != nullptr ? request->params : nullptr, rules, resultCheck,
                   [&](ExportScope& scope) -> int32_t {
                     const int32_t code = handle->pcuManager->PerformAppUpdate(
                         handle, SpreadControlOff(request->params), *request, result);
                     const UPDATER_PARAMS* params = request->params;
                     SettingsProvider* store =
                         SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                                              const_cast<char*>(params->settingsSection));
                     if (store != nullptr) {
                       (void)SettingsProviderSetNumber(store, "LastAppUpdateAttempt",
                                                       static_cast<uint32_t>(std::time(nullptr)));
                       SettingsProviderClose(store);
                     }
                     // An installer still at work keeps the handle busy until
                     // the host resets it; otherwise the run is finished.
                     if (!(code == kInstallerAtWork && result->state == 1)) {
                       (void)handle->SetOperation(UPD_OPERATION_FINISHED);
                     }
                     scope.KeepOperation();
                     return code;
                   });
}

// No entry checks and no handle lock: the worker checks the records and
// touches only the work and mirror folders.
extern "C" UPD_EXPORT int32_t UpdCopyPcusToMirror(struct CUpdaterContext* handle,
                                                  UPDATER_PARAMS* params) {
  try {
    if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;
    return CopyPcusToMirror(handle, params);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}
