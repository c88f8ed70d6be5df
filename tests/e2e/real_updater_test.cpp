// skerry with the real updater.so beside it builds module mirrors from kit update trees served on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/skerry_fixture.h"
#include "tests/support/fixtures/bind_mount.h"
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
  // its certifier, as an administrator runs it; `started` (optional) acts on
  // the running program.
  test::ProgramResult RunReal(const std::vector<std::string>& args,
                              std::map<std::string, std::optional<std::string>> env = {},
                              const std::function<void(pid_t)>& started = {}) {
    env.emplace("SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile());
    for (const char* name : {"SKERRY_UPDATE_HOST", "ORM_DISABLE_CRASHDUMP"}) env.emplace(name, std::nullopt);
    if (started) return test::RunProgram(SKERRY_WITH_REAL_UPDATER, args, env, dir_.path(), started);
    return test::RunProgram(SKERRY_WITH_REAL_UPDATER, args, env, dir_.path());
  }

  // A module mirror command line of the served rk6 path, or (without a
  // link) of the served products list.
  std::vector<std::string> MirrorLine(const std::string& work, const std::string& out, bool fromLink = true) {
    std::vector<std::string> args = {"--mirrorType", "regular", "--intermediateUpdateDirectory", work,
                                     "--outputDirectory", out};
    if (fromLink) args.insert(args.end(), {"--updateServer", "http://" + Host() + "/vorn_upd/rk6/"});
    return args;
  }

  // Serves the folder with the faults of the control file (see
  // test::FolderOptions) and a log of the requests.
  void ServeWithControl() {
    test::WriteFile(control_, "");
    test::WriteFile(requests_, "");
    test::FolderOptions options;
    options.controlFile = control_;
    options.logFile = requests_;
    peer_.SetDefault(test::ServeFolder(www_, options));
  }

  // The server path of the first Kup served below `path` (in name order).
  std::string FirstKupBelow(const std::string& path) const {
    std::vector<std::string> kups;
    for (const auto& entry : fs::recursive_directory_iterator(www_ + "/" + path))
      if (entry.path().extension() == ".kup") kups.push_back(entry.path().string().substr(www_.size()));
    std::sort(kups.begin(), kups.end());
    return kups.empty() ? std::string() : kups.front();
  }

  // Makes the server hold `path` until Release.
  void Hold(const std::string& path) { test::WriteFile(control_, path + " hold\n"); }
  void Release() { test::WriteFile(control_, ""); }

  // Waits (30 s at most) until the server holds a request for path (the
  // updater asks for a file's head before the file).
  bool WaitUntilHeld(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
      if (test::ReadFile(requests_).find(" " + path + " 0 hold") != std::string::npos) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  // The names in a folder, sorted (none when it does not exist).
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The Kups in the mirror folder and its "dll" and "dylib" folders that
  // the list beside them does not name.
  static std::vector<std::string> UnlistedKups(const std::string& folder) {
    std::vector<std::string> unlisted;
    for (const std::string& sub : {std::string(), std::string("/dll"), std::string("/dylib")}) {
      if (!fs::exists(folder + sub)) continue;
      const std::string list = test::ReadFile(folder + sub + "/update.ver");
      for (const auto& entry : fs::directory_iterator(folder + sub)) {
        const std::string name = entry.path().filename();
        if (entry.path().extension() == ".kup" && list.find(name) == std::string::npos) unlisted.push_back(name);
      }
    }
    return unlisted;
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
  std::string control_ = dir_ / "control";
  std::string requests_ = dir_ / "requests";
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

// The updater makes its temporary files where the program makes its own: a
// TMPDIR that names no folder, or one the run cannot write, is named and
// /tmp taken.
TEST_F(RealUpdater, AMirrorRunWithATemporaryFolderItCannotUseWorksInTmp) {
  ServeTree("vorn_upd/rk6");
  // Root may write anything but a read-only mount.
  fs::create_directories(dir_ / "tmp");
  test::ScopedBindMount readOnly(dir_ / "tmp", dir_ / "read-only", true);
  if (!readOnly.mounted()) GTEST_SKIP() << "this test may not mount";
  const struct {
    std::string folder;
    std::string why;
  } cases[] = {{"/nonexistent", "names no folder"}, {dir_ / "read-only", "cannot be written (Read-only file system)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string out = dir_ / "mirror";
    fs::remove_all(out);
    fs::remove_all(dir_ / "work");
    const auto r = RunReal(MirrorLine(dir_ / "work", out), {{"TMPDIR", c.folder}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[warning] TMPDIR '" + c.folder + "' " + c.why + ": temporary files go to /tmp"))
        << r.out;
    EXPECT_EQ(CheckedKups(out), 5);
  }
}

// With /tmp read-only and TMPDIR unset the updater has nowhere for its
// temporary files: the run is refused at the start, naming the folder tried
// and TMPDIR, rather than failing its product with a bare result code.
TEST_F(RealUpdater, AMirrorRunWithoutAWritableTemporaryFolderNamesItAndTmpdir) {
  // /tmp read-only in a mount namespace of the run's own; the test's folder,
  // which may lie in /tmp, stays writable.
  const std::vector<std::string> readOnlyTmp = {
      "--mount", "--propagation", "private", "/bin/sh", "-c",
      "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && mount --bind \"$0\" \"$0\" && "
      "mount -o remount,bind,rw \"$0\" && exec \"$@\"",
      dir_.path()};
  std::vector<std::string> probe = readOnlyTmp;
  probe.push_back("/bin/true");
  if (test::RunProgram("/usr/bin/unshare", probe).exitCode != 0) GTEST_SKIP() << "this test may not make a mount namespace";
  ServeTree("vorn_upd/rk6");
  std::vector<std::string> line = readOnlyTmp;
  line.push_back(SKERRY_WITH_REAL_UPDATER);
  for (const std::string& arg : MirrorLine(dir_ / "work", dir_ / "mirror")) line.push_back(arg);
  const auto r = test::RunProgram("/usr/bin/unshare", line,
                                  {{"SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile()},
                                   {"TMPDIR", std::nullopt},
                                   {"SKERRY_UPDATE_HOST", std::nullopt},
                                   {"ORM_DISABLE_CRASHDUMP", "1"}},
                                  dir_.path());
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[error] Cannot make temporary files: the temporary folder '/tmp' cannot be written "
                             "(Read-only file system), and TMPDIR is not set: set TMPDIR to a folder the run can "
                             "write"))
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "mirror"));
}

// A certifier key setting that cannot be used is the administrator's to mend:
// it is named at once, and the server is not blamed for a bad signature.
TEST_F(RealUpdater, ACertifierKeySettingThatCannotBeUsedIsRefusedBeforeAnyRequest) {
  ServeTree("vorn_upd/rk6");
  ServeWithControl();
  const std::string notAKey = dir_ / "not-a-key.pgp";
  test::WriteFile(notAKey, "-----BEGIN PGP PUBLIC KEY BLOCK-----\n");
  const std::string out = dir_ / "mirror";
  for (const std::string& setting : {std::string(), dir_ / "missing.pgp", notAKey}) {
    SCOPED_TRACE(setting);
    const auto r = RunReal(MirrorLine(dir_ / "work", out), {{"SKERRY_PGP_CERTIFIER_KEY", setting}});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<std::string> errors = LinesStarting(r.out, "[error]");
    EXPECT_EQ(errors.size(), 1u) << r.out;
    if (errors.size() == 1) {
      EXPECT_EQ(errors[0].rfind("[error] Invalid setting: SKERRY_PGP_CERTIFIER_KEY", 0), 0u) << r.out;
    }
    EXPECT_EQ(r.out.find("Invalid digital signature"), std::string::npos) << r.out;
    EXPECT_EQ(test::ReadFile(requests_), "");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir_ / "work"));
  }
  // A usable key runs as before.
  const auto r = RunReal(MirrorLine(dir_ / "work", out));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(CheckedKups(out), 5);
}

// A cron run overlapping a manual one: a second run on the output or on the
// work folder of a run is refused at once, before any request and without
// making anything, while the first run is at its second product; the first
// makes the mirror one run makes, and lets both folders go when it ends.
TEST_F(RealUpdater, ASecondMirrorRunOnAFolderInUseIsRefusedAtOnceAndTheFirstMirrorsEveryProduct) {
  fs::create_directories(www_ + "/meta");
  test::WriteFile(www_ + "/meta/lists.txt", "[ENDPOINTS]\r\nvorn_upd/v6=1\r\nvorn_upd/v7=1\r\n");
  ServeTree("vorn_upd/v6");
  ServeTree("vorn_upd/v7");
  ServeWithControl();
  const std::string held = FirstKupBelow("vorn_upd/v7");
  ASSERT_FALSE(held.empty());
  Hold(held);
  const std::string out = dir_ / "mirror";
  const std::string work = dir_ / "work";
  const std::map<std::string, std::optional<std::string>> host = {{"SKERRY_UPDATE_HOST", Host()}};

  const auto first = RunReal(MirrorLine(work, out, false), host, [&](pid_t) {
    const bool holding = WaitUntilHeld(held);
    EXPECT_TRUE(holding);
    const std::vector<std::string> top = Names(dir_.path());
    const std::vector<std::string> inWork = Names(work);
    EXPECT_NE(std::find(top.begin(), top.end(), ".mirror.skerry-lock"), top.end());
    const std::string requests = test::ReadFile(requests_);
    // The same output with another work folder; the same work folder with a
    // new output below a folder that does not exist yet.
    const std::pair<std::vector<std::string>, std::string> seconds[] = {
        {MirrorLine(dir_ / "work2", out, false), "The output directory '" + out + "' is in use by another run"},
        {MirrorLine(work, dir_ / "new/mirror", false),
         "The intermediate directory '" + work + "' is in use by another run"},
        {MirrorLine(work, dir_ / "new/mirror"), "The intermediate directory '" + work + "' is in use by another run"},
    };
    for (const auto& [line, refusal] : seconds) {
      const auto second = RunReal(line, host);
      EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
      EXPECT_TRUE(HasLine(second.out, "[error] " + refusal)) << second.out;
      EXPECT_EQ(second.out.find("Mirror created successfully"), std::string::npos) << second.out;
      EXPECT_EQ(Names(dir_.path()), top);
      EXPECT_EQ(Names(work), inWork);
      EXPECT_EQ(test::ReadFile(requests_), requests);
    }
    Release();
  });
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_TRUE(HasLine(first.out, "[info] Mirror created successfully")) << first.out;
  for (const char* product : {"v6", "v7"}) {
    const std::string folder = out + "/vorn_upd/" + product;
    EXPECT_EQ(CheckedKups(folder), 5) << product;
    EXPECT_EQ(UnlistedKups(folder), std::vector<std::string>{}) << product;
  }
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"control", "mirror", "requests", "work", "www"}));
  EXPECT_FALSE(fs::exists(work + "/.skerry-lock"));

  // A later run on the same folders is not refused.
  const auto later = RunReal(MirrorLine(work, out, false), host);
  EXPECT_EQ(later.exitCode, 0) << later.out << later.err;
  EXPECT_EQ(CheckedKups(out + "/vorn_upd/v7"), 5);
  EXPECT_FALSE(fs::exists(dir_ / ".mirror.skerry-lock"));
  EXPECT_FALSE(fs::exists(work + "/.skerry-lock"));
}

