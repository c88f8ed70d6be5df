// The installed-component list: one record per engine type that an update list offers in an allowed group for the wanted platforms.
#include <cstring>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/engine_texts.h"

namespace {

// A null list or a count of 0 matches no platform, so nothing is loaded then.
bool IsWantedPlatform(uint32_t platform, const int32_t* platforms, uint64_t count) {
  for (uint64_t i = 0; platforms != nullptr && i < count; ++i) {
    if (static_cast<uint32_t>(platforms[i]) == platform) return true;
  }
  return false;
}

}  // namespace

// The result is always the list's count after loading, so a null path or a list that cannot be
// loaded returns the count unchanged.
int64_t CInstalledList::LoadFromVerFile(const char* path, const CGroupList& groups, const CListBase& baseList,
                                        const int32_t* platforms, uint64_t count) {
  if (path == nullptr) return GetCount();
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  if (file == nullptr || !file->IsLoaded()) return GetCount();
  for (uint32_t i = 0; i < file->SectionCount(); ++i) {
    const char* section = file->SectionNameAt(i);
    // Sections with a channel prefix are skipped; only plain sections whose category is "engine"
    // are considered.
    if (section == nullptr || SectionChannel(section) != kChannelNone) continue;
    const char* category = file->GetString(section, "category", nullptr);
    if (category == nullptr || StrICmp(category, "engine") != 0) continue;
    char group[256];
    char platformName[16];
    char type[64];
    (void)IniProfileGetString(section, "group", "", group, sizeof group, path);
    (void)IniProfileGetString(section, "platform", "", platformName, sizeof platformName, path);
    (void)IniProfileGetString(section, "type", "", type, sizeof type, path);
    const std::optional<uint32_t> platform = ParseEnginePlatform(platformName);
    if (!platform || !IsWantedPlatform(*platform, platforms, count)) continue;
    if (!groups.ContainsAny(group)) continue;
    // An empty type is skipped, as is a type already held for that platform, so the first matching
    // section of a type wins.
    if (type[0] == '\0' || FindByTypeAndPlatform(type, *platform) >= 0) continue;

    _INSTALLED_COMPONENT_INFO record{};
    StrCopy(record.type, sizeof record.type, type);
    // The installed build comes from the base list's engine entry of that type and platform, or 0
    // when none is installed.
    const int64_t installed = baseList.FindByType(kCategoryEngine, type, *platform, 0xFFFFFFFFu);
    record.installedBuild = installed >= 0 ? baseList[installed].build : 0;
    record.category = kCategoryEngine;
    record.platform = *platform;
    Add(record);
  }
  return GetCount();
}

int64_t CInstalledList::LoadForCurrentPlatform(const char* path, const CGroupList& groups,
                                               const CListBase& baseList) {
  // The current platform is passed as a one-element platform list.
  const int32_t platform = static_cast<int32_t>(GetCurrentPlatformId());
  return LoadFromVerFile(path, groups, baseList, &platform, 1);
}
