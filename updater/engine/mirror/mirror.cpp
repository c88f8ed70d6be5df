// The mirror builder: scanning the mirror folder, the marking rules, the package check before placing, placing files and writing the mirror's lists.
#include "updater/engine/mirror/mirror.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/fetch/eula_status.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/engine/mirror/mirror_download.h"
#include "updater/engine/mirror/mirror_events.h"
#include "updater/engine/mirror/mirror_ver_writer.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// An abort between two files placed into the mirror.
constexpr int32_t kMirrorAborted = 0x3406;
constexpr uint32_t kPublishedFolderMode = 0755;
// Moves into the mirror: replace, copy fallback, create the folder, flush the
// copy, no flush of the source.
constexpr uint32_t kPlaceMoveFlags = 0x5B;

// Marked for the mirror, neither superseded nor failed.
bool Wanted(const _COMPONENT_INFO& r) {
  return (r.flags & kInfoMirror) != 0 && (r.flags & (kInfoRemoved | kInfoDownloadFailed)) == 0;
}

// The file a record's package is read from: the download, or the local copy.
const char* SourceOf(const _COMPONENT_INFO& r) { return r.localPath[0] != '\0' ? r.localPath : r.file; }

// Whether the folder part of `path` ends with `name`, ignoring case.
bool FolderEndsWith(const char* path, const char* name) {
  std::string folder(path);
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return false;
  folder.resize(slash);
  return EndsWithNoCase(folder.c_str(), name);
}

// `folder` + `name` into `out`; false (out empty) when it does not fit.
bool JoinFits(char* out, size_t size, const char* folder, const char* name) {
  if (std::strlen(folder) + std::strlen(name) >= size) {
    out[0] = '\0';
    return false;
  }
  StrCopy(out, size, folder);
  StrAppend(out, size, name);
  return true;
}

// The folder part of a path, without its trailing '/'.
std::string FolderOf(const char* path) {
  std::string folder(path);
  const size_t slash = folder.rfind('/');
  folder.resize(slash == std::string::npos ? 0 : slash);
  return folder;
}

uint32_t Bit(uint32_t category) { return category < 32 ? 1u << category : 0; }

bool Aborted(const CUpdaterContext* handle) { return handle->abortFlag.load() != 0; }

// The chain the planner picks for one module type of one category, the one
// installations take: the indexes into `list` of its records from level 0
// upward (none without a level-0 record) and the build it reaches. The
// planner does not tell categories apart, and a "dll" or "dylib" module may
// share its type with an engine one, so it sees the records of the category
// alone.
struct PlannedChain {
  std::vector<int64_t> records;
  uint32_t build = 0;
};

PlannedChain PlanChain(const CListBase& list, uint32_t category, const char* type, uint32_t platform) {
  CListBase candidates;
  std::vector<int64_t> origin;
  for (int64_t i = 0; i < list.GetCount(); ++i) {
    const _COMPONENT_INFO& r = list[i];
    if (r.category != category || r.platform != platform || !SameText(r.type, type)) continue;
    origin.push_back(i);
    (void)candidates.Add(r);
  }
  CArray<int, int> path;
  PlannedChain chain;
  chain.build = FindModuleUpgradePath(candidates, type, platform, nullptr, &path);
  for (int64_t k = 0; k < path.GetCount(); ++k) chain.records.push_back(origin[static_cast<size_t>(path[k])]);
  return chain;
}

}  // namespace

bool CMirrorList::HasCategory(uint32_t category) const {
  for (int64_t i = 0; i < GetCount(); ++i) {
    if ((*this)[i].category == category && !Removed((*this)[i])) return true;
  }
  return false;
}

int64_t CMirrorList::FindFirstPending() const {
  for (int64_t i = 0; i < GetCount(); ++i) {
    const _COMPONENT_INFO& r = (*this)[i];
    if ((r.flags & kInfoPendingWrite) != 0 && !Removed(r)) return i;
  }
  return -1;
}

