// The module install transaction: staging, commit with ".old" copies, rollback and the follow-up on the installed state and snapshots.
#include "updater/engine/install/install_transaction.h"

#include <cstring>

#include "common/platform/os/os_file.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/text/strings.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// MoveFileWithOptions flag sets.
constexpr uint32_t kMovePlaceNew = 0x5F;     // a new module file into place or staging
constexpr uint32_t kMoveAside = 0x0B;        // the current module to ".old"
constexpr uint32_t kMoveIntoPlace = 0x2B;    // a staged or ".old" file to the target
constexpr uint32_t kMoveBack = 0x09;         // a committed module back to staging

constexpr uint32_t kModuleFileMode = 0644;

// A module file name names one file of the modules folder and nothing else.
bool IsPlainFileName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return false;
  return PathIsSafeRelative(name);
}

void SetModuleFileMode(const char* path) {
  OsFile* file = OsFileOpen(path, kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) return;
  (void)OsFileSetMode(file, kModuleFileMode);
  (void)OsFileClose(file);
}

// Moves an existing file aside. Only a source that is not there is no
// failure (there was no previous file of that name); any other failure is
// returned, since replacing the file then would leave nothing to go back to.
int32_t MoveAsideIfPresent(const std::string& source, const std::string& target, bool* moved) {
  *moved = false;
  const int32_t rc = MoveFileWithOptions(source.c_str(), target.c_str(), kMoveAside);
  if (rc == 0) {
    *moved = true;
    return 0;
  }
  return FileExists(source.c_str()) ? rc : 0;
}

std::string Raw(const std::string& path) { return path + ".raw"; }

}  // namespace

// ---- CStagedModule ---------------------------------------------------------

int32_t CStagedModule::Undo() {
  int32_t result = 0;
  if ((state & kStagedPlaced) != 0) {
    result = MoveFileWithOptions(targetPath.c_str(), stagedPath.c_str(), kMoveBack);
    if (result == 0) state &= ~kStagedPlaced;
  }
  if ((state & kStagedOldMoved) != 0) {
    const int32_t rc = MoveFileWithOptions(oldPath.c_str(), targetPath.c_str(), kMoveIntoPlace);
    if (rc == 0) {
      state &= ~kStagedOldMoved;
    } else {
      result = rc;
    }
  }
  if (hasRawCompanion) {
    if ((state & kStagedRawPlaced) != 0) {
      const int32_t rc =
          MoveFileWithOptions(Raw(targetPath).c_str(), Raw(stagedPath).c_str(), kMoveBack);
      if (rc == 0) {
        state &= ~kStagedRawPlaced;
      } else {
        result = rc;
      }
    }
    if ((state & kStagedOldRawMoved) != 0) {
      const int32_t rc =
          MoveFileWithOptions(Raw(oldPath).c_str(), Raw(targetPath).c_str(), kMoveIntoPlace);
      if (rc == 0) {
        state &= ~kStagedOldRawMoved;
      } else {
        result = rc;
      }
    }
  }
  return result;
}

// ---- CModuleInstallTransaction ---------------------------------------------

CModuleInstallTransaction::CModuleInstallTransaction(CUpdaterContext* handle) : handle_(handle) {}

CModuleInstallTransaction::~CModuleInstallTransaction() {
  for (const CStagedModule& item : items_) {
    // Without a completed commit an ".old" file still recorded as moved is
    // the only copy of the previous module.
    const bool keepOld = !committed_ && (item.state & kStagedOldMoved) != 0;
    if (!keepOld) (void)OsFileDelete(item.oldPath.c_str());
    (void)OsFileDelete(item.stagedPath.c_str());
  }
}

int32_t CModuleInstallTransaction::AddModule(const char* modulePath, const char* fileName,
                                             const char* type, uint32_t build, uint32_t platform,
                                             bool installNow) {
  if (!IsPlainFileName(fileName)) return kInstallErrBadFileName;
  return installNow ? InstallModuleNow(modulePath, fileName, type)
                    : StageModule(modulePath, fileName, type, build, platform);
}

int32_t CModuleInstallTransaction::InstallModuleNow(const char* modulePath, const char* fileName,
                                                    const char* type) {
  if (!IsPlainFileName(fileName) || modulePath == nullptr) return kInstallErrBadFileName;
  const std::string target = AppendTrailingSlash(handle_->modulesFolder()) + fileName;
  const int32_t rc = MoveFileWithOptions(modulePath, target.c_str(), kMovePlaceNew);
  if (rc != 0) return rc;
  SetModuleFileMode(target.c_str());
  if (type != nullptr && IsLoaderModuleName(type)) loaderFolder_ = RemoveLastPathComponent(target);
  return 0;
}

