// The update run's download pass: local names, cache keys, the download manager, the host's consent and the engine notice.
#include "updater/engine/fetch/update_download.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// MakeLocalPattern reserves sizeof kKupPattern bytes for this pattern, its terminator included.
constexpr char kKupPattern[] = "kalv%08X.kup";
// Result bit of the handle: files were downloaded in this run.
constexpr uint32_t kResultFilesDownloaded = 0x4;
// Size of a cache key, terminator included.
constexpr size_t kCacheKeySize = 128;

// The name pattern of a new local file in `folder`; false when the folder
// and the pattern do not fit one path together.
bool MakeLocalPattern(const char* folder, char* out, size_t size) {
  out[0] = '\0';
  if (folder != nullptr && folder[0] != '\0') {
    const size_t folderLength = std::strlen(folder);
    const bool slash = folder[folderLength - 1] == '/';
    // For example, the folder "/w/upd" (6 bytes, no slash) needs 6 + 1 + 13 = 20 bytes. A null or
    // empty folder yields the bare pattern.
    if (folderLength + (slash ? 0 : 1) + sizeof kKupPattern > size) return false;
    StrCopy(out, size, folder);
    if (!slash) StrAppend(out, size, "/");
  }
  StrAppend(out, size, kKupPattern);
  return true;
}

}  // namespace

CUpdateDownloadJob::CUpdateDownloadJob(CUpdaterContext* handle)
    : handle_(handle),
      downloadManager_(handle->downloadManager),
      updateList_(handle->lists->updateList),
      continuousList_(handle->lists->continuousList),
      preliminaryList_(handle->lists->preliminaryList),
      reverseList_(handle->lists->reverseList),
      localList_(handle->lists->localList) {}

int32_t CUpdateDownloadJob::DownloadList(CListBase& list, const char* folder, const char* channel) {
  for (;;) {
    // Each pass takes the next record still to download, and the loop returns 0 once none is
    // found. The first failure returns at once, and later records are not downloaded.
    const int64_t index = list.FindNextToDownload(false);
    if (index < 0) return UPD_OK;
    _COMPONENT_INFO& r = list[index];
    // The local files of the same slot are superseded by this download.
    localList_.MarkRemoved(r.category, r.type, r.platform, r.level, r.channel);
    r.flags |= kInfoLocal;

    char pattern[kUpdaterPathSize];
    // The URL is copied first because CreateUniqueFile writes the new local path into r.file, over
    // the URL.
    const std::string url(r.file);
    if (!MakeLocalPattern(folder, pattern, sizeof pattern) ||
        !CreateUniqueFile(pattern, r.file, sizeof r.file)) {
      r.flags |= kInfoDownloadFailed;
      return 0x1002;
    }

    char key[kCacheKeySize];
    // The key joins channel, category, type, platform, language, base and build with '-', for
    // example "level-1-abc-2-0-5-123". snprintf cuts it to 127 characters.
    std::snprintf(key, sizeof key, "%s-%u-%s-%u-%u-%u-%ld", channel, r.category, r.type, r.platform,
                  r.language, static_cast<uint32_t>(r.base), static_cast<long>(r.build));

    const UPDATER_PARAMS* params = handle_->params;
    const int32_t result = downloadManager_->DownloadFile(
        0, url.c_str(), r.file, params, handle_->lastUpdVerPath, handle_->updFilesFolder(), key,
        IsSpreadControlEnabled(params, kDownloadUpdateServer), false, GetChannelName(params));
    if (result != UPD_OK) {
      r.flags |= kInfoDownloadFailed;
      (void)OsFileDelete(r.file);
      return result;
    }
    // Engine downloads are counted because DownloadUpdateFiles sends its notice only when this
    // count is above zero.
    if (r.category == kCategoryEngine) ++engineCount_;
    handle_->resultFlags |= kResultFilesDownloaded;
  }
}

int32_t CUpdateDownloadJob::DownloadChannel(CListBase& list, const char* word) {
  char folder[kUpdaterPathSize];
  StrCopy(folder, sizeof folder, handle_->updFilesFolder());
  AddTrailingSlash(folder, sizeof folder);
  const size_t length = std::strlen(folder);
  // A folder cut short would put the files somewhere else.
  if (length + std::strlen(word) >= sizeof folder) return 0x1002;
  StrAppend(folder, sizeof folder, word);
  return DownloadList(list, folder, word);
}

int32_t CUpdateDownloadJob::DownloadContinuous() {
  return DownloadChannel(continuousList_, "continuous");
}
int32_t CUpdateDownloadJob::DownloadPreliminary() {
  return DownloadChannel(preliminaryList_, "preliminary");
}
int32_t CUpdateDownloadJob::DownloadReverse() { return DownloadChannel(reverseList_, "reverse"); }

int32_t CUpdateDownloadJob::DownloadAll() {
  // The level list downloads into the update-files folder itself. The other three lists follow in
  // this order, each into a subfolder named after its channel, and the first error stops the rest.
  int32_t result = DownloadList(updateList_, handle_->updFilesFolder(), "level");
  if (result == UPD_OK) result = DownloadContinuous();
  if (result == UPD_OK) result = DownloadPreliminary();
  if (result == UPD_OK) result = DownloadReverse();
  return result;
}

uint64_t CUpdateDownloadJob::GetTotalSize() const {
  // The four lists' sizes are summed into a 64-bit total.
  uint64_t total = updateList_.GetDownloadSize(0);
  total += continuousList_.GetDownloadSize(0);
  total += preliminaryList_.GetDownloadSize(0);
  total += reverseList_.GetDownloadSize(0);
  return total;
}

int32_t DownloadUpdateFiles(CUpdaterContext* handle) {
  CUpdateDownloadJob job(handle);
  const UPDATER_PARAMS* params = handle->params;
  int32_t result = UPD_OK;
  bool allowed = true;
  if (HasCallback(params)) {
    const uint64_t total = job.GetTotalSize();
    // With a callback, the total is first reported as progress and then put to the host. A refusal
    // returns UPD_ERR_INTERRUPTED_BY_USER and nothing is downloaded.
    ReportProgress(0, params, 1, total);
    // The whole total is weighed: a sum past 4 GiB must not slip under the
    // threshold by wrapping.
    allowed = ConfirmDownloadSize(params, total);
    if (!allowed) result = UPD_ERR_INTERRUPTED_BY_USER;
  }
  if (allowed) {
    handle->downloadManager->SetFlags(0);
    result = job.DownloadAll();
    if (result == UPD_OK && HasCallback(params) && job.GetEngineCount() > 0) {
      char server[UPD_TEXT];
      // The server text is copied into a local buffer of UPD_TEXT bytes, cut if longer, before the
      // callback receives it.
      StrCopy(server, sizeof server, handle->verFileBaseUrl());
      params->callback(UPD_EVENT_MODULES_UPDATED, server, params->userData);
    }
  }
  // Connections are closed and the files of local records marked removed are deleted on every
  // path: after success, after failure and after a refusal.
  handle->downloadManager->CloseConnections();
  CLocalList& local = handle->lists->localList;
  DeleteListedFiles(local.GetData(), static_cast<uint32_t>(local.GetCount()), kInfoRemoved);
  return result;
}
