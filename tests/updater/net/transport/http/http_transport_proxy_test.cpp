// Tests of requests through an HTTP proxy: absolute form, CONNECT tunnels, proxy authentication, direct fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peers/http_digest_check.h"
#include "tests/support/peers/http_test_proxy.h"
#include "tests/support/pki/test_pki.h"
#include "tests/updater/net/transport/http/transport_fixture.h"
#include "updater/net/transport/connection/ssl_protocol.h"

namespace {

using test::AnswerInTurn;
using test::AnswerOnce;
using test::HeaderOf;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::HttpTestProxy;
using test::PeerConnection;
using test::TestPki;
using transport_test::GetHead;
using transport_test::TransportTest;

// Verify callback that accepts every chain by returning 0 and counts its calls in the int that the
// context points to. Tests use the count to see how many TLS handshakes reached certificate
// verification.
int32_t AcceptAll(const uint8_t*, uint64_t, void* calls, int32_t) {
  ++*static_cast<int*>(calls);
  return 0;
}

// Origin options for TLS that present the test PKI's server leaf directly, with no intermediate.
HttpTestPeer::Options TlsOrigin() {
  HttpTestPeer::Options options;
  options.tlsLeaf = &TestPki::Get().server;
  return options;
}

// Fixture that adds UseProxy on top of TransportTest's shared params, which each download reads.
class ProxyTest : public TransportTest {
 protected:
  void UseProxy(uint16_t port, const char* user = "", const char* password = "") {
    params.useProxy = 1;
    std::snprintf(params.proxyHost, sizeof params.proxyHost, "127.0.0.1");
    params.proxyPort = port;
    std::snprintf(params.proxyUserName, sizeof params.proxyUserName, "%s", user);
    std::snprintf(params.proxyPassword, sizeof params.proxyPassword, "%s", password);
  }
};

TEST_F(ProxyTest, PlainRequestsNameTheServerAbsolutely) {
  HttpTestPeer origin;
  origin.Script(AnswerOnce(HttpAnswer(200, {}, "via proxy")));
  HttpTestProxy proxy;
  UseProxy(proxy.port());
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "via proxy");
  EXPECT_TRUE(http.ProxyInUse());
  ASSERT_TRUE(proxy.WaitForRequests(1));
  std::string expected = GetHead(hostText);
  expected.replace(0, 4, "GET http://" + hostText);
  EXPECT_EQ(proxy.Requests()[0], expected);
  EXPECT_EQ(proxy.Requests()[0].rfind("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                          "/a/f.ver HTTP/1.1\r\n",
                                      0),
            0u);
}

