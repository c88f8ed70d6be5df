// Tests of the channel lists: the list readers, the installed list, the local scans, the matching steps, the throttles and the newest-engine test.
#include "updater/engine/lists/channel_lists.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/updater_context.h"

namespace {

// An update list written for one test and dropped from the INI cache after it.
class ListFile {
 public:
  // Drives the channel list types against update lists written into temporary folders. Section and
  // Engine compose the INI text, and Record and Groups build records and group lists by hand. Each
  // test feeds one step of the flow: reading channel sections, admitting installed types by group
  // and platform, loading offered chains, pairing preliminary and continuous records with local
  // ones, reconciling with local kup files, scanning update folders, the probability throttles and
  // the newest-engine check. Each asserts the indexes, counts and flags that result.
  explicit ListFile(const std::string& text) { test::WriteFile(path_, text); }
  ~ListFile() { IniCacheDrop(path_.c_str()); }
  const char* path() const { return path_.c_str(); }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::string path_ = dir_ / "upd.ver";
};

// Builds one section with CRLF line ends; keys holds its body without the trailing line end.
std::string Section(const std::string& name, const std::string& keys) {
  return "[" + name + "]\r\n" + keys + "\r\n";
}

// An engine section body with build 100 at level 0; group is written as given, so an empty string
// yields an empty group key.
std::string Engine(const std::string& type, const std::string& group, const std::string& platform = "x64") {
  return "category=engine\r\nplatform=" + platform + "\r\ntype=" + type + "\r\ngroup=" + group +
         "\r\nbuild=100\r\nlevel=0";
}

// Builds an engine record by hand with platform 1, the number x64 sections read to; level, base,
// build, size and flags are stored as given.
std::unique_ptr<_COMPONENT_INFO> Record(const char* name, const char* type, int32_t level, int32_t base,
                                        int64_t build, int32_t size = 10, uint32_t flags = 0) {
  auto r = std::make_unique<_COMPONENT_INFO>();
  StrCopy(r->name, sizeof r->name, name);
  StrCopy(r->type, sizeof r->type, type);
  r->category = kCategoryEngine;
  r->platform = 1;
  r->level = level;
  r->base = base;
  r->build = build;
  r->size = size;
  r->flags = flags;
  return r;
}

// Returns a group list filled from comma-separated names, which the tests dereference inline.
std::unique_ptr<CGroupList> Groups(const char* names) {
  auto groups = std::make_unique<CGroupList>();
  groups->AddFromCommaList(names);
  return groups;
}

TEST(CInstalledList, AdmitsTheFirstSectionOfATypeInAnAllowedGroup) {
  ListFile list(Section("SCAN_BETA", Engine("scan64", "beta")) +
                Section("SCAN_ALPHA", Engine("scan64", "alpha")) +
                Section("SCAN_GAMMA", Engine("SCAN64", "gamma")) +
                Section("PARSER", Engine("parser64", "x,gamma")) +
                Section("PARSER_X86", Engine("parser64", "gamma", "x86")) +
                Section("CONTINUOUS_LOADER", Engine("loader64", "alpha")) +
                Section("NOTYPE", Engine("", "alpha")) +
                Section("COMPONENT_X", "category=component\r\nplatform=winnt64\r\ntype=tool\r\ngroup=alpha"));
  CBaseKupList bases;
  // The one installed base; its build 90 should reach the scan64 entry as installedBuild.
  bases.Add(*Record("installed", "scan64", 0, -1, 90, 10, kInfoInstalledModule));

  // The only engine section of a type in a group that is not allowed.
  {
    CInstalledList installed;
    // Neither delta nor an empty group list names a group that any engine section uses, so nothing
    // is admitted.
    EXPECT_EQ(installed.LoadForCurrentPlatform(list.path(), *Groups("delta"), bases), 0);
    EXPECT_EQ(installed.LoadForCurrentPlatform(list.path(), CGroupList(), bases), 0);
  }

  CInstalledList installed;
  // For alpha,gamma, SCAN_BETA is skipped and SCAN_ALPHA admits scan64, while the later SCAN64
  // section adds no second entry. PARSER is admitted through gamma in x,gamma. The x86 section,
  // the CONTINUOUS_ section, the empty type and the component section add none, which leaves two.
  ASSERT_EQ(installed.LoadForCurrentPlatform(list.path(), *Groups("alpha,gamma"), bases), 2);
  EXPECT_STREQ(installed[0].type, "scan64");
  // installedBuild comes from the base record of the same type; parser64 has no base record and
  // gets 0.
  EXPECT_EQ(installed[0].installedBuild, 90);
  EXPECT_EQ(installed[0].category, 3u);
  EXPECT_EQ(installed[0].platform, 1u);
  EXPECT_EQ(installed[0].flags, 0u);
  EXPECT_STREQ(installed[1].type, "parser64");
  EXPECT_EQ(installed[1].installedBuild, 0);

  // Two platforms asked for: the x86 section joins.
  CInstalledList both;
  // Both platforms are asked for with only gamma allowed, so SCAN_GAMMA, PARSER and PARSER_X86
  // give three entries. The x86 entry is the third, found under platform 0.
  const int32_t platforms[] = {0, 1};
  EXPECT_EQ(both.LoadFromVerFile(list.path(), *Groups("gamma"), bases, platforms, 2), 3);
  EXPECT_EQ(both.FindByTypeAndPlatform("parser64", 0), 2);
}

TEST(CUpdateList, LoadForInstalledReadsOfferedTypesOrMarksThemCurrent) {
  ListFile list(Section("SCAN0", Engine("scan64", "alpha")) +
                Section("SCAN1", "category=engine\r\nplatform=x64\r\ntype=scan64\r\nbuild=110\r\nlevel=1\r\nbase=100") +
                Section("OTHER", Engine("other64", "alpha")) +
                Section("CONTINUOUS_SCAN", Engine("scan64", "alpha")));
  CInstalledList installed;
  // Loading with beta admits nothing, so the entry added next is the only installed type.
  ASSERT_EQ(installed.LoadForCurrentPlatform(list.path(), *Groups("beta"), CBaseKupList()), 0);
  _INSTALLED_COMPONENT_INFO scan{};
  // Typed in capitals, yet the offered scan64 sections still match it below.
  StrCopy(scan.type, sizeof scan.type, "SCAN64");
  scan.category = 3;
  scan.platform = 1;
  installed.Add(scan);

  UPDATER_PARAMS params{};
  CUpdaterContext handle;
  handle.params = &params;
  CUpdateList updates;
  // Only scan64 is installed, so SCAN0 and SCAN1 are read while OTHER and the CONTINUOUS_ section
  // are not.
  ASSERT_EQ(updates.LoadForInstalled(&handle, list.path(), &installed), 2);
  EXPECT_STREQ(updates[0].name, "SCAN0");
  EXPECT_STREQ(updates[1].name, "SCAN1");
  // Both 0x900 bits are set on the incremental record, while the installed entry's flags stay 0.
  EXPECT_EQ(updates[1].flags & 0x900u, 0x900u);
  EXPECT_EQ(installed[0].flags, 0u);

  // No engine module for this run: nothing read, every type current.
  params.flags = 0x40;
  CUpdateList none;
  EXPECT_EQ(none.LoadForInstalled(&handle, list.path(), &installed), 0);
  EXPECT_EQ(none.GetCount(), 0);
  EXPECT_EQ(installed[0].flags, uint32_t{kInstalledCurrent});
}

TEST(ListReaders, StoreSlotWiseOrAppendByChannelAndCategory) {
  ListFile list(Section("CONTINUOUS_A", "category=engine\r\nplatform=x64\r\ntype=a64\r\nbuild=5\r\nbase=1") +
                Section("continuous_B", "category=engine\r\nplatform=x64\r\ntype=b64\r\nbuild=6\r\nbase=1") +
                Section("CONTINUOUS_DLL", "category=dll\r\nplatform=x64\r\ntype=d64\r\nbuild=7\r\nbase=1") +
                Section("CONTINUOUS_BAD", "category=engine\r\nplatform=sparc\r\ntype=x\r\nbuild=7") +
                Section("REVERSE_A", "category=engine\r\nplatform=x64\r\ntype=a64\r\nbuild=4\r\nbase=5") +
                Section("PRELIMINARY_A", "category=engine\r\nplatform=x64\r\ntype=a64\r\nbuild=9\r\nlevel=0") +
                Section("DLL1", "category=dll\r\nplatform=x64\r\ntype=d64\r\nbuild=7\r\nlevel=0") +
                Section("DLL1B", "name=DLL1\r\ncategory=dll\r\nplatform=x64\r\ntype=d64\r\nbuild=8\r\nlevel=0") +
                Section("ENGINE", "category=engine\r\nplatform=x64\r\ntype=a64\r\nbuild=3\r\nlevel=0"));

  CContinuousList continuous;
  // Three old records fill slots 0 to 2 before the read.
  for (const char* name : {"old0", "old1", "old2"}) continuous.Add(*Record(name, "z", 0, 0, 1));
  // CONTINUOUS_A and continuous_B overwrite slots 0 and 1 in order, matching the prefix in any
  // letter case. CONTINUOUS_DLL has another category and CONTINUOUS_BAD names an unknown platform.
  // So 2 are read and old2 survives in slot 2.
  EXPECT_EQ(continuous.LoadFromVerFile(list.path()), 2);
  ASSERT_EQ(continuous.GetCount(), 3);
  EXPECT_STREQ(continuous[0].name, "CONTINUOUS_A");
  EXPECT_STREQ(continuous[1].name, "continuous_B");
  EXPECT_STREQ(continuous[2].name, "old2");
  EXPECT_EQ(continuous[1].channel, uint32_t{kChannelContinuous});

  CContinuousList dlls;
  // Reading by category takes the dll section of the same prefix into a fresh list.
  EXPECT_EQ(dlls.LoadCategoryFromVerFile(list.path(), kCategoryDll), 1);
  EXPECT_STREQ(dlls[0].name, "CONTINUOUS_DLL");
  CReverseList reverse;
  EXPECT_EQ(reverse.LoadFromVerFile(list.path()), 1);
  CPreliminaryList preliminary;
  EXPECT_EQ(preliminary.LoadFromVerFile(list.path()), 1);

  // The update list merges sections of one name and reads only its category.
  CUpdateList updates;
  // DLL1B is renamed DLL1 by its name key and merges with DLL1; build 7 shows the first section's
  // value is kept.
  EXPECT_EQ(updates.LoadCategoryFromVerFile(list.path(), kCategoryDll), 1);
  EXPECT_EQ(updates[0].build, 7);
  EXPECT_EQ(updates.LoadCategoryFromVerFile(list.path(), kCategoryEngine), 2);
  CUpdateList components;
  EXPECT_EQ(components.LoadCategoryFromVerFile(list.path(), kCategoryComponent), 0);

  // A list that cannot be loaded reads as empty.
  CReverseList missing;
  EXPECT_EQ(missing.LoadFromVerFile((list.dir() / "missing.ver").c_str()), 0);
}

TEST(ThrottleAllows, ChanceShrinksWithTheHoursSinceTheLastAttempt) {
  // A fixed now keeps every time in the cases relative; the deadline lies 100000 seconds ahead.
  const int64_t now = 1'800'000'000;
  const std::string future = std::to_string(now + 100000);
  ListFile list(Section("SETUP", "UpdateProb=10\r\nUpdateMaxDelay=" + future) +
                Section("ZERO", "UpdateProb=0\r\nUpdateMaxDelay=" + future) +
                Section("NOPROB", "UpdateMaxDelay=" + future) +
                Section("PAST", "UpdateProb=10\r\nUpdateMaxDelay=" + std::to_string(now - 1)) +
                Section("NODELAY", "UpdateProb=10"));
  auto one = []() { return 1; };
  auto two = []() { return 2; };
  auto ten = []() { return 10; };
  struct Case {
    const char* what;
    const char* section;
    int64_t last;
    ThrottleRandom random;
    bool expected;
  };
  // By the labels, a chance of 10 falls to 2 after five hours and to 0 after twenty. It stays 10
  // when under an hour has passed, when no attempt is known and when the attempt lies ahead. A
  // draw equal to the chance allows the update and a smaller draw does not. A chance of 0 or none,
  // and a deadline that has passed or is missing, allow it at once.
  const Case cases[] = {
      {"no chance: now", "ZERO", -1, one, true},
      {"chance missing: now", "NOPROB", -1, one, true},
      {"10 after 5 h is 2: a draw of 2 hits", "SETUP", now - 5 * 3600, two, true},
      {"10 after 5 h is 2: a draw of 1 misses", "SETUP", now - 5 * 3600, one, false},
      {"10 never tried stays 10", "SETUP", -1, two, false},
      {"10 never tried: a draw of 10 hits", "SETUP", -1, ten, true},
      {"10 with the last attempt ahead stays 10", "SETUP", now + 7200, two, false},
      {"10 after half an hour stays 10", "SETUP", now - 1800, two, false},
      {"10 after 20 h is 0: now", "SETUP", now - 20 * 3600, one, true},
      {"deadline passed: now", "PAST", -1, one, true},
      {"no deadline: now", "NODELAY", -1, one, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrottleAllows(list.path(), c.section, c.last, now, c.random), c.expected) << c.what;
  }
  // The preliminary throttle reads its own section.
  EXPECT_TRUE(ShouldUpdatePreliminaryNow(list.path(), -1));
  // A list that cannot be read lets the update go ahead at once.
  EXPECT_TRUE(ShouldUpdateNow((list.dir() / "missing.ver").c_str(), -1));
}

TEST(CPreliminaryList, WantsWhatNoLocalBaseOfALowerBuildHolds) {
  CLocalList local;
  // Local records pair with preliminary ones by the name after PRELIMINARY_, not by type, since
  // every preliminary record below has type t64.
  local.Add(*Record("LOWER", "a64", 1, 100, 200));
  local.Add(*Record("LOWER", "a64", 0, -1, 400));
  local.Add(*Record("EQUAL", "b64", 0, -1, 500));
  local.Add(*Record("LEVEL1", "c64", 1, 100, 100));
  local.Add(*Record("REMOVED", "d64", 0, -1, 1, 10, kInfoRemoved));

  CPreliminaryList preliminary;
  for (const char* name : {"PRELIMINARY_LOWER", "PRELIMINARY_EQUAL", "PRELIMINARY_LEVEL1", "PRELIMINARY_MISSING",
                           "PRELIMINARY_REMOVED"}) {
    // Every preliminary record offers build 500, so a local level-0 build below 500 leaves it
    // wanted, and 500 itself does not.
    preliminary.Add(*Record(name, "t64", 0, -1, 500));
  }
  preliminary.MarkMissing(local);
  EXPECT_EQ(preliminary[0].flags, uint32_t{kInfoWanted}) << "a lower level-0 build after a level-1 hit";
  EXPECT_EQ(preliminary[1].flags, 0u) << "an equal build";
  EXPECT_EQ(preliminary[2].flags, 0u) << "only a level-1 counterpart";
  EXPECT_EQ(preliminary[3].flags, uint32_t{kInfoWanted}) << "no counterpart";
  EXPECT_EQ(preliminary[4].flags, uint32_t{kInfoWanted}) << "only a removed counterpart";
}

TEST(CContinuousList, SelectsTheSmallestGivenSizeFromAHeldBase) {
  CUpdateList updates;
  // The offered chain is base SCAN0 (build 100, size 1000), then SCAN1 from 100 to 110 (size 50),
  // both with the 0x900 bits set.
  updates.Add(*Record("SCAN0", "scan64", 0, -1, 100, 1000, 0x900));
  updates.Add(*Record("SCAN1", "scan64", 1, 100, 110, 50, 0x900));
  CBaseKupList bases;
  // The installed base holds build 100, the start that every candidate below names except UNHELD.
  bases.Add(*Record("installed", "scan64", 0, -1, 100, 10, kInfoInstalledModule));
  StrCopy(bases[0].file, sizeof bases[0].file, "/modules/em001.dat");
  CLocalList local;

  // Only a continuous record whose size is not given: none is chosen.
  {
    CContinuousList continuous;
    // A size of -1 gives no size; such a record alone selects nothing and leaves every flag as it
    // was.
    continuous.Add(*Record("CONTINUOUS_UNKNOWN", "scan64", -1, 100, 110, -1));
    CInstalledList installed;
    _INSTALLED_COMPONENT_INFO scan{};
    StrCopy(scan.type, sizeof scan.type, "scan64");
    scan.category = 3;
    scan.platform = 1;
    installed.Add(scan);
    continuous.SelectForInstalled(&updates, bases, local, &installed);
    EXPECT_EQ(installed[0].flags, 0u);
    EXPECT_EQ(updates[0].flags, 0x900u);
    EXPECT_EQ(continuous[0].flags, 0u);
  }

  CContinuousList continuous;
  continuous.Add(*Record("CONTINUOUS_UNKNOWN", "scan64", -1, 100, 110, -1));
  continuous.Add(*Record("CONTINUOUS_BIG", "scan64", -1, 100, 110, 900));
  continuous.Add(*Record("CONTINUOUS_SMALL", "scan64", -1, 100, 110, 300));
  // UNHELD starts from base 90, which no base record holds, and SHORT stops at build 105, below
  // the 110 the chain reaches. Both are passed over despite their size of 5.
  continuous.Add(*Record("CONTINUOUS_UNHELD", "scan64", -1, 90, 110, 5));
  continuous.Add(*Record("CONTINUOUS_SHORT", "scan64", -1, 100, 105, 5));
  // A local copy with the same name, base, build and size as CONTINUOUS_SMALL.
  local.Add(*Record("CONTINUOUS_SMALL", "scan64", -1, 100, 110, 300, 0x201));
  StrCopy(local[0].file, sizeof local[0].file, "/updfiles/continuous/kalv1.kup");
  CInstalledList installed;
  _INSTALLED_COMPONENT_INFO scan{};
  StrCopy(scan.type, sizeof scan.type, "scan64");
  scan.category = 3;
  scan.platform = 1;
  installed.Add(scan);

  // Among the sized records that start from the held base 100 and reach 110, SMALL at 300 beats
  // BIG at 900, so index 2 is chosen. Both 0x900 bits are cleared on the offered chain, and the
  // base path points at the installed module file.
  continuous.SelectForInstalled(&updates, bases, local, &installed);
  EXPECT_EQ(installed[0].continuousIndex, 2u);
  EXPECT_EQ(installed[0].flags, uint32_t{kInstalledContinuous | kInstalledFromModuleBase});
  EXPECT_EQ(updates[0].flags & 0x900u, 0u);
  EXPECT_EQ(updates[1].flags & 0x900u, 0u);
  EXPECT_STREQ(continuous[2].basePath, "/modules/em001.dat");
  EXPECT_EQ(continuous[2].flags, 0xA00u) << "taken from the local copy";
  EXPECT_STREQ(continuous[2].file, "/updfiles/continuous/kalv1.kup");
  EXPECT_EQ(continuous[1].flags, 0u);
}

TEST(CUpdateList, ReconcileTakesLocalFilesOfTheChain) {
  auto offered = [] {
    auto list = std::make_unique<CUpdateList>();
    list->Add(*Record("SCAN0", "scan64", 0, -1, 100, 10, 0x900));
    list->Add(*Record("SCAN1", "scan64", 1, 100, 110, 20, 0x900));
    StrCopy((*list)[0].file, sizeof (*list)[0].file, "http://h/scan0.kup");
    StrCopy((*list)[1].file, sizeof (*list)[1].file, "http://h/scan1.kup");
    return list;
  };
  // Local records are named kalvA and kalvB, unlike the offered SCAN0 and SCAN1, so pairing is not
  // by name; the third case shows the size must also agree.
  auto localRecord = [](const char* name, int32_t level, int32_t base, int64_t build, int32_t size, const char* file) {
    auto r = Record(name, "scan64", level, base, build, size, 0x201);
    StrCopy(r->file, sizeof r->file, file);
    return r;
  };

  // The local chain reaches as far: both records come from local files.
  {
    auto updates = offered();
    CLocalList local;
    local.Add(*localRecord("kalvA", 0, -1, 100, 10, "/u/a.kup"));
    local.Add(*localRecord("kalvB", 1, 100, 110, 20, "/u/b.kup"));
    updates->ReconcileWithLocal(&local);
    EXPECT_STREQ((*updates)[0].file, "/u/a.kup");
    EXPECT_STREQ((*updates)[1].file, "/u/b.kup");
    // The offered record keeps its own name while taking the local file.
    EXPECT_STREQ((*updates)[1].name, "SCAN1");
    EXPECT_EQ((*updates)[0].flags, 0xA01u) << "local, still to install, no longer to fetch";
    EXPECT_EQ(updates->FindNextToDownload(false), -1);
  }
  // Only the base is local: the incremental is still fetched.
  {
    auto updates = offered();
    CLocalList local;
    local.Add(*localRecord("kalvA", 0, -1, 100, 10, "/u/a.kup"));
    updates->ReconcileWithLocal(&local);
    EXPECT_STREQ((*updates)[0].file, "/u/a.kup");
    EXPECT_STREQ((*updates)[1].file, "http://h/scan1.kup");
    // Index 1, the incremental SCAN1, is the first record still to download.
    EXPECT_EQ(updates->FindNextToDownload(false), 1);
  }
  // A local base of the same build with another size is not taken.
  {
    auto updates = offered();
    CLocalList local;
    local.Add(*localRecord("kalvA", 0, -1, 100, 11, "/u/a.kup"));
    updates->ReconcileWithLocal(&local);
    EXPECT_STREQ((*updates)[0].file, "http://h/scan0.kup");
    // A size of 11 against the offered 10 leaves the remote file and the 0x900 flags untouched.
    EXPECT_EQ((*updates)[0].flags, 0x900u);
  }
}

TEST(CLocalList, ScansTheUpdateFilesFolders) {
  kuptest::KitTrust trust;
  test::TempDir dir;
  kuptest::WriteKup(dir / "kalv1.kup", kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1));
  kuptest::WriteKup(dir / "continuous/kalv2.kup", kit::ChannelEntry(kit::Channel::kContinuous, "SCAN", "scan64", 110, 100));
  kuptest::WriteKup(dir / "preliminary/kalv3.kup", kit::ModuleEntry("SCAN0", "scan64", 120, 0, -1));
  kuptest::WriteKup(dir / "reverse/kalv4.kup", kit::ChannelEntry(kit::Channel::kReverse, "SCAN", "scan64", 90, 100));
  kuptest::WriteKup(dir / "tempMirror/kalv5.kup", kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1));
  kuptest::WriteKup(dir / "tempMirrorPCU/kalv6.kup", kit::ComponentEntry("pcu", "1", "1.0.0.1", "Tool"));
  kuptest::WriteKup(dir / "kalv7.kup", kit::ModuleEntry("DLL0", "d64", 100, 0, -1, "dll"));

  CLocalList update;
  // Of the seven kups, four are kept, with the continuous, preliminary and reverse kups at indexes
  // 1 to 3.
  EXPECT_EQ(update.ScanLocalKups(dir.path().c_str()), 4);
  ASSERT_EQ(update.GetCount(), 4);
  EXPECT_EQ(update[0].flags & 0x201u, 0x201u);
  EXPECT_STREQ(update[1].file, (dir / "continuous/kalv2.kup").c_str());
  EXPECT_EQ(update[2].flags & (kInfoPreliminaryLocal | kInfoLocal), kInfoPreliminaryLocal | kInfoLocal);
  EXPECT_EQ(update[3].channel, uint32_t{kChannelReverse});

  // The mirror's scan takes every category and skips a second copy.
  CLocalList mirror;
  EXPECT_EQ(mirror.ScanUpdateFiles(dir.path().c_str()), 5);
  // The component kup is listed under the name pcu_1, formed from its first two fields.
  EXPECT_EQ(mirror.FindByName("pcu_1", kCategoryComponent, 0), 4);
}

