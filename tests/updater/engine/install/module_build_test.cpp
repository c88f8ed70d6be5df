// Module building from level chains through the fake host: which build calls are made, which module is staged, where its file name comes from, and that bad input stages nothing and leaves no temporary file.
#include "updater/engine/install/module_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixtures/file_size_limit.h"
#include "tests/updater/engine/install/build_fixture.h"
#include "updater/engine/install/install_transaction.h"
#include "updater/engine/support/module_interface.h"

namespace {

using buildtest::BuildFixture;
using test::Exists;
using test::ReadFile;

// Builds the chain of `type` into a fresh transaction with the fake host's
// default interface, staging only; `staged` receives the transaction's items.
int32_t BuildChain(BuildFixture& f, const std::string& type, std::vector<CStagedModule>* staged = nullptr,
                   uint32_t* raw = nullptr) {
  // The interface is acquired before the transaction and released only after the transaction has
  // ended. Items are copied out before Commit, which runs only on success so the test can read the
  // module at its final name. rawResult starts at 0 and is handed back whatever rc is.
  CModuleInterface moduleInterface = AcquireModuleInterface(&f.params);
  uint32_t rawResult = 0;
  int32_t rc = 0;
  {
    CModuleInstallTransaction transaction(&f.handle);
    rc = InstallModuleFromLevelChain(&transaction, &f.handle, &moduleInterface, f.work.c_str(),
                                     f.lists.updateList, false, type.c_str(), 1, &rawResult, false);
    if (staged != nullptr) *staged = transaction.Items();
    // Commit what was staged, so that the test can read it in place.
    if (rc == 0) {
      EXPECT_EQ(transaction.Commit(), 0);
    }
  }
  ReleaseModuleInterface(&f.params, &moduleInterface);
  if (raw != nullptr) *raw = rawResult;
  return rc;
}

// A lone level 0 needs no build call. It is staged unchanged (ToyBase content) with its own build
// 100 and platform 1, and the work folder ends empty.
TEST(LevelChain, ALevelZeroAloneIsHandedOverAsItIsWithoutABuildCall) {
  BuildFixture f;
  f.Chain("SCAN", "scan64", 100, 1, "em001_64.dat");
  std::vector<CStagedModule> staged;
  ASSERT_EQ(BuildChain(f, "scan64", &staged), 0);
  EXPECT_TRUE(f.host.builds.empty());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].build, 100u);
  EXPECT_EQ(staged[0].type, "scan64");
  EXPECT_EQ(staged[0].platform, 1u);
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBase("scan64", 100));
  // Nothing beside the module: no ".raw" file was asked for.
  EXPECT_TRUE(buildtest::NamesStartingWith(f.work, "").empty());
  f.ExpectNoLeftovers();
}

// Three chain levels carry builds 100, 101 and 102. Two build calls follow: the intermediate one
// has flag 0x10 and the last has 0. The staged build, 102, is the last level's, and raw starts at
// 99 to show that it gets overwritten.
TEST(LevelChain, IncrementsAreBuiltInOrderIntermediateStepsFirstAndTheLastStagedAsItsBuild) {
  BuildFixture f;
  f.Chain("SCAN", "scan64", 100, 3, "em001_64.dat");
  std::vector<CStagedModule> staged;
  uint32_t raw = 99;
  ASSERT_EQ(BuildChain(f, "scan64", &staged, &raw), 0);
  EXPECT_EQ(raw, 0u);
  ASSERT_EQ(f.host.builds.size(), 2u);
  EXPECT_EQ(f.host.builds[0].flags, 0x10u);
  EXPECT_EQ(f.host.builds[1].flags, 0u);
  // The second step starts from what the first made; every file is a
  // temporary "KUP" file of the work folder.
  EXPECT_EQ(f.host.builds[1].base, f.host.builds[0].output);
  for (const auto& call : f.host.builds) {
    for (const std::string& path : {call.base, call.increment, call.output}) {
      EXPECT_EQ(path.rfind(f.work + "/KUP.", 0), 0u) << path;
    }
  }
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].build, 102u);
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 2));
  f.ExpectNoLeftovers();
}

