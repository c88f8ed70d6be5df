// Update-server group switches against a local update server: already in the group, the group to return to, refused arguments, and an unfinished switch that the next call completes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

class GroupSwitchTest : public ::testing::Test {
 protected:
  GroupSwitchTest()
      : handle(UpdInitialize2((dir / "work").c_str(), (dir / "modules").c_str(), "1.0", nullptr, 0)) {
    std::filesystem::create_directories(www);
    peer.SetDefault(test::ServeFolder(www));
    params.size = sizeof params;
    host.Attach(&params);
    StrCopy(params.settingsPath, sizeof params.settingsPath, settingsUrl.c_str());
    StrCopy(params.server, sizeof params.server, "AUTOSELECT");
    StrCopy(params.failSafeServer, sizeof params.failSafeServer,
            ("http://127.0.0.1:" + std::to_string(peer.port()) + "/").c_str());
  }
  ~GroupSwitchTest() override {
    OsSocketAbortFlag.exchange(0);
    IniCacheClear();
  }

  void Serve() {
    kit::UpdateTree tree;
    tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 1);
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www);
  }

  void Set(const char* name, const char* text) {
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(SettingsProviderSetString(store, name, text), 1);
    SettingsProviderClose(store);
  }
  // A stored text, or "<none>".
  std::string Get(const char* name) {
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    if (store == nullptr) return "<no store>";
    char buffer[64] = {};
    const int found = SettingsProviderGetString(store, name, buffer, sizeof buffer);
    SettingsProviderClose(store);
    return found == 1 ? std::string(buffer) : "<none>";
  }

  kit::ScopedCertifier trusted;
  test::TempDir dir;
  std::string www = dir / "www";
  std::string settingsUrl = "file://" + (dir / "settings.ini");
  test::HttpTestPeer peer;
  test::FakeHost host;
  Handle handle;
  UPDATER_PARAMS params = {};
};

TEST_F(GroupSwitchTest, AlreadyInTheGroupAndRefusedArguments) {
  ASSERT_NE(handle, nullptr);
  Set("UpdateServerGroup", "Prerelease");
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 1), UPD_ALREADY_IN_GROUP);
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 3), UPD_ERR_ARGUMENT);
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, -1), UPD_ERR_ARGUMENT);
  EXPECT_EQ(UpdSwitchUpdateGroup(handle.get(), &params, "", 1), UPD_ERR_ARGUMENT);
  EXPECT_EQ(UpdSwitchUpdateGroup(handle.get(), &params, nullptr, 1), UPD_ERR_ARGUMENT);
  // The special group is not one to return to.
  EXPECT_EQ(Get("UpdateServerGroupOld"), "<none>");

  // A regular group becomes the one to return to; type 0 then finds the
  // handle already there.
  Set("UpdateServerGroup", "Alpha");
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 0), UPD_ALREADY_IN_GROUP);
  EXPECT_EQ(Get("UpdateServerGroupOld"), "Alpha");
  Set("UpdateServerGroup", "Deferred");
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 2), UPD_ALREADY_IN_GROUP);
  EXPECT_EQ(Get("UpdateServerGroupOld"), "Alpha");
  EXPECT_TRUE(peer.Requests().empty());

  handle->operation.store(2);
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 1), UPD_ERR_IN_PROGRESS);
  handle->operation.store(0);
}

TEST_F(GroupSwitchTest, ASwitchWhoseListIsMissingStaysUnfinishedUntilTheNextCallGetsIt) {
  ASSERT_NE(handle, nullptr);
  // No list on the server: the switch is made but not finished.
  const int32_t failed = UpdSwitchModulesType(handle.get(), &params, 1);
  EXPECT_NE(failed, 0);
  EXPECT_NE(failed, UPD_ALREADY_IN_GROUP);
  EXPECT_EQ(Get("UpdateServerGroup"), "Prerelease");
  EXPECT_EQ(Get("SwitchUpdateGroupFinished"), "0");

  // Still no list: the retry reports the unfinished switch.
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 1), UPD_GROUP_SWITCH_INCOMPLETE);
  EXPECT_EQ(Get("SwitchUpdateGroupFinished"), "0");

  Serve();
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 1), 0);
  EXPECT_EQ(Get("SwitchUpdateGroupFinished"), "<none>");
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 1), UPD_ALREADY_IN_GROUP);

  // Back to the regular group (none stored: the empty one).
  EXPECT_EQ(UpdSwitchModulesType(handle.get(), &params, 0), 0);
  EXPECT_EQ(Get("UpdateServerGroup"), "");
  EXPECT_EQ(Get("SwitchUpdateGroupFinished"), "<none>");
}

// Leaving a group keeps, for that group, copies of the installed modules
// whose builds lie beyond what the new group's list reaches; a module the
// new group offers at its own build is not copied.
TEST_F(GroupSwitchTest, ASwitchKeepsForTheOldGroupOnlyModulesNewerThanTheNewGroupOffers) {
  ASSERT_NE(handle, nullptr);
  kit::UpdateTree tree;
  tree.main.entries = kit::EngineChain("SCAN", "scan64", 1000, 1);
  for (kit::ListEntry& entry : kit::EngineChain("OTHER", "other64", 3000, 1)) {
    tree.main.entries.push_back(entry);
  }
  kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www);
  const std::string modules = dir / "modules/";
  test::WriteFileMakingFolders(modules + "em001_64.dat",
                               test::ToyModule(2, 1, "scan", "2000", 2000, "newer scanner"));
  test::WriteFile(modules + "em002_64.dat", test::ToyModule(3, 1, "other", "3000", 3000, "other"));

  ASSERT_EQ(UpdSwitchModulesType(handle.get(), &params, 1), 0);
  EXPECT_EQ(Get("UpdateServerGroup"), "Prerelease");
  const std::string kept = dir / "work/backup/Release/";
  EXPECT_EQ(test::ReadFile(kept + "em001_64.dat"),
            test::ToyModule(2, 1, "scan", "2000", 2000, "newer scanner"));
  EXPECT_FALSE(test::Exists(kept + "em002_64.dat"));
  // The installed modules themselves stay.
  EXPECT_TRUE(test::Exists(modules + "em001_64.dat"));
  EXPECT_TRUE(test::Exists(modules + "em002_64.dat"));
}

}  // namespace
