// Tests of the update-list retrieval against the kit's trees on a local folder server: both roads, the signature check, cache copies, server order, redirects and hostile lists.
#include "updater/engine/lists/ver_file_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "tests/support/peers/http_test_proxy.h"
#include "tests/updater/engine/lists/retrieval_fixture.h"
#include "updater/engine/lists/servers.h"
#include "updater/net/transport/connection/net_result.h"

namespace retrieval_test {
namespace {

using kit::ListEntry;
using kit::ModuleEntry;

// Reads a file as the test server holds it below the served folder, so that stored copies can be
// compared with it byte for byte.
std::string Served(const std::string& www, const std::string& path) { return test::ReadFile(www + path); }

TEST_F(RetrievalTest, SignedListIsVerifiedCachedAndCheckedAgainWhenUnchanged) {
  kit::UpdateTree tree = SmallTree();
  // The list names the server it came from, so it is not fetched again.
  tree.main.hosts = {{"Other", Url("/")}};
  Serve(tree);
  const std::string list = Served(www, "/update.ver");

  // Requests matches the path between spaces, so a count of zero for "/update.ver" shows that the
  // plain list was never asked for. upd.ver and lastupd.ver still end up with its exact text,
  // taken from the signed file alone.
  ASSERT_EQ(Fetch(), 0);
  EXPECT_TRUE(state.newFile);
  EXPECT_FALSE(state.unchanged);
  EXPECT_TRUE(state.verified());
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), list);
  EXPECT_EQ(test::ReadFile(updFiles + "lastupd.ver"), list);
  EXPECT_EQ(test::ReadFile(CachePath("/update.ver.signed")), Served(www, "/update.ver.signed"));
  EXPECT_NE(Setting("VerFileETAG_" + HostKey() + "/update.ver.signed"), "<missing>");
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/").c_str());
  // The signed list's "Other" host becomes the first stored default server, which is why this run
  // asks no other server.
  EXPECT_EQ(Setting("DefaultServer0"), Url("/"));
  EXPECT_EQ(Requests("/update.ver"), 0);

  // Unchanged on the server: the cached signed copy stands in, checked again.
  test::WriteFile(updFiles + "upd.ver", "");
  // upd.ver was blanked just before, so finding the list text in it again shows that the cached
  // signed copy was written back.
  ClearLog();
  ASSERT_EQ(Fetch(), 0);
  EXPECT_TRUE(state.unchanged);
  EXPECT_FALSE(state.newFile);
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), list);
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("If-None-Match: "), std::string::npos) << requests.back();
  // The only request logged is a HEAD of the signed list that was answered 304. Nothing is
  // downloaded on this road.
  EXPECT_EQ(Log(), std::vector<std::string>{"HEAD /update.ver.signed 304"});

  // A cache copy changed behind the updater's back is refused although the
  // server calls it current; it is deleted and the list fetched in full.
  std::string cached = test::ReadFile(CachePath("/update.ver.signed"));
  // Changing one letter of the module name leaves the file well formed, but its signature no
  // longer matches. The server would still answer 304.
  cached[cached.find("scan64")] = 'S';
  test::WriteFile(CachePath("/update.ver.signed"), cached);
  ClearLog();
  ASSERT_EQ(Fetch(), 0);
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), list);
  // The refused copy is replaced by the server's signed file, and only the signed path is fetched
  // again.
  EXPECT_EQ(test::ReadFile(CachePath("/update.ver.signed")), Served(www, "/update.ver.signed"));
  EXPECT_TRUE(state.newFile);
  EXPECT_EQ(Requests("/update.ver"), 0);
}

TEST_F(RetrievalTest, ServerWithoutSignedListGivesItsPlainListWhoseServersAreNotStored) {
  kit::UpdateTree tree = SmallTree();
  tree.writeSigned = false;
  tree.main.hosts = {{"Other", Url("/elsewhere/")}};
  Serve(tree);
  // Stores one server with weight 2. If anything overwrote the stored servers, the count, URL or
  // weight read below would change.
  StoreServers({{Url("/"), 2}});

  ASSERT_EQ(Fetch(), 0);
  EXPECT_FALSE(state.verified());
  EXPECT_TRUE(state.newFile);
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/update.ver"));
  EXPECT_EQ(test::ReadFile(CachePath("/update.ver")), Served(www, "/update.ver"));
  // Nobody vouches for these servers: neither stored nor asked.
  EXPECT_EQ(Setting("DefaultServerCount"), "1");
  EXPECT_EQ(Setting("DefaultServer0"), Url("/"));
  EXPECT_EQ(Setting("DefaultServerWeight0"), "2");
  // "/elsewhere/" is named only by the unsigned list, so no request for it shows that its hosts
  // are ignored.
  EXPECT_EQ(Requests("/elsewhere/update.ver.signed"), 0);
}

