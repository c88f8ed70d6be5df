// The installed state of a handle (CInstalledState): the installed engine modules, the engine types offered for this machine, and the preparation of update, mirror and Kup-download runs.
#include "updater/engine/prepare/installed_state.h"

#include "common/platform/text/strings.h"
#include "updater/engine/lists/channel_lists.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/support/updater_context.h"

namespace {

constexpr uint32_t kInstallWanted = kInfoWanted | kInfoInstall;  // 0x900

// Makes the list's file references absolute against the folder the update
// list came from, and re-reads the entries that refer to list fragments.
void ResolveReferences(CListBase* list, CUpdaterContext* handle, const char* listPath) {
  list->ResolveFileUrls(handle->verFileBaseUrl());
  list->ReloadReferencedEntries(listPath, handle->downloadUrl(), nullptr);
}

// The base is read as an unsigned 32-bit value before widening, so a base of -1 matches a module
// build of 4294967295, never a build of -1.
bool BaseMatches(const _COMPONENT_INFO& module, int32_t base) {
  return module.build == static_cast<int64_t>(static_cast<uint32_t>(base));
}

}  // namespace

int32_t CInstalledState::PrepareUpdate(CUpdaterContext* handle) {
  // Cleared first, so a null handle or list set leaves the flags 0 and the call returns 0 without
  // touching any list.
  flags = 0;
  if (handle == nullptr || handle->lists == nullptr) return 0;
  CUpdateListSet& lists = *handle->lists;
  const UPDATER_PARAMS* params = handle->params;
  const char* listPath = handle->updVerPath;

  CGroupList groups;
  // The group list is read before the module reload and the installed-list load, which both take
  // it.
  groups.LoadFromHost(params);
  // Without a parameter record the installed modules are always rescanned.
  if (params == nullptr || params->skipModuleRescan == 0) {
    (void)baseKups.Reload(params, handle->modulesFolder(), listPath, &groups);
  }
  // The count of types offered here bounds the installed-list walk at the end of this method.
  const int64_t offered = installed.LoadForCurrentPlatform(listPath, groups, baseKups);

  (void)lists.localList.ScanLocalKups(handle->updFilesFolder());
  (void)lists.localList.ScanBaseNonKups(handle, handle->updFilesFolder());

  (void)lists.continuousList.LoadFromVerFile(listPath);
  // When the throttle says no, the preliminary list is not read from the update list in this run.
  if (ShouldUpdatePreliminaryNow(listPath, handle->lastAttemptTime)) {
    (void)lists.preliminaryList.LoadFromVerFile(listPath);
  }
  // Needs the local scans above to have run, since the local list is what it compares against.
  lists.preliminaryList.MarkMissing(lists.localList);
  // Local level-0 Kups count as bases of continuous updates too.
  baseKups.AddLocalBaseKups(lists.localList);
  (void)lists.reverseList.LoadFromVerFile(listPath);

  // The count read here bounds the update-list walk below.
  const int64_t read = lists.updateList.LoadForInstalled(handle, listPath, &installed);

  // All four lists are loaded before their references are resolved, and resolving comes before the
  // fragments are fetched.
  ResolveReferences(&lists.updateList, handle, listPath);
  ResolveReferences(&lists.continuousList, handle, listPath);
  ResolveReferences(&lists.preliminaryList, handle, listPath);
  ResolveReferences(&lists.reverseList, handle, listPath);
  // Its failures only leave fragments unread; the run goes on without them.
  (void)FetchReferencedVerFiles(handle);

  // Reconciling and marking current modules both change update-list flags, and the continuous
  // selection below reads those flags, so the order matters.
  lists.updateList.ReconcileWithLocal(&lists.localList);
  MarkCurrentModules(&lists.updateList);
  lists.continuousList.SelectForInstalled(&lists.updateList, baseKups, lists.localList, &installed);

  // Resolving may have dropped entries the list may not name.
  const int64_t updates = read < lists.updateList.GetCount() ? read : lists.updateList.GetCount();
  // Any engine entry still carrying the install bit makes the run an engine run; for example, with
  // 10 entries read and 8 left, only the first 8 are checked.
  for (int64_t i = 0; i < updates; ++i) {
    const _COMPONENT_INFO& r = lists.updateList[i];
    if (r.category == kCategoryEngine && (r.flags & kInfoInstall) != 0) flags |= kEngineWorkPending;
  }
  // Clamped the same way, against the installed list's current count.
  const int64_t types = offered < installed.GetCount() ? offered : installed.GetCount();
  for (int64_t i = 0; i < types; ++i) {
    if (installed[i].category == kCategoryEngine && (installed[i].flags & kInstalledContinuous) != 0) {
      flags |= kEngineWorkPending;
    }
  }
  // The abort flag is read only here, so every step above runs to its end even if the flag is set
  // partway.
  return handle->abortFlag.load() != 0 ? UPD_ERR_INTERRUPTED_BY_USER : 0;
}

void CInstalledState::MarkCurrentModules(CUpdateList* updateList) {
  for (int64_t i = 0; i < installed.GetCount(); ++i) {
    _INSTALLED_COMPONENT_INFO& record = installed[i];
    if (record.category != kCategoryEngine) continue;
    // The build is unsigned and is widened to 64 bits before it is compared with the installed
    // build.
    const uint32_t latest = updateList->GetLatestChainedBuild(record.type, record.platform, nullptr);
    // A newer chained build leaves the type alone, for example latest 501 over installed 500;
    // latest 500 over installed 500 goes on.
    if (static_cast<int64_t>(latest) > record.installedBuild) continue;
    // The type is marked only when the update list held at least one of its entries to clear.
    if (updateList->ClearFlags(record.type, record.platform, kInstallWanted) > 0) {
      record.flags |= kInstalledCurrent;
    }
  }
}

