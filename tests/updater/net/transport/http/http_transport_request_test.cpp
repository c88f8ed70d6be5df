// Tests of the updater's HTTP requests against the scripted peer: exact heads, HEAD before GET, validators, ranges, retries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/updater/net/transport/http/transport_fixture.h"

namespace {

using test::AnswerInTurn;
using test::AnswerOnce;
using test::HttpAnswer;
using test::HttpTestPeer;
using transport_test::GetHead;
using transport_test::TransportTest;

// Header list for answers that let the transport keep the connection open for the next request.
const test::HeaderList kKeepAlive = {{"Connection", "keep-alive"}};

// Two downloads over one kept-alive connection. Both heads must match byte for byte, header order
// included. The User-Agent event is raised only for the first download, and the value is kept and
// returned by UserAgent().
TEST_F(TransportTest, SendsTheExactGetHeadAndAsksForTheUserAgentOnce) {
  HttpTestPeer peer;
  peer.Script(AnswerInTurn({HttpAnswer(200, kKeepAlive, "one"), HttpAnswer(200, kKeepAlive, "two")},
                           true));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "one");
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "two");

  // The User-Agent value UA is the one the fixture's host hands back in the User-Agent event.
  const std::string expected =
      "GET /a/f.ver HTTP/1.1\r\nAccept: */*\r\nUser-Agent: UA\r\nHost: 127.0.0.1:" +
      std::to_string(peer.port()) +
      "\r\nAccept-Encoding: gzip, deflate\r\nConnection: Keep-Alive\r\n"
      "Vorn-Spread-Control: yes; domain=d; cdn=no\r\nX-Vorn-UpdateID: u\r\n\r\n";
  ASSERT_TRUE(peer.WaitForRequests(2));
  EXPECT_EQ(peer.Requests(), (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(host.Count(UPD_EVENT_USER_AGENT), 1u);
  // The kept-alive connection carried both.
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_EQ(http.UserAgent(), "UA");
}

// With a mirror enabled, each User-Agent event carries mirrorMode 1. With spreadControl off and
// useCdn on, the spread line becomes "no; … cdn=yes". Reset(false) keeps the agent, so the first
// two downloads ask once. Reset(true) drops it, so the third asks again and sends UA2.
TEST_F(TransportTest, TheUserAgentEventCarriesTheMirrorFlagAndIsAskedAgainAfterAReset) {
  HttpTestPeer peer;
  peer.SetDefault(AnswerOnce(HttpAnswer(200, {}, "x")));
  // params keeps only the address of mirror, which must outlive every download here.
  UPDATER_MIRROR_PARAMS mirror{};
  mirror.enabled = 1;
  params.mirror = &mirror;
  params.useCdn = 1;
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.spreadControl = false;
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  http.Reset(false);
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(host.Count(UPD_EVENT_USER_AGENT), 1u);
  http.Reset(true);
  host.userAgent = "UA2";
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  ASSERT_EQ(host.Count(UPD_EVENT_USER_AGENT), 2u);
  for (const auto& e : host.events) {
    if (e.id == UPD_EVENT_USER_AGENT) {
      EXPECT_EQ(e.mirrorMode, 1);
    }
  }
  ASSERT_TRUE(peer.WaitForRequests(3));
  const std::string last = peer.Requests()[2];
  EXPECT_NE(last.find("User-Agent: UA2\r\n"), std::string::npos) << last;
  EXPECT_NE(last.find("Vorn-Spread-Control: no; domain=d; cdn=yes\r\n"), std::string::npos) << last;
  // A server that does not keep the connection gets a new one each time.
  EXPECT_EQ(peer.ConnectionCount(), 3u);
}

TEST_F(TransportTest, AHeadAnswered304EndsWithoutAGet) {
  HttpTestPeer peer;
  peer.Script(AnswerInTurn({HttpAnswer(304, {{"ETag", "\"e1\""}}, "", false)}, true));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.skipHead = false;
  request.etag = "\"e1\"";
  request.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetErrNotModified);
  EXPECT_FALSE(test::Exists(Target()));
  ASSERT_TRUE(peer.WaitForRequests(1));
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(peer.Requests(),
            std::vector<std::string>{
                "HEAD /a/f.ver HTTP/1.1\r\nAccept: */*\r\nUser-Agent: UA\r\nHost: 127.0.0.1:" +
                port +
                "\r\nAccept-Encoding: gzip, deflate\r\nConnection: Keep-Alive\r\n"
                "Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n"
                "Vorn-Spread-Control: yes; domain=d; cdn=no\r\nX-Vorn-UpdateID: u\r\n"
                "If-Modified-Since: Tue, 01 Dec 2026 10:00:00 GMT\r\nIf-None-Match: \"e1\"\r\n\r\n"});
  EXPECT_EQ(info.status, 304u);
  EXPECT_STREQ(info.etag, "\"e1\"");
}

