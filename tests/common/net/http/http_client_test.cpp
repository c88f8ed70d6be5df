// Tests of the HTTP client requests against local peers and the test proxy: redirects, authentication, tunnels, cache bypass.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/net/http/http_client.h"
#include "common/net/http/http_message.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/peers/http_test_proxy.h"
#include "tests/support/pki/test_pki.h"

namespace {

using namespace Orm::Common::Library;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::HttpTestProxy;
using test::PeerConnection;
using test::TestPki;

// True when part occurs anywhere in text; used to look for header lines in raw requests.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One GET with the body read to its end.
struct Get {
  // -1 means no request was made; otherwise it holds HttpOpenRequest's result.
  int32_t result = -1;
  // Stays -1 when the open failed or read was false; after a full read it holds the status that
  // ended the loop, which is kHttpEndOfBody at a clean end.
  int32_t readResult = -1;
  std::string body;
  // The handle belongs to this object and is closed in the destructor, so tests must not close it
  // themselves.
  HttpResponse* handle = nullptr;

  Get(const HttpTarget& target, const HttpCredentials* credentials = nullptr,
      const char* extra = nullptr, bool read = true) {
    // Method 0 is used for GETs in this file, and 1 for POSTs.
    result = HttpOpenRequest(0, &target, credentials, nullptr, &handle, extra, 5, nullptr, nullptr);
    // With read false the caller gets the open handle untouched and can check it directly.
    if (result != kHttpOk || !read) return;
    char buffer[256];
    uint64_t count = 0;
    // count receives the bytes of each piece; the loop stops at the first result other than
    // kHttpOk.
    while ((readResult = HttpReadResponse(handle, buffer, sizeof(buffer), &count, true)) == kHttpOk) {
      body.append(buffer, count);
    }
  }
  ~Get() {
    if (handle != nullptr) HttpCloseResponse(handle);
  }
};

// A target with no proxy and no TLS; host defaults to the IPv4 loopback.
HttpTarget Direct(uint16_t port, const char* path = "/", const char* host = "127.0.0.1") {
  HttpTarget target;
  target.host = host;
  target.port = port;
  target.path = path;
  return target;
}

TEST(HttpClientTest, RedirectToAnotherPortLeavesTheFirstConnectionAndItsCredentials) {
  HttpTestPeer second;
  second.Script(test::AnswerOnce(HttpAnswer(200, {}, "final")));
  std::string location = "http://localhost:" + std::to_string(second.port()) + "/final";
  std::atomic<bool> firstClosed{false};
  HttpTestPeer first;
  // The script reads the first request, answers with a Basic challenge, reads the authorised
  // retry, redirects, and then waits for a third request.
  first.Script([&](PeerConnection& c) {
    c.ReadRequest();
    c.Send(HttpAnswer(401, {{"WWW-Authenticate", "Basic realm=x"}}, "who?"));
    c.ReadRequest();
    c.Send(HttpAnswer(302, {{"Location", location}}, "moved"));
    // An empty read means the client closed this connection instead of reusing it.
    firstClosed = c.ReadRequest().empty();
  });
  HttpCredentials credentials;
  credentials.serverUser = "u";
  credentials.serverPassword = "p";
  // Extra header lines are passed raw and must end with CRLF.
  Get get(Direct(first.port(), "/start"), &credentials, "X-Caller: 1\r\n");
  EXPECT_EQ(get.result, kHttpOk);
  EXPECT_EQ(get.readResult, kHttpEndOfBody);
  EXPECT_EQ(get.body, "final");
  // HttpGetStatusCode takes the address of the handle pointer.
  EXPECT_EQ(HttpGetStatusCode(&get.handle), 200);

  ASSERT_EQ(first.Requests().size(), 2u);
  // The retry on the first peer carries the Basic header built from the server credentials.
  EXPECT_TRUE(Has(first.Requests()[1], "Authorization: Basic dTpw\r\n"));
  ASSERT_EQ(second.Requests().size(), 1u);
  const std::string moved = second.Requests()[0];
  // 38 is the length of "GET /final HTTP/1.1\r\n" (21) plus "Host: localhost\r\n" (17).
  EXPECT_EQ(moved.substr(0, 38), "GET /final HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_FALSE(Has(moved, "Authorization:"));
  // Neither the credentials nor the caller's extra lines follow the redirect to the other origin.
  EXPECT_FALSE(Has(moved, "X-Caller:"));
  // Polls for up to 200 × 5 ms, one second, for the first connection to close.
  for (int i = 0; i < 200 && !firstClosed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(firstClosed);
}

TEST(HttpClientTest, RelativeLocationsAndTheRedirectCap) {
  HttpTestPeer peer;
  // The relative "b/next?x=1" resolves against the directory of "/dir/page", giving
  // "/dir/b/next?x=1".
  peer.Script(test::AnswerOnce(HttpAnswer(301, {{"Location", "b/next?x=1"}})));
  peer.Script(test::AnswerOnce(HttpAnswer(307, {{"Location", "/done"}})));
  peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "done")));
  Get relative(Direct(peer.port(), "/dir/page"));
  EXPECT_EQ(relative.body, "done");
  ASSERT_EQ(peer.Requests().size(), 3u);
  // 27 characters: "GET " (4), the path (15) and " HTTP/1." (8).
  EXPECT_EQ(peer.Requests()[1].substr(0, 27), "GET /dir/b/next?x=1 HTTP/1.");
  EXPECT_EQ(peer.Requests()[2].substr(0, 15), "GET /done HTTP/");

