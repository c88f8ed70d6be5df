// Tests of the module lists: finders and state bits, level chains and the upgrade planner, installed modules, references and file URLs, groups.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/module_interface.h"

namespace {

// Builds an engine record on platform 1 with size -1, a size that GetDownloadSize counts as
// nothing. Level and base shape the chains: a level 0 record with base -1 is a full build, and a
// higher level names in base the build it upgrades from.
std::unique_ptr<_COMPONENT_INFO> Record(const char* name, const char* type, int32_t level,
                                        int32_t base, int64_t build, uint32_t flags = 0) {
  auto r = std::make_unique<_COMPONENT_INFO>();
  StrCopy(r->name, sizeof r->name, name);
  StrCopy(r->type, sizeof r->type, type);
  r->category = kCategoryEngine;
  r->platform = 1;
  r->level = level;
  r->base = base;
  r->build = build;
  r->flags = flags;
  r->size = -1;
  return r;
}

// Fills every list kind in these tests through the CListBase interface.
void Append(CListBase& list, const std::unique_ptr<_COMPONENT_INFO>& r) { list.Add(*r); }

// Turns a CArray of record indexes into a vector so that whole upgrade paths can be compared in
// one expectation.
std::vector<int> PathOf(const CArray<int, int>& path) {
  return std::vector<int>(path.GetData(), path.GetData() + path.GetCount());
}

// Chain here: L0 at 100, then L1a (base 100) to 110, then L2 (base 110) to 120. L1b also starts at
// 100 but reaches only 115. The parser64 record never joins, whatever its build.
TEST(LevelChains, FollowTheFirstIncrementalAndPlanTheHighestReach) {
  CUpdateList list;
  Append(list, Record("L0", "scanner64", 0, -1, 100));
  Append(list, Record("L1a", "scanner64", 1, 100, 110));
  Append(list, Record("L2", "SCANNER64", 2, 110, 120));
  Append(list, Record("L1b", "scanner64", 1, 100, 115));
  Append(list, Record("other", "parser64", 1, 100, 999));

  // L2's type is written "SCANNER64" and still continues the chain, so type matching ignores case.
  EXPECT_EQ(list.GetLatestChainedBuild("scanner64", 1, nullptr), 120u);
  int64_t at = -1;
  // The last argument receives the index of the record where the chain ended, here L2 at index 2.
  EXPECT_EQ(list.FollowLevelChain(0, nullptr, &at), 120u);
  EXPECT_EQ(at, 2);
  CArray<int, int> path;
  // The planner returns the highest build reached, 120, and fills the path with the indexes it
  // passes through.
  EXPECT_EQ(FindModuleUpgradePath(list, "scanner64", 1, nullptr, &path), 120u);
  EXPECT_EQ(PathOf(path), (std::vector<int>{0, 1, 2}));

  // Two bases, one of them with an incremental: the incremental wins.
  CUpdateList two;
  Append(two, Record("A", "scanner64", 0, -1, 100));
  Append(two, Record("B", "scanner64", 0, -1, 105));
  Append(two, Record("C", "scanner64", 1, 100, 130));
  // With `two` as the fourth argument, the result is 130 and the path {0, 2} is A then C in `two`.
  // Base A at 100 reaches 130 through C, which beats base B at 105.
  EXPECT_EQ(FindModuleUpgradePath(list, "scanner64", 1, &two, &path), 130u);
  EXPECT_EQ(PathOf(path), (std::vector<int>{0, 2}));
  // Once C is removed only full builds are left, so the higher base B (105, index 1) is planned
  // alone.
  two.RemoveAt(2);
  EXPECT_EQ(FindModuleUpgradePath(two, "scanner64", 1, nullptr, &path), 105u);
  EXPECT_EQ(PathOf(path), (std::vector<int>{1}));

  // Equal reach: the earlier record.
  CUpdateList tie;
  Append(tie, Record("A", "scanner64", 0, -1, 100));
  Append(tie, Record("B", "scanner64", 1, 100, 130));
  Append(tie, Record("C", "scanner64", 1, 100, 130));
  // B and C both reach 130; the earlier one, index 1, is the one kept.
  EXPECT_EQ(FindModuleUpgradePath(tie, "scanner64", 1, nullptr, &path), 130u);
  EXPECT_EQ(PathOf(path), (std::vector<int>{0, 1}));

  // No base: nothing, whatever incrementals there are.
  CUpdateList none;
  Append(none, Record("B", "scanner64", 1, 100, 130));
  Append(none, Record("C", "scanner64", 2, 130, 140));
  // Without a level 0 record the result is 0, and the path left from the last call is emptied.
  EXPECT_EQ(FindModuleUpgradePath(none, "scanner64", 1, nullptr, &path), 0u);
  EXPECT_EQ(path.GetCount(), 0);
  EXPECT_EQ(none.GetLatestChainedBuild("scanner64", 1, nullptr), 0u);

  // A base build above 2^32 matches no incremental's 32-bit base.
  CUpdateList wide;
  // 0x100000064 has 0x64 = 100 in its low 32 bits, so a truncated compare would wrongly match B's
  // base 100. The expectations require the full width to be compared, so the chain stops at A.
  Append(wide, Record("A", "scanner64", 0, -1, 0x100000064));
  Append(wide, Record("B", "scanner64", 1, 100, 110));
  EXPECT_EQ(FindModuleUpgradePath(wide, "scanner64", 1, nullptr, &path), 100u);
  EXPECT_EQ(PathOf(path), (std::vector<int>{0}));
  EXPECT_EQ(wide.GetLatestChainedBuild("scanner64", 1, nullptr), 100u);
  EXPECT_EQ(wide.FollowLevelChain(0, nullptr, &at), 100u);
  EXPECT_EQ(at, 0);
}

TEST(Finders, SeeRemovedRecordsOnlyWhenTheyMay) {
  CUpdateList list;
  Append(list, Record("gone", "scanner64", 0, -1, 100, kInfoRemoved | kInfoReference | kInfoWanted));
  Append(list, Record("kept", "scanner64", 0, -1, 100, kInfoWanted | kInfoLocal));
  list[1].size = 7;

  // The removed record is invisible to FindByName, and the name is matched without case ("KEPT"
  // finds index 1).
  EXPECT_EQ(list.FindByName("gone", kCategoryEngine, 0), -1);
  EXPECT_EQ(list.FindByName("KEPT", kCategoryEngine, 0), 1);
  EXPECT_EQ(list.FindByTypeBuild("scanner64", 1, 100), 1);
  EXPECT_EQ(list.FindByTypeLevel("scanner64", 1, 0), 1);
  EXPECT_EQ(list.FindByType(kCategoryEngine, "scanner64", 1, kInfoWanted), 1);
  EXPECT_EQ(list.FindEngineByLevel(0, "scanner64", 1, false), 1);
  // Passing true lets the removed record at index 0 be found.
  EXPECT_EQ(list.FindEngineByLevel(0, "scanner64", 1, true), 0);
  EXPECT_EQ(list.FindByLevel(0, kCategoryEngine, "scanner64", 1, true), 0);
  EXPECT_EQ(list.FindNextByType(kCategoryEngine, "scanner64", 1, 0), 0);
  EXPECT_EQ(list.FindFirstReference(), 0);
  // Wanted but already local: nothing to download.
  EXPECT_EQ(list.FindNextToDownload(false), -1);
  // Returns 2, the number of records whose bits changed. Only the named bit is cleared, so record
  // 0 keeps Removed and Reference.
  EXPECT_EQ(list.ClearFlags("scanner64", 1, kInfoWanted), 2);
  EXPECT_EQ(list[0].flags, uint32_t{kInfoRemoved | kInfoReference});

  // A namesake of a removed record is appended, not merged.
  auto fresh = Record("gone", "scanner64", 0, -1, 100);
  // Both calls return 3, the list's count. The first appends; the second merges into the new
  // record at index 2 by OR-ing kInfoWanted into its flags.
  EXPECT_EQ(list.AddOrMerge(*fresh, kInfoMirror), 3);
  EXPECT_EQ(list[2].flags, uint32_t{kInfoMirror});
  EXPECT_EQ(list.AddOrMerge(*fresh, kInfoWanted), 3);
  EXPECT_EQ(list[2].flags, uint32_t{kInfoMirror | kInfoWanted});
  // The merged record is wanted and not local, so the download search now stops at it.
  EXPECT_EQ(list.FindNextToDownload(true), 2);
}

TEST(GetDownloadSize, CountsAnUnknownSizeAsNothing) {
  CUpdateList list;
  Append(list, Record("a", "t", 0, -1, 1, kInfoWanted));
  Append(list, Record("b", "t", 0, -1, 2, kInfoWanted));
  Append(list, Record("c", "t", 0, -1, 3, kInfoMirror));
  Append(list, Record("d", "t", 0, -1, 4, kInfoWanted | kInfoLocal));
  Append(list, Record("e", "t", 0, -1, 5, kInfoWanted | kInfoRemoved));
  list[0].size = 10;
  list[1].size = -1;
  list[2].size = 5;
  list[3].size = 1000;
  list[4].size = 1000;
  // 15 is a's 10 plus c's 5. b's unknown -1 adds nothing, and d (local) and e (removed) are left
  // out.
  EXPECT_EQ(list.GetDownloadSize(0), 15u);
  // Sizes above 2 GiB are stored wrapped and read back unsigned.
  list[0].size = static_cast<int32_t>(0xC0000000u);
  // The stored int32 -1073741824 is read as 0xC0000000, so the total does not turn negative.
  EXPECT_EQ(list.GetDownloadSize(1), 0xC0000000u + 5 + 1);
}

TEST(CGroupList, MatchesNamesExactlyAsWritten) {
  CGroupList groups;
  EXPECT_FALSE(groups.ContainsAny("grp"));
  EXPECT_FALSE(groups.ContainsAny(""));
  // Empty items and repeated names are dropped, so "grp,,other,grp" gives two groups.
  groups.AddFromCommaList("grp,,other,grp");
  EXPECT_EQ(groups.GetCount(), 2);
  EXPECT_TRUE(groups.ContainsAny("x,grp"));
  // The argument is split on commas without trimming, and names match case-sensitively, so " grp"
  // and "GRP" both fail.
  EXPECT_FALSE(groups.ContainsAny("x, grp"));
  EXPECT_FALSE(groups.ContainsAny("GRP"));

  test::FakeHost host;
  host.groups = "beta,x";
  UPDATER_PARAMS params{};
  host.Attach(&params);
  CGroupList fromHost;
  // Loading from the host raises exactly one UPD_EVENT_UPDATE_GROUPS event, which the check below
  // records.
  fromHost.LoadFromHost(&params);
  EXPECT_TRUE(fromHost.ContainsAny("beta"));
  EXPECT_EQ(host.events, std::vector<uint32_t>{UPD_EVENT_UPDATE_GROUPS});
}

TEST(AddInstalledModule, ReadsAToyModuleThroughTheHost) {
  test::TempDir dir;
  // The toy module is built with type "scanner", but the record read from it carries "scanner64".
  test::WriteFile(dir / "em002.dat", test::ToyModule(77, 1, "scanner", "1010 (20240101)", 1010, "body"));
  test::WriteFile(dir / "em003.dat", "not a module");
  test::FakeHost host;
  UPDATER_PARAMS params{};
  host.Attach(&params);

  CBaseKupList list;
  {
    // Each interface must be released through the call that matches how it was acquired; the host
    // counters checked below prove the pairing.
    CModuleInterface folder = AcquireModuleInterfaceForFolder(&params, dir.path().c_str());
    CModuleInterface fallback = AcquireModuleInterface(&params);
    ASSERT_TRUE(folder.IsPresent());
    auto record = std::make_unique<_COMPONENT_INFO>();
    StrCopy(record->file, sizeof record->file, (dir / "em002.dat").c_str());
    EXPECT_TRUE(list.AddInstalledModule(folder, *record));
    StrCopy(record->file, sizeof record->file, (dir / "em003.dat").c_str());
    // A file that is not a module, and a file that is missing, are both refused without adding a
    // record.
    EXPECT_FALSE(list.AddInstalledModule(fallback, *record));
    StrCopy(record->file, sizeof record->file, (dir / "missing.dat").c_str());
    EXPECT_FALSE(list.AddInstalledModule(folder, *record));
    ReleaseModuleInterfaceForFolder(&params, &folder);
    ReleaseModuleInterface(&params, &fallback);
  }
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_STREQ(list[0].type, "scanner64");
  EXPECT_STREQ(list[0].version, "1010 (20240101)");
  EXPECT_EQ(list[0].build, 1010);
  EXPECT_EQ(list[0].level, 0);
  EXPECT_EQ(list[0].category, 3u);
  EXPECT_EQ(list[0].platform, 1u);
  EXPECT_EQ(list[0].moduleId, 77u);
  EXPECT_EQ(list[0].flags, uint32_t{kInfoInstalledModule});
  EXPECT_STREQ(list[0].file, (dir / "em002.dat").c_str());

  // The host was given the folder with a trailing slash appended.
  EXPECT_EQ(host.folders, std::vector<std::string>{dir.path() + "/"});
  EXPECT_EQ(host.acquiredForFolder, 1);
  EXPECT_EQ(host.releasedForFolder, 1);
  EXPECT_EQ(host.acquiredDefault, 1);
  EXPECT_EQ(host.releasedDefault, 1);
  EXPECT_EQ(host.foreignReleases, 0);
  EXPECT_EQ(host.openModules, 0);

  // A host that offers nothing is asked, but nothing is handed back.
  host.offerInterface = false;
  CModuleInterface none = AcquireModuleInterface(&params);
  EXPECT_FALSE(none.IsPresent());
  ReleaseModuleInterface(&params, &none);
  EXPECT_EQ(host.releasedDefault, 1);
}

TEST(ReloadReferencedEntries, RereadsFromTheFragmentAndCutsTheKeptSection) {
  test::TempDir dir;
  const std::string kept = dir / "lastupd.ver";
  // ENGINE1 in the kept file only refers to a fragment by URL; ENGINE2 has no build, so
  // AddSectionsByName skips it.
  test::WriteFile(kept, "[ENGINE1]\nver=http://h/frag.ver\n[ENGINE2]\ncategory=engine\n");
  const std::string fragment = dir / "frag.ver";
  test::WriteFile(fragment, "[ENGINE1]\ncategory=engine\nplatform=x64\nbuild=42\n");
  IniCacheDrop(kept.c_str());
  IniCacheDrop(fragment.c_str());

  CUpdateList list;
  list.AddSectionsByName("ENGINE1, ENGINE2", kept.c_str(), kInfoWanted);
  ASSERT_EQ(list.GetCount(), 1);  // ENGINE2 has no build
  // Resolved is set here to show that the reload resets the flags from the fragment.
  list[0].flags |= kInfoResolved;
  // The URL differs from the kept "ver=" in case and slash direction and still matches. ENGINE1
  // takes build 42 and loses its reference, and its section is cut from the kept file.
  list.ReloadReferencedEntries(fragment.c_str(), "HTTP://H\\frag.ver", kept.c_str());
  EXPECT_EQ(list[0].flags, uint32_t{kInfoWanted | kInfoBuildPositive});
  EXPECT_EQ(list[0].build, 42);
  EXPECT_EQ(test::ReadFile(kept), "[ENGINE2]\ncategory=engine\n");
  EXPECT_EQ(list.FindFirstReference(), -1);
}

TEST(ResolveFileUrls, MakesFilesAbsoluteAndDropsWhatANetworkListMayNotName) {
  CUpdateList list;
  const char* files[] = {"em/a.kup", "/root/b.kup", "https://cdn/c.kup", "data3",
                         "file:///etc/passwd", "\\\\srv\\share\\x", "//srv/share/x", "C:/x",
                         "FILE:/tmp/x", "x/y://z"};
  for (const char* file : files) {
    auto r = Record("n", "t", 0, -1, 1);
    StrCopy(r->file, sizeof r->file, file);
    list.Add(*r);
  }
  // Against a network base, relative names are joined to the base, a rooted name is joined to the
  // host, and https URLs stay as they are. file: URLs, shares, drive letters and names with "://"
  // after a path are dropped, leaving 4 of 10.
  list.ResolveFileUrls("http://host/dir/");
  ASSERT_EQ(list.GetCount(), 4);
  EXPECT_STREQ(list[0].file, "http://host/dir/em/a.kup");
  EXPECT_STREQ(list[1].file, "http://host/root/b.kup");
  EXPECT_STREQ(list[2].file, "https://cdn/c.kup");
  EXPECT_STREQ(list[3].file, "data3");
  for (int i = 0; i < 4; ++i) EXPECT_NE(list[i].flags & kInfoResolved, 0u);

  // A list read from a file path may name shares and local files.
  CUpdateList local;
  for (const char* file : {"\\\\srv\\share\\x", "C:/x", "a.kup"}) {
    auto r = Record("n", "t", 0, -1, 1);
    StrCopy(r->file, sizeof r->file, file);
    local.Add(*r);
  }
  // A local base keeps shares, with backslashes turned into slashes, and keeps drive paths;
  // relative names are joined to the base.
  local.ResolveFileUrls("/srv/mirror/");
  ASSERT_EQ(local.GetCount(), 3);
  EXPECT_STREQ(local[0].file, "//srv/share/x");
  EXPECT_STREQ(local[2].file, "/srv/mirror/a.kup");
}

TEST(ListFiles, DeleteMarkedFilesWithTheirUnpackedForm) {
  test::TempDir dir;
  test::WriteFile(dir / "a.kup.RAW", "raw");
  test::WriteFile(dir / "a.kup", "kup");
  test::WriteFile(dir / "b.kup", "kup");
  auto records = std::make_unique<_COMPONENT_INFO[]>(2);
  StrCopy(records[0].file, sizeof records[0].file, (dir / "a.kup.RAW").c_str());
  records[0].flags = kInfoRemoved;
  StrCopy(records[1].file, sizeof records[1].file, (dir / "b.kup").c_str());
  records[1].flags = kInfoWanted;
  // Record 0 names a.kup.RAW, and deleting it also removes a.kup, the same name without the
  // suffix. b.kup is not flagged Removed and stays.
  DeleteListedFiles(records.get(), 2, kInfoRemoved);
  EXPECT_FALSE(test::Exists(dir / "a.kup.RAW"));
  EXPECT_FALSE(test::Exists(dir / "a.kup"));
  EXPECT_TRUE(test::Exists(dir / "b.kup"));

  CLocalList local;
  auto r = Record("b", "t", 0, -1, 1);
  StrCopy(r->file, sizeof r->file, (dir / "b.kup").c_str());
  local.Add(*r);
  r->platform = 2;
  StrCopy(r->file, sizeof r->file, (dir / "c.kup").c_str());
  test::WriteFile(dir / "c.kup", "other platform");
  local.Add(*r);
  // The platform 2 record is dropped and its file c.kup is deleted with it.
  local.DropOtherPlatforms();
  EXPECT_EQ(local.GetCount(), 1);
  EXPECT_FALSE(test::Exists(dir / "c.kup"));
  // Looks the record up by folder and file name, then removes both the record and the file.
  local.DeleteEntryFile(dir.path().c_str(), "b.kup");
  EXPECT_EQ(local.GetCount(), 0);
  EXPECT_FALSE(test::Exists(dir / "b.kup"));
}

}  // namespace
