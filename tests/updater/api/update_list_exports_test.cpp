// The update-list exports: the list fetch and its busy answer, the "UP_HASH" digest, the mirror-server test, the Kup download against a local update server, the placeholders.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_tree.h"
#include "tests/updater/api/live_backup_store.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_manager.h"

namespace {

struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

const char kHash[] = "0123456789ABCDEF0123456789ABCDEF01234567";

std::string Base(const test::HttpTestPeer& peer) {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
}

// ---- UpdRetrieveUpdateHash ---------------------------------------------------

class UpdateHashTest : public ::testing::Test {
 protected:
  UpdateHashTest() : handle(UpdInitialize2(dir.path().c_str(), "/m", "1.0", nullptr, 0)) {}
  ~UpdateHashTest() override { IniCacheDrop(handle->lastUpdVerPath); }

  void WriteLastList(const std::string& text) {
    test::WriteFileMakingFolders(handle->lastUpdVerPath, text);
    IniCacheDrop(handle->lastUpdVerPath);
  }

  test::TempDir dir;
  Handle handle;
};

TEST_F(UpdateHashTest, ReportsTheSizeNeededAndCopiesOnlyIntoABufferThatFits) {
  WriteLastList(std::string("[SETUP]\r\nx=1\r\n[UP_HASH]\r\nhash=") + kHash + "\r\n");
  const uint64_t textLength = std::strlen(kHash);

  uint64_t length = 100;
  EXPECT_EQ(UpdRetrieveUpdateHash(handle.get(), nullptr, &length), UPD_ERR_ARGUMENT);
  EXPECT_EQ(length, textLength + 1);

  std::vector<char> buffer(64, 'x');
  length = textLength;  // one byte short: no room for the terminator
  EXPECT_EQ(UpdRetrieveUpdateHash(handle.get(), buffer.data(), &length), UPD_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 'x');

  length = textLength + 1;
  EXPECT_EQ(UpdRetrieveUpdateHash(handle.get(), buffer.data(), &length), UPD_OK);
  EXPECT_EQ(length, textLength);
  EXPECT_STREQ(buffer.data(), kHash);
}

TEST_F(UpdateHashTest, WithoutADigestTheLengthBecomesZero) {
  for (const char* list : {"[SETUP]\r\nx=1\r\n", "[UP_HASH]\r\nother=1\r\n", "[UP_HASH]\r\nhash=\r\n"}) {
    SCOPED_TRACE(list);
    WriteLastList(list);
    char buffer[64] = {};
    uint64_t length = sizeof buffer;
    EXPECT_EQ(UpdRetrieveUpdateHash(handle.get(), buffer, &length), UPD_ERR_NO_UPDATE_HASH);
    EXPECT_EQ(length, 0u);
  }
  // No last list at all.
  std::remove(handle->lastUpdVerPath);
  IniCacheDrop(handle->lastUpdVerPath);
  uint64_t length = 64;
  EXPECT_EQ(UpdRetrieveUpdateHash(handle.get(), nullptr, &length), UPD_ERR_NO_UPDATE_HASH);
  EXPECT_EQ(length, 0u);
}

TEST_F(UpdateHashTest, NullHandleOrLengthIsRefused) {
  char buffer[64];
  uint64_t length = sizeof buffer;
  EXPECT_EQ(UpdRetrieveUpdateHash(nullptr, buffer, &length), UPD_ERR_ARGUMENT);
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_EQ(UpdRetrieveUpdateHash(handle.get(), buffer, nullptr), UPD_ERR_ARGUMENT);
}

// ---- UpdIsMirrorUpdateUrl ------------------------------------------------------

TEST(MirrorUpdateUrl, AutomaticSelectionAndStoredDefaultServersAreNoMirror) {
  test::TempDir dir;
  const std::string settings = dir / "settings.cfg";
  test::WriteFile(settings,
                  "[Settings]\r\nDefaultServerCount=2\r\nDefaultServer0=http://upd.example/a/\r\n"
                  "DefaultServerWeight0=1\r\nDefaultServer1=http://upd2.example/\r\n"
                  "DefaultServerWeight1=2\r\n");
  UPDATER_PARAMS params = {};
  params.size = sizeof params;
  StrCopy(params.settingsPath, sizeof params.settingsPath, ("file://" + settings).c_str());
  StrCopy(params.settingsSection, sizeof params.settingsSection, "Settings");

  struct Case {
    const char* server;
    int32_t mirror;
  };
  const Case cases[] = {
      {"AUTOSELECT", 0},
      {"autoselect", 0},
      {"auto", 0},                       // automatic selection too
      {"AUTO", 0},
      {"http://upd.example/a/", 0},      // a stored default server
      {"HTTP://UPD.EXAMPLE/A", 0},       // ... in other letter case, without its '/'
      {"http://upd2.example/", 0},
      {"http://mirror.example/", 1},     // any other URL
      {"http://upd.example/", 1},        // a stored server's host, another folder
      {"automatic", 1},
      {"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    StrCopy(params.server, sizeof params.server, c.server);
    EXPECT_EQ(UpdIsMirrorUpdateUrl(&params), c.mirror);
  }
  EXPECT_EQ(UpdIsMirrorUpdateUrl(nullptr), 0);

  // A server field filled to its last byte is read within the field.
  std::memset(params.server, 'h', sizeof params.server);
  EXPECT_EQ(UpdIsMirrorUpdateUrl(&params), 1);
}

// ---- Placeholders ----------------------------------------------------------------

TEST(SetupEngines, TheOldFormsAreNotImplemented) {
  EXPECT_EQ(UpdSetupEngines2(nullptr, nullptr, nullptr, nullptr, nullptr), UPD_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UpdSetupEngines(nullptr, nullptr, nullptr, nullptr, nullptr), UPD_ERR_NOT_IMPLEMENTED);
}

// ---- UpdDownloadVERFile ------------------------------------------------------------

TEST(DownloadVerFile, FetchesTheSignedListAndItsDigestBecomesAvailable) {
  kit::ScopedCertifier trust;
  test::TempDir dir;
  kit::UpdateTree tree;
  tree.main.entries = {kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1)};
  tree.main.upHash = kHash;
  kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, dir / "site");
  test::HttpTestPeer peer;
  peer.SetDefault(test::ServeFolder(dir / "site"));