void CMirror::ClearList() {
  list_.RemoveAll();
  keptCategories_ = 0;
  placed_.clear();
  placedStatusFiles_.clear();
  newFolders_.clear();
}

void CMirror::Publish(const char* path) const {
  (void)OsSetFileMode(path, kPublishedFileMode);
  // A folder that was there before belongs to whoever made it: its mode and
  // group (a shared, setgid folder say) stay as they are.
  const std::string folder = FolderOf(path);
  if (std::find(newFolders_.begin(), newFolders_.end(), folder) != newFolders_.end()) {
    (void)OsSetFileMode(folder.c_str(), kPublishedFolderMode);
  }
}

void CMirror::UndoPlacements(uint32_t undo) {
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
    if ((Bit(it->category) & undo) == 0) continue;
    // A download goes back to wait for the next run; a copy only goes.
    if (!it->moved || MoveFileWithOptions(it->target.c_str(), it->source.c_str(),
                                          kMoveReplace | kMoveCopyFallback) != UPD_OK) {
      (void)OsFileDelete(it->target.c_str());
    }
    for (int64_t i = list_.GetCount() - 1; i >= 0; --i) {
      if (it->target == list_[i].file) {
        list_.RemoveAt(i);
        break;
      }
    }
  }
  std::erase_if(placed_, [undo](const Placement& p) { return (Bit(p.category) & undo) != 0; });
}

int32_t CMirror::ScanMirrorFolder(const UPDATER_MIRROR_PARAMS* mirror, const char* updFilesFolder) {
  // The kept categories were set for this run before the scan.
  list_.RemoveAll();
  mirrorPath_[0] = mirrorDllPath_[0] = mirrorDylibPath_[0] = '\0';
  tempMirrorPath_[0] = tempMirrorPcuPath_[0] = '\0';

  // An empty mirror folder would put the mirror at the file-system root;
  // a folder that leaves no room for its sub-folders would put files
  // elsewhere. Either leaves the paths empty, which places nothing.
  if (mirror != nullptr && mirror->mirrorFolder[0] != '\0') {
    char folder[kUpdaterPathSize];
    StrCopyCount(folder, sizeof folder, mirror->mirrorFolder, sizeof folder - 1);
    const size_t length = std::strlen(folder);
    const char* slash = folder[length - 1] == '/' ? "" : "/";
    if (JoinFits(mirrorPath_, sizeof mirrorPath_, folder, slash) &&
        !(JoinFits(mirrorDllPath_, sizeof mirrorDllPath_, mirrorPath_, "dll/") &&
          JoinFits(mirrorDylibPath_, sizeof mirrorDylibPath_, mirrorPath_, "dylib/"))) {
      mirrorPath_[0] = mirrorDllPath_[0] = mirrorDylibPath_[0] = '\0';
    }
  }

  int64_t found = 0;
  if (mirrorPath_[0] != '\0') {
    found += AddKupFilesFromFolder(mirrorPath_, &list_, found, 0x201, false, false, "*.kup", true);
    found += AddKupFilesFromFolder(mirrorDllPath_, &list_, found, 0x201, false, false, "*.dll.kup", true);
    found += AddKupFilesFromFolder(mirrorDylibPath_, &list_, found, 0x201, false, false, "*.dylib.kup", true);
  }
  if (found == 0) SendMirrorNotice(mirror, UPD_NOTICE_MIRROR_EMPTY);

  if (updFilesFolder != nullptr) {
    char base[kUpdaterPathSize];
    StrCopy(base, sizeof base, updFilesFolder);
    AddTrailingSlash(base, sizeof base);
    if (!JoinFits(tempMirrorPath_, sizeof tempMirrorPath_ - 1, base, "tempMirror")) {
      StrCopy(tempMirrorPath_, sizeof tempMirrorPath_, base);
    }
    AddTrailingSlash(tempMirrorPath_, sizeof tempMirrorPath_);
    if (!JoinFits(tempMirrorPcuPath_, sizeof tempMirrorPcuPath_ - 1, base, "tempMirrorPCU")) {
      StrCopy(tempMirrorPcuPath_, sizeof tempMirrorPcuPath_, base);
    }
    AddTrailingSlash(tempMirrorPcuPath_, sizeof tempMirrorPcuPath_);
  }

  MarkDuplicates();
  return UPD_OK;
}

