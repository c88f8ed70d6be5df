// The mirror exports: UpdPerformMirror fetches the upstream lists of the requested formats and builds the mirror; UpdPerformFullMirror runs it on a temporary handle.
#include <cstring>
#include <iterator>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "updater/api/export_entry.h"
#include "updater/api/run_cleanup.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/mirror/mirror.h"
#include "updater/engine/mirror/mirror_events.h"
#include "updater/engine/mirror/mirror_run.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// Attempts of each upstream list fetch.
constexpr int kListAttempts = 3;

// One upstream list of a mirror: the formats that ask for it, how it is
// fetched, where it lands and the kind its entries must be.
struct MirrorListKind {
  uint32_t format;
  int32_t (CVerFileState::*fetch)(CUpdaterContext*, bool, int);
  UpdaterPathSlot slot;
  uint32_t kind;
  const char* subFolder;     // of the mirror, where the format's list lies
  uint32_t categories;       // bit 1 << category of each category it lists
  int32_t unavailable;       // the code that names the format
};
constexpr MirrorListKind kMirrorLists[] = {
    {UPD_FORMAT_DAT, &CVerFileState::DownloadMirrorUpdateVer, kSlotUpdVer, 3, "",
     (1u << kCategoryEngine) | (1u << kCategoryComponent), UPD_ERR_MAIN_LIST_UNAVAILABLE},
    {UPD_FORMAT_DLL, &CVerFileState::DownloadMirrorUpdateVerDll, kSlotUpdDllVer, 4, "dll/",
     1u << kCategoryDll, UPD_ERR_DLL_LIST_UNAVAILABLE},
    {UPD_FORMAT_DYLIB, &CVerFileState::DownloadMirrorUpdateVerDylib, kSlotUpdDylibVer, 5, "dylib/",
     1u << kCategoryDylib, UPD_ERR_DYLIB_LIST_UNAVAILABLE},
};

// Whether the mirror folder holds the format's published list.
bool HasPublished(const UPDATER_MIRROR_PARAMS* mirror, const MirrorListKind& list) {
  std::string path(mirror->mirrorFolder, strnlen(mirror->mirrorFolder, sizeof mirror->mirrorFolder));
  if (path.empty()) return false;
  if (path.back() != '/') path += '/';
  path += list.subFolder;
  path += "update.ver";
  return FileExists(path.c_str());
}

// A format's list that the server lacks, or that was not asked for, leaves
// that format out of the mirror without failing the run.
bool IsAcceptable(int32_t result) {
  return result == UPD_OK || result == UPD_ERR_FILE_MISSING ||
         result == UPD_ERR_NOT_FOUND_ON_SERVER || result == UPD_NOTHING_TO_DO;
}

int32_t CheckMirrorRecord(const UPDATER_PARAMS* params) {
  const UPDATER_MIRROR_PARAMS* mirror = params->mirror;
  if (mirror == nullptr) return UPD_ERR_NO_MIRROR_RECORD;
  if (mirror->callback == nullptr) return UPD_ERR_NO_MIRROR_CALLBACK;
  if (mirror->enabled == 0) return UPD_NOTHING_TO_DO;
  if (mirror->fileFormat > UPD_FORMAT_DYLIB) return UPD_ERR_VALUE;
  return UPD_OK;
}