// The two chain levels carry builds 100 and 101. The added level 2 is based on 150, not 101, so
// the walk stops there and never reads the level 3 record after it, whose Kup is missing. One
// build call, with flag 0 because it is the last, gives 101.
TEST(LevelChain, ALevelWhoseBaseBreaksTheChainEndsItAndNothingBehindItIsRead) {
  BuildFixture f;
  f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
  // Level 2 is based on a build the chain never reaches; level 3 would fit
  // level 2, but its Kup does not even exist, so reading it would fail.
  f.lists.updateList.Add(f.Kup("SCAN2", "scan64", 102, 2, 150, ""));
  f.lists.updateList.Add(f.Record("SCAN3", "scan64", 103, 3, 102, f.kups + "missing.kup"));
  std::vector<CStagedModule> staged;
  ASSERT_EQ(BuildChain(f, "scan64", &staged), 0);
  ASSERT_EQ(f.host.builds.size(), 1u);
  EXPECT_EQ(f.host.builds[0].flags, 0u);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].build, 101u);
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 1));
  f.ExpectNoLeftovers();
}

// Ten levels carry builds 100 to 109. Level 10 fits on 109, but the walk stops after level 9, so
// there are nine build calls and the staged build is 109.
TEST(LevelChain, TheWalkEndsAtLevelNine) {
  BuildFixture f;
  f.Chain("SCAN", "scan64", 100, 10, "em001_64.dat");
  // A level 10 that fits, without a Kup: looking at it would fail the build.
  f.lists.updateList.Add(f.Record("SCAN10", "scan64", 110, 10, 109, f.kups + "missing.kup"));
  std::vector<CStagedModule> staged;
  ASSERT_EQ(BuildChain(f, "scan64", &staged), 0);
  EXPECT_EQ(f.host.builds.size(), 9u);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].build, 109u);
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 9));
  f.ExpectNoLeftovers();
}

// Level 0 has base -1, and levels 1 and 2 are based on 100 and 101, so all three chain. The staged
// file name is the first non-empty one going up from level 0.
TEST(LevelChain, TheFileNameIsTheFirstOneOfTheChainLevelZeroFirst) {
  struct Case {
    const char* names[3];  // "filename" of levels 0, 1, 2 ("" = none)
    const char* expected;
  };
  const Case cases[] = {
      {{"zero.dat", "one.dat", "two.dat"}, "zero.dat"},
      {{"", "one.dat", "two.dat"}, "one.dat"},
      {{"", "", "two.dat"}, "two.dat"},
  };
  for (const Case& c : cases) {
    BuildFixture f;
    for (int level = 0; level < 3; ++level) {
      f.lists.updateList.Add(f.Kup("SCAN" + std::to_string(level), "scan64", 100 + level, level,
                                   level == 0 ? -1 : 99 + level, c.names[level]));
    }
    std::vector<CStagedModule> staged;
    ASSERT_EQ(BuildChain(f, "scan64", &staged), 0) << c.expected;
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].fileName, c.expected);
    EXPECT_EQ(ReadFile(f.modules + c.expected), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 2));
    f.ExpectNoLeftovers();
  }
}

