// The host's own handle on a work folder in which an export makes a temporary handle: it takes its first module snapshot from a callback of that export, and what a later handle finds of it.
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

// `work` is the folder the export is given (or works in); `modules` holds one
// toy module for the snapshot. With `madeBefore` the live handle exists
// before the export is called; otherwise the host makes it in the callback.
class LiveBackupStore {
 public:
  LiveBackupStore(std::string work, std::string modules, bool madeBefore)
      : work_(std::move(work)), modules_(std::move(modules)) {
    WriteFileMakingFolders(modules_ + "em002_64.dat",
                           ToyModule(2, 1, "scanner", "1010", 1010, "scanner"));
    params_.size = sizeof params_;
    params_.snapshotCount = 5;
    host_.Attach(&params_);
    if (madeBefore) Make();
  }
  ~LiveBackupStore() { UpdUninitialize(live_); }
  LiveBackupStore(const LiveBackupStore&) = delete;
  LiveBackupStore& operator=(const LiveBackupStore&) = delete;

  // For the export's host: at its first event, the live handle (made now
  // when it is not there yet) takes its first snapshot.
  void OnEvent(uint32_t /*event*/) {
    if (snapshotResult_ != -1) return;
    if (live_ == nullptr) Make();
    snapshotResult_ = live_ != nullptr ? UpdBackupCreateSnapshot2(live_, &params_) : -2;
  }

  // The snapshot was taken during the export, and after it a handle made
  // afresh on the folder finds it: "db.xml" with the snapshot, its module
  // copy, and the snapshot time in "config.xml" (no new snapshot is due).
  void ExpectSnapshotSurvived() const {
    ASSERT_EQ(snapshotResult_, 0) << "no snapshot was taken during the export";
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
  CUpdaterContext* live_ = nullptr;
  int32_t snapshotResult_ = -1;
};

}  // namespace test
