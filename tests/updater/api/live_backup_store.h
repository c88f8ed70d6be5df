// The host's own handle on a work folder in which an export makes a temporary handle: made before the export or from its callback, it takes its first module snapshot there or after the export, and what a later handle finds of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace test {

// `work` is the folder the export is given (or works in), or another name of
// it; `modules` holds one toy module for the snapshot.
class LiveBackupStore {
 public:
  // When the host's handle is made and what it does during the export.
  enum class Host {
    kMadeBefore,          // made before the export; first snapshot from the callback
    kMadeInCallback,      // made in the callback, first snapshot right then
    kReadsInCallback,     // made in the callback, only reads its settings there;
                          // its first snapshot follows the export (AfterExport)
  };

  LiveBackupStore(std::string work, std::string modules, Host host)
      : work_(std::move(work)), modules_(std::move(modules)), hostMode_(host) {
    WriteFileMakingFolders(modules_ + "em002_64.dat",
                           ToyModule(2, 1, "scanner", "1010", 1010, "scanner"));
    params_.size = sizeof params_;
    params_.snapshotCount = 5;
    host_.Attach(&params_);
    if (host == Host::kMadeBefore) Make();
  }
  ~LiveBackupStore() { UpdUninitialize(live_); }
  LiveBackupStore(const LiveBackupStore&) = delete;
  LiveBackupStore& operator=(const LiveBackupStore&) = delete;

  // For the export's host: at its first event, the live handle (made now
  // when it is not there yet) takes its first snapshot, or only reads its
  // settings (whether updates are blocked).
  void OnEvent(uint32_t /*event*/) {
    if (acted_) return;
    acted_ = true;
    if (live_ == nullptr) Make();
    if (live_ == nullptr) return;  // the checks after the export tell
    if (hostMode_ == Host::kReadsInCallback) {
      blocked_ = UpdBackupIsUpdateBlocked(live_, nullptr);
    } else {
      snapshotResult_ = UpdBackupCreateSnapshot2(live_, &params_);
    }
  }

  // After the export has returned: a host that only read its settings finds
  // its store there still and takes its first snapshot now.
  void AfterExport() {
    if (hostMode_ != Host::kReadsInCallback) return;
    ASSERT_NE(live_, nullptr) << "the host made no handle during the export";
    EXPECT_EQ(blocked_, 0);
    EXPECT_TRUE(Exists(work_ + "/backup"));
    EXPECT_TRUE(Exists(work_ + "/backup/config.xml"));
    snapshotResult_ = UpdBackupCreateSnapshot2(live_, &params_);
  }

  // The host's handle took its snapshot (during the export, or after it when
  // it only read its settings during it), and a handle made afresh on the
  // folder finds it: "db.xml" with the snapshot, its module
  // copy, and the snapshot time in "config.xml" (no new snapshot is due).
  void ExpectSnapshotSurvived() const {
    ASSERT_EQ(snapshotResult_, 0) << "the host's handle took no snapshot";
    const std::string backup = work_ + "/backup";
    EXPECT_TRUE(Exists(backup + "/db.xml"));
    EXPECT_TRUE(Exists(backup + "/config.xml"));
    CUpdaterContext* later = UpdInitialize2(work_.c_str(), modules_.c_str(), "1.0", nullptr, 0);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(UpdBackupGetStoredSnapshotsCount(later), 1);
    CBackupStateArray snapshots;
    (void)later->backupManager->GetSnapshots(&snapshots);
    for (int64_t i = 0; i < snapshots.GetCount(); ++i) {
      const auto& modules = snapshots[i].GetModules();
      EXPECT_EQ(modules.GetCount(), 1);
      for (int64_t m = 0; m < modules.GetCount(); ++m) {
        EXPECT_EQ(ReadFile(backup + "/" + modules[m].file),
                  ToyModule(2, 1, "scanner", "1010", 1010, "scanner"));
      }
    }
    EXPECT_FALSE(later->backupManager->IsSnapshotDue(1));
    UpdUninitialize(later);
  }

 private:
  void Make() { live_ = UpdInitialize2(work_.c_str(), modules_.c_str(), "1.0", nullptr, 0); }

  std::string work_;
  std::string modules_;
  FakeHost host_;
  UPDATER_PARAMS params_{};
  Host hostMode_;
  CUpdaterContext* live_ = nullptr;
  int32_t snapshotResult_ = -1;
  bool acted_ = false;
  int32_t blocked_ = -1;
};

}  // namespace test
