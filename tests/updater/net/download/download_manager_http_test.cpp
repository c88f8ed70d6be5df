// Tests of the download manager over HTTP against a local peer: validators, redirects, host checks, retries and resume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/os/os_process.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/updater/net/download/download_manager_fixture.h"

namespace {

using dlm_test::HeaderOf;
using dlm_test::ManagerTest;
using dlm_test::RequestLine;
using test::AnswerOnce;
using test::Exists;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::ReadFile;
using test::WriteFile;

// Sends the first `bytes` bytes of the answer to one request, then closes cleanly.
test::PeerScript SendPart(const std::string& answer, size_t bytes) {
  // The peer sends only this prefix and closes, so the client sees headers followed by a short
  // body.
  return AnswerOnce(answer.substr(0, bytes));
}

// The peer serves dir/www as a folder, and hostKey is the host:port plus path text that the
// validator settings keys are built from.
class ConditionalTest : public ManagerTest {
 protected:
  ConditionalTest() {
    std::filesystem::create_directories(dir / "www/a");
    WriteFile(dir / "www/a/f.ver", "version one");
    peer.SetDefault(test::ServeFolder(dir / "www"));
    url = HttpUrl(peer.port(), "/a/f.ver");
    hostKey = "127.0.0.1:" + std::to_string(peer.port()) + "/a/f.ver";
  }

  // A conditional download into the URL's own place under the mirror folder.
  int32_t Fetch(bool conditional = true) {
    return manager.Download(url.c_str(), Local().c_str(), &params, 0, conditional, mirror.c_str(),
                            nullptr, nullptr, true, true, "d", nullptr);
  }
  // Where the URL's copy lies under the mirror folder.
  std::string Local() const {
    const size_t hostStart = url.find("//") + 2;
    std::string rest = url.substr(hostStart);
    rest[rest.find(':')] = '_';
    return mirror + "/" + rest;
  }

