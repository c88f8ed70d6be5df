// Authenticode::HttpClient against local peers: URL checks, size limits, status mapping, headers, port and proxy login.
#include "updater/net/trust/engine/authenticode_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/crypto/bytes/byte_array.h"
#include "common/platform/text/buffer.h"
#include "tests/support/peers/ca_test_peer.h"
#include "tests/support/peers/http_test_proxy.h"
#include "updater/net/transport/http/http_proxy_settings.h"
#include "updater/net/transport/http/network_credential.h"

namespace {

using test::CaFile;
using test::CaTestPeer;
using test::HttpTestProxy;

// Comparisons need a std::string, so the downloaded bytes are copied out. An empty array
// short-circuits to an empty string, so GetData is read only when there are bytes to copy.
std::string Text(const ByteArray& bytes) {
  return bytes.IsEmpty() ? std::string()
                         : std::string(reinterpret_cast<const char*>(bytes.GetData()),
                                       static_cast<size_t>(bytes.GetLength()));
}

// Get takes the URL as a pointer plus an explicit length, then a time-out in seconds, the size
// limit, an optional extra header and the user-agent kind. The default limit of 10485760 is 10 ×
// 1024 × 1024 bytes. Kind 2 is the kind that sends the provider's string.
int32_t Fetch(Authenticode::HttpClient& client, const std::string& url, ByteArray& out,
              uint64_t maxSize = 10485760, int32_t userAgentKind = 2,
              const char* extraHeader = nullptr) {
  return client.Get(out, url.c_str(), url.size(), 10, maxSize, extraHeader, userAgentKind);
}

// client_ keeps a pointer to userAgent_. Members are built in declaration order and destroyed in
// reverse, so userAgent_ exists for the whole life of client_. Each test gets a fresh peer with no
// files and no recorded requests.
class CertificateDownloadTest : public ::testing::Test {
 protected:
  CaTestPeer ca_;
  Authenticode::ForwardingUserAgentProvider userAgent_{"Skerry Updater (test)"};
  Authenticode::HttpClient client_{&userAgent_};
};

TEST_F(CertificateDownloadTest, FetchesTheBodyFromThePortInTheUrl) {
  std::string body;
  // Letters cycle a..z, so any dropped, repeated or reordered stretch of the 40000 bytes changes
  // the text and fails the comparison.
  for (int i = 0; i < 40000; ++i) body += static_cast<char>('a' + i % 26);
  ca_.SetFile("/x", CaFile{body});
  ByteArray out;
  ASSERT_EQ(Fetch(client_, ca_.BaseUrl() + "/x", out), 0);
  EXPECT_EQ(Text(out), body);
  ASSERT_EQ(ca_.RequestedPaths().size(), 1u);
  const std::string request = ca_.Requests()[0];
  // rfind with position 0 returns 0 only when the request begins with the request line.
  EXPECT_EQ(request.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Accept:*/*\r\n"), std::string::npos) << request;
  // Header lines are written as name, colon and value with no space after the colon.
  EXPECT_NE(request.find("User-Agent:Skerry Updater (test)\r\n"), std::string::npos) << request;
}

TEST_F(CertificateDownloadTest, QueryStaysPartOfThePathAndExtraHeadersAreSent) {
  // The peer is keyed by the full target, query included, so the file only matches if the client
  // keeps "?v=2" in the request path.
  ca_.SetFile("/ca/issuer.crt?v=2", CaFile{"DER"});
  ByteArray out;
  ASSERT_EQ(Fetch(client_, ca_.BaseUrl() + "/ca/issuer.crt?v=2", out, 100, 2, "X-Test: 1"), 0);
  EXPECT_EQ(Text(out), "DER");
  // The extra header is sent verbatim, keeping its own space, and is ended with CRLF like the
  // built-in lines.
  EXPECT_NE(ca_.Requests()[0].find("X-Test: 1\r\n"), std::string::npos);
}

TEST_F(CertificateDownloadTest, OtherUserAgentKindsSendAnEmptyValue) {
  ca_.SetFile("/x", CaFile{"1"});
  ByteArray out;
  ASSERT_EQ(Fetch(client_, ca_.BaseUrl() + "/x", out, 100, 1), 0);
  // Kind 1 still writes the User-Agent line, with nothing after the colon.
  EXPECT_NE(ca_.Requests()[0].find("User-Agent:\r\n"), std::string::npos) << ca_.Requests()[0];
  // Kind 0 sends no User-Agent line at all.
  ASSERT_EQ(Fetch(client_, ca_.BaseUrl() + "/x", out, 100, 0), 0);
  // Requests()[1] is the second request to the same peer, the one made with kind 0.
  EXPECT_EQ(ca_.Requests()[1].find("User-Agent"), std::string::npos) << ca_.Requests()[1];
}

TEST_F(CertificateDownloadTest, RefusedUrlsSendNothing) {
  const std::string port = std::to_string(ca_.port());
  struct Case {
    std::string url;
    int32_t code;
  };
  // Every entry points at the live peer's port or a malformed one. The connection count checked at
  // the end proves that none of them got as far as connecting.
  const Case cases[] = {
      {"https://127.0.0.1:" + port + "/x", 36},   // TLS is not offered; never in the clear
      {"HTTP://127.0.0.1:" + port + "/x", 36},    // the scheme is matched as written
      {"ftp://127.0.0.1:" + port + "/x", 36},
      {"xhttp://127.0.0.1:" + port + "/x", 36},
      {"127.0.0.1:" + port + "/x", 36},           // no scheme: the first ':' comes too late
      {"/x", 36},
      {"http://127.0.0.1:" + port, 12},           // a host without a path
      {"http://127.0.0.1:0/x", 37},               // no such port
      {"http://127.0.0.1:65536/x", 37},
      {"http://127.0.0.1:8o/x", 37},
      {"http://127.0.0.1:/x", 37},
      {"http:///x", 37},                          // no host
  };
  for (const Case& c : cases) {
    ByteArray out;
    EXPECT_EQ(Fetch(client_, c.url, out), c.code) << c.url;
  }
  ByteArray out;
  // A null pointer and a zero length are both refused with 18, before the text is parsed.
  EXPECT_EQ(client_.Get(out, nullptr, 10, 10, 100, nullptr, 2), 18);
  const char* url = "http://127.0.0.1/x";
  EXPECT_EQ(client_.Get(out, url, 0, 10, 100, nullptr, 2), 18);
  // The pause gives a stray connection time to reach the peer, so a zero count is not read too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ca_.peer().ConnectionCount(), 0u);
}

TEST_F(CertificateDownloadTest, UrlLengthBoundsTheText) {
  ca_.SetFile("/ab", CaFile{"short"});
  const std::string url = ca_.BaseUrl() + "/abcdef";
  ByteArray out;
  // Only url.size() - 4 characters are read, which drops "cdef". The client therefore asks for
  // "/ab" and gets the file registered there.
  ASSERT_EQ(client_.Get(out, url.c_str(), url.size() - 4, 10, 100, nullptr, 2), 0);
  EXPECT_EQ(Text(out), "short");
}

TEST_F(CertificateDownloadTest, AnnouncedLengthAboveTheMaximumFailsBeforeTheBody) {
  CaFile big;
  big.announcedLength = 51201;  // the head promises it; the body never comes
  ca_.SetFile("/big", big);
  ByteArray out;
  const auto start = std::chrono::steady_clock::now();
  const std::string url = ca_.BaseUrl() + "/big";
  // The head announces 51201 bytes, one over the 51200 limit. The client must refuse with 12 from
  // the head alone.
  EXPECT_EQ(client_.Get(out, url.c_str(), url.size(), 60, 51200, nullptr, 2), 12);
  // Had the client waited for the body, it would have hit its 60 s time-out;
  // the bound is a backstop well below that, not a measure of speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Exactly the maximum is fine.
  ca_.SetFile("/edge", CaFile{std::string(51200, 'e')});
  // A body of exactly the limit passes, so the limit is inclusive.
  EXPECT_EQ(Fetch(client_, ca_.BaseUrl() + "/edge", out, 51200), 0);
  EXPECT_EQ(out.GetLength(), 51200);
}

TEST_F(CertificateDownloadTest, ChunkedBodyGrowingPastTheMaximumFails) {
  CaFile chunked;
  chunked.chunked = true;
  chunked.body = std::string(5001, 'c');
  ca_.SetFile("/chunked", chunked);
  ByteArray out;
  // A chunked body announces no length, so the limit is applied as the body arrives. 5001 bytes
  // fail against a limit of 5000 and pass against a limit of 5001.
  EXPECT_EQ(Fetch(client_, ca_.BaseUrl() + "/chunked", out, 5000), 12);
  EXPECT_EQ(Fetch(client_, ca_.BaseUrl() + "/chunked", out, 5001), 0);
  EXPECT_EQ(out.GetLength(), 5001);
}

TEST_F(CertificateDownloadTest, StatusCodesMapToResults) {
  struct Case {
    int status;
    int32_t code;
  };
  // 404 and 410 give 38; the other error statuses listed give 37. The error page is never returned
  // as a success.
  const Case cases[] = {{404, 38}, {500, 37}, {403, 37}, {410, 38}, {503, 37}};
  for (const Case& c : cases) {
    CaFile file;
    file.status = c.status;
    file.body = "error page";
    ca_.SetFile("/s", file);
    ByteArray out;
    EXPECT_EQ(Fetch(client_, ca_.BaseUrl() + "/s", out), c.code) << c.status;
  }
  ByteArray out;
  // A path never registered with the peer also gives 38, like the 404 and 410 cases.
  EXPECT_EQ(Fetch(client_, ca_.BaseUrl() + "/not-in-the-table", out), 38);
}

TEST_F(CertificateDownloadTest, NothingListeningIsAFailure) {
  ByteArray out;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(HttpTestProxy::UnreachablePort()) + "/x";
  // A port with no listener gives 37, the same code as the 5xx and 403 statuses.
  EXPECT_EQ(Fetch(client_, url, out), 37);
}

TEST_F(CertificateDownloadTest, ProxyChallengeIsAnsweredOnceWithTheProxyLogin) {
  // The proxy answers the first request with a Basic challenge and accepts only the expected
  // authorization line. The client must retry exactly once, taking the login from the proxy
  // settings and not from the server credential.
  HttpTestProxy::Options options;
  options.challenge = HttpTestProxy::Challenge::kBasic;
  options.expectedAuthorization = "Basic dTpw";  // u:p
  HttpTestProxy proxy(options);
  ca_.SetFile("/ctl/x.stl", CaFile{"list"});

  NetworkCredential login;
  ASSERT_TRUE(login.Set("u", "p"));
  HttpProxySettings settings;
  ASSERT_TRUE(settings.SetAddress("127.0.0.1", proxy.port()));
  ASSERT_TRUE(settings.SetCredential(&login));
  // The client keeps pointers to settings and login, so both must outlive every Fetch made below.
  client_.SetProxySettings(&settings);
  NetworkCredential server;  // empty, as the certificate check passes it
  client_.SetCredential(&server);

  ByteArray out;
  ASSERT_EQ(Fetch(client_, ca_.BaseUrl() + "/ctl/x.stl", out), 0);
  EXPECT_EQ(Text(out), "list");
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos);
  EXPECT_NE(requests[1].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  // Through a proxy the request line carries the absolute URL, not just the path.
  EXPECT_EQ(requests[1].rfind("GET " + ca_.BaseUrl() + "/ctl/x.stl HTTP/1.1\r\n", 0), 0u)
      << requests[1];
  // The password stays scrambled in the credential after the request.
  EXPECT_NE(std::string(login.GetPassword().GetData(), 1), "p");

  // A wrong password: the second 407 ends the request.
  NetworkCredential wrong;
  ASSERT_TRUE(wrong.Set("u", "wrong"));
  ASSERT_TRUE(settings.SetCredential(&wrong));
  // With the wrong password the proxy sees two more requests, four in all. The second 407 is not
  // answered again and the result is 37.
  EXPECT_EQ(Fetch(client_, ca_.BaseUrl() + "/ctl/x.stl", out), 37);
  EXPECT_EQ(proxy.Requests().size(), 4u);
}

TEST(AppendHeaderLine, WritesNameColonValueAndRefusesLineBreaks) {
  CBuffer block;
  // Each call appends "name:value\r\n". An empty value is allowed and still produces the line.
  ASSERT_TRUE(AppendHeaderLine(block, "Accept", "*/*"));
  ASSERT_TRUE(AppendHeaderLine(block, "User-Agent", ""));
  // The STREQ depends on the block staying zero-terminated after each append.
  EXPECT_STREQ(reinterpret_cast<const char*>(block.Data()), "Accept:*/*\r\nUser-Agent:\r\n");
  // A null name or value, and a CR or LF in either, are refused. The final STREQ shows that
  // refused calls leave the block unchanged.
  EXPECT_FALSE(AppendHeaderLine(block, nullptr, "x"));
  EXPECT_FALSE(AppendHeaderLine(block, "X", nullptr));
  EXPECT_FALSE(AppendHeaderLine(block, "X", "a\r\nInjected: 1"));
  EXPECT_FALSE(AppendHeaderLine(block, "X\n", "a"));
  EXPECT_STREQ(reinterpret_cast<const char*>(block.Data()), "Accept:*/*\r\nUser-Agent:\r\n");
}

TEST(ForwardingUserAgentProvider, CopiesOnlyForKindTwo) {
  Authenticode::ForwardingUserAgentProvider provider("Agent/1.0");
  char buffer[8] = "keep";
  // Kind 1 returns true but does not write, so the buffer keeps "keep".
  EXPECT_TRUE(provider.GetUserAgent(buffer, sizeof buffer, 1));
  EXPECT_STREQ(buffer, "keep");
  EXPECT_TRUE(provider.GetUserAgent(buffer, sizeof buffer, 2));
  // The 8-byte buffer holds 7 characters plus the terminator, so "Agent/1.0" is cut to "Agent/1".
  EXPECT_STREQ(buffer, "Agent/1");  // cut to the buffer
  Authenticode::ForwardingUserAgentProvider none(nullptr);
  char other[8] = "keep";
  // A provider made with a null string returns true for kind 2 and leaves the buffer as it was.
  EXPECT_TRUE(none.GetUserAgent(other, sizeof other, 2));
  EXPECT_STREQ(other, "keep");
}

}  // namespace
