// UpdPerformUpdate against a local update server: the throttle's early end with its stored time and flags, refused credentials, the update block, and a host without callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

class PerformUpdateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir and modules exist before UpdInitialize2 runs
  // here; the www and modules folders themselves are only created in the body below.
  PerformUpdateTest()
      : handle(UpdInitialize2((dir / "work").c_str(), modules.c_str(), "1.0", nullptr, 0)) {
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(modules);
    // Every request the peer does not route otherwise is answered from the www folder, so a later
    // Serve call changes what the next run downloads.
    peer.SetDefault(test::ServeFolder(www));
    params.size = sizeof params;
    // Attaching the host fills params with the fake host's hooks; one test later clears
    // params.callback to act as a host without one.
    host.Attach(&params);
    StrCopy(params.settingsPath, sizeof params.settingsPath, settingsUrl.c_str());
    StrCopy(params.server, sizeof params.server, "AUTOSELECT");
    // The automatic selection reaches the local peer through the fail-safe server, the only
    // address given that serves the tree.
    StrCopy(params.failSafeServer, sizeof params.failSafeServer, Url().c_str());
  }
  // The socket abort flag and the INI cache outlive the fixture, so a stopped run or a cached
  // settings.ini would otherwise leak into the next test.
  ~PerformUpdateTest() override {
    OsSocketAbortFlag.exchange(0);
    IniCacheClear();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/"; }

  void Serve(kit::UpdateTree tree) {
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www);
  }
  void ServeOverInstalledBase();

  // A stored number of the host's settings store, or -1.
  int64_t Stored(const char* name) {
    // The store is reopened on each call, so it reads what the updater has written so far.
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    if (store == nullptr) return -1;
    uint32_t value = 0;
    const int found = SettingsProviderGetNumber(store, name, &value);
    SettingsProviderClose(store);
    // Widening to int64_t keeps -1 apart from every uint32_t value, so -1 always means "no store
    // or no such name".
    return found == 1 ? static_cast<int64_t>(value) : -1;
  }

  kit::ScopedCertifier trusted;
  test::TempDir dir;
  std::string www = dir / "www";
  std::string modules = dir / "modules/";
  std::string settingsUrl = "file://" + (dir / "settings.ini");
  test::HttpTestPeer peer;
  test::FakeHost host;
  // Members are destroyed in reverse order, so UpdUninitialize runs on the handle before peer,
  // host and dir are torn down.
  Handle handle;
  // Zeroing params leaves flags, callback and all backup settings at 0 unless a test sets them.
  UPDATER_PARAMS params = {};
};

// An update list whose throttle says no: a chance of one in two billion and
// a deadline a day away.
kit::UpdateTree ThrottledTree() {
  kit::UpdateTree tree;
  // An example: a current time of 1700000000 gives a deadline of 1700086400.
  const auto tomorrow = static_cast<int64_t>(std::time(nullptr)) + 86400;
  tree.main.setup.push_back(
      {"SETUP", {{"UpdateProb", "2000000000"}, {"UpdateMaxDelay", std::to_string(tomorrow)}}});
  tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 2);
  return tree;
}

TEST_F(PerformUpdateTest, AThrottleThatSaysNoEndsTheRunWithTheAttemptStored) {
  ASSERT_NE(handle, nullptr);
  Serve(ThrottledTree());
  // This is the same flags value as in each other test that expects 0x208 from the throttled tree.
  params.flags = 0x20;
  // Prefilling 0xFFFF shows that the call writes flags whole rather than OR-ing into it.
  uint32_t flags = 0xFFFF;
  // The clock is read before the call, so the attempt time stored during the call can only be
  // equal to it or later.
  const auto before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), 0);
  EXPECT_EQ(flags, 0x208u);  // a new list
  EXPECT_GE(Stored("LastUpdateAttempt"), before);
  // The throttle ends the run before any install, so only the attempt time is stored.
  EXPECT_EQ(Stored("LastUpdate"), -1);
  EXPECT_EQ(UpdGetUpdateLastAttemptTime(handle.get()), Stored("LastUpdateAttempt"));
  // The trailing 0 is the host being told that the operation is over.
  EXPECT_EQ(host.operations, (std::vector<int32_t>{UPD_OPERATION_PREPARING, 0}));
  EXPECT_EQ(handle->operation.load(), 0u);
  // Nothing was installed, so no list is kept as the installed one.
  EXPECT_FALSE(std::filesystem::exists(handle->Path(kSlotModVer)));

  // The same list again: obtained, not new.
  flags = 0;
  ASSERT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), 0);
  // Masking 0x008 leaves the second run free to set or clear that bit; for example 0x208 & ~0x008
  // gives 0x200.
  EXPECT_EQ(flags & ~0x008u, 0x200u);
}

