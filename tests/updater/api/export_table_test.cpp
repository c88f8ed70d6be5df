// The export table export by export: a record without callback refused before the lock, the stop flag honoured exactly where it applies, and the placeholders.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/os/os_process.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

// One export called on the fixture's handle with the given record.
struct Row {
  // Used as the SCOPED_TRACE label when a row fails.
  const char* name;
  // Takes the handle and record as arguments, so the same row can be called with a different
  // record, such as one without callback.
  std::function<int32_t(CUpdaterContext*, UPDATER_PARAMS*)> call;
};

class ExportTableTest : public ::testing::Test {
 protected:
  ExportTableTest() {
    // Writing a file makes the pico folder exist before UpdInitialize4 is given its path.
    test::WriteFileMakingFolders(root / "pico/.keep", "");
    UPDATER_INIT_RECORD record{};
    record.size = sizeof record;
    const std::string work = root / "work";
    const std::string modules = root / "modules";
    const std::string pico = root / "pico";
    // The record points into the locals above, which stay alive through the UpdInitialize4 call.
    record.workFolder = work.c_str();
    record.modulesFolder = modules.c_str();
    record.picoFolder = pico.c_str();
    handle.reset(UpdInitialize4(&record));
    params.size = sizeof params;
    host.Attach(&params);
    StrCopy(params.settingsPath, sizeof params.settingsPath, ("file://" + (root / "s.ini")).c_str());
    // A loopback address, so no request leaves the machine.
    StrCopy(params.server, sizeof params.server, "http://127.0.0.1:9/");
    // An enabled mirror record with the fake host's callback, for UpdPerformMirror.
    mirror.enabled = 1;
    mirror.callback = host.Callback;
    mirror.userData = &host;
    params.mirror = &mirror;
  }
  // UpdStopUpdates in these tests can leave the process-wide socket abort flag set. It is cleared
  // here so a later test does not start aborted.
  ~ExportTableTest() override { OsSocketAbortFlag.exchange(0); }

  // The exports whose checks list 0x3305.
  std::vector<Row> CallbackRows() {
    return {
        {"UpdGetScannerVersionEx2",
         [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
           // Output members of the fixture are used so they outlive the asynchronous call that
           // fills them.
           return UpdGetScannerVersionEx2(h, p, &build, text, sizeof text);
         }},
        {"UpdPerformMirror", [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdPerformMirror(h, p); }},
        {"UpdCheckLastMicroPCU2",
         [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
           MICRO_PCU_REQUEST request{};
           request.handle = h;
           request.params = p;
           return UpdCheckLastMicroPCU2(&request, &micro);
         }},
        {"UpdSwitchUpdateGroup",
         [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdSwitchUpdateGroup(h, p, "x", 1); }},
        {"UpdBackupCreateSnapshot2",
         [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdBackupCreateSnapshot2(h, p); }},
        {"UpdGetPicoUpdates",
         [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
           PICO_REQUEST request{};
           request.handle = h;
           request.params = p;
           return UpdGetPicoUpdates(&request, &picoList);
         }},
        {"UpdPerformPicoUpdate",
         [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
           PICO_REQUEST request{};
           request.handle = h;
           request.params = p;
           return UpdPerformPicoUpdate(&request, &kind);
         }},
        {"UpdCleanupModules", [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdCleanupModules(h, p); }},
        {"UpdCheckForAppUpdate",
         [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
           APP_UPDATE_REQUEST request{};
           request.handle = h;
           request.params = p;
           return UpdCheckForAppUpdate(&request, &appInfo);
         }},
        {"UpdPerformAppUpdate3",
         [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
           APP_UPDATE_REQUEST3 request{};
           request.handle = h;
           request.params = p;
           return UpdPerformAppUpdate3(&request, &appResult);
         }},
    };
  }

  test::TempDir root;
  Handle handle;
  test::FakeHost host;
  UPDATER_PARAMS params{};
  UPDATER_MIRROR_PARAMS mirror{};
  int32_t build = 0;
  char text[32] = {};
  // Each result record starts with its own size filled in, as the exports read a record's size.
  MICRO_PCU_RESULT micro{sizeof(MICRO_PCU_RESULT), {}, {}, {}};
  PICO_UPDATE_LIST picoList{};
  uint32_t kind = 0;
  APP_UPDATE_INFO appInfo{sizeof(APP_UPDATE_INFO), {}, {}, {}};
  // Value-initialized first, then given its size, so every other field starts at zero.
  APP_UPDATE_RESULT appResult = [] {
    APP_UPDATE_RESULT r{};
    r.size = sizeof r;
    return r;
  }();
};

