// The backup store: shared module copies, snapshot deletion and trimming, start-up with old or missing files, update blocking, rollback, group copies, hostile names and the files a short-lived store made.
#include "updater/engine/install/backup_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/support/fixtures/file_size_limit.h"
#include "tests/updater/engine/install/backup_test_support.h"

namespace {

namespace fs = std::filesystem;
using test::BackupFixture;
using test::Exists;
using test::ReadFile;
using test::WriteFile;
using test::WriteFileMakingFolders;

// Names of the entries of a folder (empty when it is missing).
std::set<std::string> Entries(const std::string& folder) {
  // The error_code overload makes a missing folder produce an empty set instead of throwing.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The status of GetSnapshots is ignored. A failed read shows up as an empty set, and the set makes
// snapshot order irrelevant.
std::set<uint32_t> Timestamps(CBackupManager& manager) {
  CBackupStateArray snapshots;
  (void)manager.GetSnapshots(&snapshots);
  std::set<uint32_t> out;
  for (int64_t i = 0; i < snapshots.GetCount(); ++i) out.insert(snapshots[i].GetTimestamp());
  return out;
}

int64_t SnapshotCount(CBackupManager& manager) {
  CBackupStateArray snapshots;
  (void)manager.GetSnapshots(&snapshots);
  return snapshots.GetCount();
}

TEST(BackupSnapshots, UnchangedModulesShareOneCopyThatLivesAsLongAsASnapshotRecordsIt) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
  // The installed list holds the one module, so both snapshots below record the same build 1010.
  auto manager = f.Manager();
  auto installed = f.Installed();
  ASSERT_EQ(installed->GetCount(), 1);

  f.now = 100;
  // f.now is the store's clock, so the two snapshots get timestamps 100 and 200.
  ASSERT_EQ(manager->CreateSnapshot(*installed, 10), 0);
  f.now = 200;
  ASSERT_EQ(manager->CreateSnapshot(*installed, 10), 0);

  const std::string copy = f.backup + "/em001_64-1010.dat";
  // Both snapshots share one copy, named after the build. The backup folder holds nothing else
  // besides config.xml and db.xml.
  EXPECT_EQ(Entries(f.backup), (std::set<std::string>{"config.xml", "db.xml", "em001_64-1010.dat"}));
  EXPECT_EQ(ReadFile(copy), ReadFile(f.modules + "em002_64.dat"));
  const std::string db = ReadFile(f.db);
  // BUILD is written in hex: 0x3F2 is 1010. FILE is the shared copy's name and ORIG the live
  // module's name.
  const std::string module =
      "<MODULE ID=\"2\" PLATFORM=\"1\" BUILD=\"3F2\" TYPE=\"scanner64\" "
      "FILE=\"em001_64-1010.dat\" ORIG=\"em002_64.dat\" />";
  EXPECT_NE(db.find("<BACKUP VERSION=\"2\">"), std::string::npos) << db;
  // Timestamps are stored in hex too: 0x64 is 100 and 0xC8 is 200.
  EXPECT_NE(db.find("<SNAPSHOT TIMESTAMP=\"64\">"), std::string::npos) << db;
  EXPECT_NE(db.find("<SNAPSHOT TIMESTAMP=\"C8\">"), std::string::npos) << db;
  const size_t first = db.find(module);
  ASSERT_NE(first, std::string::npos) << db;
  // The same MODULE line appears a second time, once for each snapshot, so both point to one file.
  EXPECT_NE(db.find(module, first + 1), std::string::npos) << db;

  // The database is read back by a later manager; the snapshot time is kept
  // as the last backup time.
  manager.reset();
  manager = f.Manager();
  EXPECT_EQ(Timestamps(*manager), (std::set<uint32_t>{100, 200}));
  BACKUP_PLUGIN_SETTINGS settings{};
  ASSERT_TRUE(test::ReadConfig(f.config, &settings));
  EXPECT_EQ(settings.lastBackupTime, 200u);

  // The copy is shared, so it is deleted only with the last snapshot that names it.
  ASSERT_EQ(manager->DeleteSnapshot(100, false), 0);
  EXPECT_TRUE(Exists(copy));  // the other snapshot still records it
  ASSERT_EQ(manager->DeleteSnapshot(200, false), 0);
  EXPECT_FALSE(Exists(copy));
  // Deleting a timestamp that is no longer there returns UPD_ERR_NOT_FOUND_ON_SERVER.
  EXPECT_EQ(manager->DeleteSnapshot(200, false), UPD_ERR_NOT_FOUND_ON_SERVER);

  // Keeping files leaves the copy behind the last snapshot.
  f.now = 300;
  ASSERT_EQ(manager->CreateSnapshot(*installed, 10), 0);
  // With keepFiles true the snapshot record goes but its copy stays, even though no snapshot names
  // it any more.
  ASSERT_EQ(manager->DeleteSnapshot(300, true), 0);
  EXPECT_TRUE(Exists(copy));
  EXPECT_EQ(SnapshotCount(*manager), 0);
}

TEST(BackupSnapshots, TrimKeepsTheNewestAndACountFromNegativeParamsKeepsAll) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
  auto manager = f.Manager();
  auto installed = f.Installed();
  // Made out of time order: the trim goes by timestamp, not by file order.
  for (int64_t t : {300, 100, 200}) {
    f.now = t;
    ASSERT_EQ(manager->CreateSnapshot(*installed, 10), 0);
  }
  const int32_t negative = -1;
  // -1 widened through int64 becomes 2^64 - 1 as uint64, a count no store reaches, so nothing is
  // trimmed.
  ASSERT_EQ(manager->TrimSnapshots(static_cast<uint64_t>(static_cast<int64_t>(negative))), 0);
  EXPECT_EQ(Timestamps(*manager), (std::set<uint32_t>{100, 200, 300}));
  // Keeping 2 drops the oldest timestamp, 100, although it was made second.
  ASSERT_EQ(manager->TrimSnapshots(2), 0);
  EXPECT_EQ(Timestamps(*manager), (std::set<uint32_t>{200, 300}));
  // A count of 0 removes every snapshot and, with them, the last reference to the shared copy.
  ASSERT_EQ(manager->TrimSnapshots(0), 0);
  EXPECT_EQ(SnapshotCount(*manager), 0);
  EXPECT_FALSE(Exists(f.backup + "/em001_64-1010.dat"));