TEST_F(RetrievalTest, SignedListNamingOtherServersIsFetchedAgainFromThem) {
  kit::UpdateTree entry = SmallTree();
  // The entry server's list names "/b/" as its only host. The list served under "b/" names "/b/"
  // itself, so the chain stops there.
  entry.main.hosts = {{"Other", Url("/b/")}};
  Serve(entry);
  kit::UpdateTree b = SmallTree();
  b.main.entries = kit::EngineChain("B", "b64", 9, 1);
  b.main.hosts = {{"Other", Url("/b/")}};
  Serve(b, "b/");

  ASSERT_EQ(Fetch(), 0);
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/b/").c_str());
  // The kept copy is the list of "/b/", not the one first downloaded, and "/b/" alone is stored as
  // the default server.
  EXPECT_EQ(test::ReadFile(updFiles + "lastupd.ver"), Served(www, "/b/update.ver"));
  EXPECT_EQ(Setting("DefaultServer0"), Url("/b/"));
  EXPECT_EQ(Setting("DefaultServerCount"), "1");

  // Only "AUTOSELECT" moves on; "auto" keeps the list of the server it chose.
  DeleteDefaultServers(&params);
  // With no stored servers and the server set to "auto", the run ends at the root folder even
  // though that list names "/b/".
  Set(params.server, "auto");
  ASSERT_EQ(Fetch(), 0);
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/").c_str());
}

TEST_F(RetrievalTest, ForgedSignedListFailsItsServerWithoutFallingBackToThePlainList) {
  struct Case {
    const char* what;
    void (*forge)(kit::SignOptions*);
  };
  const Case cases[] = {
      {"content changed after signing", [](kit::SignOptions* o) { o->flipContentByte = true; }},
      {"signer name one character short", [](kit::SignOptions* o) { o->signer = kit::Signer::kShortName; }},
      {"key certified by the rogue root", [](kit::SignOptions* o) { o->rogueRoot = true; }},
  };
  // Each forgery gets its own folder, so cache paths and request counts of one case do not show up
  // in another.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string sub = "forged" + std::to_string(i) + "/";
    kit::UpdateTree tree = SmallTree();
    cases[i].forge(&tree.listSigning);
    Serve(tree, sub);
    Set(params.failSafeServer, Url("/" + sub));
    ClearLog();
    // Rotation is off and the fail-safe folder is the only server. UPD_ERR_SIGNATURE reaches the
    // caller and is also kept in the handle.
    EXPECT_EQ(state.DownloadUpdateVer(&handle, false, 3), UPD_ERR_SIGNATURE) << cases[i].what;
    EXPECT_EQ(handle.lastVerFileResult, static_cast<uint32_t>(UPD_ERR_SIGNATURE)) << cases[i].what;
    EXPECT_GT(Requests("/" + sub + "update.ver.signed"), 0) << cases[i].what;
    // After the signature fails, the plain list of the same folder is never requested, so a forged
    // server cannot hand over its unsigned list.
    EXPECT_EQ(Requests("/" + sub + "update.ver"), 0) << cases[i].what;
    EXPECT_FALSE(test::Exists(CachePath("/" + sub + "update.ver.signed"))) << cases[i].what;
    EXPECT_FALSE(test::Exists(updFiles + "upd.ver")) << cases[i].what;
  }

  // With two stored servers the forged one fails and the other one delivers.
  Serve(SmallTree(), "good/");
  // A weight of 1000000 against 1 makes the forged folder almost surely the first draw. The test
  // therefore follows the failure and the move to "/good/".
  StoreServers({{Url("/forged0/"), 1000000}, {Url("/good/"), 1}});
  Set(params.failSafeServer, "");
  ClearLog();
  ASSERT_EQ(Fetch(), 0);
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/good/").c_str());
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/good/update.ver"));
  EXPECT_EQ(Requests("/forged0/update.ver"), 0);
}

