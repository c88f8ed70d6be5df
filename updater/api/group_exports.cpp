// Update-server groups: the switch between the regular, pre-release and deferred groups, the group to return to, an unfinished switch completed later, and copies of modules newer than the new group offers.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "updater/api/export_entry.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/servers.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/updater_context.h"
#include "updater/engine/support/work_folders.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"

namespace {

constexpr char kPrerelease[] = "Prerelease";
constexpr char kDeferred[] = "Deferred";
// Group name under which the regular group's modules are kept.
constexpr char kRelease[] = "Release";
constexpr char kFinishedName[] = "SwitchUpdateGroupFinished";
constexpr size_t kGroupSize = 64;

// The host's settings store of the record; null when it cannot be opened.
class SettingsStore {
 public:
  explicit SettingsStore(const UPDATER_PARAMS* params)
      : store_(SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                                    const_cast<char*>(params->settingsSection))) {}
  ~SettingsStore() {
    if (store_ != nullptr) SettingsProviderClose(store_);
  }
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  bool IsOpen() const { return store_ != nullptr; }
  std::string Text(const char* name) {
    char buffer[kGroupSize] = {};
    if (SettingsProviderGetString(store_, name, buffer, sizeof buffer) != 1) return {};
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
  }
  uint32_t Number(const char* name, uint32_t missing) {
    uint32_t value = 0;
    return SettingsProviderGetNumber(store_, name, &value) == 1 ? value : missing;
  }
  void SetText(const char* name, const std::string& text) {
    (void)SettingsProviderSetString(store_, name, text.c_str());
  }
  // An unfinished switch is recorded as 0; a finished one by no value.
  void RecordSwitch(int32_t result) {
    if (result != 0) {
      (void)SettingsProviderSetNumber(store_, kFinishedName, 0);
    } else {
      (void)SettingsProviderDeleteValue(store_, kFinishedName);
    }
  }

 private:
  SettingsProvider* store_;
};

bool SameGroup(const std::string& a, const std::string& b) { return StrICmp(a.c_str(), b.c_str()) == 0; }

bool IsSpecialGroup(const std::string& group) {
  return SameGroup(group, kPrerelease) || SameGroup(group, kDeferred);
}

bool FileExists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

// Keeps a copy, for `group`, of every installed module whose build lies
// beyond what the last accepted update list's chains reach: the module would
// otherwise be lost to the group that is being left.
void KeepNewerModulesForGroup(CUpdaterContext* handle, const char* group) {
  if (handle->params == nullptr || handle->params->callback == nullptr) return;
  CBaseKupList& installed = handle->installedState->baseKups;
  (void)installed.Reload(handle->params, handle->modulesFolder(), nullptr, nullptr);

  CListBase engines;
  std::vector<std::string> sections;
  {
    IniLock lock;
    CIniFile* file = IniCacheFind(handle->lastUpdVerPath);
    if (file != nullptr) {
      for (uint32_t i = 0; i < file->SectionCount(); ++i) {
        const char* name = file->SectionNameAt(i);
        if (name != nullptr && SectionChannel(name) == kChannelNone) sections.emplace_back(name);
      }
    }
  }
  for (const std::string& section : sections) {
    auto record = std::make_unique<_COMPONENT_INFO>();
    if (!ReadComponentInfo(handle->lastUpdVerPath, section.c_str(), record.get(), 0)) continue;
    if (record->category == kCategoryEngine) engines.Add(*record);
  }
  const char* keptAs = group[0] != '\0' ? group : kRelease;
  for (int64_t i = 0; i < installed.GetCount(); ++i) {
    const _COMPONENT_INFO& module = installed[i];
    const uint32_t reached = engines.GetLatestChainedBuild(module.type, module.platform, nullptr);
    if (static_cast<int64_t>(reached) < module.build) {
      handle->backupManager->SaveModuleForGroup(module, keptAs);
    }
  }
  installed.RemoveAll();
}

