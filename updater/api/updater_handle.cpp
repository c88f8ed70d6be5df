// Building and releasing the updater handle: its engine objects, in their order, and its working paths.
#include "updater/api/updater_handle.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/pico/pico_manager.h"
#include "updater/engine/mirror/mirror.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/repository/pcu_manager.h"

namespace {

// File names below the update-files folder, by slot.
struct SlotName {
  UpdaterPathSlot slot;
  const char* name;
};
constexpr SlotName kSlotNames[] = {
    {kSlotUpdVer, "upd.ver"},         {kSlotUpdDllVer, "upd_dll.ver"},
    {kSlotUpdDylibVer, "upd_dylib.ver"}, {kSlotLastUpdVer, "lastupd.ver"},
    {kSlotLastUpdDllVer, "lastupd_dll.ver"}, {kSlotLastUpdDylibVer, "lastupd_dylib.ver"},
    {kSlotModVer, "mod.ver"},
};

// Whether `text` fits a path slot with room for its terminator.
bool Fits(const std::string& text) { return text.size() < kUpdaterPathSize; }

std::string WithSlash(const char* folder) {
  std::string text = folder;
  if (text.back() != '/') text += '/';
  return text;
}

// The slots are filled only from texts that fit: a cut path would name
// another file or folder, and the update-files folder is emptied on a group
// switch, so a work folder that left no room for "updfiles" must never stand
// in for it.
bool FillPaths(CUpdaterContext* handle, const char* workFolder, const char* modulesFolder,
               std::string* cacheFolder, std::string* backupFolder) {
  const std::string modules = WithSlash(modulesFolder);
  const std::string updFiles = WithSlash(workFolder) + "updfiles/";
  const std::string work = workFolder;
  *backupFolder = WithSlash(workFolder) + "backup";
  const std::string backupStore = *backupFolder + "/db.xml";
  *cacheFolder = work + "/cache";
  if (!Fits(modules) || !Fits(updFiles) || !Fits(backupStore) || !Fits(*cacheFolder)) return false;
  for (const SlotName& entry : kSlotNames) {
    if (!Fits(updFiles + entry.name)) return false;
  }
  StrCopy(handle->paths[kSlotModulesFolder], kUpdaterPathSize, modules.c_str());
  StrCopy(handle->paths[kSlotModuleSearchFolder], kUpdaterPathSize, modules.c_str());
  StrCopy(handle->paths[kSlotUpdFilesFolder], kUpdaterPathSize, updFiles.c_str());
  for (const SlotName& entry : kSlotNames) {
    StrCopy(handle->paths[entry.slot], kUpdaterPathSize, (updFiles + entry.name).c_str());
  }
  handle->updVerPath = handle->paths[kSlotUpdVer];
  handle->lastUpdVerPath = handle->paths[kSlotLastUpdVer];
  return true;
}

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The live handles of the process, each with the identity of its work folder
// (device and inode: one folder may be spelt many ways). A temporary handle
// asks here whether the folder's backup store is in use by another. A handle
// builds its backup store and is entered here under the lock, and a temporary
// handle's clean-up runs under it, so a handle made on another thread meanwhile
// either finds the store still whole or is seen as live.
struct LiveHandle {
  const CUpdaterContext* handle;
  uint64_t device;
  uint64_t inode;
};
struct LiveHandles {
  std::mutex mutex;
  std::vector<LiveHandle> handles;
};
LiveHandles& Live() {
  static LiveHandles live;
  return live;
}

// The identity of `folder` (links followed, as the handle's paths are);
// false when it cannot be read.
bool FolderIdentity(const char* folder, OsPathStamp* stamp) {
  return OsGetPathStamp(folder, true, stamp) == 0;
}

// With the lock of `live` held.
void AddLiveHandle(LiveHandles& live, const CUpdaterContext* handle, const char* workFolder) {
  OsPathStamp stamp;
  // A work folder that cannot be read holds no backup store to share.
  if (!FolderIdentity(workFolder, &stamp)) return;
  live.handles.push_back({handle, stamp.device, stamp.inode});
}

void DropLiveHandle(const CUpdaterContext* handle) {
  LiveHandles& live = Live();
  const std::lock_guard<std::mutex> lock(live.mutex);
  std::erase_if(live.handles, [handle](const LiveHandle& h) { return h.handle == handle; });
}

// Whether a live handle other than `except` works in `workFolder`. With the
// lock of `live` held.
bool OtherHandleLiveOn(const LiveHandles& live, const char* workFolder,
                       const CUpdaterContext* except) {
  OsPathStamp stamp;
  if (!FolderIdentity(workFolder, &stamp)) return false;
  for (const LiveHandle& h : live.handles) {
    if (h.handle != except && h.device == stamp.device && h.inode == stamp.inode) return true;
  }
  return false;
}

}  // namespace

