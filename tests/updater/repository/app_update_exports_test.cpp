// The application-update exports over a served repository: result records too small, an installer that is still at work keeping the handle busy, and the stored attempt time.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "tests/updater/repository/app_update_bench.h"
#include "updater/engine/support/updater_context.h"

namespace apptest {
namespace {

using repotest::Document;
using repotest::OfferAll;

constexpr char kProduct[] = "com.vorn.product";
const std::string kInstaller = std::string(2000, 'I') + " installer 3.0";

class AppUpdateExportsTest : public AppUpdateBench {
 protected:
  AppUpdateExportsTest() {
    std::snprintf(params.settingsPath, sizeof params.settingsPath, "%s", settingsUrl.c_str());
  }
  ~AppUpdateExportsTest() override { IniCacheClear(); }

  void ServeInstaller() {
    PutMetadata(kProduct, Document(OfferAll({"inst"}), {Package("inst", kProduct, 8, V4(3, 0, 0, 0),
                                                               "3.0.0.0", "setup.bin", kInstaller)}));
    PutFile("com/vorn/product/setup.bin", kInstaller);
  }

  int64_t Stored(const char* name) {
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    if (store == nullptr) return -1;
    uint32_t value = 0;
    const int found = SettingsProviderGetNumber(store, name, &value);
    SettingsProviderClose(store);
    return found == 1 ? static_cast<int64_t>(value) : -1;
  }

  std::string settingsUrl = "file://" + (work / "settings.ini");
};

TEST_F(AppUpdateExportsTest, ResultRecordsBelowTheirSizeAreRefusedUntouched) {
  ServeInstaller();
  RequestBuilder request;
  request.eulaAccepted = 1;
  APP_UPDATE_REQUEST check = request.Check(handle, &params);
  APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
  CheckResult checked;
  PerformResult performed;
  checked.info.size = 247;
  performed.result.size = 535;
  EXPECT_EQ(UpdCheckForAppUpdate(&check, &checked.info), UPD_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), UPD_ERR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(checked.Items().empty());
  EXPECT_TRUE(performed.Steps().empty());
  EXPECT_EQ(performed.result.state, 0u);
  EXPECT_TRUE(PackageRequests().empty());
  EXPECT_EQ(Stored("LastAppUpdateAttempt"), -1);
  EXPECT_EQ(UpdCheckForAppUpdate(nullptr, &checked.info), UPD_ERR_NOT_INITIALIZED);
}

TEST_F(AppUpdateExportsTest, AnInstallerStillAtWorkKeepsTheHandleBusyUntilReset) {
  ServeInstaller();
  RequestBuilder request;
  request.eulaAccepted = 1;
  host.installAnswer = 0x5008;
  APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
  PerformResult performed;
  EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), 0x5008);
  EXPECT_EQ(performed.result.state, 1u);
  EXPECT_EQ(handle->operation.load(), static_cast<uint32_t>(UPD_OPERATION_UPDATING_PCUS));
  EXPECT_GT(Stored("LastAppUpdateAttempt"), 0);

  UPDATER_MIRROR_PARAMS mirror{};
  mirror.enabled = 1;
  mirror.callback = AppHost::Callback;
  params.mirror = &mirror;
  EXPECT_EQ(UpdPerformMirror(handle, &params), UPD_ERR_IN_PROGRESS);
  UpdResetUpdate(handle);
  EXPECT_EQ(handle->operation.load(), 0u);
  params.mirror = nullptr;

  // Any other answer leaves the handle idle.
  host.installAnswer = 0;
  PerformResult again;
  APP_UPDATE_REQUEST3 second = request.Perform(handle, &params);
  EXPECT_EQ(UpdPerformAppUpdate3(&second, &again.result), 0);
  EXPECT_EQ(handle->operation.load(), 0u);
}

// A host whose installer hand-over throws: the exception goes up through
// the worker to the export.
int32_t ThrowOnHandover(uint32_t event, void* data, void* user) {
  if (event == UPD_EVENT_INSTALL_PACKAGE) throw std::runtime_error("host fault");
  return AppHost::Callback(event, data, user);
}

TEST_F(AppUpdateExportsTest, AWorkerThatThrowsLeavesTheHandleFreeForTheNextExport) {
  ServeInstaller();
  RequestBuilder request;
  request.eulaAccepted = 1;
  params.callback = ThrowOnHandover;
  APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
  PerformResult performed;
  EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), UPD_ERR_NO_MEMORY);
  EXPECT_EQ(handle->operation.load(), 0u);

  // The next exports run instead of finding an operation in progress.
  params.callback = AppHost::Callback;
  EXPECT_NE(UpdCleanupModules(handle, &params), UPD_ERR_IN_PROGRESS);
  host.installAnswer = 0;
  PerformResult again;
  APP_UPDATE_REQUEST3 second = request.Perform(handle, &params);
  EXPECT_EQ(UpdPerformAppUpdate3(&second, &again.result), 0);
  EXPECT_EQ(handle->operation.load(), 0u);
}

}  // namespace
}  // namespace apptest
