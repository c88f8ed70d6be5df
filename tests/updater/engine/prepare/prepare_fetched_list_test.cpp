// Tests of the update preparation over a list fetched from a local update server: packages resolved against that server, and a continuous package in place of a level chain.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixtures/fake_host.h"
#include "tests/updater/engine/lists/retrieval_fixture.h"
#include "updater/engine/prepare/installed_state.h"

namespace {

using retrieval_test::RetrievalTest;

TEST_F(RetrievalTest, PrepareUpdateMarksThePackagesOfAFetchedList) {
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("SCAN", "scan64", 1000, 3);
  tree.main.entries.push_back(kit::ChannelEntry(kit::Channel::kContinuous, "SCAN", "scan64", 1002, 1001));
  for (kit::ListEntry& entry : tree.main.entries) kit::SetKey(&entry.keys, "group", "alpha");
  Serve(tree);
  ASSERT_EQ(Fetch(), 0);

  test::FakeHost host;
  host.groups = "alpha";
  host.Attach(&params);
  const std::string modules = dir / "modules/";
  test::WriteFileMakingFolders(modules + "em001.dat", test::ToyModule(3, 1, "scan", "1001", 1001, "module"));
  StrCopy(handle.modulesFolder(), kUpdaterPathSize, modules.c_str());
  CInstalledState installed;
  handle.installedState = &installed;

  ASSERT_EQ(installed.PrepareUpdate(&handle), 0);

  // The level chain is read and resolved against the server the list came from...
  ASSERT_EQ(lists.updateList.GetCount(), 3);
  EXPECT_EQ(std::string(lists.updateList[2].file), Url("/kups/scan2.kup"));
  // ...and the continuous package from the installed build replaces it.
  ASSERT_EQ(installed.installed.GetCount(), 1);
  EXPECT_EQ(installed.installed[0].installedBuild, 1001);
  EXPECT_EQ(installed.installed[0].flags, uint32_t{kInstalledContinuous | kInstalledFromModuleBase});
  EXPECT_EQ(installed.installed[0].continuousIndex, 0u);
  for (int64_t i = 0; i < lists.updateList.GetCount(); ++i) EXPECT_EQ(lists.updateList[i].flags & 0x900u, 0u) << i;
  ASSERT_EQ(lists.continuousList.GetCount(), 1);
  EXPECT_EQ(lists.continuousList[0].flags & 0x900u, 0x900u);
  EXPECT_STREQ(lists.continuousList[0].basePath, (modules + "em001.dat").c_str());
  EXPECT_EQ(std::string(lists.continuousList[0].file), Url("/kups/continuous_scan.kup"));
  EXPECT_TRUE(test::Exists(www + "/kups/continuous_scan.kup"));
  EXPECT_EQ(installed.flags, kEngineWorkPending);
  EXPECT_EQ(lists.continuousList.FindNextToDownload(false), 0);
  installed.Clear();
}

}  // namespace
