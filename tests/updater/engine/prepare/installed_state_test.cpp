// Tests of the installed state: preparing update, mirror and Kup-download runs with the fake host, marking current modules and reusing local files for reverse updates.
#include "updater/engine/prepare/installed_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/support/updater_context.h"

namespace {

// A handle over a work folder: "updfiles/" with the update list "upd.ver",
// "modules/", the fake host, and the list set and installed state.
class PreparedHandle {
 public:
  // The handle points at this object's params, list set and installed state; the folder paths end
  // in "/" and package file names are resolved against the base URL.
  PreparedHandle() {
    host.Attach(&params);
    handle.params = &params;
    handle.lists = &lists;
    handle.installedState = &state;
    StrCopy(handle.updFilesFolder(), kUpdaterPathSize, (work.path() + "/updfiles/").c_str());
    StrCopy(handle.updVerPath, kUpdaterPathSize, listPath().c_str());
    StrCopy(handle.modulesFolder(), kUpdaterPathSize, (work.path() + "/modules/").c_str());
    StrCopy(handle.verFileBaseUrl(), kUpdaterPathSize, "http://update.test/base/");
    handle.lastAttemptTime = -1;
  }
  // Drops the cached list file and empties lists and state, so nothing loaded by one test outlives
  // its work folder.
  ~PreparedHandle() {
    IniCacheDrop(listPath().c_str());
    lists.Clear();
    state.Clear();
  }

  std::string listPath() const { return work / "updfiles/upd.ver"; }
  std::string modules(const std::string& name) const { return work / ("modules/" + name); }
  std::string updFiles(const std::string& name) const { return work / ("updfiles/" + name); }
  // Creates "updfiles/" on demand, as the constructor makes no folders.
  void WriteList(const kit::UpdateList& list) const {
    test::WriteFileMakingFolders(listPath(), kit::WriteUpdateList(list));
  }
  // The name and build given here are what the installed state reads back: "scan" with build 101
  // in em001.dat becomes scan64 at build 101.
  void WriteModule(const std::string& file, const std::string& name, uint32_t build) const {
    test::WriteFileMakingFolders(modules(file), test::ToyModule(1, 1, name, std::to_string(build), build, name));
  }

