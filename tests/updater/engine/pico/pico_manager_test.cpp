// Tests of the pico manager's records and folders: pico sections of an update list, the last-appeared times, the caller's list and its growth, stale, parked and outdated folders and files.
#include "updater/engine/pico/pico_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/update_list.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"

namespace {

constexpr uint32_t kNow = 1800000000u;

// Only types added here count as installed when LoadPicoList filters sections; the fixture adds
// "scan64", which the pico type "scan" matches once its suffix is added, as the first test
// expects.
void AddInstalled(CInstalledList* list, const char* type) {
  _INSTALLED_COMPONENT_INFO info{};
  StrCopy(info.type, sizeof info.type, type);
  info.category = 3;
  info.platform = 1;
  list->Add(info);
}

// A pico section written with its keys as given.
kit::ListEntry PicoSection(const std::string& section, const kit::KeyValues& keys) {
  kit::ListEntry entry;
  entry.section = section;
  entry.hasKup = false;
  entry.keys = keys;
  return entry;
}

// The entry names of a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list rather than a failure, so the "empty"
  // checks after a deletion also pass when the folder itself is gone.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // Sorting makes the comparisons independent of the order readdir returns entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// True for `prefix` followed by eight upper-case hex digits.
bool IsParkedName(const std::string& name, const std::string& prefix) {
  // Example: prefix "17_rollback_" has 12 characters, so the name must have exactly 20, and its
  // last eight may hold only 0-9 and A-F; a lower-case hex digit fails the check.
  if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789ABCDEF", prefix.size()) == std::string::npos;
}

// An ASSERT inside a void helper returns only from this helper, so a failed mkdir is reported but
// the calling test goes on.
void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

class PicoManagerTest : public ::testing::Test {
 protected:
  // The manager works on the "pico" subfolder, created right after; the clock lambda reads the
  // member now on every call, so a test moves time forward just by assigning it.
  PicoManagerTest() : manager((dir / "pico").c_str()) {
    MakeFolder(pico);
    manager.SetClock([this] { return now; });
    params.size = sizeof params;
    // The manager and the LastAppeared and SetLastAppeared helpers all open this one file-backed
    // INI store, so times the manager writes can be read back here.
    StrCopy(params.settingsPath, sizeof params.settingsPath, settingsUrl.c_str());
    host.Attach(&params);
    AddInstalled(&installed, "scan64");
  }
  // Clears the INI cache so no cached content outlives this test's temporary folder.
  ~PicoManagerTest() override { IniCacheClear(); }

  // Writes an update list with the entries and loads it into the manager.
  int Load(const std::vector<kit::ListEntry>& entries, const UPDATER_PARAMS* with) {
    kit::UpdateList list;
    list.entries = entries;
    // Each call writes a new numbered file (list1.ver, list2.ver and so on), so a later load never
    // reuses the path of an earlier list.
    const std::string path = dir / ("list" + std::to_string(++lists) + ".ver");
    test::WriteFile(path, kit::WriteUpdateList(list));
    // Returns the number of records the manager kept, which the tests assert.
    return manager.LoadPicoList(path.c_str(), with, installed);
  }

  // The stored last-appeared time of an id, or -1 when none.
  int64_t LastAppeared(uint32_t id) {
    // -2 marks a store that could not be opened, apart from -1 for a store without the key.
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    if (store == nullptr) return -2;
    uint32_t value = 0;
    const std::string name = "PicoLastAppeared_" + std::to_string(id);
    const int found = SettingsProviderGetNumber(store, name.c_str(), &value);
    SettingsProviderClose(store);
    // Widening to int64_t keeps -1 and -2 apart from every stored uint32_t value.
    return found != 0 ? static_cast<int64_t>(value) : -1;
  }

  // Seeds a stored time so that RemoveStaleFolders sees a folder as recent or stale.
  void SetLastAppeared(uint32_t id, uint32_t value) {
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    ASSERT_NE(store, nullptr);
    const std::string name = "PicoLastAppeared_" + std::to_string(id);
    ASSERT_EQ(SettingsProviderSetNumber(store, name.c_str(), value), 1);
    SettingsProviderClose(store);
  }

