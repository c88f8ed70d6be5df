// Installed engine modules: reading the modules folder through the host's module interface, and dropping modules of update groups that are not allowed.
#include <memory>
#include <optional>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/module_interface.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// Whether the first section of the list that describes the module (category,
// platform and type) admits its group. A module no section describes stays.
bool GroupAllowed(const char* listPath, const _COMPONENT_INFO& module, const CGroupList& groups) {
  IniLock lock;
  const CIniFile* file = IniCacheFind(listPath);
  if (file == nullptr || !file->IsLoaded()) return true;
  for (uint32_t i = 0; i < file->SectionCount(); ++i) {
    const char* section = file->SectionNameAt(i);
    if (section == nullptr) continue;
    const std::optional<uint32_t> category = ParseCategory(file->GetString(section, "category", ""));
    const std::optional<uint32_t> platform = ParseEnginePlatform(file->GetString(section, "platform", ""));
    if (category.value_or(0) != module.category) continue;
    if (static_cast<int64_t>(platform ? *platform : -1) != static_cast<int64_t>(module.platform)) continue;
    if (StrICmp(file->GetString(section, "type", ""), module.type) != 0) continue;
    char group[256];
    if (!file->GetStringBuf(section, "group", "", group, sizeof group)) group[0] = '\0';
    return groups.ContainsAny(group);
  }
  return true;
}

}  // namespace

int64_t CBaseKupList::LoadInstalledModules(const UPDATER_PARAMS* params, const char* modulesFolder,
                                           const char* listPath, const CGroupList* groups) {
  CModuleInterface moduleInterface = AcquireModuleInterface(params);
  if (!moduleInterface.IsPresent()) return GetCount();
  const bool checkGroups = listPath != nullptr && groups != nullptr && groups->GetCount() > 0;
  auto record = std::make_unique<_COMPONENT_INFO>();
  if (modulesFolder != nullptr) {
    for (const char* path : CFileEnumerator(modulesFolder, "em*.dat", kOsFileAttrRegular)) {
      *record = _COMPONENT_INFO{};
      StrCopy(record->file, sizeof record->file, path);
      if (!AddInstalledModule(moduleInterface, *record)) continue;
      if (checkGroups && !GroupAllowed(listPath, (*this)[GetCount() - 1], *groups)) {
        // A module of a group this machine no longer follows goes.
        RemoveAt(GetCount() - 1);
        (void)OsFileDelete(path);
      }
    }
  }
  ReleaseModuleInterface(params, &moduleInterface);
  return GetCount();
}

int64_t CBaseKupList::Reload(const UPDATER_PARAMS* params, const char* modulesFolder, const char* listPath,
                             const CGroupList* groups) {
  RemoveAll();
  return LoadInstalledModules(params, modulesFolder, listPath, groups);
}