  // A snapshot made with a count to keep trims at once.
  f.now = 400;
  ASSERT_EQ(manager->CreateSnapshot(*installed, 10), 0);
  f.now = 500;
  // A keep count of 1 at creation leaves only the new snapshot. The copy survives because that
  // snapshot names it.
  ASSERT_EQ(manager->CreateSnapshot(*installed, 1), 0);
  EXPECT_EQ(Timestamps(*manager), (std::set<uint32_t>{500}));
  EXPECT_TRUE(Exists(f.backup + "/em001_64-1010.dat"));

  // keepFiles true again leaves the copy on disk after every record is gone.
  ASSERT_EQ(manager->DeleteAllSnapshots(true), 0);
  EXPECT_EQ(SnapshotCount(*manager), 0);
  EXPECT_TRUE(Exists(f.backup + "/em001_64-1010.dat"));
}

TEST(BackupSnapshots, SnapshotIsDueByLastBackupTimeAndWhenThereIsNone) {
  struct Case {
    uint32_t lastBackup;
    int32_t days;
    int64_t now;
    bool withSnapshot;
    bool due;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, 7, 1000, true, true},        // marked as "take one now"
      {1000, 1, 1000 + 86401, true, true},       // the interval has passed
      {1000, 1, 1000 + 86400, true, false},      // not below the current time yet
      {1000, 1, 1000 + 86400, false, true},      // but no snapshot at all
      {1000, 0, 1000, true, false},
      {0, 7, 0x7FFFFFFF, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    BackupFixture f;
    f.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
    auto manager = f.Manager();
    if (c.withSnapshot) {
      // The snapshot is made before the config is overwritten, so the lastBackup of each case is
      // the value tested.
      ASSERT_EQ(manager->CreateSnapshot(*f.Installed(), 10), 0);
    }
    // The fields are snapshot count, backup enabled, last backup time and re-enable time, in that
    // order.
    test::WriteConfig(f.config, {1, 1, c.lastBackup, 0});
    f.now = c.now;
    // With days = 1: 1000 + 86401 is past 1000 + 86400 and due; exactly 1000 + 86400 is not,
    // unless no snapshot exists.
    EXPECT_EQ(manager->IsSnapshotDue(c.days), c.due);
  }
  // Unreadable settings: never due.
  BackupFixture f;
  auto manager = f.Manager();
  // A config with only the root element holds no settings.
  WriteFile(f.config, "<Vorn/>");
  EXPECT_FALSE(manager->IsSnapshotDue(0));
}

TEST(BackupStartup, AnOldOrUnversionedDatabaseIsEmptiedWithItsCopies) {
  // Version 1 and a database without a version attribute are both treated as old.
  for (const std::string version : {" VERSION=\"1\"", ""}) {
    SCOPED_TRACE(version);
    BackupFixture f;
    WriteFileMakingFolders(f.backup + "/em001_64-3F2.dat", "old copy");
    WriteFile(f.backup + "/unrelated.txt", "stays");
    WriteFile(f.db,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<BACKUP" + version +
                  "><SNAPSHOT TIMESTAMP=\"10\"><MODULE ID=\"2\" PLATFORM=\"1\" BUILD=\"3F2\" "
                  "TYPE=\"scanner64\" FILE=\"em001_64-3F2.dat\" ORIG=\"em002_64.dat\"/>"
                  "</SNAPSHOT></BACKUP>\n");
    auto manager = f.Manager();
    // The copy named in the old database is deleted and files it does not name stay. The database
    // is rewritten as version 2 with no snapshots.
    EXPECT_FALSE(Exists(f.backup + "/em001_64-3F2.dat"));
    EXPECT_TRUE(Exists(f.backup + "/unrelated.txt"));
    EXPECT_EQ(SnapshotCount(*manager), 0);
    const std::string db = ReadFile(f.db);
    EXPECT_NE(db.find("<BACKUP VERSION=\"2\""), std::string::npos) << db;
    EXPECT_EQ(db.find("SNAPSHOT"), std::string::npos) << db;
    EXPECT_TRUE(manager->IsDatabaseCurrent());
  }
}