TEST_F(RealUpdater, AMirrorRunStoppedBySigtermOrSigintLetsItsFoldersGo) {
  ServeTree("vorn_upd/rk6");
  ServeWithControl();
  const std::string held = FirstKupBelow("vorn_upd/rk6");
  ASSERT_FALSE(held.empty());
  const std::string out = dir_ / "mirror";
  const std::string work = dir_ / "work";
  for (const int signal : {SIGTERM, SIGINT}) {
    Hold(held);
    test::WriteFile(requests_, "");
    const auto r = RunReal(MirrorLine(work, out), {}, [&](pid_t pid) {
      const bool holding = WaitUntilHeld(held);
      EXPECT_TRUE(holding);
      EXPECT_TRUE(fs::exists(work + "/.skerry-lock"));
      kill(pid, signal);
    });
    Release();
    EXPECT_EQ(r.exitCode, 1) << "signal " << signal << "\n" << r.out;
    EXPECT_TRUE(HasLine(r.out, "[error] Stopped by signal " + std::to_string(signal))) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / ".mirror.skerry-lock")) << signal;
    EXPECT_FALSE(fs::exists(work + "/.skerry-lock")) << signal;
  }
  const auto r = RunReal(MirrorLine(work, out));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(CheckedKups(out), 5);
}

