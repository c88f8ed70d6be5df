// Module lists: component records with their state bits, the finders every engine step uses, level chains, the list set of a handle and the group list.
#include "updater/engine/lists/module_lists.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/platform/text/charset.h"
#include "common/platform/text/crc32.h"
#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/list_url_rules.h"
#include "updater/engine/support/module_interface.h"
#include "updater/engine/support/support_routines.h"
#include "updater/net/transport/http/url_text.h"

namespace {

// Platform must match exactly; the type is compared with SameText.
bool TypeAndPlatform(const _COMPONENT_INFO& r, const char* type, uint32_t platform) {
  return r.platform == platform && SameText(r.type, type);
}

// An incremental's base, compared as an unsigned 32-bit number with a full build.
bool BaseIs(const _COMPONENT_INFO& r, int64_t build) {
  // For example, base -1 becomes 4294967295, so it matches a build of 0xFFFFFFFF but never a build
  // of -1.
  return static_cast<int64_t>(static_cast<uint32_t>(r.base)) == build;
}

// The masked bits must equal the wanted bit exactly, so a record that also carries another bit of
// the same mask is not due.
bool DueForDownload(const _COMPONENT_INFO& r, bool mirror) {
  return mirror ? (r.flags & 0x1200) == kInfoMirror : (r.flags & 0x300) == kInfoWanted;
}

// Returns the first index from `from` on whose record satisfies match, or -1. A negative `from`
// starts at 0.
template <typename List, typename Match>
int64_t FindFirst(const List& list, int64_t from, Match match) {
  for (int64_t i = from < 0 ? 0 : from; i < list.GetCount(); ++i) {
    if (match(list[i])) return i;
  }
  return -1;
}

}  // namespace

// Removed records are skipped; `from` lets a caller continue the search after an earlier hit.
int64_t CListBase::FindByName(const char* name, uint32_t category, int64_t from) const {
  return FindFirst(*this, from, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && r.category == category && SameText(r.name, name);
  });
}

int64_t CListBase::FindByNameBuildBase(const char* name, uint32_t category, int64_t build,
                                       int32_t base) const {
  return FindFirst(*this, 0, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && r.category == category && SameText(r.name, name) && r.build == build &&
           r.base == base;
  });
}

int64_t CListBase::FindByType(uint32_t category, const char* type, uint32_t platform,
                              uint32_t mask) const {
  return FindFirst(*this, 0, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && r.category == category && TypeAndPlatform(r, type, platform) &&
           (r.flags & mask) != 0;
  });
}

int64_t CListBase::FindByTypeBuild(const char* type, uint32_t platform, int64_t build) const {
  return FindFirst(*this, 0, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && TypeAndPlatform(r, type, platform) && r.build == build;
  });
}

int64_t CListBase::FindByTypeBuildBase(const char* type, uint32_t platform, int64_t build,
                                       int32_t base) const {
  return FindFirst(*this, 0, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && TypeAndPlatform(r, type, platform) && r.build == build && r.base == base;
  });
}

int64_t CListBase::FindByTypeLevel(const char* type, uint32_t platform, int32_t level) const {
  return FindFirst(*this, 0, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && TypeAndPlatform(r, type, platform) && r.level == level;
  });
}

int64_t CListBase::FindByTypeLevelChannel(const char* type, uint32_t platform, int32_t level,
                                          uint32_t channel, int64_t from) const {
  return FindFirst(*this, from, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && TypeAndPlatform(r, type, platform) && r.level == level &&
           r.channel == channel;
  });
}

// All eight fields must match a record that is not removed; AddKupFilesFromFolder uses this to
// leave out duplicate Kups.
int64_t CListBase::FindEqual(uint32_t category, uint32_t channel, const char* type,
                             uint32_t platform, int32_t level, int32_t base, int64_t build,
                             uint32_t language) const {
  return FindFirst(*this, 0, [&](const _COMPONENT_INFO& r) {
    return !Removed(r) && r.category == category && r.channel == channel &&
           TypeAndPlatform(r, type, platform) && r.level == level && r.base == base &&
           r.build == build && r.language == language;
  });
}

int64_t CListBase::FindEngineByLevel(int32_t level, const char* type, uint32_t platform,
                                     bool includeRemoved) const {
  return FindByLevel(level, kCategoryEngine, type, platform, includeRemoved);
}