TEST(BackupStartup, MissingConfigIsWrittenWithTheDefaultsAndAReadableOneIsKept) {
  BackupFixture f;
  {
    auto manager = f.Manager();
    EXPECT_TRUE(fs::is_directory(f.backup));
  }
  BACKUP_PLUGIN_SETTINGS settings{};
  ASSERT_TRUE(test::ReadConfig(f.config, &settings));
  // Defaults written for a missing config: count 1, enabled, no last backup and no re-enable time.
  EXPECT_EQ(settings.snapshotCount, 1u);
  EXPECT_EQ(settings.backupEnabled, 1u);
  EXPECT_EQ(settings.lastBackupTime, 0u);
  EXPECT_EQ(settings.reenableUpdateTime, 0u);
  const std::string text = ReadFile(f.config);
  EXPECT_NE(text.find("<Vorn>"), std::string::npos) << text;
  EXPECT_NE(text.find("<PLUGIN ID=\"2000400\">"), std::string::npos) << text;

  test::WriteConfig(f.config, {5, 0, 77, 0});
  // A readable config is kept as it is: count 5 and last backup 77 survive a new manager.
  auto manager = f.Manager();
  ASSERT_TRUE(test::ReadConfig(f.config, &settings));
  EXPECT_EQ(settings.snapshotCount, 5u);
  EXPECT_EQ(settings.lastBackupTime, 77u);
}

TEST(BackupBlocking, ReenableTimeBlocksUntilItPasses) {
  struct Case {
    int64_t reenable;  // relative to now; 0 means the value 0
    bool blocked;
  };
  // Offsets from now: +3600 and +1 are in the future and block; 0 stores 0, meaning no block; -1
  // and -3600 have passed.
  const Case cases[] = {{3600, true}, {1, true}, {0, false}, {-1, false}, {-3600, false}};
  BackupFixture f;
  f.now = 1700000000;
  auto manager = f.Manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reenable);
    const uint32_t value = c.reenable == 0 ? 0 : static_cast<uint32_t>(f.now + c.reenable);
    test::WriteConfig(f.config, {1, 1, 0, value});
    EXPECT_EQ(manager->IsUpdateBlockedNow(), c.blocked);
    // 123 is a sentinel. IsUpdateBlocked must write the stored time even when it reports no block.
    uint32_t until = 123;
    EXPECT_EQ(manager->IsUpdateBlocked(&until), c.blocked);
    EXPECT_EQ(until, value);
  }

  // Through the setters; other values of the file stay.
  test::WriteConfig(f.config, {4, 0, 55, 0});
  ASSERT_EQ(manager->SetReenableTime(static_cast<uint32_t>(f.now + 60)), 0);
  EXPECT_TRUE(manager->IsUpdateBlockedNow());
  ASSERT_EQ(manager->UnblockUpdates(), 0);
  EXPECT_FALSE(manager->IsUpdateBlockedNow());
  BACKUP_PLUGIN_SETTINGS settings{};
  ASSERT_TRUE(test::ReadConfig(f.config, &settings));
  EXPECT_EQ(settings.snapshotCount, 4u);
  EXPECT_EQ(settings.backupEnabled, 0u);
  EXPECT_EQ(settings.lastBackupTime, 55u);

  // config.xml replaced by a folder: not readable as settings.
  fs::remove(f.config);
  WriteFileMakingFolders(f.config + "/inside", "x");
  // Both setters fail with UPD_ERR_SETTINGS_READ when config.xml is a folder. The query treats
  // that as not blocked, and the folder is not replaced.
  EXPECT_EQ(manager->SetReenableTime(static_cast<uint32_t>(f.now + 60)), UPD_ERR_SETTINGS_READ);
  EXPECT_EQ(manager->UnblockUpdates(), UPD_ERR_SETTINGS_READ);
  EXPECT_FALSE(manager->IsUpdateBlockedNow());
  EXPECT_TRUE(fs::is_directory(f.config));
}

// Snapshots at 100, 200 and 300 of three builds of one module.
void ThreeSnapshots(BackupFixture& f, CBackupManager& manager) {
  for (uint32_t i = 0; i < 3; ++i) {
    // Builds 1010, 1020 and 1030 at times 100, 200 and 300. Each is written to the live module
    // before its snapshot, so each snapshot has its own copy.
    const uint32_t build = 1010 + 10 * i;
    f.Module("em002_64.dat", 2, "scanner", build, "scanner " + std::to_string(build));
    f.now = 100 + 100 * i;
    // An ASSERT here returns only from this helper. The calling test goes on after a failure.
    ASSERT_EQ(manager.CreateSnapshot(*f.Installed(), 10), 0);
  }
}