TEST_F(ExportTableTest, NoCallbackIsRefusedBeforeTheLockWhileAnotherThreadHoldsIt) {
  ASSERT_NE(handle, nullptr);
  std::latch locked(1);
  std::promise<void> done;
  std::thread holder([&] {
    // Takes the handle's own mutex and keeps it until `done` is set, so any export that took the
    // lock before checking the callback would block.
    OsMutexLock(handle->mutex);
    locked.count_down();
    done.get_future().wait();
    OsMutexUnlock(handle->mutex);
  });
  locked.wait();
  // A copy of the full record with only the callback removed, so the missing callback is the one
  // reason to refuse.
  UPDATER_PARAMS silent = params;
  silent.callback = nullptr;
  for (const Row& row : CallbackRows()) {
    SCOPED_TRACE(row.name);
    auto answer = std::async(std::launch::async, [&] { return row.call(handle.get(), &silent); });
    // A wait would last until the holder lets go, which it does only at the end.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Every listed export must refuse within the wait, without the lock.
    EXPECT_EQ(answer.get(), UPD_ERR_NO_CALLBACK);
  }
  done.set_value();
  holder.join();
  // No refused call reached the host with an event.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ExportTableTest, TheStopFlagRefusesExactlyWhereTheTableSaysSo) {
  ASSERT_NE(handle, nullptr);
  // Sets the stop flag for the rest of the test. UpdResetUpdate at the end clears it.
  UpdStopUpdates(handle.get());
  const std::vector<Row> stopped = {
      {"UpdPerformUpdate",
       [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdPerformUpdate(h, p, nullptr); }},
      {"UpdPerformMirror", [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdPerformMirror(h, p); }},
      {"UpdDownloadVERFile", [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdDownloadVERFile(h, p); }},
      {"UpdSwitchUpdateGroup",
       [](CUpdaterContext* h, UPDATER_PARAMS* p) { return UpdSwitchUpdateGroup(h, p, "x", 1); }},
      {"UpdPerformPicoUpdate",
       [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
         PICO_REQUEST request{};
         request.handle = h;
         request.params = p;
         return UpdPerformPicoUpdate(&request, &kind);
       }},
      {"UpdCheckForAppUpdate",
       [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
         APP_UPDATE_REQUEST request{};
         request.handle = h;
         request.params = p;
         return UpdCheckForAppUpdate(&request, &appInfo);
       }},
      {"UpdPerformAppUpdate3",
       [this](CUpdaterContext* h, UPDATER_PARAMS* p) {
         APP_UPDATE_REQUEST3 request{};
         request.handle = h;
         request.params = p;
         return UpdPerformAppUpdate3(&request, &appResult);
       }},
  };
  for (const Row& row : stopped) {
    SCOPED_TRACE(row.name);
    // Each of these tests the stop flag first and refuses.
    EXPECT_EQ(row.call(handle.get(), &params), UPD_ERR_INTERRUPTED_BY_USER);
  }

  // These do not look at the flag: each gives its own answer.
  EXPECT_EQ(UpdBackupCreateSnapshot2(handle.get(), &params), UPD_ERR_BASE_FILE_MISSING);
  // Rollback needs only the handle. Without a snapshot it answers UPD_ERR_NO_SNAPSHOT whatever the
  // stop flag says.
  EXPECT_EQ(UpdBackupRollback(handle.get(), 0), UPD_ERR_NO_SNAPSHOT);
  // With the stop flag set, cleanup still runs and answers UPD_ERR_FILE_IN_USE instead of being
  // refused.
  EXPECT_EQ(UpdCleanupModules(handle.get(), &params), UPD_ERR_FILE_IN_USE);
  MICRO_PCU_REQUEST request{};
  request.handle = handle.get();
  request.params = &params;
  EXPECT_EQ(UpdCheckLastMicroPCU2(&request, &micro), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdGetScannerVersionEx2(handle.get(), &params, &build, text, sizeof text),
            UPD_ERR_BASE_FILE_MISSING);
  // Unblocking succeeds even while stopped.
  EXPECT_EQ(UpdBackupUnblockUpdate(handle.get()), 0);
  UpdResetUpdate(handle.get());
}

TEST(ExportTable, PlaceholdersAnswerNotImplemented) {
  // Each placeholder answers UPD_ERR_NOT_IMPLEMENTED even with null arguments, so no handle is
  // made.
  EXPECT_EQ(UpdGetScannerVersion(nullptr), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdGetScannerVersionEx(nullptr), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdSetupEngines(nullptr, nullptr, nullptr, nullptr, nullptr), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdSetupEngines2(nullptr, nullptr, nullptr, nullptr, nullptr), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdCopyPCUs2Mirror(), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdRunSetup(), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdExtractEULAFromKUP(), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdBackupCreateSnapshot(nullptr), UPD_ERR_NOT_IMPLEMENTED);
}

}  // namespace