  HttpTestPeer peer;
  std::string url;
  std::string hostKey;
};

// The first fetch sends no If-None-Match and stores both validators. The second sends them back,
// and the folder server's answer yields kNetErrNotModified with the local copy left unchanged. A
// non-conditional fetch sends none and leaves the settings file byte for byte as it was.
TEST_F(ConditionalTest, ValidatorsAreStoredAfterSuccessAndSentNextTime) {
  ASSERT_EQ(Fetch(), kNetOk);
  EXPECT_EQ(ReadFile(Local()), "version one");
  const std::string settings = ReadFile(settingsFile);
  EXPECT_NE(settings.find("VerFileETAG_" + hostKey + "="), std::string::npos) << settings;
  EXPECT_NE(settings.find("VerFileLastModified_" + hostKey + "="), std::string::npos) << settings;
  const std::string first = peer.Requests().back();
  EXPECT_EQ(HeaderOf(first, "If-None-Match"), "");

  EXPECT_EQ(Fetch(), kNetErrNotModified);
  const std::string second = peer.Requests().back();
  const std::string etag = HeaderOf(second, "If-None-Match");
  EXPECT_FALSE(etag.empty());
  // The ETag that went out is the one stored in the settings.
  EXPECT_NE(settings.find("VerFileETAG_" + hostKey + "=" + etag), std::string::npos);
  EXPECT_FALSE(HeaderOf(second, "If-Modified-Since").empty());
  EXPECT_EQ(ReadFile(Local()), "version one");

  // Not conditional: no validator goes out, and nothing is stored.
  WriteFile(dir / "www/a/f.ver", "version two");
  ASSERT_EQ(Fetch(false), kNetOk);
  EXPECT_EQ(HeaderOf(peer.Requests().back(), "If-None-Match"), "");
  EXPECT_EQ(ReadFile(settingsFile), settings);
}

// Two 304 answers are queued, one for each fetch. A conditional fetch with no local copy sends no
// validator and treats 304 as kNetErrUnexpectedAnswer, while a non-conditional one maps it to
// kNetErrNotModified.
TEST_F(ConditionalTest, WithoutTheLocalCopyNoValidatorGoesOutAndNotModifiedIsUnexpected) {
  ASSERT_EQ(Fetch(), kNetOk);
  std::filesystem::remove(Local());
  HttpTestPeer other;
  url = HttpUrl(other.port(), "/a/f.ver");
  const std::string notModified = HttpAnswer(304, {{"ETag", "\"x\""}}, "", false);
  other.Script(AnswerOnce(notModified));
  other.Script(AnswerOnce(notModified));
  EXPECT_EQ(Fetch(true), kNetErrUnexpectedAnswer);
  EXPECT_EQ(HeaderOf(other.Requests().back(), "If-None-Match"), "");
  EXPECT_EQ(Fetch(false), kNetErrNotModified);
}

// The queued answers are 200 with only an ETag, 200 with only Last-Modified, then 500. The second
// success deletes the ETag key because its answer had none and stores the date; the 500 gives
// kNetErrServer and leaves the settings untouched.
TEST_F(ConditionalTest, AnAnswerWithoutETagDeletesTheStoredKey) {
  ASSERT_EQ(Fetch(), kNetOk);
  ASSERT_NE(ReadFile(settingsFile).find("VerFileETAG_" + hostKey), std::string::npos);
  HttpTestPeer plain;
  url = HttpUrl(plain.port(), "/a/f.ver");
  // Reset to this peer's port so the key checks look at this server's entries.
  hostKey = "127.0.0.1:" + std::to_string(plain.port()) + "/a/f.ver";
  plain.Script(AnswerOnce(HttpAnswer(200, {{"ETag", "\"v1\""}}, "one")));
  plain.Script(AnswerOnce(HttpAnswer(200, {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, "two")));
  plain.Script(AnswerOnce(HttpAnswer(500)));
  ASSERT_EQ(Fetch(), kNetOk);
  ASSERT_NE(ReadFile(settingsFile).find("VerFileETAG_" + hostKey + "=\"v1\""), std::string::npos);
  ASSERT_EQ(Fetch(), kNetOk);
  EXPECT_EQ(HeaderOf(plain.Requests().back(), "If-None-Match"), "\"v1\"");
  std::string settings = ReadFile(settingsFile);
  EXPECT_EQ(settings.find("VerFileETAG_" + hostKey), std::string::npos) << settings;
  EXPECT_NE(settings.find("VerFileLastModified_" + hostKey + "=Mon, 01 Jan 2024"), std::string::npos);
  // A failure leaves the stored validators as they were.
  EXPECT_EQ(Fetch(), kNetErrServer);
  EXPECT_EQ(ReadFile(settingsFile), settings);
}

// ---- Redirects ----------------------------------------------------------------

TEST_F(ManagerTest, RelativeLocationsResolveAgainstTheDirectoryOrTheRoot) {
  // The four answers are taken in order across both downloads. The first download's 302 to
  // "f2.ver" resolves against /a/, and the second download's 301 to "/x/f.ver" resolves against
  // the root, giving four requests in all.
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(302, {{"Location", "f2.ver"}})));
  peer.Script(AnswerOnce(HttpAnswer(200, {{"ETag", "\"e2\""}}, "two")));
  peer.Script(AnswerOnce(HttpAnswer(301, {{"Location", "/x/f.ver"}})));
  peer.Script(AnswerOnce(HttpAnswer(200, {{"ETag", "\"ex\""}}, "root")));
  const std::string target = dir / "out/f.ver";
  std::string local;
  // local receives the mirror path of the final URL, not the requested one.
  ASSERT_EQ(manager.Download(HttpUrl(peer.port(), "/a/f.ver").c_str(), target.c_str(), &params, 0,
                             true, mirror.c_str(), nullptr, nullptr, true, true, "d", &local),
            kNetOk);
  EXPECT_EQ(ReadFile(target), "two");
  const std::string hostText = "127.0.0.1:" + std::to_string(peer.port());
  // Validators and the local path belong to the final URL.
  EXPECT_EQ(local, mirror + "/127.0.0.1_" + std::to_string(peer.port()) + "/a/f2.ver");
  EXPECT_NE(ReadFile(settingsFile).find("VerFileETAG_" + hostText + "/a/f2.ver=\"e2\""),
            std::string::npos);
  EXPECT_EQ(ReadFile(settingsFile).find("VerFileETAG_" + hostText + "/a/f.ver"), std::string::npos);
  // FileName reports the last component of the URL that was actually fetched.
  EXPECT_STREQ(manager.FileName(), "f2.ver");