TEST(BackupRollback, RestoresTheOldestSnapshotKeepsOnlyItAndStoresTheBlockTime) {
  BackupFixture f;
  // The engine module stays at build 500 through all three snapshots, so they share its copy.
  f.Module("em003_64.dat", 3, "engine", 500, "engine 500");
  auto manager = f.Manager();
  ThreeSnapshots(f, *manager);
  const std::string oldest = test::ToyModule(2, 1, "scanner", "1010", 1010, "scanner 1010");
  // Both live modules change after the snapshots, so the rollback must overwrite each of them.
  f.Module("em002_64.dat", 2, "scanner", 1040, "scanner 1040");
  f.Module("em003_64.dat", 3, "engine", 600, "engine 600");

  // The argument 5000 is the block time stored after a successful rollback.
  ASSERT_EQ(manager->RollbackToOldestSnapshot(5000), 0);
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), oldest);
  EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"),
            test::ToyModule(3, 1, "engine", "500", 500, "engine 500"));
  EXPECT_EQ(Timestamps(*manager), std::set<uint32_t>{100});
  const std::string db = ReadFile(f.db);
  // Only TIMESTAMP 0x64 (100) remains. 0xC8 (200) and 0x12C (300) are dropped with the newer
  // snapshots.
  EXPECT_NE(db.find("TIMESTAMP=\"64\""), std::string::npos) << db;
  EXPECT_EQ(db.find("TIMESTAMP=\"C8\""), std::string::npos) << db;
  EXPECT_EQ(db.find("TIMESTAMP=\"12C\""), std::string::npos) << db;
  // The copies of the discarded snapshots are gone, the kept ones stay.
  EXPECT_EQ(Entries(f.backup), (std::set<std::string>{"config.xml", "db.xml", "em001_64-1010.dat",
                                                      "em002_64-500.dat"}));
  uint32_t until = 0;
  EXPECT_TRUE(manager->IsUpdateBlocked(&until));
  EXPECT_EQ(until, 5000u);

  // Without a block time nothing is stored.
  ASSERT_EQ(manager->UnblockUpdates(), 0);
  // The kept snapshot at 100 can be rolled back to again. A block time of 0 leaves updates
  // unblocked.
  ASSERT_EQ(manager->RollbackToOldestSnapshot(0), 0);
  EXPECT_FALSE(manager->IsUpdateBlocked(&until));
}

TEST(BackupRollback, WithoutASnapshotNothingHappens) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
  auto manager = f.Manager();
  // With no snapshot the rollback returns UPD_ERR_NO_SNAPSHOT and stores no block.
  EXPECT_EQ(manager->RollbackToOldestSnapshot(5000), UPD_ERR_NO_SNAPSHOT);
  EXPECT_FALSE(manager->IsUpdateBlockedNow());
}

TEST(BackupRollback, ACopyCutShortLeavesTheLiveModuleAsItWas) {
  BackupFixture f;
  // A 64 KiB copy against the 16 KiB file-size limit below, so restoring it cannot finish.
  const std::string big(64 * 1024, 'b');
  f.Module("em002_64.dat", 2, "scanner", 1010, big);
  auto manager = f.Manager();
  ASSERT_EQ(manager->CreateSnapshot(*f.Installed(), 10), 0);
  f.Module("em002_64.dat", 2, "scanner", 1020, "small live module");
  const std::string live = ReadFile(f.modules + "em002_64.dat");

  const int status = test::RunWithFileSizeLimit(16 * 1024, [&] {
    const int32_t rc = manager->RollbackToOldestSnapshot(0);
    // The status is 0 for the copy error, 1 for a success that should not happen and 2 for any
    // other result.
    return rc == kBackupErrCopy ? 0 : rc == 0 ? 1 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), live);
  // Besides the unchanged module, no temporary or partial file is left in the modules folder.
  EXPECT_EQ(Entries(f.modules), (std::set<std::string>{".keep", "em002_64.dat"}));
}

