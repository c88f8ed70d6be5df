// A client updates from the mirror skerry built: the mirror is served by nginx as plain files and the updater's UpdPerformUpdate installs from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "tests/e2e/skerry_fixture.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

namespace fs = std::filesystem;

// A free port on 127.0.0.1 for the web server to take.
int FreePort() {
  // Binding to port 0 (address is zero-initialised) makes the kernel pick an unused loopback port,
  // which getsockname reads back. The socket is closed before returning so nginx can bind the
  // port. Returns 0 if bind or getsockname fails.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(s);
    return 0;
  }
  close(s);
  return ntohs(address.sin_port);
}

// A successful connect means something is listening on the port. This is the readiness check used
// both while nginx starts and by running().
bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

// nginx in the foreground, one process, serving `root` as plain files on
// 127.0.0.1; everything it writes stays in `folder`.
class Nginx {
 public:
  Nginx(const std::string& folder, const std::string& root) {
    // This holds the five *_temp_path folders named in the configuration, so nginx writes nothing
    // outside `folder`.
    fs::create_directories(folder + "/temp");
    port_ = FreePort();
    const std::string conf = folder + "/nginx.conf";
    // "daemon off" and "master_process off" keep nginx as the forked child itself, so pid_ is the
    // serving process and the destructor's SIGTERM stops it.
    test::WriteFile(conf, "daemon off;\nmaster_process off;\npid " + folder + "/nginx.pid;\nerror_log " +
                              folder + "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " +
                              folder + "/access.log;\n  client_body_temp_path " + folder +
                              "/temp/body;\n  proxy_temp_path " + folder + "/temp/proxy;\n  fastcgi_temp_path " +
                              folder + "/temp/fastcgi;\n  uwsgi_temp_path " + folder +
                              "/temp/uwsgi;\n  scgi_temp_path " + folder + "/temp/scgi;\n  server {\n    listen 127.0.0.1:" +
                              std::to_string(port_) + ";\n    root " + root + ";\n  }\n}\n");
    pid_ = fork();
    if (pid_ == 0) {
      // The -p prefix is `folder`. If exec fails, the child exits with 127, and the wait loop
      // below reaps it.
      execl("/usr/sbin/nginx", "nginx", "-p", folder.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // A 30 s backstop for busy machines; an nginx that exits (a bad
    // configuration, the port taken meanwhile) ends the wait at once.
    for (int i = 0; i < 1500 && !Accepts(port_); ++i) {
      // A reaped child sets pid_ to -1. running() then reports false, and the destructor neither
      // signals nor waits for a process that is gone.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      // 1500 tries of 20 ms each give the 30 s backstop.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // This blocks until nginx has exited, so the child is reaped before the test folder goes
      // away.
      waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Both checks are needed. After the 30 s backstop without a listener, pid_ is still positive but
  // Accepts is false.
  bool running() const { return pid_ > 0 && Accepts(port_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

struct HandleCloser {
  // The handle is released whenever a Handle leaves scope, including the early return of a failed
  // ASSERT.
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

// An engine chain the fake host can build: build 100, then an increment to 101.
kit::UpdateTree InstallableTree() {
  kit::UpdateTree tree;
  // The base module carries the file name the test later reads from the modules folder. Both
  // entries are in group "main", the group the fake host asks for.
  kit::ListEntry base = kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1);
  base.keys.push_back({"filename", "em001_64.dat"});
  base.keys.push_back({"group", "main"});
  base.payload = test::ToyModule(7, 1, "scan", "100", 100, "<base>");
  kit::ListEntry next = kit::ModuleEntry("SCAN1", "scan64", 101, 1, 100);
  next.keys.push_back({"group", "main"});
  // This increment takes build 100 to 101. Installed on top of the base, it gives the module
  // expected after the update, whose payload is "<base><next>".
  next.payload = test::ToyIncrement(100, 101, "<next>");
  tree.main.entries = {base, next};
  return tree;
}

class MirrorClient : public e2e::SkerryFixture {
 protected:
  ~MirrorClient() override { IniCacheClear(); }

  int64_t Stored(const std::string& settingsUrl, const char* name) {
    // Returns -1 if the store cannot be opened or the name is missing (found != 1). Widening to
    // int64_t keeps -1 apart from every uint32_t value.
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    if (store == nullptr) return -1;
    uint32_t value = 0;
    const int found = SettingsProviderGetNumber(store, name, &value);
    SettingsProviderClose(store);
    return found == 1 ? static_cast<int64_t>(value) : -1;
  }

  kit::ScopedCertifier trusted_;
};

TEST_F(MirrorClient, AnEmptyModulesFolderUpdatesFromTheMirrorAndARerunHasNothingToDo) {
  // skerry with the real library builds the mirror from a served kit tree.
  const std::string www = dir_ / "www";
  kit::UpdateTree tree = InstallableTree();
  // The tree goes under www/vorn_upd/rk6. The upstream peer serves www, so skerry's --updateServer
  // URL below reaches it.
  kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, www + "/vorn_upd/rk6");
  test::HttpTestPeer upstream;
  upstream.SetDefault(test::ServeFolder(www));
  const std::string mirror = dir_ / "mirror";
  const auto r = test::RunProgram(
      SKERRY_WITH_REAL_UPDATER,
      {"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work", "--outputDirectory", mirror,
       "--updateServer", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/vorn_upd/rk6/"},
      {{"SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile()}, {"SKERRY_UPDATE_HOST", std::nullopt}},
      dir_.path());
  // skerry must exit 0, having written the mirror into `mirror`, before nginx starts serving that
  // folder as its root.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  Nginx web(dir_ / "nginx", mirror);
  ASSERT_TRUE(web.running()) << test::ReadFile(dir_ / "nginx/error.log");

  const std::string modules = dir_ / "modules/";
  fs::create_directories(modules);
  const std::string settingsUrl = "file://" + (dir_ / "settings.ini");
  // The modules folder starts empty, so everything installed comes from the mirror.
  Handle handle(UpdInitialize2((dir_ / "client").c_str(), modules.c_str(), "1.0", nullptr, 0));
  ASSERT_NE(handle, nullptr);
  test::FakeHost host;
  host.groups = "main";
  UPDATER_PARAMS params = {};
  params.size = sizeof params;
  host.Attach(&params);
  StrCopy(params.settingsPath, sizeof params.settingsPath, settingsUrl.c_str());
  // The client is pointed at nginx, not at the upstream peer, so the packages can only come from
  // the mirror.
  StrCopy(params.server, sizeof params.server, web.Url().c_str());

  uint32_t flags = 0;
  ASSERT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), 0);
  EXPECT_EQ(flags, 0x20Du);
  EXPECT_EQ(test::ReadFile(modules + "em001_64.dat"), test::ToyModule(7, 1, "scan", "101", 101, "<base><next>"));
  // The client's module version file is expected to match the mirror's update.ver byte for byte.
  EXPECT_EQ(test::ReadFile(handle->Path(kSlotModVer)), test::ReadFile(mirror + "/update.ver"));
  EXPECT_GT(Stored(settingsUrl, "LastUpdate"), 0);

  // The packages came from the mirror behind nginx.
  const std::string log = dir_ / "nginx/access.log";
  const std::string first = test::ReadFile(log);
  EXPECT_NE(first.find(".kup"), std::string::npos) << first;
  // Only the log lines after this offset belong to the rerun. That rerun should fetch update.ver
  // but download no .kup package.
  const size_t seen = first.size();
  flags = 0;
  EXPECT_EQ(UpdPerformUpdate(handle.get(), &params, &flags), UPD_NOTHING_TO_DO);
  const std::string rerun = test::ReadFile(log).substr(seen);
  EXPECT_EQ(rerun.find(".kup"), std::string::npos) << rerun;
  EXPECT_NE(rerun.find("update.ver"), std::string::npos) << rerun;
}

}  // namespace
