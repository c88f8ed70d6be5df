// CBackupManager: copies of installed engine modules recorded as snapshots in "db.xml", rollback to the oldest snapshot, update blocking through "config.xml", and module copies kept per update group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/platform/os/os_file.h"
#include "common/platform/text/array.h"
#include "updater/interface/updater_api.h"

struct OsMutex;
struct XmlStore;
struct _XML_NODE;
struct _COMPONENT_INFO;
struct BACKUP_PLUGIN_SETTINGS;
class CListBase;
class CModuleInterface;

// One backed-up module.
struct UPDATER_BACKUP_MODULE_INFO {
  uint32_t id;          // module id given by the module interface
  uint32_t platform;
  uint64_t build;
  char type[64];
  char file[4096];      // name of the copy in the backup folder (a plain file name)
  char orig[4096];      // the module's path relative to the modules folder
};

// One snapshot: its creation time (its identity) and the modules it holds.
class CBackupState {
 public:
  CBackupState() = default;
  explicit CBackupState(uint32_t timestamp) : timestamp_(timestamp) {}
  CBackupState(const CBackupState& other);
  CBackupState& operator=(const CBackupState& other);

  uint32_t GetTimestamp() const { return timestamp_; }
  CArray<UPDATER_BACKUP_MODULE_INFO, UPDATER_BACKUP_MODULE_INFO>& GetModules() { return modules_; }
  const CArray<UPDATER_BACKUP_MODULE_INFO, UPDATER_BACKUP_MODULE_INFO>& GetModules() const {
    return modules_;
  }

 private:
  uint32_t timestamp_ = 0;
  CArray<UPDATER_BACKUP_MODULE_INFO, UPDATER_BACKUP_MODULE_INFO> modules_;
};

using CBackupStateArray = CArray<CBackupState, CBackupState>;

// Result codes of the store beyond the API header's.
enum : int32_t {
  kBackupErrCopy = 0x101A,  // a module copy failed during a rollback
};

// The backup store of one updater handle. The database (db.xml) is held in
// memory from construction to destruction and saved after every change; its
// operations take the manager's recursive mutex. config.xml is read (and
// rewritten whole) by each operation that needs it; it and the module copies
// are not guarded by the mutex (the handle's mutex covers the callers that
// change them).
//
// Names read back from db.xml are trusted only when the copy's FILE is a plain
// file name and its ORIG a safe relative name: other MODULE elements are
// passed over by every read and lookup, so a rollback writes only below the
// modules folder and a deletion removes only files of the backup folder.
// Group folders are used only for plain one-segment group names.
class CBackupManager {
 public:
  // Seconds since 1970; OsTime unless a test sets another.
  using Clock = std::function<int64_t()>;

  // Creates the backup folder, writes config.xml with the defaults when it
  // cannot be read as settings, opens db.xml and empties a database of an
  // older format (deleting its copies). Throws std::runtime_error when the
  // mutex cannot be made; other failures leave a working in-memory store.
  CBackupManager(const char* dbXmlPath, const char* backupFolder, const char* modulesFolder,
                 Clock clock = {});
  ~CBackupManager();
  CBackupManager(const CBackupManager&) = delete;
  CBackupManager& operator=(const CBackupManager&) = delete;

  // ---- Store ----