// A 405 to the HEAD is followed by the plain GET on the kept connection. info.etag keeps only the
// quoted tag, so "\"v2\" extra" becomes "\"v2\"".
TEST_F(TransportTest, AHeadAnswered405IsFollowedByTheGet) {
  HttpTestPeer peer;
  peer.Script(AnswerInTurn({HttpAnswer(405, kKeepAlive),
                            HttpAnswer(200, {{"ETag", "\"v2\" extra"},
                                             {"Last-Modified", "Wed, 02 Dec 2026 08:00:00 GMT"}},
                                       "content")}));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.skipHead = false;
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "content");
  EXPECT_STREQ(info.etag, "\"v2\"");
  EXPECT_STREQ(info.lastModified, "Wed, 02 Dec 2026 08:00:00 GMT");
  ASSERT_TRUE(peer.WaitForRequests(2));
  const auto requests = peer.Requests();
  EXPECT_EQ(requests[0].substr(0, 5), "HEAD ");
  EXPECT_EQ(requests[1], GetHead(hostText));
}

// The partial file holds 4 bytes, so the GET asks for "bytes=4-" with identity encoding instead of
// gzip and deflate. The folder server's 206 body "456789" follows the partial "0123", which gives
// the full ten bytes. The progress event at index 1 reports the resumed 4 bytes first, with the
// file name and kind 1 while progressId is 1.
TEST_F(TransportTest, AResumeAsksForTheRestAndPutsThePartialBytesFirst) {
  test::TempDir site;
  std::filesystem::create_directories(site / "a");
  test::WriteFile(site / "a/f.ver", "0123456789");
  const std::string partial = dir / "partial";
  test::WriteFile(partial, "0123");
  HttpTestPeer peer;
  peer.SetDefault(test::ServeFolder(site.path()));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.resumePath = partial.c_str();
  request.progressId = 1;
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(info.status, 206u);
  EXPECT_EQ(test::ReadFile(Target()), "0123456789");
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_EQ(peer.Requests()[0], GetHead(hostText, "Range: bytes=4-\r\n", "identity"));
  // The resumed part is reported first with its size.
  ASSERT_GE(host.Count(UPD_EVENT_PROGRESS_TEXT), 2u);
  const auto& first = host.events[1];
  EXPECT_EQ(first.id, static_cast<uint32_t>(UPD_EVENT_PROGRESS_TEXT));
  EXPECT_EQ(first.done, 4u);
  EXPECT_EQ(first.text, "f.ver");
  EXPECT_EQ(first.kind, 1);
}

// The partial file has 20 bytes but the served file only 5, so "bytes=20-" cannot be satisfied.
// The transport asks once more without a Range and with the normal encodings, and stores the whole
// 200 body.
TEST_F(TransportTest, ARangeThatCannotBeSatisfiedIsAskedAgainWithout) {
  test::TempDir site;
  std::filesystem::create_directories(site / "a");
  test::WriteFile(site / "a/f.ver", "short");
  const std::string partial = dir / "partial";
  test::WriteFile(partial, "longer than the file");
  HttpTestPeer peer;
  peer.SetDefault(test::ServeFolder(site.path()));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.resumePath = partial.c_str();
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(test::ReadFile(Target()), "short");
  ASSERT_TRUE(peer.WaitForRequests(2));
  const auto requests = peer.Requests();
  EXPECT_EQ(requests[0], GetHead(hostText, "Range: bytes=20-\r\n", "identity"));
  EXPECT_EQ(requests[1], GetHead(hostText));
}

// A 200 to a range request replaces the stale partial bytes rather than being appended to them.
TEST_F(TransportTest, AServerThatIgnoresTheRangeGivesTheWholeFile) {
  const std::string partial = dir / "partial";
  test::WriteFile(partial, "stale");
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(200, {}, "whole file")));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.resumePath = partial.c_str();
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "whole file");
}

// The peer hangs up partway through every answer's head. The request goes out three times in all,
// then the download ends in kNetErrInterrupted and no target file is created.
TEST_F(TransportTest, AnInterruptedHeadIsSentThreeTimesInAll) {
  HttpTestPeer peer;
  peer.SetDefault(test::HangUpAfter(HttpAnswer(200, {}, "body"), 9));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info),
            kNetErrInterrupted);
  EXPECT_FALSE(test::Exists(Target()));
  EXPECT_TRUE(peer.WaitForRequests(3));
  EXPECT_EQ(peer.Requests().size(), 3u);
}

// Every answer on the kept connection asks to bypass the cache. The transport repeats the request
// until ten requests in all, then keeps the last body. Each request must be the same plain GET,
// which shows each preceding body was read off and never parsed as a head.
TEST_F(TransportTest, AServerThatKeepsAskingToBypassItsCacheGetsTenRequests) {
  HttpTestPeer peer;
  peer.SetDefault(AnswerInTurn(
      {HttpAnswer(200, {{"Connection", "keep-alive"}, {"X-Bypass-Cache", "1"}}, "fresh")}, true));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "fresh");
  EXPECT_EQ(peer.Requests().size(), 10u);
  // The body of an answer that is asked again is never mistaken for a head.
  for (const std::string& r : peer.Requests()) EXPECT_EQ(r, GetHead(hostText));
}