TEST_F(RetrievalTest, ExplicitServerIsAskedAloneForItsPlainList) {
  Serve(SmallTree(), "good/");
  StoreServers({{Url("/good/"), 1}});
  Set(params.server, Url("/down/"));
  Faults("/down/update.ver 500\n");
  // An explicit server is asked alone: its error comes back and the stored "/good/" server is not
  // touched.
  EXPECT_EQ(Fetch(), kNetErrServer);
  EXPECT_EQ(Requests("/good/update.ver.signed") + Requests("/good/update.ver"), 0);
  EXPECT_FALSE(test::Exists(updFiles + "upd.ver"));

  // This URL has no trailing slash, yet the base URL checked below ends with "/good/".
  Set(params.server, Url("/good"));
  ClearLog();
  ASSERT_EQ(Fetch(), 0);
  EXPECT_FALSE(state.verified());
  // On an explicit server only the plain list is fetched, so the result is unverified.
  EXPECT_EQ(Requests("/good/update.ver.signed"), 0);
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/good/update.ver"));
  EXPECT_EQ(test::ReadFile(CachePath("/good/update.ver")), Served(www, "/good/update.ver"));
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/good/").c_str());

  // Unchanged: the cache copy is the list again.
  test::WriteFile(updFiles + "upd.ver", "");
  // upd.ver was blanked before this call. Its list text coming back shows that the cached copy was
  // reused.
  ASSERT_EQ(Fetch(), 0);
  EXPECT_TRUE(state.unchanged);
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/good/update.ver"));
}

TEST_F(RetrievalTest, RedirectsAndListsWithoutContent) {
  Serve(SmallTree(), "second/");
  struct Case {
    const char* what;
    kit::UpdateList list;
    int32_t expected;
    // This folder is empty for a failing case. For success, it is compared with the base URL and
    // used to find the list and the cache copy.
    std::string from;  // the folder of the list used, for a result of 0
  };
  kit::UpdateList modules;
  modules.entries = kit::EngineChain("ENGINE", "scan64", 1000, 1);
  kit::UpdateList autoWithoutServers = modules;
  autoWithoutServers.ver = "auto";
  kit::UpdateList autoWithServer = autoWithoutServers;
  autoWithServer.hosts = {{"Other", Url("/second/")}};
  kit::UpdateList toServer = modules;
  toServer.ver = Url("/second/");
  kit::UpdateList toFile = modules;
  toFile.ver = "FILE:/tmp/x";
  kit::UpdateList componentsOnly;
  componentsOnly.setup = {{"SETUP", {{"UpdateProb", "100"}}}};
  componentsOnly.entries = {kit::ComponentEntry("PROGRAM", "x64", "1.2.3.4", "Program")};
  kit::UpdateList componentsAndLb = componentsOnly;
  componentsAndLb.lb = true;
  const Case cases[] = {
      {"ver=auto naming no servers", autoWithoutServers, kVerErrNoAutoServer, ""},
      {"ver=auto naming a server", autoWithServer, 0, "/second/"},
      {"ver=<server>", toServer, 0, "/second/"},
      {"ver=FILE: in a list from the network", toFile, kVerErrBadLink, ""},
      {"no section of the list's category, no LB", componentsOnly, UPD_ERR_UPDATE_INFO_EMPTY, ""},
      {"no section of the list's category, but LB", componentsAndLb, 0, "/case5/"},
  };
  // Case i is served from "case<i>/", which is why the LB case, index 5, expects "/case5/".
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string sub = "case" + std::to_string(i) + "/";
    kit::UpdateTree tree;
    tree.main = cases[i].list;
    tree.writeSigned = false;
    Serve(tree, sub);
    Set(params.server, Url("/" + sub));
    EXPECT_EQ(Fetch(), cases[i].expected) << cases[i].what;
    if (cases[i].expected == 0) {
      EXPECT_STREQ(handle.verFileBaseUrl(), Url(cases[i].from).c_str()) << cases[i].what;
      // After a redirect, lastupd.ver holds the target's list, not the one that redirected.
      EXPECT_EQ(test::ReadFile(updFiles + "lastupd.ver"), Served(www, cases[i].from + "update.ver"))
          << cases[i].what;
      EXPECT_TRUE(test::Exists(CachePath(cases[i].from + "update.ver"))) << cases[i].what;
    }
    if (cases[i].expected == UPD_ERR_UPDATE_INFO_EMPTY) {
      // The list stays written, but its cache copy goes so that the next run
      // fetches it in full.
      EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/" + sub + "update.ver"));
      // Dropping the cache copy is what makes the next run download the list in full instead of
      // getting a 304.
      EXPECT_FALSE(test::Exists(CachePath("/" + sub + "update.ver")));
    }
  }
}