  HttpTestPeer loop;
  // SetDefault answers every connection with the same self-redirect, so only the client's cap ends
  // the loop.
  loop.SetDefault(test::AnswerOnce(HttpAnswer(302, {{"Location", "/again"}})));
  Get looping(Direct(loop.port()));
  EXPECT_EQ(looping.result, kHttpTooManyRedirects);
  // On this failure no handle is handed out.
  EXPECT_EQ(looping.handle, nullptr);
  // The first request plus one for each followed redirect makes kHttpMaxRedirects + 1.
  EXPECT_TRUE(loop.WaitForRequests(kHttpMaxRedirects + 1));
  // The pause lets any extra request arrive, so the exact count below also shows that the client
  // stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(loop.Requests().size(), static_cast<size_t>(kHttpMaxRedirects + 1));

  HttpTestPeer ftp;
  // A Location with a scheme other than http or https is refused instead of followed.
  ftp.Script(test::AnswerOnce(HttpAnswer(302, {{"Location", "ftp://127.0.0.1/x"}})));
  Get refused(Direct(ftp.port()));
  EXPECT_EQ(refused.result, kHttpBadLocation);
  EXPECT_EQ(refused.handle, nullptr);
}

TEST(HttpClientTest, BasicAuthenticationIsAnsweredOnce) {
  HttpCredentials credentials;
  credentials.serverUser = "u";
  credentials.serverPassword = "p";
  const std::string challenge = HttpAnswer(401, {{"WWW-Authenticate", "Basic realm=x"}}, "no");
  HttpTestPeer peer;
  // Both answers go in turn, and the connection count below shows they went over one connection.
  peer.Script(test::AnswerInTurn({challenge, HttpAnswer(200, {}, "yes")}));
  Get answered(Direct(peer.port()), &credentials);
  EXPECT_EQ(answered.result, kHttpOk);
  EXPECT_EQ(answered.body, "yes");
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_FALSE(Has(peer.Requests()[0], "Authorization:"));
  EXPECT_TRUE(Has(peer.Requests()[1], "Authorization: Basic dTpw\r\n"));
  // The 401's short page was read to its end, so the retry could reuse the connection.
  EXPECT_EQ(peer.ConnectionCount(), 1u);  // the drained 401 left the connection usable

  HttpTestPeer twice;
  // A second challenge after the credentials were sent ends with kHttpServerAuthFailed; the
  // credentials are not sent twice.
  twice.Script(test::AnswerInTurn({challenge, challenge}));
  Get refused(Direct(twice.port()), &credentials);
  EXPECT_EQ(refused.result, kHttpServerAuthFailed);
  EXPECT_EQ(twice.Requests().size(), 2u);

  HttpTestPeer digest;
  // Only a Digest challenge is offered; the client does not answer it, so exactly one request
  // reaches the peer.
  digest.Script(test::AnswerOnce(HttpAnswer(401, {{"WWW-Authenticate", "Digest realm=x"}})));
  Get noBasic(Direct(digest.port()), &credentials);
  EXPECT_EQ(noBasic.result, kHttpServerAuthFailed);
  EXPECT_EQ(digest.Requests().size(), 1u);
}