  test::TempDir dir;
  const std::string pico = dir / "pico";
  const std::string settingsUrl = "file://" + (dir / "settings.ini");
  uint32_t now = kNow;
  int lists = 0;
  CPicoManager manager;
  test::FakeHost host;
  UPDATER_PARAMS params{};
  CInstalledList installed;
};

TEST_F(PicoManagerTest, LoadsOneRecordPerInstalledIdAndNotesWhenItAppeared) {
  const std::vector<kit::ListEntry> entries = {
      kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 3600),
      // The same id again with other values: the first section wins.
      kit::PicoEntry("PICO_SCAN_AGAIN", "scan", 17, 20, 60),
      // A type that is not installed (with its suffix: "mail64").
      kit::PicoEntry("PICO_MAIL", "mail", 23, 1, 60),
      // Channel sections never give pico records.
      kit::PicoEntry("CONTINUOUS_PICO", "scan", 31, 1, 60),
      kit::PicoEntry("preliminary_PICO", "scan", 32, 1, 60),
      // The other spellings: "module", "baseindex", "basepath"; no interval.
      PicoSection("PICO_OLD", {{"category", "pico"}, {"module", "SCAN"}, {"id", "41"},
                               {"baseindex", "7"}, {"basepath", "old/41"}}),
      // Neither "base" nor "baseindex".
      PicoSection("PICO_NOBASE", {{"category", "pico"}, {"type", "scan"}, {"id", "42"},
                                  {"interval", "5"}, {"file", "p/42"}}),
      // Not a pico section.
      kit::ModuleEntry("SCAN_ENGINE", "scan64", 1000, 0, -1),
  };
  // Of the eight sections only three give records: id 17 from its first section, 41 and 42; the
  // repeated id, the type that is not installed, both channel sections and the module section drop
  // out.
  ASSERT_EQ(Load(entries, &params), 3);

  const std::vector<PicoRecord> records = manager.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, 17u);
  EXPECT_EQ(records[0].base, 10u);
  EXPECT_EQ(records[0].interval, 3600u);
  EXPECT_EQ(records[0].moduleType, "scan64");
  EXPECT_EQ(records[0].file, "pico/17");
  EXPECT_EQ(records[1].id, 41u);
  EXPECT_EQ(records[1].base, 7u);
  // An absent interval reads as 0xFFFFFFFF.
  EXPECT_EQ(records[1].interval, 0xFFFFFFFFu);
  // The "module" spelling keeps the case of its value, with the suffix still appended.
  EXPECT_EQ(records[1].moduleType, "SCAN64");
  EXPECT_EQ(records[1].file, "old/41");
  EXPECT_EQ(records[2].id, 42u);
  // An absent base reads as 0xFFFFFFFF, the same as an absent interval.
  EXPECT_EQ(records[2].base, 0xFFFFFFFFu);
  EXPECT_EQ(records[2].file, "p/42");

  // Times are stored only for ids that gave records, at the clock's value.
  EXPECT_EQ(LastAppeared(17), kNow);
  EXPECT_EQ(LastAppeared(41), kNow);
  EXPECT_EQ(LastAppeared(23), -1);
  EXPECT_EQ(LastAppeared(31), -1);

  // A new list replaces every record; without a parameter record no time is written.
  now = kNow + 50;
  ASSERT_EQ(Load({kit::PicoEntry("PICO_X", "scan", 99, 1, 1)}, nullptr), 1);
  EXPECT_EQ(manager.Records()[0].id, 99u);
  EXPECT_EQ(LastAppeared(99), -1);
  // Loading a new list leaves times stored by an earlier load in place.
  EXPECT_EQ(LastAppeared(17), kNow);
}

TEST_F(PicoManagerTest, LoadGoesOnWithoutTimesWhenTheStoreCannotBeOpenedAndEmptiesOnAMissingList) {
  // An http settings path cannot be opened as a store, yet the load still returns its one record.
  StrCopy(params.settingsPath, sizeof params.settingsPath, "http://settings.example/s.ini");
  ASSERT_EQ(Load({kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 3600)}, &params), 1);
  EXPECT_EQ(LastAppeared(17), -1);

  // A missing list returns 0 and also clears the records of the earlier load.
  EXPECT_EQ(manager.LoadPicoList((dir / "missing.ver").c_str(), &params, installed), 0);
  EXPECT_TRUE(manager.Records().empty());
}

// An allocator that the test watches: every allocation and release in order.
struct Allocations {
  // The allocator callbacks take no pointer to this object, so they reach it through this static
  // pointer, which each test sets at its start and clears at its end.
  static Allocations* current;
  bool refuse = false;
  void* reuse = nullptr;  // hand this block back instead of a new one
  std::vector<size_t> sizes;
  std::vector<void*> released;

