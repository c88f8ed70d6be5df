// The module backup store: db.xml snapshots, module copies, rollback, update blocking and group copies.
#include "updater/engine/install/backup_manager.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "common/platform/xml/xml_memory_store.h"
#include "updater/engine/install/plugin_settings.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/module_interface.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

constexpr int32_t kXmlLoadDepth = 500;
constexpr uint32_t kDatabaseVersion = 2;
// Group copies are moved into place as new module files are.
constexpr uint32_t kGroupMoveFlags = 0x5B;

using ModuleArray = CArray<UPDATER_BACKUP_MODULE_INFO, UPDATER_BACKUP_MODULE_INFO>;

// One file name: a safe relative name without any separator.
bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return false;
  return PathIsSafeRelative(name);
}

// The names of a MODULE element may be followed: FILE stays in the backup
// folder and ORIG below the modules folder.
bool NamesAreSafe(const char* file, const char* orig) {
  return IsPlainName(file) && PathIsSafeRelative(orig);
}

std::string Joined(const std::string& folder, const char* name) {
  std::string text = folder;
  if (!text.empty() && text.back() != '/') text += '/';
  return text + name;
}

// Reads a text attribute into `buffer` (cut to fit); false when missing.
bool ReadString(XmlStore* store, _XML_NODE* element, const wchar_t* name, char* buffer,
                size_t size) {
  size_t length = size;
  if (CXmlMemoryStore::GetAttributeString(store, element, name, buffer, &length) != 0) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// The FILE and ORIG of a MODULE element, when both read and may be followed.
bool ReadSafeNames(XmlStore* store, _XML_NODE* module, char* file, char* orig) {
  return ReadString(store, module, L"FILE", file, 4096) &&
         ReadString(store, module, L"ORIG", orig, 4096) && NamesAreSafe(file, orig);
}

}  // namespace

// ---- CBackupState ----------------------------------------------------------

CBackupState::CBackupState(const CBackupState& other) : timestamp_(other.timestamp_) {
  for (int64_t i = 0; i < other.modules_.GetCount(); ++i) modules_.Add(other.modules_[i]);
}

CBackupState& CBackupState::operator=(const CBackupState& other) {
  if (this == &other) return *this;
  timestamp_ = other.timestamp_;
  modules_.RemoveAll();
  for (int64_t i = 0; i < other.modules_.GetCount(); ++i) modules_.Add(other.modules_[i]);
  return *this;
}

// ---- Construction ----------------------------------------------------------

CBackupManager::CBackupManager(const char* dbXmlPath, const char* backupFolder,
                               const char* modulesFolder, Clock clock)
    : dbXmlPath_(dbXmlPath != nullptr ? dbXmlPath : ""),
      backupFolder_(backupFolder != nullptr ? backupFolder : ""),
      modulesFolder_(modulesFolder != nullptr ? modulesFolder : ""),
      configXmlPath_(Joined(backupFolder_, "config.xml")),
      clock_(std::move(clock)) {
  mutex_ = OsMutexCreate();
  if (mutex_ == nullptr) throw std::runtime_error("");
  (void)OsCreateDirectoryRecursive(backupFolder_.c_str());

  BACKUP_PLUGIN_SETTINGS settings{};
  if (!LoadSettings(&settings)) {
    (void)LoadPluginSettings(&settings, nullptr);  // the defaults
    (void)WriteSettings(settings);
  }

  (void)OpenDatabase(false);
  if (!IsDatabaseCurrent()) {
    // A database of an older format is emptied with its copies and replaced
    // by an empty one of the current format.
    CBackupStateArray snapshots;
    (void)ReadSnapshots(&snapshots);
    for (int64_t i = 0; i < snapshots.GetCount(); ++i) {
      (void)DeleteSnapshot(snapshots[i].GetTimestamp(), false);
    }
    (void)SaveDatabase();
    (void)OpenDatabase(true);
    (void)SaveDatabase();
  }
}