// The proxy's expected Proxy-Authorization value is the Basic header built from the proxy
// credentials pu and pp.
TEST(HttpClientTest, ProxiesForwardAbsoluteFormAndAnswerBasicOnly) {
  HttpTestPeer origin;
  origin.Script(test::AnswerOnce(HttpAnswer(200, {}, "via proxy")));
  HttpTestProxy::Options options;
  options.challenge = HttpTestProxy::Challenge::kBasic;
  options.expectedAuthorization = "Basic cHU6cHA=";
  HttpTestProxy proxy(options);
  // The path holds a space and parentheses, which must arrive percent-encoded as %20, %28 and %29.
  HttpTarget target = Direct(origin.port(), "/a b(1)");
  target.proxyHost = "127.0.0.1";
  target.proxyPort = proxy.port();
  HttpCredentials credentials;
  credentials.proxyUser = "pu";
  credentials.proxyPassword = "pp";
  Get get(target, &credentials);
  EXPECT_EQ(get.result, kHttpOk);
  EXPECT_EQ(get.body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 2u);
  // Requests to a proxy carry the absolute URL with the origin's port, while the Host line has no
  // port.
  std::string start = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                      "/a%20b%281%29 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n";
  // The first attempt has no Proxy-Authorization; it is sent only after the proxy's Basic
  // challenge.
  EXPECT_EQ(proxy.Requests()[0], start + "\r\n");
  EXPECT_EQ(proxy.Requests()[1], start + "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n");

  HttpTestProxy::Options digestOnly;
  digestOnly.challenge = HttpTestProxy::Challenge::kDigest;
  HttpTestProxy digest(digestOnly);
  target.proxyPort = digest.port();
  Get refused(target, &credentials);
  EXPECT_EQ(refused.result, kHttpProxyAuthFailed);
  // A Digest-only proxy challenge is not answered, so only one request reaches that proxy.
  EXPECT_EQ(digest.Requests().size(), 1u);

  // A port where nothing listens gives a connect failure, which differs from a name that does not
  // resolve.
  target.proxyPort = HttpTestProxy::UnreachablePort();
  Get unreachable(target, &credentials);
  EXPECT_EQ(unreachable.result, kHttpProxyConnectFailed);
  // Names under .invalid are reserved never to resolve, so the lookup fails for certain.
  target.proxyHost = "no-such-proxy.invalid";
  Get unresolved(target, &credentials);
  EXPECT_EQ(unresolved.result, kHttpProxyNotResolved);
}

// An error answer whose page does not end: announced with a length of 1
// TiB, or chunked; `sent` counts the page bytes that went.
test::PeerScript EndlessPage(int status, bool chunked, test::HeaderList headers, size_t limit,
                             std::atomic<size_t>* sent) {
  // The page is announced either as chunked or with a length of 1 TiB; in neither case does the
  // peer reach an end.
  headers.push_back(chunked ? std::make_pair(std::string("Transfer-Encoding"), std::string("chunked"))
                            : std::make_pair(std::string("Content-Length"), std::string("1099511627776")));
  return test::AnswerEndlessly(HttpAnswer(status, headers, "", false), chunked, limit, sent);
}

TEST(HttpClientTest, ErrorAnswersWithEndlessPagesEndWithTheirStatus) {
  // 256 << 20 is 268435456 bytes, 256 MiB, which is the most the peer will send.
  const size_t limit = size_t{256} << 20;
  for (const int status : {404, 500}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (chunked ? " chunked" : " with a length"));
      std::atomic<size_t> sent{0};
      HttpTestPeer peer;
      peer.Script(EndlessPage(status, chunked, {}, limit, &sent));
      Get get(Direct(peer.port()));
      // The error status is mapped to its client result code, and no handle is returned.
      EXPECT_EQ(get.result, MapHttpStatus(status));
      EXPECT_EQ(get.handle, nullptr);
      // Stopping the peer first makes the sent count final before it is read.
      peer.Stop();
      // The page was read up to the drain's bound; what the peer got out
      // beyond it lies in the socket buffers.
      EXPECT_LT(sent.load(), limit / 8);
    }
  }
}

