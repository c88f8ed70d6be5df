// Tests of the pico download against a local update server: checking the files present, filling holes, fetching on until the server has no more, refusing what the host does not identify, and the pico URLs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/pico/pico_manager.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/connection/tcp_protocol.h"

namespace {

// Returns the sorted entry names of `folder` without "." and ".."; a folder that cannot be opened
// gives an empty vector.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> PicoNames(std::initializer_list<uint32_t> numbers) {
  std::vector<std::string> names;
  // The names are sorted as strings (e.g. "10.pic" before "9.pic"), the same order Names produces,
  // so the two can be compared directly.
  for (uint32_t n : numbers) names.push_back(std::to_string(n) + ".pic");
  std::sort(names.begin(), names.end());
  return names;
}

class PicoDownloadTest : public ::testing::Test {
 protected:
  // `manager` is built from `dir`, which is declared earlier among the members and so is
  // constructed first.
  PicoDownloadTest() : manager((dir / "pico").c_str()) {
    params.size = sizeof params;
    StrCopy(params.settingsPath, sizeof params.settingsPath, ("file://" + (dir / "settings.ini")).c_str());
    host.Attach(&params);
    handle.params = &params;
    handle.downloadManager = &downloads;
    StrCopy(handle.Path(kSlotUpdFilesFolder), kUpdaterPathSize, (dir / "updfiles/").c_str());
    downloads.Initialize((dir / "cache").c_str());
    // A no-op sleeper makes any wait or retry in the TCP layer return at once.
    downloads.TcpProtocol()->SetSleeper([](int32_t) {});
    test::FolderOptions options;
    options.logFile = dir / "requests.log";
    // The served folder logs every request to requests.log, which Requested reads.
    peer.SetDefault(test::ServeFolder(site.path(), options));
    serverUrl = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    // The list's base URL is the server root, so relative pico paths resolve against the local
    // server.
    StrCopy(handle.verFileBaseUrl(), kUpdaterPathSize, serverUrl.c_str());
    // The default record is id 17 with base number 10; the tests treat 9 as below the base.
    AddPicoSection(kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 3600));
  }
  // The server is stopped before the download manager is torn down, and the INI cache is cleared
  // so no settings carry over into the next test.
  ~PicoDownloadTest() override {
    peer.Stop();
    downloads.Uninitialize();
    IniCacheClear();
  }

  // Loads one pico section into the manager.
  void AddPicoSection(const kit::ListEntry& entry) {
    kit::UpdateList list;
    list.entries = {entry};
    // Each call writes a new numbered list file; the wrap-around and URL tests rely on the newest
    // section for id 17 being the one used.
    const std::string path = dir / ("list" + std::to_string(++lists) + ".ver");
    test::WriteFile(path, kit::WriteUpdateList(list));
    // A single installed scan64 entry goes with the list, and the load is expected to report one
    // record.
    CInstalledList installed;
    _INSTALLED_COMPONENT_INFO info{};
    StrCopy(info.type, sizeof info.type, "scan64");
    info.category = 3;
    info.platform = 1;
    installed.Add(info);
    ASSERT_EQ(manager.LoadPicoList(path.c_str(), nullptr, installed), 1);
  }

  // The kit's update-server tree holding these pico files of id 17, each
  // identifying itself as (17, n) unless `pairs` says otherwise.
  void Serve(std::initializer_list<uint32_t> numbers, std::vector<kit::PicoFile> extra = {}) {
    kit::UpdateTree tree;
    tree.writePlain = false;
    tree.writeSigned = false;
    // Served file n identifies as (17, n), with content "served n" that the tests compare against.
    for (uint32_t n : numbers) tree.pico.push_back({17, n, test::ToyPico(17, n, "served " + std::to_string(n))});
    // Extra files let a test serve, at a given number, a file that names another pair or cannot be
    // read.
    for (kit::PicoFile& file : extra) tree.pico.push_back(std::move(file));
    // Only pico files are written, no plain or signed lists; calling Serve again rewrites the
    // tree.
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree, site.path());
  }

  // Pico file n of id 17 already in place.
  void Place(const std::string& name, const std::string& content) {
    test::WriteFileMakingFolders(folder17 + "/" + name, content);
  }

  // The paths the server was asked for since the last call, in order.
  std::vector<std::string> Requested() {
    std::vector<std::string> paths;
    const std::string log = test::ReadFile(dir / "requests.log");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      const size_t space = line.find(' ');
      // Each log line has the path between its first and last space, e.g. "GET /pico/17/10.pic
      // 200" gives "/pico/17/10.pic".
      if (space != std::string::npos) paths.push_back(line.substr(space + 1, line.rfind(' ') - space - 1));
      start = end + 1;
    }
    // Only the paths logged since the previous call are returned, and the mark moves to the end of
    // the log.
    std::vector<std::string> fresh(paths.begin() + static_cast<long>(seenRequests), paths.end());
    seenRequests = paths.size();
    return fresh;
  }

  static std::vector<std::string> Paths(std::initializer_list<uint32_t> numbers) {
    std::vector<std::string> paths;
    for (uint32_t n : numbers) paths.push_back("/pico/17/" + std::to_string(n) + ".pic");
    return paths;
  }

  test::TempDir dir;
  test::TempDir site;
  const std::string folder17 = dir / "pico/17";
  int lists = 0;
  size_t seenRequests = 0;
  std::string serverUrl;
  CPicoManager manager;
  test::FakeHost host;
  UPDATER_PARAMS params{};
  CUpdaterContext handle;
  CDownloadManager downloads;
  test::HttpTestPeer peer;
};