  ASSERT_EQ(Get(HttpUrl(peer.port(), "/a/b/f.ver"), target, true), kNetOk);
  EXPECT_EQ(ReadFile(target), "root");
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /a/f.ver HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[1]), "GET /a/f2.ver HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[2]), "GET /a/b/f.ver HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[3]), "GET /x/f.ver HTTP/1.1");
  EXPECT_NE(ReadFile(settingsFile).find("VerFileETAG_" + hostText + "/x/f.ver=\"ex\""),
            std::string::npos);
}

// The default answer redirects to itself forever: the first request plus ten followed redirects
// make 11 requests, then the next redirect ends the download with kNetErrUnexpectedAnswer and no
// target. The /r0 to /r10 chain has exactly ten redirects and succeeds.
TEST_F(ManagerTest, ARedirectLoopEndsAfterTenRedirectsWith4612) {
  HttpTestPeer peer;
  peer.SetDefault(AnswerOnce(HttpAnswer(302, {{"Location", "/loop.ver"}})));
  EXPECT_EQ(Get(HttpUrl(peer.port(), "/loop.ver"), dir / "out"), kNetErrUnexpectedAnswer);
  EXPECT_EQ(peer.Requests().size(), 11u);
  EXPECT_FALSE(Exists(dir / "out"));

  // Ten redirects are followed.
  HttpTestPeer chain;
  for (int i = 0; i < 10; ++i) {
    chain.Script(AnswerOnce(HttpAnswer(302, {{"Location", "/r" + std::to_string(i + 1)}})));
  }
  chain.Script(AnswerOnce(HttpAnswer(200, {}, "end")));
  ASSERT_EQ(Get(HttpUrl(chain.port(), "/r0"), dir / "out"), kNetOk);
  EXPECT_EQ(ReadFile(dir / "out"), "end");
}

// Even with local sources allowed, an ftp Location, FILE: paths and a backslash share path each
// end with kNetErrBadUrl after one request and no target. No progress-text event shows that no
// transfer began.
TEST_F(ManagerTest, RedirectsToOtherSchemesOrFilePathsGive4611AndReadNoFile) {
  manager.SetLocalSourcesAllowed(true);
  const std::string secret = dir / "secret.txt";
  WriteFile(secret, "local secret");
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(302, {{"Location", "ftp://127.0.0.1/x/f.ver"}})));
  peer.Script(AnswerOnce(HttpAnswer(302, {{"Location", "FILE:" + secret}})));
  peer.Script(AnswerOnce(HttpAnswer(302, {{"Location", "FILE:/etc/hostname"}})));
  peer.Script(AnswerOnce(HttpAnswer(302, {{"Location", "\\\\server\\share\\f.kup"}})));
  const std::string target = dir / "out";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Get(HttpUrl(peer.port(), "/f.ver"), target), kNetErrBadUrl) << i;
    EXPECT_FALSE(Exists(target));
  }
  EXPECT_EQ(peer.Requests().size(), 4u);
  EXPECT_TRUE(host.progressText.empty());
}

