// The application-update manager of a handle and the hand-over of a downloaded installer package to the host.
#pragma once

#include <cstdint>
#include <memory>

#include "updater/interface/updater_api.h"

struct ApplicationInfo;
struct CUpdaterContext;

// What the installer step needs of the repository client of the running
// call: fetching an application package and checking its digest.
class IApplicationPackageSource {
 public:
  virtual ~IApplicationPackageSource() = default;
  // Downloads the package of `application` into the existing file `target`;
  // `baseId` is the product's application identifier in dotted form. Returns
  // 0 or the download's result code.
  [[nodiscard]] virtual int32_t DownloadApplicationPackage(const char* baseId,
                                                           const ApplicationInfo& application,
                                                           const char* target) = 0;
  // 0 when the SHA-1 digest of `file` equals the record's "hash"; 0x1101 on a
  // mismatch or when the file cannot be read.
  [[nodiscard]] virtual int32_t VerifyFileHash(const ApplicationInfo& application,
                                               const char* file) = 0;
};

// Runs (or passes on) a verified installer package.
class IPcuInstaller {
 public:
  virtual ~IPcuInstaller() = default;
  // `reserved` is always null; `format` is the application record's "format".
  // Returns a result code.
  [[nodiscard]] virtual int32_t Install(CUpdaterContext* handle, const char* installerPath,
                                        void* reserved, uint32_t format) = 0;
};

// Runs nothing itself: hands the installer file to the host with event 41
// and returns the host's answer. 0x1301 when the handle's current parameter
// record is missing or has no callback.
class UnixPcuInstaller : public IPcuInstaller {
 public:
  [[nodiscard]] int32_t Install(CUpdaterContext* handle, const char* installerPath,
                                void* reserved, uint32_t format) override;
};

// One per handle, made and freed with it.
class PcuManager {
 public:
  PcuManager();
  virtual ~PcuManager();
  PcuManager(const PcuManager&) = delete;
  PcuManager& operator=(const PcuManager&) = delete;

  // Downloads the package of `application` into a new temporary file
  // ("PCU" prefix, mode 0600, in TMPDIR or /tmp), keeps it open under a shared
  // lock, checks its SHA-1 digest and hands it to the installer. The file is
  // deleted before returning, whatever happened. Returns the installer's
  // result, or 0x1015 (no temporary file), the download's code, 0x1016 (the
  // file cannot be opened and locked), 0x1101 (digest), 3 (no installer).
  [[nodiscard]] int32_t InstallApplicationPackage(CUpdaterContext* handle,
                                                  IApplicationPackageSource& source,
                                                  const ApplicationInfo& application);

  // The worker behind UpdCheckForAppUpdate, on a handle whose parameter
  // record is stored and whose lock is held: asks the repository for newer
  // packages of the product (all of them when `listAll`, else the newest), of
  // the request's components and of its EULA, and appends one item per find
  // to `info->items` (texts with the library's default table). `support` is
  // filled from the installed version's policy whenever the selection gave 0
  // or a non-error code (0x5003, 0x5008, 0x500A, 0x500C, 0x7002); any other
  // selection code is returned with `info` untouched, and a non-error code is
  // returned with no item appended. 0, or 0x3101 when a text or an item could
  // not be stored (the other items are still appended). When the licence
  // manifest of a package or of the newer EULA cannot be fetched, the
  // manifest download's code is returned at once and that item is not
  // appended (items appended before it stay).
  [[nodiscard]] int32_t CheckForAppUpdate(CUpdaterContext* handle, bool spreadControlDisabled,
                                          const APP_UPDATE_REQUEST& request, APP_UPDATE_INFO* info);

  // The worker behind UpdPerformAppUpdate3, on a handle whose parameter
  // record is stored and whose lock is held: installs the newest product
  // installer (after the EULA check unless `eulaAccepted`), or else replaces
  // the component files and then the EULA documents. Every step performed or
  // refused is appended to `result->steps`; `state`, the EULA texts,
  // `changelogUrl` and `support` of `result` are filled as the steps go.
  // Returns the first failure's code, 0x500B when the product's EULA must be
  // agreed first, the licence manifest download's code (recorded for the
  // requested kinds, nothing installed) when that EULA's manifest cannot be
  // fetched, 3 for an update package of format 9, the installer's answer,
  // or 0.
  [[nodiscard]] int32_t PerformAppUpdate(CUpdaterContext* handle, bool spreadControlDisabled,
                                         const APP_UPDATE_REQUEST3& request,
                                         APP_UPDATE_RESULT* result);

  IPcuInstaller* installer() { return installer_.get(); }
  // Replaces the installer (null leaves the manager without one).
  void SetInstaller(std::unique_ptr<IPcuInstaller> installer) { installer_ = std::move(installer); }

  // The bound of the package downloads of PerformAppUpdate whose record gives
  // no size: kSizelessPackageCeiling (16 GiB) unless set otherwise.
  void SetSizelessPackageCeiling(uint64_t bytes) { sizelessPackageCeiling_ = bytes; }

 private:
  std::unique_ptr<IPcuInstaller> installer_;
  uint64_t sizelessPackageCeiling_;
};