  // Every requested size is recorded before the request is refused or served; a set reuse block
  // imitates an allocator that grows the block in place.
  static void* Allocate(size_t bytes) {
    current->sizes.push_back(bytes);
    if (current->refuse) return nullptr;
    return current->reuse != nullptr ? current->reuse : std::malloc(bytes);
  }
  // Null blocks are recorded as well; std::free of a null pointer does nothing.
  static void Free(void* block) {
    current->released.push_back(block);
    std::free(block);
  }
};
Allocations* Allocations::current = nullptr;

// The caller's list starts empty: no items, count 0, capacity 0, with the given allocator; the
// size field is set to 36, which the tests check GetPicoUpdates leaves unchanged.
PICO_UPDATE_LIST EmptyList(ApiAllocator* allocator) {
  PICO_UPDATE_LIST list{};
  list.size = 36;
  ApiVector vector{nullptr, 0, 0, allocator};
  std::memcpy(&list.updates, &vector, sizeof vector);
  return list;
}

ApiVector VectorOf(const PICO_UPDATE_LIST& list) {
  ApiVector vector;
  std::memcpy(&vector, &list.updates, sizeof vector);
  return vector;
}

std::vector<std::vector<uint32_t>> EntriesOf(const ApiVector& vector) {
  std::vector<std::vector<uint32_t>> out;
  const auto* items = static_cast<const PICO_UPDATE_ENTRY*>(vector.items);
  // Each entry as {size, id, interval}; every test here expects 12 for the size.
  for (uint64_t i = 0; i < vector.count; ++i) out.push_back({items[i].size, items[i].id, items[i].interval});
  return out;
}

TEST_F(PicoManagerTest, CallersListGetsEntriesInIdOrderAndGrowsByHalves) {
  Allocations allocations;
  Allocations::current = &allocations;
  ApiAllocator allocator{reinterpret_cast<void*>(0x1), &Allocations::Allocate, &Allocations::Free};

  std::vector<kit::ListEntry> entries;
  for (uint32_t id : {30u, 5u, 17u, 8u, 9u, 1u, 2u, 3u, 4u}) {
    entries.push_back(kit::PicoEntry("PICO_" + std::to_string(id), "scan", id, 1, id * 10));
  }
  ASSERT_EQ(Load(entries, &params), 9);

  PICO_UPDATE_LIST list = EmptyList(&allocator);
  // With 1 as the third argument the loaded records are served as they stand, so no handle is
  // passed.
  ASSERT_EQ(manager.GetPicoUpdates(nullptr, &params, 1, &list), 0);
  EXPECT_EQ(list.size, 36u);
  const ApiVector vector = VectorOf(list);
  EXPECT_EQ(vector.count, 9u);
  EXPECT_EQ(vector.capacity, 9u);
  // Sizes are capacities of 12-byte entries: 1, 2, 3, 4, 6, 9, so each step adds half the old
  // capacity rounded down, but at least one (1 to 2, 3 to 4, 6 to 9).
  EXPECT_EQ(allocations.sizes, (std::vector<size_t>{12, 24, 36, 48, 72, 108}));
  // The first release gets the caller's null block; each later one the block before.
  ASSERT_EQ(allocations.released.size(), 6u);
  EXPECT_EQ(allocations.released[0], nullptr);
  // Entries come sorted by id, not in list order (30, 5, 17, and so on).
  EXPECT_EQ(EntriesOf(vector), (std::vector<std::vector<uint32_t>>{{12, 1, 10}, {12, 2, 20}, {12, 3, 30},
                                                                    {12, 4, 40}, {12, 5, 50}, {12, 8, 80},
                                                                    {12, 9, 90}, {12, 17, 170},
                                                                    {12, 30, 300}}));
  // The last block came from std::malloc through Allocate, so std::free releases it.
  std::free(vector.items);
  Allocations::current = nullptr;
}