  // Declared first, so it is built before the other members and destroyed after them.
  kuptest::KitTrust trust;
  test::TempDir work;
  test::FakeHost host;
  UPDATER_PARAMS params{};
  CUpdateListSet lists;
  CInstalledState state;
  CUpdaterContext handle;
};

kit::ListEntry Grouped(kit::ListEntry entry, const std::string& group) {
  if (!group.empty()) kit::SetKey(&entry.keys, "group", group);
  entry.file = "kups/" + entry.section + ".kup";
  return entry;
}

TEST(PrepareUpdate, JoinsTheUpdateListWithInstalledModulesAndLocalKups) {
  PreparedHandle h;
  kit::UpdateList list;
  // The chain gives SCAN0 to SCAN2 of type scan64, all in group "alpha".
  for (kit::ListEntry& entry : kit::EngineChain("SCAN", "scan64", 100, 3)) list.entries.push_back(Grouped(entry, "alpha"));
  list.entries.push_back(Grouped(kit::ModuleEntry("PARSE0", "parse64", 200, 0, -1), "alpha"));
  list.entries.push_back(Grouped(kit::ModuleEntry("OLD0", "old64", 300, 0, -1), "beta"));
  list.entries.push_back(Grouped(kit::ModuleEntry("BARE0", "bare64", 400, 0, -1), ""));
  // The level-0 package of the scanner already lies in the update-files folder.
  const std::string local = h.updFiles("kalv00000001.kup");
  // The entry's size is set to the written Kup's size so the local file matches its list entry.
  list.entries[0].size = static_cast<int64_t>(kuptest::WriteKup(local, list.entries[0]).size());
  h.WriteList(list);
  h.WriteModule("em001.dat", "scan", 101);
  h.WriteModule("em002.dat", "parse", 200);
  h.WriteModule("em003.dat", "old", 300);   // its section's group is not allowed
  h.WriteModule("em004.dat", "bare", 400);  // its section names no group
  h.host.groups = "alpha";

  ASSERT_EQ(h.state.PrepareUpdate(&h.handle), 0);

  EXPECT_TRUE(test::Exists(h.modules("em001.dat")));
  EXPECT_TRUE(test::Exists(h.modules("em002.dat")));
  // Modules whose section has a group not allowed, or no group at all, are deleted.
  EXPECT_FALSE(test::Exists(h.modules("em003.dat")));
  EXPECT_FALSE(test::Exists(h.modules("em004.dat")));

  ASSERT_EQ(h.state.installed.GetCount(), 2);
  EXPECT_STREQ(h.state.installed[0].type, "scan64");
  EXPECT_EQ(h.state.installed[0].installedBuild, 101);
  // Installed at 101 while the chain goes further, scan64 is not marked current; parse64 at 200
  // equals its only entry and is.
  EXPECT_EQ(h.state.installed[0].flags, 0u);
  EXPECT_STREQ(h.state.installed[1].type, "parse64");
  EXPECT_EQ(h.state.installed[1].flags, uint32_t{kInstalledCurrent});

  const CUpdateList& updates = h.lists.updateList;
  // Only the three chain entries and PARSE0 remain; OLD0 and BARE0 drop out.
  ASSERT_EQ(updates.GetCount(), 4);
  EXPECT_STREQ(updates[0].name, "SCAN0");
  EXPECT_STREQ(updates[0].file, local.c_str()) << "the local Kup is taken";
  // The locally served entry has 0x800 and 0x200 of the mask set, while the downloaded SCAN2 has
  // 0x800 and 0x100.
  EXPECT_EQ(updates[0].flags & 0xB00u, 0xA00u);
  EXPECT_STREQ(updates[2].file, "http://update.test/base/kups/SCAN2.kup");
  EXPECT_EQ(updates[2].flags & 0x900u, 0x900u);
  EXPECT_STREQ(updates[3].name, "PARSE0");
  EXPECT_EQ(updates[3].flags & 0x900u, 0u) << "already current";
  EXPECT_EQ(h.state.flags, kEngineWorkPending);

  // The local level-0 Kup counts as a base too.
  EXPECT_EQ(h.state.baseKups.GetCount(), 3);
  EXPECT_EQ(h.lists.localList.GetCount(), 1);
  EXPECT_EQ(h.host.openModules, 0);
  // Every default the host handed out was released again.
  EXPECT_EQ(h.host.acquiredDefault, h.host.releasedDefault);
}

TEST(PrepareUpdate, NoGroupsDeleteNoModuleAndOfferNoUpdate) {
  PreparedHandle h;
  kit::UpdateList list;
  list.entries.push_back(Grouped(kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1), "alpha"));
  h.WriteList(list);
  h.WriteModule("em001.dat", "scan", 90);
  h.WriteModule("em002.dat", "other", 90);
  h.host.groups = "";

  // With no groups allowed, both modules are read as bases, yet none is deleted, none counts as
  // installed and no update is offered.
  ASSERT_EQ(h.state.PrepareUpdate(&h.handle), 0);
  EXPECT_TRUE(test::Exists(h.modules("em001.dat")));
  EXPECT_TRUE(test::Exists(h.modules("em002.dat")));
  EXPECT_EQ(h.state.baseKups.GetCount(), 2);
  EXPECT_EQ(h.state.installed.GetCount(), 0);
  EXPECT_EQ(h.lists.updateList.GetCount(), 0);
  EXPECT_EQ(h.state.flags, 0u);