void CMirror::KeepOnlyFiles(const std::vector<std::string>& names) {
  for (int64_t i = list_.GetCount() - 1; i >= 0; --i) {
    if (std::find(names.begin(), names.end(), FileNameOf(list_[i].file)) == names.end()) {
      list_.RemoveAt(i);
    } else {
      list_[i].flags &= ~kInfoRemoved;
    }
  }
  MarkDuplicates();
}

void CMirror::MarkDuplicates() {
  for (int64_t i = 0; i < list_.GetCount(); ++i) {
    for (int64_t j = i + 1; j < list_.GetCount() && !Removed(list_[i]); ++j) {
      _COMPONENT_INFO& earlier = list_[i];
      _COMPONENT_INFO& later = list_[j];
      if (Removed(later) || later.category != earlier.category || StrICmp(later.name, earlier.name) != 0 ||
          Kept(later.category)) {
        continue;
      }
      if (earlier.build > later.build) {
        later.flags |= kInfoRemoved;
      } else {
        earlier.flags |= kInfoRemoved;
      }
    }
  }
}

int64_t CMirror::MarkFilesToMirror(CListBase& updateList, CListBase& continuousList, CListBase& reverseList,
                                   CListBase& componentList, CListBase& localList) {
  for (int64_t i = 0; i < updateList.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = updateList[i];
    if (entry.level != 0) continue;
    const int64_t held = list_.FindByName(entry.name, entry.category, 0);
    // The planner's chain, when it reaches another build than the mirror's,
    // is walked level by level, also when the mirror's goes further: a level
    // the upstream no longer offers must leave the mirror too.
    if (held < 0 || list_.FollowLevelChain(held, nullptr, nullptr) !=
                        PlanChain(updateList, entry.category, entry.type, entry.platform).build) {
      MarkLevelChain(updateList, entry);
    }
  }

  for (int64_t i = 0; i < continuousList.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = continuousList[i];
    if ((entry.flags & kInfoMirror) != 0) continue;
    const int64_t held = list_.FindByName(entry.name, entry.category, 0);
    if (held < 0 || static_cast<uint32_t>(list_[held].base) < static_cast<uint32_t>(entry.base)) {
      MarkContinuousType(continuousList, entry.category, entry.type, entry.platform);
    }
  }

  for (int64_t i = 0; i < reverseList.GetCount(); ++i) {
    _COMPONENT_INFO& entry = reverseList[i];
    const int64_t held = list_.FindByName(entry.name, entry.category, 0);
    if (held < 0) {
      entry.flags |= kInfoMirror;
    } else if (list_[held].base != entry.base || list_[held].build != entry.build) {
      entry.flags |= kInfoMirror;
      list_[held].flags |= kInfoRemoved;
    }
  }

  for (int64_t i = 0; i < componentList.GetCount(); ++i) {
    _COMPONENT_INFO& entry = componentList[i];
    if (entry.category != kCategoryComponent) continue;
    const int64_t held = list_.FindByName(entry.name, entry.category, 0);
    // The component held stays listed until its successor is placed: a
    // newer one may wait for its licence agreement for a long time.
    if (held < 0 || list_[held].build < entry.build) entry.flags |= kInfoMirror;
  }

  CListBase* const lists[4] = {&updateList, &continuousList, &reverseList, &componentList};
  const int64_t count = AdoptLocalCopies(lists, localList);
  MarkObsoleteEntries(updateList, continuousList, reverseList, componentList);
  return count;
}