// Files 10 to 12 are fetched, then the request for 13 finds nothing and the run still ends with 0.
TEST_F(PicoDownloadTest, FetchesFromTheBaseUntilTheServerHasNoMoreThenNothingNew) {
  Serve({10, 11, 12});
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0);
  EXPECT_EQ(Requested(), Paths({10, 11, 12, 13}));
  EXPECT_EQ(Names(folder17), PicoNames({10, 11, 12}));
  EXPECT_EQ(test::ReadFile(folder17 + "/11.pic"), test::ToyPico(17, 11, "served 11"));
  // Every acquire of the default interface must be matched by a release, and no release may be for
  // an interface the host did not hand out.
  EXPECT_EQ(host.acquiredDefault, host.releasedDefault);
  EXPECT_EQ(host.foreignReleases, 0);

  // Again: every file passes the check, 13 is still missing, nothing was fetched.
  host.queriedFiles.clear();
  // The second run checks all three files, asks only for 13 again, and gets 0x5003 instead of 0
  // because nothing new came.
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x5003);
  EXPECT_EQ(Requested(), Paths({13}));
  EXPECT_EQ(host.queriedFiles.size(), 3u);
  EXPECT_EQ(Names(folder17), PicoNames({10, 11, 12}));
}

TEST_F(PicoDownloadTest, FillsHolesFirstThenFetchesOnAfterTheHighest) {
  Place("10.pic", test::ToyPico(17, 10));
  Place("13.pic", test::ToyPico(17, 13));
  Serve({10, 11, 12, 13, 14, 15});
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0);
  // Holes 11 and 12 are requested first, then 14 and 15 after the highest file present, and the
  // missing 16 stops the run.
  EXPECT_EQ(Requested(), Paths({11, 12, 14, 15, 16}));
  EXPECT_EQ(Names(folder17), PicoNames({10, 11, 12, 13, 14, 15}));
}

TEST_F(PicoDownloadTest, AHoleTheServerCannotFillEndsTheRunWithItsCode) {
  Place("10.pic", test::ToyPico(17, 10));
  Place("13.pic", test::ToyPico(17, 13));
  Serve({10, 12, 13, 14});
  // The run stops at the first hole the server cannot fill, so 12 is never asked for and nothing
  // new is written.
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x2103);
  EXPECT_EQ(Requested(), Paths({11}));
  EXPECT_EQ(Names(folder17), PicoNames({10, 13}));
}

