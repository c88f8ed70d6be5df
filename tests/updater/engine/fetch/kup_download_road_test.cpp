// The engine's part of a Kup download as the export runs it: prepare the requested groups and platforms, fetch them from a local update server, list what the host receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/updater/engine/lists/kup_test_util.h"
#include "updater/engine/fetch/kup_download.h"
#include "updater/engine/fetch/update_download.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"

namespace {

// Adds the group, plus a filename built from the section, such as "SCAN0" giving "SCAN0.dat",
// which the listed entry's fileName shows later.
kit::ListEntry Grouped(kit::ListEntry entry, const std::string& group) {
  kit::SetKey(&entry.keys, "group", group);
  kit::SetKey(&entry.keys, "filename", entry.section + ".dat");
  return entry;
}

// SCAN0 is in alpha and beta on the default platform, SCAN0_ARM is in beta for arm, and OTHER0 is
// in gamma. Asking for beta on platform 1 should select only SCAN0.
TEST(KupDownloadRoad, RequestedPackagesAreFetchedAndListedTheRestIsLeftOut) {
  kuptest::KitTrust trust;
  test::TempDir dir;
  const std::string site = dir / "site";
  const std::string updFiles = dir / "work/updfiles/";

  kit::UpdateTree tree;
  tree.main.entries = {
      Grouped(kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1), "alpha,beta"),
      Grouped(kit::ModuleEntry("SCAN0_ARM", "scan64", 100, 0, -1, "engine", "arm"), "beta"),
      Grouped(kit::ModuleEntry("OTHER0", "other64", 300, 0, -1), "gamma"),
  };
  kit::WriteUpdateTree(kuptest::Keys(), &tree, site);
  const std::string requestLog = dir / "requests.log";
  test::FolderOptions options;
  options.logFile = requestLog;
  test::HttpTestPeer peer;
  // Serves the written site folder and logs every request, so the test can check which files were
  // asked for.
  peer.SetDefault(test::ServeFolder(site, options));
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";

  // The handle as the export leaves it after fetching the update list.
  test::FakeHost host;
  UPDATER_PARAMS params{};
  params.size = sizeof params;
  host.Attach(&params);
  CUpdateListSet lists;
  CInstalledState state;
  CDownloadManager manager;
  manager.Initialize((dir / "work/cache").c_str());
  // A no-op sleeper, so any wait inside the TCP protocol returns at once.
  manager.TcpProtocol()->SetSleeper([](int32_t) {});
  CUpdaterContext handle;
  handle.params = &params;
  handle.lists = &lists;
  handle.installedState = &state;
  handle.downloadManager = &manager;
  // updFiles ends in '/', so the paths below are built by plain concatenation.
  StrCopy(handle.updFilesFolder(), kUpdaterPathSize, updFiles.c_str());
  StrCopy(handle.updVerPath, kUpdaterPathSize, (updFiles + "upd.ver").c_str());
  StrCopy(handle.lastUpdVerPath, kUpdaterPathSize, (updFiles + "lastupd.ver").c_str());
  StrCopy(handle.verFileBaseUrl(), kUpdaterPathSize, base.c_str());
  // Puts the site's update.ver where the handle expects the fetched list, as if that step had
  // already run.
  test::WriteFileMakingFolders(handle.updVerPath, test::ReadFile(site + "/update.ver"));

  CGroupList groups;
  groups.AddFromCommaList("beta");
  const int32_t platforms[] = {1};
  state.PrepareKupDownload(&handle, groups, KupPlatformSelection{platforms, 1});
  ASSERT_EQ(DownloadUpdateFiles(&handle), 0);
  // The host is told exactly once that modules were updated, and the notice carries the server's
  // base URL.
  EXPECT_EQ(host.modulesUpdated, std::vector<std::string>{base});

  ApiVector files = {nullptr, 0, 0, ApiDefaultAllocator()};
  ASSERT_EQ(ListDownloadedKups(updFiles.c_str(), groups, platforms, 1, &files), 0);

  ASSERT_EQ(files.count, 1u);
  auto* entry = static_cast<KUP_DOWNLOAD_ENTRY*>(files.items);
  EXPECT_EQ(entry->build, 100u);
  EXPECT_EQ(std::string(ApiStringText(&entry->type)), "scan64");
  EXPECT_EQ(std::string(ApiStringText(&entry->fileName)), "SCAN0.dat");
  const std::string path = ApiStringText(&entry->path);
  // The listed path lies inside the update-files folder.
  EXPECT_EQ(path.compare(0, updFiles.size(), updFiles), 0) << path;
  auto fileOf = [&](size_t i) {
    return *kit::FindKey(kit::FullSection(tree.main.entries[i]).keys, "file");
  };
  // The listed file holds the same bytes the server holds for SCAN0.
  EXPECT_EQ(test::ReadFile(path), test::ReadFile(site + "/" + fileOf(0)));
  // Only the requested package was asked for.
  const std::string log = test::ReadFile(requestLog);
  EXPECT_NE(log.find("GET /" + fileOf(0) + " 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(fileOf(1)), std::string::npos) << log;
  EXPECT_EQ(log.find(fileOf(2)), std::string::npos) << log;

  // Releases each entry's texts and the array through their allocators, drops upd.ver from the INI
  // cache, empties the lists and state, shuts down the manager, and puts the socket abort flag
  // back to 0 for later tests.
  for (ApiString* s : {&entry->type, &entry->version, &entry->path, &entry->fileName}) {
    ApiStringRelease(s);
  }
  files.allocator->Free(files.items);
  IniCacheDrop(handle.updVerPath);
  lists.Clear();
  state.Clear();
  manager.Uninitialize();
  OsSocketAbortFlag.exchange(0);
}

}  // namespace
