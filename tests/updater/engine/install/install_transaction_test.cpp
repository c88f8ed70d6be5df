// The install transaction: staging, commit, rollback after a failed commit, refused names, the loader's folder, coverage of the wanted updates and the snapshots it drops.
#include "updater/engine/install/install_transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "tests/updater/engine/install/backup_test_support.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/updater_context.h"

namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::WriteFile;
using test::WriteFileMakingFolders;

// Lists only the names directly inside folder, without recursing. The error_code overload turns a
// missing folder into an empty set instead of an exception, so the checks on Modules/ after a
// transaction pass whether that folder is empty or gone.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A handle whose modules folder is root/modules/, two installed modules and
// new builds of them waiting in root/work/.
struct TransactionFixture {
  test::TempDir root;
  std::string modules = root / "modules/";
  std::string work = root / "work/";
  // Each transaction gets a raw pointer to this handle while the fixture keeps ownership, so every
  // transaction in a test is declared after the fixture and ends before it.
  std::unique_ptr<CUpdaterContext> handle = std::make_unique<CUpdaterContext>();

  TransactionFixture() {
    StrCopy(handle->modulesFolder(), kUpdaterPathSize, modules.c_str());
    WriteFileMakingFolders(modules + "em002_64.dat", "old scanner");
    WriteFile(modules + "em003_64.dat", "old engine");
    WriteFileMakingFolders(work + "scanner.new", "new scanner");
    WriteFile(work + "engine.new", "new engine");
  }

  // Stages the scanner first and the engine second, so Items()[0] is the scanner and Items()[1]
  // the engine in the tests below. A nonzero code from the first call is returned at once and the
  // engine is not staged. The final false asks for staging rather than placement at once.
  int32_t StageBoth(CModuleInstallTransaction& t) {
    int32_t rc = t.AddModule((work + "scanner.new").c_str(), "em002_64.dat", "scanner64", 1020, 1, false);
    if (rc != 0) return rc;
    return t.AddModule((work + "engine.new").c_str(), "em003_64.dat", "engine64", 2020, 1, false);
  }
};

// Staging moves each source out of work/ into the Modules/ subfolder with mode 0644. Commit then
// puts both in place, keeps each predecessor as a ".old" file and marks both items 0x3. Once the
// transaction ends, the .old files are gone and Modules/ is left empty.
TEST(InstallTransaction, StagedModulesAreCommittedTogetherAndTheOldFilesGoWithTheTransaction) {
  TransactionFixture f;
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(f.StageBoth(t), 0);
    // Staged only: the live modules are untouched.
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
    EXPECT_EQ(ReadFile(f.modules + "Modules/em002_64.dat"), "new scanner");
    EXPECT_EQ(test::ModeOf(f.modules + "Modules/em002_64.dat"), 0644u);
    EXPECT_EQ(test::ModeOf(f.modules + "Modules/em003_64.dat"), 0644u);
    EXPECT_FALSE(Exists(f.work + "scanner.new"));
    // No loader-type module was staged, so there is no loader folder.
    EXPECT_EQ(t.GetLoaderFolder(), nullptr);

    ASSERT_EQ(t.Commit(), 0);
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "new scanner");
    EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"), "new engine");
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat.old"), "old scanner");
    ASSERT_EQ(t.Items().size(), 2u);
    // 0x3 joins the two steps the other tests show apart: 0x1 once the predecessor is moved aside,
    // and 0x2 once the new file is in place.
    EXPECT_EQ(t.Items()[0].state, 0x3u);
    EXPECT_EQ(t.Items()[1].state, 0x3u);
  }
  EXPECT_EQ(Entries(f.modules), (std::set<std::string>{"Modules", "em002_64.dat", "em003_64.dat"}));
  EXPECT_TRUE(Entries(f.modules + "Modules").empty());
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "new scanner");
}

