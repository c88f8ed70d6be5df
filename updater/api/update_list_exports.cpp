// The update-list exports: fetching the update list, its "UP_HASH" digest, whether the server is a mirror, the Kup download and the engine set-up placeholders.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "updater/api/updater_handle.h"
#include "updater/engine/fetch/kup_download.h"
#include "updater/engine/fetch/update_download.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/mirror/upstream_hash.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"

namespace {

// Attempts of the update-list retrieval of these exports.
constexpr int kListAttempts = 3;

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The temporary handle of a Kup download, freed on every way out together
// with what it added to the backup store of the caller's work folder.
struct TemporaryHandle {
  CUpdaterContext* handle;
  const TemporaryBackupStore& backupStore;
  ~TemporaryHandle() {
    IniCacheClear();
    backupStore.Remove(handle);
    UpdUninitialize(handle);
  }
};

int32_t DownloadKups(const KUP_DOWNLOAD_REQUEST* request, KUP_DOWNLOAD_RESULT* result) {
  if (request == nullptr || request->params == nullptr) return UPD_ERR_NO_PARAMS;
  if (Empty(request->workFolder) || Empty(request->groups) || result == nullptr) {
    return UPD_ERR_VALUE;
  }
  if (result->size < sizeof(KUP_DOWNLOAD_RESULT)) return UPD_ERR_BUFFER_TOO_SMALL;
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  UPDATER_INIT_RECORD init = {};
  init.size = sizeof init;
  init.modulesFolder = ".";
  init.extraFolder = ".";
  init.workFolder = request->workFolder;
  init.certificateCacheFolder = request->certificateCacheFolder;
  const TemporaryBackupStore backupStore(request->workFolder);
  TemporaryHandle scope{UpdInitialize4(&init), backupStore};
  CUpdaterContext* handle = scope.handle;
  if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;
  handle->params = request->params;

  handle->downloadManager->Reset(false);
  int32_t code = handle->verState->DownloadUpdateVer(handle, false, kListAttempts);
  if (code != 0) return code;

  CGroupList groups;
  groups.AddFromCommaList(request->groups);
  // A null platform table selects no platform, whatever its count says.
  const KupPlatformSelection platforms{request->platforms,
                                       request->platforms != nullptr ? request->platformCount : 0};
  handle->installedState->PrepareKupDownload(handle, groups, platforms);
  code = DownloadUpdateFiles(handle);
  if (code != 0) return code;

  result->size = sizeof(KUP_DOWNLOAD_RESULT);
  // The result record is packed: its vector is reached through a copy.
  ApiVector files;
  std::memcpy(&files, &result->files, sizeof files);
  code = ListDownloadedKups(handle->updFilesFolder(), groups, platforms.ids, platforms.count,
                            &files);
  std::memcpy(&result->files, &files, sizeof files);
  return code;
}

}  // namespace

extern "C" UPD_EXPORT int32_t UpdDownloadVERFile(CUpdaterContext* handle, UPDATER_PARAMS* params) {
  try {
    return DownloadVerFileForHandle(handle, params, kListAttempts);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdRetrieveUpdateHash(CUpdaterContext* handle, char* buffer,
                                                    uint64_t* length) {
  try {
    return RetrieveUpdateHash(handle, buffer, length);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdIsMirrorUpdateUrl(UPDATER_PARAMS* params) {
  if (params == nullptr) return 0;
  try {
    return IsMirrorUpdateUrl(params) ? 1 : 0;
  } catch (...) {
    // Without the stored servers the server counts as a mirror: the caller
    // then reports refused credentials as the mirror's.
    return 1;
  }
}

extern "C" UPD_EXPORT int32_t UpdDownloadKups(const KUP_DOWNLOAD_REQUEST* request,
                                              KUP_DOWNLOAD_RESULT* result) {
  try {
    return DownloadKups(request, result);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdSetupEngines2(UPDATER_PARAMS* /*params*/,
                                               const char* /*extraFolder*/,
                                               const char* /*modulesFolder*/,
                                               const char* /*kupFolder*/,
                                               const char* /*groups*/) {
  return UPD_ERR_NOT_IMPLEMENTED;
}

extern "C" UPD_EXPORT int32_t UpdSetupEngines(UPDATER_PARAMS* params, const char* extraFolder,
                                              const char* modulesFolder, const char* kupFolder,
                                              const char* groups) {
  return UpdSetupEngines2(params, extraFolder, modulesFolder, kupFolder, groups);
}