TEST(HttpClientTest, LongPagesOfRedirectsAndChallengesAreLeftWithTheirConnection) {
  const size_t limit = size_t{256} << 20;
  // A redirect whose page does not end is followed on a new connection.
  std::atomic<size_t> redirectSent{0};
  HttpTestPeer peer;
  // The endless 302 comes first; the second script serves the request that follows the redirect.
  peer.Script(EndlessPage(302, true, {{"Location", "/next"}}, limit, &redirectSent));
  peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "moved here")));
  Get followed(Direct(peer.port(), "/first"));
  EXPECT_EQ(followed.result, kHttpOk);
  EXPECT_EQ(followed.body, "moved here");
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[1].substr(0, 14), "GET /next HTTP");

  // A challenge whose page does not end is answered on a new connection.
  std::atomic<size_t> challengeSent{0};
  HttpTestPeer guarded;
  // This challenge page has a length of 1 TiB, so reading it to its end to reuse the connection is
  // not possible.
  guarded.Script(EndlessPage(401, false, {{"WWW-Authenticate", "Basic realm=x"}}, limit, &challengeSent));
  guarded.Script(test::AnswerOnce(HttpAnswer(200, {}, "let in")));
  HttpCredentials credentials;
  credentials.serverUser = "u";
  credentials.serverPassword = "p";
  Get answered(Direct(guarded.port()), &credentials);
  EXPECT_EQ(answered.result, kHttpOk);
  EXPECT_EQ(answered.body, "let in");
  ASSERT_EQ(guarded.Requests().size(), 2u);
  EXPECT_TRUE(Has(guarded.Requests()[1], "Authorization: Basic dTpw\r\n"));
  // Stopping both peers fixes the byte counts before they are compared with an eighth of the
  // limit.
  peer.Stop();
  guarded.Stop();
  EXPECT_LT(redirectSent.load(), limit / 8);
  EXPECT_LT(challengeSent.load(), limit / 8);

  // A 404 with a short page keeps its connection for the next request, as
  // before; one with a page past the bound does not.
  HttpTestPeer kept;
  kept.Script(test::AnswerInTurn({HttpAnswer(404, {}, "not here"), HttpAnswer(200, {}, "here")}, true));
  HttpTarget target = Direct(kept.port());
  HttpResponse* handle = nullptr;
  // A 404 returns its status code but still hands out a handle, because its short page was
  // drained.
  EXPECT_EQ(HttpOpenRequest(0, &target, nullptr, nullptr, &handle, nullptr, 5, nullptr, nullptr),
            kHttpStatusNotFound);
  ASSERT_NE(handle, nullptr);
  // The same handle is passed back in, and the next request reuses its connection, as the count of
  // one connection shows.
  EXPECT_EQ(HttpOpenRequest(0, &target, nullptr, nullptr, &handle, nullptr, 5, nullptr, nullptr), kHttpOk);
  char buffer[16];
  uint64_t count = 0;
  EXPECT_EQ(HttpReadResponse(handle, buffer, sizeof(buffer), &count, true), kHttpOk);
  EXPECT_EQ(std::string(buffer, count), "here");
  EXPECT_EQ(kept.ConnectionCount(), 1u);
  HttpCloseResponse(handle);

  HttpTestPeer dropped;
  // The page is one byte longer than kHttpMaxErrorBodyDrain, so no handle is returned.
  dropped.Script(test::AnswerInTurn({HttpAnswer(404, {}, std::string(kHttpMaxErrorBodyDrain + 1, 'n'))}, true));
  target = Direct(dropped.port());
  handle = nullptr;
  EXPECT_EQ(HttpOpenRequest(0, &target, nullptr, nullptr, &handle, nullptr, 5, nullptr, nullptr),
            kHttpStatusNotFound);
  EXPECT_EQ(handle, nullptr);
}

// Opens a streamed upload of unknown length to `target`: the handle, in its
// chunked upload state, or null after a failed expectation.
HttpResponse* OpenChunkedUpload(HttpTarget* target) {
  // A length of -1 marks a body of unknown length, which the client sends chunked.
  HttpRequestBody streamed;
  streamed.length = -1;
  HttpResponse* handle = nullptr;
  EXPECT_EQ(HttpOpenRequest(1, target, nullptr, &streamed, &handle, nullptr, 5, nullptr, nullptr), kHttpOk);
  if (handle != nullptr) {
    // The handle is left in the chunked upload state, ready for the caller to write the body.
    EXPECT_EQ(handle->state, kHttpStateUploadChunked);
  }
  return handle;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SSL_CERT_FILE and SSL_CERT_DIR are the variables that set OpenSSL's default trust locations;
    // pointing them at the test CA and an empty folder makes the test CA the only trusted
    // authority.
    setenv("SSL_CERT_FILE", TestPki::Get().CaFile().c_str(), 1);
    setenv("SSL_CERT_DIR", TestPki::Get().EmptyFolder().c_str(), 1);
  }
  static HttpTestPeer::Options Tls() {
    HttpTestPeer::Options options;
    // The peer presents the test PKI's server certificate.
    options.tlsLeaf = &TestPki::Get().server;
    return options;
  }
};