TEST_F(RetrievalTest, WeightedServersComeFirstAndTheFallbackLast) {
  CDefServersArray sums;
  sums.Add(_DEF_SERVER{"http://a/", 3});
  sums.Add(_DEF_SERVER{"http://b/", 4});
  int first = 0;
  // Each entry is a running sum, not an own weight. With sums 3 and 4, entry 0 covers 3 of 4, so
  // about 1500 of 2000 draws pick it.
  for (int i = 0; i < 2000; ++i) first += DrawDefaultServer(sums) == 0 ? 1 : 0;
  EXPECT_GE(first, 1400);
  EXPECT_LE(first, 1600);
  CDefServersArray spent;
  spent.Add(_DEF_SERVER{"http://a/", 0});
  // A total of zero, or no entries at all, gives -1, meaning no server can be drawn.
  EXPECT_EQ(DrawDefaultServer(spent), -1);
  EXPECT_EQ(DrawDefaultServer(CDefServersArray()), -1);

  // Both stored servers fail; the fallback is asked last and its code returned.
  StoreServers({{Url("/a/"), 3}, {Url("/b/"), 1}});
  // Both stored servers fail on their signed list. Nothing is served under "c/", so the fallback's
  // UPD_ERR_NOT_FOUND_ON_SERVER is the result.
  Set(params.failSafeServer, Url("/c/"));
  Faults("/a/update.ver.signed 500\n/b/update.ver.signed 500\n");
  EXPECT_EQ(Fetch(), UPD_ERR_NOT_FOUND_ON_SERVER);
  const std::vector<std::string> log = Log();
  // Returns the index of the first log line for the folder, or the last one when `last` is set. It
  // returns -1 when the folder was never asked.
  auto position = [&](const std::string& folder, bool last) {
    int found = -1;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].find(" /" + folder + "/") == std::string::npos) continue;
      found = static_cast<int>(i);
      if (!last) break;
    }
    return found;
  };
  ASSERT_GE(position("a", false), 0);
  ASSERT_GE(position("b", false), 0);
  ASSERT_GE(position("c", false), 0);
  // The fallback's first request comes after the last request to either stored server.
  EXPECT_GT(position("c", false), position("a", true));
  EXPECT_GT(position("c", false), position("b", true));
  EXPECT_GT(Requests("/c/update.ver"), 0);
}

TEST_F(RetrievalTest, BehindAProxyTheFirstFailedServerIsAskedOnceMore) {
  kit::UpdateTree first = SmallTree();
  first.main.entries = kit::EngineChain("FIRST", "first64", 5, 1);
  Serve(first, "a/");
  Serve(SmallTree(), "b/");
  // The first server fails its first request only.
  test::HttpTestPeer flaky;
  // The first request gets a 500. Every later one is served from the "a" folder.
  flaky.Script(test::AnswerOnce(test::HttpAnswer(500)));
  flaky.SetDefault(test::ServeFolder(www + "/a"));
  const std::string flakyUrl = "http://127.0.0.1:" + std::to_string(flaky.port()) + "/";
  // The flaky server's large weight makes it the first draw.
  StoreServers({{flakyUrl, 1000000}, {Url("/b/"), 1}});
  // A proxy that cannot be reached, and leave to go direct.
  params.useProxy = 1;
  Set(params.proxyHost, "127.0.0.1");
  params.proxyPort = test::HttpTestProxy::UnreachablePort();
  params.proxyFallbackDirect = 1;
  ASSERT_EQ(Fetch(), 0);
  // "/b/" was asked, yet the list and base URL come from the flaky server. The server that failed
  // first was tried again.
  EXPECT_GT(Requests("/b/update.ver.signed"), 0);
  EXPECT_STREQ(handle.verFileBaseUrl(), flakyUrl.c_str());
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/a/update.ver"));

  // Without that leave, an unreachable proxy ends the retrieval at the first
  // server: the fallback (a folder here, read without the proxy) is not tried.
  params.proxyFallbackDirect = 0;
  // The FILE: fallback reads no network. kNetErrConnect below therefore shows that the proxy
  // failure ended the run before the fallback was reached.
  manager.Reset(false);
  Set(params.failSafeServer, "FILE:" + www + "/b/");
  EXPECT_EQ(Fetch(), kNetErrConnect);
}

