// skerry with the real updater.so beside it builds module mirrors from kit update trees served on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/skerry_fixture.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/lists/kup_info.h"

namespace {

namespace fs = std::filesystem;

class RealUpdater : public e2e::SkerryFixture {
 protected:
  RealUpdater() {
    fs::create_directories(www_);
    peer_.SetDefault(test::ServeFolder(www_));
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

  // The installed program with the real library, trusting the kit's root as
  // its certifier, as an administrator runs it.
  test::ProgramResult RunReal(const std::vector<std::string>& args,
                              std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile());
    for (const char* name : {"SKERRY_UPDATE_HOST", "ORM_DISABLE_CRASHDUMP"}) env.emplace(name, std::nullopt);
    return test::RunProgram(SKERRY_WITH_REAL_UPDATER, args, env, dir_.path());
  }

  // Signed main and "dll" lists with signed Kup chains, served below `path`.
  void ServeTree(const std::string& path, bool damagedSignedList = false) {
    kit::UpdateTree tree;
    tree.main.entries = kit::EngineChain("ENGINE", "scan64", 1000, 3);
    tree.dll.entries = kit::EngineChain("DLL", "scan64", 2000, 2, "dll");
    tree.listSigning.flipContentByte = damagedSignedList;
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www_ + "/" + path);
  }

  // Every Kup below `folder`, each of which must pass the full check with
  // its signature; returns how many there are.
  static int CheckedKups(const std::string& folder) {
    int kups = 0;
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || entry.path().extension() != ".kup") continue;
      ++kups;
      EXPECT_EQ(ReadKupUpdateInfo(path.c_str(), kKupCheckOnly, nullptr, 0, false), 0) << path;
    }
    return kups;
  }

  // Files named "settings.cfg" anywhere in the test's folder.
  std::vector<std::string> SettingsFiles() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename() == "settings.cfg") found.push_back(entry.path().string());
    return found;
  }

  kit::ScopedCertifier trusted_;  // the checks in this process trust what the program trusted
  std::string www_ = dir_ / "www";
  test::HttpTestPeer peer_;
};

TEST_F(RealUpdater, MirrorsOneProductPathWithCheckedKups) {
  ServeTree("vorn_upd/rk6");
  const std::string out = dir_ / "mirror";
  const auto r = RunReal({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                          "--outputDirectory", out, "--updateServer",
                          "http://" + Host() + "/vorn_upd/rk6/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
  EXPECT_EQ(CheckedKups(out), 5);  // three engine levels and two "dll" levels
  EXPECT_TRUE(fs::exists(out + "/update.ver")) << r.out;
  EXPECT_TRUE(fs::exists(out + "/dll/update.ver")) << r.out;
  EXPECT_EQ(SettingsFiles(), std::vector<std::string>{});
}

TEST_F(RealUpdater, ADamagedSignedListFailsItsProductOnlyAndTheRunEndsWithOne) {
  fs::create_directories(www_ + "/meta");
  test::WriteFile(www_ + "/meta/lists.txt", "[ENDPOINTS]\r\nvorn_upd/v6=1\r\nvorn_upd/v7=1\r\n");
  ServeTree("vorn_upd/v6", true);
  ServeTree("vorn_upd/v7");
  const std::string out = dir_ / "mirror";
  const auto r = RunReal({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                          "--outputDirectory", out},
                         {{"SKERRY_UPDATE_HOST", Host()}});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[error] Perform full mirror failed with error: Invalid digital "
                             "signature. Error code is: 4353"))
      << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
  // The damaged product got nothing; the other one is whole and checked.
  EXPECT_EQ(CheckedKups(out + "/vorn_upd/v6"), 0);
  EXPECT_FALSE(fs::exists(out + "/vorn_upd/v6/update.ver"));
  EXPECT_EQ(CheckedKups(out + "/vorn_upd/v7"), 5);
  EXPECT_TRUE(fs::exists(out + "/vorn_upd/v7/update.ver")) << r.out;
  EXPECT_EQ(SettingsFiles(), std::vector<std::string>{});
}

}  // namespace