CBackupManager::~CBackupManager() {
  ReleaseStore();
  OsMutexDestroy(mutex_);
}

void CBackupManager::SetClock(Clock clock) { clock_ = std::move(clock); }

uint32_t CBackupManager::Now() const {
  return static_cast<uint32_t>(clock_ ? clock_() : OsTime());
}

void CBackupManager::ReleaseStore() {
  if (store_ != nullptr) CXmlMemoryStore::Release(store_);
  store_ = nullptr;
  root_ = nullptr;
}

// ---- Store -----------------------------------------------------------------

bool CBackupManager::OpenDatabase(bool createNew) {
  OsMutexGuard lock(mutex_);
  ReleaseStore();
  if (!createNew && FileExists(dbXmlPath_.c_str())) {
    XmlStore* loaded = nullptr;
    if (CXmlMemoryStore::LoadFile(&loaded, dbXmlPath_.c_str(), kXmlLoadDepth) == 0 &&
        CXmlMemoryStore::GetRootNode(loaded) != nullptr) {
      store_ = loaded;
      root_ = CXmlMemoryStore::GetRootNode(loaded);
      return true;
    }
    if (loaded != nullptr) CXmlMemoryStore::Release(loaded);
  }
  store_ = CXmlMemoryStore::Create();
  if (store_ == nullptr) return false;
  root_ = CXmlMemoryStore::CreateRoot(store_, L"BACKUP");
  if (root_ == nullptr ||
      CXmlMemoryStore::SetAttributeHex32(store_, root_, L"VERSION", kDatabaseVersion) != 0) {
    ReleaseStore();
    return false;
  }
  return true;
}

bool CBackupManager::SaveDatabase() {
  OsMutexGuard lock(mutex_);
  if (store_ == nullptr || root_ == nullptr) return false;
  return SaveTracked(store_, root_, dbXmlPath_, &writtenDatabase_);
}

bool CBackupManager::IsDatabaseCurrent() {
  OsMutexGuard lock(mutex_);
  if (root_ == nullptr) return false;
  uint32_t version = 0;
  if (CXmlMemoryStore::GetAttributeHex32(store_, root_, L"VERSION", &version) != 0) return false;
  return version > 1;
}

int32_t CBackupManager::WriteSnapshot(const CBackupState& state) {
  OsMutexGuard lock(mutex_);
  if (root_ == nullptr) return 0;
  _XML_NODE* snapshot = CXmlMemoryStore::AppendChild(store_, root_, L"SNAPSHOT");
  if (snapshot == nullptr) return 0;
  (void)CXmlMemoryStore::SetAttributeHex32(store_, snapshot, L"TIMESTAMP", state.GetTimestamp());
  const ModuleArray& modules = state.GetModules();
  for (int64_t i = 0; i < modules.GetCount(); ++i) {
    const UPDATER_BACKUP_MODULE_INFO& m = modules[i];
    _XML_NODE* module = CXmlMemoryStore::AppendChild(store_, snapshot, L"MODULE");
    if (module == nullptr) continue;
    (void)CXmlMemoryStore::SetAttributeHex32(store_, module, L"ID", m.id);
    (void)CXmlMemoryStore::SetAttributeHex32(store_, module, L"PLATFORM", m.platform);
    (void)CXmlMemoryStore::SetAttributeHex64(store_, module, L"BUILD", m.build);
    (void)CXmlMemoryStore::SetAttributeString(store_, module, L"TYPE", m.type);
    (void)CXmlMemoryStore::SetAttributeString(store_, module, L"FILE", m.file);
    (void)CXmlMemoryStore::SetAttributeString(store_, module, L"ORIG", m.orig);
  }
  return 0;
}

