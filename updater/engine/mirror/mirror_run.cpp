// The build step of a mirror run.
#include "updater/engine/mirror/mirror_run.h"

#include "updater/engine/lists/module_lists.h"
#include "updater/engine/mirror/mirror.h"
#include "updater/engine/mirror/mirror_download.h"
#include "updater/engine/support/updater_context.h"
#include "updater/engine/support/work_folders.h"

int32_t BuildMirror(CUpdaterContext* handle) {
  if (handle == nullptr || handle->params == nullptr || handle->params->mirror == nullptr ||
      handle->lists == nullptr || handle->mirror == nullptr || handle->downloadManager == nullptr) {
    return UPD_ERR_ARGUMENT;
  }
  CMirror& mirror = *handle->mirror;
  CUpdateListSet& lists = *handle->lists;
  (void)mirror.ScanMirrorFolder(handle->params->mirror, handle->updFilesFolder());
  (void)lists.localList.ScanUpdateFiles(handle->updFilesFolder());
  const int64_t count = mirror.MarkFilesToMirror(lists.updateList, lists.continuousList, lists.reverseList,
                                                 lists.componentList, lists.localList);
  (void)handle->SetOperation(UPD_OPERATION_DOWNLOADING);
  int32_t failed = 0;
  int32_t result = DownloadMirrorFiles(handle, &failed);
  if (result != UPD_OK) return result;
  (void)handle->SetOperation(UPD_OPERATION_UPDATING);
  result = mirror.WriteMirror(handle, count - failed);
  if (result != UPD_OK) return result;
  mirror.DeleteRemovedFiles();
  // Only a main list that was fetched and read says which components the
  // upstream no longer offers: after a run without it (its list kept after
  // a failed fetch, a "dll" or "dylib" run, level updates only) the waiting
  // components and the agreements given for them stay.
  if (lists.componentsFromMainList) mirror.RemoveUnlistedWaitingComponents(lists.componentList);
  (void)handle->SetOperation(UPD_OPERATION_UPDATING_FINISHED);
  ClearTempMirrorFolder(handle);
  return UPD_OK;
}
