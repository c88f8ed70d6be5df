// The pico manager's records and folders: loading the pico sections of an update list, the caller's pico list, and the stale, parked and outdated pico folders and files.
#include "updater/engine/pico/pico_manager.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// Entries a caller's list can hold before their byte count would pass the
// signed 64-bit range.
constexpr uint64_t kMaxListEntries = 0x0AAAAAAAAAAAAAAAull;

struct StoreCloser {
  // Closes the store when its StorePtr leaves scope, so every return path releases it.
  void operator()(SettingsProvider* store) const { SettingsProviderClose(store); }
};
using StorePtr = std::unique_ptr<SettingsProvider, StoreCloser>;

StorePtr OpenSettingsStore(const UPDATER_PARAMS* params) {
  // Null without a parameter record or when the store cannot be opened; each caller tests the
  // pointer before use.
  if (params == nullptr) return nullptr;
  return StorePtr(SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                                       const_cast<char*>(params->settingsSection)));
}

// The settings key holding an id's last-seen time, e.g. "PicoLastAppeared_7".
std::string LastAppearedName(uint32_t id) { return "PicoLastAppeared_" + std::to_string(id); }

// The name part of an enumerated path.
const char* NameOf(const char* path) {
  // Only '/' is taken as a separator.
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The text with every '%' doubled, so that it stands for itself in a printf pattern.
std::string EscapePercent(const char* text) {
  // For "a%b" the result is "a%%b".
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    out += *p;
    if (*p == '%') out += '%';
  }
  return out;
}

}  // namespace

ModuleInterfaceGuard::~ModuleInterfaceGuard() {
  // Nothing was taken when the interface is not present; otherwise it goes back through the
  // release call that forFolder_ selects.
  if (!interface_.IsPresent()) return;
  if (forFolder_) {
    ReleaseModuleInterfaceForFolder(params_, &interface_);
  } else {
    ReleaseModuleInterface(params_, &interface_);
  }
}

// folder_ gets a trailing '/' so paths are built by plain concatenation; a null folder becomes
// empty first.
CPicoManager::CPicoManager(const char* folder)
    : folder_(AppendTrailingSlash(folder != nullptr ? folder : "")),
      clock_([] { return static_cast<uint32_t>(std::time(nullptr)); }) {
  mutex_ = OsMutexCreate();
  // Without its mutex the manager cannot guard the records, so construction fails instead.
  if (mutex_ == nullptr) throw std::runtime_error("");
}

CPicoManager::~CPicoManager() { OsMutexDestroy(mutex_); }

void CPicoManager::SetClock(Clock clock) {
  // An empty clock restores the default time() clock, so clock_ is always callable.
  clock_ = clock ? std::move(clock) : Clock([] { return static_cast<uint32_t>(std::time(nullptr)); });
}

std::vector<PicoRecord> CPicoManager::Records() const {
  // Copying under the lock gives the caller a consistent snapshot; the map keeps ids ascending.
  OsMutexGuard lock(mutex_);
  std::vector<PicoRecord> out;
  out.reserve(records_.size());
  for (const auto& entry : records_) out.push_back(entry.second);
  return out;
}

bool CPicoManager::CopyRecord(uint32_t id, PicoRecord* out) const {
  OsMutexGuard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  *out = it->second;
  return true;
}

int CPicoManager::LoadPicoList(const char* listPath, const UPDATER_PARAMS* params,
                               const CInstalledList& installed) {
  OsMutexGuard lock(mutex_);
  // Records are cleared first, so a list that is not in the ini cache leaves none and the result
  // is 0.
  records_.clear();
  StorePtr store = OpenSettingsStore(params);
  {
    // The ini cache stays locked for the whole read, so the entry found stays valid while its
    // sections are read.
    IniLock iniLock;
    CIniFile* list = listPath != nullptr ? IniCacheFind(listPath) : nullptr;
    if (list != nullptr) {
      // One time is taken for the whole list, so every record loaded gets the same stamp.
      const uint32_t now = clock_();
      auto record = std::make_unique<_COMPONENT_INFO>();
      // Names are copied first: reading a section goes through the same cache entry.
      std::vector<std::string> sections;
      for (uint32_t i = 0; i < list->SectionCount(); ++i) {
        const CIniSection* section = list->SectionAt(i);
        if (section != nullptr) sections.emplace_back(section->Name());
      }
      for (const std::string& name : sections) {
        if (SectionChannel(name.c_str()) != kChannelNone) continue;
        if (!ReadComponentInfo(listPath, name.c_str(), record.get(), 0)) continue;
        if (record->category != kCategoryPico) continue;
        char type[64];
        StrCopy(type, sizeof type, record->type);
        StrAppend(type, sizeof type, GetModuleNameSuffix(record->type));
        // A pico section counts only when a module of its type, with the suffix, is installed.
        if (installed.FindByType(type) < 0) continue;
        const auto id = static_cast<uint32_t>(record->id);
        // A later section with an id already loaded is ignored.
        if (records_.count(id) != 0) continue;
        PicoRecord pico;
        pico.id = id;
        pico.base = static_cast<uint32_t>(record->base);
        pico.interval = static_cast<uint32_t>(record->interval);
        pico.moduleType = type;
        pico.file = record->file;
        records_.emplace(id, std::move(pico));
        if (store) (void)SettingsProviderSetNumber(store.get(), LastAppearedName(id).c_str(), now);
      }
    }
  }
  return static_cast<int>(records_.size());
}