int32_t CBackupManager::ReadSnapshots(CBackupStateArray* out) {
  OsMutexGuard lock(mutex_);
  if (out == nullptr || root_ == nullptr) return 0;
  _XML_NODE* cursor = nullptr;
  while (_XML_NODE* snapshot = XmlNodeFindChild(root_, L"SNAPSHOT", &cursor, false)) {
    uint32_t timestamp = 0;
    if (CXmlMemoryStore::GetAttributeHex32(store_, snapshot, L"TIMESTAMP", &timestamp) != 0) {
      timestamp = 0;
    }
    CBackupState state(timestamp);
    (void)ReadModules(snapshot, &state.GetModules());
    out->Add(state);
  }
  return 0;
}

int32_t CBackupManager::ReadModules(_XML_NODE* snapshot, ModuleArray* modules) {
  OsMutexGuard lock(mutex_);
  if (snapshot == nullptr || modules == nullptr) return 0;
  auto record = std::make_unique<UPDATER_BACKUP_MODULE_INFO>();
  _XML_NODE* cursor = nullptr;
  while (_XML_NODE* module = XmlNodeFindChild(snapshot, L"MODULE", &cursor, false)) {
    *record = UPDATER_BACKUP_MODULE_INFO{};
    if (CXmlMemoryStore::GetAttributeHex32(store_, module, L"ID", &record->id) != 0 ||
        CXmlMemoryStore::GetAttributeHex32(store_, module, L"PLATFORM", &record->platform) != 0 ||
        CXmlMemoryStore::GetAttributeHex64(store_, module, L"BUILD", &record->build) != 0 ||
        !ReadString(store_, module, L"TYPE", record->type, sizeof record->type) ||
        !ReadSafeNames(store_, module, record->file, record->orig)) {
      continue;
    }
    modules->Add(*record);
  }
  return 0;
}

_XML_NODE* CBackupManager::FindSnapshotNode(uint32_t timestamp) {
  OsMutexGuard lock(mutex_);
  if (root_ == nullptr) return nullptr;
  _XML_NODE* cursor = nullptr;
  while (_XML_NODE* snapshot = XmlNodeFindChild(root_, L"SNAPSHOT", &cursor, false)) {
    uint32_t value = 0;
    if (CXmlMemoryStore::GetAttributeHex32(store_, snapshot, L"TIMESTAMP", &value) == 0 &&
        value == timestamp) {
      return snapshot;
    }
  }
  return nullptr;
}

int32_t CBackupManager::RemoveSnapshotNode(uint32_t timestamp) {
  OsMutexGuard lock(mutex_);
  _XML_NODE* snapshot = FindSnapshotNode(timestamp);
  if (snapshot == nullptr || CXmlMemoryStore::DeleteNode(store_, snapshot) != 0) {
    return UPD_ERR_NOT_FOUND_ON_SERVER;
  }
  return 0;
}

int32_t CBackupManager::LoadSnapshotModules(uint32_t timestamp, ModuleArray* modules) {
  OsMutexGuard lock(mutex_);
  _XML_NODE* snapshot = FindSnapshotNode(timestamp);
  if (snapshot == nullptr) return UPD_ERR_NOT_FOUND_ON_SERVER;
  return ReadModules(snapshot, modules);
}

_XML_NODE* CBackupManager::FindModuleNode(uint32_t id, uint64_t build, uint32_t platform,
                                          const char* type) {
  OsMutexGuard lock(mutex_);
  if (root_ == nullptr || type == nullptr) return nullptr;
  auto file = std::make_unique<char[]>(4096);
  auto orig = std::make_unique<char[]>(4096);
  _XML_NODE* snapshots = nullptr;
  while (_XML_NODE* snapshot = XmlNodeFindChild(root_, L"SNAPSHOT", &snapshots, false)) {
    _XML_NODE* modules = nullptr;
    while (_XML_NODE* module = XmlNodeFindChild(snapshot, L"MODULE", &modules, false)) {
      uint32_t moduleBuild = 0;
      uint32_t moduleId = 0;
      uint32_t modulePlatform = 0;
      char moduleType[64] = {};
      (void)CXmlMemoryStore::GetAttributeHex32(store_, module, L"BUILD", &moduleBuild);
      (void)CXmlMemoryStore::GetAttributeHex32(store_, module, L"ID", &moduleId);
      (void)CXmlMemoryStore::GetAttributeHex32(store_, module, L"PLATFORM", &modulePlatform);
      (void)ReadString(store_, module, L"TYPE", moduleType, sizeof moduleType);
      if (moduleId != id || uint64_t{moduleBuild} != build || modulePlatform != platform ||
          StrICmp(moduleType, type) != 0) {
        continue;
      }
      // A copy whose names may not be followed is no copy.
      if (!ReadSafeNames(store_, module, file.get(), orig.get())) continue;
      return module;
    }
  }
  return nullptr;
}