void CMirror::MarkLevelChain(CListBase& list, const _COMPONENT_INFO& head) {
  // Copied: marking may not move records, but the head's texts are read
  // while other records of the same list change.
  const uint32_t category = head.category;
  const uint32_t platform = head.platform;
  char type[sizeof head.type];
  StrCopy(type, sizeof type, head.type);
  // The offered chain is the one installations take: the planner's, the
  // highest build a level-0 record and incrementals each built on the level
  // below reach (on a tie the record first in the list), whatever the order
  // of the list. Other records of its levels are not fetched: the mirror's
  // list holds one chain, and a file it does not name has no place beside
  // it. The chain ends below a missing level and below a level none of whose
  // records is built on it alike; what the mirror holds above leaves it.
  const PlannedChain chain = PlanChain(list, category, type, platform);
  for (int32_t level = 0; level <= kHighestLevel; ++level) {
    const auto step = static_cast<size_t>(level);
    const int64_t offered = step < chain.records.size() ? chain.records[step] : -1;
    const int64_t held = list_.FindByLevel(level, category, type, platform, false);
    if (offered < 0 && held < 0) break;
    if (offered < 0) {
      list_[held].flags |= kInfoRemoved;
    } else if (held < 0) {
      list[offered].flags |= kInfoMirror;
    } else if (list[offered].build != list_[held].build || list[offered].base != list_[held].base) {
      list[offered].flags |= kInfoMirror;
      list_[held].flags |= kInfoRemoved;
    }
  }
}

void CMirror::MarkContinuousType(CListBase& list, uint32_t category, const char* type, uint32_t platform) {
  for (int64_t i = list_.GetCount() - 1; i >= 0; --i) {
    _COMPONENT_INFO& held = list_[i];
    if (held.level == -1 && held.category == category && held.platform == platform &&
        StrICmp(held.type, type) == 0) {
      held.flags |= kInfoRemoved;
    }
  }
  for (int64_t i = list.FindNextByType(category, type, platform, 0); i >= 0;
       i = list.FindNextByType(category, type, platform, i + 1)) {
    list[i].flags |= kInfoMirror;
  }
}

int64_t CMirror::AdoptLocalCopies(CListBase* const (&lists)[4], const CListBase& localList) {
  int64_t count = 0;
  for (CListBase* list : lists) {
    for (int64_t i = 0; i < list->GetCount(); ++i) {
      _COMPONENT_INFO& entry = (*list)[i];
      if ((entry.flags & kInfoMirror) == 0) continue;
      ++count;
      const int64_t local = localList.FindEqual(entry.category, entry.channel, entry.type, entry.platform,
                                                entry.level, entry.base, entry.build, entry.language);
      if (local < 0) continue;
      const uint32_t flags = entry.flags | localList[local].flags;
      entry = localList[local];
      entry.flags = flags;
    }
  }
  return count;
}

void CMirror::MarkObsoleteEntries(const CListBase& updateList, const CListBase& continuousList,
                                  const CListBase& reverseList, const CListBase& componentList) {
  for (int64_t i = 0; i < list_.GetCount(); ++i) {
    _COMPONENT_INFO& held = list_[i];
    if (Removed(held) || Kept(held.category)) continue;
    if (IsModuleCategory(held.category)) {
      const CListBase* offering = nullptr;
      if (held.channel == kChannelNone) offering = &updateList;
      if (held.channel == kChannelContinuous) offering = &continuousList;
      if (held.channel == kChannelReverse) offering = &reverseList;
      if (offering == nullptr ||
          offering->FindByType(held.category, held.type, held.platform, 0xFFFFFFFFu) < 0) {
        held.flags |= kInfoRemoved;
      }
    } else if (held.category == kCategoryComponent) {
      if (componentList.FindByName(held.name, held.category, 0) < 0) held.flags |= kInfoRemoved;
    } else {
      held.flags |= kInfoRemoved;
    }
  }
}