TEST_F(RetrievalTest, LocalFailuresAndAbortStopTheRetrieval) {
  Serve(SmallTree());
  Serve(SmallTree(), "c/");
  // The kept copy cannot be written: the run fails rather than go on with a stale copy.
  test::WriteFile(dir / "plain", "x");
  // "plain" is a regular file, so no path below it can be created. The kept-copy slot is pointed
  // there.
  const std::string kept = handle.Path(kSlotLastUpdVer);
  Set(handle.paths[kSlotLastUpdVer], dir / "plain/lastupd.ver");
  EXPECT_EQ(Fetch(), kVerErrCopyToList);
  EXPECT_EQ(handle.lastVerFileResult, static_cast<uint32_t>(kVerErrCopyToList));
  EXPECT_FALSE(state.newFile);
  // Puts the slot back so that the later parts of this test write where they normally do.
  Set(handle.paths[kSlotLastUpdVer], kept);

  // A cache copy that cannot be written is no fault of the server: no other is asked.
  StoreServers({{Url("/"), 1}});
  Set(params.failSafeServer, Url("/c/"));
  std::filesystem::remove_all(updFiles);
  // A file stands where the host's cache folder belongs, so the cache copy cannot be created.
  test::WriteFileMakingFolders(CachePath(""), "a file where the cache folder belongs");
  ClearLog();
  EXPECT_EQ(Fetch(), UPD_ERR_FILE_CREATE);
  // A local write failure returns UPD_ERR_FILE_CREATE without trying the fallback server.
  EXPECT_EQ(Requests("/c/update.ver.signed"), 0);

  // An abort after a failed server ends the search.
  std::filesystem::remove_all(updFiles);
  Faults("/update.ver.signed 500\n");
  // The abort flag is set before the call. The root folder fails first, and the flag stops the
  // search before "/c/" is asked.
  handle.abortFlag = 1;
  ClearLog();
  EXPECT_EQ(Fetch(), UPD_ERR_INTERRUPTED_BY_USER);
  EXPECT_EQ(Requests("/c/update.ver.signed"), 0);
}

TEST_F(RetrievalTest, FilePathsAreReadOnlyWhenTheConfiguredServerIsOne) {
  Serve(SmallTree(), "local/");
  kit::UpdateTree other = SmallTree();
  other.main.entries = kit::EngineChain("OTHER", "other64", 7, 1);
  Serve(other, "web/");

  // A stored file-path server while the configured fallback is a web server.
  StoreServers({{"FILE:" + www + "/local/", 1}});
  // A stored FILE: server is passed over while the configured fallback is a web address.
  Set(params.failSafeServer, Url("/web/"));
  ASSERT_EQ(Fetch(), 0);
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/web/").c_str());
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/web/update.ver"));

  // The configured server is itself a file path.
  Set(params.server, "FILE:" + www + "/local/");
  ASSERT_EQ(Fetch(), 0);
  // Only when the configured server is itself a FILE: path does the manager allow local sources.
  EXPECT_TRUE(manager.LocalSourcesAllowed());
  EXPECT_EQ(test::ReadFile(updFiles + "upd.ver"), Served(www, "/local/update.ver"));
}

TEST_F(RetrievalTest, ServerUrlsWithDotSegmentsWriteNothingOutsideTheUpdateFiles) {
  Serve(SmallTree(), "good/");
  // The dot segments point above the served folder, into "escape/".
  const std::string escaping = Url("/a/../../../../escape/");
  StoreServers({{escaping, 1}});
  Set(params.failSafeServer, Url("/good/"));
  ASSERT_EQ(Fetch(), 0);
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/good/").c_str());
  Set(params.server, escaping);
  // As a stored server the URL was passed over for the fallback. Named as the server, it is
  // refused with kVerErrBadLink.
  EXPECT_EQ(Fetch(), kVerErrBadLink);
  // FilesOutside leaves out the served tree, the update files and the test's own files, so any
  // other file would be a write caused by the dot segments.
  EXPECT_EQ(FilesOutside(updFiles), std::vector<std::string>{});
  for (const std::string& line : Log()) EXPECT_EQ(line.find("escape"), std::string::npos) << line;
}