// Host callback that looks at the folder when the collection hands the module
// interface back, which is after every file was looked at and before any download.
struct CollectionEndWatch {
  test::FakeHost* host;
  test::HttpTestPeer* peer;
  std::string leftover;
  int releases = 0;
  bool leftoverAtEnd = true;
  size_t requestsAtEnd = 0;

  // Samples the folder and the request count on the first UPD_EVENT_DEFAULT_RELEASE only, then
  // passes every event on to FakeHost so the host behaves as usual.
  static int32_t Callback(uint32_t event, void* data, void* userData) {
    auto* self = static_cast<CollectionEndWatch*>(userData);
    if (event == UPD_EVENT_DEFAULT_RELEASE && self->releases++ == 0) {
      self->leftoverAtEnd = test::Exists(self->leftover);
      self->requestsAtEnd = self->peer->Requests().size();
    }
    return test::FakeHost::Callback(event, data, self->host);
  }
};

TEST_F(PicoDownloadTest, ALeftoverTemporaryFileIsDeletedBeforeAnyDownload) {
  Place("10.pic", test::ToyPico(17, 10));
  Place("11_new.pic", test::ToyPico(17, 11, "half"));
  Serve({10, 11});
  // Aggregate initialisation sets host, peer and the leftover path; the counters keep their
  // defaults.
  CollectionEndWatch watch{&host, &peer, folder17 + "/11_new.pic"};
  params.callback = &CollectionEndWatch::Callback;
  params.userData = &watch;

  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0);
  ASSERT_GT(watch.releases, 0);
  EXPECT_FALSE(watch.leftoverAtEnd);
  // No request had been made when the interface was released, so the leftover was removed during
  // collection, before any download.
  EXPECT_EQ(watch.requestsAtEnd, 0u);
  // 11 is fetched again because a leftover "_new" file does not count as present.
  EXPECT_EQ(Requested(), Paths({11, 12}));
  EXPECT_EQ(Names(folder17), PicoNames({10, 11}));
  EXPECT_EQ(test::ReadFile(folder17 + "/11.pic"), test::ToyPico(17, 11, "served 11"));
}

TEST_F(PicoDownloadTest, CollectionKeepsOnlyNumberedFilesTheHostIdentifies) {
  Place("10.pic", test::ToyPico(17, 10));
  Place("11.pic", test::ToyPico(17, 12));   // the pair of the next number
  Place("12.pic", test::ToyPico(18, 12));   // another id
  Place("13.pic", "not a pico file");       // the host cannot read it
  Place("9.pic", test::ToyPico(17, 9));     // below the base
  Place("x.pic", test::ToyPico(17, 10));    // not numbered
  Place("14.pic", test::ToyPico(17, 14));
  Place("notes.txt", "kept");

  std::set<uint32_t> present;
  // The single record loaded by the constructor is collected directly, without any download.
  ASSERT_EQ(manager.CollectPicoFiles(&handle, manager.Records()[0], &present), 0);
  EXPECT_EQ(present, (std::set<uint32_t>{10, 14}));
  // Every rejected ".pic" file is deleted, while the file with another suffix is left alone.
  EXPECT_EQ(Names(folder17), (std::vector<std::string>{"10.pic", "14.pic", "notes.txt"}));
  EXPECT_EQ(host.acquiredDefault, 1);
  EXPECT_EQ(host.releasedDefault, 1);
}

TEST_F(PicoDownloadTest, AFetchedFileWithTheWrongPairIsDeletedAndEndsTheRun) {
  // The file served at 10 identifies itself as (17, 11).
  Serve({}, {{17, 10, test::ToyPico(17, 11)}});
  // A pair mismatch ends the run at once, so 11 is never requested and the fetched file is not
  // kept.
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x1012);
  EXPECT_EQ(Requested(), Paths({10}));
  EXPECT_TRUE(Names(folder17).empty());

  // Content the host cannot read at all gives the host's mapped code.
  Serve({}, {{17, 10, "garbage"}});
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x1013);
  EXPECT_TRUE(Names(folder17).empty());
  EXPECT_EQ(host.acquiredDefault, host.releasedDefault);
}

