// The pico manager: one record per offered pico id, the pico folders on disk (stale, parked, outdated files) and the download of numbered pico files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "updater/engine/support/module_interface.h"
#include "updater/interface/updater_api.h"

struct OsMutex;
struct CUpdaterContext;
class CInstalledList;

// Result codes of the pico operations.
enum : int32_t {
  kPicoErrWrongVersion = 0x1012,   // a pico file's version pair is not the expected one
  kPicoErrDeleteFolder = 0x1017,   // a folder could not be deleted
  kPicoErrRenameFolder = 0x101E,   // a folder could not be renamed
  kPicoErrAborted = 0x1107,        // stopped by the abort flag while checking files
  kPicoErrNotOnServer = 0x2103,    // the server has no such file
  kPicoErrUnknown = 0x2301,        // unknown pico id, or no URL could be built
  kPicoErrNoMemory = 0x3101,       // no memory for the caller's result list
  kPicoErrSettings = 0x3104,       // the host settings store could not be opened
  kPicoErrNoInterface = 0x4002,    // the host gives no module interface
  kPicoNothingNew = 0x5003,        // nothing new was fetched
};

// One pico section of the update list.
struct PicoRecord {
  uint32_t id = 0;
  uint32_t base = 0xFFFFFFFFu;      // "base", else "baseindex", else none
  uint32_t interval = 0xFFFFFFFFu;  // "interval", else none
  std::string moduleType;           // "type" (else "module") with the module-name suffix
  std::string file;                 // server path: "file", else "basepath"
};

// Where pico file n of an id goes while it is checked, and where it stays.
struct PicoFilePaths {
  std::string temporaryPath;  // <folder><id>/<n>_new.pic
  std::string finalPath;      // <folder><id>/<n>.pic
};

// Holds a module interface of the host and hands it back when it goes out of
// scope (only when both words of the pair were filled).
class ModuleInterfaceGuard {
 public:
  ModuleInterfaceGuard(const UPDATER_PARAMS* params, CModuleInterface moduleInterface, bool forFolder)
      : params_(params), interface_(moduleInterface), forFolder_(forFolder) {}
  ~ModuleInterfaceGuard();
  ModuleInterfaceGuard(const ModuleInterfaceGuard&) = delete;
  ModuleInterfaceGuard& operator=(const ModuleInterfaceGuard&) = delete;

  bool IsPresent() const { return interface_.IsPresent(); }
  CModuleInterface& Get() { return interface_; }

 private:
  const UPDATER_PARAMS* params_;
  CModuleInterface interface_;
  bool forFolder_;
};

// Pico updates are small numbered increments of an engine module: pico file
// n of id i is "<folder><i>/<n>.pic", numbered upward from the record's base
// without gaps. The manager exists only for a handle that was given a pico
// folder. Its recursive mutex guards the records; the folder operations run
// under the handle's lock of the export that calls them.
class CPicoManager {
 public:
  // Seconds since 1970 as an unsigned 32-bit number; time() unless a test sets another.
  using Clock = std::function<uint32_t()>;
  // A folder is kept this long after its id last appeared in an update list.
  static constexpr uint32_t kKeepSeconds = 604800;

  // Keeps the folder (a '/' is appended when missing) and creates the mutex;
  // throws std::runtime_error with an empty message when it cannot.
  explicit CPicoManager(const char* folder);
  ~CPicoManager();
  CPicoManager(const CPicoManager&) = delete;
  CPicoManager& operator=(const CPicoManager&) = delete;

  void SetClock(Clock clock);
  const std::string& Folder() const { return folder_; }
  // A copy of the records in ascending id order.
  std::vector<PicoRecord> Records() const;

  // Rebuilds the records from the pico sections of the update list at
  // `listPath` whose module type is in `installed` (the first section of an
  // id wins). With a parameter record, the host settings store gets
  // "PicoLastAppeared_<id>" = now for every record; a store that cannot be
  // opened only skips the times. Returns the number of records.
  int LoadPicoList(const char* listPath, const UPDATER_PARAMS* params, const CInstalledList& installed);