TEST_F(PerformUpdateTest, AHostWithoutCallbackIsToldNothing) {
  ASSERT_NE(handle, nullptr);
  Serve(ThrottledTree());
  params.flags = 0x20;
  params.callback = nullptr;
  uint32_t flags = 0;
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), 0);
  EXPECT_EQ(flags, 0x208u);
  // With no callback, not one event reaches the fake host, yet the run and its flags are as in the
  // first test.
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(UpdPerformUpdate(nullptr, &params, &flags), UPD_ERR_NOT_INITIALIZED);
  EXPECT_EQ(UpdPerformUpdate(handle.get(), nullptr, &flags), UPD_ERR_NO_PARAMS);
}

TEST_F(PerformUpdateTest, RefusedCredentialsAreToldApartByServerAndUser) {
  ASSERT_NE(handle, nullptr);
  // Each request on a connection gets a 401 until the client stops sending, so retries on a
  // kept-alive connection are refused too.
  peer.SetDefault([](test::PeerConnection& c) {
    while (!c.ReadRequest().empty()) {
      c.Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"updates\"\r\n"
             "Content-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    const char* what;
    bool mirrorServer;
    const char* user;
    int32_t expected;
  };
  // For the automatic server, whether a user name is given picks the error; a server named by URL
  // gives the mirror error without one.
  for (const Case& c : {Case{"automatic server, no user", false, "", UPD_ERR_CREDENTIALS_NO_USER},
                        Case{"automatic server with a user", false, "someone", UPD_ERR_CREDENTIALS},
                        Case{"a mirror URL", true, "", UPD_ERR_MIRROR_CREDENTIALS}}) {
    SCOPED_TRACE(c.what);
    StrCopy(params.server, sizeof params.server, c.mirrorServer ? Url().c_str() : "AUTOSELECT");
    StrCopy(params.userName, sizeof params.userName, c.user);
    // A password is set only alongside a user name.
    StrCopy(params.password, sizeof params.password, c.user[0] != '\0' ? "wrong" : "");
    uint32_t flags = 0xFFFF;
    EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), c.expected);
    // Even a refused run resets the prefilled flags to 0.
    EXPECT_EQ(flags, 0u);
  }
}

TEST_F(PerformUpdateTest, BlockedUpdatesAndAStoppedHandleRefuseBeforeAnyDownload) {
  ASSERT_NE(handle, nullptr);
  Serve(ThrottledTree());
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  // A re-enable time an hour from now blocks updates until UpdBackupUnblockUpdate is called.
  ASSERT_EQ(handle->backupManager->SetReenableTime(now + 3600), 0);
  uint32_t flags = 0xFFFF;
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), UPD_ERR_ROLLBACK_BLOCKED);
  ASSERT_EQ(UpdBackupUnblockUpdate(handle.get()), 0);
  UpdStopUpdates(handle.get());
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), UPD_ERR_INTERRUPTED_BY_USER);
  // The reset clears the stop, and the fixture's destructor clears the socket abort flag.
  UpdResetUpdate(handle.get());
  // Both refusals happen before any request or reported operation.
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_TRUE(host.operations.empty());
}

// An engine chain whose packages hold toy modules the fake host can build:
// level 0 is build 100 ("em001_64.dat"), level 1 raises it to 101.
kit::UpdateTree InstallableTree() {
  kit::UpdateTree tree;
  kit::ListEntry base = kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1);
  // Only level 0 names the module file; level 1 changes that same file.
  base.keys.push_back({"filename", "em001_64.dat"});
  base.keys.push_back({"group", "main"});
  base.payload = test::ToyModule(7, 1, "scan", "100", 100, "<base>");
  kit::ListEntry next = kit::ModuleEntry("SCAN1", "scan64", 101, 1, 100);
  next.keys.push_back({"group", "main"});
  next.payload = test::ToyIncrement(100, 101, "<next>");
  tree.main.entries = {base, next};
  return tree;
}