int32_t CPicoManager::GetPicoUpdates(CUpdaterContext* handle, const UPDATER_PARAMS* params,
                                     uint32_t runCounter, PICO_UPDATE_LIST* list) {
  OsMutexGuard lock(mutex_);
  // Only on the first run with no records is the list rebuilt from "mod.ver"; the mutex is
  // recursive, so LoadPicoList can lock it again. Passing no parameter record leaves the last-seen
  // times untouched.
  if (runCounter == 0 && records_.empty() && handle != nullptr) {
    const char* modVer = handle->Path(kSlotModVer);
    CGroupList groups;
    groups.LoadFromHost(params);
    CInstalledList installed;
    CBaseKupList noBaseKups;
    (void)installed.LoadForCurrentPlatform(modVer, groups, noBaseKups);
    (void)LoadPicoList(modVer, nullptr, installed);
    IniCacheDrop(modVer);
  }
  // Checked after the rebuild, so the records are loaded even when no list is given.
  if (list == nullptr) return kPicoErrNoMemory;

  // The vector sits on a 4-byte boundary inside the packed record.
  ApiVector vector;
  std::memcpy(&vector, &list->updates, sizeof vector);
  int32_t result = 0;
  for (const auto& [id, record] : records_) {
    const PICO_UPDATE_ENTRY entry{sizeof(PICO_UPDATE_ENTRY), id, record.interval};
    auto* items = static_cast<PICO_UPDATE_ENTRY*>(vector.items);
    // Free room is filled without calling the allocator.
    if (vector.count < vector.capacity) {
      items[vector.count++] = entry;
      continue;
    }
    // At this count, 12-byte entries reach 0x0AAAAAAAAAAAAAAA × 12 = 0x7FFFFFFFFFFFFFF8 bytes, so
    // the list may not grow further.
    if (vector.count >= kMaxListEntries) {
      result = kPicoErrNoMemory;
      break;
    }
    // Grows by half, at least by one, capped at the limit: capacity 4 becomes 6, capacity 0
    // becomes 1 and capacity 1 becomes 2.
    uint64_t capacity = vector.capacity + vector.capacity / 2;
    if (capacity < vector.count + 1) capacity = vector.count + 1;
    if (capacity > kMaxListEntries) capacity = kMaxListEntries;
    const ApiAllocator* allocator = vector.allocator;
    void* block = allocator != nullptr && allocator->Allocate != nullptr
                      ? allocator->Allocate(capacity * sizeof(PICO_UPDATE_ENTRY))
                      : nullptr;
    // Without an allocator or memory the loop stops; the entries already written stay and are
    // copied back below.
    if (block == nullptr) {
      result = kPicoErrNoMemory;
      break;
    }
    auto* fresh = static_cast<PICO_UPDATE_ENTRY*>(block);
    // The new entry goes into the fresh block before the old ones are copied in front of it.
    fresh[vector.count] = entry;
    // When the allocator returns the same block, the entries are already in place and nothing is
    // copied or freed.
    if (block != vector.items) {
      if (vector.count != 0) std::memcpy(fresh, items, vector.count * sizeof(PICO_UPDATE_ENTRY));
      if (allocator->Free != nullptr) allocator->Free(vector.items);
      vector.items = block;
    }
    vector.capacity = capacity;
    ++vector.count;
  }
  // Copied back byte by byte for the same alignment reason; count and capacity reach the caller
  // even after a failure.
  std::memcpy(&list->updates, &vector, sizeof vector);
  return result;
}

