// Shared set-up of the update-list retrieval tests: the served handle, request counts and the host's settings store.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/os/os_process.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/served_handle_fixture.h"
#include "tests/support/update_kit/update_tree.h"

namespace retrieval_test {

class RetrievalTest : public test::ServedHandleTest {
 protected:
  // "127.0.0.1:<port>", as the download manager names the host.
  std::string HostKey() const { return "127.0.0.1:" + std::to_string(peer.port()); }
  // Where the cache copy of the server path lies.
  std::string CachePath(const std::string& path) const {
    return updFiles + "127.0.0.1_" + std::to_string(peer.port()) + path;
  }

  // Writes the tree below the served folder (in `sub`, e.g. "a/").
  void Serve(kit::UpdateTree tree, const std::string& sub = "") {
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www + "/" + sub);
  }
  // One main list of one engine module, in an otherwise empty tree.
  static kit::UpdateTree SmallTree() {
    kit::UpdateTree tree;
    tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 1);
    return tree;
  }
  static std::string ListText(const kit::UpdateTree& tree) { return kit::WriteUpdateList(tree.main); }

  // Log lines asking for exactly this path (any method).
  int Requests(const std::string& path) const {
    int count = 0;
    for (const std::string& line : Log()) {
      if (line.find(" " + path + " ") != std::string::npos) ++count;
    }
    return count;
  }
  void ClearLog() { test::WriteFile(logFile, ""); }

  // Stores default servers {url, own weight} as the host keeps them.
  void StoreServers(const std::vector<std::pair<std::string, uint32_t>>& servers) {
    SettingsProvider* store = SettingsProviderOpen(params.settingsPath, 1, nullptr);
    ASSERT_NE(store, nullptr);
    for (size_t i = 0; i < servers.size(); ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(SettingsProviderSetString(store, ("DefaultServer" + n).c_str(), servers[i].first.c_str()), 1);
      ASSERT_EQ(SettingsProviderSetNumber(store, ("DefaultServerWeight" + n).c_str(), servers[i].second), 1);
    }
    ASSERT_EQ(SettingsProviderSetNumber(store, "DefaultServerCount", static_cast<uint32_t>(servers.size())), 1);
    SettingsProviderClose(store);
  }
  // A text value of the settings store, or "<missing>".
  std::string Setting(const std::string& name) const {
    SettingsProvider* store = SettingsProviderOpen(params.settingsPath, 1, nullptr);
    if (store == nullptr) return "<no store>";
    char text[256] = {};
    const bool found = SettingsProviderGetString(store, name.c_str(), text, sizeof text) == 1;
    SettingsProviderClose(store);
    return found ? text : "<missing>";
  }

  // Every regular file of the test folder outside the served tree, `keep` and
  // the test's own files.
  std::vector<std::string> FilesOutside(const std::string& keep) const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      if (path.rfind(www, 0) == 0 || path.rfind(keep, 0) == 0) continue;
      if (path == logFile || path == controlFile || path == dir / "settings.ini") continue;
      files.push_back(path);
    }
    return files;
  }

  int32_t Fetch(bool rotation = true) { return state.DownloadUpdateVer(&handle, rotation, 3); }

};

}  // namespace retrieval_test