  // Releases the store in memory; unless `createNew`, loads db.xml when it
  // exists and has a root element, else makes a new store with the root
  // "BACKUP" and VERSION 2 (in memory until SaveDatabase). False when no
  // store could be made.
  bool OpenDatabase(bool createNew);
  // Writes the store to db.xml (temporary file renamed over it). True when written.
  bool SaveDatabase();
  // The root's VERSION reads as a number above 1.
  bool IsDatabaseCurrent();
  // Appends a SNAPSHOT with its MODULE elements (the caller saves). 0.
  int32_t WriteSnapshot(const CBackupState& state);
  // Appends every snapshot of the store, in file order, to `out`. 0.
  int32_t ReadSnapshots(CBackupStateArray* out);
  int32_t GetSnapshots(CBackupStateArray* out) { return ReadSnapshots(out); }
  // Appends the readable, safely named MODULE children of `snapshot`. 0.
  int32_t ReadModules(_XML_NODE* snapshot,
                      CArray<UPDATER_BACKUP_MODULE_INFO, UPDATER_BACKUP_MODULE_INFO>* modules);
  // The first SNAPSHOT with that TIMESTAMP, or null.
  _XML_NODE* FindSnapshotNode(uint32_t timestamp);
  // Removes that SNAPSHOT element (no save): 0, or 0x2103 when there is none.
  int32_t RemoveSnapshotNode(uint32_t timestamp);
  // The modules of that snapshot: 0, or 0x2103 when there is none.
  int32_t LoadSnapshotModules(uint32_t timestamp,
                              CArray<UPDATER_BACKUP_MODULE_INFO, UPDATER_BACKUP_MODULE_INFO>* modules);
  // The first safely named MODULE of any snapshot with these values, or null.
  _XML_NODE* FindModuleNode(uint32_t id, uint64_t build, uint32_t platform, const char* type);
  bool IsModuleBackedUp(uint32_t id, uint64_t build, uint32_t platform, const char* type);
  // The FILE of that module into `buffer` (`*size` bytes): 0; 1 when it cannot
  // be read; 0x2103 when there is no such module; 0x1301 without `size`.
  int32_t GetBackupFileName(uint32_t id, uint64_t build, uint32_t platform, const char* type,
                            char* buffer, size_t* size);

  // ---- Snapshots ----

  // Adds `record` (an installed module file inside the modules folder) to
  // `modules`, copying it into the backup folder unless a snapshot already
  // holds a copy of the same id, build, platform and type. A module outside
  // the modules folder adds nothing (0); a failed copy adds nothing and gives
  // the write error (0x1017, or the full-device code), a shared copy whose
  // name cannot be read 0x101A.
  int32_t BackupModule(const _COMPONENT_INFO& record,
                    CArray<UPDATER_BACKUP_MODULE_INFO, UPDATER_BACKUP_MODULE_INFO>* modules);
  // Deletes the module's copy from the backup folder.
  void DeleteBackupFile(const UPDATER_BACKUP_MODULE_INFO& module);
  // Removes the snapshot and, unless `keepFiles`, the copies that no other
  // snapshot records; saves. 0, or 0x2103 when there is no such snapshot.
  int32_t DeleteSnapshot(uint32_t timestamp, bool keepFiles);
  // DeleteSnapshot without keeping files and without a result.
  void DiscardSnapshot(uint32_t timestamp);
  // Deletes every snapshot; saves. 0.
  int32_t DeleteAllSnapshots(bool keepFiles);
  // Discards the oldest snapshots until at most `keep` are left. 0.
  int32_t TrimSnapshots(uint64_t keep);
  // A new snapshot of the list's installed modules (flag 0x4000) at the
  // clock's time; then trims to `keep` and stores "LastBackupTime". 0; or,
  // with nothing kept and the copies made for it deleted, the first failed
  // copy's code, the write error of db.xml, or 0x1102 when the list holds
  // no module that could be saved.
  int32_t CreateSnapshot(const CListBase& list, uint64_t keep);
  // Whether a snapshot is due after `days` days (see config.xml's "LastBackupTime").
  bool IsSnapshotDue(int32_t days);
  // Copies the modules of the oldest snapshot back into the modules folder,
  // all or none: each copy is written beside its module first (".rollback"),
  // then the modules are swapped in by renames, the live ones set aside
  // (".rollback-old") until every swap succeeded. Only then are the other
  // snapshots discarded and `blockTime`, when not 0, stored as
  // "ReenableUpdateTime". 0; 0x7001 without a snapshot or when the oldest
  // holds no module; else 0x101A (0x1020 when the device is full) with the
  // modules, the snapshots and the block as they were.
  int32_t RollbackToOldestSnapshot(uint32_t blockTime);
  // Copies the module's backup over its file in the modules folder; the copy
  // is written beside the target and renamed over it, so a failure leaves the
  // live module as it was. 0, or 0x101A (0x1020 when the device is full).
  int32_t RestoreModuleFile(const UPDATER_BACKUP_MODULE_INFO& module);

