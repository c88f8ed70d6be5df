// Component copies to the mirror: the agreement test of the selected components, the moves and the rewrite of the mirror's main list.
#include "updater/engine/mirror/pcu_copy.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/fetch/eula_status.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/mirror/mirror.h"
#include "updater/engine/mirror/mirror_download.h"
#include "updater/engine/mirror/mirror_events.h"
#include "updater/engine/mirror/mirror_ver_writer.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// Moves into the mirror: replace, copy fallback, create the folder, no flush
// of the source.
constexpr uint32_t kPcuMoveFlags = 0x4B;

// Whether `name` occurs in `text`, ignoring ASCII case.
bool ContainsNoCase(const std::string& text, const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > text.size()) return false;
  for (size_t i = 0; i + length <= text.size(); ++i) {
    if (StrNICmp(text.c_str() + i, name, length) == 0) return true;
  }
  return false;
}

bool IsAgreed(const char* kupPath) {
  EulaStatusFile status;
  MakeEulaStatusFilePath(status.path, sizeof status.path, kupPath);
  return EulaStatusFileIsAgreed(&status, FileNameOf(kupPath), nullptr, 0);
}

void DeleteWithStatus(const char* kupPath) {
  EulaStatusFile status;
  MakeEulaStatusFilePath(status.path, sizeof status.path, kupPath);
  (void)OsFileDelete(kupPath);
  (void)OsFileDelete(status.path);
}

// The file names the list at `path` gives its sections ("file" keys); empty
// when there is no list.
std::vector<std::string> NamedFiles(const std::string& path) {
  std::vector<std::string> names;
  CIniFile list;
  if (!list.Load(path.c_str())) return names;
  for (uint32_t i = 0; i < list.SectionCount(); ++i) {
    const char* file = list.SectionAt(i)->GetValue("file", "");
    if (file[0] != '\0') names.emplace_back(file);
  }
  return names;
}

// The mirror's main list rewritten from the files it named and the
// components just moved in. Files that lie in the folder without being
// listed (left by something that failed) must not become part of a chain.
int32_t RewriteMainList(CUpdaterContext* handle, const UPDATER_PARAMS* params,
                        const UPDATER_MIRROR_PARAMS* mirror, const std::vector<std::string>& moved) {
  CMirror fresh;
  (void)fresh.ScanMirrorFolder(mirror, nullptr);
  if (fresh.MirrorPath()[0] == '\0') return UPD_ERR_MIRROR_COPY;
  const std::string target = std::string(fresh.MirrorPath()) + "update.ver";
  std::vector<std::string> names = NamedFiles(target);
  IniCacheDrop(target.c_str());
  names.insert(names.end(), moved.begin(), moved.end());
  fresh.KeepOnlyFiles(names);
  fresh.SortForWriting();
  MirrorVerWriter writer;
  writer.Open(target.c_str());
  int32_t result = writer.WriteCategory(fresh.List(), kCategoryEngine);
  if (result == UPD_OK) result = writer.WriteCategory(fresh.List(), kCategoryComponent);
  if (result == UPD_OK) {
    (void)writer.WriteUpHash(handle, params, mirror);
    result = writer.Commit();
  }
  // Listed components that a newer one replaced go once the list is in place.
  if (result == UPD_OK) fresh.DeleteRemovedFiles();
  fresh.ClearList();
  return result;
}

}  // namespace

bool AllNamedPcusAgreed(const char* folder, const char* names) {
  CComponentList found;
  (void)AddKupFilesFromFolder(folder, &found, 0, 0x201, false, true, "*.kup", true);
  const std::string selection = names != nullptr ? names : "";
  for (int64_t i = 0; i < found.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = found[i];
    if (!ContainsNoCase(selection, entry.name)) continue;
    if (!IsAgreed(entry.file)) return false;
  }
  return true;
}

PcuMoveResult MoveAgreedPcusToMirror(const char* folder, const char* mirrorFolder) {
  PcuMoveResult outcome;
  // Collected first: files are moved after the search has ended.
  std::vector<std::string> kups;
  for (const char* path : CFileEnumerator(folder, "*.kup", kOsFileAttrRegular)) kups.emplace_back(path);

  std::string pattern = mirrorFolder;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "kalv%08X.kup";
  for (const std::string& kup : kups) {
    if (!IsAgreed(kup.c_str())) continue;
    // An agreement covers a licence, not the bytes: the package is checked
    // like every other file before clients can see it.
    const int32_t checked = CheckMirrorPackage(kup.c_str(), nullptr);
    if (checked != UPD_OK) {
      if (checked == kKupErrContent || checked == kKupErrSignature) DeleteWithStatus(kup.c_str());
      outcome.result = checked;
      return outcome;
    }
    char target[kUpdaterPathSize];
    if (!CreateUniqueFile(pattern.c_str(), target, sizeof target)) {
      outcome.result = 0x1002;
      return outcome;
    }
    if (MoveFileWithOptions(kup.c_str(), target, kPcuMoveFlags) != UPD_OK) {
      outcome.result = AdjustFileError(0x101A);
      (void)OsFileDelete(target);
      return outcome;
    }
    (void)OsSetFileMode(target, kPublishedFileMode);
    outcome.names.emplace_back(FileNameOf(target));
    EulaStatusFile status;
    MakeEulaStatusFilePath(status.path, sizeof status.path, kup.c_str());
    (void)OsFileDelete(status.path);
    ++outcome.moved;
  }
  return outcome;
}

int32_t CopyPcusToMirror(CUpdaterContext* handle, const UPDATER_PARAMS* params) {
  if (params == nullptr) return UPD_ERR_NO_PARAMS;
  const UPDATER_MIRROR_PARAMS* mirror = params->mirror;
  if (mirror == nullptr) return UPD_ERR_NO_MIRROR_RECORD;
  if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;

  // A folder cut short would be some other folder: nothing is moved then.
  std::string folder = handle->updFilesFolder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += "tempMirrorPCU/";
  if (folder.size() >= kUpdaterPathSize) return 0x1002;

  char mirrorFolder[sizeof mirror->mirrorFolder];
  StrCopyCount(mirrorFolder, sizeof mirrorFolder, mirror->mirrorFolder, sizeof mirrorFolder - 1);
  if (mirrorFolder[0] == '\0') return UPD_ERR_MIRROR_COPY;

  int32_t result = UPD_OK;
  {
    std::string names(mirror->components, strnlen(mirror->components, sizeof mirror->components));
    if (!AllNamedPcusAgreed(folder.c_str(), names.c_str())) {
      if (mirror->callback == nullptr) {
        result = UPD_ERR_EULA_NEEDED;
      } else {
        NotifyMirrorCallback(mirror);
        SendMirrorNotice(mirror, UPD_ERR_EULA_NEEDED);
      }
    }
  }

  const PcuMoveResult moves = MoveAgreedPcusToMirror(folder.c_str(), mirrorFolder);
  if (result == UPD_OK) result = moves.result;

  if (CountFolderFiles(folder.c_str(), "*.kup") == 0) (void)DeleteFolderTree(folder.c_str(), true, 0);

  if (moves.moved > 0) {
    // Clients see only what the list names: the components moved so far are
    // listed even when a later move failed, and that failure is returned.
    const int32_t rewritten = RewriteMainList(handle, params, mirror, moves.names);
    if (result == UPD_OK) result = rewritten;
  }
  return result;
}