int32_t CMirror::CheckLocalSources(CUpdaterContext* handle) {
  CUpdateListSet& lists = *handle->lists;
  const UPDATER_MIRROR_PARAMS* mirror = MirrorParamsOf(handle->params);
  CListBase* const modules[] = {&lists.updateList, &lists.continuousList, &lists.reverseList};
  // Components that wait for their agreement are not placed by this run.
  const bool components = !ComponentsWaitForEula(mirror);
  auto check = [&](_COMPONENT_INFO& entry) -> int32_t {
    if (!Wanted(entry) || (entry.flags & kInfoPackageChecked) != 0) return UPD_OK;
    const char* source = SourceOf(entry);
    const int32_t result = CheckMirrorPackage(source, &entry);
    if (result == UPD_OK) {
      entry.flags |= kInfoPackageChecked;
      return UPD_OK;
    }
    // A file that cannot be opened is not condemned: it may be back later.
    if (result == kKupErrContent || result == kKupErrSignature) {
      EulaStatusFile status;
      MakeEulaStatusFilePath(status.path, sizeof status.path, source);
      (void)OsFileDelete(source);
      if (entry.category == kCategoryComponent) (void)OsFileDelete(status.path);
    }
    SendMirrorNotice(mirror, result);
    return result;
  };
  for (CListBase* list : modules) {
    for (int64_t i = 0; i < list->GetCount(); ++i) {
      if (const int32_t result = check((*list)[i]); result != UPD_OK) return result;
    }
  }
  if (components) {
    CListBase& list = lists.componentList;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
      if (list[i].category != kCategoryComponent) continue;
      if (const int32_t result = check(list[i]); result != UPD_OK) return result;
    }
  }
  return UPD_OK;
}

int32_t CMirror::PutListFiles(CUpdaterContext* handle, CListBase& list) {
  for (int64_t i = 0; i < list.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = list[i];
    if (Wanted(entry)) {
      const char* folder = mirrorPath_;
      const char* name = "kalv%08X.kup";
      if (entry.category == kCategoryDll) {
        folder = mirrorDllPath_;
        name = "kalv%08X.dll.kup";
      } else if (entry.category == kCategoryDylib) {
        folder = mirrorDylibPath_;
        name = "kalv%08X.dylib.kup";
      }
      char pattern[kUpdaterPathSize];
      const int needed = std::snprintf(pattern, sizeof pattern, "%s%s", folder, name);
      const char* source = SourceOf(entry);

      const int64_t copy = list_.Add(entry);
      _COMPONENT_INFO& placed = list_[copy];
      if (folder[0] == '\0' || needed < 0 || static_cast<size_t>(needed) >= sizeof pattern ||
          !CreateUniqueFile(pattern, placed.file, sizeof placed.file)) {
        list_.RemoveAt(copy);
        return 0x1002;
      }
      int32_t result = UPD_OK;
      const bool move = FolderEndsWith(source, "tempMirror");
      if (move) {
        result = MoveFileWithOptions(source, placed.file, kPlaceMoveFlags);
      } else if (!CopyFileCreatingDirs(source, placed.file, kOsFileReplace, true)) {
        result = AdjustFileError(0x101A);
      }
      if (result != UPD_OK) {
        (void)OsFileDelete(placed.file);
        list_.RemoveAt(copy);
        return result;
      }
      placed_.push_back({list_[copy].file, source, move, entry.category});
      Publish(list_[copy].file);
      ReportProgressText(0, handle->params, 2, 1, "");
    }
    if (Aborted(handle)) return kMirrorAborted;
  }
  return UPD_OK;
}

