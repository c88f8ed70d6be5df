// In-place replacement of installed files by an application update: component files, and EULA documents committed together with ".old" copies and a roll-back.
#include "updater/repository/file_replacements.h"

#include <cstring>
#include <utility>

#include "common/metadata/application_info.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/application_formats.h"
#include "updater/repository/repository_client.h"

namespace {

constexpr size_t kTempNameSize = 4096;
// Mode of a document or component that had no installed file before.
constexpr uint32_t kNewFileMode = 0644;

// Flags of the moves (MoveFileWithOptions). Each may fall back to a copy, so
// that a folder on another file system still works.
constexpr uint32_t kMoveComponent = kMoveReplace | kMoveCopyFallback | kMoveCreateFolder | kMoveFlush;
constexpr uint32_t kMoveAside = kMoveReplace | kMoveCopyFallback;
constexpr uint32_t kMoveIntoPlace = kMoveReplace | kMoveCopyFallback | kMoveFlush;

// A unique empty file with `prefix` in `folder`; when the folder is missing
// it is created and the file tried once more. The name stays empty when both
// fail.
void CreateStepTempFile(const char* prefix, const std::string& folder, char* name) {
  name[0] = '\0';
  if (OsCreateTempFile(prefix, name, kTempNameSize, folder.c_str()) == 0) return;
  name[0] = '\0';
  (void)OsCreateDirectoryRecursive(folder.c_str());
  if (OsCreateTempFile(prefix, name, kTempNameSize, folder.c_str()) != 0) name[0] = '\0';
}

// The folder part of an installed path: everything before its last '/' ("/"
// for a file in the root). False when the path has no '/' at all.
bool FolderOf(const std::string& path, std::string& folder) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  return true;
}

// Gives the downloaded file the mode of the file it will replace, so that a
// replacement neither loses an execute bit nor hides a file from other users
// (the temporary file was made private); a file that is new gets 0644.
bool TakeInstalledMode(const char* temporary, const std::string& installed) {
  uint32_t mode = kNewFileMode;
  if (FileExists(installed.c_str()) && OsGetFileMode(installed.c_str(), &mode) != 0) return false;
  return OsSetFileMode(temporary, mode) == 0;
}

void DeleteIfNamed(char* name) {
  if (name[0] != '\0') (void)DeleteFileChecked(name, 0);
  name[0] = '\0';
}

// The temporary names of the component step, one per update in order; each
// file still named is deleted on every way out.
class ComponentTempFiles {
 public:
  explicit ComponentTempFiles(size_t count) : names_(count) {}
  ~ComponentTempFiles() {
    for (Name& n : names_) DeleteIfNamed(n.text);
  }
  ComponentTempFiles(const ComponentTempFiles&) = delete;
  ComponentTempFiles& operator=(const ComponentTempFiles&) = delete;

  char* operator[](size_t index) { return names_[index].text; }

 private:
  struct Name {
    char text[kTempNameSize] = {};
  };
  std::vector<Name> names_;
};

}  // namespace

FileReplacement::FileReplacement(std::string backup, std::string target, const char* temporary)
    : backupPath(std::move(backup)), targetPath(std::move(target)) {
  StrCopy(temporaryPath, sizeof temporaryPath, temporary);
}

FileReplacement::~FileReplacement() { DeleteIfNamed(temporaryPath); }

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : flags(other.flags),
      backupPath(std::move(other.backupPath)),
      targetPath(std::move(other.targetPath)) {
  std::memcpy(temporaryPath, other.temporaryPath, sizeof temporaryPath);
  other.temporaryPath[0] = '\0';
}

