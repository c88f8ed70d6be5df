// The conventions shared by the exports: entry checks, busy test without blocking, the lock, stop and abort flags, the operation code.
#include "updater/api/export_entry.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/platform/os/os_socket.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/http_transport.h"

namespace {

struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};

struct Host {
  std::vector<uint32_t> operations;  // event 6, in order
  static int32_t Callback(uint32_t event, void* data, void* user) {
    if (event == UPD_EVENT_OPERATION) {
      static_cast<Host*>(user)->operations.push_back(*static_cast<uint32_t*>(data));
    }
    return 0;
  }
};

class ExportEntryTest : public ::testing::Test {
 protected:
  ExportEntryTest() : handle(UpdInitialize2(dir.path().c_str(), "/m", "1.0", nullptr, 0)) {
    params.size = sizeof params;
    params.callback = Host::Callback;
    params.userData = &host;
  }
  ~ExportEntryTest() override {
    // The abort tests set the process-wide socket abort flag; later tests of
    // this program must not see it.
    if (handle) handle->downloadManager->Reset(false);
  }

  // An operation export: busy test, stop test, operation code 1.
  static ExportRules Operation() {
    ExportRules rules;
    rules.refuseWhileBusy = true;
    rules.operation = UPD_OPERATION_PREPARING;
    return rules;
  }

  test::TempDir dir;
  std::unique_ptr<CUpdaterContext, HandleCloser> handle;
  UPDATER_PARAMS params = {};
  Host host;
};

TEST_F(ExportEntryTest, EntryChecksComeInTheirOrderBeforeAnyWork) {
  int bodies = 0;
  auto body = [&](ExportScope&) { return ++bodies, 0; };
  UPDATER_PARAMS noCallback = {};
  EXPECT_EQ(RunExport(nullptr, nullptr, Operation(), body), UPD_ERR_NOT_INITIALIZED);
  EXPECT_EQ(RunExport(handle.get(), nullptr, Operation(), body), UPD_ERR_NO_PARAMS);
  EXPECT_EQ(RunExport(handle.get(), &noCallback, Operation(), body), UPD_ERR_NO_CALLBACK);
  EXPECT_EQ(RunExport(handle.get(), &params, Operation(), [] { return int32_t{2}; }, body), 2);
  EXPECT_EQ(bodies, 0);
  EXPECT_EQ(handle->params, nullptr);

  ExportRules noCallbackNeeded = Operation();
  noCallbackNeeded.requireCallback = false;
  EXPECT_EQ(RunExport(handle.get(), &noCallback, noCallbackNeeded, body), 0);
  EXPECT_EQ(bodies, 1);
  EXPECT_EQ(handle->params, &noCallback);
}

TEST_F(ExportEntryTest, BusyCheckAnswersAtOnceWhileAnotherThreadHoldsTheLock) {
  std::latch inside(1);
  std::promise<void> finish;
  auto running = std::async(std::launch::async, [&] {
    return RunExport(handle.get(), &params, Operation(), [&](ExportScope&) {
      inside.count_down();
      finish.get_future().wait();
      return int32_t{0};
    });
  });
  inside.wait();
  EXPECT_EQ(handle->operation.load(), static_cast<uint32_t>(UPD_OPERATION_PREPARING));

  // Were the busy test made after taking the lock, this call would wait for
  // the other thread and the future would not be ready.
  auto second = std::async(std::launch::async, [&] {
    return RunExport(handle.get(), &params, Operation(), [](ExportScope&) { return int32_t{0}; });
  });
  const std::future_status status = second.wait_for(std::chrono::seconds(30));
  finish.set_value();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(second.get(), UPD_ERR_IN_PROGRESS);
  EXPECT_EQ(running.get(), 0);
  EXPECT_EQ(handle->operation.load(), 0u);
  EXPECT_EQ(host.operations, (std::vector<uint32_t>{UPD_OPERATION_PREPARING, 0}));
}

TEST_F(ExportEntryTest, StopRefusesUntilResetWhichKeepsAPendingAbort) {
  auto body = [](ExportScope&) { return int32_t{0}; };
  UpdStopUpdates(handle.get());
  EXPECT_EQ(RunExport(handle.get(), &params, Operation(), body), UPD_ERR_INTERRUPTED_BY_USER);
  EXPECT_EQ(RunExport(handle.get(), &params, Operation(), body), UPD_ERR_INTERRUPTED_BY_USER);
  EXPECT_TRUE(host.operations.empty());

  // A call that does not test the stop flag still runs.
  ExportRules noStop;
  noStop.testStop = false;
  EXPECT_EQ(RunExport(handle.get(), &params, noStop, body), 0);

  UpdAbortUpdate(handle.get());
  UpdResetUpdate(handle.get());
  EXPECT_EQ(handle->stopFlag.load(), 0);
  EXPECT_EQ(handle->abortFlag.load(), 1) << "a reset leaves the abort in place";
  uint8_t abortSeen = 0xFF;
  EXPECT_EQ(RunExport(handle.get(), &params, Operation(),
                      [&](ExportScope&) { return abortSeen = handle->abortFlag.load(), 0; }),
            0);
  EXPECT_EQ(abortSeen, 0) << "the next operation clears the abort at its start";
}