// With includeRemoved, records flagged kInfoRemoved can be returned too.
int64_t CListBase::FindByLevel(int32_t level, uint32_t category, const char* type,
                               uint32_t platform, bool includeRemoved) const {
  return FindFirst(*this, 0, [&](const _COMPONENT_INFO& r) {
    return (includeRemoved || !Removed(r)) && r.category == category &&
           TypeAndPlatform(r, type, platform) && r.level == level;
  });
}

// Unlike most finders here, this one also returns removed records.
int64_t CListBase::FindNextByType(uint32_t category, const char* type, uint32_t platform,
                                  int64_t from) const {
  return FindFirst(*this, from, [&](const _COMPONENT_INFO& r) {
    return r.category == category && TypeAndPlatform(r, type, platform);
  });
}

int64_t CListBase::FindNextToDownload(bool mirror) const {
  return FindFirst(*this, 0,
                   [&](const _COMPONENT_INFO& r) { return !Removed(r) && DueForDownload(r, mirror); });
}

int64_t CListBase::FindFirstReference() const {
  return FindFirst(*this, 0, [](const _COMPONENT_INFO& r) { return (r.flags & kInfoReference) != 0; });
}

// Adds to `start` the size of every live record due for either download kind, each taken as 32
// bits. For example, start 100 with due sizes 50 and -1 gives 150.
uint64_t CListBase::GetDownloadSize(uint64_t start) const {
  uint64_t total = start;
  for (int64_t i = 0; i < GetCount(); ++i) {
    const _COMPONENT_INFO& r = (*this)[i];
    if (Removed(r) || !(DueForDownload(r, false) || DueForDownload(r, true))) continue;
    // A size that is not given must not count as 4 GiB towards the consent.
    if (r.size != -1) total += static_cast<uint32_t>(r.size);
  }
  return total;
}

// At level L it moves to the first live record of L with the start's type, platform and category
// whose base is the current build. A missing link ends the walk unless the current record is
// itself at L. For example, level 0 build 100 and level 1 base 100 build 110, with nothing at
// level 2, returns 110 and its index. A bad start returns 0 and leaves out unset.
uint32_t CListBase::FollowLevelChain(int64_t start, const CListBase* other, int64_t* out) const {
  const CListBase& list = other != nullptr ? *other : *this;
  if (start < 0 || start >= list.GetCount()) return 0;
  const _COMPONENT_INFO& first = list[start];
  int64_t current = start;
  for (int32_t level = 1; level <= kHighestLevel; ++level) {
    const int64_t build = list[current].build;
    int64_t next = FindFirst(list, 0, [&](const _COMPONENT_INFO& r) {
      return r.level == level && BaseIs(r, build) && TypeAndPlatform(r, first.type, first.platform) &&
             r.category == first.category && !Removed(r);
    });
    if (next >= 0) {
      current = next;
    } else if (list[current].level != level) {
      break;
    }
  }
  if (out != nullptr) *out = current;
  return static_cast<uint32_t>(list[current].build);
}

// Starts at the first level-0 record of the type and platform, removed or not, and follows the
// next level whose base is the current build. Returns that last build, or 0 without a level-0
// record; category is not compared. The level rises by one per step, so the walk ends.
uint32_t CListBase::GetLatestChainedBuild(const char* type, uint32_t platform,
                                          const CListBase* other) const {
  const CListBase& list = other != nullptr ? *other : *this;
  int64_t current = FindFirst(list, 0, [&](const _COMPONENT_INFO& r) {
    return r.level == 0 && TypeAndPlatform(r, type, platform);
  });
  if (current < 0) return 0;
  for (;;) {
    const int32_t level = list[current].level + 1;
    const int64_t build = list[current].build;
    int64_t next = FindFirst(list, 0, [&](const _COMPONENT_INFO& r) {
      return r.level == level && BaseIs(r, build) && !Removed(r) && TypeAndPlatform(r, type, platform);
    });
    if (next < 0) break;
    current = next;
  }
  return static_cast<uint32_t>(list[current].build);
}