// The user-ID header goes only to the first server. The redirect to another port carries neither
// it nor Authorization, and that server's 401 ends the download with kNetErrServerAuth without a
// retry there.
TEST_F(ManagerTest, CredentialsStayWithTheirServerAcrossRedirects) {
  SetCredentials("u", "p");
  HttpTestPeer first;
  HttpTestPeer second;
  first.Script(AnswerOnce(HttpAnswer(302, {{"Location", HttpUrl(second.port(), "/b/f.ver")}})));
  second.Script(AnswerOnce(HttpAnswer(401, {{"WWW-Authenticate", "Basic realm=\"r\""}})));
  second.Script(AnswerOnce(HttpAnswer(200, {}, "should not be asked for")));
  EXPECT_EQ(Get(HttpUrl(first.port(), "/a/f.ver"), dir / "out"), kNetErrServerAuth);
  ASSERT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(first.Requests()[0], "X-Vorn-UpdateID"), "u");
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(second.Requests()[0], "X-Vorn-UpdateID"), "");
  EXPECT_EQ(HeaderOf(second.Requests()[0], "Authorization"), "");

  // On the same server (a redirect that keeps scheme, host and port) they are answered.
  HttpTestPeer same;
  // The relative Location keeps scheme, host and port, so the 401 is retried with credentials:
  // three requests in all.
  same.Script(AnswerOnce(HttpAnswer(302, {{"Location", "/b/f.ver"}})));
  same.Script(test::AnswerInTurn({HttpAnswer(401, {{"WWW-Authenticate", "Basic realm=\"r\""},
                                                   {"Connection", "Keep-Alive"}}),
                                  HttpAnswer(200, {}, "mine")}));
  ASSERT_EQ(Get(HttpUrl(same.port(), "/a/f.ver"), dir / "out"), kNetOk);
  EXPECT_EQ(ReadFile(dir / "out"), "mine");
  ASSERT_EQ(same.Requests().size(), 3u);
  EXPECT_EQ(HeaderOf(same.Requests()[1], "X-Vorn-UpdateID"), "u");
  EXPECT_EQ(HeaderOf(same.Requests()[2], "Authorization"), "Basic dTpw");
}

// ---- The host's server check ------------------------------------------------

TEST_F(ManagerTest, ARefusedServerGives8449AndIsNotAskedAgainUntilReset) {
  HttpTestPeer peer;
  host.refuse = [](const std::string& url) { return url.find("127.0.0.2") != std::string::npos; };
  peer.SetDefault(AnswerOnce(HttpAnswer(302, {{"Location", "http://127.0.0.2:1/f.ver"}})));

  EXPECT_EQ(Get(HttpUrl(peer.port(), "/a.ver"), dir / "out"), kNetErrConnect);
  ASSERT_EQ(host.checkedUrls.size(), 2u);
  EXPECT_EQ(host.checkedUrls[0], HttpUrl(peer.port(), "/a.ver"));
  EXPECT_EQ(host.checkedUrls[1], "http://127.0.0.2:1/f.ver");
  EXPECT_EQ(host.checkedAddressCount[1], 1u);
  // Both addresses now have their verdicts: nobody is asked again.
  EXPECT_EQ(Get("http://127.0.0.2:1/g.ver", dir / "out"), kNetErrConnect);
  EXPECT_EQ(Get(HttpUrl(peer.port(), "/b.ver"), dir / "out"), kNetErrConnect);
  EXPECT_EQ(host.checkedUrls.size(), 2u);
  EXPECT_EQ(peer.Requests().size(), 2u);

  // Reset(false) forgets the verdicts, so the host is asked again.
  manager.Reset(false);
  EXPECT_EQ(Get("http://127.0.0.2:1/g.ver", dir / "out"), kNetErrConnect);
  EXPECT_EQ(host.checkedUrls.size(), 3u);
  EXPECT_FALSE(Exists(dir / "out"));
}

// A name that does not resolve reaches the host with no address list (count 0), and no verdict is
// kept, so each attempt asks again.
TEST_F(ManagerTest, AHostNameThatDoesNotResolveIsAskedAboutEveryTime) {
  host.refuse = [](const std::string&) { return true; };
  const std::string url = "http://no-such-host.invalid/f.ver";
  EXPECT_EQ(Get(url, dir / "out"), kNetErrConnect);
  EXPECT_EQ(Get(url, dir / "out"), kNetErrConnect);
  ASSERT_EQ(host.checkedUrls.size(), 2u);
  EXPECT_EQ(host.checkedAddressCount[0], 0u);
}