// An export that runs another export on its handle (the update run takes
// its snapshot through the snapshot export) is one run for the caller: an
// abort asked for before the inner export starts, or while it runs, is still
// there for the outer one, and the next call from the caller clears it.
TEST_F(ExportEntryTest, OnlyTheCallersOwnExportClearsTheAbortFlag) {
  ExportRules inner;
  inner.testStop = false;
  auto abortThenNest = [&](bool abortInside) {
    return RunExport(handle.get(), &params, Operation(), [&](ExportScope&) -> int32_t {
      if (!abortInside) UpdAbortUpdate(handle.get());
      const int32_t nested = RunExport(handle.get(), &params, inner, [&](ExportScope&) {
        if (abortInside) UpdAbortUpdate(handle.get());
        return int32_t{0};
      });
      if (nested != 0) return nested;
      return handle->abortFlag.load() != 0 ? UPD_ERR_INTERRUPTED_BY_USER : 0;
    });
  };
  for (const bool abortInside : {false, true}) {
    SCOPED_TRACE(abortInside ? "abort inside the nested export" : "abort before it");
    EXPECT_EQ(abortThenNest(abortInside), UPD_ERR_INTERRUPTED_BY_USER);
    EXPECT_EQ(handle->exportDepth, 0u);
    uint8_t abortSeen = 0xFF;
    EXPECT_EQ(RunExport(handle.get(), &params, inner,
                        [&](ExportScope&) { return abortSeen = handle->abortFlag.load(), 0; }),
              0);
    EXPECT_EQ(abortSeen, 0);
  }
}

TEST_F(ExportEntryTest, AbortSetsTheDownloadManagersFlags) {
  CDownloadManager* manager = handle->downloadManager;
  EXPECT_EQ(UpdAbortUpdate(handle.get()), 1);
  EXPECT_EQ(handle->abortFlag.load(), 1);
  EXPECT_TRUE(manager->HttpTransport()->AbortSet());
  EXPECT_TRUE(manager->HttpsTransport()->AbortSet());
  EXPECT_EQ(OsSocketAbortFlag.load(), 1);
  manager->Reset(false);

  EXPECT_EQ(UpdStopUpdates(handle.get()), 1);
  EXPECT_EQ(handle->stopFlag.load(), 1);
  EXPECT_TRUE(manager->HttpTransport()->AbortSet());
}

TEST_F(ExportEntryTest, FlagExportsAnswerZeroForANullHandle) {
  EXPECT_EQ(UpdAbortUpdate(nullptr), 0);
  EXPECT_EQ(UpdStopUpdates(nullptr), 0);
}

TEST_F(ExportEntryTest, LockAndOperationAreRestoredWhenTheBodyThrows) {
  EXPECT_EQ(RunExport(handle.get(), &params, Operation(),
                      [](ExportScope&) -> int32_t { throw std::runtime_error("boom"); }),
            UPD_ERR_NO_MEMORY);
  EXPECT_EQ(handle->operation.load(), 0u);
  // The lock was released: another thread can take it.
  auto other = std::async(std::launch::async, [&] {
    return RunExport(handle.get(), &params, Operation(), [](ExportScope&) { return int32_t{7}; });
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
}

TEST_F(ExportEntryTest, ResultFlagsAndKeptOperation) {
  handle->resultFlags = 0x4;
  ExportRules rules = Operation();
  rules.clearResultFlags = true;
  rules.operation = UPD_OPERATION_UPDATING_PCUS;
  EXPECT_EQ(RunExport(handle.get(), &params, rules,
                      [&](ExportScope& scope) {
                        EXPECT_EQ(handle->resultFlags, 0u);
                        scope.KeepOperation();
                        return int32_t{0x5008};
                      }),
            0x5008);
  EXPECT_EQ(handle->operation.load(), static_cast<uint32_t>(UPD_OPERATION_UPDATING_PCUS));
  UpdResetUpdate(handle.get());
  EXPECT_EQ(handle->operation.load(), 0u);
}

}  // namespace