TEST(CLocalList, ScanBaseNonKupsReadsBuiltModulesAndLeavesRawCompanions) {
  test::TempDir dir;
  // A built module placed as a kup; the scan reads it through the host's module interface as type
  // scan64.
  test::WriteFileMakingFolders(dir / "base_nonkups/kalv1.kup", test::ToyModule(3, 1, "scan", "1", 100, "m"));
  test::WriteFile(dir / "base_nonkups/kalv2.kup", "unreadable");
  test::WriteFile(dir / "base_nonkups/x.kup.RAW", "raw companion");
  test::WriteFile(dir / "base_nonkups/y.RAW", "raw companion");
  test::FakeHost host;
  UPDATER_PARAMS params{};
  host.Attach(&params);
  CUpdaterContext handle;
  handle.params = &params;

  CLocalList local;
  // Only kalv1 reads as a module, so the count is 1.
  EXPECT_EQ(local.ScanBaseNonKups(&handle, (dir.path() + "/").c_str()), 1);
  EXPECT_STREQ(local[0].type, "scan64");
  EXPECT_EQ(local[0].flags, uint32_t{kInfoInstalledModule});
  EXPECT_FALSE(test::Exists(dir / "base_nonkups/kalv2.kup"));
  EXPECT_TRUE(test::Exists(dir / "base_nonkups/x.kup.RAW"));
  EXPECT_TRUE(test::Exists(dir / "base_nonkups/y.RAW"));
  EXPECT_EQ(host.openModules, 0);
  EXPECT_EQ(host.releasedDefault, 1);

  // Without a module interface nothing is read or deleted.
  host.offerInterface = false;
  test::WriteFile(dir / "base_nonkups/kalv2.kup", "unreadable");
  // The 1 is the record kept from the first scan; the rewritten kalv2 survives this call.
  EXPECT_EQ(local.ScanBaseNonKups(&handle, dir.path().c_str()), 1);
  EXPECT_TRUE(test::Exists(dir / "base_nonkups/kalv2.kup"));
}

