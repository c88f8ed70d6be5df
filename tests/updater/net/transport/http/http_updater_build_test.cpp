// Tests of the updater's build of the HTTP/1.1 client: its status rows, head fields, number forms and the TLS refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/peers/http_test_peer.h"
#include "updater/net/transport/http/http_client_updater.h"

namespace {

using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;

// Each row pairs an HTTP status with the result MapHttpStatus must return. 200 alone maps to 0.
// 201 shares its result with 301, 302, 307 and 308, while 304 has a result of its own. 309, 404
// and 410 share one result, and 408, 409 and 411 share another.
TEST(UpdaterHttpStatusTest, RowsThatDifferFromSkerrys) {
  struct Row {
    int32_t status;
    int32_t code;
  };
  const Row rows[] = {
      {200, 0},     {201, 20012}, {301, 20012}, {302, 20012}, {307, 20012}, {308, 20012},
      {309, 20011}, {404, 20011}, {408, 20014}, {409, 20014}, {410, 20011}, {411, 20014},
      {500, 20017}, {502, 20032}, {503, 20033}, {504, 20017}, {510, 20017}, {511, 20035},
      {512, 20017}, {304, 20034},
  };
  // The status is streamed into the failure message because the comparison alone would show only
  // the two results, not which row failed.
  for (const Row& row : rows) EXPECT_EQ(MapHttpStatus(row.status), row.code) << row.status;
}

TEST(UpdaterHttpHeadTest, RetryAfterLastModifiedAndNumberForms) {
  HttpResponseHead head;
  // Clearing first gives the later checks on retryAfter and lastModified known starting values.
  ClearResponseHead(&head);
  EXPECT_EQ(ParseHeaderLine("HTTP/1.1 503 Busy\r\n", &head), kHttpOk);
  EXPECT_EQ(head.statusCode, 503);
  EXPECT_EQ(ParseHeaderLine("Retry-After: 120\r\n", &head), kHttpOk);
  EXPECT_EQ(head.retryAfter, 120);
  EXPECT_EQ(ParseHeaderLine("Last-Modified: Tue, 01 Jan 2030 00:00:00 GMT\r\n", &head), kHttpOk);
  EXPECT_STREQ(head.lastModified.Text(), "Tue, 01 Jan 2030 00:00:00 GMT");
  // Content-Length also takes a hex form: "0x10" is read as 16, so the number parser honours a
  // base prefix.
  EXPECT_EQ(ParseHeaderLine("Content-Length: 0x10\r\n", &head), kHttpOk);
  EXPECT_EQ(head.contentLength, 16);
  // The same head takes a second status line. minorVersion then reads 0 from "HTTP/1.0", and a
  // status line with no reason phrase is accepted.
  EXPECT_EQ(ParseHeaderLine("HTTP/1.0 200\r\n", &head), kHttpOk);
  EXPECT_EQ(head.minorVersion, 0);
  // A status line with no status code is malformed, and so is a version without its minor part.
  EXPECT_EQ(ParseHeaderLine("HTTP/1.1\r\n", &head), kHttpMalformed);
  EXPECT_EQ(ParseHeaderLine("HTTP/1 200\r\n", &head), kHttpMalformed);
  ClearResponseHead(&head);
  // Clearing resets the fields that earlier lines set: retryAfter goes back to 0 and lastModified
  // to empty.
  EXPECT_EQ(head.retryAfter, 0);
  EXPECT_TRUE(head.lastModified.IsEmpty());

  HttpRequestHead request;
  // With no challenge parsed, the answer fails. The boolean picks which failure is reported: false
  // gives the server result and true gives the proxy result.
  EXPECT_EQ(HttpAnswerBasicChallenge("u", "p", false, head.serverChallenges, &request),
            kHttpServerAuthFailed);
  EXPECT_EQ(HttpAnswerBasicChallenge("u", "p", true, head.proxyChallenges, &request),
            kHttpProxyAuthFailed);
  // The lower-case "basic" is parsed and then answered, so the scheme name is matched without
  // regard to case.
  EXPECT_EQ(ParseHeaderLine("WWW-Authenticate: basic realm=x\r\n", &head), kHttpOk);
  EXPECT_EQ(HttpAnswerBasicChallenge("u", "p", false, head.serverChallenges, &request), kHttpOk);
  // authorization holds the Basic credentials built from "u" and "p".
  EXPECT_STREQ(request.authorization, "Basic dTpw");
  FreeRequestHead(&request);
}

TEST(UpdaterHttpTransportTest, TlsIsRefusedAfterConnecting) {
  HttpTestPeer peer;
  // The peer only reads, so the TCP connect succeeds and the refusal below can come only from the
  // TLS mode.
  peer.Script([](PeerConnection& c) { c.ReadSome(2000); });
  CTransportSSL transport;
  // Setting the mode succeeds; the refusal comes at Connect.
  ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
  EXPECT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, 5), kHttpTlsNotSupported);
  // The TCP connection was made all the same.
  EXPECT_TRUE(transport.IsConnected());
  // The peer counts connections on its own thread, so this polls up to 200 times at 5 ms (about
  // one second) before the count is checked.
  for (int i = 0; i < 200 && peer.ConnectionCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  // After the refusal, Send reports 0 and both receive calls keep returning the TLS refusal.
  EXPECT_EQ(transport.Send("x", 1), 0);
  uint64_t count = 0;
  char byte;
  EXPECT_EQ(transport.ReceiveWait(&byte, 1, &count), kHttpTlsNotSupported);
  EXPECT_EQ(transport.ReceiveNow(&byte, 1, &count), kHttpTlsNotSupported);
}

TEST(UpdaterHttpTransportTest, ConnectViaKeepsTheOriginHost) {
  HttpTestPeer proxy;
  proxy.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "via")));
  CTransportSSL transport;
  // The origin name is never resolved: only the connect-to host is (nothing
  // listens on port 1 there, so the connection is refused, not unresolved).
  EXPECT_EQ(transport.ConnectVia("origin.skerry.example", 1, 0, 5, "127.0.0.1"), kHttpConnectFailed);
  // Host() keeps the origin name even after a failed connect.
  EXPECT_STREQ(transport.Host(), "origin.skerry.example");
  ASSERT_EQ(transport.ConnectVia("origin.skerry.example", proxy.port(), 0, 5, "127.0.0.1"), kHttpOk);
  transport.Close();
  // Reconnect succeeds after Close, so the connect-to address outlives Close.
  EXPECT_EQ(transport.Reconnect(), kHttpOk);
  HttpRequestHead head;
  EXPECT_TRUE(SetHeadText(&head.method, "GET"));
  EXPECT_TRUE(SetHeadText(&head.path, "/"));
  // The Host header comes from transport.Host(), so the peer must see the origin name rather than
  // 127.0.0.1.
  EXPECT_TRUE(SetHeadText(&head.hostHeader, transport.Host()));
  HttpResponseHead response;
  EXPECT_EQ(SendRequest(&transport, &head, nullptr, 0, &response), kHttpOk);
  FreeRequestHead(&head);
  ASSERT_TRUE(proxy.WaitForRequests(1));
  EXPECT_NE(proxy.Requests()[0].find("Host: origin.skerry.example\r\n"), std::string::npos);
}

}  // namespace