// Deleting the engine's staged file makes its placement fail after its predecessor was already
// moved aside. The scanner is fully swapped (0x3) and the engine only moved aside (0x1). Rollback
// undoes both: each predecessor comes back from its .old, and both states return to 0.
TEST(InstallTransaction, AFailedCommitIsRolledBackToTheVeryPreviousModules) {
  TransactionFixture f;
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(f.StageBoth(t), 0);
    fs::remove(f.modules + "Modules/em003_64.dat");

    EXPECT_EQ(t.Commit(), UPD_ERR_FILE_MOVE);
    EXPECT_EQ(t.Items()[0].state, 0x3u);
    EXPECT_EQ(t.Items()[1].state, 0x1u);
    EXPECT_EQ(t.Rollback(), 0);
    EXPECT_EQ(t.Items()[0].state, 0u);
    EXPECT_EQ(t.Items()[1].state, 0u);
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
    EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"), "old engine");
    EXPECT_FALSE(Exists(f.modules + "em002_64.dat.old"));
    EXPECT_FALSE(Exists(f.modules + "em003_64.dat.old"));
    // Rollback moves the new file back into staging rather than deleting it. The transaction's end
    // then empties the staging folder.
    EXPECT_EQ(ReadFile(f.modules + "Modules/em002_64.dat"), "new scanner");
  }
  EXPECT_EQ(Entries(f.modules), (std::set<std::string>{"Modules", "em002_64.dat", "em003_64.dat"}));
  EXPECT_TRUE(Entries(f.modules + "Modules").empty());
}

// Two packages of one run naming the same module file: the second entry is
// refused before it moves anything, so commit and rollback act on one entry
// and the original module always has its ".old" to come back from.
TEST(InstallTransaction, ASecondEntryForOneTargetIsRefusedAndTheOriginalSurvivesRollback) {
  TransactionFixture f;
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(t.AddModule((f.work + "scanner.new").c_str(), "em002_64.dat", "scanner64", 1020, 1,
                          false),
              0);
    EXPECT_EQ(t.AddModule((f.work + "engine.new").c_str(), "em002_64.dat", "engine64", 2020, 1,
                          false),
              kInstallErrBadFileName);
    EXPECT_EQ(ReadFile(f.work + "engine.new"), "new engine");
    EXPECT_EQ(ReadFile(f.modules + "Modules/em002_64.dat"), "new scanner");
    // Only the first entry was recorded, so Rollback has exactly one .old to restore em002_64.dat
    // from.
    ASSERT_EQ(t.Items().size(), 1u);

    ASSERT_EQ(t.Commit(), 0);
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "new scanner");
    ASSERT_EQ(t.Rollback(), 0);
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
  }
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
  EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"), "old engine");
  EXPECT_EQ(Entries(f.modules), (std::set<std::string>{"Modules", "em002_64.dat", "em003_64.dat"}));
}

// With no em004_64.dat to move aside, Commit only places the file (state 0x2, no .old). Rollback
// returns it to Modules/ instead of deleting it, and the transaction's end removes that staged
// copy.
TEST(InstallTransaction, AModuleWithoutPredecessorIsOnlyPlacedAndUndoTakesItBack) {
  TransactionFixture f;
  WriteFile(f.work + "extra.new", "new extra");
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(t.AddModule((f.work + "extra.new").c_str(), "em004_64.dat", "extra64", 5, 1, false), 0);
    ASSERT_EQ(t.Commit(), 0);
    EXPECT_EQ(t.Items()[0].state, 0x2u);
    EXPECT_EQ(ReadFile(f.modules + "em004_64.dat"), "new extra");
    EXPECT_EQ(t.Rollback(), 0);
    EXPECT_EQ(t.Items()[0].state, 0u);
    EXPECT_FALSE(Exists(f.modules + "em004_64.dat"));
    EXPECT_EQ(ReadFile(f.modules + "Modules/em004_64.dat"), "new extra");
  }
  EXPECT_FALSE(Exists(f.modules + "Modules/em004_64.dat"));
}