// From level 9 down, reach[L][base] holds the highest build reachable from a live record at L with
// that base (level 0 keyed 0), and choice holds the record giving it. The choices are then
// followed up from level 0 into `out`. For example, 100 at level 0, 120 and 110 on base 100, and
// 150 on base 110 give 150, with out holding 100, 110 and 150.
uint32_t FindModuleUpgradePath(const CListBase& list, const char* type, uint32_t platform,
                               const CListBase* other, CArray<int, int>* out) {
  const CListBase& searched = other != nullptr ? *other : list;
  if (out != nullptr) out->RemoveAll();
  std::map<int64_t, int64_t> reach[11];
  std::map<int64_t, int64_t> choice[10];
  for (int level = 9; level >= 0; --level) {
    for (int64_t i = 0; i < searched.GetCount(); ++i) {
      const _COMPONENT_INFO& r = searched[i];
      if (Removed(r) || r.level != level || !TypeAndPlatform(r, type, platform)) continue;
      const int64_t key = level > 0 ? static_cast<int64_t>(static_cast<uint32_t>(r.base)) : 0;
      auto further = reach[level + 1].find(r.build);
      const int64_t value = further != reach[level + 1].end() ? further->second : r.build;
      auto known = reach[level].find(key);
      if (known == reach[level].end()) {
        // A first entry is never below the record's own build or its base.
        reach[level][key] = std::max({value, r.build, key});
        choice[level][key] = i;
      } else if (value > known->second) {
        known->second = value;
        choice[level][key] = i;
      }
    }
  }
  auto top = reach[0].find(0);
  // With no live level-0 record of the type, the result is 0 and out stays empty.
  if (top == reach[0].end()) return 0;
  const int64_t result = top->second;
  int64_t key = 0;
  for (int level = 0; level <= kHighestLevel; ++level) {
    auto chosen = choice[level].find(key);
    if (chosen == choice[level].end()) break;
    if (out != nullptr) out->Add(static_cast<int>(chosen->second));
    const int64_t build = searched[chosen->second].build;
    // The walk stops at the best build, or when a level has no choice for the key.
    if (build == result) break;
    key = build;
  }
  return static_cast<uint32_t>(result);
}

// Sets kInfoRemoved on every record matching all five fields. The records stay in the list and are
// only hidden from finders that skip removed ones.
void CListBase::MarkRemoved(uint32_t category, const char* type, uint32_t platform, int32_t level,
                            uint32_t channel) {
  for (int64_t i = 0; i < GetCount(); ++i) {
    _COMPONENT_INFO& r = (*this)[i];
    if (r.category == category && TypeAndPlatform(r, type, platform) && r.level == level &&
        r.channel == channel) {
      r.flags |= kInfoRemoved;
    }
  }
}

// Counts every record of the type and platform in any category, whether or not a masked bit was
// set.
int CListBase::ClearFlags(const char* type, uint32_t platform, uint32_t mask) {
  int touched = 0;
  for (int64_t i = 0; i < GetCount(); ++i) {
    _COMPONENT_INFO& r = (*this)[i];
    if (!TypeAndPlatform(r, type, platform)) continue;
    r.flags &= ~mask;
    ++touched;
  }
  return touched;
}

// A live record of the same name and category gets `bits` ORed in; otherwise a copy is appended
// and gets them. Returns the new count, not an index.
int64_t CListBase::AddOrMerge(const _COMPONENT_INFO& record, uint32_t bits) {
  int64_t found = FindByName(record.name, record.category, 0);
  if (found >= 0) {
    (*this)[found].flags |= bits;
  } else {
    int64_t index = Add(record);
    (*this)[index].flags |= bits;
  }
  return GetCount();
}

// Splits `names` on spaces, tabs and commas. Each name is read as a section of listPath and merged
// only when it carries kInfoBuildPositive or kInfoReference. Null names add nothing.
int64_t CListBase::AddSectionsByName(const char* names, const char* listPath, uint32_t bits) {
  if (names == nullptr) return GetCount();
  std::string text(names);
  char* cursor = nullptr;
  auto record = std::make_unique<_COMPONENT_INFO>();
  for (char* name = StrTokenize(text.data(), " \t,", &cursor); name != nullptr;
       name = StrTokenize(nullptr, " \t,", &cursor)) {
    char section[128];
    StrCopy(section, sizeof section, name);
    if (ReadComponentInfo(listPath, section, record.get(), 0) &&
        (record->flags & (kInfoBuildPositive | kInfoReference)) != 0) {
      AddOrMerge(*record, bits);
    }
  }
  return GetCount();
}