TEST_F(HttpsClientTest, HttpsThroughTheProxyTunnels) {
  HttpTestPeer origin(Tls());
  origin.Script(test::AnswerOnce(HttpAnswer(200, {}, "tunnelled")));
  HttpTestProxy proxy;
  // The host is "localhost" so the CONNECT line, the Host line and the TLS server name can all be
  // checked against one name.
  HttpTarget target = Direct(origin.port(), "/x", "localhost");
  target.useTls = 1;
  target.proxyHost = "127.0.0.1";
  target.proxyPort = proxy.port();
  Get get(target);
  EXPECT_EQ(get.result, kHttpOk);
  EXPECT_EQ(get.body, "tunnelled");
  ASSERT_GE(proxy.Requests().size(), 1u);
  // The CONNECT names the origin's host and port, with no absolute URL.
  EXPECT_EQ(proxy.Requests()[0], "CONNECT localhost:" + std::to_string(origin.port()) +
                                     " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                                     "Proxy-Connection: Keep-Alive\r\n\r\n");
  // After the CONNECT the proxy only relayed: the next bytes were the TLS
  // handshake, and the request inside has no scheme and host.
  EXPECT_EQ(proxy.Requests().size(), 1u);
  // Received(0) gives every byte the proxy got on its first connection, including the relayed
  // bytes that were never parsed as requests.
  std::string raw = proxy.Received(0);
  ASSERT_GT(raw.size(), proxy.Requests()[0].size());
  EXPECT_EQ(raw.compare(0, proxy.Requests()[0].size(), proxy.Requests()[0]), 0);
  EXPECT_EQ(raw[proxy.Requests()[0].size()], 0x16);  // a TLS handshake record
  // A nonzero TLS version shows the origin completed a handshake.
  EXPECT_NE(origin.TlsVersion(0), 0);
  // The session names the origin, not the proxy.
  EXPECT_EQ(origin.ServerName(0), "localhost");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].substr(0, 34), "GET /x HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_FALSE(Has(origin.Requests()[0], "Proxy-"));
}

TEST_F(HttpsClientTest, ABypassAnswerPastTheBoundIsAskedAgainThroughANewTunnel) {
  HttpTestPeer origin(Tls());
  // The bypass answer is one byte past the drain bound, so the repeated request needs a new
  // connection and therefore a new tunnel.
  origin.Script(test::AnswerInTurn(
      {HttpAnswer(200, {{"X-Bypass-Cache", "1"}}, std::string(kHttpMaxErrorBodyDrain + 1, 'c'))}, true));
  origin.Script(test::AnswerOnce(HttpAnswer(200, {}, "fresh")));
  HttpTestProxy proxy;
  HttpTarget target = Direct(origin.port(), "/x", "localhost");
  target.useTls = 1;
  target.proxyHost = "127.0.0.1";
  target.proxyPort = proxy.port();
  Get get(target);
  EXPECT_EQ(get.result, kHttpOk);
  EXPECT_EQ(get.body, "fresh");
  EXPECT_EQ(origin.Requests().size(), 2u);
  // The origin saw two connections, one per tunnel.
  EXPECT_EQ(origin.ConnectionCount(), 2u);
  // Each pass opened its own tunnel; nothing but CONNECTs reached the proxy.
  ASSERT_EQ(proxy.Requests().size(), 2u);
  for (const std::string& request : proxy.Requests()) EXPECT_EQ(request.substr(0, 8), "CONNECT ");
}