TEST_F(RetrievalTest, MirrorListsComeFromTheirSubFolders) {
  Serve(kit::StandardTree({}));
  // The mirror list goes to upd_dll.ver and lastupd_dll.ver, and the base URL becomes the "dll/"
  // subfolder.
  ASSERT_EQ(state.DownloadMirrorUpdateVerDll(&handle, false, 3), 0);
  EXPECT_EQ(test::ReadFile(updFiles + "upd_dll.ver"), Served(www, "/dll/update.ver"));
  EXPECT_EQ(test::ReadFile(updFiles + "lastupd_dll.ver"), Served(www, "/dll/update.ver"));
  EXPECT_STREQ(handle.verFileBaseUrl(), Url("/dll/").c_str());
  // The main list has no "dll" section: as the "dylib" list it lacks content.
  Serve(SmallTree(), "plain/");
  Set(params.failSafeServer, Url("/plain/"));
  // The plain main list is copied into "dylib/" as that mirror's list.
  test::WriteFileMakingFolders(www + "/plain/dylib/update.ver", Served(www, "/plain/update.ver"));
  EXPECT_EQ(state.DownloadMirrorUpdateVerDylib(&handle, false, 3), UPD_ERR_UPDATE_INFO_EMPTY);
}

TEST_F(RetrievalTest, HandleWorkerAnswersForABusyHandleAndStopsWhenStopped) {
  Serve(SmallTree());
  UPDATER_PARAMS caller = params;
  UPDATER_PARAMS* own = &params;
  handle.lastVerFileResult = UPD_ERR_NOT_FOUND_ON_SERVER;
  // A nonzero operation marks the handle busy. The worker answers with the last stored result and
  // sends nothing, so the log stays empty.
  handle.operation = 5;
  EXPECT_EQ(DownloadVerFileForHandle(&handle, &caller, 3), UPD_ERR_NOT_FOUND_ON_SERVER);
  EXPECT_TRUE(Log().empty());
  handle.operation = 0;
  handle.stopFlag = 1;
  // The stop flag is checked before any download.
  EXPECT_EQ(DownloadVerFileForHandle(&handle, &caller, 3), UPD_ERR_INTERRUPTED_BY_USER);
  handle.stopFlag = 0;
  EXPECT_EQ(DownloadVerFileForHandle(&handle, &caller, 3), 0);
  // The caller's parameters are used only during the call. Afterwards the handle points at its own
  // parameters again.
  EXPECT_EQ(handle.params, own);
  EXPECT_EQ(handle.lastVerFileResult, 0u);
}

TEST_F(RetrievalTest, HandleWorkerThatThrowsLeavesTheHandleUnlockedWithItsOwnParams) {
  Serve(SmallTree());
  UPDATER_PARAMS caller = params;
  // The callback throws during the retrieval, and the exception leaves the worker.
  caller.callback = [](uint32_t, void*, void*) -> int32_t { throw std::runtime_error("host gone"); };
  UPDATER_PARAMS* own = &params;
  EXPECT_THROW((void)DownloadVerFileForHandle(&handle, &caller, 3), std::runtime_error);
  EXPECT_EQ(handle.params, own);

  // Another thread must get the lock; a lock left held would block it.
  std::atomic<bool> got{false};
  std::thread other([&] {
    OsMutexLock(handle.mutex);
    got = true;
    OsMutexUnlock(handle.mutex);
  });
  // Polls every 5 ms for up to 30 s so that a held lock fails the test rather than hanging it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!got && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool free = got.load();
  // Releases the lock so the other thread can finish and join() returns.
  if (!free) OsMutexUnlock(handle.mutex);  // lets the other thread end
  other.join();
  EXPECT_TRUE(free) << "the handle lock stayed held after the exception";
  // And the handle still works for the next call.
  EXPECT_EQ(DownloadVerFileForHandle(&handle, &params, 3), 0);
}