  // Appends {12, id, interval} for every record, in ascending id order, to
  // the caller's list, growing it through the caller's allocator. While the
  // records are empty and `runCounter` is 0 they are first rebuilt from the
  // handle's "mod.ver" (no times written). 0, or 0x3101 when the list cannot
  // grow (the entries written so far stay). The size word is not touched.
  [[nodiscard]] int32_t GetPicoUpdates(CUpdaterContext* handle, const UPDATER_PARAMS* params,
                                       uint32_t runCounter, PICO_UPDATE_LIST* list);

  // Deletes the ".pic" files of every record's folder whose name is not a
  // number or lies below the record's base. Always 0.
  int32_t DeleteOutdatedPicoFiles();
  // Deletes every folder of the pico folder with its contents: 0, or 0x1017
  // when any could not be deleted. The records stay.
  int32_t RemoveAllFolders();
  // Deletes every folder whose name is not an id that appeared in the last
  // kKeepSeconds (by the settings store): 0, 0x1017, or 0x3104 when the
  // store cannot be opened (nothing is touched then).
  int32_t RemoveStaleFolders(const UPDATER_PARAMS* params);
  // Gives parked folders ("<id>_rollback_XXXXXXXX") their numbered name back;
  // 0x101E when any rename failed (a folder whose name is taken stays parked).
  int32_t RestoreRolledBackFolders();
  // Parks every numbered folder under "<id>_rollback_XXXXXXXX"; 0 or 0x101E.
  int32_t RollBack();

  // Brings the pico id up to date: checks the files present, fills the holes
  // from the base up, then fetches the following numbers until the server
  // has no further file. 0 when anything was fetched, 0x5003 when nothing
  // was, 0x2301 for an id without a record or a file that gives no URL,
  // 0x4002 without a module interface, 0x1107 when aborted while checking,
  // 0x1012 for a fetched file the host does not accept, or the download's code.
  [[nodiscard]] int32_t PerformPicoUpdate(CUpdaterContext* handle, uint32_t picoId);

  // Checks every ".pic" file of the record's folder with the host's module
  // interface and deletes those that are not numbered, fail the check or lie
  // below the base; the numbers of the others go into `present`. 0, 0x4002
  // (nothing touched) or 0x1107 after the file during which the abort flag
  // was seen.
  [[nodiscard]] int32_t CollectPicoFiles(CUpdaterContext* handle, const PicoRecord& record,
                                         std::set<uint32_t>* present);
  // Fetches every number from the base up to the highest present that is
  // missing; 0 or the first failing DownloadPicoFile result.
  [[nodiscard]] int32_t FillPicoGaps(CUpdaterContext* handle, const PicoRecord& record,
                                     std::set<uint32_t>* present);
  // Fetches pico file n under its temporary name, has the host check it and
  // moves it to its final name. Nothing but a checked final file is left.
  [[nodiscard]] int32_t DownloadPicoFile(CUpdaterContext* handle, const PicoRecord& record, uint32_t n);

  PicoFilePaths BuildPicoFilePaths(uint32_t id, uint32_t n) const;

  // 0 when the host reports the version pair (id, n) for the file; 0x1012
  // for another pair; the mapped status when the host cannot read it.
  [[nodiscard]] static int32_t CheckPicoFileVersion(CModuleInterface& moduleInterface,
                                                    const char* path, uint32_t id, uint32_t n);

 private:
  // Finds the record under the mutex and copies it; false when there is none.
  bool CopyRecord(uint32_t id, PicoRecord* out) const;

  std::string folder_;
  OsMutex* mutex_ = nullptr;
  std::map<uint32_t, PicoRecord> records_;
  Clock clock_;
};

// The number n of a path whose name is "<n>.pic" (decimal); false for any other name.
[[nodiscard]] bool ParsePicoFileName(const char* path, uint32_t* number);

// Renames a file or folder to a free name "<path><suffix>_XXXXXXXX" (eight
// upper-case hex digits) without replacing anything; true when it was renamed.
[[nodiscard]] bool RenameWithUniqueSuffix(const char* path, const char* suffix);

// The URL of pico file n below the record's server path `file`, resolved
// against the folder URL of the last update list (else the configured
// server). Empty when no URL can be built, and when it would leave the
// network although the list came over it: from a list fetched over HTTP(S)
// a pico file is fetched over HTTP(S) only, never from a local file or share.
std::string BuildPicoUrl(const CUpdaterContext* handle, const std::string& file, uint32_t n);