// A rollback that cannot restore every module of the snapshot changes
// nothing: the live modules, both snapshots and the (absent) block stay.
TEST(BackupRollback, AnyCopyThatCannotBeRestoredLeavesEverythingAsItWas) {
  enum class Fault { kCopyMissing, kCopyCutShort };
  for (const Fault fault : {Fault::kCopyMissing, Fault::kCopyCutShort}) {
    SCOPED_TRACE(fault == Fault::kCopyMissing ? "the second copy is missing"
                                              : "the second copy cannot be written in full");
    BackupFixture f;
    f.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
    f.Module("em003_64.dat", 3, "engine", 500, "engine 500");
    auto manager = f.Manager();
    ASSERT_EQ(manager->CreateSnapshot(*f.Installed(), 10), 0);
    f.Module("em002_64.dat", 2, "scanner", 1020, "scanner 1020");
    f.Module("em003_64.dat", 3, "engine", 600, "engine 600");
    f.now = 200;
    ASSERT_EQ(manager->CreateSnapshot(*f.Installed(), 10), 0);
    f.Module("em002_64.dat", 2, "scanner", 1030, "live scanner");
    f.Module("em003_64.dat", 3, "engine", 700, "live engine");

    CBackupStateArray snapshots;
    ASSERT_EQ(manager->GetSnapshots(&snapshots), 0);
    ASSERT_EQ(snapshots[0].GetTimestamp(), 100u);
    ASSERT_EQ(snapshots[0].GetModules().GetCount(), 2);
    // The module restored second, so that the first one is already done
    // when the fault strikes.
    const std::string second = f.backup + "/" + snapshots[0].GetModules()[1].file;
    if (fault == Fault::kCopyMissing) {
      ASSERT_TRUE(fs::remove(second));
    } else {
      // Replaced by 64 KiB, the copy exceeds the 16 KiB limit when it is written back.
      WriteFile(second, std::string(64 * 1024, 'c'));
    }
    // The live files, database and backup folder are captured so the rollback can be shown to
    // change none of them.
    const std::string scanner = ReadFile(f.modules + "em002_64.dat");
    const std::string engine = ReadFile(f.modules + "em003_64.dat");
    const std::string db = ReadFile(f.db);
    const std::set<std::string> copies = Entries(f.backup);

    const int status = test::RunWithFileSizeLimit(16 * 1024, [&] {
      const int32_t rc = manager->RollbackToOldestSnapshot(5000);
      return rc == kBackupErrCopy ? 0 : rc == 0 ? 1 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), scanner);
    EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"), engine);
    EXPECT_EQ(Entries(f.modules), (std::set<std::string>{".keep", "em002_64.dat", "em003_64.dat"}));
    EXPECT_EQ(ReadFile(f.db), db);
    EXPECT_EQ(Entries(f.backup), copies);
    // A fresh manager reads the disk state, so both snapshots and the missing block are shown as
    // persisted, not only held in memory.
    auto reopened = f.Manager();
    EXPECT_EQ(Timestamps(*reopened), (std::set<uint32_t>{100, 200}));
    EXPECT_FALSE(reopened->IsUpdateBlockedNow());
  }
}

TEST(BackupRollback, ASnapshotWithoutModulesIsRefusedAndBlocksNothing) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
  auto manager = f.Manager();
  // A snapshot at 50 with no modules is written and saved directly, so it is the oldest one.
  ASSERT_EQ(manager->WriteSnapshot(CBackupState(50)), 0);
  ASSERT_TRUE(manager->SaveDatabase());
  f.now = 100;
  ASSERT_EQ(manager->CreateSnapshot(*f.Installed(), 10), 0);
  f.Module("em002_64.dat", 2, "scanner", 1020, "live scanner");

  // The rollback refuses the empty oldest snapshot and does not fall back to the one at 100.
  // Nothing is deleted, blocked or restored.
  EXPECT_EQ(manager->RollbackToOldestSnapshot(5000), UPD_ERR_NO_SNAPSHOT);
  EXPECT_FALSE(manager->IsUpdateBlockedNow());
  EXPECT_EQ(Timestamps(*manager), (std::set<uint32_t>{50, 100}));
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"),
            test::ToyModule(2, 1, "scanner", "1020", 1020, "live scanner"));
}