  // Skipping the module rescan reads no module file at all.
  h.state.Clear();
  h.lists.Clear();
  // With the rescan skipped no base is read, and the installed record of scan64 has build 0.
  h.params.skipModuleRescan = 1;
  h.host.groups = "alpha";
  ASSERT_EQ(h.state.PrepareUpdate(&h.handle), 0);
  EXPECT_EQ(h.state.baseKups.GetCount(), 0);
  ASSERT_EQ(h.state.installed.GetCount(), 1);
  EXPECT_EQ(h.state.installed[0].installedBuild, 0);
  EXPECT_EQ(h.state.flags, kEngineWorkPending);
}

// Forwards to the fake host and sets the handle's abort flag when the host
// is asked for its groups, as a user's abort from another thread would.
struct AbortingHost {
  test::FakeHost* host;
  CUpdaterContext* handle;
  static int32_t Callback(uint32_t event, void* data, void* userData) {
    auto* self = static_cast<AbortingHost*>(userData);
    // The abort is raised while the host is asked for groups, then the event goes on to the fake
    // host as usual.
    if (event == UPD_EVENT_UPDATE_GROUPS) self->handle->abortFlag.store(1);
    return test::FakeHost::Callback(event, data, self->host);
  }
};

TEST(PrepareUpdate, AnAbortDuringThePreparationIsTheResult) {
  PreparedHandle h;
  kit::UpdateList list;
  list.entries.push_back(Grouped(kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1), "alpha"));
  h.WriteList(list);
  h.host.groups = "alpha";
  AbortingHost aborting{&h.host, &h.handle};
  h.params.callback = &AbortingHost::Callback;
  h.params.userData = &aborting;
  EXPECT_EQ(h.state.PrepareUpdate(&h.handle), UPD_ERR_INTERRUPTED_BY_USER);
  EXPECT_EQ(h.lists.updateList.GetCount(), 1) << "the lists are filled as far as they got";
}

std::unique_ptr<_COMPONENT_INFO> Record(const char* name, const char* type, int32_t level, int32_t base,
                                        int64_t build, uint32_t flags = 0) {
  // Records are engine category, platform 1, size 10; Add receives a dereferenced copy.
  auto r = std::make_unique<_COMPONENT_INFO>();
  StrCopy(r->name, sizeof r->name, name);
  StrCopy(r->type, sizeof r->type, type);
  r->category = kCategoryEngine;
  r->platform = 1;
  r->level = level;
  r->base = base;
  r->build = build;
  r->size = 10;
  r->flags = flags;
  return r;
}

_INSTALLED_COMPONENT_INFO Installed(const char* type, int64_t build) {
  _INSTALLED_COMPONENT_INFO record{};
  StrCopy(record.type, sizeof record.type, type);
  record.installedBuild = build;
  record.category = kCategoryEngine;
  record.platform = 1;
  return record;
}

TEST(MarkCurrentModules, MarksOnlyTypesTheUpdateListHolds) {
  CInstalledState state;
  state.installed.Add(Installed("current64", 100));
  state.installed.Add(Installed("absent64", 100));
  state.installed.Add(Installed("behind64", 50));
  state.installed.Add(Installed("ahead64", 120));
  CUpdateList updates;
  // The type match ignores case: "CURRENT64" matches "current64", and an entry of a current module
  // has its flags cleared.
  updates.Add(*Record("CURRENT0", "CURRENT64", 0, -1, 100, 0x900));
  updates.Add(*Record("BEHIND0", "behind64", 0, -1, 100, 0x900));
  updates.Add(*Record("AHEAD0", "ahead64", 0, -1, 100, 0x900));
  updates.Add(*Record("AHEAD1", "ahead64", 1, 100, 110, 0x900));

  state.MarkCurrentModules(&updates);
  EXPECT_EQ(state.installed[0].flags, uint32_t{kInstalledCurrent});
  EXPECT_EQ(state.installed[1].flags, 0u) << "no entry of that type";
  // behind64 at 50 is below the only entry's 100, so it stays unmarked and its entry keeps 0x900.
  EXPECT_EQ(state.installed[2].flags, 0u);
  // ahead64 at 120 is past both of its entries, so it is current and the level-1 entry loses its
  // flags as well.
  EXPECT_EQ(state.installed[3].flags, uint32_t{kInstalledCurrent});
  EXPECT_EQ(updates[0].flags, 0u);
  EXPECT_EQ(updates[1].flags, 0x900u);
  EXPECT_EQ(updates[3].flags, 0u);
}