  Handle handle(UpdInitialize2((dir / "work").c_str(), "/m", "1.0", nullptr, 0));
  test::FakeHost host;
  UPDATER_PARAMS params = {};
  params.size = sizeof params;
  host.Attach(&params);
  StrCopy(params.server, sizeof params.server, "AUTOSELECT");
  StrCopy(params.failSafeServer, sizeof params.failSafeServer, Base(peer).c_str());
  StrCopy(params.settingsPath, sizeof params.settingsPath,
          ("file://" + (dir / "settings.cfg")).c_str());

  EXPECT_EQ(UpdDownloadVERFile(handle.get(), &params), 0);
  EXPECT_EQ(handle->params, nullptr) << "the handle's own record is put back";
  char hash[64] = {};
  uint64_t length = sizeof hash;
  EXPECT_EQ(UpdRetrieveUpdateHash(handle.get(), hash, &length), 0);
  EXPECT_STREQ(hash, kHash);

  // Stopped updates refuse the fetch.
  UpdStopUpdates(handle.get());
  EXPECT_EQ(UpdDownloadVERFile(handle.get(), &params), UPD_ERR_INTERRUPTED_BY_USER);
  UpdResetUpdate(handle.get());
  handle->downloadManager->Reset(false);
  IniCacheDrop(handle->lastUpdVerPath);
  OsSocketAbortFlag.exchange(0);
}

TEST(DownloadVerFile, WhileAnOperationRunsItAnswersWithTheLastRetrievalResult) {
  test::TempDir dir;
  Handle handle(UpdInitialize2(dir.path().c_str(), "/m", "1.0", nullptr, 0));
  UPDATER_PARAMS params = {};
  params.size = sizeof params;
  // No server is named: a fetch would fail at once with another code.
  handle->operation.store(UPD_OPERATION_DOWNLOADING);
  handle->lastVerFileResult = UPD_ERR_NOT_FOUND_ON_SERVER;
  EXPECT_EQ(UpdDownloadVERFile(handle.get(), &params), UPD_ERR_NOT_FOUND_ON_SERVER);
  handle->lastVerFileResult = 0;
  EXPECT_EQ(UpdDownloadVERFile(handle.get(), &params), 0);
  handle->operation.store(0);

  EXPECT_EQ(UpdDownloadVERFile(nullptr, &params), UPD_ERR_NOT_INITIALIZED);
}

// ---- UpdDownloadKups ---------------------------------------------------------------

kit::ListEntry Grouped(kit::ListEntry entry, const std::string& group) {
  kit::SetKey(&entry.keys, "group", group);
  kit::SetKey(&entry.keys, "filename", entry.section + ".dat");
  return entry;
}

class DownloadKupsTest : public ::testing::Test {
 protected:
  DownloadKupsTest() {
    tree.main.entries = {
        Grouped(kit::ModuleEntry("SCAN0", "scan64", 100, 0, -1), "alpha,beta"),
        Grouped(kit::ModuleEntry("SCAN0_ARM", "scan64", 100, 0, -1, "engine", "arm"), "beta"),
        Grouped(kit::ModuleEntry("OTHER0", "other64", 300, 0, -1), "gamma"),
    };
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, dir / "site");
    test::FolderOptions options;
    options.logFile = requestLog;
    peer.SetDefault(test::ServeFolder(dir / "site", options));