// A snapshot is every installed module or none: a copy cut short by the
// file-size limit fails it with the write error, and nothing of it stays.
TEST(BackupSnapshots, ASnapshotThatCannotSaveEveryModuleIsNotKept) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "small scanner");
  // The small scanner fits under the 16 KiB limit; the 64 KiB engine copy does not.
  f.Module("em003_64.dat", 3, "engine", 500, std::string(64 * 1024, 'e'));
  auto manager = f.Manager();
  const std::string config = ReadFile(f.config);

  const int status = test::RunWithFileSizeLimit(16 * 1024, [&] {
    return manager->CreateSnapshot(*f.Installed(), 10) == UPD_ERR_FILE_WRITE ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // config.xml is byte for byte unchanged, so the failed snapshot did not record a last backup
  // time.
  EXPECT_EQ(ReadFile(f.config), config);
  // Not even the small module's copy stays.
  EXPECT_EQ(Entries(f.backup), std::set<std::string>{"config.xml"});
  // A fresh manager reads no snapshot back, so none was saved.
  EXPECT_EQ(SnapshotCount(*f.Manager()), 0);

  // A list without any installed module makes no snapshot either.
  CBaseKupList none;
  // An empty list fails with UPD_ERR_BASE_FILE_MISSING before anything is written.
  EXPECT_EQ(manager->CreateSnapshot(none, 10), UPD_ERR_BASE_FILE_MISSING);
  EXPECT_EQ(SnapshotCount(*manager), 0);
}

TEST(BackupGroups, RestoreMovesOnlyNewerOrUninstalledCopiesAndRemovesTheFolder) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "installed scanner");
  f.Module("em003_64.dat", 3, "engine", 2000, "installed engine");
  auto manager = f.Manager();
  auto base = f.Installed();
  ASSERT_EQ(base->GetCount(), 2);

  // The group folder holds a newer scanner (1020 over 1010), an older engine (1990 under 2000), an
  // uninstalled module and a file that is not a module.
  const std::string group = f.backup + "/release/";
  WriteFileMakingFolders(group + "em002_64.dat", test::ToyModule(2, 1, "scanner", "1020", 1020, "newer"));
  WriteFile(group + "em003_64.dat", test::ToyModule(3, 1, "engine", "1990", 1990, "older"));
  WriteFile(group + "em004_64.dat", test::ToyModule(4, 1, "extra", "5", 5, "not installed"));
  WriteFile(group + "em005_64.dat", "not a module");
  const std::string newer = ReadFile(group + "em002_64.dat");
  const std::string extra = ReadFile(group + "em004_64.dat");

  // The module interface is acquired around the restore and released afterwards.
  CModuleInterface moduleInterface = AcquireModuleInterface(&f.params);
  EXPECT_EQ(manager->RestoreGroupModules(moduleInterface, "release", *base), 0);
  ReleaseModuleInterface(&f.params, &moduleInterface);

  EXPECT_FALSE(Exists(f.backup + "/release"));
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), newer);
  // The older engine copy is not moved, so the installed 2000 stays.
  EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"),
            test::ToyModule(3, 1, "engine", "2000", 2000, "installed engine"));
  EXPECT_EQ(ReadFile(f.modules + "em004_64.dat"), extra);
  // The invalid file is neither installed nor kept, since the whole group folder is removed.
  EXPECT_FALSE(Exists(f.modules + "em005_64.dat"));
  // The uninstalled module is appended to the base list with its type and new path. The scanner's
  // record is updated to 1020 in place.
  ASSERT_EQ(base->GetCount(), 3);
  EXPECT_EQ((*base)[0].build, 1020);
  EXPECT_EQ((*base)[1].build, 2000);
  EXPECT_STREQ((*base)[2].type, "extra64");
  EXPECT_STREQ((*base)[2].file, (f.modules + "em004_64.dat").c_str());
  // Every module the restore opened through the host has been closed again.
  EXPECT_EQ(f.host.openModules, 0);
}

TEST(BackupGroups, SaveCopiesAModuleUnderItsNameAndTheCurrentGroupComesFromTheSettings) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1020, "kept for the group");
  auto manager = f.Manager();
  auto installed = f.Installed();
  // The copy keeps the live module's file name inside a folder named after the group.
  manager->SaveModuleForGroup((*installed)[0], "beta");
  EXPECT_EQ(ReadFile(f.backup + "/beta/em002_64.dat"), ReadFile(f.modules + "em002_64.dat"));

  // The store names the group; the copy is newer than the installed module.
  const std::string settings = f.root / "settings.ini";
  WriteFile(settings, "[Settings]\nUpdateServerGroup=beta\n");
  StrCopy(f.params.settingsPath, sizeof f.params.settingsPath, ("file://" + settings).c_str());
  // The live module is set back to 1010, so the saved 1020 copy is newer and must be restored.
  f.Module("em002_64.dat", 2, "scanner", 1010, "older installed");
  auto base = f.Installed();
  CModuleInterface moduleInterface = AcquireModuleInterface(&f.params);
  manager->RestoreCurrentGroupModules(&f.params, moduleInterface, *base);
  ReleaseModuleInterface(&f.params, &moduleInterface);
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"),
            test::ToyModule(2, 1, "scanner", "1020", 1020, "kept for the group"));
  EXPECT_FALSE(Exists(f.backup + "/beta"));
  EXPECT_EQ((*base)[0].build, 1020);
}

TEST(BackupGroups, GroupNamesThatLeaveOneFolderDoNothing) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "installed scanner");
  auto manager = f.Manager();
  auto base = f.Installed();
  // Each name would reach a folder that holds a newer module copy.
  const std::string newer = test::ToyModule(2, 1, "scanner", "9999", 9999, "newer");
  WriteFile(f.work + "/em002_64.dat", newer);               // ".." is the work folder
  WriteFile(f.backup + "/em002_64.dat", newer);             // "." and "" the backup folder
  WriteFileMakingFolders(f.backup + "/b/em002_64.dat", newer);  // "a/../b"
  WriteFileMakingFolders(f.backup + "/a/keep", "a");
  const std::string installed = ReadFile(f.modules + "em002_64.dat");

  CModuleInterface moduleInterface = AcquireModuleInterface(&f.params);
  for (const char* group : {"..", ".", "a/../b", "", "b/", "%2e%2e", "a\\..\\b"}) {
    SCOPED_TRACE(group);
    EXPECT_EQ(manager->RestoreGroupModules(moduleInterface, group, *base), 0);
    manager->SaveModuleForGroup((*base)[0], group);
  }
  // A null name is accepted and copies the module straight into the backup folder.
  manager->SaveModuleForGroup((*base)[0], nullptr);  // the backup folder itself
  ReleaseModuleInterface(&f.params, &moduleInterface);

  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), installed);
  EXPECT_EQ((*base)[0].build, 1010);
  EXPECT_EQ(ReadFile(f.work + "/em002_64.dat"), newer);
  EXPECT_EQ(ReadFile(f.backup + "/b/em002_64.dat"), newer);
  EXPECT_TRUE(Exists(f.backup + "/a/keep"));
  // Nothing new appeared in the work folder next to the planted copy.
  EXPECT_EQ(Entries(f.work), (std::set<std::string>{"backup", "em002_64.dat"}));
  // Only the unnamed group's copy landed, in the backup folder.
  EXPECT_EQ(ReadFile(f.backup + "/em002_64.dat"), installed);
  EXPECT_EQ(Entries(f.backup),
            (std::set<std::string>{"a", "b", "config.xml", "em002_64.dat"}));
}