TEST_F(PerformUpdateTest, AnEmptyModulesFolderGetsTheNewestBuildAndARerunHasNothingToDo) {
  ASSERT_NE(handle, nullptr);
  Serve(InstallableTree());
  // The host's group matches the "group" key of both entries, so both levels apply.
  host.groups = "main";
  uint32_t flags = 0;
  ASSERT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), 0);
  EXPECT_EQ(flags, 0x20Du);
  // Level 1 applied on top of level 0 gives build 101 with both payload markers in order.
  EXPECT_EQ(test::ToyModule(7, 1, "scan", "101", 101, "<base><next>"),
            test::ReadFile(modules + "em001_64.dat"));
  const std::string kept = test::ReadFile(handle->Path(kSlotModVer));
  EXPECT_NE(kept.find("SCAN1"), std::string::npos);
  // After an install, the installed list and the last downloaded list are the same file content.
  EXPECT_EQ(kept, test::ReadFile(handle->Path(kSlotLastUpdVer)));
  EXPECT_GT(Stored("LastUpdate"), 0);
  EXPECT_EQ(UpdGetUpdateLastTime(handle.get()), Stored("LastUpdate"));
  EXPECT_EQ(host.operations, (std::vector<int32_t>{UPD_OPERATION_PREPARING, UPD_OPERATION_DOWNLOADING,
                                                   UPD_OPERATION_UPDATING,
                                                   UPD_OPERATION_UPDATING_FINISHED, 0}));

  // Only requests made by the rerun are checked below.
  const size_t before = peer.Requests().size();
  flags = 0;
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), UPD_NOTHING_TO_DO);
  const std::vector<std::string> requests = peer.Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    // The rerun fetches lists but no package.
    EXPECT_EQ(requests[i].find(".kup"), std::string::npos) << requests[i];
  }
  // The first run's 0x20D has bit 0x1 set, and the rerun must leave it clear.
  EXPECT_EQ(flags & 0x1u, 0u);
}

// The module of InstallableTree's level 0, as installed.
std::string BaseModule() { return test::ToyModule(7, 1, "scan", "100", 100, "<base>"); }

// InstallableTree served to a host of its group, level 0 already installed.
void PerformUpdateTest::ServeOverInstalledBase() {
  Serve(InstallableTree());
  host.groups = "main";
  // Level 0 is already in place, so a run only has level 1 to apply.
  test::WriteFile(modules + "em001_64.dat", BaseModule());
}

int64_t Count(const std::vector<uint32_t>& events, uint32_t event) {
  // Events are counted by exact value, and the count is returned as int64_t to compare against
  // plain numbers.
  return std::count(events.begin(), events.end(), event);
}

TEST_F(PerformUpdateTest, WithBackupsOnADueSnapshotIsTakenBeforeTheInstallAndTheOldestTrimmed) {
  ASSERT_NE(handle, nullptr);
  ServeOverInstalledBase();
  CBackupManager* backup = handle->backupManager;
  // A limit of 5 keeps both manual snapshots from being trimmed when they are created.
  params.snapshotCount = 5;
  for (int64_t at : {10, 20}) {
    // The fixed clocks stamp the two snapshots 10 and 20.
    backup->SetClock([at] { return at; });
    ASSERT_EQ(UpdBackupCreateSnapshot2(handle.get(), &params), 0);
  }
  // With the clock reset, the run's snapshot takes the real time, which the later check against
  // before shows.
  backup->SetClock({});
  params.backupEnabled = 1;
  params.snapshotIntervalDays = 1;
  // The run ends with three snapshots (10, 20 and the new one) trimmed to 2, so the one at 10
  // goes.
  params.snapshotCount = 2;

  const auto before = static_cast<uint32_t>(std::time(nullptr));
  // A null flags pointer is accepted.
  ASSERT_EQ(UpdPerformUpdate(handle.get(), &params, nullptr), 0);
  EXPECT_EQ(test::ToyModule(7, 1, "scan", "101", 101, "<base><next>"),
            test::ReadFile(modules + "em001_64.dat"));
  CBackupStateArray snapshots;
  ASSERT_EQ(backup->GetSnapshots(&snapshots), 0);
  ASSERT_EQ(snapshots.GetCount(), 2);
  EXPECT_EQ(snapshots[0].GetTimestamp(), 20u);
  EXPECT_GE(snapshots[1].GetTimestamp(), before);
  // The new snapshot holds the module as it was before the run.
  ASSERT_EQ(snapshots[1].GetModules().GetCount(), 1);
  EXPECT_EQ(snapshots[1].GetModules()[0].build, 100u);
  EXPECT_EQ(test::ReadFile(handle->backupManager->BackupFolder() + "/" +
                           snapshots[1].GetModules()[0].file),
            BaseModule());
  // Not due again the same day: the next run only trims.
  params.snapshotCount = 1;
  // A snapshot was taken today, so with the interval of one day no new one is due and this run
  // only trims 2 down to 1.
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, nullptr), UPD_NOTHING_TO_DO);
  EXPECT_EQ(UpdBackupGetStoredSnapshotsCount(handle.get()), 1);
}