// Moves the handle to `name` (or, switching back, to the stored old group)
// and fetches the new group's update list; records whether that finished.
int32_t SwitchUpdateGroup(CUpdaterContext* handle, UPDATER_PARAMS* params, bool back,
                          const char* name) {
  (void)UpdDownloadVERFile(handle, params);
  ClearUpdateFilesFolder(handle);
  std::string previous;
  {
    SettingsStore store(params);
    if (store.IsOpen()) {
      previous = store.Text("UpdateServerGroup");
      const std::string next =
          back || name == nullptr ? store.Text("UpdateServerGroupOld") : std::string(name);
      store.SetText("UpdateServerGroup", next);
    }
  }
  (void)UpdDownloadVERFile(handle, params);
  if (FileExists(handle->lastUpdVerPath)) KeepNewerModulesForGroup(handle, previous.c_str());
  DeleteDefaultServers(params);
  const int32_t result = UpdDownloadVERFile(handle, params);
  SettingsStore store(params);
  if (store.IsOpen()) store.RecordSwitch(result);
  return result;
}

// Closes the connections of the switch's downloads on every way out.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(CUpdaterContext* handle) : handle_(handle) {}
  ~ConnectionCloser() { handle_->downloadManager->CloseConnections(); }
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  CUpdaterContext* handle_;
};

int32_t SwitchGroup(CUpdaterContext* handle, UPDATER_PARAMS* params, const char* group,
                    bool byName) {
  ConnectionCloser closer(handle);
  IniCacheClear();
  handle->downloadManager->Reset(false);

  uint32_t finished = 1;
  std::string current;
  std::string old;
  {
    SettingsStore store(params);
    if (!store.IsOpen()) return UPD_ERR_SETTINGS_READ;
    finished = store.Number(kFinishedName, 1);
    current = store.Text("UpdateServerGroup");
    old = store.Text("UpdateServerGroupOld");
    // Only a regular group is one to return to.
    if (!current.empty() && !IsSpecialGroup(current) && !SameGroup(current, old)) {
      store.SetText("UpdateServerGroupOld", current);
      old = current;
    }
  }
  if (byName) {
    if (group == nullptr || group[0] == '\0') return UPD_ERR_ARGUMENT;
    if (!SameGroup(group, current)) return SwitchUpdateGroup(handle, params, false, group);
  } else if (!SameGroup(current, old)) {
    return SwitchUpdateGroup(handle, params, true, nullptr);
  }

  if (finished != 0) return UPD_ALREADY_IN_GROUP;
  // An earlier switch did not get the new group's list: try once more.
  const int32_t result = UpdDownloadVERFile(handle, params);
  SettingsStore store(params);
  if (store.IsOpen()) store.RecordSwitch(result);
  return result != 0 ? UPD_GROUP_SWITCH_INCOMPLETE : 0;
}

}  // namespace

extern "C" UPD_EXPORT int32_t UpdSwitchUpdateGroup(struct CUpdaterContext* handle,
                                                   UPDATER_PARAMS* params, const char* group,
                                                   int32_t byName) {
  ExportRules rules;
  rules.seedRandom = true;
  rules.refuseWhileBusy = true;
  return RunExport(handle, params, rules, [&](ExportScope&) {
    return SwitchGroup(handle, params, group, byName != 0);
  });
}

extern "C" UPD_EXPORT int32_t UpdSwitchModulesType(struct CUpdaterContext* handle,
                                                   UPDATER_PARAMS* params, int32_t type) {
  switch (type) {
    case 0:
      return UpdSwitchUpdateGroup(handle, params, nullptr, 0);
    case 1:
      return UpdSwitchUpdateGroup(handle, params, kPrerelease, 1);
    case 2:
      return UpdSwitchUpdateGroup(handle, params, kDeferred, 1);
    default:
      return UPD_ERR_ARGUMENT;
  }
}
