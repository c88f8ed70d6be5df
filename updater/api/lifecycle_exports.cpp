// The initialisers, UpdUninitialize and the flag exports of the updater library.
#include <new>
#include <string>

#include "updater/api/updater_handle.h"
#include "updater/engine/pico/pico_manager.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"

// Nothing C++ crosses this boundary: the initialisers answer null when
// anything throws.

extern "C" UPD_EXPORT CUpdaterContext* UpdInitialize2(const char* workFolder,
                                                      const char* modulesFolder,
                                                      const char* appVersion,
                                                      const char* /*reserved*/,
                                                      int32_t /*reservedValue*/) {
  try {
    return CreateUpdaterContext(workFolder, modulesFolder, appVersion);
  } catch (...) {
    return nullptr;
  }
}

extern "C" UPD_EXPORT CUpdaterContext* UpdInitialize(const char* workFolder,
                                                     const char* modulesFolder,
                                                     const char* appVersion,
                                                     const char* reserved) {
  return UpdInitialize2(workFolder, modulesFolder, appVersion, reserved, -1);
}

extern "C" UPD_EXPORT CUpdaterContext* UpdInitialize3(const char* workFolder,
                                                      const char* modulesFolder,
                                                      const char* extraFolder,
                                                      const char* appVersion,
                                                      const char* reserved,
                                                      int32_t reservedValue) {
  CUpdaterContext* handle =
      UpdInitialize2(workFolder, modulesFolder, appVersion, reserved, reservedValue);
  if (handle != nullptr && !SetExtraModulesFolder(handle, extraFolder)) {
    ReleaseUpdaterContext(handle);
    return nullptr;
  }
  return handle;
}

extern "C" UPD_EXPORT CUpdaterContext* UpdInitialize4(const UPDATER_INIT_RECORD* record) {
  if (record == nullptr) return nullptr;
  CUpdaterContext* handle =
      UpdInitialize3(record->workFolder, record->modulesFolder, record->extraFolder,
                     record->appVersion, record->reservedText, -1);
  if (handle == nullptr) return nullptr;
  try {
    // Only a handle given a pico folder does pico updates; the other pico
    // exports refuse a handle without the manager.
    if (record->picoFolder != nullptr && record->picoFolder[0] != '\0') {
      std::string folder = record->picoFolder;
      if (folder.back() != '/') folder += '/';
      handle->picoManager = new CPicoManager(folder.c_str());
    }
    if (record->certificateCacheFolder != nullptr && record->certificateCacheFolder[0] != '\0') {
      handle->downloadManager->SetCertificateCacheDir(record->certificateCacheFolder);
    }
    return handle;
  } catch (...) {
    ReleaseUpdaterContext(handle);
    return nullptr;
  }
}

extern "C" UPD_EXPORT void UpdUninitialize(CUpdaterContext* handle) {
  try {
    ReleaseUpdaterContext(handle);
  } catch (...) {
    // Releasing frees memory and closes descriptors; nothing is left to report.
  }
}

// A null handle answers 0: the host may call these from a stop button at any
// time, before a handle exists or after it is gone.
extern "C" UPD_EXPORT int32_t UpdAbortUpdate(CUpdaterContext* handle) {
  if (handle == nullptr) return 0;
  const uint8_t previous = handle->abortFlag.exchange(1);
  if (handle->downloadManager == nullptr) return previous;
  (void)handle->downloadManager->Abort();
  return 1;
}

extern "C" UPD_EXPORT int32_t UpdStopUpdates(CUpdaterContext* handle) {
  if (handle == nullptr) return 0;
  handle->stopFlag.exchange(1);
  if (handle->downloadManager != nullptr) StopAllTransfers();
  return UpdAbortUpdate(handle);
}

extern "C" UPD_EXPORT void UpdResetUpdate(CUpdaterContext* handle) {
  if (handle == nullptr) return;
  handle->operation.store(0);
  handle->stopFlag.exchange(0);
}