// Only when both the info call and the version call succeed with a name and a version is a level-0
// engine record without a channel appended. Its type is the name plus GetModuleNameSuffix. A
// module that opened is closed whatever the outcome.
bool CListBase::AddInstalledModule(CModuleInterface& moduleInterface, const _COMPONENT_INFO& record) {
  uint64_t module = 0;
  if (moduleInterface.OpenModule(record.file, &module) != 0 || module == 0) return false;
  uint32_t id = 0;
  uint32_t platform = 0;
  uint32_t build = 0;
  const char16_t* name = nullptr;
  const char16_t* version = nullptr;
  bool added = false;
  if (moduleInterface.GetModuleInfo(module, &id, &platform, &name) == 0 &&
      moduleInterface.GetModuleVersion(module, &version, &build) == 0 && name != nullptr &&
      version != nullptr) {
    auto entry = std::make_unique<_COMPONENT_INFO>(record);
    char type[64];
    Utf16ToUtf8(name, type, sizeof type);
    StrAppend(type, sizeof type, GetModuleNameSuffix(type));
    StrCopy(entry->type, sizeof entry->type, type);
    Utf16ToUtf8(version, entry->version, sizeof entry->version);
    entry->flags |= kInfoInstalledModule;
    entry->level = 0;
    entry->build = build;
    entry->channel = kChannelNone;
    entry->platform = platform;
    entry->category = kCategoryEngine;
    entry->moduleId = id;
    Add(*entry);
    added = true;
  }
  (void)moduleInterface.CloseModule(module);
  return added;
}

// For each reference record whose file matches fragmentUrl regardless of case, its section is
// reread from fragmentPath and kInfoReference and kInfoResolved are cleared, so ResolveFileUrls
// handles the new file. The section then leaves keptPath and its INI cache.
void CListBase::ReloadReferencedEntries(const char* fragmentPath, const char* fragmentUrl,
                                        const char* keptPath) {
  auto copy = std::make_unique<_COMPONENT_INFO>();
  for (int64_t i = 0; i < GetCount(); ++i) {
    _COMPONENT_INFO& r = (*this)[i];
    if ((r.flags & kInfoReference) == 0 || !PathsEqualNoCase(r.file, fragmentUrl)) continue;
    // Read into a copy: a failed read leaves the record as it was.
    *copy = r;
    if (!ReadComponentInfo(fragmentPath, r.name, copy.get(), 1)) continue;
    r = *copy;
    r.flags &= ~(kInfoReference | kInfoResolved);
    if (keptPath != nullptr) {
      (void)RemoveIniSectionFromFile(r.name, keptPath);
      IniCacheDrop(keptPath);
    }
  }
}

// Walks backwards so RemoveAt does not shift records still to be visited. Resolved records are
// skipped, so repeated calls leave them alone.
void CListBase::ResolveFileUrls(const char* folderUrl) {
  if (folderUrl == nullptr || folderUrl[0] == '\0') return;
  char base[4096];
  char root[4096];
  StrCopy(base, sizeof base, folderUrl);
  SplitServerRoot(base, sizeof base, root, sizeof root);
  for (int64_t i = GetCount(); i-- > 0;) {
    _COMPONENT_INFO& r = (*this)[i];
    if ((r.flags & kInfoResolved) != 0) continue;
    // A file starting with "data" in any case is kept as it is but still marked resolved. Any
    // other file must pass IsListEntryAllowed or its record is dropped; then it is resolved
    // against the folder URL.
    if (StrNICmp(r.file, "data", 4) != 0) {
      if (!IsListEntryAllowed(folderUrl, r.file)) {
        RemoveAt(i);
        continue;
      }
      (void)ResolveRelativeUrl(r.file, sizeof r.file, base, root);
    }
    r.flags |= kInfoResolved;
  }
}

// For each record with kInfoInstall, the first installed module of the same category, type and
// platform lends its file as basePath, but only if the record's base is that module's build.
void CListBase::AssignBasePaths(const CListBase& baseList) {
  for (int64_t i = 0; i < GetCount(); ++i) {
    _COMPONENT_INFO& r = (*this)[i];
    if ((r.flags & kInfoInstall) == 0) continue;
    int64_t j = baseList.FindByType(r.category, r.type, r.platform, kInfoInstalledModule);
    if (j >= 0 && BaseIs(r, baseList[j].build)) {
      StrCopy(r.basePath, sizeof r.basePath, baseList[j].file);
    }
  }
}

// Compares files with folder plus slash plus name exactly, case included; every matching record is
// removed and the file deleted.
void CListBase::DeleteEntryFile(const char* folder, const char* name) {
  char path[4096];
  StrCopy(path, sizeof path, folder);
  (void)OsPathAddSlash(path, sizeof path);
  StrAppend(path, sizeof path, name);
  for (int64_t i = GetCount(); i-- > 0;) {
    if (std::strcmp((*this)[i].file, path) != 0) continue;
    RemoveAt(i);
    (void)OsFileDelete(path);
  }
}

