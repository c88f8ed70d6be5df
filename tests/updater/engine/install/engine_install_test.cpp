// The installation step with the fake host: the loader first and the interface from its folder, every pending module committed together or none, aborts, rollback of a failed commit, immediate installation, continuous entries and the reverse bases.
#include "updater/engine/install/engine_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/updater/engine/install/backup_test_support.h"
#include "tests/updater/engine/install/build_fixture.h"
#include "updater/engine/install/backup_manager.h"

namespace {

using buildtest::BuildFixture;
using buildtest::NamesStartingWith;
using buildtest::Snapshot;
using test::Exists;
using test::ReadFile;

// Runs InstallEngineModules over the fixture's lists and installed state and returns its code. The
// raw result starts at 0 and is copied out only when `raw` is non-null, so a caller's own value is
// replaced even when the run ends early.
int32_t Install(BuildFixture& f, bool installNow = false, uint32_t* raw = nullptr) {
  uint32_t rawResult = 0;
  const int32_t rc = InstallEngineModules(&f.handle, f.lists.updateList, f.lists.continuousList, false,
                                          f.state.installed, &rawResult, installNow);
  if (raw != nullptr) *raw = rawResult;
  return rc;
}

// Every interface the host gave was handed back with the matching event.
void ExpectInterfacesHandedBack(const test::FakeHost& host) {
  // Each count of interfaces acquired, for the staging folder and the default one, must match its
  // count of releases, and nothing the host never handed out may come back.
  EXPECT_EQ(host.acquiredForFolder, host.releasedForFolder);
  EXPECT_EQ(host.acquiredDefault, host.releasedDefault);
  EXPECT_EQ(host.foreignReleases, 0);
}

bool HasEvent(const test::FakeHost& host, uint32_t event) {
  return std::find(host.events.begin(), host.events.end(), event) != host.events.end();
}

// "kalv", eight upper-case hexadecimal digits, ".kup".
bool IsReverseBaseName(const std::string& name) {
  // Sixteen characters: the four-letter prefix, eight digits and the four-character suffix, so
  // anything longer or shorter fails before the digits are checked.
  if (name.size() != 16 || name.rfind("kalv", 0) != 0 || name.substr(12) != ".kup") return false;
  // Only characters 4 to 11 are checked, and lower-case hexadecimal letters are rejected.
  return std::all_of(name.begin() + 4, name.begin() + 12,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The staging folder holds nothing (or was never made).
void ExpectNothingStaged(const BuildFixture& f) {
  // An empty prefix matches every name. A folder that does not exist makes the iterator fail into
  // an empty list, so a run that never staged passes as well.
  EXPECT_TRUE(NamesStartingWith(f.modules + "Modules", "").empty());
}

// The scan module is pending before the loader, yet the host sees exactly one folder, the staging
// folder, and exactly one interface for it. This shows the loader was staged first and the scan
// build used its interface.
TEST(EngineInstall, TheLoaderGoesFirstAndTheOthersAreBuiltWithTheInterfaceOfItsFolder) {
  BuildFixture f;
  f.Installed("em000_64.dat", "loader64", 9);
  f.Installed("em001_64.dat", "scan64", 100);
  // Level 0 is SCAN0 at build 100 and level 1 is SCAN1 at build 101 over base 100. Since build 100
  // is installed, only level 1 has to be built.
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  f.Chain("LOAD", "loader64", 10, 1, "em000_64.dat");
  // Listed before the loader, built after it.
  f.Pending("scan64");
  f.Pending("loader64");

  ASSERT_EQ(Install(f), 0);
  ASSERT_EQ(f.host.folders, std::vector<std::string>{f.modules + "Modules/"});
  EXPECT_EQ(f.host.acquiredForFolder, 1);
  EXPECT_EQ(f.host.acquiredDefault, 0);
  ExpectInterfacesHandedBack(f.host);
  EXPECT_EQ(ReadFile(f.modules + "em000_64.dat"), BuildFixture::ToyBase("loader64", 10));
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 1));
  EXPECT_EQ(test::ModeOf(f.modules + "em001_64.dat"), 0644u);
  EXPECT_FALSE(Exists(f.modules + "em000_64.dat.old"));
  EXPECT_FALSE(Exists(f.modules + "em001_64.dat.old"));
  ExpectNothingStaged(f);
  // Both pending records carry the same marks after a successful run, whichever of them was listed
  // first.
  EXPECT_EQ(f.state.installed[0].flags, 0x0Au);
  EXPECT_EQ(f.state.installed[1].flags, 0x0Au);
  // The installed-module records take the committed builds.
  EXPECT_EQ(f.state.baseKups[0].build, 10);
  // 100 plus the one increment built gives 101, the same build ToyBuilt computes for levels 1..1.
  EXPECT_EQ(f.state.baseKups[1].build, 101);
  // The loader was placed before the count: one module is left to report.
  EXPECT_EQ(f.host.progressTotals, std::vector<uint64_t>{1});
  EXPECT_EQ(f.host.progressSteps, std::vector<uint64_t>{1});
  f.ExpectNoLeftovers();
}

// With no loader among the pending types, the host's default interface is used and no folder
// interface is asked for.
TEST(EngineInstall, WithoutANewLoaderTheHostsDefaultInterfaceIsTaken) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  f.Installed("em002_64.dat", "parse64", 200);
  f.Chain("SCAN", "scan64", 100, 3, "em001_64.dat");
  f.Chain("PARSE", "parse64", 200, 2, "em002_64.dat");
  f.Pending("scan64");
  f.Pending("parse64");