TEST_F(PerformUpdateTest, AnAbortWhileTheSnapshotIsTakenEndsTheRunBeforeAnyRequest) {
  ASSERT_NE(handle, nullptr);
  ServeOverInstalledBase();
  params.backupEnabled = 1;
  params.snapshotCount = 3;
  // The snapshot reads the installed modules through the host's module
  // interface: the host's stop button is pressed right then.
  host.abortFlag = &handle->abortFlag;
  host.abortOnEvent = UPD_EVENT_DEFAULT_MODULE;

  uint32_t flags = 0xFFFF;
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), UPD_ERR_INTERRUPTED_BY_USER);
  // One snapshot is stored even though the run was interrupted.
  EXPECT_EQ(UpdBackupGetStoredSnapshotsCount(handle.get()), 1);
  // The snapshot comes before the first request, so the interrupted run sent none.
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_EQ(test::ReadFile(modules + "em001_64.dat"), BaseModule());
  EXPECT_EQ(handle->operation.load(), 0u);

  // The next call from the host starts afresh.
  host.abortOnEvent = 0;
  // The abort does not stick to the handle, so this run goes through.
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), 0);
}

TEST_F(PerformUpdateTest, ARollbackToASnapshotWithoutModulesIsRefusedAndUpdatesStillRun) {
  ASSERT_NE(handle, nullptr);
  Serve(ThrottledTree());
  // The snapshot is stamped 10 and has no modules, so a rollback has nothing to restore.
  ASSERT_EQ(handle->backupManager->WriteSnapshot(CBackupState(10)), 0);
  ASSERT_TRUE(handle->backupManager->SaveDatabase());
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_EQ(UpdBackupRollback(handle.get(), now + 3600), UPD_ERR_NO_SNAPSHOT);
  // The refused rollback leaves no block behind, so the run below reaches the throttle as in the
  // first test.
  EXPECT_EQ(UpdBackupIsUpdateBlocked(handle.get(), nullptr), 0);
  params.flags = 0x20;
  uint32_t flags = 0;
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), 0);
  EXPECT_EQ(flags, 0x208u);
}

// A module that cannot be built fails the installation: the host hears the
// build's own code (event 7), the modules stay, and the pico folders, which
// belong to the installed modules, are left alone; a run that installs
// (with the host's rescan skipped) removes them.
TEST_F(PerformUpdateTest, AFailedInstallReportsItsDetailAndOnlyAnInstallClearsThePicoFolders) {
  ASSERT_NE(handle, nullptr);
  // The fixture's handle is released before a second one is made on the same work folder with a
  // pico folder.
  handle.reset();
  const std::string pico = dir / "pico";
  std::filesystem::create_directories(pico + "/7");
  test::WriteFile(pico + "/7/1.pico", test::ToyPico(7, 1));
  UPDATER_INIT_RECORD record{};
  record.size = sizeof record;
  const std::string work = dir / "work";
  // The record holds the c_str pointers of locals, which stay alive until the end of the test.
  record.workFolder = work.c_str();
  record.modulesFolder = modules.c_str();
  record.appVersion = "1.0";
  record.picoFolder = pico.c_str();
  handle.reset(UpdInitialize4(&record));
  ASSERT_NE(handle, nullptr);
  ServeOverInstalledBase();
  params.skipModuleRescan = 1;

  // A nonzero build answer makes the fake host fail the module build.
  host.buildAnswer = 0x4242;
  EXPECT_NE(UpdPerformUpdate(handle.get(), &params, nullptr), 0);
  EXPECT_EQ(Count(host.events, UPD_EVENT_INSTALL_DETAIL), 1);
  EXPECT_EQ(test::ReadFile(modules + "em001_64.dat"), BaseModule());
  EXPECT_TRUE(test::Exists(pico + "/7/1.pico"));

  host.buildAnswer = 0;
  // Clearing the events makes the count below reflect the second run alone.
  host.events.clear();
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, nullptr), 0);
  EXPECT_EQ(Count(host.events, UPD_EVENT_INSTALL_DETAIL), 0);
  EXPECT_EQ(test::ToyModule(7, 1, "scan", "101", 101, "<base><next>"),
            test::ReadFile(modules + "em001_64.dat"));
  // A run that installs removes the whole pico subfolder "7", not just its file.
  EXPECT_FALSE(test::Exists(pico + "/7"));
}

}  // namespace