// Each record of another platform loses its file and its entry; walking backwards keeps removals
// from skipping records.
void CListBase::DropOtherPlatforms() {
  const uint32_t platform = GetCurrentPlatformId();
  for (int64_t i = GetCount(); i-- > 0;) {
    if ((*this)[i].platform == platform) continue;
    (void)OsFileDelete((*this)[i].file);
    RemoveAt(i);
  }
}

// Copies every level-0 record, removed ones included.
void CBaseKupList::AddLocalBaseKups(const CListBase& localList) {
  for (int64_t i = 0; i < localList.GetCount(); ++i) {
    if (localList[i].level == 0) Add(localList[i]);
  }
}

int64_t CInstalledList::FindByTypeAndPlatform(const char* type, uint32_t platform) const {
  return FindInstalledComponent(type, platform, GetData(), GetCount());
}

// Ignores platform: the first record with the type wins.
int64_t CInstalledList::FindByType(const char* type) const {
  return FindFirst(*this, 0, [&](const _INSTALLED_COMPONENT_INFO& r) { return SameText(r.type, type); });
}

// Returns the first index with the platform and type, or -1; a count of 0 gives -1.
int64_t FindInstalledComponent(const char* type, uint32_t platform,
                               const _INSTALLED_COMPONENT_INFO* records, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if (records[i].platform == platform && SameText(records[i].type, type)) return i;
  }
  return -1;
}

// A record with any bit of mask set has its file deleted. For a ".raw" file the name without that
// extension goes too, so "a.kup.raw" also deletes "a.kup".
void DeleteListedFiles(const _COMPONENT_INFO* records, uint32_t count, uint32_t mask) {
  for (uint32_t i = 0; i < count; ++i) {
    const _COMPONENT_INFO& r = records[i];
    if ((r.flags & mask) == 0) continue;
    (void)OsFileDelete(r.file);
    if (std::strlen(r.file) > 3 && EndsWithNoCase(r.file, ".raw")) {
      std::string packed(r.file);
      packed.resize(packed.rfind('.'));
      (void)OsFileDelete(packed.c_str());
    }
  }
}

// Empties all six lists and resets componentsFromMainList.
void CUpdateListSet::Clear() {
  updateList.RemoveAll();
  continuousList.RemoveAll();
  preliminaryList.RemoveAll();
  reverseList.RemoveAll();
  localList.RemoveAll();
  componentList.RemoveAll();
  componentsFromMainList = false;
}

namespace {

// The CRC-32 of each comma-separated item (empty items skipped).
template <typename Visit>
void ForEachGroup(const char* text, Visit visit) {
  // Tokenizes a copy because StrTokenize writes into its text; a visit that returns true stops the
  // walk.
  if (text == nullptr) return;
  std::string copy(text);
  char* cursor = nullptr;
  for (char* item = StrTokenize(copy.data(), ",", &cursor); item != nullptr;
       item = StrTokenize(nullptr, ",", &cursor)) {
    const uint32_t crc = Crc32Update(item, std::strlen(item), 0);
    if (crc != 0xFFFFFFFFu && visit(crc)) return;
  }
}

}  // namespace

// Adds each group's CRC once; returning false keeps the walk going over every item.
void CGroupList::AddFromCommaList(const char* text) {
  ForEachGroup(text, [this](uint32_t crc) {
    bool present = false;
    for (int64_t i = 0; i < GetCount() && !present; ++i) present = (*this)[i] == crc;
    if (!present) Add(crc);
    return false;
  });
}

// The host fills the buffer through the callback, whose result is ignored. Forcing the last byte
// to NUL cuts an unterminated answer at 511 characters. Null params or a null callback add
// nothing.
void CGroupList::LoadFromHost(const UPDATER_PARAMS* params) {
  if (params == nullptr || params->callback == nullptr) return;
  char groups[512] = {};
  (void)params->callback(UPD_EVENT_UPDATE_GROUPS, groups, params->userData);
  groups[sizeof groups - 1] = '\0';
  AddFromCommaList(groups);
}

// Returns true on the first item whose CRC is listed; groups are compared only by CRC.
bool CGroupList::ContainsAny(const char* text) const {
  bool found = false;
  ForEachGroup(text, [&](uint32_t crc) {
    for (int64_t i = 0; i < GetCount() && !found; ++i) found = (*this)[i] == crc;
    return found;
  });
  return found;
}