void CInstalledState::ReuseLocalFiles(CUpdateList* updateList, CReverseList* reverseList, CLocalList* localList) {
  for (int64_t i = 0; i < reverseList->GetCount(); ++i) {
    _COMPONENT_INFO& e = (*reverseList)[i];
    if (e.category != kCategoryEngine) continue;
    // Only types in the installed list can take a reverse entry.
    if (installed.FindByTypeAndPlatform(e.type, e.platform) < 0) continue;

    bool fetched = false;
    // A type counts as fetched when some level-0 update entry of the same platform and type,
    // compared without case, is not removed and is wanted or mirrored.
    for (int64_t j = 0; j < updateList->GetCount() && !fetched; ++j) {
      const _COMPONENT_INFO& u = (*updateList)[j];
      fetched = (u.flags & kInfoRemoved) == 0 && u.level == 0 && u.platform == e.platform &&
                StrICmp(u.type, e.type) == 0 && (u.flags & (kInfoWanted | kInfoMirror)) != 0;
    }
    if (fetched) continue;

    // The reverse entry must apply to the installed build.
    const int64_t module = baseKups.FindByType(e.category, e.type, e.platform, kInfoInstalledModule);
    // Skipped when there is no installed-module record of the type, or its build differs from the
    // entry's base.
    if (module < 0 || !BaseMatches(baseKups[module], e.base)) continue;

    const int64_t level0 = localList->FindByTypeLevel(e.type, e.platform, 0);
    // With no local level-0 Kup, or an older one (which is then marked removed), the entry is
    // wanted; a local one as new or newer keeps the entry only if it already has the install bit.
    if (level0 < 0) {
      e.flags |= kInstallWanted;
    } else if ((*localList)[level0].build < e.build) {
      (*localList)[level0].flags |= kInfoRemoved;
      e.flags |= kInstallWanted;
    } else if ((e.flags & kInfoInstall) == 0) {
      continue;
    }

    // A local file of exactly this build and base replaces the download: the fetch wish becomes
    // the local mark, the install bit stays, and its file name is taken.
    const int64_t local = localList->FindByTypeBuildBase(e.type, e.platform, e.build, e.base);
    if (local >= 0) {
      e.flags = (e.flags & ~kInfoWanted) | kInfoLocal;
      StrCopy(e.file, sizeof e.file, (*localList)[local].file);
    }
  }
}

int64_t CInstalledState::PrepareMirrorLists(CUpdaterContext* handle, const char* listPath, uint32_t kind) {
  if (handle == nullptr || handle->lists == nullptr) return 0;
  CUpdateListSet& lists = *handle->lists;
  // A missing parameter record counts as no mirror record, which leaves the component list unread.
  const UPDATER_MIRROR_PARAMS* mirror = handle->params != nullptr ? handle->params->mirror : nullptr;

  // The update list is read for every kind; the other lists depend on the mirror record.
  int64_t count = lists.updateList.LoadCategoryFromVerFile(listPath, kind);
  if (mirror == nullptr || mirror->levelUpdatesOnly == 0) {
    count += lists.continuousList.LoadCategoryFromVerFile(listPath, kind);
    count += lists.reverseList.LoadCategoryFromVerFile(listPath, kind);
    if (mirror != nullptr) {
      // The selection is a fixed-size record field: read it within its bounds.
      char components[sizeof mirror->components];
      // At most size minus one characters are copied, so the copy is terminated even when the
      // record's field is full.
      StrCopyCount(components, sizeof components, mirror->components, sizeof components - 1);
      count += lists.componentList.LoadSelected(listPath, components);
      if (kind == kCategoryEngine) lists.componentsFromMainList = true;
    }
  }
  // All four lists are resolved even when only the update list was read in this call.
  ResolveReferences(&lists.updateList, handle, listPath);
  ResolveReferences(&lists.continuousList, handle, listPath);
  ResolveReferences(&lists.reverseList, handle, listPath);
  ResolveReferences(&lists.componentList, handle, listPath);
  // Only the entries the four loaders report are counted; re-read fragments add nothing to the
  // count.
  return count;
}

void CInstalledState::PrepareKupDownload(CUpdaterContext* handle, const CGroupList& groups,
                                         const KupPlatformSelection& selection) {
  if (handle == nullptr || handle->lists == nullptr) return;
  CUpdateListSet& lists = *handle->lists;
  const char* listPath = handle->updVerPath;
  (void)installed.LoadFromVerFile(listPath, groups, baseKups, selection.ids, selection.count);
  (void)lists.localList.ScanLocalKups(handle->updFilesFolder());
  (void)lists.updateList.LoadForInstalled(handle, listPath, &installed);
  // Only the update list is resolved, and no fragments are fetched afterwards.
  ResolveReferences(&lists.updateList, handle, listPath);
  lists.updateList.ReconcileWithLocal(&lists.localList);
}

void CInstalledState::Clear() {
  installed.RemoveAll();
  baseKups.RemoveAll();
}