TEST_F(HttpsClientTest, AStreamedUploadAfterAnAnswerPastTheBoundGoesThroughANewTunnel) {
  std::promise<std::string> upload;
  std::future<std::string> uploadArrived = upload.get_future();
  HttpTestPeer origin(Tls());
  // The answer to the preparing POST is past the drain's bound, so its
  // connection, and the tunnel with it, is closed.
  origin.Script(test::AnswerInTurn({HttpAnswer(200, {}, std::string(kHttpMaxErrorBodyDrain + 1, 'x'))}, true));
  // The second connection's script hands the upload request to the test through the promise.
  origin.Script([&upload](PeerConnection& c) { upload.set_value(c.ReadRequest()); });
  HttpTestProxy proxy;
  HttpTarget target = Direct(origin.port(), "/up", "localhost");
  target.useTls = 1;
  target.proxyHost = "127.0.0.1";
  target.proxyPort = proxy.port();
  // Opening the upload sends a preparing request first, and its oversized answer closes the first
  // tunnel.
  HttpResponse* handle = OpenChunkedUpload(&target);
  ASSERT_NE(handle, nullptr);
  // The caller streams the body on the handle's connection.
  const std::string body = test::ChunkedBody({"hello"});
  // The body is written straight to the handle's transport, already in chunked form, and then
  // flushed.
  EXPECT_EQ(handle->transport->WriteBuffered(body.data(), body.size()), static_cast<int64_t>(body.size()));
  EXPECT_GE(handle->transport->FlushBuffered(), 0);
  // The wait is bounded, so a lost upload fails the test instead of hanging it.
  ASSERT_EQ(uploadArrived.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  HttpCloseResponse(handle);
  const std::string received = uploadArrived.get();
  const std::string start = "POST /up HTTP/1.1\r\nHost: localhost\r\n";
  EXPECT_EQ(received.substr(0, start.size()), start);
  EXPECT_TRUE(Has(received, "Transfer-Encoding: chunked\r\n"));
  EXPECT_FALSE(Has(received, "Proxy-"));
  // The captured request ends with exactly the chunked body that was written.
  EXPECT_EQ(received.substr(received.size() - body.size()), body);
  EXPECT_EQ(origin.ConnectionCount(), 2u);
  // The upload went inside a tunnel of its own: the proxy saw CONNECTs only.
  ASSERT_EQ(proxy.Requests().size(), 2u);
  for (const std::string& request : proxy.Requests()) EXPECT_EQ(request.substr(0, 8), "CONNECT ");
}

TEST_F(HttpsClientTest, TokensStayOnTheirOriginAndNeverLeaveTls) {
  HttpTestPeer plain;
  plain.Script(test::AnswerOnce(HttpAnswer(200, {}, "plain")));
  HttpTestPeer origin(Tls());
  std::string down = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
  origin.Script(test::AnswerOnce(HttpAnswer(302, {{"Location", down}})));
  HttpTarget target = Direct(origin.port());
  target.useTls = 1;
  // An x-auth-token line on a TLS request makes a redirect to plain http fail with
  // kHttpBadLocation, and nothing reaches the plain peer.
  Get downgrade(target, nullptr, "x-auth-token: secret\r\n");
  EXPECT_EQ(downgrade.result, kHttpBadLocation);
  EXPECT_TRUE(plain.Requests().empty());

  // Without a token the same redirect is followed, without the caller's lines.
  origin.Script(test::AnswerOnce(HttpAnswer(302, {{"Location", down}})));
  // Without the token the downgrade is followed, but the caller's extra line is dropped.
  Get followed(target, nullptr, "X-Caller: 1\r\n");
  EXPECT_EQ(followed.body, "plain");
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_FALSE(Has(plain.Requests()[0], "X-Caller"));
}

TEST(HttpClientTest, BypassCacheIsBoundedAndNotModifiedKeepsAHandle) {
  HttpTestPeer peer;
  // Every request on every connection gets a short bypass answer, so only the client's budget ends
  // the loop.
  peer.SetDefault([](PeerConnection& c) {
    while (!c.ReadRequest().empty()) c.Send(HttpAnswer(200, {{"X-Bypass-Cache", "1"}}, "cached"));
  });
  Get bypass(Direct(peer.port()));
  EXPECT_EQ(bypass.result, kHttpBypassCacheLoop);
  // The client gives up after 10 requests with kHttpBypassCacheLoop.
  EXPECT_EQ(peer.Requests().size(), 10u);

  HttpTestPeer notModified;
  notModified.Script(test::AnswerInTurn({HttpAnswer(304, {{"ETag", "\"e\""}}, "", false)}, true));
  // read is false so the test can check the 304 handle's body itself.
  Get get(Direct(notModified.port()), nullptr, "If-None-Match: \"e\"\r\n", false);
  EXPECT_EQ(get.result, kHttpStatusNotModified);
  ASSERT_NE(get.handle, nullptr);
  char buffer[8];
  // count starts at 9 so the check below shows the read set it to 0.
  uint64_t count = 9;
  EXPECT_EQ(HttpReadResponse(get.handle, buffer, sizeof(buffer), &count, true), kHttpEndOfBody);
  EXPECT_EQ(count, 0u);
  char* etag = nullptr;
  EXPECT_EQ(HttpGetETag(get.handle, &etag), kHttpOk);
  EXPECT_STREQ(etag, "\"e\"");
  std::free(etag);
  int64_t length = 0;
  EXPECT_EQ(HttpGetContentLength(get.handle, &length), kHttpOk);
  // A 304 has no length, which is reported as -1.
  EXPECT_EQ(length, -1);
  // Once the end of the body has been reported, a further read returns kHttpBadArgument.
  EXPECT_EQ(HttpReadResponse(get.handle, buffer, sizeof(buffer), &count, true), kHttpBadArgument);
}

TEST(HttpClientTest, AnswersThatAreThrownAwayAreReadOnlyUpToTheBound) {
  const size_t limit = size_t{256} << 20;
  // Every answer asks to bypass caches and does not end: each is read up to
  // the drain's bound and its connection closed, and the request is asked
  // again on a new one until the loop's budget ends it.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    // Holds the largest per-connection byte count across all connections of the loop.
    std::atomic<size_t> most{0};  // the most that went out on one connection
    HttpTestPeer peer;
    peer.SetDefault([&most, chunked, limit](PeerConnection& c) {
      std::atomic<size_t> sent{0};
      EndlessPage(200, chunked, {{"X-Bypass-Cache", "1"}}, limit, &sent)(c);
      // compare_exchange_weak reloads seen when it fails; the loop ends when sent no longer
      // exceeds seen or the exchange succeeds.
      for (size_t seen = most.load(); sent.load() > seen && !most.compare_exchange_weak(seen, sent.load());) {
      }
    });
    Get bypass(Direct(peer.port()));
    EXPECT_EQ(bypass.result, kHttpBypassCacheLoop);
    EXPECT_EQ(bypass.handle, nullptr);
    peer.Stop();
    EXPECT_EQ(peer.Requests().size(), 10u);
    // Each of the 10 thrown-away answers closed its connection, so there were 10 connections.
    EXPECT_EQ(peer.ConnectionCount(), 10u);
    EXPECT_LT(most.load(), limit / 8);
  }

  // The answer to the empty request that prepares a streamed upload is thrown
  // away too: past the bound the upload's head goes on a new connection.
  std::atomic<size_t> sent{0};
  std::promise<std::string> uploadHead;
  std::future<std::string> headArrived = uploadHead.get_future();
  HttpTestPeer uploads;
  uploads.Script(EndlessPage(200, true, {}, limit, &sent));
  // The second connection captures what arrives there, which must be the upload's head.
  uploads.Script([&uploadHead](PeerConnection& c) { uploadHead.set_value(c.ReadSome(5000)); });
  HttpTarget target = Direct(uploads.port(), "/up");
  HttpResponse* handle = OpenChunkedUpload(&target);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(headArrived.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  HttpCloseResponse(handle);
  uploads.Stop();
  EXPECT_LT(sent.load(), limit / 8);
  const std::string head = headArrived.get();
  // Checks only the request line's start and the chunked marker, since the head's other lines are
  // not fixed by this test.
  EXPECT_EQ(head.substr(0, 16), "POST /up HTTP/1.");
  EXPECT_TRUE(Has(head, "Transfer-Encoding: chunked\r\n"));
}

TEST(HttpClientTest, ABypassAnswerIsAskedAgainOnItsConnectionUnlessItsBodyIsPastTheBound) {
  const size_t bound = kHttpMaxErrorBodyDrain;
  const test::HeaderList bypass = {{"X-Bypass-Cache", "1"}};
  // Builds a chunked bypass answer whose body is split into two chunks of about half each.
  const auto chunked = [&bypass](const std::string& body) {
    test::HeaderList headers = bypass;
    headers.emplace_back("Transfer-Encoding", "chunked");
    return HttpAnswer(200, headers, "", false) +
           test::ChunkedBody({body.substr(0, body.size() / 2), body.substr(body.size() / 2)});
  };
  struct Case {
    const char* what;
    std::string answer;
    bool kept;  // read to its end, the connection carries the request again
  };
  // A body of exactly the bound still keeps the connection, whether sent with a length or chunked;
  // one byte more forces a new connection.
  const Case cases[] = {
      {"a short answer", HttpAnswer(200, bypass, "cached"), true},
      {"an answer of the bound", HttpAnswer(200, bypass, std::string(bound, 'c')), true},
      {"a chunked answer of the bound", chunked(std::string(bound, 'c')), true},
      {"an answer one byte past the bound", HttpAnswer(200, bypass, std::string(bound + 1, 'c')), false},
      {"a chunked answer one byte past the bound", chunked(std::string(bound + 1, 'c')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    // The follow-up is served on the same connection when it is kept; the extra script below
    // serves it on a new one.
    peer.Script(test::AnswerInTurn({c.answer, HttpAnswer(200, {}, "fresh")}, true));
    peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "fresh")));
    Get get(Direct(peer.port()));
    EXPECT_EQ(get.result, kHttpOk);
    EXPECT_EQ(get.body, "fresh");
    EXPECT_EQ(peer.Requests().size(), 2u);
    // Either way two requests are made; only the connection count shows whether the first
    // connection was reused.
    EXPECT_EQ(peer.ConnectionCount(), c.kept ? 1u : 2u);
  }
}