    params.size = sizeof params;
    host.Attach(&params);
    StrCopy(params.server, sizeof params.server, "AUTOSELECT");
    StrCopy(params.failSafeServer, sizeof params.failSafeServer, Base(peer).c_str());
    StrCopy(params.settingsPath, sizeof params.settingsPath,
            ("file://" + (dir / "settings.cfg")).c_str());
    request.params = &params;
    request.workFolder = workFolder.c_str();
    request.groups = "beta";
    request.platforms = platforms;
    request.platformCount = 1;
    result.size = sizeof result;
    const ApiVector files = {nullptr, 0, 0, ApiDefaultAllocator()};
    std::memcpy(&result.files, &files, sizeof files);
  }
  ~DownloadKupsTest() override {
    const ApiVector files = Files();
    auto* entries = static_cast<KUP_DOWNLOAD_ENTRY*>(files.items);
    for (uint64_t i = 0; i < files.count; ++i) {
      for (ApiString* s : {&entries[i].type, &entries[i].version, &entries[i].path,
                           &entries[i].fileName}) {
        ApiStringRelease(s);
      }
    }
    if (entries != nullptr) files.allocator->Free(entries);
    OsSocketAbortFlag.exchange(0);
  }

  std::string FileOf(size_t i) const {
    return *kit::FindKey(kit::FullSection(tree.main.entries[i]).keys, "file");
  }
  // The result record is packed: its vector is read through a copy.
  ApiVector Files() const {
    ApiVector files;
    std::memcpy(&files, &result.files, sizeof files);
    return files;
  }
  std::vector<KUP_DOWNLOAD_ENTRY> Entries() const {
    const ApiVector files = Files();
    auto* entries = static_cast<const KUP_DOWNLOAD_ENTRY*>(files.items);
    return std::vector<KUP_DOWNLOAD_ENTRY>(entries, entries + files.count);
  }

  kit::ScopedCertifier trust;
  test::TempDir dir;
  std::string requestLog = dir / "requests.log";
  std::string workFolder = dir / "work";
  kit::UpdateTree tree;
  test::HttpTestPeer peer;
  test::FakeHost host;
  UPDATER_PARAMS params = {};
  const int32_t platforms[1] = {1};
  KUP_DOWNLOAD_REQUEST request = {};
  KUP_DOWNLOAD_RESULT result = {};
};

TEST_F(DownloadKupsTest, RefusesIncompleteRequestsBeforeAnyWork) {
  KUP_DOWNLOAD_REQUEST bad = request;
  bad.params = nullptr;
  EXPECT_EQ(UpdDownloadKups(&bad, &result), UPD_ERR_NO_PARAMS);
  EXPECT_EQ(UpdDownloadKups(nullptr, &result), UPD_ERR_NO_PARAMS);
  for (const char* folder : {static_cast<const char*>(nullptr), ""}) {
    bad = request;
    bad.workFolder = folder;
    EXPECT_EQ(UpdDownloadKups(&bad, &result), UPD_ERR_VALUE);
    bad = request;
    bad.groups = folder;
    EXPECT_EQ(UpdDownloadKups(&bad, &result), UPD_ERR_VALUE);
  }
  EXPECT_EQ(UpdDownloadKups(&request, nullptr), UPD_ERR_VALUE);
  result.size = sizeof result - 1;
  EXPECT_EQ(UpdDownloadKups(&request, &result), UPD_ERR_BUFFER_TOO_SMALL);
  result.size = sizeof result;
  // A work folder whose paths would not fit: the temporary handle is refused.
  const std::string tooLong = dir / std::string(5000, 'w');
  bad = request;
  bad.workFolder = tooLong.c_str();
  EXPECT_EQ(UpdDownloadKups(&bad, &result), UPD_ERR_NOT_INITIALIZED);

  EXPECT_EQ(Files().count, 0u);
  EXPECT_FALSE(test::Exists(workFolder));
  EXPECT_FALSE(test::Exists(requestLog));
}