int32_t UpdateComponentFiles(CRepositoryClient& client, const ApiVector& components,
                             const std::vector<ApplicationInfo>& componentUpdates) {
  if (componentUpdates.empty()) return 0;

  // The installed path of each update's component; empty: no component.
  const uint64_t count = ApiListCount(components);
  std::vector<std::string> installed(componentUpdates.size());
  std::vector<std::string> folders(componentUpdates.size());
  for (size_t u = 0; u < componentUpdates.size(); ++u) {
    for (uint64_t i = 0; i < count; ++i) {
      const APP_COMPONENT& entry = ApiListEntry<APP_COMPONENT>(components, i);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
      if (ReadApiStringAt(bytes + offsetof(APP_COMPONENT, id)) != componentUpdates[u].id) continue;
      installed[u] = ReadApiStringAt(bytes + offsetof(APP_COMPONENT, path));
      // A path without a folder gives no place for the download next to the
      // installed file: refused before anything is fetched.
      if (!FolderOf(installed[u], folders[u])) return UPD_ERR_ARGUMENT;
      break;
    }
  }

  ComponentTempFiles temporary(componentUpdates.size());
  for (size_t u = 0; u < componentUpdates.size(); ++u) {
    if (installed[u].empty()) continue;
    const ApplicationInfo& update = componentUpdates[u];
    CreateStepTempFile("IUC", folders[u], temporary[u]);
    // No download is made into a file that could not be created.
    if (temporary[u][0] == '\0') return UPD_ERR_TEMP_FILE_NAME;
    const int32_t downloaded =
        client.DownloadApplicationPackage(update.id.c_str(), update, temporary[u]);
    if (downloaded != 0) return downloaded;
    const int32_t checked = update.VerifyFileHash(temporary[u]);
    if (checked != 0) return checked;
  }

  for (size_t u = 0; u < componentUpdates.size(); ++u) {
    if (installed[u].empty()) continue;
    if (!TakeInstalledMode(temporary[u], installed[u])) return UPD_ERR_FILE_MOVE;
    const int32_t moved = MoveFileWithOptions(temporary[u], installed[u].c_str(), kMoveComponent);
    if (moved != 0) return moved;
    temporary[u][0] = '\0';
  }
  return 0;
}

int32_t UpdateEulaDocuments(CRepositoryClient& client, const ApiVector& eulaTargets,
                            const ApplicationInfo& agreedEula) {
  struct Target {
    const APP_EULA_TARGET* entry;
    EulaDocumentSlot slot;
    std::string folder;
  };
  std::vector<Target> targets;
  const uint64_t count = ApiListCount(eulaTargets);
  for (uint64_t i = 0; i < count; ++i) {
    const APP_EULA_TARGET& entry = ApiListEntry<APP_EULA_TARGET>(eulaTargets, i);
    EulaDocumentSlot slot = ReadEulaDocumentSlot(entry);
    if (slot.documentFormat == 0 || slot.path.empty()) continue;
    if (client.MatchApplicationRecord(entry, agreedEula)) continue;
    std::string folder;
    // As with components: a target without a folder is refused before any download.
    if (!FolderOf(slot.path, folder)) return UPD_ERR_ARGUMENT;
    targets.push_back(Target{&entry, std::move(slot), std::move(folder)});
  }

  std::vector<FileReplacement> replacements;
  replacements.reserve(targets.size());
  for (const Target& target : targets) {
    char name[kTempNameSize];
    CreateStepTempFile("EUL", target.folder, name);
    replacements.emplace_back(target.slot.path + ".old", target.slot.path, name);
    if (name[0] == '\0') return UPD_ERR_TEMP_FILE_NAME;
    const int32_t downloaded = client.DownloadEula(
        agreedEula, static_cast<int>(target.slot.documentFormat), replacements.back().temporaryPath);
    if (downloaded != 0) return downloaded;
    if (!TakeInstalledMode(replacements.back().temporaryPath, target.slot.path)) {
      return UPD_ERR_FILE_MOVE;
    }
  }
  // Every temporary file still named is deleted with its record.
  return CommitFileReplacements(replacements);
}

int32_t CommitFileReplacements(std::vector<FileReplacement>& replacements) {
  if (replacements.empty()) return kRepoNothingFound;

  int32_t failure = 0;
  for (FileReplacement& r : replacements) {
    if (FileExists(r.targetPath.c_str())) {
      failure = MoveFileWithOptions(r.targetPath.c_str(), r.backupPath.c_str(), kMoveAside);
      if (failure != 0) break;
      r.flags |= FileReplacement::kBackedUp;
    }
    failure = MoveFileWithOptions(r.temporaryPath, r.targetPath.c_str(), kMoveIntoPlace);
    if (failure != 0) break;
    r.flags |= FileReplacement::kReplaced;
  }

  if (failure == 0) {
    for (FileReplacement& r : replacements) {
      r.temporaryPath[0] = '\0';
      if ((r.flags & FileReplacement::kBackedUp) != 0) {
        (void)DeleteFileChecked(r.backupPath.c_str(), 2);
      }
    }
    return 0;
  }

  // Roll-back: the new documents go back to their temporary files (deleted
  // with the records), the old ones to their places. An old document that
  // cannot be moved back keeps its ".old" name: it is never deleted.
  for (FileReplacement& r : replacements) {
    if ((r.flags & FileReplacement::kReplaced) != 0) {
      (void)MoveFileWithOptions(r.targetPath.c_str(), r.temporaryPath, kMoveReplace);
    }
    if ((r.flags & FileReplacement::kBackedUp) != 0) {
      (void)MoveFileWithOptions(r.backupPath.c_str(), r.targetPath.c_str(), kMoveIntoPlace);
    }
  }
  return failure;
}