// ---- Retries and resume ---------------------------------------------------------

TEST_F(ManagerTest, WithoutACacheKeyAnInterruptedDownloadIsTriedExactlyOnceMore) {
  // head is the header length, so SendPart(head + 100) delivers the headers and 100 of the 1000
  // body bytes. Without a cache key there is one retry: cut then full succeeds, while three cut
  // answers draw only two requests and give kNetErrInterrupted.
  const std::string body(1000, 'b');
  const std::string answer = HttpAnswer(200, {}, body);
  const size_t head = answer.size() - body.size();
  HttpTestPeer peer;
  peer.Script(SendPart(answer, head + 100));
  peer.Script(AnswerOnce(answer));
  const std::string target = dir / "f.kup";
  ASSERT_EQ(manager.DownloadFile(0, HttpUrl(peer.port(), "/f.kup").c_str(), target.c_str(), &params,
                                 nullptr, mirror.c_str(), nullptr, true, true, "d"),
            kNetOk);
  EXPECT_EQ(ReadFile(target), body);

  HttpTestPeer cut;
  for (int i = 0; i < 3; ++i) cut.Script(SendPart(answer, head + 100));
  EXPECT_EQ(manager.DownloadFile(0, HttpUrl(cut.port(), "/f.kup").c_str(), target.c_str(), &params,
                                 nullptr, mirror.c_str(), nullptr, true, true, "d"),
            kNetErrInterrupted);
  EXPECT_EQ(cut.Requests().size(), 2u);
}

// ranged(from) builds a 206 whose Content-Range reads "bytes from-last/total". The three queued
// answers bring 100, 50 and 0 body bytes. Attempts go on while each one adds bytes, so the empty
// third ends the call with kNetErrInterrupted, with 150 bytes cached under em001 and no target
// file.
TEST_F(ManagerTest, WithACacheKeyAttemptsGoOnWhileTheyMakeProgressAndTheNextCallResumes) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += "line " + std::to_string(i) + "\n";
  auto ranged = [&](size_t from) {
    return HttpAnswer(206, {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(body.size() - 1) + "/" +
                                                  std::to_string(body.size())}},
                      body.substr(from));
  };
  const std::string full = HttpAnswer(200, {}, body);
  const size_t fullHead = full.size() - body.size();
  HttpTestPeer peer;
  peer.Script(SendPart(full, fullHead + 100));                  // 100 bytes
  const std::string second = ranged(100);
  // second.size() − (body.size() − 100) is the 206 header length, and 50 body bytes follow it.
  peer.Script(SendPart(second, second.size() - (body.size() - 100) + 50));  // 50 more
  const std::string third = ranged(150);
  // Headers only: this attempt brings no body bytes.
  peer.Script(SendPart(third, third.size() - (body.size() - 150)));         // none
  const std::string url = HttpUrl(peer.port(), "/f.kup");
  const std::string target = dir / "f.kup";
  EXPECT_EQ(manager.DownloadFile(0, url.c_str(), target.c_str(), &params, nullptr, mirror.c_str(),
                                 "em001", true, true, "d"),
            kNetErrInterrupted);
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(HeaderOf(requests[0], "Range"), "");
  EXPECT_EQ(HeaderOf(requests[1], "Range"), "bytes=100-");
  EXPECT_EQ(HeaderOf(requests[2], "Range"), "bytes=150-");
  char cached[4096];
  ASSERT_EQ(manager.Cache().Lookup("em001", cached, sizeof cached), kNetOk);
  EXPECT_EQ(ReadFile(cached), body.substr(0, 150));
  EXPECT_FALSE(Exists(target));

  // The next call asks from byte 150. On success the target holds the whole body, and both the
  // cache entry and its file are gone.
  peer.Script(AnswerOnce(ranged(150)));
  ASSERT_EQ(manager.DownloadFile(0, url.c_str(), target.c_str(), &params, nullptr, mirror.c_str(),
                                 "em001", true, true, "d"),
            kNetOk);
  EXPECT_EQ(HeaderOf(peer.Requests().back(), "Range"), "bytes=150-");
  EXPECT_EQ(ReadFile(target), body);
  EXPECT_FALSE(Exists(cached));
  EXPECT_NE(manager.Cache().Lookup("em001", cached, sizeof cached), kNetOk);
}

