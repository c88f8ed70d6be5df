// The application-update manager of a handle and the hand-over of a downloaded installer package to the host.
#include "updater/repository/pcu_manager.h"

#include "common/metadata/application_info.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/repository/repository_client.h"

namespace {

constexpr size_t kTempNameSize = 4096;

// Closes the package file and deletes it on every way out of the install
// step, exceptions included.
class TempPackageFile {
 public:
  ~TempPackageFile() {
    Close();
    if (name[0] != '\0') (void)DeleteFileChecked(name, 0);
  }
  void Close() {
    if (file != nullptr) {
      OsFileClose(file);
      file = nullptr;
    }
  }

  char name[kTempNameSize] = {};
  OsFile* file = nullptr;
};

}  // namespace

int32_t UnixPcuInstaller::Install(CUpdaterContext* handle, const char* installerPath,
                                  void* /*reserved*/, uint32_t /*format*/) {
  UPDATER_PARAMS* params = handle != nullptr ? handle->params : nullptr;
  if (params == nullptr || params->callback == nullptr) return UPD_ERR_ARGUMENT;
  // The host runs or keeps the file before it answers: it is deleted right after.
  const char* path = installerPath;
  return params->callback(UPD_EVENT_INSTALL_PACKAGE, &path, params->userData);
}

PcuManager::PcuManager()
    : installer_(std::make_unique<UnixPcuInstaller>()),
      sizelessPackageCeiling_(kSizelessPackageCeiling) {}

PcuManager::~PcuManager() = default;

int32_t PcuManager::InstallApplicationPackage(CUpdaterContext* handle,
                                              IApplicationPackageSource& source,
                                              const ApplicationInfo& application) {
  TempPackageFile temp;
  if (OsCreateTempFile("PCU", temp.name, sizeof(temp.name), nullptr) != 0) {
    temp.name[0] = '\0';
    return UPD_ERR_TEMP_FILE_NAME;
  }
  if (temp.name[0] == '\0') return UPD_ERR_TEMP_FILE_NAME;

  char baseId[sizeof(UPDATER_PARAMS::applicationId)] = {};
  if (handle != nullptr && handle->params != nullptr) {
    StrCopy(baseId, sizeof(baseId), handle->params->applicationId);
  }
  const int32_t downloaded = source.DownloadApplicationPackage(baseId, application, temp.name);
  if (downloaded != 0) return downloaded;

  // Held open under a shared lock until the host has answered, so that the
  // verified file cannot be swapped by a writer that honours the lock.
  temp.file = OpenFileCreatingDirs(temp.name, kOsFileRead | kOsFileLock, kOsFileOpenExisting, 0);
  if (temp.file == nullptr) return UPD_ERR_FILE_CREATE;

  const int32_t verified = source.VerifyFileHash(application, temp.name);
  if (verified != 0) return verified;

  if (!installer_) return UPD_ERR_NOT_IMPLEMENTED;
  return installer_->Install(handle, temp.name, nullptr, static_cast<uint32_t>(application.format));
}