// A folder at the .old name makes moving the scanner aside fail. Commit stops before placing
// anything and before reaching the engine, so both states stay 0. Rollback has nothing to undo and
// returns 0, and the blocking folder is left as it was.
TEST(InstallTransaction, AModuleThatCannotBeMovedAsideIsNotReplaced) {
  TransactionFixture f;
  // A folder in the way of the ".old" name.
  WriteFileMakingFolders(f.modules + "em002_64.dat.old/inside", "in the way");
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(f.StageBoth(t), 0);
    EXPECT_NE(t.Commit(), 0);
    EXPECT_EQ(t.Items()[0].state, 0u);
    EXPECT_EQ(t.Items()[1].state, 0u);  // not touched
    EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
    EXPECT_EQ(t.Rollback(), 0);
  }
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
  EXPECT_EQ(ReadFile(f.modules + "em003_64.dat"), "old engine");
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat.old/inside"), "in the way");
}

// After the same half-done commit as above, a folder at em003_64.dat blocks moving the engine
// back. Rollback fails and that item keeps state 0x1. Its .old outlives the transaction, so the
// previous engine is kept, and the scanner is still restored.
TEST(InstallTransaction, APreviousModuleThatCouldNotBeMovedBackKeepsItsOldFile) {
  TransactionFixture f;
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(f.StageBoth(t), 0);
    fs::remove(f.modules + "Modules/em003_64.dat");
    EXPECT_EQ(t.Commit(), UPD_ERR_FILE_MOVE);
    // Something now stands where the engine was moved back to.
    WriteFileMakingFolders(f.modules + "em003_64.dat/inside", "in the way");
    EXPECT_NE(t.Rollback(), 0);
    EXPECT_EQ(t.Items()[1].state, 0x1u);
  }
  EXPECT_EQ(ReadFile(f.modules + "em003_64.dat.old"), "old engine");
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
  EXPECT_FALSE(Exists(f.modules + "em002_64.dat.old"));
}

// Every name that is not one plain component is refused, in both staged and immediate mode, and so
// is a null name. The source stays in work/ and no item is recorded. Not even the Modules/ staging
// folder is made, so the check runs before any change on disk.
TEST(InstallTransaction, FileNamesThatAreNotOnePlainNameAreRefusedBeforeAnyMove) {
  TransactionFixture f;
  CModuleInstallTransaction t(f.handle.get());
  for (const char* name : {"", ".", "..", "a/b", "../em002_64.dat", "a\\b", "/em002_64.dat"}) {
    for (bool now : {false, true}) {
      SCOPED_TRACE(std::string(name) + (now ? " now" : " staged"));
      EXPECT_EQ(t.AddModule((f.work + "scanner.new").c_str(), name, "scanner64", 1020, 1, now),
                kInstallErrBadFileName);
    }
  }
  EXPECT_EQ(t.AddModule((f.work + "scanner.new").c_str(), nullptr, "scanner64", 1020, 1, false),
            kInstallErrBadFileName);
  EXPECT_EQ(ReadFile(f.work + "scanner.new"), "new scanner");
  EXPECT_TRUE(t.Items().empty());
  EXPECT_EQ(Entries(f.modules), (std::set<std::string>{"em002_64.dat", "em003_64.dat"}));
  EXPECT_EQ(Entries(f.root.path()), (std::set<std::string>{"modules", "work"}));
}

// A source that does not exist fails the staging move with UPD_ERR_FILE_MOVE. No item is recorded
// and the live module is unchanged.
TEST(InstallTransaction, AFailedStagingMoveKeepsTheFileAndRecordsNothing) {
  TransactionFixture f;
  CModuleInstallTransaction t(f.handle.get());
  EXPECT_EQ(t.AddModule((f.work + "missing.new").c_str(), "em002_64.dat", "scanner64", 1, 1, false),
            UPD_ERR_FILE_MOVE);
  EXPECT_TRUE(t.Items().empty());
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), "old scanner");
}