bool CBackupManager::IsModuleBackedUp(uint32_t id, uint64_t build, uint32_t platform,
                                      const char* type) {
  return FindModuleNode(id, build, platform, type) != nullptr;
}

int32_t CBackupManager::GetBackupFileName(uint32_t id, uint64_t build, uint32_t platform,
                                          const char* type, char* buffer, size_t* size) {
  if (size == nullptr) return UPD_ERR_ARGUMENT;
  OsMutexGuard lock(mutex_);
  _XML_NODE* module = FindModuleNode(id, build, platform, type);
  if (module == nullptr) return UPD_ERR_NOT_FOUND_ON_SERVER;
  return CXmlMemoryStore::GetAttributeString(store_, module, L"FILE", buffer, size) == 0 ? 0 : 1;
}

// ---- Files this manager made -------------------------------------------------

// A path is "created" by the manager only while no one else has put a file
// there: the file it replaces must be absent or the one its own last write
// left. Every write replaces the file by a rename, so a write by another
// handle in between shows as another inode or change time.
bool CBackupManager::SaveTracked(XmlStore* store, _XML_NODE* node, const std::string& path,
                                 WrittenFile* written) {
  OsPathStamp before;
  bool ours = false;
  if (OsGetPathStamp(path.c_str(), false, &before) == 0) {
    ours = written->created && before == written->stamp;
  } else {
    ours = errno == ENOENT;
  }
  if (CXmlMemoryStore::SaveNodeToFile(store, node, path.c_str()) != 0) return false;
  OsPathStamp after;
  written->created = ours && OsGetPathStamp(path.c_str(), false, &after) == 0;
  written->stamp = written->created ? after : OsPathStamp{};
  return true;
}

void CBackupManager::DeleteIfCreated(const std::string& path, const WrittenFile& written) {
  if (!written.created) return;
  OsPathStamp now;
  if (OsGetPathStamp(path.c_str(), false, &now) == 0 && now == written.stamp) (void)OsFileDelete(path.c_str());
}

void CBackupManager::DeleteCreatedFiles() {
  OsMutexGuard lock(mutex_);
  DeleteIfCreated(dbXmlPath_, writtenDatabase_);
  DeleteIfCreated(configXmlPath_, writtenSettings_);
  writtenDatabase_ = WrittenFile{};
  writtenSettings_ = WrittenFile{};
}

// ---- Snapshots -------------------------------------------------------------

int32_t CBackupManager::BackupModule(const _COMPONENT_INFO& record, ModuleArray* modules) {
  if (modules == nullptr) return 0;
  // Only a module file of the modules folder has a name relative to it that
  // a rollback can follow.
  if (!PathIsInside(modulesFolder_.c_str(), record.file)) return 0;
  size_t prefix = modulesFolder_.size();
  if (prefix > 0 && modulesFolder_.back() != '/') ++prefix;

  auto m = std::make_unique<UPDATER_BACKUP_MODULE_INFO>();
  m->id = record.moduleId;
  m->platform = record.platform;
  m->build = static_cast<uint64_t>(record.build);
  StrCopy(m->type, sizeof m->type, record.type);
  StrCopy(m->orig, sizeof m->orig, record.file + prefix);

  if (IsModuleBackedUp(m->id, m->build, m->platform, m->type)) {
    // Snapshots share one copy of an unchanged module.
    size_t size = sizeof m->file;
    if (GetBackupFileName(m->id, m->build, m->platform, m->type, m->file, &size) != 0) {
      return kBackupErrCopy;
    }
  } else {
    const char* suffix = (m->platform == 1 || m->platform == 3) ? "64" : "32";
    StrFormat(m->file, sizeof m->file, "em%03d_%s-%ld.dat", static_cast<int>(m->id - 1), suffix,
              static_cast<long>(m->build));
    const std::string copy = Joined(backupFolder_, m->file);
    if (OsFileCopy(record.file, copy.c_str(), kOsFileReplace) != 0) {
      return AdjustFileError(UPD_ERR_FILE_WRITE);
    }
  }
  modules->Add(*m);
  return 0;
}