TEST(HttpClientTest, HandlesAreReusedAndChecked) {
  HttpTestPeer peer;
  peer.Script(test::AnswerInTurn({HttpAnswer(200, {}, "one"), HttpAnswer(200, {}, "two")}, true));
  HttpTarget target = Direct(peer.port());
  HttpResponse* handle = nullptr;
  ASSERT_EQ(HttpOpenRequest(0, &target, nullptr, nullptr, &handle, nullptr, 5, nullptr, nullptr), kHttpOk);
  char buffer[16];
  uint64_t count = 0;
  EXPECT_EQ(HttpReadResponse(handle, buffer, sizeof(buffer), &count, true), kHttpOk);
  // The one-piece body "one" is followed by kHttpEndOfBody, after which the handle can carry a new
  // request.
  EXPECT_EQ(HttpReadResponse(handle, buffer, sizeof(buffer), &count, true), kHttpEndOfBody);
  HttpResponse* before = handle;
  ASSERT_EQ(HttpOpenRequest(0, &target, nullptr, nullptr, &handle, nullptr, 5, nullptr, nullptr), kHttpOk);
  // The same handle object is reused for the second request.
  EXPECT_EQ(handle, before);
  EXPECT_EQ(HttpReadResponse(handle, buffer, sizeof(buffer), &count, true), kHttpOk);
  EXPECT_EQ(std::string(buffer, count), "two");
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  // A response without an ETag gives kHttpNoETag even when the out pointer is null.
  EXPECT_EQ(HttpGetETag(handle, nullptr), kHttpNoETag);
  EXPECT_EQ(HttpCloseResponse(handle), kHttpOk);
  EXPECT_EQ(HttpCloseResponse(nullptr), kHttpBadArgument);
  // A null handle gives status 0 instead of an error code.
  EXPECT_EQ(HttpGetStatusCode(nullptr), 0);

  // POST with a query is refused; a POST body goes with its length.
  HttpRequestBody post;
  post.query = "a=1";
  post.body = "x";
  post.length = 1;
  HttpResponse* none = nullptr;
  // A POST that has both a query and a body is refused, and no handle is set.
  EXPECT_EQ(HttpOpenRequest(1, &target, nullptr, &post, &none, nullptr, 5, nullptr, nullptr), kHttpBadArgument);
  EXPECT_EQ(none, nullptr);
  HttpTestPeer poster;
  poster.Script(test::AnswerOnce(HttpAnswer(200, {}, "posted")));
  post.query = nullptr;
  post.contentType = "text/plain";
  HttpTarget postTarget = Direct(poster.port());
  ASSERT_EQ(HttpOpenRequest(1, &postTarget, nullptr, &post, &none, nullptr, 5, nullptr, nullptr), kHttpOk);
  HttpCloseResponse(none);
  ASSERT_EQ(poster.Requests().size(), 1u);
  // The content type comes before the Content-Length header, which is built from length.
  EXPECT_TRUE(Has(poster.Requests()[0], "Content-Type: text/plain\r\nContent-Length: 1\r\n"));
  // The one-byte body is the last byte of the request.
  EXPECT_EQ(poster.Requests()[0].back(), 'x');
}