TEST_F(PicoManagerTest, CallersListKeepsWhatItHeldAndReportsAnAllocatorThatFails) {
  Allocations allocations;
  Allocations::current = &allocations;
  ApiAllocator allocator{nullptr, &Allocations::Allocate, &Allocations::Free};
  ASSERT_EQ(Load({kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 3600)}, &params), 1);

  // No memory: 0x3101 and the list as it was.
  allocations.refuse = true;
  PICO_UPDATE_LIST list = EmptyList(&allocator);
  // A refused allocation returns 0x3101, and the list keeps its null items and zero count.
  EXPECT_EQ(manager.GetPicoUpdates(nullptr, &params, 1, &list), 0x3101);
  EXPECT_EQ(VectorOf(list).count, 0u);
  EXPECT_EQ(VectorOf(list).items, nullptr);
  EXPECT_TRUE(allocations.released.empty());

  // One entry: count 1, capacity 1, and the release gets the null old block.
  allocations.refuse = false;
  allocations.sizes.clear();
  ASSERT_EQ(manager.GetPicoUpdates(nullptr, &params, 1, &list), 0);
  ApiVector vector = VectorOf(list);
  EXPECT_EQ(vector.count, 1u);
  EXPECT_EQ(vector.capacity, 1u);
  EXPECT_EQ(allocations.sizes, (std::vector<size_t>{12}));
  // Capacity grows from 0 to exactly 1 for a single entry, and the null old block is still passed
  // to Free.
  EXPECT_EQ(allocations.released, (std::vector<void*>{nullptr}));

  // A second call appends behind what the list holds.
  allocations.released.clear();
  void* first = vector.items;
  ASSERT_EQ(manager.GetPicoUpdates(nullptr, &params, 1, &list), 0);
  vector = VectorOf(list);
  EXPECT_EQ(EntriesOf(vector), (std::vector<std::vector<uint32_t>>{{12, 17, 3600}, {12, 17, 3600}}));
  // Appending moves both entries into a new block and releases the first block.
  EXPECT_EQ(allocations.released, (std::vector<void*>{first}));

  // An allocator that grows the block in place: the entry is written there and nothing is released.
  allocations.released.clear();
  // The room holds eight entries, more than the three needed, so writing the third entry into the
  // reused block stays inside it; the two held entries are moved there and the malloc'd block is
  // freed first.
  std::vector<PICO_UPDATE_ENTRY> room(8);
  std::memcpy(room.data(), vector.items, 2 * sizeof(PICO_UPDATE_ENTRY));
  std::free(vector.items);
  vector.items = room.data();
  std::memcpy(&list.updates, &vector, sizeof vector);
  allocations.reuse = room.data();
  ASSERT_EQ(manager.GetPicoUpdates(nullptr, &params, 1, &list), 0);
  vector = VectorOf(list);
  EXPECT_EQ(vector.items, room.data());
  EXPECT_EQ(vector.count, 3u);
  EXPECT_EQ(vector.capacity, 3u);
  EXPECT_EQ(room[2].id, 17u);
  // No release happens because the allocator handed back the block the list already held.
  EXPECT_TRUE(allocations.released.empty());
  Allocations::current = nullptr;
}

TEST_F(PicoManagerTest, PicoListBeforeAnyUpdateRunComesFromTheKeptList) {
  // "mod.ver" offers the engine type "scan64" in the host's group; "mail64" is not offered.
  CUpdaterContext handle;
  handle.params = &params;
  const std::string modVer = dir / "mod.ver";
  // With 0 as the third argument the manager reads the list at the handle's kSlotModVer path and
  // filters it by the groups it asks the host for.
  StrCopy(handle.Path(kSlotModVer), kUpdaterPathSize, modVer.c_str());
  kit::ListEntry engine = kit::ModuleEntry("SCAN_ENGINE", "scan64", 1000, 0, -1);
  kit::SetKey(&engine.keys, "group", "regular");
  kit::UpdateList list;
  list.entries = {engine, kit::PicoEntry("PICO_MAIL", "mail", 23, 1, 60),
                  kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 3600)};
  test::WriteFile(modVer, kit::WriteUpdateList(list));
  host.groups = "regular";

  // The manager's default allocator fills this list, so DefaultFree releases it below.
  PICO_UPDATE_LIST result = EmptyList(DefaultAllocatorTable());
  ASSERT_EQ(manager.GetPicoUpdates(&handle, &params, 0, &result), 0);
  const ApiVector vector = VectorOf(result);
  EXPECT_EQ(EntriesOf(vector), (std::vector<std::vector<uint32_t>>{{12, 17, 3600}}));
  DefaultFree(vector.items);
  EXPECT_EQ(std::count(host.events.begin(), host.events.end(), UPD_EVENT_UPDATE_GROUPS), 1);
  // Reading the kept list notes no appearance times.
  EXPECT_EQ(LastAppeared(17), -1);

  // The records stand now: the kept list is not read again.
  test::WriteFile(modVer, "");
  // Dropping the cache entry makes sure the emptied file would be seen if the manager read it
  // again; the count of 1 shows it does not.
  IniCacheDrop(modVer.c_str());
  result = EmptyList(DefaultAllocatorTable());
  ASSERT_EQ(manager.GetPicoUpdates(&handle, &params, 0, &result), 0);
  EXPECT_EQ(VectorOf(result).count, 1u);
  DefaultFree(VectorOf(result).items);
}

