// The Kup download selection: requested groups and platforms, the records handed to the host, list growth and allocation failures.
#include "updater/engine/fetch/kup_download.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/text/strings.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/update_list.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/api_strings.h"

namespace {

// The host's allocator table for the entry array: counts, and fails the
// allocation numbered `failAt` (1-based; 0 never).
struct HostTable {
  // calls counts every Allocate, including the one that fails. live counts blocks not yet freed,
  // so it is back to 0 once everything is released.
  static inline int calls = 0;
  static inline int failAt = 0;
  static inline int live = 0;
  static void* Allocate(size_t bytes) {
    // calls is at least 1 after the increment, so with failAt 0 no allocation ever fails.
    if (++calls == failAt) return nullptr;
    ++live;
    return std::malloc(bytes);
  }
  static void Free(void* block) {
    --live;
    std::free(block);
  }
  static void Reset(int failOn = 0) {
    calls = live = 0;
    failAt = failOn;
  }
  static inline ApiAllocator table = {nullptr, Allocate, Free};
};

// The build sets both names: file shows its low 32 bits as 8 hex digits, and filename shows those
// bits mod 1000 as 3 digits. For example 0x100000005 gives kalv00000005.kup and em005_64.dat.
_COMPONENT_INFO KupRecord(const char* type, const char* group, uint32_t platform, int64_t build) {
  _COMPONENT_INFO record{};
  record.category = kCategoryEngine;
  record.flags = kInfoLocal | kInfoBuildPositive;
  record.platform = platform;
  record.build = build;
  record.base = -1;
  StrCopy(record.type, sizeof record.type, type);
  StrCopy(record.group, sizeof record.group, group);
  StrCopy(record.version, sizeof record.version, "1.2.3.4");
  std::snprintf(record.file, sizeof record.file, "/work/updfiles/kalv%08X.kup",
                static_cast<unsigned>(build));
  std::snprintf(record.filename, sizeof record.filename, "em%03u_64.dat",
                static_cast<unsigned>(static_cast<uint32_t>(build) % 1000));
  return record;
}

// Copies s.length bytes rather than stopping at the first NUL.
std::string Text(const ApiString& s) { return std::string(ApiStringText(&s), s.length); }

// Frees the entries' texts through their own tables, then the array.
void ReleaseList(ApiVector* files) {
  auto* entries = static_cast<KUP_DOWNLOAD_ENTRY*>(files->items);
  for (uint64_t i = 0; i < files->count; ++i) {
    for (ApiString* s : {&entries[i].type, &entries[i].version, &entries[i].path,
                         &entries[i].fileName}) {
      ApiStringRelease(s);
    }
  }
  // The array is freed only if one was allocated, and the allocator is kept so the vector can be
  // used again.
  if (files->items != nullptr) files->allocator->Free(files->items);
  *files = {nullptr, 0, 0, files->allocator};
}

// Record 0 has beta as its second group; record 3 is on platform 0, which is in the requested {1,
// 0}. Entries come out in list order.
TEST(KupDownloadSelection, RequestedGroupsAndPlatformsOnly) {
  HostTable::Reset();
  CLocalList local;
  local.Add(KupRecord("scanner", "alpha,beta", 1, 0x100000005));  // second group requested
  local.Add(KupRecord("scanner", "beta", 2, 6));                  // platform not requested
  local.Add(KupRecord("cleaner", "gamma", 1, 7));                 // group not requested
  local.Add(KupRecord("cleaner", "delta,beta", 0, 8));           // other requested platform
  // Only this record gets a base other than -1, so the entry must carry 7 through.
  local[3].base = 7;
  CGroupList groups;
  groups.AddFromCommaList("beta");
  const int32_t platforms[] = {1, 0};
  ApiVector files = {nullptr, 0, 0, &HostTable::table};

  ASSERT_EQ(AppendKupDownloadEntries(local, groups, platforms, 2, &files), 0);

  ASSERT_EQ(files.count, 2u);
  const auto* entries = static_cast<KUP_DOWNLOAD_ENTRY*>(files.items);
  EXPECT_EQ(entries[0].size, 176u);
  // 0x100000005 truncated to 32 bits is 5.
  EXPECT_EQ(entries[0].build, 5u);  // the low 32 bits
  EXPECT_EQ(entries[0].base, -1);
  EXPECT_EQ(entries[0].platform, 1u);
  EXPECT_EQ(Text(entries[0].type), "scanner");
  EXPECT_EQ(Text(entries[0].version), "1.2.3.4");
  EXPECT_EQ(Text(entries[0].path), "/work/updfiles/kalv00000005.kup");  // past 15: on the heap
  EXPECT_EQ(Text(entries[0].fileName), "em005_64.dat");
  // The texts use the default allocator while the array uses the host table, so ReleaseList frees
  // each text through the allocator it carries.
  EXPECT_EQ(entries[0].path.allocator, ApiDefaultAllocator());
  EXPECT_EQ(entries[1].build, 8u);
  EXPECT_EQ(entries[1].base, 7);
  EXPECT_EQ(entries[1].platform, 0u);

  // Records left out (1 and 2) are marked removed; the selected ones (0 and 3) are not.
  const uint32_t removed[] = {0, kInfoRemoved, kInfoRemoved, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(local[i].flags & kInfoRemoved, removed[i]) << i;

  ReleaseList(&files);
  EXPECT_EQ(HostTable::live, 0);
}

TEST(KupDownloadSelection, AnEmptyPlatformListSelectsNothing) {
  HostTable::Reset();
  CLocalList local;
  local.Add(KupRecord("scanner", "beta", 1, 5));
  local.Add(KupRecord("cleaner", "beta", 0, 6));
  CGroupList groups;
  groups.AddFromCommaList("beta");
  ApiVector files = {nullptr, 0, 0, &HostTable::table};
  // Null platforms with count 0: nothing is appended, no array is allocated, and every record is
  // marked removed.
  ASSERT_EQ(AppendKupDownloadEntries(local, groups, nullptr, 0, &files), 0);
  EXPECT_EQ(files.count, 0u);
  EXPECT_EQ(files.items, nullptr);
  for (int i = 0; i < 2; ++i) EXPECT_NE(local[i].flags & kInfoRemoved, 0u) << i;
}

TEST(KupDownloadSelection, TheListGrowsAndKeepsTheHostsOwnEntries) {
  HostTable::Reset();
  // The host's list already holds one entry whose text uses the host's table.
  ApiVector files = {nullptr, 0, 0, &HostTable::table};
  // Allocated through the host table, so it counts in live like the engine's arrays.
  auto* first = static_cast<KUP_DOWNLOAD_ENTRY*>(HostTable::Allocate(sizeof(KUP_DOWNLOAD_ENTRY)));
  std::memset(static_cast<void*>(first), 0, sizeof *first);
  for (ApiString* s : {&first->type, &first->version, &first->path, &first->fileName}) {
    ApiStringInitEmpty(s, &HostTable::table);
  }
  const std::string hostText(40, 'h');
  // 1 means the append succeeded; 40 characters are past the 15 that fit inline, so the text lives
  // on the heap.
  ASSERT_EQ(ApiStringAppend(&first->path, hostText.data(), hostText.size()), 1);
  files.items = first;
  files.count = files.capacity = 1;

  CLocalList local;
  for (int i = 0; i < 8; ++i) local.Add(KupRecord("scanner", "beta", 1, 10 + i));
  CGroupList groups;
  groups.AddFromCommaList("beta");
  const int32_t platform = 1;
  std::vector<uint64_t> capacities = {files.capacity};
  // Appending one record per call makes every growth step show up in capacities.
  for (int i = 0; i < 8; ++i) {
    CLocalList one;
    one.Add(local[i]);
    ASSERT_EQ(AppendKupDownloadEntries(one, groups, &platform, 1, &files), 0);
    if (capacities.back() != files.capacity) capacities.push_back(files.capacity);
  }
  // The steps fit a growth to the larger of count+1 and capacity plus half of it: 1→2, 2→3, 3→4,
  // 4→6, 6→9.
  EXPECT_EQ(capacities, (std::vector<uint64_t>{1, 2, 3, 4, 6, 9}));
  ASSERT_EQ(files.count, 9u);
  const auto* entries = static_cast<KUP_DOWNLOAD_ENTRY*>(files.items);
  // The host's entry survives the reallocations with its text intact.
  EXPECT_EQ(Text(entries[0].path), hostText);
  // Builds 10 to 17 sit at positions 1 to 8, so position i holds 9 + i.
  for (int i = 1; i < 9; ++i) EXPECT_EQ(entries[i].build, static_cast<uint32_t>(9 + i)) << i;
  ReleaseList(&files);
  EXPECT_EQ(HostTable::live, 0);
}

TEST(KupDownloadSelection, AFailedGrowthKeepsWhatWasAppendedAndLeavesTheRestAlone) {
  // The texts use the default allocator, so host calls are only for the array: 0→1, then 1→2, then
  // 2→3, which is call 3 and fails.
  HostTable::Reset(3);  // the array for the third entry cannot be had
  CLocalList local;
  local.Add(KupRecord("scanner", "beta", 1, 1));
  local.Add(KupRecord("scanner", "beta", 1, 2));
  local.Add(KupRecord("scanner", "beta", 1, 3));
  local.Add(KupRecord("scanner", "gamma", 1, 4));  // would be marked removed
  CGroupList groups;
  groups.AddFromCommaList("beta");
  const int32_t platform = 1;
  ApiVector files = {nullptr, 0, 0, &HostTable::table};

  EXPECT_EQ(AppendKupDownloadEntries(local, groups, &platform, 1, &files), 0x3101);

  ASSERT_EQ(files.count, 2u);
  // The failed growth leaves the earlier array and its capacity of 2 unchanged.
  EXPECT_EQ(files.capacity, 2u);
  const auto* entries = static_cast<KUP_DOWNLOAD_ENTRY*>(files.items);
  EXPECT_EQ(entries[0].build, 1u);
  EXPECT_EQ(entries[1].build, 2u);
  // No record is marked, including record 3 after the failure, so the pass stops at the failure
  // before any marking.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(local[i].flags & kInfoRemoved, 0u) << i;
  ReleaseList(&files);
  EXPECT_EQ(HostTable::live, 0);
}

}  // namespace

// ---- Over the update-files folder ------------------------------------------

namespace {

class KupFolderTest : public ::testing::Test {
 protected:
  // updFiles ends in '/', so file paths are built by plain concatenation.
  KupFolderTest() { updFiles = dir / "updfiles/"; }