// flock(1) on the mirror or work folder (the cron idiom that keeps one job
// at a time) is the user's lock, not a run's: the run goes ahead, every time.
TEST_F(RealUpdater, AUsersFlockOnTheMirrorFoldersIsNoRun) {
  ServeTree("vorn_upd/rk6");
  const std::string out = dir_ / "mirror";
  const std::string work = dir_ / "work";
  fs::create_directories(out);
  fs::create_directories(work);
  std::vector<std::string> line = {"-n", work, "/usr/bin/flock", "-n", out, SKERRY_WITH_REAL_UPDATER};
  for (const std::string& arg : MirrorLine(work, out)) line.push_back(arg);
  const std::map<std::string, std::optional<std::string>> env = {
      {"SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile()},
      {"SKERRY_UPDATE_HOST", std::nullopt},
      {"ORM_DISABLE_CRASHDUMP", std::nullopt}};
  for (int run = 0; run < 2; ++run) {
    const auto r = test::RunProgram("/usr/bin/flock", line, env, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << "run " << run << "\n" << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully")) << r.out;
    EXPECT_EQ(CheckedKups(out), 5) << "run " << run;
    EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"mirror", "work", "www"}));
    EXPECT_FALSE(fs::exists(out + "/.skerry-lock"));
  }
}