int32_t CPicoManager::DeleteOutdatedPicoFiles() {
  OsMutexGuard lock(mutex_);
  for (const auto& [id, record] : records_) {
    const std::string folder = folder_ + std::to_string(id);
    for (const char* path : CFileEnumerator(folder.c_str(), "*.pic", kOsFileAttrRegular)) {
      uint32_t number = 0;
      // Unlike CollectPicoFiles the host is not asked; only the name and the base decide.
      if (!ParsePicoFileName(path, &number) || number < record.base) (void)OsFileDelete(path);
    }
  }
  return 0;
}

int32_t CPicoManager::RemoveAllFolders() {
  bool failed = false;
  // Takes no lock and leaves the records, so a later PerformPicoUpdate starts again at the base.
  for (const char* path : CFileEnumerator(folder_.c_str(), "*", kOsFileAttrDirectory)) {
    if (DeleteFolderTree(path, true, 0) != 0) failed = true;
  }
  return failed ? kPicoErrDeleteFolder : 0;
}

int32_t CPicoManager::RemoveStaleFolders(const UPDATER_PARAMS* params) {
  StorePtr store = OpenSettingsStore(params);
  // Without the store no last-seen time is known, so nothing is deleted.
  if (!store) return kPicoErrSettings;
  const uint32_t now = clock_();
  bool failed = false;
  for (const char* path : CFileEnumerator(folder_.c_str(), "*", kOsFileAttrDirectory)) {
    uint32_t id = 0;
    // A folder is kept only when its name is a number, the store holds a time for it, and that
    // time plus kKeepSeconds has not passed: seen 1000 keeps it until now exceeds 605800. Any
    // other folder is deleted.
    if (ParseUInt(NameOf(path), &id)) {
      uint32_t seen = 0;
      // Times are unsigned 32-bit numbers, and so is their sum.
      if (SettingsProviderGetNumber(store.get(), LastAppearedName(id).c_str(), &seen) != 0 &&
          static_cast<uint32_t>(seen + kKeepSeconds) >= now) {
        continue;
      }
    }
    if (DeleteFolderTree(path, true, 0) != 0) failed = true;
  }
  return failed ? kPicoErrDeleteFolder : 0;
}

int32_t CPicoManager::RestoreRolledBackFolders() {
  bool failed = false;
  for (const char* path : CFileEnumerator(folder_.c_str(), "*", kOsFileAttrDirectory)) {
    const char* name = NameOf(path);
    uint32_t id = 0;
    // Only folders whose name is not a number and contains "_rollback" are treated as parked.
    if (ParseUInt(name, &id) || std::strstr(name, "_rollback") == nullptr) continue;
    const std::string source = path;
    // name points into path, so the difference is the index in path where the last "_rollback"
    // starts: "/p/12_rollback_0000001A" becomes "/p/12".
    const size_t cut = static_cast<size_t>(StrRStr(name, "_rollback") - path);
    const std::string target = source.substr(0, cut);
    // A failed rename is recorded and the scan goes on with the next folder.
    if (OsFileMove(source.c_str(), target.c_str(), 0) != 0) failed = true;
  }
  return failed ? kPicoErrRenameFolder : 0;
}

int32_t CPicoManager::RollBack() {
  bool failed = false;
  for (const char* path : CFileEnumerator(folder_.c_str(), "*", kOsFileAttrDirectory)) {
    uint32_t id = 0;
    // Only numbered folders are parked; others stay as they are.
    if (!ParseUInt(NameOf(path), &id)) continue;
    // Afterwards no numbered folder remains, so the ids' files count as absent until they are
    // restored.
    if (!RenameWithUniqueSuffix(path, "_rollback")) failed = true;
  }
  return failed ? kPicoErrRenameFolder : 0;
}

bool ParsePicoFileName(const char* path, uint32_t* number) {
  std::string name = NameOf(path);
  // The name must end in ".pic" and the rest must parse as a number, e.g. "12.pic" gives 12.
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pic") != 0) return false;
  name.resize(name.size() - 4);
  return ParseUInt(name.c_str(), number);
}

bool RenameWithUniqueSuffix(const char* path, const char* suffix) {
  if (path == nullptr || suffix == nullptr) return false;
  // The path and suffix are literal text in the name pattern.
  const std::string pattern = EscapePercent(path) + EscapePercent(suffix) + "_%08X";
  char target[4096];
  // MakeUniqueName fills the pattern with a name not yet taken; false when it cannot make one.
  if (!MakeUniqueName(pattern.c_str(), target, sizeof target)) return false;
  return OsFileMove(path, target, 0) == 0;
}