// A staged loader reports the staging folder, without a trailing slash. One placed at once (final
// argument true) reports the modules folder itself, is written straight to its final name with
// mode 0644 and leaves no item. Both the upper-case and the lower-case type are taken as a loader
// here.
TEST(InstallTransaction, TheLoaderFolderIsWhereTheLoaderWasPut) {
  TransactionFixture f;
  WriteFile(f.work + "loader.new", "new loader");
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(t.AddModule((f.work + "loader.new").c_str(), "em001_64.dat", "LOADER64", 7, 1, false), 0);
    ASSERT_NE(t.GetLoaderFolder(), nullptr);
    EXPECT_EQ(std::string(t.GetLoaderFolder()), f.modules + "Modules");
  }
  WriteFile(f.work + "loader.new", "new loader");
  CModuleInstallTransaction t(f.handle.get());
  ASSERT_EQ(t.AddModule((f.work + "loader.new").c_str(), "em001_64.dat", "loader64", 7, 1, true), 0);
  ASSERT_NE(t.GetLoaderFolder(), nullptr);
  EXPECT_EQ(std::string(t.GetLoaderFolder()), f.root / "modules");
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), "new loader");
  EXPECT_EQ(test::ModeOf(f.modules + "em001_64.dat"), 0644u);
  EXPECT_TRUE(t.Items().empty());  // nothing to roll back
}

// Starts from a zero-initialised record, so fields not set here are 0. Platform is fixed at 1, the
// platform the tests stage with.
_COMPONENT_INFO Entry(const char* type, int32_t level, int64_t build, int32_t base, uint32_t flags) {
  _COMPONENT_INFO r{};
  StrCopy(r.type, sizeof r.type, type);
  r.category = 3;
  r.platform = 1;
  r.level = level;
  r.build = build;
  r.base = base;
  r.flags = flags;
  return r;
}

// The wanted chain of scanner64 is build 1000 at level 0 and build 1010 at level 1, based on 1000,
// so coverage needs scanner64 staged at 1010. engine64 lacks kInfoInstall and is ignored until a
// wanted continuous entry based on 2000 calls for the update list's engine64 build 2000.
TEST(InstallTransaction, CoverageAsksForTheLatestChainBuildOfEveryWantedEntry) {
  TransactionFixture f;
  auto update = std::make_unique<CUpdateList>();
  auto continuous = std::make_unique<CContinuousList>();
  update->Add(Entry("scanner64", 0, 1000, 0, kInfoInstall));
  update->Add(Entry("scanner64", 1, 1010, 1000, kInfoInstall));
  update->Add(Entry("engine64", 0, 2000, 0, 0));  // not wanted

  CModuleInstallTransaction t(f.handle.get());
  EXPECT_FALSE(t.CoversAllUpdates(*update, *continuous));  // no items at all
  ASSERT_EQ(t.AddModule((f.work + "scanner.new").c_str(), "em002_64.dat", "SCANNER64", 1000, 1, false), 0);
  EXPECT_FALSE(t.CoversAllUpdates(*update, *continuous));  // not the latest of the chain

  CModuleInstallTransaction latest(f.handle.get());
  WriteFile(f.work + "scanner.new", "new scanner");
  ASSERT_EQ(latest.AddModule((f.work + "scanner.new").c_str(), "em002_64.dat", "scanner64", 1010, 1, false), 0);
  EXPECT_TRUE(latest.CoversAllUpdates(*update, *continuous));

  // A wanted continuous entry needs the update list's chain build of its type.
  continuous->Add(Entry("engine64", 0, 2050, 2000, kInfoInstall));
  EXPECT_FALSE(latest.CoversAllUpdates(*update, *continuous));
  ASSERT_EQ(latest.AddModule((f.work + "engine.new").c_str(), "em003_64.dat", "engine64", 2000, 1, false), 0);
  EXPECT_TRUE(latest.CoversAllUpdates(*update, *continuous));
  // With both lists empty nothing is wanted, so even a transaction without items covers
  // everything.
  EXPECT_TRUE(CModuleInstallTransaction(f.handle.get()).CoversAllUpdates(CUpdateList(), CContinuousList()));
}