TEST_F(PicoDownloadTest, RefusalsBeforeAnyFileIsTouched) {
  Place("x.pic", "x");
  Place("11_new.pic", "x");
  Place("9.pic", test::ToyPico(17, 9));
  const std::vector<std::string> before = Names(folder17);
  Serve({10, 11});

  // An id without a record.
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 18), 0x2301);
  EXPECT_TRUE(host.events.empty());

  // A host without a module interface.
  host.offerInterface = false;
  // Without the module interface the run stops before any file is queried.
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x4002);
  EXPECT_TRUE(host.queriedFiles.empty());

  // Neither refusal touched the folder or the server.
  EXPECT_EQ(Names(folder17), before);
  EXPECT_TRUE(Requested().empty());
}

TEST_F(PicoDownloadTest, AbortDuringCollectionStopsAfterTheCurrentFile) {
  Place("10.pic", test::ToyPico(17, 10));
  Place("11.pic", test::ToyPico(17, 11));
  Place("12.pic", test::ToyPico(17, 99));
  Serve({10, 11, 12, 13});
  // The abort flag is raised during the first file query.
  host.onQueryFileVersion = [this](const std::string&) { handle.abortFlag = 1; };

  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x1107);
  EXPECT_EQ(host.queriedFiles.size(), 1u);
  EXPECT_TRUE(Requested().empty());
  // The abort stops collection before 12.pic is reached, so that wrong-pair file is not deleted.
  EXPECT_EQ(Names(folder17), PicoNames({10, 11, 12}));
  EXPECT_EQ(host.releasedDefault, host.acquiredDefault);
}

TEST_F(PicoDownloadTest, FetchingEndsAtTheLastNumberInsteadOfStartingOverAtZero) {
  // The base is set next to the top of the uint32 range to test what happens when the numbers
  // reach the end.
  AddPicoSection(kit::PicoEntry("PICO_SCAN", "scan", 17, 4294967294u, 60));
  Serve({0, 1, 4294967294u, 4294967295u});
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0);
  // The run stops after 4294967295 and does not go on to request 0, even though the server has it.
  EXPECT_EQ(Requested(), Paths({4294967294u, 4294967295u}));
  EXPECT_EQ(Names(folder17), PicoNames({4294967294u, 4294967295u}));

  // With the last number already present there is no next number, so the second run makes no
  // request at all.
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x5003);
  EXPECT_TRUE(Requested().empty());
}

TEST_F(PicoDownloadTest, AListFromTheNetworkCannotSendThePicoDownloadToLocalFilesOrShares) {
  for (const char* file : {"file:///etc/hostname", "\\\\srv\\share\\p", "C:/p"}) {
    kit::ListEntry entry = kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 60);
    kit::SetKey(&entry.keys, "file", file);
    AddPicoSection(entry);
    host.events.clear();
    host.queriedFiles.clear();
    // Each of these targets is refused with the same code as an unknown id, before the host is
    // asked about any file.
    EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0x2301) << file;
    EXPECT_TRUE(host.queriedFiles.empty()) << file;
    EXPECT_TRUE(Names(folder17).empty()) << file;
  }
  EXPECT_TRUE(Requested().empty());

  // "//host/path" takes the list's scheme and stays on the network.
  Serve({10});
  kit::ListEntry entry = kit::PicoEntry("PICO_SCAN", "scan", 17, 10, 60);
  // A scheme-relative path keeps the list's http scheme and points at the local server.
  kit::SetKey(&entry.keys, "file", "//127.0.0.1:" + std::to_string(peer.port()) + "/pico/17");
  AddPicoSection(entry);
  EXPECT_EQ(manager.PerformPicoUpdate(&handle, 17), 0);
  // File 10 is fetched, and the request for 11 finds nothing and ends the run.
  EXPECT_EQ(Requested(), Paths({10, 11}));
}

