// The updater handle (CUpdaterContext): the engine's state of one initialisation, its working paths and flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "updater/interface/updater_api.h"

struct OsMutex;
class CDownloadManager;
// Engine objects that the handle owns; each is defined in the room that builds it.
class CUpdateListSet;
class CVerFileState;
class CInstalledState;
class CModuleInstaller;
class CMirror;
class CBackupManager;
class CPicoManager;
class PcuManager;

// Size of each working path slot, terminator included.
constexpr size_t kUpdaterPathSize = 4096;

// Working path slots of the handle (every folder text ends in '/').
enum UpdaterPathSlot : int {
  kSlotUpdFilesFolder = 0,      // work folder + "updfiles/"
  kSlotUpdVer = 1,              // + "upd.ver"
  kSlotUpdDllVer = 2,           // + "upd_dll.ver"
  kSlotUpdDylibVer = 3,         // + "upd_dylib.ver"
  kSlotLastUpdVer = 4,          // + "lastupd.ver"
  kSlotLastUpdDllVer = 5,       // + "lastupd_dll.ver"
  kSlotLastUpdDylibVer = 6,     // + "lastupd_dylib.ver"
  kSlotModVer = 7,              // + "mod.ver"
  kSlotDownloadUrl = 8,         // URL of the update-list file being fetched
  kSlotModuleSearchFolder = 9,  // a second modules folder
  kSlotModulesFolder = 10,      // the modules folder
  kSlotVerFileBaseUrl = 11,     // folder URL of the server the last update list came from
  kUpdaterPathSlots = 12,
};

// One handle per initialisation; owned by the caller between the initialiser
// and UpdUninitialize and never copied. The owned members are made and
// released by the handle's lifecycle (initialise / uninitialise), in the
// order that lifecycle gives; a null member has not been built.
struct CUpdaterContext {
  CUpdaterContext() = default;
  CUpdaterContext(const CUpdaterContext&) = delete;
  CUpdaterContext& operator=(const CUpdaterContext&) = delete;

  // Stores `operation`, sends host event 6 with it when the parameter record
  // has a callback, and returns the previous code.
  uint32_t SetOperation(uint32_t operation);

  // Asks the host for its deal identifier (event 30) into `buffer`, which
  // holds UPD_DEAL_ID_SIZE bytes and is zeroed by the caller. True when the
  // record has a callback and it answered 0. The buffer's last byte is set to
  // NUL afterwards, so a host that filled it makes no read run past it.
  bool GetDealId(char* buffer);
  // The same with event 31 and the operating-system record (zeroed by the
  // caller); the last byte of each of its text fields is set to NUL.
  bool GetOsInfo(OsInfoRecord* info);

  char* Path(UpdaterPathSlot slot) { return paths[slot]; }
  const char* Path(UpdaterPathSlot slot) const { return paths[slot]; }
  char* updFilesFolder() { return paths[kSlotUpdFilesFolder]; }
  char* modulesFolder() { return paths[kSlotModulesFolder]; }
  char* verFileBaseUrl() { return paths[kSlotVerFileBaseUrl]; }
  char* downloadUrl() { return paths[kSlotDownloadUrl]; }

  OsMutex* mutex = nullptr;  // the handle lock (recursive); every export holds it
  // Read without the lock by the busy test of other exports.
  std::atomic<uint32_t> operation{0};
  uint32_t lastVerFileResult = 0;  // result of the last update-list retrieval
  CUpdateListSet* lists = nullptr;
  CVerFileState* verState = nullptr;
  CDownloadManager* downloadManager = nullptr;
  CInstalledState* installedState = nullptr;
  CModuleInstaller* moduleInstaller = nullptr;
  CMirror* mirror = nullptr;
  CBackupManager* backupManager = nullptr;
  PcuManager* pcuManager = nullptr;    // program-component updates
  CPicoManager* picoManager = nullptr;  // only with a pico folder
  UPDATER_PARAMS* params = nullptr;  // the caller's record of the call in progress (borrowed)
  char paths[kUpdaterPathSlots][kUpdaterPathSize] = {};
  char* updVerPath = paths[kSlotUpdVer];          // the update list of the current run
  char* lastUpdVerPath = paths[kSlotLastUpdVer];  // the last accepted update list
  int64_t lastAttemptTime = 0;  // seconds since 1970; -1 when the store has none
  int64_t lastUpdateTime = 0;   // same conventions
  uint32_t resultFlags = 0;     // result bits of the current run (0x4: files downloaded)
  // Set from other threads (abort, stop) while an export runs.
  std::atomic<uint8_t> abortFlag{0};
  std::atomic<uint8_t> stopFlag{0};
  // Exports running on this handle in the thread that holds the lock: an
  // export called by another export (depth above 1) is part of the caller's
  // run and must not clear the abort flag the caller's host may have set.
  uint32_t exportDepth = 0;
  char appVersion[32] = {};
};

// The process-wide update-run counter: raised at the end of each update run
// whose update list was obtained or found unchanged.
std::atomic<uint32_t>& UpdateRunCounter();