// A 302 with a Location gives kNetErrRedirect and copies the location into info. A 302 without
// Location, and a 307 with an empty one, give kNetErrUnexpectedAnswer. None of the three writes
// the target file.
TEST_F(TransportTest, ARedirectGivesItsLocationAndOneWithoutIsUnexpected) {
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(302, {{"Location", "/b/f.ver"}}, "moved")));
  peer.Script(AnswerOnce(HttpAnswer(302, {}, "moved nowhere")));
  peer.Script(AnswerOnce(HttpAnswer(307, {{"Location", ""}}, "")));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrRedirect);
  EXPECT_STREQ(info.location, "/b/f.ver");
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info),
            kNetErrUnexpectedAnswer);
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info),
            kNetErrUnexpectedAnswer);
  EXPECT_FALSE(test::Exists(Target()));
}

// exact is 1 + 1022 = 1023 characters and comes through whole. longer, at 1025, is cut back to the
// same 1023, so both checks compare with exact.
TEST_F(TransportTest, ALocationIsKeptUpTo1023Characters) {
  const std::string exact = "/" + std::string(1022, 'x');
  const std::string longer = exact + "yz";
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(301, {{"Location", exact}})));
  peer.Script(AnswerOnce(HttpAnswer(308, {{"Location", longer}})));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrRedirect);
  EXPECT_EQ(std::string(info.location), exact);
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrRedirect);
  EXPECT_EQ(std::string(info.location), exact);
}

// Each case puts a character that could split or bend the request head into one field: CR, LF,
// space, DEL or tab. The download must fail with kNetErrBadUrl. The peer is never scripted, and a
// connection count of 0 shows the refusal comes before any connect.
TEST_F(TransportTest, TextsThatWouldBreakTheHeadAreRefusedBeforeAnythingIsSent) {
  HttpTestPeer peer;
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  struct Case {
    const char* what;
    // Captureless lambdas convert to this plain function pointer, which lets the case table be a
    // const array.
    void (*change)(HttpDownloadRequest*);
  } const cases[] = {
      {"ETag with CR LF", [](HttpDownloadRequest* r) { r->etag = "\"a\"\r\nX-Injected: 1"; }},
      {"Last-Modified with LF", [](HttpDownloadRequest* r) { r->lastModified = "x\nY: z"; }},
      {"domain with CR", [](HttpDownloadRequest* r) { r->domain = "d\r"; }},
      {"user with CR LF", [](HttpDownloadRequest* r) { r->user = "u\r\nX: y"; }},
      {"space in the path", [](HttpDownloadRequest* r) { r->path = "/a b/"; }},
      {"DEL in the file name", [](HttpDownloadRequest* r) { r->fileName = "f\x7f"; }},
      {"tab in the host", [](HttpDownloadRequest* r) { r->host = "127.0.0.1\t"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpDownloadRequest request = Request(peer.port());
    c.change(&request);
    HttpResponseInfo info;
    EXPECT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetErrBadUrl);
  }
  // The same holds for a User-Agent that the host hands over.
  host.userAgent = "UA\r\nX-Injected: 1";
  HttpResponseInfo info;
  // The User-Agent text from the host event goes through the same check as the request fields.
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrBadUrl);
  EXPECT_EQ(peer.ConnectionCount(), 0u);
  EXPECT_FALSE(test::Exists(Target()));
}

// Without a user and password, a 401 Basic is not answered. There is one request, with neither
// X-Vorn-UpdateID nor Authorization, and the result is kNetErrServerAuth.
TEST_F(TransportTest, WithoutTheUpdateCredentialsNoIdentifierIsSent) {
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(401, {{"WWW-Authenticate", "Basic realm=\"r\""}}, "no")));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.user = nullptr;
  request.password = nullptr;
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetErrServerAuth);
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].find("X-Vorn-UpdateID"), std::string::npos);
  EXPECT_EQ(peer.Requests()[0].find("Authorization"), std::string::npos);
}

// Scripts are taken one per connection, in order. The uppercase KEEP-ALIVE keeps the first
// connection for two downloads. After CloseConnection, an empty value and then "close" each end
// the connection with the body. Each of those downloads opens a new connection, so the count
// reaches 2 and then 3.
TEST_F(TransportTest, OnlyAConnectionHeaderOtherThanCloseKeepsTheConnection) {
  HttpTestPeer peer;
  // Answers every request of its connection with the given Connection value.
  auto serve = [](std::string value) {
    // Answers every request on its connection until the client closes (ReadRequest gives an empty
    // string) or a send fails.
    return [value](test::PeerConnection& c) {
      while (!c.ReadRequest().empty()) {
        if (!c.Send(HttpAnswer(200, {{"Connection", value}}, "x"))) return;
      }
    };
  };
  peer.Script(serve("KEEP-ALIVE"));
  peer.Script(serve(""));
  peer.Script(serve("close"));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
    EXPECT_TRUE(tcp.IsConnected());
  }
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  http.CloseConnection();
  // An empty value, and "close": the connection ends with the body.
  for (size_t i = 2; i <= 3; ++i) {
    ASSERT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
    EXPECT_FALSE(tcp.IsConnected());
    EXPECT_EQ(peer.ConnectionCount(), i);
  }
}

}  // namespace