// Worked cases. 1365 bytes at 16 per connection: the first answer plus eight resumes of 16 bytes
// each, 9 GETs, then it gives up. 307200 bytes at 70000: every resume brings at least 65536, so it
// finishes after 5 GETs (4 × 70000 < 307200). 102400 bytes at 61440: the single resume brings
// 40960, less than 64 KiB, but it completes the file, so 2 GETs.
TEST_F(ManagerTest, ResumesThatEachBringLittleEndAfterEightInARow) {
  // A folder server that cuts every answer (ranged ones included) after a
  // fixed number of body bytes: each connection brings that much.
  struct Case {
    size_t fileSize;
    size_t perConnection;
    int32_t result;
    size_t requests;
  };
  const Case cases[] = {
      {1365, 16, kNetErrInterrupted, 9},         // the first answer, then 8 small resumes
      {300 * 1024, 70000, kNetOk, 5},            // resumes of 64 KiB or more go on to the end
      {100 * 1024, 60 * 1024, kNetOk, 2},        // one small resume that ends the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perConnection);
    // A folder, control file, log and cache key for each case keep the three runs from sharing a
    // file or a cache entry.
    const std::string www = dir / ("www" + std::to_string(c.perConnection));
    std::string body;
    for (size_t i = 0; i < c.fileSize; ++i) body += static_cast<char>('a' + i % 23);
    test::WriteFileMakingFolders(www + "/f.kup", body);
    const std::string control = www + ".faults";
    const std::string log = www + ".log";
    WriteFile(control, "/f.kup cut " + std::to_string(c.perConnection) + "\n");
    WriteFile(log, "");
    test::FolderOptions options;
    options.controlFile = control;
    options.logFile = log;
    HttpTestPeer peer;
    peer.SetDefault(test::ServeFolder(www, options));
    const std::string target = dir / "f.kup";
    const std::string key = "drip" + std::to_string(c.perConnection);
    EXPECT_EQ(manager.DownloadFile(0, HttpUrl(peer.port(), "/f.kup").c_str(), target.c_str(), &params,
                                   nullptr, mirror.c_str(), key.c_str(), true, true, "d"),
              c.result);
    size_t gets = 0;
    // Only requests whose line starts with "GET " are counted.
    for (const std::string& request : peer.Requests()) gets += request.rfind("GET ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(gets, c.requests);
    if (c.result == kNetOk) {
      EXPECT_EQ(ReadFile(target), body);
    }
  }
}

// full.size() − 300 leaves 300 of the 400 body bytes unsent, so the first attempt caches 100
// bytes. The retry gets 503 and no body, which keeps that partial file, and the call ends with
// kNetErrUnavailable after two requests. A second call ends the same way with the cache unchanged.
TEST_F(ManagerTest, AnAttemptThatGetsNoBodyKeepsTheCachedPartialFile) {
  const std::string body(400, 'z');
  const std::string full = HttpAnswer(200, {}, body);
  HttpTestPeer peer;
  peer.Script(SendPart(full, full.size() - 300));
  peer.SetDefault(AnswerOnce(HttpAnswer(503)));
  const std::string target = dir / "f.kup";
  // A stale target from earlier must not pass for a partial download.
  WriteFile(target, "stale content");
  EXPECT_EQ(manager.DownloadFile(0, HttpUrl(peer.port(), "/f.kup").c_str(), target.c_str(), &params,
                                 nullptr, mirror.c_str(), "k", true, true, "d"),
            kNetErrUnavailable);
  char cached[4096];
  ASSERT_EQ(manager.Cache().Lookup("k", cached, sizeof cached), kNetOk);
  EXPECT_EQ(ReadFile(cached), body.substr(0, 100));
  EXPECT_EQ(peer.Requests().size(), 2u);

  EXPECT_EQ(manager.DownloadFile(0, HttpUrl(peer.port(), "/f.kup").c_str(), target.c_str(), &params,
                                 nullptr, mirror.c_str(), "k", true, true, "d"),
            kNetErrUnavailable);
  ASSERT_EQ(manager.Cache().Lookup("k", cached, sizeof cached), kNetOk);
  EXPECT_EQ(ReadFile(cached), body.substr(0, 100));
}

TEST_F(ManagerTest, ResumeIsChosenByTheSchemeOfTheUrlBeingFetched) {
  // The previous download was a local file: its kind must not decide for an HTTP URL.
  manager.SetLocalSourcesAllowed(true);
  WriteFile(dir / "local.kup", "x");
  // This succeeds only because local sources were allowed above.
  ASSERT_EQ(Get("FILE:" + (dir / "local.kup"), dir / "copy.kup"), kNetOk);

  const std::string body(300, 'q');
  const std::string full = HttpAnswer(200, {}, body);
  HttpTestPeer peer;
  // Each answer stops 200 bytes short, delivering 100 of 300 body bytes, so the second request
  // must carry a Range from byte 100.
  peer.Script(SendPart(full, full.size() - 200));
  peer.Script(SendPart(full, full.size() - 200));
  EXPECT_EQ(manager.DownloadFile(0, HttpUrl(peer.port(), "/f.kup").c_str(), (dir / "t").c_str(),
                                 &params, nullptr, mirror.c_str(), "key", true, true, "d"),
            kNetErrInterrupted);
  char cached[4096];
  ASSERT_EQ(manager.Cache().Lookup("key", cached, sizeof cached), kNetOk);
  EXPECT_EQ(HeaderOf(peer.Requests()[1], "Range"), "bytes=100-");
}

// ---- Abort -----------------------------------------------------------------------

TEST_F(ManagerTest, AbortFromAnotherThreadEndsAStalledBodyAndResetAllowsTheNextDownload) {
  // The peer sends all but the last 4000 bytes and stalls. The other thread waits for the request
  // and 200 ms more, then calls StopAllTransfers and Abort, whose return value is expected to be 0
  // here.
  HttpTestPeer peer;
  const std::string answer = HttpAnswer(200, {}, std::string(5000, 'b'));
  peer.Script(test::StallBeforeBody(answer, answer.size() - 4000));
  std::atomic<uint64_t> abortedAt{0};
  std::atomic<uint8_t> previous{9};
  std::thread user([&] {
    peer.WaitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abortedAt = OsMonotonicMs();
    StopAllTransfers();
    previous = manager.Abort();
  });
  const int32_t r = Get(HttpUrl(peer.port(), "/f.kup"), dir / "f.kup");
  const uint64_t endedAt = OsMonotonicMs();
  user.join();
  peer.Release();
  EXPECT_EQ(r, kNetErrAborted);
  EXPECT_EQ(previous.load(), 0);
  // About 0.1 s by the socket layer's abort slices; a generous bound for busy machines.
  EXPECT_LT(endedAt - abortedAt.load(), 1500u);
  // The socket abort flag stays set after the call, so further transfers end with kNetErrAborted
  // until Reset clears it.
  EXPECT_NE(OsSocketAbortFlag.load(), 0);

  // Until Reset every transfer of the manager ends at once.
  peer.Script(AnswerOnce(HttpAnswer(200, {}, "after")));
  EXPECT_EQ(Get(HttpUrl(peer.port(), "/g.kup"), dir / "g.kup"), kNetErrAborted);
  manager.Reset(false);
  EXPECT_EQ(OsSocketAbortFlag.load(), 0);
  peer.Script(AnswerOnce(HttpAnswer(200, {}, "after")));
  ASSERT_EQ(Get(HttpUrl(peer.port(), "/g.kup"), dir / "g.kup"), kNetOk);
  EXPECT_EQ(ReadFile(dir / "g.kup"), "after");
}

}  // namespace
