// Channel lists and the update throttle: the list readers of a run, the matching of update, channel and local records, the throttles and the newest-engine test.
#include "updater/engine/lists/channel_lists.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"

namespace {

// Picking a record sets both bits and dropping it clears both, so one mask keeps them in step.
constexpr uint32_t kInfoInstallWanted = kInfoWanted | kInfoInstall;  // 0x900

// Calls visit(record) for every section of the list at `path` whose name
// names `channel` and that the record reader accepts, in file order, under
// the INI mutex. A list that cannot be loaded has no sections.
template <typename Visit>
void ForEachRecord(const char* path, uint32_t channel, Visit visit) {
  if (path == nullptr) return;
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  if (file == nullptr || !file->IsLoaded()) return;
  // One record is reused for every section, so each visit must copy what it keeps before the next
  // section overwrites it.
  auto record = std::make_unique<_COMPONENT_INFO>();
  for (uint32_t i = 0; i < file->SectionCount(); ++i) {
    const char* name = file->SectionNameAt(i);
    // Sections of other channels are rejected by name alone, before the record reader runs.
    if (name == nullptr || SectionChannel(name) != channel) continue;
    if (!ReadComponentInfo(path, name, record.get(), 0)) continue;
    visit(*record);
  }
}

// The n-th engine section of the channel into slot n.
int64_t LoadSlots(CListBase* list, const char* path, uint32_t channel) {
  // Slots count only the engine sections of the channel. The list grows but never shrinks: three
  // engine sections loaded into a five-entry list replace slots 0 to 2, keep slots 3 and 4, and
  // return 3.
  int64_t slot = 0;
  ForEachRecord(path, channel, [&](const _COMPONENT_INFO& record) {
    if (record.category != kCategoryEngine) return;
    if (slot >= list->GetCount()) list->SetSize(slot + 1);
    (*list)[slot] = record;
    ++slot;
  });
  return slot;
}

int64_t AppendCategory(CListBase* list, const char* path, uint32_t channel, uint32_t category) {
  // Records are appended to whatever the list already holds, and the whole list's count is
  // returned, not the number added.
  ForEachRecord(path, channel, [&](const _COMPONENT_INFO& record) {
    if (record.category == category) list->Add(record);
  });
  return list->GetCount();
}

bool SameTypeAndPlatform(const _COMPONENT_INFO& r, const char* type, uint32_t platform) {
  return r.platform == platform && StrICmp(r.type, type) == 0;
}

// Puts the local record in the place of the list record: the local record
// takes the list record's name, and the list record keeps its install and
// mirror wishes.
void TakeLocal(_COMPONENT_INFO* listRecord, _COMPONENT_INFO* localRecord) {
  // The wishes are read before the overwrite. The local record is renamed in the local list
  // itself.
  const uint32_t wishes = listRecord->flags & (kInfoInstall | kInfoMirror);
  StrCopy(localRecord->name, sizeof localRecord->name, listRecord->name);
  *listRecord = *localRecord;
  listRecord->flags |= wishes;
}

}  // namespace

int64_t CContinuousList::LoadFromVerFile(const char* path) { return LoadSlots(this, path, kChannelContinuous); }
int64_t CPreliminaryList::LoadFromVerFile(const char* path) { return LoadSlots(this, path, kChannelPreliminary); }
int64_t CReverseList::LoadFromVerFile(const char* path) { return LoadSlots(this, path, kChannelReverse); }

int64_t CContinuousList::LoadCategoryFromVerFile(const char* path, uint32_t category) {
  return AppendCategory(this, path, kChannelContinuous, category);
}

int64_t CReverseList::LoadCategoryFromVerFile(const char* path, uint32_t category) {
  return AppendCategory(this, path, kChannelReverse, category);
}

int64_t CUpdateList::LoadCategoryFromVerFile(const char* path, uint32_t category) {
  int64_t count = 0;
  ForEachRecord(path, kChannelNone, [&](const _COMPONENT_INFO& record) {
    // Categories 0 to 2 are never merged here. `count` is the value of the last AddOrMerge, or 0
    // when no section matched.
    if (record.category != category || record.category <= 2) return;
    count = AddOrMerge(record, 0);
  });
  return count;
}

int64_t CUpdateList::LoadForInstalled(const CUpdaterContext* handle, const char* path, CInstalledList* installed) {
  const uint32_t flags = handle != nullptr && handle->params != nullptr ? handle->params->flags : 0;
  // With either bit of 0xC0 set, installed engine modules are only marked current, and the list
  // comes back unchanged.
  if ((flags & 0xC0) != 0) {
    // No engine module goes into this run's update list.
    for (int64_t i = 0; i < installed->GetCount(); ++i) {
      if ((*installed)[i].category == kCategoryEngine) (*installed)[i].flags |= kInstalledCurrent;
    }
    return GetCount();
  }
  ForEachRecord(path, kChannelNone, [&](const _COMPONENT_INFO& record) {
    if (record.category != kCategoryEngine) return;
    // Only offers for a type and platform already installed are added. Each is added by Add, so a
    // second section for the same module gives a second record.
    if (installed->FindByTypeAndPlatform(record.type, record.platform) < 0) return;
    const int64_t index = Add(record);
    (*this)[index].flags |= kInfoInstallWanted;
  });
  return GetCount();
}