TEST(ReuseLocalFiles, ReverseEntriesForTheInstalledBuildTakeLocalFiles) {
  CInstalledState state;
  state.installed.Add(Installed("scan64", 110));
  state.baseKups.Add(*Record("installed", "scan64", 0, -1, 110, kInfoInstalledModule));
  CUpdateList updates;
  updates.Add(*Record("SCAN0", "scan64", 0, -1, 110));  // neither wanted nor mirrored
  CReverseList reverse;
  // Only this reverse entry has a base equal to the installed build 110 and a type that is
  // installed.
  reverse.Add(*Record("REVERSE_SCAN", "scan64", -1, 110, 100));
  reverse.Add(*Record("REVERSE_OTHERBASE", "scan64", -1, 999, 100));
  reverse.Add(*Record("REVERSE_NOTINSTALLED", "other64", -1, 110, 100));
  CLocalList local;
  local.Add(*Record("kalvA", "scan64", 0, -1, 90, 0x201));
  // This local file matches the reverse entry in level, base and build.
  local.Add(*Record("kalvB", "scan64", -1, 110, 100, 0x201));
  StrCopy(local[1].file, sizeof local[1].file, "/updfiles/reverse/kalvB.kup");

  state.ReuseLocalFiles(&updates, &reverse, &local);
  EXPECT_EQ(reverse[0].flags, 0xA00u) << "wanted, from the local file";
  EXPECT_STREQ(reverse[0].file, "/updfiles/reverse/kalvB.kup");
  EXPECT_EQ(local[0].flags & kInfoRemoved, kInfoRemoved) << "the lower local base goes";
  EXPECT_EQ(reverse[1].flags, 0u);
  EXPECT_EQ(reverse[2].flags, 0u);

  // An update that the run fetches leaves the reverse entry alone.
  CReverseList again;
  again.Add(*Record("REVERSE_SCAN", "scan64", -1, 110, 100));
  // Once the update entry is wanted, the reverse entry is not marked at all.
  updates[0].flags = kInfoWanted;
  state.ReuseLocalFiles(&updates, &again, &local);
  EXPECT_EQ(again[0].flags, 0u);
}

