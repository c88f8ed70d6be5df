// The installer hand-over: a package downloaded into a private temporary file, checked, handed to the host with event 41 under a shared lock, and deleted on every path.
#include "updater/repository/pcu_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/package_source/download_package_source.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"

namespace {

// What the host saw of event 41, looked at while the file was still there.
struct Handover {
  std::string path;
  bool existed = false;
  mode_t mode = 0;
  bool exclusiveRefused = false;  // another holder cannot lock it for writing
  bool sharedAllowed = false;     // ... but can share the read lock
};

// Answers 0 to every event except `UPD_EVENT_INSTALL_PACKAGE`. For that event it inspects the file
// inside the callback, because the file is gone once the call returns.
struct Host {
  int32_t answer = 0;
  std::vector<Handover> handovers;

  static int32_t Callback(uint32_t event, void* data, void* user) {
    auto* self = static_cast<Host*>(user);
    if (event != UPD_EVENT_INSTALL_PACKAGE) return 0;
    Handover seen;
    // The data points to a variable that holds the path's text pointer.
    const char* text = *static_cast<const char* const*>(data);
    // A null path becomes "", so `stat` fails and `existed` stays false.
    seen.path = text != nullptr ? text : "";
    struct stat info {};
    seen.existed = stat(seen.path.c_str(), &info) == 0;
    // The mask 07777 drops the file-type bits but keeps the permission and special bits, so 0600
    // can be compared directly.
    seen.mode = info.st_mode & 07777;
    const int fd = open(seen.path.c_str(), O_RDONLY);
    if (fd >= 0) {
      seen.exclusiveRefused = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      seen.sharedAllowed = flock(fd, LOCK_SH | LOCK_NB) == 0;
      close(fd);
    }
    self->handovers.push_back(seen);
    return self->answer;
  }
};

class PcuManagerTest : public ::testing::Test {
 protected:
  PcuManagerTest() {
    tempFolder = dir / "tmp";
    mkdir(tempFolder.c_str(), 0700);
    const char* old = std::getenv("TMPDIR");
    // Whether `TMPDIR` existed is remembered, so the destructor can unset it instead of leaving it
    // set to an empty value.
    if (old != nullptr) oldTmp = old, hadTmp = true;
    setenv("TMPDIR", tempFolder.c_str(), 1);

    params.size = sizeof params;
    params.callback = Host::Callback;
    params.userData = &host;
    std::snprintf(params.applicationId, sizeof params.applicationId, "com.vorn.app");
    handle.params = &params;

    manager.Initialize((dir / "cache").c_str());
    // The sleeper does nothing, so any retry waits in the transfer code return at once.
    manager.TcpProtocol()->SetSleeper([](int32_t) {});
    peer.SetDefault(test::ServeFolder(site.path()));
    source = std::make_unique<test::DownloadPackageSource>(
        manager, &params, "http://127.0.0.1:" + std::to_string(peer.port()) + "/");

    test::WriteFileMakingFolders(site / "com/vorn/app/setup.bin", kPackage);
    application.path = "setup.bin";
    application.hash = test::Sha1Hex(kPackage);
    application.format = 8;
  }
  ~PcuManagerTest() override {
    peer.Stop();
    manager.Uninitialize();
    if (hadTmp) {
      setenv("TMPDIR", oldTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Names in the temporary folder that begin with "PCU".
  std::vector<std::string> LeftOver() {
    std::vector<std::string> names;
    if (DIR* d = opendir(tempFolder.c_str())) {
      while (dirent* e = readdir(d)) {
        // `rfind(prefix, 0) == 0` is a starts-with test.
        if (std::string(e->d_name).rfind("PCU", 0) == 0) names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  const std::string kPackage = std::string(5000, 'P') + "installer";
  test::TempDir dir;
  test::TempDir site;
  std::string tempFolder;
  std::string oldTmp;
  bool hadTmp = false;
  Host host;
  UPDATER_PARAMS params = {};
  CUpdaterContext handle;
  CDownloadManager manager;
  test::HttpTestPeer peer;
  std::unique_ptr<test::DownloadPackageSource> source;
  ApplicationInfo application;
  PcuManager pcu;
};

TEST_F(PcuManagerTest, HostAnswerIsTheResultAndTheFileWasPrivateAndLocked) {
  host.answer = 12345;
  EXPECT_EQ(pcu.InstallApplicationPackage(&handle, *source, application), 12345);
  EXPECT_EQ(source->lastUrl,
            "http://127.0.0.1:" + std::to_string(peer.port()) + "/com/vorn/app/setup.bin");
  ASSERT_EQ(host.handovers.size(), 1u);
  const Handover& seen = host.handovers[0];
  EXPECT_EQ(seen.path, source->lastTarget);
  // The handed-over file lies directly in `TMPDIR` and its name begins with "PCU".
  EXPECT_EQ(seen.path.rfind(tempFolder + "/PCU", 0), 0u) << seen.path;
  EXPECT_TRUE(seen.existed);
  EXPECT_EQ(seen.mode, 0600u);
  EXPECT_TRUE(seen.exclusiveRefused) << "the file must be held under a shared lock";
  EXPECT_TRUE(seen.sharedAllowed);
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(PcuManagerTest, TwoInstallsUseTwoNamesAndLeaveNothing) {
  host.answer = 0;
  EXPECT_EQ(pcu.InstallApplicationPackage(&handle, *source, application), 0);
  EXPECT_EQ(pcu.InstallApplicationPackage(&handle, *source, application), 0);
  ASSERT_EQ(host.handovers.size(), 2u);
  // Each install gets a fresh name, and both files are deleted again.
  EXPECT_NE(host.handovers[0].path, host.handovers[1].path);
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(PcuManagerTest, DigestMismatchIsNeverHandedOver) {
  application.hash = test::Sha1Hex("another package");
  EXPECT_EQ(pcu.InstallApplicationPackage(&handle, *source, application), UPD_ERR_SIGNATURE);
  EXPECT_TRUE(host.handovers.empty());
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(PcuManagerTest, FailedDownloadGivesItsCodeAndDeletesTheFile) {
  application.path = "missing.bin";
  const int32_t result = pcu.InstallApplicationPackage(&handle, *source, application);
  EXPECT_NE(result, 0);
  // The result is the download's own code, passed on unchanged.
  EXPECT_EQ(result, manager.DownloadFile(1, source->lastUrl.c_str(), (dir / "probe").c_str(),
                                         &params, nullptr, nullptr, nullptr, false, false, nullptr));
  EXPECT_TRUE(host.handovers.empty());
  EXPECT_FALSE(test::Exists(source->lastTarget));
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(PcuManagerTest, NoCallbackOrNoRecordGives0x1301AndDeletesTheFile) {
  params.callback = nullptr;
  EXPECT_EQ(pcu.InstallApplicationPackage(&handle, *source, application), UPD_ERR_ARGUMENT);
  EXPECT_TRUE(LeftOver().empty());

  UnixPcuInstaller installer;
  CUpdaterContext bare;
  // A context whose `params` was never set is refused with `UPD_ERR_ARGUMENT` before the path is
  // used.
  EXPECT_EQ(installer.Install(&bare, "/nowhere", nullptr, 8), UPD_ERR_ARGUMENT);
}

TEST_F(PcuManagerTest, WithoutAnInstallerTheResultIs3) {
  pcu.SetInstaller(nullptr);
  EXPECT_EQ(pcu.InstallApplicationPackage(&handle, *source, application), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(PcuManagerTest, NoTemporaryFileGives0x1015) {
  // A temporary folder whose parent is a regular file cannot hold the file.
  test::WriteFile(dir / "plain", "x");
  // A folder below a regular file cannot be created, so making the temporary file fails before any
  // download starts.
  setenv("TMPDIR", (dir / "plain/sub").c_str(), 1);
  EXPECT_EQ(pcu.InstallApplicationPackage(&handle, *source, application), UPD_ERR_TEMP_FILE_NAME);
  EXPECT_TRUE(source->lastUrl.empty()) << "nothing is downloaded";
}

}  // namespace