// The sections of the list at `path` that read as components, into the update list.
void LoadUpdateList(CUpdateListSet* lists, const std::string& path) {
  std::string names;
  // Section names are copied out under the profile mutex. AddSectionsByName then runs after it is
  // released. If the list is not in the cache, the name string stays empty.
  OsMutexLock(IniProfileMutex());
  if (const CIniFile* file = IniCacheFind(path.c_str())) {
    for (uint32_t i = 0; i < file->SectionCount(); ++i) names += std::string(file->SectionNameAt(i)) + ",";
  }
  OsMutexUnlock(IniProfileMutex());
  (void)lists->updateList.AddSectionsByName(names.c_str(), path.c_str(), 0);
}

std::vector<std::string> Names(const CListBase& list) {
  std::vector<std::string> names;
  for (int64_t i = 0; i < list.GetCount(); ++i) names.emplace_back(list[i].name);
  // Sorted so the checks do not depend on the list's order.
  std::sort(names.begin(), names.end());
  return names;
}

int Gets(const std::vector<std::string>& log, const std::string& path) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
    // Counts only GET lines for exactly this path, so HEAD requests and longer paths are left out.
    return line.rfind("GET " + path + " ", 0) == 0;
  }));
}

TEST_F(RetrievalTest, FragmentsReplaceTheirReferencesAndHostileEntriesAreDropped) {
  kit::UpdateTree tree = SmallTree();
  ListEntry passwd = ModuleEntry("PASSWD0", "passwd64", 1, 0, -1);
  passwd.hasKup = false;
  passwd.file = "file:///etc/passwd";
  ListEntry share = ModuleEntry("SHARE0", "share64", 1, 0, -1);
  share.hasKup = false;
  share.file = "\\\\srv\\share\\x";
  ListEntry rules = ModuleEntry("RULES0", "rules64", 300, 0, -1);
  rules.fragment = "update_rules.ver";
  ListEntry shareInFragment = share;
  shareInFragment.section = "SHARE1";
  // This entry lives in the same fragment as RULES0, so one download has to serve both.
  shareInFragment.fragment = "update_rules.ver";
  ListEntry lost = ModuleEntry("LOST0", "lost64", 1, 0, -1);
  lost.fragment = "lost.ver";
  // Hostile file links go into the main list, along with two fragment references.
  tree.main.entries.insert(tree.main.entries.end(), {passwd, share, rules, shareInFragment, lost});
  Serve(tree);
  // A fragment that does not hold the entry pointing at it.
  test::WriteFile(www + "/lost.ver", "[OTHER0]\r\ncategory=engine\r\nbuild=1\r\n");

  ASSERT_EQ(Fetch(), 0);
  LoadUpdateList(&lists, updFiles + "upd.ver");
  lists.updateList.ResolveFileUrls(handle.verFileBaseUrl());
  EXPECT_EQ(Names(lists.updateList),
            (std::vector<std::string>{"ENGINE0", "LOST0", "RULES0", "SHARE1"}));

  ClearLog();
  EXPECT_EQ(FetchReferencedVerFiles(&handle), 0);
  // LOST0 goes because its fragment does not hold it. SHARE1 goes because of the share link it
  // brings from its fragment.
  EXPECT_EQ(Names(lists.updateList), (std::vector<std::string>{"ENGINE0", "RULES0"}));
  const int64_t index = lists.updateList.FindByName("RULES0", 3, 0);
  ASSERT_GE(index, 0);
  // The fragment's file is resolved against the list's base URL.
  EXPECT_STREQ(lists.updateList[index].file, Url("/kups/rules0.kup").c_str());
  const std::vector<std::string> log = Log();
  // One GET per fragment, even though two entries point at update_rules.ver.
  EXPECT_EQ(Gets(log, "/update_rules.ver"), 1);
  EXPECT_EQ(Gets(log, "/lost.ver"), 1);
  // The kept copy holds the fragment's sections in place of the references.
  const std::string kept = test::ReadFile(updFiles + "lastupd.ver");
  EXPECT_NE(kept.find("[RULES0]\r\n"), std::string::npos);
  // The "ver=" reference line is gone from the kept copy.
  EXPECT_EQ(kept.find("ver=update_rules.ver"), std::string::npos);

  // No temporary file for fragments: the update-files folder lies below a file.
  test::WriteFile(dir / "plain", "x");
  // The update-files folder now lies below a regular file, so the temporary file for fragments
  // cannot be created.
  Set(handle.paths[kSlotUpdFilesFolder], dir / "plain/updfiles/");
  EXPECT_EQ(FetchReferencedVerFiles(&handle), kVerErrFragmentTemp);
}

}  // namespace
}  // namespace retrieval_test