  ASSERT_EQ(Install(f), 0);
  EXPECT_TRUE(f.host.folders.empty());
  EXPECT_EQ(f.host.acquiredDefault, 1);
  EXPECT_TRUE(HasEvent(f.host, UPD_EVENT_DEFAULT_RELEASE));
  ExpectInterfacesHandedBack(f.host);
  // SCAN has levels 1 and 2 above the installed build 100 and PARSE has level 1 above 200, so
  // there are three builds in all.
  EXPECT_EQ(f.host.builds.size(), 3u);
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 2));
  EXPECT_EQ(ReadFile(f.modules + "em002_64.dat"), BuildFixture::ToyBuilt("parse64", 200, "PARSE", 1, 1));
  // The total counts the two modules, and each reports one step.
  EXPECT_EQ(f.host.progressTotals, std::vector<uint64_t>{2});
  EXPECT_EQ(f.host.progressSteps, (std::vector<uint64_t>{1, 1}));
  f.ExpectNoLeftovers();
}

TEST(EngineInstall, RefusalsLeaveTheModulesFolderAsItWas) {
  struct Case {
    const char* what;
    std::function<void(BuildFixture&)> setUp;
    int32_t expected;
  };
  // Each case gets a fresh fixture with one installed scan module, a two-level chain and one
  // pending record. The case then breaks one condition, and the modules folder must be byte for
  // byte unchanged.
  const Case cases[] = {
      {"nothing pending and no loader",
       [](BuildFixture& f) { f.state.installed[0].flags = kInstalledCurrent; }, 0x5003},
      {"no interface from the host",
       [](BuildFixture& f) { f.host.offerInterface = false; }, 0x4002},
      {"a pending type without level 0; the records after it are not tried",
       [](BuildFixture& f) {
         // The scan record is removed and added again after the ghost record, which has no chain,
         // so the ghost record is tried first.
         f.state.installed.RemoveAll();
         f.Pending("ghost64");
         f.Pending("scan64");
       },
       0x1102},
      {"a level-0 entry whose download failed",
       [](BuildFixture& f) { f.lists.updateList[0].flags |= kInfoDownloadFailed; }, 0x5002},
      {"a wanted update that nothing staged covers",
       [](BuildFixture& f) { f.lists.updateList.Add(f.Kup("EXTRA0", "extra64", 5, 0, -1, "em009_64.dat")); },
       0x1106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildFixture f;
    f.Installed("em001_64.dat", "scan64", 100);
    f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
    f.Pending("scan64");
    c.setUp(f);
    const auto before = Snapshot(f.modules);

    EXPECT_EQ(Install(f), c.expected);
    EXPECT_EQ(Snapshot(f.modules), before);
    ExpectInterfacesHandedBack(f.host);
    // Only the ghost case checks that nothing was built and that the scan record, at index 1, kept
    // flags 0.
    if (c.expected == 0x1102) {
      EXPECT_TRUE(f.host.builds.empty());
      EXPECT_EQ(f.state.installed[1].flags, 0u);
    }
    f.ExpectNoLeftovers();
  }
}

// The progress text is sent once the module is staged, so the abort arrives after one build but
// before any commit.
TEST(EngineInstall, AnAbortAfterStagingCommitsNothing) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  f.Pending("scan64");
  f.host.abortOnEvent = UPD_EVENT_PROGRESS_TEXT;  // once the module is staged
  const auto before = Snapshot(f.modules);

  EXPECT_EQ(Install(f), 0x1107);
  EXPECT_EQ(f.host.builds.size(), 1u);
  EXPECT_EQ(Snapshot(f.modules), before);
  ExpectInterfacesHandedBack(f.host);
  f.ExpectNoLeftovers();
}