TEST(BuildPicoUrl, ResolvesTheServerPathAgainstTheListsFolder) {
  CUpdaterContext handle;
  UPDATER_PARAMS params{};
  handle.params = &params;
  const struct {
    const char* base;  // the list's folder URL
    const char* file;
    const char* url;   // empty: refused
  } cases[] = {
      {"scheme://host/updates/", "/pico/17", "scheme://host/pico/17/5.pic"},
      {"scheme://host/updates/", "pico/17", "scheme://host/updates/pico/17/5.pic"},
      {"scheme://host/updates/", "pico/17/", "scheme://host/updates/pico/17/5.pic"},
      {"scheme://host/updates/", "other://cdn/p", "other://cdn/p/5.pic"},
      {"http://host/updates/", "//cdn/p", "http://cdn/p/5.pic"},
      {"https://host/updates/", "//cdn/p", "https://cdn/p/5.pic"},
      {"http://host/updates/", "https://cdn/p", "https://cdn/p/5.pic"},
      {"HTTP://host/updates/", "pico/17", "HTTP://host/updates/pico/17/5.pic"},
      // From a list fetched over the network: no local files, shares or drives.
      {"http://host/updates/", "file:///etc/hostname", ""},
      {"http://host/updates/", "\\\\srv\\share\\p", ""},
      {"http://host/updates/", "C:/p", ""},
      {"https://host/updates/", "ftp://cdn/p", ""},
      // A list that came from a file path may name them.
      {"/srv/mirror/", "pico/17", "/srv/mirror/pico/17/5.pic"},
      {"/srv/mirror/", "\\\\srv\\share\\p", "//srv/share/p/5.pic"},
      {"//srv/share/upd/", "/p", "//srv/share/p/5.pic"},
  };
  // Every case uses number 5, so each expected URL ends in "5.pic".
  for (const auto& c : cases) {
    StrCopy(handle.verFileBaseUrl(), kUpdaterPathSize, c.base);
    EXPECT_EQ(BuildPicoUrl(&handle, c.file, 5), c.url) << c.base << " + " << c.file;
  }

  // Without a list folder the configured server is the base.
  handle.verFileBaseUrl()[0] = '\0';
  StrCopy(params.server, sizeof params.server, "http://srv/dir");
  EXPECT_EQ(BuildPicoUrl(&handle, "pico/17", 4294967295u), "http://srv/dir/pico/17/4294967295.pic");
  params.server[0] = '\0';
  // With no list folder and no server there is nothing to resolve against, so the result is empty.
  EXPECT_EQ(BuildPicoUrl(&handle, "pico/17", 5), "");

  // A URL that does not fit is no URL.
  StrCopy(handle.verFileBaseUrl(), kUpdaterPathSize, "http://host/");
  // A file path of 5000 characters makes the URL too long, and the result is empty.
  EXPECT_EQ(BuildPicoUrl(&handle, std::string(5000, 'a'), 5), "");
}

TEST(PicoFilePaths, AreNumberedInTheIdsFolder) {
  CPicoManager manager("/var/pico");
  // A trailing slash is added to the folder when it has none.
  EXPECT_EQ(manager.Folder(), "/var/pico/");
  const PicoFilePaths paths = manager.BuildPicoFilePaths(17, 4294967295u);
  // The temporary path is the final name with "_new" added before ".pic", which is the leftover
  // that collection deletes.
  EXPECT_EQ(paths.temporaryPath, "/var/pico/17/4294967295_new.pic");
  EXPECT_EQ(paths.finalPath, "/var/pico/17/4294967295.pic");
  // A folder that already ends in a slash does not get a second one.
  EXPECT_EQ(CPicoManager("/var/pico/").BuildPicoFilePaths(0, 0).finalPath, "/var/pico/0/0.pic");
}

}  // namespace
