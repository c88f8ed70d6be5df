// CMirrorFolderLocks: the locks a module mirror run holds on its output folder and its work folder, so that two runs never share one.
#include "skerry/app/mirror_folder_locks.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "skerry/net/shown_url.h"
#include "skerry/repository/offline/disk_full.h"
#include "skerry/repository/offline/repository_publisher.h"
#include "skerry/repository/offline/run_lock.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

constexpr char kWorkFolderWords[] = "intermediate directory";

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
    LockWorkFolder();
    lockWork = false;
  }
  if (lockOutput) {
    m_output = std::make_unique<CRepositoryPublisher>(outputFolder, nullptr);
    m_output->LockOutput();
  }
  if (!lockWork) return;
  fs::create_directories(m_workFolder, error);
  if (error)
    ThrowWriteFailure("Unable to create intermediate directory Error:" + error.message(), error.value(),
                      kWorkFolderWords, m_workFolder);
  LockWorkFolder();
}

CMirrorFolderLocks::~CMirrorFolderLocks() = default;

void CMirrorFolderLocks::LockWorkFolder() {
  const std::string file = (fs::path(m_workFolder) / kLockFileName).string();
  int code = 0;
  switch (CRunLock::Take(file, CRunLock::Kind::kCreate, std::nullopt, true, &m_workLock, &code)) {
    case CRunLock::Outcome::kTaken:
      return;
    case CRunLock::Outcome::kBusy:
      throw std::runtime_error("The intermediate directory '" + ShownText(m_workFolder) +
                               "' is in use by another run");
    default:
      ThrowWriteFailure("Unable to lock the intermediate directory with '" + ShownText(file) +
                            "' Error:" + std::strerror(code),
                        code, kWorkFolderWords, m_workFolder);
  }
}

}  // namespace Skerry