  // Writes an engine Kup of that group and platform as updfiles/<name>.
  void Engine(const std::string& name, const std::string& group, const std::string& platform,
              uint32_t build) {
    // The platform is given as text. In these tests an "x64" Kup is listed as platform 1.
    kit::ListEntry entry = kit::ModuleEntry("ENGINE_" + name, "scanner", build, 0, -1, "engine",
                                            platform);
    kit::SetKey(&entry.keys, "group", group);
    kit::SetKey(&entry.keys, "version", "1.0." + std::to_string(build));
    kit::SetKey(&entry.keys, "filename", "em" + std::to_string(build) + "_64.dat");
    kuptest::WriteKup(updFiles + name, entry);
  }

  kuptest::KitTrust trust;  // the info files go to a folder of the test's own
  test::TempDir dir;
  std::string updFiles;
  CGroupList groups;
};

// A folder-based run of the same selection: engine Kups that are not selected are deleted from
// disk, and only the selected one is listed.
TEST_F(KupFolderTest, OnlyRequestedEngineKupsAreListedAndTheOthersDeleted) {
  Engine("kalv00000001.kup", "alpha,beta", "x64", 101);
  Engine("kalv00000002.kup", "beta", "x86", 102);   // platform not requested
  Engine("kalv00000004.kup", "gamma", "x64", 104);  // group not requested
  kuptest::WriteKup(updFiles + "kalv00000003.kup",
                    kit::ComponentEntry("TOOL", "1", "1.0.0.1", "Tool", "winnt64"));
  groups.AddFromCommaList("beta");
  const int32_t platforms[] = {1};
  HostTable::Reset();
  ApiVector files = {nullptr, 0, 0, &HostTable::table};

  ASSERT_EQ(ListDownloadedKups(updFiles.c_str(), groups, platforms, 1, &files), 0);

  ASSERT_EQ(files.count, 1u);
  const auto& entry = static_cast<KUP_DOWNLOAD_ENTRY*>(files.items)[0];
  EXPECT_EQ(entry.build, 101u);
  EXPECT_EQ(entry.base, -1);
  EXPECT_EQ(entry.platform, 1u);
  EXPECT_EQ(Text(entry.type), "scanner");
  EXPECT_EQ(Text(entry.version), "1.0.101");
  EXPECT_EQ(Text(entry.path), updFiles + "kalv00000001.kup");
  EXPECT_EQ(Text(entry.fileName), "em101_64.dat");
  EXPECT_TRUE(test::Exists(updFiles + "kalv00000001.kup"));
  EXPECT_FALSE(test::Exists(updFiles + "kalv00000002.kup"));
  EXPECT_FALSE(test::Exists(updFiles + "kalv00000004.kup"));
  EXPECT_TRUE(test::Exists(updFiles + "kalv00000003.kup"));  // components are not looked at
  ReleaseList(&files);
  EXPECT_EQ(HostTable::live, 0);
}

// With no platforms, every engine Kup is deleted and the component Kup is kept.
TEST_F(KupFolderTest, AnEmptyPlatformListDeletesEveryEngineKup) {
  Engine("kalv00000001.kup", "beta", "x64", 101);
  Engine("kalv00000002.kup", "beta", "x86", 102);
  kuptest::WriteKup(updFiles + "kalv00000003.kup",
                    kit::ComponentEntry("TOOL", "1", "1.0.0.1", "Tool", "winnt64"));
  groups.AddFromCommaList("beta");
  HostTable::Reset();
  ApiVector files = {nullptr, 0, 0, &HostTable::table};

  ASSERT_EQ(ListDownloadedKups(updFiles.c_str(), groups, nullptr, 0, &files), 0);

  EXPECT_EQ(files.count, 0u);
  EXPECT_FALSE(test::Exists(updFiles + "kalv00000001.kup"));
  EXPECT_FALSE(test::Exists(updFiles + "kalv00000002.kup"));
  EXPECT_TRUE(test::Exists(updFiles + "kalv00000003.kup"));
}

TEST_F(KupFolderTest, AFailureOnTheThirdRecordLeavesLaterFilesAlone) {
  // The folder is read in name order.
  Engine("kalv00000001.kup", "beta", "x64", 101);
  Engine("kalv00000002.kup", "beta", "x64", 102);
  // Each entry grows the array: 0→1 and 1→2 succeed, and 2→3 is host call 3, which fails.
  Engine("kalv00000003.kup", "beta", "x64", 103);  // its array cannot be had
  Engine("kalv00000004.kup", "beta", "x86", 104);  // would be deleted, had it been examined
  groups.AddFromCommaList("beta");
  const int32_t platforms[] = {1};
  HostTable::Reset(3);
  ApiVector files = {nullptr, 0, 0, &HostTable::table};

  EXPECT_EQ(ListDownloadedKups(updFiles.c_str(), groups, platforms, 1, &files), 0x3101);

  ASSERT_EQ(files.count, 2u);
  const auto* entries = static_cast<KUP_DOWNLOAD_ENTRY*>(files.items);
  EXPECT_EQ(entries[0].build, 101u);
  EXPECT_EQ(entries[1].build, 102u);
  for (int i = 1; i <= 4; ++i) {
    // All four files remain: the first three were selected, and the listing stopped before it
    // reached the x86 Kup, so that one was not deleted.
    EXPECT_TRUE(test::Exists(updFiles + "kalv0000000" + std::to_string(i) + ".kup")) << i;
  }
  ReleaseList(&files);
  EXPECT_EQ(HostTable::live, 0);
}

// A missing folder is not an error: the result is 0 with no entries.
TEST_F(KupFolderTest, AMissingFolderListsNothing) {
  HostTable::Reset();
  ApiVector files = {nullptr, 0, 0, &HostTable::table};
  const int32_t platforms[] = {1};
  groups.AddFromCommaList("beta");
  EXPECT_EQ(ListDownloadedKups((dir / "missing/").c_str(), groups, platforms, 1, &files), 0);
  EXPECT_EQ(files.count, 0u);
}

}  // namespace
