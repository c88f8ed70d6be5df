// CMirrorFolderLocks: the locks a module mirror run holds on its output folder and its work folder, so that two runs never share one.
#include "skerry/app/mirror_folder_locks.h"

#include <filesystem>

#include "skerry/repository/publish/place/repository_publisher.h"
#include "skerry/repository/publish/files/run_lock.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;

// The folder as an absolute path with links, "." and ".." resolved as far as
// it exists, without a trailing separator.
fs::path CanonicalFolder(const std::string& folder) {
  std::error_code error;
  fs::path path = fs::absolute(folder, error);
  if (!error) path = fs::weakly_canonical(path, error);
  if (error) path = fs::path(folder).lexically_normal();
  if (path.has_parent_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// One folder under two names: the same path once resolved, or (both
// existing) the same folder on the disk, as through a bind mount.
bool SameFolder(const std::string& first, const std::string& second) {
  std::error_code error;
  if (fs::equivalent(first, second, error)) return true;
  return CanonicalFolder(first) == CanonicalFolder(second);
}

}  // namespace

CMirrorFolderLocks::CMirrorFolderLocks(const std::string& outputFolder, const std::string& workFolder)
    : m_workFolder(workFolder) {
  // An empty name is no folder: the updater does not start on an empty work
  // folder and places nothing for an empty mirror folder, as before.
  const bool lockOutput = !outputFolder.empty();
  bool lockWork = !workFolder.empty() && !(lockOutput && SameFolder(outputFolder, workFolder));
  std::error_code error;
  if (lockWork && fs::is_directory(m_workFolder, error)) {
    m_workLock = LockWorkFolder(m_workFolder);
    lockWork = false;
  }
  if (lockOutput) {
    m_output = std::make_unique<CRepositoryPublisher>(outputFolder, nullptr);
    m_output->LockOutput();
  }
  if (!lockWork) return;
  MakeWorkFolder(m_workFolder);
  m_workLock = LockWorkFolder(m_workFolder);
}

CMirrorFolderLocks::~CMirrorFolderLocks() = default;

}  // namespace Skerry