int32_t CMirror::PutComponentFiles(CUpdaterContext* handle, CListBase& list) {
  const UPDATER_MIRROR_PARAMS* mirror = MirrorParamsOf(handle->params);
  const bool place = !ComponentsWaitForEula(mirror);
  if (place && !AllMarkedEulasAgreed(static_cast<const CComponentList&>(list))) {
    NotifyMirrorCallback(mirror);
  }
  for (int64_t i = 0; i < list.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = list[i];
    if (place && entry.category == kCategoryComponent && Wanted(entry)) {
      const char* source = SourceOf(entry);
      EulaStatusFile status;
      MakeEulaStatusFilePath(status.path, sizeof status.path, source);
      if (EulaStatusFileIsAgreed(&status, FileNameOf(source), nullptr, 0)) {
        char pattern[kUpdaterPathSize];
        const int needed = std::snprintf(pattern, sizeof pattern, "%skalv%%08X.kup", mirrorPath_);
        const int64_t copy = list_.Add(entry);
        _COMPONENT_INFO& placed = list_[copy];
        if (mirrorPath_[0] == '\0' || needed < 0 || static_cast<size_t>(needed) >= sizeof pattern ||
            !CreateUniqueFile(pattern, placed.file, sizeof placed.file)) {
          list_.RemoveAt(copy);
          return 0x1002;
        }
        const int32_t result = MoveFileWithOptions(source, placed.file, kPlaceMoveFlags);
        if (result != UPD_OK) {
          (void)OsFileDelete(placed.file);
          list_.RemoveAt(copy);
          return result;
        }
        placed_.push_back({list_[copy].file, source, true, entry.category});
        Publish(list_[copy].file);
        // Now the component it replaces may go (after the lists are written).
        for (int64_t held = list_.FindByName(entry.name, entry.category, 0); held >= 0 && held < copy;
             held = list_.FindByName(entry.name, entry.category, held + 1)) {
          list_[held].flags |= kInfoRemoved;
        }
        // Deleted only once the run's lists are written: a run undone puts
        // the component back to wait with its agreement.
        placedStatusFiles_.emplace_back(status.path);
        ReportProgressText(0, handle->params, 2, 1, "");
      }
    }
    if (Aborted(handle)) return kMirrorAborted;
  }
  return UPD_OK;
}

void CMirror::SortForWriting() {
  // The lists are written in the order of the mirror list, which follows the
  // folder scan for files already there and the upstream lists for new ones.
  // A fixed order makes a run with nothing new write the same bytes again.
  _COMPONENT_INFO* first = list_.GetData();
  if (first == nullptr) return;
  std::stable_sort(first, first + list_.GetCount(), [](const _COMPONENT_INFO& a, const _COMPONENT_INFO& b) {
    if (a.category != b.category) return a.category < b.category;
    const int32_t names = StrICmp(a.name, b.name);
    if (names != 0) return names < 0;
    return a.build < b.build;
  });
}

int32_t CMirror::WriteList(CUpdaterContext* handle, const char* folder, uint32_t first, uint32_t second) {
  const std::string target = std::string(folder) + "update.ver";
  const UPDATER_MIRROR_PARAMS* mirror = MirrorParamsOf(handle->params);
  const uint32_t format = mirror != nullptr ? mirror->fileFormat : uint32_t{UPD_FORMAT_ALL};
  uint32_t own = UPD_FORMAT_DYLIB;
  if (first == kCategoryEngine) own = UPD_FORMAT_DAT;
  if (first == kCategoryDll) own = UPD_FORMAT_DLL;
  const bool wanted = format == UPD_FORMAT_ALL || format == own;
  if (Kept(first)) return UPD_OK;
  if (!wanted || !(list_.HasCategory(first) || (second != 0 && list_.HasCategory(second)))) {
    return DeleteFileChecked(target.c_str(), 0);
  }
  MirrorVerWriter writer;
  writer.Open(target.c_str());
  int32_t result = writer.WriteCategory(list_, first);
  if (result == UPD_OK && second != 0) result = writer.WriteCategory(list_, second);
  if (result == UPD_OK) {
    // A list without a digest is still a whole list.
    (void)writer.WriteUpHash(handle, handle->params, mirror);
    result = writer.Commit();
  }
  return result;
}