TEST_F(PicoManagerTest, PicoListAfterAnUpdateRunWithoutRecordsIsEmptyAndReadsNothing) {
  // "mod.ver" offers a pico id, but an update run has happened: it is not read.
  CUpdaterContext handle;
  handle.params = &params;
  const std::string modVer = dir / "mod.ver";
  StrCopy(handle.Path(kSlotModVer), kUpdaterPathSize, modVer.c_str());
  kit::UpdateList list;
  list.entries = {kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 3600)};
  test::WriteFile(modVer, kit::WriteUpdateList(list));

  // A null allocator is never called here, since no entry is added.
  PICO_UPDATE_LIST result = EmptyList(nullptr);
  // After an update run (1) with no loaded records the result is empty, mod.ver is not read and
  // the host is not asked for groups.
  EXPECT_EQ(manager.GetPicoUpdates(&handle, &params, 1, &result), 0);
  EXPECT_EQ(VectorOf(result).count, 0u);
  EXPECT_TRUE(manager.Records().empty());
  EXPECT_EQ(std::count(host.events.begin(), host.events.end(), UPD_EVENT_UPDATE_GROUPS), 0);
}

TEST_F(PicoManagerTest, StaleFoldersGoAfterSevenDaysToTheSecond) {
  const struct {
    const char* name;
    int64_t lastAppeared;  // -1: no stored time
    bool kept;
  } cases[] = {
      {"17", kNow - 604800, true},    // exactly seven days
      {"18", kNow - 604801, false},   // one second more
      {"19", kNow, true},
      {"20", -1, false},              // never seen
      {"abc", -1, false},             // not a pico id
      {"21_rollback_0000ABCD", -1, false},
  };
  for (const auto& c : cases) {
    MakeFolder(pico + "/" + c.name);
    test::WriteFile(pico + "/" + c.name + "/1.pic", "x");
    uint32_t id = 0;
    // Only numeric names get a stored time; "abc" and the parked rollback name are removed without
    // one.
    if (c.lastAppeared >= 0 && ParseUInt(c.name, &id)) {
      SetLastAppeared(id, static_cast<uint32_t>(c.lastAppeared));
    }
  }
  // A plain file directly in the pico folder is left alone even though its name is a number.
  test::WriteFile(pico + "/5", "a file, not a folder");

  EXPECT_EQ(manager.RemoveStaleFolders(&params), 0);
  for (const auto& c : cases) EXPECT_EQ(test::Exists(pico + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(test::Exists(pico + "/5"));
}

TEST_F(PicoManagerTest, StaleFoldersAreLeftAloneWhenTheStoreCannotBeOpened) {
  MakeFolder(pico + "/20");
  MakeFolder(pico + "/abc");
  StrCopy(params.settingsPath, sizeof params.settingsPath, "settings.ini");
  EXPECT_EQ(manager.RemoveStaleFolders(&params), 0x3104);
  EXPECT_EQ(Names(pico), (std::vector<std::string>{"20", "abc"}));
}

TEST_F(PicoManagerTest, OutdatedPicoFilesAreThoseBelowTheBaseOrNotNumbered) {
  // Id 17 has base 5; id 18 has no base, so its base reads as 0xFFFFFFFF.
  ASSERT_EQ(Load({kit::PicoEntry("PICO_SCAN", "scan", 17, 5, 60),
                  PicoSection("PICO_NOBASE", {{"category", "pico"}, {"type", "scan"}, {"id", "18"}})},
                 &params),
            2);
  MakeFolder(pico + "/17");
  MakeFolder(pico + "/18");
  for (const char* name : {"3.pic", "7.pic", "x.pic", "7_new.pic", "5.pic", "notes.txt"}) {
    test::WriteFile(pico + "/17/" + name, "x");
  }
  for (const char* name : {"0.pic", "12.pic", "4294967294.pic"}) test::WriteFile(pico + "/18/" + name, "x");

  EXPECT_EQ(manager.DeleteOutdatedPicoFiles(), 0);
  // In 17 with base 5: 3.pic is below the base, x.pic and 7_new.pic are not numbered, so all three
  // go; 5.pic, 7.pic and notes.txt, which is no .pic file, stay.
  EXPECT_EQ(Names(pico + "/17"), (std::vector<std::string>{"5.pic", "7.pic", "notes.txt"}));
  // Without a base every number lies below it.
  EXPECT_TRUE(Names(pico + "/18").empty());
}

TEST_F(PicoManagerTest, RemoveAllFoldersTakesEveryFolderAndKeepsFilesAndRecords) {
  ASSERT_EQ(Load({kit::PicoEntry("PICO_SCAN", "scan", 17, 5, 60)}, &params), 1);
  MakeFolder(pico + "/17");
  test::WriteFile(pico + "/17/5.pic", "x");
  MakeFolder(pico + "/abc");
  test::WriteFile(pico + "/5", "x");
  EXPECT_EQ(manager.RemoveAllFolders(), 0);
  // Every folder goes, numbered or not; the plain file "5" stays and the records are untouched.
  EXPECT_EQ(Names(pico), (std::vector<std::string>{"5"}));
  EXPECT_EQ(manager.Records().size(), 1u);
}

TEST_F(PicoManagerTest, RollBackParksNumberedFoldersAndRestoreGivesTheirNamesBack) {
  MakeFolder(pico + "/17");
  test::WriteFile(pico + "/17/5.pic", "five");
  MakeFolder(pico + "/abc");

  // Only numbered folders are parked as "<name>_rollback_" plus eight hex digits; "abc" keeps its
  // name and the parked folder keeps its files.
  ASSERT_EQ(manager.RollBack(), 0);
  std::vector<std::string> names = Names(pico);
  ASSERT_EQ(names.size(), 2u);
  // Sorted, "17_rollback_..." comes before "abc" because '1' sorts before 'a'.
  EXPECT_EQ(names[1], "abc");
  EXPECT_TRUE(IsParkedName(names[0], "17_rollback_")) << names[0];
  EXPECT_EQ(test::ReadFile(pico + "/" + names[0] + "/5.pic"), "five");

  ASSERT_EQ(manager.RestoreRolledBackFolders(), 0);
  EXPECT_EQ(Names(pico), (std::vector<std::string>{"17", "abc"}));
  EXPECT_EQ(test::ReadFile(pico + "/17/5.pic"), "five");

  // A new folder 17 appeared meanwhile: the parked one stays parked, the new one untouched.
  ASSERT_EQ(manager.RollBack(), 0);
  MakeFolder(pico + "/17");
  test::WriteFile(pico + "/17/6.pic", "six");
  // A folder already holding the name makes the restore return 0x101E, and neither folder is
  // touched.
  EXPECT_EQ(manager.RestoreRolledBackFolders(), 0x101E);
  names = Names(pico);
  ASSERT_EQ(names.size(), 3u);
  // "17" sorts before "17_rollback_..." because it is a prefix of it.
  EXPECT_EQ(names[0], "17");
  EXPECT_TRUE(IsParkedName(names[1], "17_rollback_")) << names[1];
  EXPECT_EQ(Names(pico + "/17"), (std::vector<std::string>{"6.pic"}));
  EXPECT_EQ(test::ReadFile(pico + "/" + names[1] + "/5.pic"), "five");
}

TEST(RenameWithUniqueSuffix, TakesThePathLiterallyAndNeverReplaces) {
  test::TempDir dir;
  // Percent signs in the path are text, not formatting.
  const std::string path = dir / "a%s%n%08X";
  test::WriteFile(path, "data");
  ASSERT_TRUE(RenameWithUniqueSuffix(path.c_str(), "_old"));
  const std::vector<std::string> names = Names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // The new name is the old path, then the suffix, an underscore and eight hex digits; the content
  // moves with it.
  EXPECT_TRUE(IsParkedName(names[0], "a%s%n%08X_old_")) << names[0];
  EXPECT_EQ(test::ReadFile(dir / names[0]), "data");
  // A source that does not exist gives false.
  EXPECT_FALSE(RenameWithUniqueSuffix((dir / "missing").c_str(), "_old"));
}

}  // namespace