void CUpdateList::ReconcileWithLocal(CListBase* local) {
  auto original = std::make_unique<_COMPONENT_INFO>();
  for (int64_t i = 0; i < GetCount(); ++i) {
    const _COMPONENT_INFO& u = (*this)[i];
    if (u.category != kCategoryEngine || u.level != 0) continue;
    const int64_t m = local->FindByTypeLevelChannel(u.type, u.platform, 0, u.channel, 0);
    if (m < 0) continue;
    const _COMPONENT_INFO& found = (*local)[m];
    // The same build at another size, not from an installed module, is left to be fetched again.
    // Nothing below runs for it.
    if (found.build == u.build && found.size != u.size && (found.flags & kInfoInstalledModule) == 0) continue;

    const uint32_t offered = FollowLevelChain(i, nullptr, nullptr);
    const uint32_t held = local->FollowLevelChain(m, nullptr, nullptr);
    // `u` refers into this list, and TakeLocal may overwrite it when `j` reaches `i`, so the keys
    // are copied first.
    char type[sizeof u.type];
    StrCopy(type, sizeof type, u.type);
    const uint32_t platform = u.platform;

    for (int64_t j = 0; j < GetCount(); ++j) {
      _COMPONENT_INFO& x = (*this)[j];
      if (!SameTypeAndPlatform(x, type, platform)) continue;
      if (held >= offered) {
        // The local chain reaches as far as the offered one: every offered
        // record is taken from its local file, or not wanted at all.
        const int64_t k = local->FindByTypeLevelChannel(x.type, x.platform, x.level, x.channel, 0);
        if (k < 0) {
          x.flags &= ~kInfoInstallWanted;
        } else {
          TakeLocal(&x, &(*local)[k]);
        }
        continue;
      }
      *original = x;
      for (int64_t k = local->FindByTypeLevelChannel(original->type, original->platform, original->level,
                                                     original->channel, 0);
           k >= 0; k = local->FindByTypeLevelChannel(original->type, original->platform, original->level,
                                                     original->channel, k + 1)) {
        const _COMPONENT_INFO& candidate = (*local)[k];
        // An installed module fits a non-mirror offer of the same build. Any other local file must
        // match both build and base.
        const bool fits = (candidate.flags & kInfoInstalledModule) != 0
                              ? (original->flags & kInfoMirror) == 0 && candidate.build == original->build
                              : candidate.build == original->build && candidate.base == original->base;
        if (fits) TakeLocal(&x, &(*local)[k]);
      }
    }

    // A local copy of the same build with another size is fetched again.
    for (int64_t j = 0; j < GetCount(); ++j) {
      _COMPONENT_INFO& x = (*this)[j];
      if (x.category != kCategoryEngine) continue;
      const int64_t k = local->FindByTypeLevelChannel(x.type, x.platform, x.level, x.channel, 0);
      if (k >= 0 && (*local)[k].build == x.build && (*local)[k].size != x.size) x.flags |= kInfoWanted;
    }
  }
}

void CContinuousList::SelectForInstalled(CListBase* updateList, const CListBase& baseList,
                                         const CListBase& localList, CInstalledList* installed) {
  for (int64_t i = 0; i < updateList->GetCount(); ++i) {
    const _COMPONENT_INFO& u = (*updateList)[i];
    if (u.level != 0 || (u.flags & kInfoInstall) == 0) continue;
    // `target` is the build the offered level chain reaches. A continuous entry must build exactly
    // that.
    const int64_t target = updateList->FollowLevelChain(i, nullptr, nullptr);

    int64_t chosen = -1;
    int64_t chosenBase = -1;
    for (int64_t j = FindNextByType(u.category, u.type, u.platform, 0); j >= 0;
         j = FindNextByType(u.category, u.type, u.platform, j + 1)) {
      const _COMPONENT_INFO& c = (*this)[j];
      // A size that is not given (-1) says nothing about the download.
      if (c.build != target || c.size == -1) continue;
      const int64_t base =
          baseList.FindByTypeBuild(u.type, u.platform, static_cast<int64_t>(static_cast<uint32_t>(c.base)));
      if (base < 0) continue;
      // The smallest download wins, compared unsigned, and a tie keeps the earlier entry. With
      // sizes 500 and 300 at the target build, the 300 entry is chosen.
      if (chosen < 0 || static_cast<uint32_t>(c.size) < static_cast<uint32_t>((*this)[chosen].size)) {
        chosen = j;
        chosenBase = base;
      }
    }
    if (chosen < 0) continue;
    const int64_t record = installed->FindByTypeAndPlatform(u.type, u.platform);
    // A chosen entry without an installed record changes nothing.
    if (record < 0) continue;

    char type[sizeof u.type];
    StrCopy(type, sizeof type, u.type);
    const uint32_t platform = u.platform;
    for (int64_t j = 0; j < updateList->GetCount(); ++j) {
      _COMPONENT_INFO& x = (*updateList)[j];
      // Every update-list engine record of this type and platform is dropped, since the continuous
      // entry replaces the whole chain.
      if (x.category == kCategoryEngine && SameTypeAndPlatform(x, type, platform)) x.flags &= ~kInfoInstallWanted;
    }

    const _COMPONENT_INFO& base = baseList[chosenBase];
    _INSTALLED_COMPONENT_INFO& installedRecord = (*installed)[record];
    installedRecord.continuousIndex = static_cast<uint32_t>(chosen);
    installedRecord.flags |= kInstalledContinuous;
    if ((base.flags & kInfoInstalledModule) != 0) installedRecord.flags |= kInstalledFromModuleBase;

    _COMPONENT_INFO& c = (*this)[chosen];
    // The base file found in the base list becomes the build's base.
    StrCopy(c.basePath, sizeof c.basePath, base.file);
    c.flags |= kInfoInstallWanted;
    const int64_t local = localList.FindByNameBuildBase(c.name, c.category, c.build, c.base);
    if (local >= 0) {
      // A local copy with the same name, category, build and base is used in place of a download.
      c.flags = (c.flags & ~kInfoWanted) | kInfoLocal;
      StrCopy(c.file, sizeof c.file, localList[local].file);
    }
  }
}

