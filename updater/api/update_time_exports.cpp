// The update-time exports and the removal of the stored default servers: values the updater keeps in the host's settings store.
#include <ctime>

#include "common/platform/settings/settings_provider.h"
#include "updater/engine/lists/servers.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

// The host's settings store named by the record, or null when it cannot be
// opened (the callers then leave everything as it was).
SettingsProvider* OpenSettings(const UPDATER_PARAMS* params) {
  return SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                              const_cast<char*>(params->settingsSection));
}

// A stored time, or -1 when the store has none.
int64_t ReadTime(SettingsProvider* store, const char* name) {
  uint32_t value = 0;
  if (SettingsProviderGetNumber(store, name, &value) != 1) return -1;
  return value;
}

}  // namespace

// These take no handle lock: they touch only the handle's two time fields,
// and the settings store has its own.

extern "C" UPD_EXPORT void UpdLoadUpdateAttemptTime(CUpdaterContext* handle,
                                                    UPDATER_PARAMS* params) {
  if (handle == nullptr || params == nullptr) return;
  try {
    SettingsProvider* store = OpenSettings(params);
    if (store == nullptr) return;
    handle->lastAttemptTime = ReadTime(store, "LastUpdateAttempt");
    handle->lastUpdateTime = ReadTime(store, "LastUpdate");
    SettingsProviderClose(store);
  } catch (...) {
    // Out of memory while reading: the times stay as they were.
  }
}

extern "C" UPD_EXPORT void UpdSaveUpdateAttemptTime(CUpdaterContext* handle,
                                                    UPDATER_PARAMS* params) {
  if (handle == nullptr || params == nullptr) return;
  try {
    SettingsProvider* store = OpenSettings(params);
    if (store == nullptr) return;
    // The store keeps unsigned 32-bit numbers; the handle holds what was stored.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    (void)SettingsProviderSetNumber(store, "LastUpdateAttempt", now);
    (void)SettingsProviderSetNumber(store, "LastUpdate", now);
    handle->lastAttemptTime = now;
    handle->lastUpdateTime = now;
    SettingsProviderClose(store);
  } catch (...) {
    // Out of memory while writing: nothing more to undo here.
  }
}

extern "C" UPD_EXPORT int64_t UpdGetUpdateLastTime(CUpdaterContext* handle) {
  return handle == nullptr ? -1 : handle->lastUpdateTime;
}

extern "C" UPD_EXPORT int64_t UpdGetUpdateLastAttemptTime(CUpdaterContext* handle) {
  return handle == nullptr ? -1 : handle->lastAttemptTime;
}

extern "C" UPD_EXPORT int32_t UpdDeleteDefaultServers(CUpdaterContext* /*handle*/,
                                                      UPDATER_PARAMS* params) {
  try {
    DeleteDefaultServers(params);
  } catch (...) {
    // The servers are only a starting point for the roulette; a value left
    // behind is overwritten by the next verified list.
  }
  return UPD_OK;
}