// The host raises the abort during the first build, even though that build succeeds. No progress
// step is reported and nothing is placed.
TEST(EngineInstall, AnAbortDuringASuccessfulBuildStepEndsTheRunAtThatStep) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  f.Installed("em002_64.dat", "parse64", 200);
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  f.Chain("PARSE", "parse64", 200, 2, "em002_64.dat");
  f.Pending("scan64");
  f.Pending("parse64");
  f.host.abortOnBuild = 1;
  const auto before = Snapshot(f.modules);

  // Starting at 99 shows that the raw result is written on an abort too: it comes back as 0.
  uint32_t raw = 99;
  EXPECT_EQ(Install(f, false, &raw), 0x1107);
  EXPECT_EQ(raw, 0u);
  EXPECT_EQ(f.host.builds.size(), 1u);
  EXPECT_TRUE(f.host.progressSteps.empty());
  EXPECT_EQ(Snapshot(f.modules), before);
  ExpectInterfacesHandedBack(f.host);
  f.ExpectNoLeftovers();
}

TEST(EngineInstall, OneModuleThatFailsToBuildKeepsEveryModuleOut) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  f.Installed("em002_64.dat", "parse64", 200);
  // A single level-0 PARSE entry needs no build, so the parse module is staged before the SCAN
  // build is tried.
  f.Chain("PARSE", "parse64", 210, 1, "em002_64.dat");  // staged without a build
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  f.Pending("parse64");
  f.Pending("scan64");
  // Every build answers 6000, so the SCAN level-1 build fails. That answer comes back as the raw
  // result, and the step is 0x1012.
  f.host.buildAnswer = 6000;
  const auto before = Snapshot(f.modules);

  uint32_t raw = 0;
  EXPECT_EQ(Install(f, false, &raw), 0x1012);
  EXPECT_EQ(raw, 6000u);
  EXPECT_EQ(Snapshot(f.modules), before);
  ExpectNothingStaged(f);
  ExpectInterfacesHandedBack(f.host);
  EXPECT_EQ(f.host.progressTotals, std::vector<uint64_t>{2});
  // Of the two counted modules, only one step is reported before the failing build.
  EXPECT_EQ(f.host.progressSteps, std::vector<uint64_t>{1});
  // The parse record keeps build 200 although its staged build was 210, because nothing was
  // committed.
  EXPECT_EQ(f.state.baseKups[1].build, 200);
  f.ExpectNoLeftovers();
}

// The run must not fail as a coverage refusal. It must fail during the commit itself, and every
// earlier move must be undone.
TEST(EngineInstall, AFailedCommitMoveIsRolledBackAndTheRecordsLoseTheirMarks) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  f.Installed("em002_64.dat", "parse64", 200);
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  f.Chain("PARSE", "parse64", 200, 2, "em002_64.dat");
  f.Pending("scan64");
  f.Pending("parse64");
  // A folder where the second module's previous file has to go aside.
  test::WriteFileMakingFolders(f.modules + "em002_64.dat.old/keep", "in the way");
  const auto before = Snapshot(f.modules);

  // The folder at em002_64.dat.old is part of the snapshot taken before the run, so rolling back
  // must also leave that obstacle exactly as it was.
  const int32_t rc = Install(f);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, 0x1106);
  EXPECT_EQ(Snapshot(f.modules), before);
  EXPECT_EQ(f.state.installed[0].flags, 0u);
  EXPECT_EQ(f.state.installed[1].flags, 0u);
  EXPECT_EQ(f.state.baseKups[0].build, 100);
  ExpectInterfacesHandedBack(f.host);
  f.ExpectNoLeftovers();
}