TEST_F(DownloadKupsTest, ListsTheRequestedPackagesAndDeletesTheOthers) {
  ASSERT_EQ(UpdDownloadKups(&request, &result), 0);
  EXPECT_EQ(result.size, sizeof result);
  std::vector<KUP_DOWNLOAD_ENTRY> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].build, 100u);
  EXPECT_EQ(entries[0].platform, 1u);
  EXPECT_STREQ(ApiStringText(&entries[0].type), "scan64");
  EXPECT_STREQ(ApiStringText(&entries[0].fileName), "SCAN0.dat");
  const std::string beta = ApiStringText(&entries[0].path);
  EXPECT_EQ(beta.rfind(workFolder + "/updfiles/", 0), 0u) << beta;
  EXPECT_EQ(test::ReadFile(beta), test::ReadFile(dir / "site/" + FileOf(0)));
  std::string log = test::ReadFile(requestLog);
  EXPECT_NE(log.find("GET /" + FileOf(0) + " 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(FileOf(1)), std::string::npos) << log;  // another platform
  EXPECT_EQ(log.find(FileOf(2)), std::string::npos) << log;  // another group

  // The next download for another group appends its package and deletes the
  // one of the group no longer asked for.
  request.groups = "gamma";
  ASSERT_EQ(UpdDownloadKups(&request, &result), 0);
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(ApiStringText(&entries[1].type), "other64");
  EXPECT_STREQ(ApiStringText(&entries[1].fileName), "OTHER0.dat");
  EXPECT_TRUE(test::Exists(ApiStringText(&entries[1].path)));
  EXPECT_FALSE(test::Exists(beta));
}

TEST_F(DownloadKupsTest, AFailedListFetchIsReturnedAndNothingIsListed) {
  StrCopy(params.failSafeServer, sizeof params.failSafeServer, (Base(peer) + "missing/").c_str());
  EXPECT_EQ(UpdDownloadKups(&request, &result), UPD_ERR_NOT_FOUND_ON_SERVER);
  EXPECT_EQ(Files().count, 0u);
  EXPECT_FALSE(test::Exists(workFolder + "/backup"));
}

// The download's temporary handle has a backup store like every handle; it
// is no part of the caller's work folder afterwards, and a store a real
// handle keeps in that folder stays as it was.
TEST_F(DownloadKupsTest, TheTemporaryHandleLeavesNoBackupStoreAndKeepsAnExistingOne) {
  ASSERT_EQ(UpdDownloadKups(&request, &result), 0);
  EXPECT_FALSE(test::Exists(workFolder + "/backup"));

  test::WriteFileMakingFolders(workFolder + "/backup/config.xml", "<Vorn/>");
  test::WriteFile(workFolder + "/backup/db.xml", "<BACKUP VERSION=\"2\"/>");
  ASSERT_EQ(UpdDownloadKups(&request, &result), 0);
  EXPECT_EQ(test::ReadFile(workFolder + "/backup/db.xml"), "<BACKUP VERSION=\"2\"/>");
  EXPECT_TRUE(test::Exists(workFolder + "/backup/config.xml"));
}

// The work folder is the caller's: its own handle there may take its first
// snapshot while the download runs (from a callback, with the handle made
// before the download or right then), or be made then and only read its
// settings, the files the temporary handle wrote, and take its snapshot
// later. That handle's "db.xml", "config.xml", module copy and "backup"
// folder are not the temporary handle's to delete, whatever name the host
// gives the folder.
TEST_F(DownloadKupsTest, TheHostsOwnSnapshotTakenDuringTheDownloadStays) {
  using Host = test::LiveBackupStore::Host;
  struct Case {
    const char* name;
    Host host;
    bool viaLink;  // the host names the folder through a link to it
  };
  const Case cases[] = {
      {"before", Host::kMadeBefore, false},
      {"during", Host::kMadeInCallback, false},
      {"reads-during", Host::kReadsInCallback, false},
      {"reads-during-via-link", Host::kReadsInCallback, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir / c.name;
    std::string hostWork = work;
    if (c.viaLink) {
      hostWork = dir / (std::string(c.name) + "-link");
      std::filesystem::create_directory_symlink(work, hostWork);
    }
    test::LiveBackupStore live(hostWork, dir / (std::string(c.name) + "-modules/"), c.host);
    host.onEvent = [&live](uint32_t event) { live.OnEvent(event); };
    request.workFolder = work.c_str();
    ASSERT_EQ(UpdDownloadKups(&request, &result), 0);
    host.onEvent = nullptr;
    live.AfterExport();
    live.ExpectSnapshotSurvived();
  }
}

// Only a live handle keeps the store: one the host made on the folder and
// released again during the download leaves the temporary handle's clean-up
// as it is with no host handle at all.
TEST_F(DownloadKupsTest, AHostHandleReleasedDuringTheDownloadKeepsNothing) {
  int made = 0;
  host.onEvent = [&](uint32_t) {
    if (made++ != 0) return;
    CUpdaterContext* own =
        UpdInitialize2(workFolder.c_str(), (dir / "own-modules").c_str(), "1.0", nullptr, 0);
    EXPECT_NE(own, nullptr);
    UpdUninitialize(own);
  };
  ASSERT_EQ(UpdDownloadKups(&request, &result), 0);
  host.onEvent = nullptr;
  EXPECT_NE(made, 0);
  EXPECT_FALSE(test::Exists(workFolder + "/backup"));
}

}  // namespace