void CBackupManager::DeleteBackupFile(const UPDATER_BACKUP_MODULE_INFO& module) {
  if (!IsPlainName(module.file)) return;
  (void)OsFileDelete(Joined(backupFolder_, module.file).c_str());
}

int32_t CBackupManager::DeleteSnapshot(uint32_t timestamp, bool keepFiles) {
  OsMutexGuard lock(mutex_);
  ModuleArray modules;
  if (LoadSnapshotModules(timestamp, &modules) != 0) return UPD_ERR_NOT_FOUND_ON_SERVER;
  (void)RemoveSnapshotNode(timestamp);
  if (!keepFiles) {
    for (int64_t i = 0; i < modules.GetCount(); ++i) {
      const UPDATER_BACKUP_MODULE_INFO& m = modules[i];
      // A copy that another snapshot still records stays.
      if (!IsModuleBackedUp(m.id, m.build, m.platform, m.type)) DeleteBackupFile(m);
    }
  }
  (void)SaveDatabase();
  return 0;
}

void CBackupManager::DiscardSnapshot(uint32_t timestamp) { (void)DeleteSnapshot(timestamp, false); }

int32_t CBackupManager::DeleteAllSnapshots(bool keepFiles) {
  OsMutexGuard lock(mutex_);
  CBackupStateArray snapshots;
  (void)ReadSnapshots(&snapshots);
  for (int64_t i = 0; i < snapshots.GetCount(); ++i) {
    (void)DeleteSnapshot(snapshots[i].GetTimestamp(), keepFiles);
  }
  (void)SaveDatabase();
  return 0;
}

int32_t CBackupManager::TrimSnapshots(uint64_t keep) {
  OsMutexGuard lock(mutex_);
  CBackupStateArray snapshots;
  (void)ReadSnapshots(&snapshots);
  while (static_cast<uint64_t>(snapshots.GetCount()) > keep) {
    int64_t oldest = 0;
    for (int64_t i = 1; i < snapshots.GetCount(); ++i) {
      if (snapshots[i].GetTimestamp() < snapshots[oldest].GetTimestamp()) oldest = i;
    }
    DiscardSnapshot(snapshots[oldest].GetTimestamp());
    snapshots.RemoveAt(oldest);
  }
  return 0;
}