// Folders that are one, or one inside the other, run as they did before the
// runs took locks; a lock file that a killed run left in the folder that is
// both holds nothing and is no reason to refuse.
TEST_F(RealUpdater, AnOutputThatIsTheWorkFolderOrHoldsItOrLiesInItIsMirroredRunAfterRun) {
  ServeTree("vorn_upd/rk6");
  const struct {
    const char* work;
    const char* out;
    bool killedRunsLock;  // in the work folder
  } cases[] = {{"both", "both", false},
               {"both/", "./both", true},
               {"mirror/work", "mirror", true},
               {"work", "work/mirror", false}};
  for (const auto& c : cases) {
    const std::string work = dir_ / c.work;
    const std::string out = dir_ / c.out;
    const std::string where = std::string(c.work) + " " + c.out;
    for (const char* folder : {"both", "mirror", "work"}) fs::remove_all(dir_ / folder);
    if (c.killedRunsLock) test::WriteFileMakingFolders(work + "/.skerry-lock", "");
    for (int run = 0; run < 2; ++run) {
      const auto r = RunReal(MirrorLine(work, out));
      EXPECT_EQ(r.exitCode, 0) << where << " run " << run << "\n" << r.out << r.err;
      EXPECT_TRUE(fs::exists(out + "/update.ver")) << where;
      EXPECT_EQ(UnlistedKups(out), std::vector<std::string>{}) << where;
      const std::vector<std::string> top = Names(dir_.path());
      EXPECT_EQ(std::count_if(top.begin(), top.end(),
                              [](const std::string& name) { return name.find(".skerry-lock") != std::string::npos; }),
                0)
          << where;
      EXPECT_FALSE(fs::exists(work + "/.skerry-lock")) << where;
    }
  }
}

}  // namespace