int32_t CModuleInstallTransaction::StageModule(const char* modulePath, const char* fileName,
                                               const char* type, uint32_t build,
                                               uint32_t platform) {
  if (!IsPlainFileName(fileName) || modulePath == nullptr) return kInstallErrBadFileName;
  const std::string folder = AppendTrailingSlash(handle_->modulesFolder());
  CStagedModule item;
  item.build = build;
  item.platform = platform;
  item.stagedPath = folder + "Modules/" + fileName;
  item.targetPath = folder + fileName;
  item.oldPath = item.targetPath + ".old";
  item.fileName = fileName;
  item.type = type != nullptr ? type : "";
  // One entry per target: a second one would stage over the first and, on
  // commit, set the first's new module aside as the ".old" file, so that a
  // rollback could not bring the original back.
  for (const CStagedModule& staged : items_) {
    if (staged.targetPath == item.targetPath) return kInstallErrDuplicateTarget;
  }
  // The move makes the "Modules" folder when it is missing.
  const int32_t rc = MoveFileWithOptions(modulePath, item.stagedPath.c_str(), kMovePlaceNew);
  if (rc != 0) return rc;
  SetModuleFileMode(item.stagedPath.c_str());
  if (IsLoaderModuleName(item.type.c_str())) loaderFolder_ = RemoveLastPathComponent(item.stagedPath);
  items_.push_back(std::move(item));
  return 0;
}

const char* CModuleInstallTransaction::GetLoaderFolder() const {
  return loaderFolder_.empty() ? nullptr : loaderFolder_.c_str();
}

bool CModuleInstallTransaction::CoversAllUpdates(const CListBase& updateList,
                                                 const CListBase& continuousList) const {
  auto covered = [&](const _COMPONENT_INFO& entry) {
    const uint32_t latest = updateList.GetLatestChainedBuild(entry.type, entry.platform, nullptr);
    for (const CStagedModule& item : items_) {
      if (StrICmp(item.type.c_str(), entry.type) == 0 && item.platform == entry.platform &&
          item.build == latest) {
        return true;
      }
    }
    return false;
  };
  for (int64_t i = 0; i < updateList.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = updateList[i];
    if ((entry.flags & kInfoInstall) != 0 && entry.level == 0 && !covered(entry)) return false;
  }
  for (int64_t i = 0; i < continuousList.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = continuousList[i];
    if ((entry.flags & kInfoInstall) != 0 && !covered(entry)) return false;
  }
  return true;
}

int32_t CModuleInstallTransaction::Commit() {
  committed_ = false;
  for (CStagedModule& item : items_) {
    bool moved = false;
    if (item.hasRawCompanion) {
      int32_t rc = MoveAsideIfPresent(Raw(item.targetPath), Raw(item.oldPath), &moved);
      if (moved) item.state |= kStagedOldRawMoved;
      if (rc != 0) return rc;
      rc = MoveFileWithOptions(Raw(item.stagedPath).c_str(), Raw(item.targetPath).c_str(),
                               kMoveIntoPlace);
      if (rc != 0) return rc;
      item.state |= kStagedRawPlaced;
    }
    int32_t rc = MoveAsideIfPresent(item.targetPath, item.oldPath, &moved);
    if (moved) item.state |= kStagedOldMoved;
    if (rc != 0) return rc;
    rc = MoveFileWithOptions(item.stagedPath.c_str(), item.targetPath.c_str(), kMoveIntoPlace);
    if (rc != 0) return rc;
    item.state |= kStagedPlaced;
  }
  committed_ = true;
  return 0;
}

int32_t CModuleInstallTransaction::Rollback() {
  committed_ = false;
  int32_t result = 0;
  for (CStagedModule& item : items_) {
    if (item.state == 0) continue;
    const int32_t rc = item.Undo();
    if (rc != 0) result = rc;
  }
  return result;
}

void CModuleInstallTransaction::ApplyInstalledBuilds() {
  if (handle_ == nullptr || handle_->installedState == nullptr) return;
  CBaseKupList& baseKups = handle_->installedState->baseKups;
  for (const CStagedModule& item : items_) {
    const int64_t index =
        baseKups.FindByType(kCategoryEngine, item.type.c_str(), item.platform, kInfoInstalledModule);
    if (index >= 0) baseKups[index].build = item.build;
  }
}

int32_t CModuleInstallTransaction::DropSnapshotsWithNewerBuilds() {
  if (handle_ == nullptr || handle_->backupManager == nullptr) return 0;
  CBackupManager& backup = *handle_->backupManager;
  CBackupStateArray snapshots;
  (void)backup.GetSnapshots(&snapshots);
  for (const CStagedModule& item : items_) {
    for (int64_t s = 0; s < snapshots.GetCount(); ++s) {
      const auto& modules = snapshots[s].GetModules();
      for (int64_t m = 0; m < modules.GetCount(); ++m) {
        const UPDATER_BACKUP_MODULE_INFO& module = modules[m];
        if (StrICmp(module.orig, item.fileName.c_str()) == 0 && module.platform == item.platform &&
            module.build > uint64_t{item.build}) {
          // Asked again for a later item, an already deleted snapshot answers
          // "not found", which is of no concern here.
          (void)backup.DeleteSnapshot(snapshots[s].GetTimestamp(), true);
          break;
        }
      }
    }
  }
  return 0;
}