CUpdaterContext* CreateUpdaterContext(const char* workFolder, const char* modulesFolder,
                                      const char* appVersion) {
  auto* handle = new CUpdaterContext();
  try {
    handle->mutex = OsMutexCreate();
    if (handle->mutex == nullptr) {
      ReleaseUpdaterContext(handle);
      return nullptr;
    }
    // The engine objects in the lifecycle's order. The download manager and
    // the backup store need the paths and follow them; the pico manager is
    // made only for a host that names a pico folder (UpdInitialize4).
    handle->lists = new CUpdateListSet();
    handle->verState = new CVerFileState();
    handle->installedState = new CInstalledState();
    handle->mirror = new CMirror();
    handle->pcuManager = new PcuManager();

    if (!Empty(appVersion)) StrCopy(handle->appVersion, sizeof(handle->appVersion), appVersion);

    std::string cacheFolder;
    std::string backupFolder;
    if (Empty(modulesFolder) || Empty(workFolder) ||
        !FillPaths(handle, workFolder, modulesFolder, &cacheFolder, &backupFolder)) {
      ReleaseUpdaterContext(handle);
      return nullptr;
    }

    auto manager = std::make_unique<CDownloadManager>();
    manager->Initialize(cacheFolder.c_str());
    handle->downloadManager = manager.release();
    LiveHandles& live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    // The backup store throws when it cannot be made: then there is no handle.
    handle->backupManager = new CBackupManager((backupFolder + "/db.xml").c_str(),
                                               backupFolder.c_str(), handle->modulesFolder());
    // The backup store has made the work folder where it was missing.
    AddLiveHandle(live, handle, workFolder);
    return handle;
  } catch (...) {
    ReleaseUpdaterContext(handle);
    throw;
  }
}

void ReleaseUpdaterContext(CUpdaterContext* handle) {
  if (handle == nullptr) return;
  DropLiveHandle(handle);
  if (handle->lists != nullptr) {
    handle->lists->Clear();
    delete handle->lists;
    handle->lists = nullptr;
  }
  if (handle->verState != nullptr) {
    delete handle->verState;
    handle->verState = nullptr;
  }
  if (handle->downloadManager != nullptr) {
    handle->downloadManager->Uninitialize();
    delete handle->downloadManager;
    handle->downloadManager = nullptr;
  }
  if (handle->installedState != nullptr) {
    handle->installedState->Clear();
    delete handle->installedState;
    handle->installedState = nullptr;
  }
  // The mirror builder, then the backup store, the pico manager and the
  // program-component manager.
  if (handle->mirror != nullptr) {
    handle->mirror->ClearList();
    delete handle->mirror;
    handle->mirror = nullptr;
  }
  if (handle->backupManager != nullptr) {
    delete handle->backupManager;
    handle->backupManager = nullptr;
  }
  if (handle->picoManager != nullptr) {
    delete handle->picoManager;
    handle->picoManager = nullptr;
  }
  if (handle->pcuManager != nullptr) {
    delete handle->pcuManager;
    handle->pcuManager = nullptr;
  }
  if (handle->mutex != nullptr) {
    OsMutexDestroy(handle->mutex);
    handle->mutex = nullptr;
  }
  delete handle;
}

bool SetExtraModulesFolder(CUpdaterContext* handle, const char* extraFolder) {
  if (Empty(extraFolder)) {
    handle->paths[kSlotModuleSearchFolder][0] = '\0';
    return true;
  }
  const std::string folder = WithSlash(extraFolder);
  if (!Fits(folder)) return false;
  StrCopy(handle->paths[kSlotModuleSearchFolder], kUpdaterPathSize, folder.c_str());
  return true;
}

TemporaryBackupStore::TemporaryBackupStore(const char* workFolder) {
  if (Empty(workFolder)) return;  // no handle is made over it
  workFolder_ = workFolder;
  folder_ = WithSlash(workFolder) + "backup";
  hadFolder_ = DirectoryExists(folder_.c_str());
}

void TemporaryBackupStore::Remove(CUpdaterContext* handle) const {
  if (folder_.empty()) return;
  LiveHandles& live = Live();
  const std::lock_guard<std::mutex> lock(live.mutex);
  // Another handle of the process on the folder (the host's, perhaps made
  // from a callback of this very call) may have read the files the temporary
  // handle made and use them as its own, without writing them again: while
  // one lives, the store stays as it is.
  if (OtherHandleLiveOn(live, workFolder_.c_str(), handle)) return;
  // Whether the handle made "db.xml" or "config.xml" is known only to its
  // store: that either was absent before is no proof, since a handle of the
  // caller may have written it since.
  if (handle != nullptr && handle->backupManager != nullptr) {
    handle->backupManager->DeleteCreatedFiles();
  }
  // Only an empty folder goes: anything else in it is not the handle's.
  if (!hadFolder_) (void)OsRemoveDirectory(folder_.c_str());
}
