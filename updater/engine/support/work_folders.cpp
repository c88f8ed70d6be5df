// The handle's fixed work folders: clearing the update-files, continuous and temporary mirror folders, and cleaning up after module installs.
#include "updater/engine/support/work_folders.h"

#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// A sub-folder of the update-files folder (which ends in '/').
std::string UpdFilesSubFolder(CUpdaterContext* handle, const char* name) {
  return std::string(handle->updFilesFolder()) + name;
}

}  // namespace

void ClearUpdateFilesFolder(CUpdaterContext* handle) {
  (void)DeleteFolderTree(handle->updFilesFolder(), false, 0);
}

void ClearContinuousFolder(CUpdaterContext* handle) {
  (void)DeleteFolderTree(UpdFilesSubFolder(handle, "continuous").c_str(), true, 0);
}

void ClearTempMirrorFolder(CUpdaterContext* handle) {
  (void)DeleteFolderTree(UpdFilesSubFolder(handle, "tempMirror").c_str(), true, 0);
}

int32_t CleanupModuleFiles(CUpdaterContext* handle) {
  const std::string modules = handle->modulesFolder();
  bool failed = DeleteFolderTree((modules + "Modules").c_str(), true, 0) != 0;
  // Collected first: the files are deleted after the search has ended.
  std::vector<std::string> leftovers;
  for (const char* path : CFileEnumerator(modules.c_str(), "em*.dat.old", kOsFileAttrRegular)) {
    leftovers.emplace_back(path);
  }
  for (const std::string& path : leftovers) {
    if (OsFileDelete(path.c_str()) != 0) failed = true;
  }
  return failed ? kFileErrInUse : 0;
}