int32_t CBackupManager::CreateSnapshot(const CListBase& list, uint64_t keep) {
  CBackupState state(Now());
  ModuleArray& modules = state.GetModules();
  int32_t result = 0;
  bool any = false;
  for (int64_t i = 0; i < list.GetCount() && result == 0; ++i) {
    if ((list[i].flags & kInfoInstalledModule) == 0) continue;
    any = true;
    result = BackupModule(list[i], &modules);
  }
  // A snapshot that misses a module would roll back only part of the set:
  // it is not kept. Nothing to save is no snapshot either.
  if (result == 0 && (!any || modules.GetCount() == 0)) result = UPD_ERR_BASE_FILE_MISSING;
  {
    OsMutexGuard lock(mutex_);
    if (result == 0) {
      (void)WriteSnapshot(state);
      if (!SaveDatabase()) {
        result = AdjustFileError(UPD_ERR_FILE_WRITE);
        // The new snapshot is the root's last one; an older snapshot of the
        // same second must stay.
        _XML_NODE* last = nullptr;
        _XML_NODE* cursor = nullptr;
        while (_XML_NODE* node = XmlNodeFindChild(root_, L"SNAPSHOT", &cursor, false)) last = node;
        if (last != nullptr) (void)CXmlMemoryStore::DeleteNode(store_, last);
      }
    }
    if (result != 0) {
      // Copies made for it that no snapshot records go with it.
      for (int64_t i = 0; i < modules.GetCount(); ++i) {
        const UPDATER_BACKUP_MODULE_INFO& m = modules[i];
        if (!IsModuleBackedUp(m.id, m.build, m.platform, m.type)) DeleteBackupFile(m);
      }
      return result;
    }
    (void)TrimSnapshots(keep);
  }
  BACKUP_PLUGIN_SETTINGS settings{};
  if (LoadSettings(&settings)) {
    settings.lastBackupTime = Now();
    (void)WriteSettings(settings);
  }
  return 0;
}

bool CBackupManager::IsSnapshotDue(int32_t days) {
  BACKUP_PLUGIN_SETTINGS settings{};
  if (!LoadSettings(&settings)) return false;
  if (settings.lastBackupTime == 0xFFFFFFFFu) return true;
  const int64_t due = int64_t{settings.lastBackupTime} + int64_t{days} * 86400;
  if (due < int64_t{Now()}) return true;
  CBackupStateArray snapshots;
  (void)ReadSnapshots(&snapshots);
  return snapshots.GetCount() == 0;
}

namespace {

// One module of a rollback: its copy, its live file, and the names the
// new and the previous file wait under beside the live one.
struct RollbackStep {
  std::string source;
  std::string target;
  std::string staged;  // the copy, written in full before any module changes
  std::string aside;   // the live module while the copy is moved in
  bool stagedWritten = false;
  bool movedAside = false;
  bool placed = false;
};

// Undoes the moves of a rollback that failed part-way, newest first: each
// live module goes back under its own name. Renames only, so no write can
// fail half-way here.
void PutBackModules(std::vector<RollbackStep>& steps) {
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (step->placed && !step->movedAside) {
      // There was no module of that name before.
      (void)OsFileDelete(step->target.c_str());
    } else if (step->movedAside) {
      (void)OsFileMove(step->aside.c_str(), step->target.c_str(), kOsFileReplace);
    }
  }
}

}  // namespace

