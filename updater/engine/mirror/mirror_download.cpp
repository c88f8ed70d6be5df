// The mirror run's download pass: temporary names, update ids, the download manager, the package check on arrival, EULA status files and the host's consent.
#include "updater/engine/mirror/mirror_download.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/fetch/eula_status.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/mirror/mirror_events.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

constexpr char kInfoSection[] = "update_info";
// Size of an update id, terminator included.
constexpr size_t kUpdateIdSize = 128;

// Whether the signed description names the package the list entry stands for.
bool SamePackage(const _COMPONENT_INFO& found, const _COMPONENT_INFO& expected) {
  return SameText(found.name, expected.name) && found.category == expected.category &&
         SameText(found.type, expected.type) && found.platform == expected.platform &&
         found.level == expected.level && found.base == expected.base && found.build == expected.build;
}

// The temporary name pattern of a record: modules in "tempMirror", components
// in "tempMirrorPCU", with the suffix of the module's list.
const char* TemporaryPattern(uint32_t category) {
  switch (category) {
    case kCategoryEngine:
      return "%stempMirror%ckalv%%08X.kup";
    case kCategoryDll:
      return "%stempMirror%ckalv%%08X.dll.kup";
    case kCategoryDylib:
      return "%stempMirror%ckalv%%08X.dylib.kup";
    default:
      return "%stempMirrorPCU%ckalv%%08X.kup";
  }
}

}  // namespace

int32_t CheckMirrorPackage(const char* path, const _COMPONENT_INFO* expected) {
  if (path == nullptr || path[0] == '\0') return kKupErrOpen;
  char infoPath[kUpdaterPathSize] = {};
  const int32_t result = ReadKupUpdateInfo(path, kKupCheckOnly, infoPath, sizeof infoPath, false);
  if (result != 0) return result;
  auto found = std::make_unique<_COMPONENT_INFO>();
  const bool read = ReadComponentInfo(infoPath, kInfoSection, found.get(), 0);
  IniCacheDrop(infoPath);
  (void)OsFileDelete(infoPath);
  if (!read) return kKupErrContent;
  if (expected != nullptr) return SamePackage(*found, *expected) ? 0 : kKupErrContent;
  return found->category == kCategoryComponent ? 0 : kKupErrContent;
}

CMirrorDownloadJob::CMirrorDownloadJob(CUpdaterContext* handle)
    : handle_(handle),
      downloadManager_(handle->downloadManager),
      updateList_(handle->lists->updateList),
      continuousList_(handle->lists->continuousList),
      reverseList_(handle->lists->reverseList),
      componentList_(handle->lists->componentList) {}

uint64_t CMirrorDownloadJob::GetTotalSize() const {
  uint64_t total = updateList_.GetDownloadSize(0);
  total += continuousList_.GetDownloadSize(0);
  total += reverseList_.GetDownloadSize(0);
  total += componentList_.GetDownloadSize(0);
  return total;
}

int32_t CMirrorDownloadJob::DownloadList(CListBase& list, const char* prefix) {
  const UPDATER_PARAMS* params = handle_->params;
  const UPDATER_MIRROR_PARAMS* mirror = MirrorParamsOf(params);
  for (;;) {
    const int64_t index = list.FindNextToDownload(true);
    if (index < 0) return UPD_OK;
    _COMPONENT_INFO& r = list[index];
    r.flags |= kInfoLocal;

    char pattern[kUpdaterPathSize];
    const int needed = std::snprintf(pattern, sizeof pattern, TemporaryPattern(r.category),
                                     handle_->updFilesFolder(), '/');
    if (needed < 0 || static_cast<size_t>(needed) >= sizeof pattern ||
        !CreateUniqueFile(pattern, r.localPath, sizeof r.localPath)) {
      r.flags |= kInfoDownloadFailed;
      return 0x1002;
    }

    char updateId[kUpdateIdSize];
    std::snprintf(updateId, sizeof updateId, "%s-%u-%s-%u-%u-%u-%ld", prefix, r.category, r.type,
                  r.platform, r.language, static_cast<uint32_t>(r.base), static_cast<long>(r.build));

    int32_t result = downloadManager_->DownloadFile(
        0, r.file, r.localPath, params, handle_->lastUpdVerPath, handle_->updFilesFolder(), updateId,
        IsSpreadControlEnabled(params, kDownloadUpdateServer), false, GetChannelName(params));
    // What the server sent is only a package once its signature and its own
    // description say it is the one the list names: the list itself may come
    // unsigned from a mirror, and nothing unchecked may reach clients.
    if (result == UPD_OK) result = CheckMirrorPackage(r.localPath, &r);
    if (result != UPD_OK) {
      ++failedCount_;
      r.flags |= kInfoDownloadFailed;
      (void)OsFileDelete(r.localPath);
      if (result == UPD_ERR_CREDENTIALS) {
        if (deferredFailure_ == UPD_OK) deferredFailure_ = result;
        continue;
      }
      SendMirrorNotice(mirror, result);
      return result;
    }
    r.flags |= kInfoPackageChecked;
    handle_->resultFlags |= 0x4;

    if (r.category == kCategoryComponent) {
      EulaStatusFile status;
      MakeEulaStatusFilePath(status.path, sizeof status.path, r.localPath);
      // A status that cannot be written reads as not agreed, which keeps the
      // component out of the mirror: the safe side.
      (void)EulaStatusFileWrite(&status, FileNameOf(r.localPath), false);
      if (ComponentsWaitForEula(mirror)) SendMirrorComponent(mirror, r.displayName);
    }
  }
}

int32_t CMirrorDownloadJob::DownloadAll() {
  int32_t result = DownloadList(updateList_, "level");
  if (result == UPD_OK) result = DownloadList(continuousList_, "continuous");
  if (result == UPD_OK) result = DownloadList(reverseList_, "reverse");
  if (result == UPD_OK) result = DownloadList(componentList_, "tempMirrorPCU");
  // A pass with a refused file must not pass for a complete one: the mirror
  // would be written without that file and lose the one it replaces. A
  // refusal came before any failure that ended the pass, so it is the first.
  if (deferredFailure_ != UPD_OK) result = deferredFailure_;
  return result;
}

int32_t DownloadMirrorFiles(CUpdaterContext* handle, int32_t* failedCount) {
  CMirrorDownloadJob job(handle);
  const UPDATER_PARAMS* params = handle->params;
  int32_t result = UPD_OK;
  bool allowed = true;
  if (HasCallback(params)) {
    const uint64_t total = job.GetTotalSize();
    ReportProgress(0, params, 1, total);
    handle->downloadManager->SetFlags(0);
    // The whole total is weighed: a sum past 4 GiB must not slip under the
    // threshold by wrapping.
    allowed = ConfirmDownloadSize(params, total);
    if (!allowed) result = UPD_ERR_INTERRUPTED_BY_USER;
  } else {
    handle->downloadManager->SetFlags(0);
  }
  if (allowed) result = job.DownloadAll();
  handle->downloadManager->CloseConnections();
  if (failedCount != nullptr) *failedCount = job.GetFailedCount();
  return result;
}