TEST(EngineInstall, AReinstallingRunDropsSnapshotsOfNewerBuildsAndRestoresTheGroupsKeptModules) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  f.Pending("scan64");
  // skipModuleRescan is set to 1 for this run.
  f.params.skipModuleRescan = 1;
  const std::string backup = f.root / "backup";
  // The manager's clock always returns 1000, and the run reaches the manager only through the
  // handle.
  CBackupManager manager((backup + "/db.xml").c_str(), backup.c_str(), f.modules.c_str(), [] { return 1000; });
  f.handle.backupManager = &manager;
  // A snapshot that claims a newer build of the module than the run installs.
  CBaseKupList newer;
  _COMPONENT_INFO record = f.state.baseKups[0];
  record.build = 105;
  newer.Add(record);
  // The snapshot records build 105 of scan64, above the build 101 this run installs.
  ASSERT_EQ(manager.CreateSnapshot(newer, 5), 0);
  // A module kept for the current group ("Release" without a settings store).
  test::WriteFileMakingFolders(backup + "/Release/em005_64.dat", BuildFixture::ToyBase("extra64", 5));

  ASSERT_EQ(Install(f), 0);
  CBackupStateArray snapshots;
  (void)manager.GetSnapshots(&snapshots);
  // The snapshot of the newer build is gone after the run.
  EXPECT_EQ(snapshots.GetCount(), 0);
  EXPECT_EQ(ReadFile(f.modules + "em005_64.dat"), BuildFixture::ToyBase("extra64", 5));
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 1));
  // The kept module was moved into the modules folder, and its group folder was removed along with
  // it.
  EXPECT_FALSE(Exists(backup + "/Release"));
  f.handle.backupManager = nullptr;
  ExpectInterfacesHandedBack(f.host);
  f.ExpectNoLeftovers();
}

// With installNow, the extra EXTRA0 update that would otherwise cause the 0x1106 refusal is not
// placed and does not stop the run.
TEST(EngineInstall, InstallNowPlacesEachModuleAtOnceWithoutCoverageTestOrCommit) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  // Staged, this update would be missing from the set; placed at once it is no concern.
  f.lists.updateList.Add(f.Kup("EXTRA0", "extra64", 5, 0, -1, "em009_64.dat"));
  f.Pending("scan64");

  ASSERT_EQ(Install(f, true), 0);
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 1));
  EXPECT_EQ(test::ModeOf(f.modules + "em001_64.dat"), 0644u);
  EXPECT_FALSE(Exists(f.modules + "em001_64.dat.old"));
  // No staging folder is ever created in this mode.
  EXPECT_FALSE(Exists(f.modules + "Modules"));
  EXPECT_FALSE(Exists(f.modules + "em009_64.dat"));
  EXPECT_EQ(f.state.installed[0].flags, 0x0Au);
  // No commit: the installed-module records keep their builds.
  EXPECT_EQ(f.state.baseKups[0].build, 100);
  ExpectInterfacesHandedBack(f.host);
  f.ExpectNoLeftovers();
}

