// UpdSetupEngines3: engine modules installed from a folder of Kup packages on a temporary handle, for the allowed update groups of this platform.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "updater/api/updater_handle.h"
#include "updater/engine/install/engine_install.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

// Flags of the candidate records.
constexpr uint32_t kWanted = 0x100;     // to be installed
constexpr uint32_t kLocal = 0x200;      // the package is already here
constexpr uint32_t kRemoved = 0x400;    // not used: its file goes afterwards
constexpr uint32_t kToFetch = 0x800;    // would be fetched
constexpr uint32_t kUpToDate = 0x2;     // installed list: nothing to install
constexpr size_t kGroupTextSize = 512;

std::string WithSlash(const char* folder) {
  std::string text = folder != nullptr ? folder : "";
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// Only a plain file name may name a module of the modules folder: a package
// must not make the installer delete anything elsewhere.
bool IsPlainName(const char* name) {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

void MarkRemoved(_COMPONENT_INFO* record) {
  record->flags = (record->flags | kRemoved) & ~(kWanted | kToFetch);
}

// Keeps, of the candidates of one type and platform, only those on the chain
// that reaches the highest build, and marks the installed-list entry up to
// date when the installed modules already reach it.
void ChooseChain(CListBase* candidates, const CBaseKupList& installedModules,
                 _INSTALLED_COMPONENT_INFO* entry) {
  CArray<int, int> chain;
  const uint32_t target = FindModuleUpgradePath(*candidates, entry->type, entry->platform, nullptr, &chain);
  const uint32_t current = installedModules.GetLatestChainedBuild(entry->type, entry->platform, nullptr);
  entry->installedBuild = current;
  for (int64_t i = 0; i < candidates->GetCount(); ++i) {
    _COMPONENT_INFO& record = (*candidates)[i];
    if (record.platform != entry->platform || StrICmp(record.type, entry->type) != 0) continue;
    bool onChain = false;
    for (int64_t k = 0; k < chain.GetCount(); ++k) onChain = onChain || chain[k] == i;
    if (!onChain) MarkRemoved(&record);
  }
  if (current < target) return;
  entry->flags |= kUpToDate;
  for (int64_t i = 0; i < candidates->GetCount(); ++i) {
    _COMPONENT_INFO& record = (*candidates)[i];
    if (record.platform != entry->platform || StrICmp(record.type, entry->type) != 0) continue;
    record.flags &= ~(kWanted | kToFetch);
  }
}

int32_t SetupEngines(CUpdaterContext* handle, const std::string& modulesFolder,
                     const std::string& kupFolder, const char* groupsText) {
  CBaseKupList& installedModules = handle->installedState->baseKups;
  CInstalledList& installed = handle->installedState->installed;
  (void)installedModules.LoadInstalledModules(handle->params, modulesFolder.c_str(), nullptr, nullptr);
  char bounded[kGroupTextSize] = {};
  if (groupsText != nullptr) StrCopy(bounded, sizeof bounded, groupsText);
  CGroupList groups;
  groups.AddFromCommaList(bounded);

  CLocalList candidates;
  (void)AddKupFilesFromFolder(kupFolder.c_str(), &candidates, 0, kWanted | kLocal | kToFetch, true,
                              false, "*.kup", false);
  installedModules.DropOtherPlatforms();

  const uint32_t platform = GetCurrentPlatformId();
  for (int64_t i = 0; i < candidates.GetCount(); ++i) {
    _COMPONENT_INFO& record = candidates[i];
    if (groups.ContainsAny(record.group) && record.platform == platform) {
      if (installed.FindByTypeAndPlatform(record.type, record.platform) < 0) {
        _INSTALLED_COMPONENT_INFO entry{};
        StrCopy(entry.type, sizeof entry.type, record.type);
        entry.category = kCategoryEngine;
        entry.platform = record.platform;
        installed.Add(entry);
      }
      continue;
    }
    // A module of a group this machine does not take is removed.
    if (IsPlainName(record.filename)) {
      installedModules.DeleteEntryFile(modulesFolder.c_str(), record.filename);
    }
    MarkRemoved(&record);
  }
  for (int64_t i = 0; i < installed.GetCount(); ++i) {
    ChooseChain(&candidates, installedModules, &installed[i]);
  }

  CListBase noContinuous;
  uint32_t detail = 0;
  const int32_t result =
      InstallEngineModules(handle, candidates, noContinuous, false, installed, &detail, false);
  if (result == 0 || result == UPD_NOTHING_TO_DO) {
    const UPDATER_PARAMS* params = handle->params;
    SettingsProvider* store = SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                                                   const_cast<char*>(params->settingsSection));
    if (store != nullptr) {
      (void)SettingsProviderSetNumber(store, "InstallTime", static_cast<uint32_t>(std::time(nullptr)));
      SettingsProviderClose(store);
    }
  }
  for (int64_t i = 0; i < candidates.GetCount(); ++i) {
    if ((candidates[i].flags & kRemoved) != 0) (void)OsFileDelete(candidates[i].file);
  }
  return result;
}

}  // namespace

extern "C" UPD_EXPORT int32_t UpdSetupEngines3(UPDATER_PARAMS* params, const char* extraFolder,
                                               const char* modulesFolder, const char* kupFolder,
                                               const char* groups) {
  try {
    // An empty folder would become the file-system root: the modules and
    // their work folder, or the Kup folder and the handle's work files.
    if (modulesFolder == nullptr || modulesFolder[0] == '\0' || kupFolder == nullptr ||
        kupFolder[0] == '\0') {
      return UPD_ERR_ARGUMENT;
    }
    const std::string extra = WithSlash(extraFolder);
    const std::string modules = WithSlash(modulesFolder);
    const std::string kups = WithSlash(kupFolder);
    char work[4096];
    StrCopy(work, sizeof work, kups.c_str());
    CutLastPathComponent(work);
    const TemporaryBackupStore backupStore(work);
    CUpdaterContext* handle = UpdInitialize3(work, modules.c_str(), extra.c_str(), nullptr, nullptr, -1);
    if (handle == nullptr) {
      backupStore.Remove(nullptr);
      return UPD_ERR_NOT_INITIALIZED;
    }
    handle->params = params;
    int32_t result = UPD_ERR_NO_MEMORY;
    try {
      // Without a record there is no host to build modules with.
      result = params != nullptr ? SetupEngines(handle, modules, kups, groups) : UPD_ERR_NO_PARAMS;
    } catch (...) {
      result = UPD_ERR_NO_MEMORY;
    }
    IniCacheClear();
    if (params != nullptr) (void)UpdDeleteDefaultServers(handle, params);
    // The temporary handle's additions to the backup store are no part of
    // what was installed.
    backupStore.Remove(handle);
    UpdUninitialize(handle);
    return result;
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}
