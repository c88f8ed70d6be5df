// The module-side exports on a real handle: snapshot, rollback and the update block, pico requests, module clean-up and the scanner version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/updater/api/live_backup_store.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

namespace fs = std::filesystem;

struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A handle over root/work with the modules folder root/modules/ and, with
// `withPico`, the pico folder root/pico (made by UpdInitialize4).
class ModuleExportsTest : public ::testing::Test {
 protected:
  explicit ModuleExportsTest(bool withPico = true) {
    test::WriteFileMakingFolders(modules + ".keep", "");
    fs::create_directories(pico);
    UPDATER_INIT_RECORD record{};
    record.size = sizeof record;
    record.workFolder = work.c_str();
    record.modulesFolder = modules.c_str();
    record.appVersion = "1.0";
    record.picoFolder = withPico ? pico.c_str() : nullptr;
    handle.reset(UpdInitialize4(&record));
    params.size = sizeof params;
    params.snapshotCount = 5;
    StrCopy(params.settingsPath, sizeof params.settingsPath, ("file://" + (root / "settings.ini")).c_str());
    host.Attach(&params);
  }

  void Module(const std::string& file, uint32_t build, const std::string& version,
              const std::string& body) {
    test::WriteFile(modules + file, test::ToyModule(2, 1, "scanner", version, build, body));
  }

  test::TempDir root;
  const std::string work = root / "work";
  const std::string modules = root / "modules/";
  const std::string pico = root / "pico";
  test::FakeHost host;
  UPDATER_PARAMS params{};
  Handle handle;
};

TEST_F(ModuleExportsTest, RollbackRestoresTheSnapshotBlocksUpdatesAndASecondOnlyMovesTheBlock) {
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(UpdBackupCreateSnapshot2(handle.get(), &params), UPD_ERR_BASE_FILE_MISSING);
  EXPECT_EQ(UpdBackupGetStoredSnapshotsCount(handle.get()), 0);

  Module("em002_64.dat", 1010, "1010", "old scanner");
  ASSERT_EQ(UpdBackupCreateSnapshot2(handle.get(), &params), 0);
  EXPECT_EQ(UpdBackupGetStoredSnapshotsCount(handle.get()), 1);
  Module("em002_64.dat", 1020, "1020", "new scanner");
  const std::string snapshot = test::ToyModule(2, 1, "scanner", "1010", 1010, "old scanner");

  // The installed pico files belong to the module being replaced.
  fs::create_directories(pico + "/7");
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(UpdBackupRollback(handle.get(), now + 3600), 0);
  EXPECT_EQ(test::ReadFile(modules + "em002_64.dat"), snapshot);
  const std::vector<std::string> parked = Names(pico);
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].rfind("7_rollback_", 0), 0u) << parked[0];

  int32_t until = 0;
  EXPECT_EQ(UpdBackupIsUpdateBlocked(handle.get(), &until), 1);
  EXPECT_EQ(static_cast<uint32_t>(until), now + 3600);
  EXPECT_EQ(UpdBackupIsUpdateBlocked(handle.get(), nullptr), 1);

  // A pico update is refused while blocked, before the parked folder returns.
  PICO_REQUEST request{};
  request.handle = handle.get();
  request.params = &params;
  request.picoId = 7;
  uint32_t kind = 0;
  EXPECT_EQ(UpdPerformPicoUpdate(&request, &kind), UPD_ERR_ROLLBACK_BLOCKED);
  EXPECT_EQ(kind, 0u);

  // The second rollback leaves the modules alone and moves the block.
  Module("em002_64.dat", 1020, "1020", "new scanner");
  EXPECT_EQ(UpdBackupRollback(handle.get(), now + 7200), UPD_ROLLBACK_BLOCK_RENEWED);
  EXPECT_EQ(test::ReadFile(modules + "em002_64.dat"),
            test::ToyModule(2, 1, "scanner", "1020", 1020, "new scanner"));
  EXPECT_EQ(UpdBackupIsUpdateBlocked(handle.get(), &until), 1);
  EXPECT_EQ(static_cast<uint32_t>(until), now + 7200);

  ASSERT_EQ(UpdBackupUnblockUpdate(handle.get()), 0);
  until = 12345;
  EXPECT_EQ(UpdBackupIsUpdateBlocked(handle.get(), &until), 0);
  EXPECT_EQ(until, 12345);

  // Unblocked, the pico export runs again and gives the parked folder back.
  EXPECT_EQ(UpdPerformPicoUpdate(&request, &kind), UPD_ERR_VALUE);
  EXPECT_EQ(kind, 4u);
  EXPECT_EQ(Names(pico), std::vector<std::string>{"7"});
}