TEST(IsInstalledEngineNewest, ComparesTheHighestInstalledBuildWithTheOfferedChain) {
  CBaseKupList bases;
  // Two installed builds of scan64; the higher one, 120, is the build compared with the offered
  // chain.
  bases.Add(*Record("low", "scan64", 0, -1, 90, 10, kInfoInstalledModule));
  bases.Add(*Record("high", "scan64", 0, -1, 120, 10, kInfoInstalledModule));
  bases[0].moduleId = 3;
  bases[1].moduleId = 3;
  const std::string chain = Section("S0", "category=engine\r\nplatform=x64\r\ntype=scan64\r\nbuild=100\r\nlevel=0") +
                            Section("S1", "category=engine\r\nplatform=x64\r\ntype=scan64\r\nbuild=110\r\nlevel=1\r\nbase=100");
  ListFile behind(chain);
  // The chain reaches build 110, below the installed 120, so the installed engine counts as
  // newest.
  EXPECT_TRUE(IsInstalledEngineNewest(behind.path(), bases));
  ListFile ahead(chain + Section("S2", "category=engine\r\nplatform=x64\r\ntype=scan64\r\nbuild=130\r\nlevel=2\r\nbase=110"));
  // S2 extends the chain to 130, past 120.
  EXPECT_FALSE(IsInstalledEngineNewest(ahead.path(), bases));
  ListFile other(Section("O0", "category=engine\r\nplatform=x64\r\ntype=other64\r\nbuild=500\r\nlevel=0"));
  // An offered chain of another type says nothing against scan64.
  EXPECT_TRUE(IsInstalledEngineNewest(other.path(), bases));
}

}  // namespace