int32_t PerformMirror(CUpdaterContext* handle) {
  if (handle->lists == nullptr || handle->verState == nullptr ||
      handle->installedState == nullptr || handle->mirror == nullptr ||
      handle->downloadManager == nullptr) {
    return UPD_ERR_NOT_INITIALIZED;
  }
  RunCleanup cleanup(handle);
  IniCacheClear();
  handle->downloadManager->Reset(false);

  const uint32_t format = handle->params->mirror->fileFormat;
  int32_t results[3] = {UPD_NOTHING_TO_DO, UPD_NOTHING_TO_DO, UPD_NOTHING_TO_DO};
  // Whether any format's lists gave entries: a later format whose list is
  // empty must not hide an earlier format's entries.
  bool anyEntries = false;
  for (size_t i = 0; i < std::size(kMirrorLists); ++i) {
    const MirrorListKind& list = kMirrorLists[i];
    if (format != UPD_FORMAT_ALL && format != list.format) continue;
    if (handle->abortFlag.load() != 0) break;
    results[i] = (handle->verState->*list.fetch)(handle, false, kListAttempts);
    if (results[i] != UPD_OK) continue;
    if (handle->installedState->PrepareMirrorLists(handle, handle->Path(list.slot), list.kind) != 0) {
      anyEntries = true;
    }
  }
  // An abort ends the run as an abort: the formats after it were not tried,
  // and the one it cut short is no list that "could not be fetched".
  if (handle->abortFlag.load() != 0) return UPD_ERR_INTERRUPTED_BY_USER;

  // In a run over every format, a format whose list could not be fetched
  // (missing, refused, broken) is left exactly as published while the others
  // are built: "could not fetch" never means "offers nothing".
  uint32_t keptCategories = 0;
  bool keptPublished = false;
  int32_t firstKeptPublished = UPD_OK;
  if (format == UPD_FORMAT_ALL) {
    bool anyFetched = false;
    for (const int32_t result : results) anyFetched = anyFetched || result == UPD_OK;
    for (size_t i = 0; anyFetched && i < std::size(kMirrorLists); ++i) {
      if (results[i] == UPD_OK) continue;
      const MirrorListKind& list = kMirrorLists[i];
      keptCategories |= list.categories;
      results[i] = UPD_OK;
      SendMirrorNotice(handle->params->mirror, list.unavailable);
      if (!keptPublished && HasPublished(handle->params->mirror, list)) {
        keptPublished = true;
        firstKeptPublished = list.unavailable;
      }
    }
  }

  for (const int32_t result : results) {
    if (!IsAcceptable(result)) return result;
  }
  if (!anyEntries) {
    for (const int32_t result : results) {
      if (result == UPD_OK) return UPD_ERR_UPDATE_INFO_EMPTY;
    }
    bool noneRequested = true;
    for (const int32_t result : results) noneRequested = noneRequested && result == UPD_NOTHING_TO_DO;
    return noneRequested ? UPD_ERR_VALUE : UPD_ERR_NOT_FOUND_ON_SERVER;
  }
  handle->mirror->KeepCategories(keptCategories);
  const int32_t built = BuildMirror(handle);
  if (built != UPD_OK) return built;
  // The formats built are done; a published one left as it was fails the run.
  return keptPublished ? firstKeptPublished : UPD_OK;
}

}  // namespace

extern "C" UPD_EXPORT int32_t UpdPerformMirror(CUpdaterContext* handle, UPDATER_PARAMS* params) {
  ExportRules rules;
  rules.seedRandom = true;
  rules.refuseWhileBusy = true;
  rules.clearResultFlags = true;
  rules.operation = UPD_OPERATION_PREPARING;
  return RunExport(
      handle, params, rules, [params] { return CheckMirrorRecord(params); },
      [handle](ExportScope&) { return PerformMirror(handle); });
}

extern "C" UPD_EXPORT int32_t UpdPerformFullMirror(UPDATER_PARAMS* params) {
  if (params == nullptr) return UPD_ERR_NO_PARAMS;
  if (params->mirror == nullptr) return UPD_ERR_NO_MIRROR_RECORD;
  try {
    const char* mirrorFolder = params->mirror->mirrorFolder;
    std::string workFolder(mirrorFolder, strnlen(mirrorFolder, sizeof params->mirror->mirrorFolder));
    // The work folder is deleted afterwards: without a mirror folder it
    // would be "/download".
    if (workFolder.empty()) return UPD_ERR_VALUE;
    if (workFolder.back() != '/') workFolder += '/';
    workFolder += "download";
    // The temporary handle installs nothing; its modules folder only has to
    // be named.
    CUpdaterContext* handle = UpdInitialize2(workFolder.c_str(), ".", nullptr, nullptr, -1);
    if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;
    const int32_t result = UpdPerformMirror(handle, params);
    UpdUninitialize(handle);
    (void)DeleteFolderTree(workFolder.c_str(), true, 0);
    return result;
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}