TEST(HttpClientTest, EachResolvedAddressIsTriedAndLocalhostFallsBackToIpv4) {
  // The test needs IPv6 so that "localhost" can resolve to ::1 first.
  if (!HttpTestPeer::Ipv6Available()) GTEST_SKIP() << "no ::1 here";
  // Nothing listens on ::1 at the IPv4 peer's port: ::1 refuses and
  // 127.0.0.1 answers.
  HttpTestPeer peer;
  // The default script answers each connection, whichever address attempt reaches the peer.
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "four")));
  Get get(Direct(peer.port(), "/", "localhost"));
  EXPECT_EQ(get.result, kHttpOk);
  EXPECT_EQ(get.body, "four");

  HttpTarget each = Direct(peer.port(), "/", "localhost");
  // With resolveEachAddress, the Host line carries the numeric address that answered instead of
  // the name.
  each.resolveEachAddress = 1;
  Get numeric(each);
  EXPECT_EQ(numeric.result, kHttpOk);
  ASSERT_GE(peer.Requests().size(), 2u);
  EXPECT_TRUE(Has(peer.Requests().back(), "Host: 127.0.0.1\r\n"));
}

TEST(HttpClientTest, UrlsInTextsHideTheirUserInfo) {
  // Only the userinfo before the host is masked; an "@" in the path is left as it is.
  EXPECT_EQ(HttpRedactUrl("http://u:p@h.example/a@b"), "http://***@h.example/a@b");
  EXPECT_EQ(HttpRedactUrl("https://h.example/x"), "https://h.example/x");
  EXPECT_EQ(HttpRedactUrl("http://user@h:8080"), "http://***@h:8080");
  // A scheme-relative location takes the current scheme, and the default port 443 is not written.
  EXPECT_EQ(HttpResolveLocation("//o.example/p", kHttpSchemeHttps, "h", 443, "/a"), "https://o.example/p");
  // Port 8080 is not the default for http, so it stays in the result.
  EXPECT_EQ(HttpResolveLocation("/p", kHttpSchemeHttp, "h", 8080, "/a/b"), "http://h:8080/p");
  // A relative path replaces the last segment "b?q" of the current path, giving "/a/c?d".
  EXPECT_EQ(HttpResolveLocation("c?d", kHttpSchemeHttp, "h", 80, "/a/b?q"), "http://h/a/c?d");
  // A query-only location keeps the path and replaces only the query.
  EXPECT_EQ(HttpResolveLocation("?d", kHttpSchemeHttp, "h", 80, "/a/b?q"), "http://h/a/b?d");
  // An absolute location with another scheme is returned unchanged.
  EXPECT_EQ(HttpResolveLocation("ftp://x/y", kHttpSchemeHttp, "h", 80, "/"), "ftp://x/y");
}

}  // namespace