// An installed-module record flagged for install stands in as level 0. Its build 100 is what level
// 1 is based on, so two builds reach 102. The commit inside BuildChain replaces the module, and
// its .old is gone once the transaction ends.
TEST(LevelChain, TheInstalledModuleAsLevelZeroIsCopiedAndItsBuildStartsTheChain) {
  BuildFixture f;
  f.Installed("em001_64.dat", "scan64", 100);
  _COMPONENT_INFO installed = f.state.baseKups[0];
  installed.flags = kInfoInstall | kInfoInstalledModule;
  installed.level = 0;
  f.lists.updateList.Add(installed);
  f.lists.updateList.Add(f.Kup("SCAN1", "scan64", 101, 1, 100, "em001_64.dat"));
  f.lists.updateList.Add(f.Kup("SCAN2", "scan64", 102, 2, 101, ""));
  std::vector<CStagedModule> staged;
  ASSERT_EQ(BuildChain(f, "scan64", &staged), 0);
  ASSERT_EQ(f.host.builds.size(), 2u);
  // The first build reads a copy, never the live module itself.
  EXPECT_NE(f.host.builds[0].base, f.modules + "em001_64.dat");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].build, 102u);
  EXPECT_EQ(ReadFile(f.modules + "em001_64.dat"), BuildFixture::ToyBuilt("scan64", 100, "SCAN", 1, 2));
  EXPECT_FALSE(Exists(f.modules + "em001_64.dat.old"));  // gone with the transaction
  f.ExpectNoLeftovers();
}

