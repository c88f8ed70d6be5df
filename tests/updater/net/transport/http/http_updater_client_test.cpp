// Tests of the updater's build of the HTTP client requests: no TLS, direct fallback, response details.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/peers/http_test_peer.h"
#include "tests/support/peers/http_test_proxy.h"
#include "updater/net/transport/http/http_client_updater.h"

namespace {

using test::HttpAnswer;
using test::HttpTestPeer;
using test::HttpTestProxy;

// Builds a target with no proxy and no TLS, aimed at the loopback peer at port with path /file.
// Tests then change single fields.
HttpTarget Direct(uint16_t port) {
  HttpTarget target;
  target.host = "127.0.0.1";
  target.port = port;
  target.path = "/file";
  return target;
}

int32_t Open(const HttpTarget& target, HttpResponse** handle, HttpResponseDetails* details) {
  // Only the target, the handle out-pointer and the optional details record vary between tests;
  // every other argument stays the same.
  return HttpOpenRequest(0, &target, nullptr, nullptr, handle, nullptr, 5, nullptr, nullptr, details);
}

TEST(UpdaterHttpClientTest, HttpsIsRefused) {
  HttpTestPeer peer;
  HttpTarget target = Direct(peer.port());
  target.useTls = 1;
  HttpResponse* handle = nullptr;
  // The refusal comes before anything is sent: the handle stays null and the peer records no
  // request.
  EXPECT_EQ(Open(target, &handle, nullptr), kHttpTlsNotSupported);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(peer.Requests().empty());

  // Also when a redirect leads there.
  HttpTestPeer redirecting;
  // A 308 pointing at an https URL gets the same refusal, so a redirect is checked just as the
  // first target is.
  redirecting.Script(test::AnswerOnce(HttpAnswer(308, {{"Location", "https://127.0.0.1/x"}})));
  EXPECT_EQ(Open(Direct(redirecting.port()), &handle, nullptr), kHttpTlsNotSupported);
  EXPECT_EQ(handle, nullptr);
}

TEST(UpdaterHttpClientTest, UnreachableProxyFallsBackToDirect) {
  HttpTestPeer origin;
  origin.Script(test::AnswerOnce(HttpAnswer(200, {}, "direct")));
  HttpTarget target = Direct(origin.port());
  target.proxyHost = "127.0.0.1";
  target.proxyPort = HttpTestProxy::UnreachablePort();
  HttpResponse* handle = nullptr;
  // Without directFallback, the proxy's connect failure is returned as it is and no handle is
  // made.
  EXPECT_EQ(Open(target, &handle, nullptr), kHttpProxyConnectFailed);
  EXPECT_EQ(handle, nullptr);

  // With directFallback set, the same target succeeds by going straight to the origin after the
  // proxy fails.
  target.directFallback = 1;
  ASSERT_EQ(Open(target, &handle, nullptr), kHttpOk);
  char buffer[16];
  uint64_t count = 0;
  // The six-byte body "direct" fits in the 16-byte buffer, so one read returns it whole.
  EXPECT_EQ(HttpReadResponse(handle, buffer, sizeof(buffer), &count, true), kHttpOk);
  EXPECT_EQ(std::string(buffer, count), "direct");
  HttpCloseResponse(handle);
  ASSERT_EQ(origin.Requests().size(), 1u);
  // Sent as to the origin: no absolute form, no Proxy-Connection.
  EXPECT_EQ(origin.Requests()[0].substr(0, 21), "GET /file HTTP/1.1\r\nH");
  EXPECT_EQ(origin.Requests()[0].find("Proxy-"), std::string::npos);
}

TEST(UpdaterHttpClientTest, ProxyRequestsKeepTheOriginHost) {
  HttpTestPeer origin;
  origin.Script(test::AnswerOnce(HttpAnswer(200, {}, "proxied")));
  HttpTestProxy proxy;
  HttpTarget target = Direct(origin.port());
  target.proxyHost = "127.0.0.1";
  target.proxyPort = proxy.port();
  HttpResponse* handle = nullptr;
  ASSERT_EQ(Open(target, &handle, nullptr), kHttpOk);
  HttpCloseResponse(handle);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].substr(0, 22 + std::to_string(origin.port()).size()),
            "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/");
}

TEST(UpdaterHttpClientTest, ResponseDetailsAreFilled) {
  HttpTestPeer peer;
  peer.Script(test::AnswerOnce(HttpAnswer(
      503, {{"Retry-After", "30"}, {"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2029 00:00:00 GMT"}},
      "busy")));
  // The two scripted answers are served in order, one for each Open below.
  peer.Script(test::AnswerOnce(HttpAnswer(304, {{"Retry-After", "30"}, {"ETag", "\"v2\""}}, "", false)));
  HttpResponseDetails details;
  HttpResponse* handle = nullptr;
  // A 503 gives kHttpStatusUnavailable and no handle, yet details are still filled from the
  // response head.
  EXPECT_EQ(Open(Direct(peer.port()), &handle, &details), kHttpStatusUnavailable);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(details.statusCode, 503);
  EXPECT_EQ(details.retryAfter, 30);
  EXPECT_EQ(details.entityTag, "\"v1\"");
  EXPECT_EQ(details.lastModified, "Mon, 01 Jan 2029 00:00:00 GMT");

  // A 304 is a failure here (no handle), and Retry-After counts only for 503.
  EXPECT_EQ(Open(Direct(peer.port()), &handle, &details), kHttpStatusNotModified);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(details.statusCode, 304);
  EXPECT_EQ(details.retryAfter, 0);
  // Each Open overwrites details: the entity tag is now the one from the 304.
  EXPECT_EQ(details.entityTag, "\"v2\"");
}

}  // namespace