int32_t CBackupManager::RollbackToOldestSnapshot(uint32_t blockTime) {
  CBackupStateArray snapshots;
  (void)ReadSnapshots(&snapshots);
  if (snapshots.GetCount() == 0) return UPD_ERR_NO_SNAPSHOT;
  int64_t oldest = 0;
  for (int64_t i = 1; i < snapshots.GetCount(); ++i) {
    if (snapshots[i].GetTimestamp() < snapshots[oldest].GetTimestamp()) oldest = i;
  }
  const uint32_t kept = snapshots[oldest].GetTimestamp();
  const ModuleArray& modules = snapshots[oldest].GetModules();
  // A snapshot without modules would "restore" nothing and still block
  // updates: there is nothing to roll back to.
  if (modules.GetCount() == 0) return UPD_ERR_NO_SNAPSHOT;

  // The whole set is restored or nothing: every copy is first written in
  // full beside its module, and only then are the modules swapped, by
  // renames that are undone when one of them fails.
  std::vector<RollbackStep> steps;
  auto source = std::make_unique<char[]>(8192);
  auto target = std::make_unique<char[]>(8192);
  for (int64_t i = 0; i < modules.GetCount(); ++i) {
    const UPDATER_BACKUP_MODULE_INFO& module = modules[i];
    if (!IsPlainName(module.file) ||
        !PathJoinUnder(backupFolder_.c_str(), module.file, source.get(), 8192) ||
        !PathJoinUnder(modulesFolder_.c_str(), module.orig, target.get(), 8192)) {
      return kBackupErrCopy;
    }
    bool repeated = false;
    for (const RollbackStep& step : steps) repeated = repeated || step.target == target.get();
    // One live file has one previous content: a second record for it is
    // passed over rather than set aside over the first one's.
    if (repeated) continue;
    RollbackStep step;
    step.source = source.get();
    step.target = target.get();
    step.staged = step.target + ".rollback";
    step.aside = step.target + ".rollback-old";
    steps.push_back(std::move(step));
  }

  int32_t result = 0;
  for (RollbackStep& step : steps) {
    if (OsFileCopy(step.source.c_str(), step.staged.c_str(), kOsFileReplace) != 0) {
      result = AdjustFileError(kBackupErrCopy);
      break;
    }
    step.stagedWritten = true;
  }
  if (result == 0) {
    for (RollbackStep& step : steps) {
      if (FileExists(step.target.c_str())) {
        if (OsFileMove(step.target.c_str(), step.aside.c_str(), kOsFileReplace) != 0) {
          result = AdjustFileError(kBackupErrCopy);
          break;
        }
        step.movedAside = true;
      }
      if (OsFileMove(step.staged.c_str(), step.target.c_str(), kOsFileReplace) != 0) {
        result = AdjustFileError(kBackupErrCopy);
        break;
      }
      step.stagedWritten = false;
      step.placed = true;
    }
    if (result != 0) PutBackModules(steps);
  }
  for (const RollbackStep& step : steps) {
    if (step.stagedWritten) (void)OsFileDelete(step.staged.c_str());
    if (result == 0 && step.movedAside) (void)OsFileDelete(step.aside.c_str());
  }
  if (result != 0) return result;

  // Only a complete rollback gives up the newer snapshots. Snapshots of the
  // kept one's second are the same snapshot to the lookups; discarding one
  // of them would discard the kept one.
  for (int64_t i = 0; i < snapshots.GetCount(); ++i) {
    if (snapshots[i].GetTimestamp() != kept) DiscardSnapshot(snapshots[i].GetTimestamp());
  }
  if (blockTime != 0) (void)SetReenableTime(blockTime);
  return 0;
}

int32_t CBackupManager::RestoreModuleFile(const UPDATER_BACKUP_MODULE_INFO& module) {
  auto source = std::make_unique<char[]>(8192);
  auto target = std::make_unique<char[]>(8192);
  if (!IsPlainName(module.file) ||
      !PathJoinUnder(backupFolder_.c_str(), module.file, source.get(), 8192) ||
      !PathJoinUnder(modulesFolder_.c_str(), module.orig, target.get(), 8192)) {
    return kBackupErrCopy;
  }
  // A replacing copy is written beside the target and renamed over it only
  // when complete, so a failed copy leaves the live module untouched.
  if (OsFileCopy(source.get(), target.get(), kOsFileReplace) != 0) {
    return AdjustFileError(kBackupErrCopy);
  }
  return 0;
}

// ---- Blocking --------------------------------------------------------------

bool CBackupManager::LoadSettings(BACKUP_PLUGIN_SETTINGS* settings) const {
  (void)LoadPluginSettings(settings, nullptr);
  XmlStore* store = nullptr;
  const int rc = CXmlMemoryStore::LoadFile(&store, configXmlPath_.c_str(), kXmlLoadDepth);
  bool ok = false;
  if (rc == 0) ok = LoadPluginSettings(settings, store);
  if (store != nullptr) CXmlMemoryStore::Release(store);
  return ok;
}

int32_t CBackupManager::WriteSettings(const BACKUP_PLUGIN_SETTINGS& settings) {
  XmlStore* store = CXmlMemoryStore::Create();
  if (store == nullptr) return UPD_ERR_BACKUP_SETTINGS_WRITE;
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store, L"Vorn");
  const bool ok = root != nullptr && SavePluginSettings(&settings, store) &&
                  SaveTracked(store, root, configXmlPath_, &writtenSettings_);
  CXmlMemoryStore::Release(store);
  return ok ? 0 : UPD_ERR_BACKUP_SETTINGS_WRITE;
}