// ApplyInstalledBuilds writes the committed build 1020 only to the record flagged
// kInfoInstalledModule with the committed type on platform 1, and the type matches despite its
// upper case (SCANNER64). The unflagged scanner64 record, the uncommitted engine and the
// platform-2 scanner keep their builds.
TEST(InstallTransaction, CommittedBuildsReachTheInstalledModuleRecords) {
  TransactionFixture f;
  CInstalledState state;
  f.handle->installedState = &state;
  state.baseKups.Add(Entry("scanner64", 0, 900, 0, 0));  // a local Kup of the type: not a module
  state.baseKups.Add(Entry("SCANNER64", 0, 1010, 0, kInfoInstalledModule));
  state.baseKups.Add(Entry("engine64", 0, 2000, 0, kInfoInstalledModule));
  _COMPONENT_INFO other = Entry("scanner64", 0, 1010, 0, kInfoInstalledModule);
  other.platform = 2;
  state.baseKups.Add(other);
  {
    CModuleInstallTransaction t(f.handle.get());
    ASSERT_EQ(t.AddModule((f.work + "scanner.new").c_str(), "em002_64.dat", "scanner64", 1020, 1, false), 0);
    ASSERT_EQ(t.Commit(), 0);
    t.ApplyInstalledBuilds();
  }
  EXPECT_EQ(state.baseKups[0].build, 900);
  EXPECT_EQ(state.baseKups[1].build, 1020);
  EXPECT_EQ(state.baseKups[2].build, 2000);
  EXPECT_EQ(state.baseKups[3].build, 1010);
  // state is declared after f and destroyed before it, so the handle must not keep pointing at it.
  f.handle->installedState = nullptr;
}

// The snapshots hold scanner 1030 (time 100) and scanner 1010 (time 200). With scanner 1020 and
// engine 900 staged, only the first is dropped: 1030 > 1020, while 1010 and both copies of engine
// 500 are older. The drop works on staged items without a commit, and the scanner was staged under
// an upper-case file name.
TEST(InstallTransaction, SnapshotsHoldingANewerBuildOfACommittedModuleAreDroppedKeepingFiles) {
  test::BackupFixture b;
  b.Module("em002_64.dat", 2, "scanner", 1030, "scanner 1030");
  b.Module("em003_64.dat", 3, "engine", 500, "engine 500");
  auto manager = b.Manager();
  b.now = 100;
  ASSERT_EQ(manager->CreateSnapshot(*b.Installed(), 10), 0);  // holds scanner 1030
  b.Module("em002_64.dat", 2, "scanner", 1010, "scanner 1010");
  b.now = 200;
  ASSERT_EQ(manager->CreateSnapshot(*b.Installed(), 10), 0);  // holds scanner 1010

  CUpdaterContext handle;
  StrCopy(handle.modulesFolder(), kUpdaterPathSize, b.modules.c_str());
  handle.backupManager = manager.get();
  WriteFile(b.root / "scanner.new", "scanner 1020");
  WriteFile(b.root / "engine.new", "engine 900");
  {
    CModuleInstallTransaction t(&handle);
    ASSERT_EQ(t.AddModule((b.root / "scanner.new").c_str(), "EM002_64.DAT", "scanner64", 1020, 1, false), 0);
    ASSERT_EQ(t.AddModule((b.root / "engine.new").c_str(), "em003_64.dat", "engine64", 900, 1, false), 0);
    EXPECT_EQ(t.DropSnapshotsWithNewerBuilds(), 0);
  }
  CBackupStateArray snapshots;
  ASSERT_EQ(manager->GetSnapshots(&snapshots), 0);
  ASSERT_EQ(snapshots.GetCount(), 1);
  EXPECT_EQ(snapshots[0].GetTimestamp(), 200u);
  // Dropping a snapshot keeps its backed-up files, so the file for build 1030 is still in the
  // backup folder.
  EXPECT_TRUE(Exists(b.backup + "/em001_64-1030.dat"));
  handle.backupManager = nullptr;
}

}  // namespace