void CPreliminaryList::MarkMissing(const CListBase& local) {
  for (int64_t i = 0; i < GetCount(); ++i) {
    _COMPONENT_INFO& r = (*this)[i];
    const char* underscore = std::strchr(r.name, '_');
    // Only the part after the first '_' is looked up, so "a_b" searches local records named "b".
    const char* name = underscore != nullptr ? underscore + 1 : r.name;
    int64_t hit = local.FindByName(name, r.category, 0);
    if (hit < 0) {
      r.flags |= kInfoWanted;
      continue;
    }
    for (; hit >= 0; hit = local.FindByName(name, r.category, hit + 1)) {
      // A local record of the name makes the entry wanted only when it is at level 0 with an older
      // build.
      if (local[hit].level == 0 && local[hit].build < r.build) {
        r.flags |= kInfoWanted;
        break;
      }
    }
  }
}

bool ThrottleAllows(const char* path, const char* section, int64_t last, int64_t now, ThrottleRandom random) {
  uint32_t chance = static_cast<uint32_t>(IniProfileGetInt(section, "UpdateProb", 0, path));
  if (last != -1 && last < now) {
    // The chance is divided by whole hours since `last`. UpdateProb 24 with `last` six hours back
    // gives 4, so one draw in four passes. An unknown or future `last` divides nothing.
    const uint64_t hours = static_cast<uint64_t>(now - last) / 3600;
    if (hours > 0) chance = static_cast<uint32_t>(chance / hours);
  }
  if (chance == 0) return true;
  const uint32_t deadline = static_cast<uint32_t>(IniProfileGetInt(section, "UpdateMaxDelay", 0, path));
  // UpdateMaxDelay is compared with `now` cut to 32 bits. A missing key reads as 0, which is never
  // later than now, so the random draw only matters while a future deadline is set.
  if (deadline <= static_cast<uint32_t>(now)) return true;
  // Without a draw function the throttle refuses.
  return random != nullptr && static_cast<uint32_t>(random()) % chance == 0;
}

namespace {

int DrawFromC() { return std::rand(); }

}  // namespace

bool ShouldUpdateNow(const char* path, int64_t last) {
  return ThrottleAllows(path, "SETUP", last, static_cast<int64_t>(std::time(nullptr)), DrawFromC);
}

bool ShouldUpdatePreliminaryNow(const char* path, int64_t last) {
  return ThrottleAllows(path, "PRELIMINARY", last, static_cast<int64_t>(std::time(nullptr)), DrawFromC);
}

bool IsInstalledEngineNewest(const char* path, const CListBase& baseList) {
  CUpdateList offered;
  ForEachRecord(path, kChannelNone, [&](const _COMPONENT_INFO& record) {
    if (record.category == kCategoryEngine) offered.Add(record);
  });
  const uint32_t platform = GetCurrentPlatformId();
  int64_t best = -1;
  for (int64_t i = 0; i < baseList.GetCount(); ++i) {
    const _COMPONENT_INFO& r = baseList[i];
    // Only records with moduleId 3 for the current platform and a positive build count. The
    // highest build wins, and the first one wins a tie.
    if (r.moduleId != 3 || r.platform != platform || r.build <= 0) continue;
    if (best < 0 || r.build > baseList[best].build) best = i;
  }
  const char* type = best >= 0 ? baseList[best].type : "";
  const uint32_t bestPlatform = best >= 0 ? baseList[best].platform : 0;
  const int64_t build = best >= 0 ? baseList[best].build : 0;
  const uint32_t chained = offered.GetLatestChainedBuild(type, bestPlatform, nullptr);
  // True when nothing is offered for that type and platform, or when the offered chain ends below
  // the installed build. Equal builds give false. With no installed record the build is 0, so only
  // an empty offer gives true.
  return chained == 0 || static_cast<int64_t>(chained) < build;
}