int32_t CBackupManager::SetReenableTime(uint32_t time) {
  BACKUP_PLUGIN_SETTINGS settings{};
  if (!LoadSettings(&settings)) return UPD_ERR_SETTINGS_READ;
  settings.reenableUpdateTime = time;
  return WriteSettings(settings);
}

bool CBackupManager::IsUpdateBlockedNow() {
  uint32_t until = 0;
  return IsUpdateBlocked(&until);
}

bool CBackupManager::IsUpdateBlocked(uint32_t* until) {
  if (until != nullptr) *until = 0;
  BACKUP_PLUGIN_SETTINGS settings{};
  if (!LoadSettings(&settings) || settings.reenableUpdateTime == 0) return false;
  if (until != nullptr) *until = settings.reenableUpdateTime;
  return settings.reenableUpdateTime > Now();
}

// ---- Update groups ---------------------------------------------------------

void CBackupManager::SaveModuleForGroup(const _COMPONENT_INFO& record, const char* group) {
  const bool named = group != nullptr && group[0] != '\0';
  if (named && !IsPlainName(group)) return;
  if (!PathIsInside(modulesFolder_.c_str(), record.file)) return;
  size_t prefix = modulesFolder_.size();
  if (prefix > 0 && modulesFolder_.back() != '/') ++prefix;

  const std::string folder = named ? Joined(backupFolder_, group) : backupFolder_;
  if (!DirectoryExists(folder.c_str())) (void)OsCreateDirectoryRecursive(folder.c_str());
  const std::string target = Joined(folder, record.file + prefix);
  (void)OsFileCopy(record.file, target.c_str(), kOsFileReplace);
}

int32_t CBackupManager::RestoreGroupModules(CModuleInterface& moduleInterface, const char* group,
                                            CListBase& baseList) {
  // The group folder is deleted at the end: only a plain name keeps that
  // inside the backup folder and away from the backup folder itself.
  if (!IsPlainName(group)) return 0;
  const std::string folder = Joined(backupFolder_, group);
  int32_t result = 0;
  auto record = std::make_unique<_COMPONENT_INFO>();
  for (const char* path : CFileEnumerator(folder.c_str(), "em*.dat", kOsFileAttrRegular)) {
    *record = _COMPONENT_INFO{};
    StrCopy(record->file, sizeof record->file, path);
    CListBase read;
    if (!read.AddInstalledModule(moduleInterface, *record)) continue;
    _COMPONENT_INFO& copy = read[0];
    const int64_t installed =
        baseList.FindByType(copy.category, copy.type, copy.platform, kInfoInstalledModule);
    if (installed >= 0 && baseList[installed].build >= copy.build) continue;

    const char* name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    const std::string target = Joined(modulesFolder_, name);
    const int32_t rc = MoveFileWithOptions(path, target.c_str(), kGroupMoveFlags);
    if (rc != 0) {
      result = rc;
      continue;
    }
    StrCopy(copy.file, sizeof copy.file, target.c_str());
    if (installed >= 0) {
      baseList[installed].build = copy.build;
    } else {
      baseList.Add(copy);
    }
  }
  (void)DeleteFolderTree(folder.c_str(), true, 0);
  return result;
}

void CBackupManager::RestoreCurrentGroupModules(const UPDATER_PARAMS* params,
                                                CModuleInterface& moduleInterface,
                                                CListBase& baseList) {
  char group[64] = {};
  if (params != nullptr) {
    SettingsProvider* store = SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                                                   const_cast<char*>(params->settingsSection));
    if (store != nullptr) {
      (void)SettingsProviderGetString(store, "UpdateServerGroup", group, sizeof group);
      SettingsProviderClose(store);
    }
  }
  (void)RestoreGroupModules(moduleInterface, group[0] != '\0' ? group : "Release", baseList);
}