// The 64 KiB module is larger than the 4096-byte file-size limit the lambda runs under, so copying
// it is cut short. BuildChain must then return 0x101A with nothing staged and no build call. The
// lambda returns 1 or 2 to show which check failed, and the modules folder must still match its
// earlier snapshot.
TEST(LevelChain, AnInstalledModuleCopyCutShortStagesNothing) {
  BuildFixture f;
  // A module larger than the file-size limit of the child below.
  test::WriteFile(f.modules + "em001_64.dat",
                  test::ToyModule(7, 1, "scan64", "100", 100, std::string(64 * 1024, 'm')));
  _COMPONENT_INFO installed = f.Record("scan64", "scan64", 100, 0, -1, f.modules + "em001_64.dat");
  installed.flags = kInfoInstall | kInfoInstalledModule;
  f.lists.updateList.Add(installed);
  f.lists.updateList.Add(f.Kup("SCAN1", "scan64", 101, 1, 100, "em001_64.dat"));
  const auto before = buildtest::Snapshot(f.modules);

  const int status = test::RunWithFileSizeLimit(4096, [&] {
    std::vector<CStagedModule> staged;
    const int32_t rc = BuildChain(f, "scan64", &staged);
    if (rc != 0x101A) return 1;
    if (!staged.empty() || !f.host.builds.empty()) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(buildtest::Snapshot(f.modules), before);
  f.ExpectNoLeftovers();
}

// Each case breaks one thing. A Kup changed after signing gives 0x1101, and a missing, escaping or
// absolute file name gives 0x1012. In every case the installed module and the rest of the modules
// folder stay as they were, nothing is staged and no file appears outside.
TEST(LevelChain, BadPackagesAndBadFileNamesStageNothingAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    int32_t expected;
    bool flipLevelOne;       // one payload byte of level 1's Kup changed after signing
    const char* fileNames[2];  // "filename" of levels 0 and 1
  };
  const Case cases[] = {
      {"a flipped payload byte", 0x1101, true, {"em001_64.dat", ""}},
      {"no file name in any Kup", 0x1012, false, {"", ""}},
      {"a file name leaving the modules folder", 0x1012, false, {"../x", ""}},
      {"an absolute file name", 0x1012, false, {"", "/tmp/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildFixture f;
    f.Installed("em001_64.dat", "scan64", 90);
    f.lists.updateList.Add(f.Kup("SCAN0", "scan64", 100, 0, -1, c.fileNames[0]));
    kit::SignOptions signing;
    signing.flipContentByte = c.flipLevelOne;
    f.lists.updateList.Add(f.Kup("SCAN1", "scan64", 101, 1, 100, c.fileNames[1], signing));
    const auto before = buildtest::Snapshot(f.modules);
    std::vector<CStagedModule> staged;
    EXPECT_EQ(BuildChain(f, "scan64", &staged), c.expected);
    EXPECT_TRUE(staged.empty());
    EXPECT_EQ(buildtest::Snapshot(f.modules), before);
    EXPECT_FALSE(Exists(f.root / "x"));
    f.ExpectNoLeftovers();
  }
}

// A level 0 without kInfoInstall, or a level whose download failed, gives 0x5002, and a removed
// level 0 gives 0x1102. Each is refused before any build call or module file.
TEST(LevelChain, MissingOrUnavailableLevelsAreRefusedBeforeAnyFileIsMade) {
  struct Case {
    const char* what;
    uint32_t levelZeroFlags;
    uint32_t levelOneFlags;
    int32_t expected;
  };
  const Case cases[] = {
      {"level 0 not wanted", kInfoWanted, kInfoWanted | kInfoInstall, 0x5002},
      {"level 0 download failed", kInfoInstall | kInfoDownloadFailed, kInfoInstall, 0x5002},
      {"level 1 download failed", kInfoInstall, kInfoInstall | kInfoDownloadFailed, 0x5002},
      {"no level 0 at all", kInfoInstall | kInfoRemoved, kInfoInstall, 0x1102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildFixture f;
    f.Chain("SCAN", "scan64", 100, 2, "em001_64.dat");
    f.lists.updateList[0].flags = c.levelZeroFlags;
    f.lists.updateList[1].flags = c.levelOneFlags;
    std::vector<CStagedModule> staged;
    EXPECT_EQ(BuildChain(f, "scan64", &staged), c.expected);
    EXPECT_TRUE(staged.empty());
    EXPECT_TRUE(f.host.builds.empty());
    EXPECT_FALSE(Exists(f.modules + "em001_64.dat"));
    f.ExpectNoLeftovers();
  }
}

// With a null interface, a chain that needs a build fails with 0x3001 and sets raw to 7015. The
// host's dispatch is never called and nothing is staged.
TEST(LevelChain, ALoaderChainThatNeedsABuildHasNoInterfaceToBuildWith) {
  BuildFixture f;
  f.Chain("LOAD", "loader64", 10, 2, "em000_64.dat");
  uint32_t raw = 0;
  {
    CModuleInstallTransaction transaction(&f.handle);
    EXPECT_EQ(InstallModuleFromLevelChain(&transaction, &f.handle, nullptr, f.work.c_str(),
                                          f.lists.updateList, false, "loader64", 1, &raw, false),
              0x3001);
    EXPECT_TRUE(transaction.Items().empty());
  }
  EXPECT_EQ(raw, 7015u);
  EXPECT_EQ(f.host.dispatchCalls, 0);
  f.ExpectNoLeftovers();
}

// BuildModuleStep maps the host's answer: 0 gives 0 unless an abort arrives during the call, which
// gives 0x1107. 6000 gives 0x1012 with or without an abort, and 7004 gives 0x1013. raw always
// receives the answer unchanged, and the single build call carries flag 0x10.
TEST(BuildStep, TheHostsStatusIsMappedAndAnAbortDuringASuccessfulStepWins) {
  struct Case {
    int32_t answer;
    bool abortDuringCall;
    int32_t expected;
  };
  const Case cases[] = {
      {0, false, 0},
      {0, true, 0x1107},
      {6000, false, 0x1012},
      {6000, true, 0x1012},
      {7004, false, 0x1013},
  };
  for (const Case& c : cases) {
    BuildFixture f;
    test::WriteFile(f.work + "/base", BuildFixture::ToyBase("scan64", 1));
    test::WriteFile(f.work + "/increment", test::ToyIncrement(1, 2, "+"));
    f.host.buildAnswer = c.answer;
    f.host.abortOnBuild = c.abortDuringCall ? 1 : 0;
    CModuleInterface moduleInterface = AcquireModuleInterface(&f.params);
    uint32_t raw = 12345;
    EXPECT_EQ(BuildModuleStep(&f.handle, &moduleInterface, (f.work + "/base").c_str(),
                              (f.work + "/increment").c_str(), (f.work + "/out").c_str(), false, &raw),
              c.expected);
    EXPECT_EQ(raw, static_cast<uint32_t>(c.answer));
    ASSERT_EQ(f.host.builds.size(), 1u);
    EXPECT_EQ(f.host.builds[0].flags, 0x10u);
    ReleaseModuleInterface(&f.params, &moduleInterface);
  }
}

}  // namespace