  // ---- Blocking ----

  // Stores "ReenableUpdateTime": 0; 0x3104 when config.xml cannot be read
  // as settings; 0x3105 when it cannot be written.
  int32_t SetReenableTime(uint32_t time);
  int32_t UnblockUpdates() { return SetReenableTime(0); }
  // "ReenableUpdateTime" lies after the clock's time (32-bit, unsigned).
  bool IsUpdateBlockedNow();
  // The same; `*until` receives the stored time (0 when none or unreadable).
  bool IsUpdateBlocked(uint32_t* until);

  // ---- Update groups ----

  // Copies the module file `record.file` (inside the modules folder) into the
  // group's folder of the backup folder (the backup folder itself for an
  // empty group) under its name relative to the modules folder. Failures are
  // not reported; a group name that is not one plain segment does nothing.
  void SaveModuleForGroup(const _COMPONENT_INFO& record, const char* group);
  // Moves the group's "em*.dat" copies that are newer than the installed
  // module of their type (or of a type not installed) into the modules folder
  // and records them in `baseList`, then deletes the group folder. 0, or the
  // code of the last failed move. An empty group name, or one that is not a
  // plain one-segment name, does nothing (0).
  int32_t RestoreGroupModules(CModuleInterface& moduleInterface, const char* group,
                              CListBase& baseList);
  // RestoreGroupModules for the group named "UpdateServerGroup" in the host's
  // settings store ("Release" when it names none).
  void RestoreCurrentGroupModules(const UPDATER_PARAMS* params, CModuleInterface& moduleInterface,
                                  CListBase& baseList);

  // ---- Paths and clock ----

  const std::string& DbXmlPath() const { return dbXmlPath_; }
  const std::string& BackupFolder() const { return backupFolder_; }
  const std::string& ModulesFolder() const { return modulesFolder_; }
  const std::string& ConfigXmlPath() const { return configXmlPath_; }
  void SetClock(Clock clock);

  // Deletes db.xml and config.xml where this manager made them (no file was
  // there when it first wrote one) and they are still the very files it last
  // wrote: a file that another handle has written since, or that was there
  // before, stays. For a handle that lives only for one call on a folder
  // that other handles may use meanwhile.
  void DeleteCreatedFiles();

 private:
  uint32_t Now() const;
  // config.xml as settings (defaults first); false when it cannot be read.
  bool LoadSettings(BACKUP_PLUGIN_SETTINGS* settings) const;
  // Rewrites config.xml from a new store: 0, or 0x3105.
  int32_t WriteSettings(const BACKUP_PLUGIN_SETTINGS& settings);
  void ReleaseStore();

  // One of the store's files as this manager last wrote it. Every write
  // replaces the file by a rename, so a write by anyone else since shows as
  // another inode or change time.
  struct WrittenFile {
    bool created = false;  // the manager made the file `stamp` describes
    OsPathStamp stamp;
  };
  // SaveNodeToFile to `path`, noting in `written` whether the file now there
  // is one this manager made. True when written.
  static bool SaveTracked(XmlStore* store, _XML_NODE* node, const std::string& path,
                          WrittenFile* written);
  static void DeleteIfCreated(const std::string& path, const WrittenFile& written);

  OsMutex* mutex_ = nullptr;
  XmlStore* store_ = nullptr;
  _XML_NODE* root_ = nullptr;
  std::string dbXmlPath_;
  std::string backupFolder_;
  std::string modulesFolder_;
  std::string configXmlPath_;
  Clock clock_;
  WrittenFile writtenDatabase_;  // guarded by `mutex_`
  WrittenFile writtenSettings_;  // like config.xml, by the callers' handle lock
};