int32_t CMirror::WriteMirror(CUpdaterContext* handle, int64_t count) {
  const UPDATER_MIRROR_PARAMS* mirror = MirrorParamsOf(handle->params);
  if (mirrorPath_[0] == '\0') {
    SendMirrorNotice(mirror, UPD_ERR_MIRROR_COPY);
    return UPD_ERR_MIRROR_COPY;
  }
  // Nothing unverified reaches the mirror: a bad local copy ends the run
  // before anything is placed, written or deleted.
  if (const int32_t result = CheckLocalSources(handle); result != UPD_OK) return result;

  placed_.clear();
  placedStatusFiles_.clear();
  newFolders_.clear();
  for (const char* folder : {mirrorPath_, mirrorDllPath_, mirrorDylibPath_}) {
    std::string path = folder;
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && !DirectoryExists(path.c_str())) newFolders_.push_back(path);
  }

  ReportProgress(0, handle->params, 2, static_cast<uint64_t>(count));
  CUpdateListSet& lists = *handle->lists;
  int32_t result = PutListFiles(handle, lists.updateList);
  if (result == UPD_OK) result = PutListFiles(handle, lists.continuousList);
  if (result == UPD_OK) result = PutListFiles(handle, lists.reverseList);
  if (result == UPD_OK) result = PutComponentFiles(handle, lists.componentList);
  if (result != UPD_OK) {
    // Nothing was listed: every file this run placed goes back out.
    UndoPlacements(~0u);
  } else {
    SortForWriting();
    const int32_t main = WriteList(handle, mirrorPath_, kCategoryEngine, kCategoryComponent);
    const int32_t dll = WriteList(handle, mirrorDllPath_, kCategoryDll, 0);
    const int32_t dylib = WriteList(handle, mirrorDylibPath_, kCategoryDylib, 0);
    result = main != UPD_OK ? main : dll != UPD_OK ? dll : dylib;
    // A list kept as it was names none of the files placed for it.
    uint32_t undo = 0;
    if (main != UPD_OK) undo |= Bit(kCategoryEngine) | Bit(kCategoryComponent);
    if (dll != UPD_OK) undo |= Bit(kCategoryDll);
    if (dylib != UPD_OK) undo |= Bit(kCategoryDylib);
    UndoPlacements(undo);
    if (main == UPD_OK) {
      for (const std::string& status : placedStatusFiles_) (void)OsFileDelete(status.c_str());
    }
  }
  placedStatusFiles_.clear();
  if (result != UPD_OK) SendMirrorNotice(mirror, UPD_ERR_MIRROR_COPY);
  return result;
}

void CMirror::DeleteRemovedFiles() {
  DeleteListedFiles(list_.GetData(), static_cast<uint32_t>(list_.GetCount()), kInfoRemoved);
}

void CMirror::RemoveUnlistedWaitingComponents(const CListBase& componentList) {
  if (tempMirrorPcuPath_[0] == '\0' || !FolderEndsWith(tempMirrorPcuPath_, "tempMirrorPCU")) return;
  CComponentList waiting;
  (void)AddKupFilesFromFolder(tempMirrorPcuPath_, &waiting, 0, 0x201, false, true, "*.kup", true);
  for (int64_t i = 0; i < waiting.GetCount(); ++i) {
    const _COMPONENT_INFO& found = waiting[i];
    bool named = false;
    for (int64_t j = componentList.FindByName(found.name, found.category, 0); j >= 0 && !named;
         j = componentList.FindByName(found.name, found.category, j + 1)) {
      named = componentList[j].build == found.build;
    }
    if (named) continue;
    EulaStatusFile status;
    MakeEulaStatusFilePath(status.path, sizeof status.path, found.file);
    (void)OsFileDelete(found.file);
    (void)OsFileDelete(status.path);
  }
}