TEST(BackupHostileNames, ModulesNamingPathsOutsideTheirFoldersAreSkipped) {
  BackupFixture f;
  // root/work/victim is outside the backup folder; root/x outside the modules folder.
  f.Module("em002_64.dat", 2, "scanner", 1010, "live scanner");
  f.Module("em003_64.dat", 3, "engine", 500, "live engine");
  // The engine copy is planted in place of a real one. Its BUILD 0x1F4 is 500.
  WriteFileMakingFolders(f.backup + "/em002_64-500.dat", "engine copy");
  WriteFile(f.backup + "/em001_64-1010.dat", "scanner copy");
  WriteFile(f.work + "/victim", "victim");
  WriteFile(f.db,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<BACKUP VERSION=\"2\">"
            "<SNAPSHOT TIMESTAMP=\"10\">"
            "<MODULE ID=\"2\" PLATFORM=\"1\" BUILD=\"3F2\" TYPE=\"scanner64\" FILE=\"../victim\" "
            "ORIG=\"em002_64.dat\"/>"
            "<MODULE ID=\"2\" PLATFORM=\"1\" BUILD=\"3F2\" TYPE=\"scanner64\" "
            "FILE=\"em001_64-1010.dat\" ORIG=\"../../x\"/>"
            "<MODULE ID=\"2\" PLATFORM=\"1\" BUILD=\"3F2\" TYPE=\"scanner64\" "
            "FILE=\"em001_64-1010.dat\" ORIG=\"/tmp/x\"/>"
            "<MODULE ID=\"3\" PLATFORM=\"1\" BUILD=\"1F4\" TYPE=\"engine64\" "
            "FILE=\"em002_64-500.dat\" ORIG=\"em003_64.dat\"/>"
            "</SNAPSHOT></BACKUP>\n");
  auto manager = f.Manager();

  CBackupStateArray snapshots;
  ASSERT_EQ(manager->GetSnapshots(&snapshots), 0);
  ASSERT_EQ(snapshots.GetCount(), 1);
  // Loading keeps only the engine record. Every record with an escaping path is dropped.
  ASSERT_EQ(snapshots[0].GetModules().GetCount(), 1);
  EXPECT_STREQ(snapshots[0].GetModules()[0].orig, "em003_64.dat");
  // Lookups do not follow them either: the scanner counts as not backed up.
  EXPECT_FALSE(manager->IsModuleBackedUp(2, 1010, 1, "scanner64"));
  // The type is matched without regard to case: ENGINE64 finds the engine64 record.
  EXPECT_TRUE(manager->IsModuleBackedUp(3, 500, 1, "ENGINE64"));

  // The rollback restores only the engine. The scanner keeps its live bytes, and neither outside
  // path is read or written.
  ASSERT_EQ(manager->RollbackToOldestSnapshot(0), 0);
  EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"), "engine copy");
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"),
            test::ToyModule(2, 1, "scanner", "1010", 1010, "live scanner"));
  EXPECT_FALSE(Exists(f.root / "x"));
  EXPECT_EQ(ReadFile(f.work + "/victim"), "victim");

  // A new snapshot makes its own copy of the scanner.
  f.now = 20;
  ASSERT_EQ(manager->CreateSnapshot(*f.Installed(), 10), 0);
  // The planted scanner copy under that name is overwritten with the live module's bytes.
  EXPECT_EQ(ReadFile(f.backup + "/em001_64-1010.dat"), ReadFile(f.modules + "em002_64.dat"));

  // Deleting every snapshot with its files removes the copies inside the backup folder and leaves
  // the victim alone.
  ASSERT_EQ(manager->DeleteAllSnapshots(false), 0);
  EXPECT_EQ(ReadFile(f.work + "/victim"), "victim");
  EXPECT_EQ(Entries(f.backup), (std::set<std::string>{"config.xml", "db.xml"}));
}