TEST_F(ModuleExportsTest, RollbackWithoutSnapshotAndNullHandles) {
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(UpdBackupRollback(handle.get(), 0), UPD_ERR_NO_SNAPSHOT);
  EXPECT_EQ(UpdBackupIsUpdateBlocked(handle.get(), nullptr), 0);

  EXPECT_EQ(UpdBackupRollback(nullptr, 0), UPD_ERR_NOT_INITIALIZED);
  EXPECT_EQ(UpdBackupCreateSnapshot2(nullptr, &params), UPD_ERR_NOT_INITIALIZED);
  EXPECT_EQ(UpdBackupCreateSnapshot2(handle.get(), nullptr), UPD_ERR_NO_PARAMS);
  EXPECT_EQ(UpdBackupIsUpdateBlocked(nullptr, nullptr), 0);
  EXPECT_EQ(UpdBackupUnblockUpdate(nullptr), UPD_ERR_ARGUMENT);
  EXPECT_EQ(UpdBackupGetStoredSnapshotsCount(nullptr), -1);
}

TEST_F(ModuleExportsTest, PicoRequestsCheckTheirHandleRecordAndCallback) {
  ASSERT_NE(handle, nullptr);
  PICO_UPDATE_LIST list{};
  PICO_REQUEST request{};
  request.params = &params;
  EXPECT_EQ(UpdGetPicoUpdates(nullptr, &list), UPD_ERR_NOT_INITIALIZED);
  EXPECT_EQ(UpdGetPicoUpdates(&request, &list), UPD_ERR_NOT_INITIALIZED);
  request.handle = handle.get();
  request.params = nullptr;
  EXPECT_EQ(UpdGetPicoUpdates(&request, &list), UPD_ERR_NO_PARAMS);
  UPDATER_PARAMS silent = params;
  silent.callback = nullptr;
  request.params = &silent;
  EXPECT_EQ(UpdGetPicoUpdates(&request, &list), UPD_ERR_NO_CALLBACK);
  uint32_t kind = 0;
  EXPECT_EQ(UpdPerformPicoUpdate(&request, &kind), UPD_ERR_NO_CALLBACK);
  EXPECT_EQ(kind, 0u);

  // No update list yet: an empty answer with its size word set.
  request.params = &params;
  EXPECT_EQ(UpdGetPicoUpdates(&request, &list), 0);
  EXPECT_EQ(list.size, 36u);
  ApiVector updates{};
  std::memcpy(&updates, &list.updates, sizeof updates);  // the record is packed
  EXPECT_EQ(updates.count, 0u);
  EXPECT_EQ(UpdGetPicoUpdates(&request, nullptr), UPD_ERR_VALUE);

  request.picoId = 99;
  EXPECT_EQ(UpdPerformPicoUpdate(&request, &kind), UPD_ERR_VALUE);
  EXPECT_EQ(kind, 4u);
}

class NoPicoFolderTest : public ModuleExportsTest {
 protected:
  NoPicoFolderTest() : ModuleExportsTest(false) {}
};