// The same continuous entry is built twice, once over the SCAN0 Kup and once over the installed
// module, and both runs must give the same result.
TEST(EngineInstall, AContinuousEntryIsBuiltFromItsBaseKupOrTheInstalledModule) {
  for (const bool baseIsModule : {false, true}) {
    SCOPED_TRACE(baseIsModule ? "installed module as base" : "Kup as base");
    BuildFixture f;
    f.Installed("em001_64.dat", "scan64", 100);
    // The continuous entry replaces the chain 100..102 of the update list.
    f.Chain("SCAN", "scan64", 100, 3, "em001_64.dat");
    // Clearing kInfoInstall keeps the chain's levels from being installed, so only the continuous
    // entry drives the build.
    for (int64_t i = 0; i < f.lists.updateList.GetCount(); ++i) f.lists.updateList[i].flags &= ~kInfoInstall;
    // Level -1 with base 100 makes its payload an increment from 100 to 102 with the body of
    // CONTINUOUS_SCAN.
    _COMPONENT_INFO entry = f.Kup("CONTINUOUS_SCAN", "scan64", 102, -1, 100, "em001_64.dat");
    const std::string base = baseIsModule ? f.modules + "em001_64.dat" : f.kups + "SCAN0.kup";
    StrCopy(entry.basePath, sizeof entry.basePath, base.c_str());
    f.lists.continuousList.Add(entry);
    f.Pending("scan64", kInstalledContinuous | (baseIsModule ? kInstalledFromModuleBase : 0), 0);

    ASSERT_EQ(Install(f), 0);
    ASSERT_EQ(f.host.builds.size(), 1u);
    EXPECT_EQ(f.host.builds[0].flags, 0u);
    // The host receives the given base path only when it is the installed module. With the Kup as
    // base, the path it gets differs.
    EXPECT_EQ(f.host.builds[0].base == base, baseIsModule);
    const std::string built = test::ToyModule(7, 1, "scan64", "102", 102,
                                              BuildFixture::Body("scan64100") + BuildFixture::Body("CONTINUOUS_SCAN"));
    EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), built);
    // Only the two bits are checked, because the record also carries the continuous flags it was
    // given.
    EXPECT_EQ(f.state.installed[0].flags & 0x0Au, 0x0Au);
    ExpectInterfacesHandedBack(f.host);
    f.ExpectNoLeftovers();
  }
}

// Each reverse entry is an increment to build 90 over `reverseBase`. Only base 100 matches the
// installed module, so base 99 and the failing build both leave nothing behind.
TEST(EngineInstall, ReverseBasesAreBuiltOverTheInstalledModuleIntoTheUpdateFilesFolder) {
  struct Case {
    const char* what;
    bool rawCompanion;
    int32_t buildAnswer;
    int64_t reverseBase;
  };
  const Case cases[] = {
      {"a build with a .raw file", true, 0, 100},
      {"a build without one", false, 0, 100},
      {"a build that fails", true, 6000, 100},
      {"no installed module of its base", false, 0, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildFixture f;
    f.Installed("em001_64.dat", "scan64", 100);
    f.lists.reverseList.Add(f.Kup("REVERSE_SCAN", "scan64", 90, -1, c.reverseBase, "em001_64.dat"));
    f.host.rawCompanion = c.rawCompanion;
    f.host.buildAnswer = c.buildAnswer;
    const auto before = Snapshot(f.modules);

    // The modules folder stays unchanged even when a reverse base is built.
    EXPECT_EQ(Install(f), 0x5003);  // nothing pending: only the reverse bases are made
    EXPECT_EQ(Snapshot(f.modules), before);
    const auto made = Snapshot(f.updfiles + "base_nonkups");
    const bool built = c.buildAnswer == 0 && c.reverseBase == 100;
    if (!built) {
      EXPECT_TRUE(made.empty());
    } else {
      ASSERT_EQ(made.size(), c.rawCompanion ? 2u : 1u);
      // In the map, a name sorts before the same name with ".raw" appended, so the first entry is
      // the module itself.
      const std::string name = made.begin()->first;
      EXPECT_TRUE(IsReverseBaseName(name)) << name;
      EXPECT_EQ(made.begin()->second,
                test::ToyModule(7, 1, "scan64", "90", 90,
                                BuildFixture::Body("scan64100") + BuildFixture::Body("REVERSE_SCAN")));
      if (c.rawCompanion) {
        EXPECT_EQ(made.at(name + ".raw"), "raw of build 90");
      }
      EXPECT_EQ(f.host.builds[0].base, f.modules + "em001_64.dat");
    }
    ExpectInterfacesHandedBack(f.host);
    f.ExpectNoLeftovers();
  }
}

}  // namespace