// For HTTPS through a proxy, the proxy sees only a CONNECT with exactly the head shown, ProxyCache
// line included. Inside the tunnel the origin gets the usual relative GET. The verify callback
// runs once, for the origin's chain.
TEST_F(ProxyTest, TlsGoesThroughATunnelAndSendsARelativeGet) {
  HttpTestPeer origin(TlsOrigin());
  origin.Script(AnswerOnce(HttpAnswer(200, {}, "tunnelled")));
  HttpTestProxy proxy;
  UseProxy(proxy.port());
  CSslProtocol tls;
  int checks = 0;
  tls.SetVerifyCallback(AcceptAll, &checks);
  CHttpTransport https(&tls, true);
  HttpResponseInfo info;
  ASSERT_EQ(https.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "tunnelled");
  EXPECT_EQ(checks, 1);
  const std::string port = std::to_string(origin.port());
  ASSERT_TRUE(proxy.WaitForRequests(1));
  EXPECT_EQ(proxy.Requests()[0], "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     port + "\r\nProxyCache: false\r\n\r\n");
  ASSERT_TRUE(origin.WaitForRequests(1));
  EXPECT_EQ(origin.Requests()[0], GetHead(hostText));
  // The handshake went through the tunnel, with the server's name.
  EXPECT_EQ(origin.ServerName(0), "127.0.0.1");
}

// Both origins keep their connections alive, yet the second download must not reuse the tunnel
// opened to the first port. The proxy therefore logs a second CONNECT naming the second port, and
// a second certificate check runs.
TEST_F(ProxyTest, ATunnelServesOnlyTheServerItWasOpenedFor) {
  HttpTestPeer first(TlsOrigin());
  HttpTestPeer second(TlsOrigin());
  const test::HeaderList keep = {{"Connection", "keep-alive"}};
  first.Script(AnswerInTurn({HttpAnswer(200, keep, "first")}, true));
  second.Script(AnswerInTurn({HttpAnswer(200, keep, "second")}, true));
  HttpTestProxy proxy;
  UseProxy(proxy.port());
  CSslProtocol tls;
  int checks = 0;
  tls.SetVerifyCallback(AcceptAll, &checks);
  CHttpTransport https(&tls, true);
  HttpResponseInfo info;
  ASSERT_EQ(https.DownloadToFile(Request(first.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "first");
  ASSERT_EQ(https.DownloadToFile(Request(second.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "second");
  ASSERT_TRUE(proxy.WaitForRequests(2));
  EXPECT_EQ(proxy.Requests()[1].rfind("CONNECT 127.0.0.1:" + std::to_string(second.port()), 0), 0u);
  EXPECT_EQ(checks, 2);
}

// Runs once for absolute GET and once for CONNECT. The first request goes without credentials and
// the proxy answers 407 Basic. One retry with the configured credentials then succeeds, so the
// proxy has logged 2 requests. A wrong password ends in kNetErrProxyAuth after exactly 2 more
// requests (4 in all), not an endless retry loop. With no proxy user the 407 is not answered,
// which adds only 1 request.
TEST_F(ProxyTest, A407BasicIsAnsweredOnceAndASecondOneGives8194) {
  for (bool tlsTransport : {false, true}) {
    SCOPED_TRACE(tlsTransport ? "CONNECT" : "absolute GET");
    HttpTestPeer origin(tlsTransport ? TlsOrigin() : HttpTestPeer::Options{});
    origin.SetDefault(AnswerOnce(HttpAnswer(200, {}, "behind the proxy")));
    HttpTestProxy::Options options;
    options.challenge = HttpTestProxy::Challenge::kBasic;
    options.expectedAuthorization = "Basic cHU6cHA=";  // pu:pp
    HttpTestProxy proxy(options);

    CSslProtocol tls;
    CTcpProtocol tcp;
    int checks = 0;
    tls.SetVerifyCallback(AcceptAll, &checks);
    // The CSslProtocol is passed through a CTcpProtocol pointer so both arms of the conditional
    // share one type. The second argument selects TLS, which turns the proxied request into a
    // CONNECT.
    CHttpTransport transport(tlsTransport ? static_cast<CTcpProtocol*>(&tls) : &tcp, tlsTransport);
    HttpResponseInfo info;

    UseProxy(proxy.port(), "pu", "pp");
    ASSERT_EQ(transport.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetOk);
    EXPECT_EQ(test::ReadFile(Target()), "behind the proxy");
    ASSERT_TRUE(proxy.WaitForRequests(2));
    auto requests = proxy.Requests();
    EXPECT_EQ(HeaderOf(requests[0], "Proxy-Authorization"), "");
    EXPECT_EQ(HeaderOf(requests[1], "Proxy-Authorization"), "Basic cHU6cHA=");
    // The server never sees the proxy's credentials.
    ASSERT_TRUE(origin.WaitForRequests(1));
    EXPECT_EQ(HeaderOf(origin.Requests()[0], "Proxy-Authorization"), "");

    UseProxy(proxy.port(), "pu", "wrong");
    // Closing first keeps the wrong-password download from riding on the connection left open by
    // the successful one.
    transport.CloseConnection();
    EXPECT_EQ(transport.DownloadToFile(Request(origin.port()), Target().c_str(), &info),
              kNetErrProxyAuth);
    ASSERT_TRUE(proxy.WaitForRequests(4));
    EXPECT_EQ(proxy.Requests().size(), 4u);

    // Without proxy credentials the 407 stands after one request.
    UseProxy(proxy.port());
    EXPECT_EQ(transport.DownloadToFile(Request(origin.port()), Target().c_str(), &info),
              kNetErrProxyAuth);
    ASSERT_TRUE(proxy.WaitForRequests(5));
    EXPECT_EQ(proxy.Requests().size(), 5u);
  }
}

// A scripted proxy that demands Digest and then answers as the server itself.
test::PeerScript DigestProxy(test::DigestChallenge expected, std::string method,
                             std::string target, std::vector<std::string>* verdicts) {
  // Script for a peer that acts as the proxy itself. It reads one request and answers 407 on a
  // kept connection, offering both Basic and Digest. It then reads the retry on the same
  // connection, records CheckDigestAnswer's verdict on its Proxy-Authorization and answers 200. If
  // the client closes instead, ReadRequest gives an empty string and no verdict is recorded. The
  // lambda copies the verdicts pointer, so the vector must outlive the peer's thread.
  return [=](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(HttpAnswer(407, {{"Proxy-Authenticate", "Basic realm=\"proxy\""},
                            {"Proxy-Authenticate", test::DigestChallengeValue(expected)},
                            {"Connection", "keep-alive"}},
                      "denied"));
    std::string request = c.ReadRequest();
    if (request.empty()) return;
    verdicts->push_back(test::CheckDigestAnswer(HeaderOf(request, "Proxy-Authorization"), method,
                                                target, "", expected));
    c.Send(HttpAnswer(200, {}, "digest proxy"));
  };
}

// No server listens on port 4242. The digest proxy answers in its place, so the digest is checked
// against the absolute URL used as the request target. Two challenges are offered, and only an
// answer to the SHA-256 Digest with qop auth gives an empty verdict.
TEST_F(ProxyTest, AProxyDigestChallengeIsAnsweredWithTheProxyCredentials) {
  test::DigestChallenge expected;
  expected.algorithm = "SHA-256";
  expected.qop = "auth";
  expected.realm = "proxy";
  expected.user = "pu";
  expected.password = "pp";
  HttpTestPeer proxy;
  std::vector<std::string> verdicts;
  const std::string target = "http://127.0.0.1:4242/a/f.ver";
  proxy.Script(DigestProxy(expected, "GET", target, &verdicts));
  UseProxy(proxy.port(), "pu", "pp");
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(Request(4242), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "digest proxy");
  // Stopping the peer first ensures its thread has finished pushing into verdicts before they are
  // read.
  proxy.Stop();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0], "");
}

// Here the origin behind a CONNECT tunnel sends the 407 itself. The transport must end with
// kNetErrProxyAuth without retrying there with the proxy credentials. So the origin sees exactly
// one request, and it has no Proxy-Authorization.
TEST_F(ProxyTest, AServerBehindATunnelNeverGetsTheProxyCredentials) {
  HttpTestPeer origin(TlsOrigin());
  origin.Script(AnswerOnce(
      HttpAnswer(407, {{"Proxy-Authenticate", "Basic realm=\"not the proxy\""}}, "give")));
  HttpTestProxy proxy;
  UseProxy(proxy.port(), "pu", "pp");
  CSslProtocol tls;
  int checks = 0;
  tls.SetVerifyCallback(AcceptAll, &checks);
  CHttpTransport https(&tls, true);
  HttpResponseInfo info;
  EXPECT_EQ(https.DownloadToFile(Request(origin.port()), Target().c_str(), &info),
            kNetErrProxyAuth);
  origin.Stop();
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(origin.Requests()[0], "Proxy-Authorization"), "");

  // Nor does a server reached directly while a proxy user is configured.
  HttpTestPeer direct;
  direct.Script(AnswerOnce(HttpAnswer(407, {{"Proxy-Authenticate", "Basic realm=\"x\""}})));
  // useProxy is set but the host is emptied, so the request goes direct. A 407 from that server is
  // again not answered with the configured proxy user.
  params.useProxy = 1;
  params.proxyHost[0] = '\0';
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  EXPECT_EQ(http.DownloadToFile(Request(direct.port()), Target().c_str(), &info), kNetErrProxyAuth);
  direct.Stop();
  EXPECT_EQ(direct.Requests().size(), 1u);
}

// The unreachable proxy port is tried four times (three recorded pauses) before the download falls
// back to direct. ProxyFailed then stays set, so the next download goes direct with no pauses.
// Reset(false) clears the failure and the proxy is tried again. With proxyFallbackDirect off, the
// same failure ends in kNetErrConnect.
TEST_F(ProxyTest, AnUnreachableProxyIsBypassedUntilReset) {
  HttpTestPeer origin;
  origin.SetDefault(AnswerOnce(HttpAnswer(200, {}, "direct")));
  UseProxy(HttpTestProxy::UnreachablePort());
  params.proxyFallbackDirect = 1;
  CTcpProtocol tcp;
  std::vector<int32_t> pauses;
  // The sleeper only records pause lengths, so the connect retries take no real time.
  tcp.SetSleeper([&](int32_t ms) { pauses.push_back(ms); });
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;

  ASSERT_EQ(http.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "direct");
  EXPECT_TRUE(http.ProxyFailed());
  EXPECT_FALSE(http.ProxyInUse());
  EXPECT_EQ(pauses.size(), 3u);  // the proxy's port was tried four times
  ASSERT_TRUE(origin.WaitForRequests(1));
  EXPECT_EQ(origin.Requests()[0], GetHead(hostText));

  // The next request goes direct at once.
  pauses.clear();
  ASSERT_EQ(http.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetOk);
  EXPECT_TRUE(pauses.empty());

  // After a reset the proxy is tried again.
  http.Reset(false);
  EXPECT_FALSE(http.ProxyFailed());
  ASSERT_EQ(http.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(pauses.size(), 3u);

  // Without the fallback the failure stands.
  params.proxyFallbackDirect = 0;
  http.Reset(false);
  EXPECT_EQ(http.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetErrConnect);
}

// Both the proxy and the origin demand Basic. The third request the proxy logs must carry the
// proxy credentials and the server credentials together, each line once. The origin's retry
// carries Authorization but no Proxy-Authorization.
TEST_F(ProxyTest, ServerCredentialsJoinTheProxyCredentialsInTheSameHead) {
  HttpTestPeer origin;
  origin.SetDefault(AnswerOnce(HttpAnswer(401, {{"WWW-Authenticate", "Basic realm=\"site\""}})));
  origin.Script(AnswerOnce(HttpAnswer(401, {{"WWW-Authenticate", "Basic realm=\"site\""}})));
  origin.Script(AnswerOnce(HttpAnswer(200, {}, "both")));
  HttpTestProxy::Options options;
  options.challenge = HttpTestProxy::Challenge::kBasic;
  options.expectedAuthorization = "Basic cHU6cHA=";
  HttpTestProxy proxy(options);
  UseProxy(proxy.port(), "pu", "pp");
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(Request(origin.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "both");
  ASSERT_TRUE(proxy.WaitForRequests(3));
  const std::string last = proxy.Requests()[2];
  EXPECT_EQ(HeaderOf(last, "Proxy-Authorization"), "Basic cHU6cHA=");
  EXPECT_EQ(HeaderOf(last, "Authorization"), "Basic dTpw");
  // Each credential line appears once.
  EXPECT_EQ(last.find("Authorization:", last.find("\r\nAuthorization:") + 3), std::string::npos);
  // Starting one character past the first match means only a second Proxy-Authorization line would
  // be found.
  EXPECT_EQ(last.find("Proxy-Authorization:", last.find("Proxy-Authorization:") + 1),
            std::string::npos);
  ASSERT_TRUE(origin.WaitForRequests(2));
  EXPECT_EQ(HeaderOf(origin.Requests()[1], "Authorization"), "Basic dTpw");
  EXPECT_EQ(HeaderOf(origin.Requests()[1], "Proxy-Authorization"), "");
}

// skipHead is off, so a HEAD goes first, and the origin's connection ends after answering it. The
// GET must then open a fresh tunnel: the proxy logs two CONNECTs, and the origin gets the HEAD and
// then the plain GET.
TEST_F(ProxyTest, AGetAfterAHeadThatClosedTheTunnelOpensANewOne) {
  HttpTestPeer origin(TlsOrigin());
  // The HEAD answer names a length of 10 but carries no body, and the transport must not wait for
  // those bytes.
  origin.Script(AnswerOnce(HttpAnswer(200, {{"Content-Length", "10"}}, "", false)));
  origin.Script(AnswerOnce(HttpAnswer(200, {}, "after head")));
  HttpTestProxy proxy;
  UseProxy(proxy.port());
  CSslProtocol tls;
  int checks = 0;
  tls.SetVerifyCallback(AcceptAll, &checks);
  CHttpTransport https(&tls, true);
  HttpDownloadRequest request = Request(origin.port());
  request.skipHead = false;
  HttpResponseInfo info;
  ASSERT_EQ(https.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "after head");
  ASSERT_TRUE(proxy.WaitForRequests(2));
  for (const std::string& r : proxy.Requests()) EXPECT_EQ(r.rfind("CONNECT ", 0), 0u) << r;
  ASSERT_TRUE(origin.WaitForRequests(2));
  EXPECT_EQ(origin.Requests()[0].rfind("HEAD /a/f.ver ", 0), 0u);
  EXPECT_EQ(origin.Requests()[1], GetHead(hostText));
}

}  // namespace