TEST_F(NoPicoFolderTest, AHandleWithoutPicoFolderHasNoPicoUpdates) {
  ASSERT_NE(handle, nullptr);
  Handle second(UpdInitialize2(work.c_str(), modules.c_str(), "1.0", nullptr, 0));
  for (CUpdaterContext* h : {handle.get(), second.get()}) {
    ASSERT_NE(h, nullptr);
    PICO_REQUEST request{};
    request.handle = h;
    request.params = &params;
    PICO_UPDATE_LIST list{};
    uint32_t kind = 0;
    EXPECT_EQ(UpdGetPicoUpdates(&request, &list), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(UpdPerformPicoUpdate(&request, &kind), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(list.size, 0u);
    EXPECT_EQ(kind, 0u);
  }
}

TEST_F(ModuleExportsTest, ScannerVersionFitsTheBufferOrIsLeftEmpty) {
  ASSERT_NE(handle, nullptr);
  int32_t build = -1;
  char buffer[16] = "junk";
  EXPECT_EQ(UpdGetScannerVersionEx2(handle.get(), &params, &build, buffer, sizeof buffer),
            UPD_ERR_BASE_FILE_MISSING);
  EXPECT_EQ(build, 0);
  EXPECT_STREQ(buffer, "");

  // Another platform's engine does not count.
  test::WriteFile(modules + "em003_32.dat", test::ToyModule(3, 2, "scanner", "9.9", 99, "x"));
  EXPECT_EQ(UpdGetScannerVersionEx2(handle.get(), &params, &build, buffer, sizeof buffer),
            UPD_ERR_BASE_FILE_MISSING);

  Module("em002_64.dat", 1010, "1010", "scanner");
  struct Case {
    uint32_t size;
    int32_t result;
    const char* text;
    int32_t build;
  };
  for (const Case& c : {Case{5, 0, "1010", 1010}, Case{4, UPD_ERR_BUFFER_TOO_SMALL, "", 0},
                        Case{16, 0, "1010", 1010}}) {
    SCOPED_TRACE(c.size);
    StrCopy(buffer, sizeof buffer, "junk");
    build = -1;
    EXPECT_EQ(UpdGetScannerVersionEx2(handle.get(), &params, &build, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(build, c.build);
  }

  EXPECT_EQ(UpdGetScannerVersionEx2(handle.get(), &params, nullptr, buffer, 16), UPD_ERR_VALUE);
  EXPECT_EQ(UpdGetScannerVersionEx2(handle.get(), &params, &build, nullptr, 16), UPD_ERR_VALUE);
  EXPECT_EQ(UpdGetScannerVersionEx2(handle.get(), &params, &build, buffer, 0), UPD_ERR_VALUE);
  EXPECT_EQ(UpdGetScannerVersion(handle.get()), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdGetScannerVersionEx(handle.get()), UPD_ERR_NOT_IMPLEMENTED);
}

TEST_F(ModuleExportsTest, CleanupRemovesTheStagingFolderAndOldModulesUnderOperationSeven) {
  ASSERT_NE(handle, nullptr);
  test::WriteFileMakingFolders(modules + "Modules/em002_64.dat", "staged");
  test::WriteFile(modules + "em002_64.dat.old", "old");
  Module("em002_64.dat", 1010, "1010", "scanner");

  ASSERT_EQ(UpdCleanupModules(handle.get(), &params), 0);
  EXPECT_EQ(Names(modules), (std::vector<std::string>{".keep", "em002_64.dat"}));
  EXPECT_EQ(host.operations, (std::vector<int32_t>{7, 0}));
  EXPECT_EQ(handle->operation.load(), 0u);

  // No staging folder to delete is reported; a running operation refuses.
  EXPECT_EQ(UpdCleanupModules(handle.get(), &params), UPD_ERR_FILE_IN_USE);
  handle->operation.store(2);
  EXPECT_EQ(UpdCleanupModules(handle.get(), &params), UPD_ERR_IN_PROGRESS);
  handle->operation.store(0);
}

}  // namespace

namespace setup_engines {

// Engine packages of a group this machine does not take: the installed
// module a package names is removed, but only by a plain name.
TEST(SetupEngines, PackagesOfOtherGroupsRemoveOnlyModulesNamedPlainly) {
  kuptest::KitTrust trust;
  test::TempDir root;
  const std::string modules = root / "modules/";
  const std::string kups = root / "work/kups/";
  test::WriteFileMakingFolders(modules + "em002_64.dat",
                               test::ToyModule(2, 1, "scanner", "1010", 1010, "scanner"));
  test::WriteFileMakingFolders(modules + "em003_64.dat",
                               test::ToyModule(3, 1, "other", "7", 7, "other"));
  test::WriteFile(root / "outside.dat", "not a module of the modules folder");

  struct Package {
    const char* section;
    const char* type;
    const char* filename;
  };
  for (const Package& p : {Package{"SCANNER0", "scanner64", "em002_64.dat"},
                           Package{"OTHER0", "other64", "../outside.dat"},
                           Package{"DOTS0", "dots64", ".."}}) {
    kit::ListEntry entry = kit::ModuleEntry(p.section, p.type, 2000, 0, -1);
    entry.keys.push_back({"group", "beta"});
    entry.keys.push_back({"filename", p.filename});
    kuptest::WriteKup(kups + p.section + ".kup", entry);
  }

  test::FakeHost host;
  UPDATER_PARAMS params{};
  params.size = sizeof params;
  host.Attach(&params);
  StrCopy(params.settingsPath, sizeof params.settingsPath, ("file://" + (root / "settings.ini")).c_str());
  EXPECT_EQ(UpdSetupEngines3(&params, "", modules.c_str(), kups.c_str(), "main"), UPD_NOTHING_TO_DO);

  EXPECT_FALSE(test::Exists(modules + "em002_64.dat"));
  EXPECT_TRUE(test::Exists(modules + "em003_64.dat"));
  EXPECT_TRUE(test::Exists(root / "outside.dat"));
  EXPECT_TRUE(test::Exists(root.path()));
  // Packages that were not used are deleted.
  EXPECT_EQ(Names(kups), std::vector<std::string>{});
  EXPECT_EQ(UpdSetupEngines3(nullptr, "", modules.c_str(), kups.c_str(), "main"), UPD_ERR_NO_PARAMS);
}

std::string SettingsUrl(const test::TempDir& root) { return "file://" + (root / "settings.ini"); }

int64_t StoredNumber(const std::string& url, const char* name) {
  SettingsProvider* store = SettingsProviderOpen(url.c_str(), kSettingsStoreIni, nullptr);
  if (store == nullptr) return -1;
  uint32_t value = 0;
  const int found = SettingsProviderGetNumber(store, name, &value);
  SettingsProviderClose(store);
  return found == 1 ? static_cast<int64_t>(value) : -1;
}

// The packages of one group build the newest module of their chain into the
// modules folder; packages off that chain or of other groups go, the chain's
// own stay; the temporary handle leaves no backup store behind.
TEST(SetupEngines, InstallsTheNewestChainStoresTheTimeAndDeletesOnlyUnusedPackages) {
  kuptest::KitTrust trust;
  test::TempDir root;
  const std::string modules = root / "modules/";
  const std::string kups = root / "work/kups/";
  fs::create_directories(modules);

  struct Package {
    const char* section;
    const char* type;
    uint32_t build;
    int level;
    int64_t base;
    const char* group;
    std::string payload;
  };
  const Package packages[] = {
      {"SCAN0", "scan64", 100, 0, -1, "main", test::ToyModule(7, 1, "scan", "100", 100, "<base>")},
      {"SCAN1", "scan64", 101, 1, 100, "main", test::ToyIncrement(100, 101, "<next>")},
      // A base of a lower build: not on the chain that reaches 101.
      {"SCANOLD0", "scan64", 90, 0, -1, "main", test::ToyModule(7, 1, "scan", "90", 90, "<old>")},
      {"BETA0", "beta64", 5, 0, -1, "beta", test::ToyModule(9, 1, "beta", "5", 5, "<beta>")},
  };
  for (const Package& p : packages) {
    kit::ListEntry entry = kit::ModuleEntry(p.section, p.type, p.build, p.level, p.base);
    entry.keys.push_back({"group", p.group});
    if (p.level == 0) {
      entry.keys.push_back({"filename", p.type == std::string("scan64") ? "em001_64.dat" : "em009_64.dat"});
    }
    entry.payload = p.payload;
    kuptest::WriteKup(kups + p.section + ".kup", entry);
  }

  test::FakeHost host;
  UPDATER_PARAMS params{};
  params.size = sizeof params;
  host.Attach(&params);
  const std::string settings = SettingsUrl(root);
  StrCopy(params.settingsPath, sizeof params.settingsPath, settings.c_str());
  const auto before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(UpdSetupEngines3(&params, "", modules.c_str(), kups.c_str(), "main"), 0);

  EXPECT_EQ(test::ReadFile(modules + "em001_64.dat"),
            test::ToyModule(7, 1, "scan", "101", 101, "<base><next>"));
  EXPECT_FALSE(test::Exists(modules + "em009_64.dat"));
  EXPECT_GE(StoredNumber(settings, "InstallTime"), before);
  EXPECT_EQ(Names(kups), (std::vector<std::string>{"SCAN0.kup", "SCAN1.kup"}));
  EXPECT_EQ(Names(root / "work"), std::vector<std::string>{"kups"});
}

// An empty modules or Kup folder would put the installer's work at the
// file-system root: refused before any handle or folder is made.
TEST(SetupEngines, EmptyFoldersAreRefusedBeforeAnythingIsMade) {
  test::TempDir root;
  const std::string modules = root / "modules/";
  const std::string kups = root / "work/kups/";
  fs::create_directories(modules);
  fs::create_directories(kups);
  test::FakeHost host;
  UPDATER_PARAMS params{};
  params.size = sizeof params;
  host.Attach(&params);
  const std::vector<std::string> top = Names("/");

  struct Case {
    const char* what;
    const char* modules;
    const char* kups;
  };
  for (const Case& c : {Case{"empty modules folder", "", kups.c_str()},
                        Case{"no modules folder", nullptr, kups.c_str()},
                        Case{"empty Kup folder", modules.c_str(), ""},
                        Case{"no Kup folder", modules.c_str(), nullptr}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UpdSetupEngines3(&params, "", c.modules, c.kups, "main"), UPD_ERR_ARGUMENT);
  }
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(Names("/"), top);
  EXPECT_EQ(Names(root / "work"), std::vector<std::string>{"kups"});
  EXPECT_TRUE(Names(modules).empty());
}

// The work folder (the Kup folder's parent) is the caller's, and so is its
// backup store: the caller's own handle there may take its first snapshot
// while the set-up runs (from a callback, with the handle made before the
// call or right then), or be made then and only read its settings, the files
// the temporary handle wrote, and take its snapshot later. That snapshot and
// the store stay, whatever name the host gives the folder; a later set-up on
// the folder, with no one else writing, leaves the store as it found it.
TEST(SetupEngines, TheHostsOwnSnapshotTakenDuringTheSetUpStays) {
  kuptest::KitTrust trust;
  using Host = test::LiveBackupStore::Host;
  struct Case {
    const char* what;
    Host host;
    bool viaLink;  // the host names the work folder through a link to it
    // The host's modules: a snapshot taken after the set-up would also hold
    // what it installed, so a host that snapshots then keeps its own folder.
    const char* hostModules;
  };
  const Case cases[] = {
      {"live handle made before", Host::kMadeBefore, false, "modules/"},
      {"live handle made in the callback", Host::kMadeInCallback, false, "modules/"},
      {"live handle made in the callback, reading only", Host::kReadsInCallback, false,
       "host-modules/"},
      {"the same through a link", Host::kReadsInCallback, true, "host-modules/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    const std::string modules = root / "modules/";
    const std::string kups = root / "work/kups/";
    kit::ListEntry entry = kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1);
    entry.keys.push_back({"group", "main"});
    entry.keys.push_back({"filename", "em001_64.dat"});
    entry.payload = test::ToyModule(7, 1, "scan", "100", 100, "<base>");
    kuptest::WriteKup(kups + "SCAN0.kup", entry);
    if (c.viaLink) fs::create_directory_symlink(root / "work", root / "link");
    test::LiveBackupStore live(root / (c.viaLink ? "link" : "work"), root / c.hostModules, c.host);

    test::FakeHost host;
    UPDATER_PARAMS params{};
    params.size = sizeof params;
    host.Attach(&params);
    StrCopy(params.settingsPath, sizeof params.settingsPath, SettingsUrl(root).c_str());
    host.onEvent = [&live](uint32_t event) { live.OnEvent(event); };
    ASSERT_EQ(UpdSetupEngines3(&params, "", modules.c_str(), kups.c_str(), "main"), 0);
    host.onEvent = nullptr;
    EXPECT_EQ(test::ReadFile(modules + "em001_64.dat"), entry.payload);
    live.AfterExport();
    live.ExpectSnapshotSurvived();

    const std::string db = test::ReadFile(root / "work/backup/db.xml");
    const std::string config = test::ReadFile(root / "work/backup/config.xml");
    const std::vector<std::string> store = Names(root / "work/backup");
    EXPECT_EQ(UpdSetupEngines3(&params, "", modules.c_str(), kups.c_str(), "main"),
              UPD_NOTHING_TO_DO);
    EXPECT_EQ(Names(root / "work/backup"), store);
    EXPECT_EQ(test::ReadFile(root / "work/backup/db.xml"), db);
    EXPECT_EQ(test::ReadFile(root / "work/backup/config.xml"), config);
  }
}

}  // namespace setup_engines