TEST(BackupHostileNames, OnlyModulesInsideTheModulesFolderAreBackedUp) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "live scanner");
  auto manager = f.Manager();
  auto installed = f.Installed();
  // The same module reached through a path that leaves the folder, and one elsewhere.
  auto outside = std::make_unique<CBaseKupList>();
  _COMPONENT_INFO record = (*installed)[0];
  // This path resolves into the modules folder but passes through "..", and it is still refused.
  StrCopy(record.file, sizeof record.file, (f.modules + "../modules/em002_64.dat").c_str());
  outside->Add(record);
  WriteFile(f.root / "em009_64.dat", "elsewhere");
  StrCopy(record.file, sizeof record.file, (f.root / "em009_64.dat").c_str());
  outside->Add(record);
  // Neither is copied, and a snapshot without modules is not kept.
  EXPECT_EQ(manager->CreateSnapshot(*outside, 10), UPD_ERR_BASE_FILE_MISSING);

  CBackupStateArray snapshots;
  ASSERT_EQ(manager->GetSnapshots(&snapshots), 0);
  EXPECT_EQ(snapshots.GetCount(), 0);
  // No db.xml is written for the refused snapshot.
  EXPECT_EQ(Entries(f.backup), (std::set<std::string>{"config.xml"}));
}

TEST(BackupStore, BackupFileNameNeedsASizeAndAMatchingModule) {
  BackupFixture f;
  f.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
  auto manager = f.Manager();
  ASSERT_EQ(manager->CreateSnapshot(*f.Installed(), 10), 0);
  char name[64];
  size_t size = sizeof name;
  // The type is matched without regard to case. The name is the copy's name in the backup folder.
  EXPECT_EQ(manager->GetBackupFileName(2, 1010, 1, "SCANNER64", name, &size), 0);
  EXPECT_STREQ(name, "em001_64-1010.dat");
  // A null size pointer is refused with UPD_ERR_ARGUMENT.
  EXPECT_EQ(manager->GetBackupFileName(2, 1010, 1, "scanner64", name, nullptr), UPD_ERR_ARGUMENT);
  // The size is reset to the buffer's capacity before the next lookups.
  size = sizeof name;
  // A different build or platform finds no record and returns UPD_ERR_NOT_FOUND_ON_SERVER.
  EXPECT_EQ(manager->GetBackupFileName(2, 1011, 1, "scanner64", name, &size),
            UPD_ERR_NOT_FOUND_ON_SERVER);
  EXPECT_EQ(manager->GetBackupFileName(2, 1010, 0, "scanner64", name, &size),
            UPD_ERR_NOT_FOUND_ON_SERVER);
}

// A store that lives for one call on a folder that other handles use takes
// away only the files it made there and that nobody has written since: a
// path it once wrote is not enough.
TEST(BackupStore, OnlyFilesThisStoreMadeAndNobodyRewroteSinceAreDeleted) {
  using Step = std::function<void(BackupFixture&)>;
  const Step nothing = [](BackupFixture&) {};
  // Another handle's store on the same folder writes both files.
  const Step otherWrites = [](BackupFixture& f) {
    auto other = f.Manager();
    ASSERT_TRUE(other->SaveDatabase());
    ASSERT_EQ(other->SetReenableTime(7), 0);
  };
  const Step otherWritesTwice = [&](BackupFixture& f) {
    otherWrites(f);
    otherWrites(f);
  };
  struct Case {
    const char* what;
    Step before;  // before this store is made
    Step beforeItsWrites;
    Step afterItsWrites;
    bool stay;
    // The expected re-enable time is 5 when this store wrote config.xml last and 7 when the other
    // handle did.
    uint32_t reenable;  // of the config.xml that stays: the last writer's
  };
  const Case cases[] = {
      {"nothing was there and nobody else wrote", nothing, nothing, nothing, false, 0},
      {"another store was there before", otherWrites, nothing, nothing, true, 5},
      {"another handle made them before this store wrote them", nothing, otherWrites, nothing,
       true, 5},
      {"another handle rewrote them since", nothing, nothing, otherWrites, true, 7},
      {"another handle rewrote them twice since", nothing, nothing, otherWritesTwice, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupFixture f;
    c.before(f);
    auto store = f.Manager();  // writes config.xml when there is none
    c.beforeItsWrites(f);
    ASSERT_TRUE(store->SaveDatabase());
    ASSERT_EQ(store->SetReenableTime(5), 0);
    c.afterItsWrites(f);
    // Removes only the files this store created that no one has rewritten. Whether both files stay
    // is checked per case.
    store->DeleteCreatedFiles();
    EXPECT_EQ(Exists(f.db), c.stay);
    EXPECT_EQ(Exists(f.config), c.stay);
    BACKUP_PLUGIN_SETTINGS settings{};
    // The re-enable time is checked only when the kept config is readable.
    if (c.stay && test::ReadConfig(f.config, &settings)) {
      EXPECT_EQ(settings.reenableUpdateTime, c.reenable);
    }
  }
}

}  // namespace