TEST(PrepareMirrorLists, LevelUpdatesOnlyCountsTheUpdateListButResolvesAllFour) {
  PreparedHandle h;
  UPDATER_MIRROR_PARAMS mirror{};
  h.params.mirror = &mirror;
  // Names the component entry "pcu_1" of the list for the mirror run.
  StrCopy(mirror.components, sizeof mirror.components, "pcu_1");
  kit::UpdateList list;
  list.entries.push_back(Grouped(kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1), "alpha"));
  list.entries.push_back(Grouped(kit::ModuleEntry("SCAN1", "scan64", 101, 1, 100), "alpha"));
  list.entries.push_back(Grouped(kit::ChannelEntry(kit::Channel::kContinuous, "SCAN", "scan64", 101, 100), ""));
  list.entries.push_back(Grouped(kit::ChannelEntry(kit::Channel::kReverse, "SCAN", "scan64", 99, 100), ""));
  list.entries.push_back(Grouped(kit::ComponentEntry("pcu", "1", "1.0.0.1", "Tool"), ""));
  h.WriteList(list);

  // Entries of an earlier list kind, not yet resolved.
  h.lists.continuousList.Add(*Record("CONTINUOUS_DLL", "d64", -1, 1, 2));
  h.lists.reverseList.Add(*Record("REVERSE_DLL", "d64", -1, 1, 2));
  h.lists.componentList.Add(*Record("tool_1", "tool", 0, -1, 1));
  StrCopy(h.lists.continuousList[0].file, sizeof(_COMPONENT_INFO::file), "dll/c.kup");
  StrCopy(h.lists.reverseList[0].file, sizeof(_COMPONENT_INFO::file), "dll/r.kup");
  StrCopy(h.lists.componentList[0].file, sizeof(_COMPONENT_INFO::file), "pcu/t.kup");

  mirror.levelUpdatesOnly = 1;
  // With level updates only, the result counts just the two update entries, and the continuous
  // list gets no new entry, yet the files of all four lists are resolved against the base URL.
  EXPECT_EQ(h.state.PrepareMirrorLists(&h.handle, h.listPath().c_str(), kCategoryEngine), 2);
  EXPECT_EQ(h.lists.continuousList.GetCount(), 1);
  EXPECT_STREQ(h.lists.updateList[1].file, "http://update.test/base/kups/SCAN1.kup");
  EXPECT_STREQ(h.lists.continuousList[0].file, "http://update.test/base/dll/c.kup");
  EXPECT_STREQ(h.lists.reverseList[0].file, "http://update.test/base/dll/r.kup");
  EXPECT_STREQ(h.lists.componentList[0].file, "http://update.test/base/pcu/t.kup");

  // Every list read: the counts add up.
  h.lists.Clear();
  mirror.levelUpdatesOnly = 0;
  EXPECT_EQ(h.state.PrepareMirrorLists(&h.handle, h.listPath().c_str(), kCategoryEngine), 5);
  EXPECT_EQ(h.lists.componentList.GetCount(), 1);
  // The component entry read from the list gets a file of the form "kups/<name>.kup".
  EXPECT_STREQ(h.lists.componentList[0].file, "http://update.test/base/kups/pcu_1.kup");
}

TEST(PrepareKupDownload, ReadsTheRequestedGroupsAndPlatformsWithoutModules) {
  PreparedHandle h;
  kit::UpdateList list;
  list.entries.push_back(Grouped(kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1), "alpha"));
  list.entries.push_back(Grouped(kit::ModuleEntry("SCAN0_X86", "scan64", 100, 0, -1, "engine", "x86"), "alpha"));
  list.entries.push_back(Grouped(kit::ModuleEntry("OTHER0", "other64", 100, 0, -1, "engine", "arm"), "alpha"));
  list.entries.push_back(Grouped(kit::ModuleEntry("BETA0", "beta64", 100, 0, -1), "beta"));
  const std::string local = h.updFiles("kalv00000002.kup");
  list.entries[0].size = static_cast<int64_t>(kuptest::WriteKup(local, list.entries[0]).size());
  h.WriteList(list);
  h.WriteModule("em001.dat", "scan", 90);

  CGroupList groups;
  groups.AddFromCommaList("alpha");
  const int32_t platforms[] = {0, 1};
  // Only group "alpha" and the two platform values 0 and 1 are requested.
  h.state.PrepareKupDownload(&h.handle, groups, KupPlatformSelection{platforms, 2});
  // No module is read as a base, and the host's default is never acquired.
  EXPECT_EQ(h.state.baseKups.GetCount(), 0);
  EXPECT_EQ(h.state.installed.GetCount(), 2);
  ASSERT_EQ(h.lists.updateList.GetCount(), 2);
  // SCAN0 is served from the local Kup and SCAN0_X86 from the base URL; OTHER0 on "arm" and BETA0
  // in group "beta" drop out.
  EXPECT_STREQ(h.lists.updateList[0].file, local.c_str());
  EXPECT_STREQ(h.lists.updateList[1].file, "http://update.test/base/kups/SCAN0_X86.kup");
  EXPECT_EQ(h.host.acquiredDefault, 0);
}

}  // namespace
