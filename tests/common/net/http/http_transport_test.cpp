// Tests of the HTTP client transport against the scripted local peer: buffering, line reads, receives, TLS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/net/http/http_message.h"
#include "common/net/http/http_transport.h"
#include "common/net/tls/ssl_context.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/peers/scoped_http_limits.h"
#include "tests/support/pki/test_pki.h"

namespace {

using namespace Orm::Common::Library;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;
using test::TestPki;

// Passed as the last Connect argument in each test here.
constexpr uint32_t kTimeout = 5;

// Waits until the peer has received at least n bytes on connection 0.
bool WaitForBytes(HttpTestPeer& peer, size_t n) {
  // Polls 500 times at 10 ms, so it gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (peer.Received(0).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes 10000 bytes through a 4096-byte send buffer: two full buffers go out and 10000 - 8192 =
// 1808 bytes stay buffered until FlushBuffered.
TEST(HttpTransportTest, WriteBufferedSendsWholeBuffersAndKeepsTheRest) {
  HttpTestPeer peer;
  peer.Script([](PeerConnection& c) { c.ReadBytes(10000); });
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  std::string data(10000, 'x');
  // A repeating alphabet rather than one letter, so a lost, repeated or reordered chunk shows in
  // the byte comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(transport.WriteBuffered(data.data(), data.size()), 10000);
  EXPECT_EQ(transport.SendFill(), 1808u);
  // Two full 4096-byte buffers left before any flush, and nothing more.
  ASSERT_TRUE(WaitForBytes(peer, 8192));
  // Extra wait so that any bytes sent beyond 8192 would have arrived before the comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer.Received(0), data.substr(0, 8192));
  EXPECT_EQ(transport.FlushBuffered(), 1808);
  EXPECT_EQ(transport.SendFill(), 0u);
  ASSERT_TRUE(WaitForBytes(peer, 10000));
  EXPECT_EQ(peer.Received(0), data);
}

// A host under .invalid never resolves. A failed Connect must leave the transport disconnected.
TEST(HttpTransportTest, ConnectFailuresAreTold) {
  CTransport transport;
  EXPECT_EQ(transport.Connect("no-such-host.invalid", 80, 0, kTimeout), kHttpHostNotResolved);
  EXPECT_FALSE(transport.IsConnected());
  uint16_t closedPort;
  {
    // The peer is destroyed at the end of this block, so its port has no listener and the next
    // Connect is refused.
    HttpTestPeer gone;
    closedPort = gone.port();
  }
  EXPECT_EQ(transport.Connect("127.0.0.1", closedPort, 0, kTimeout), kHttpConnectFailed);
  EXPECT_FALSE(transport.IsConnected());
  // A transport that never connected has no stored host, so Reconnect fails at resolution.
  CTransport never;
  EXPECT_EQ(never.Reconnect(), kHttpHostNotResolved);
}

TEST(HttpTransportTest, ReadLineThenPeerCloseDisconnects) {
  HttpTestPeer peer;
  peer.Script([](PeerConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\n");
    c.Close();
  });
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  // ReadLine returns a heap line, CRLF included, that the caller releases with std::free.
  char* line = transport.ReadLine();
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
  std::free(line);
  // At end of stream ReadLine returns null and the transport marks itself disconnected.
  EXPECT_EQ(transport.ReadLine(), nullptr);
  EXPECT_FALSE(transport.IsConnected());
  // Count starts at 1 so the check below proves the failed receive resets it to 0.
  uint64_t count = 1;
  char byte;
  EXPECT_EQ(transport.ReceiveWait(&byte, 1, &count), kHttpReceiveFailed);
  EXPECT_EQ(count, 0u);
  // The stored host and port bring it back.
  HttpTestPeer second;
  EXPECT_EQ(transport.Connect("127.0.0.1", second.port(), 0, kTimeout), kHttpOk);
  transport.Close();
  EXPECT_EQ(transport.Reconnect(), kHttpOk);
  EXPECT_TRUE(transport.IsConnected());
}

// The peer sends the first 10 bytes of a status line, then stalls until Release. ReadLineResumable
// keeps the partial line in *pending across calls and returns kHttpWouldBlock until the CRLF
// arrives.
TEST(HttpTransportTest, NonWaitingReadsResumeAPartialLine) {
  HttpTestPeer peer;
  peer.Script([](PeerConnection& c) {
    c.Send("HTTP/1.1 2");
    c.Stall();
    c.Send("00 OK\r\n");
    c.Stall();
  });
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  char* pending = nullptr;
  // A null pointer-to-pointer is refused before any reading.
  EXPECT_EQ(transport.ReadLineResumable(nullptr), kHttpBadArgument);
  // Nothing yet, then the first part.
  int32_t r = kHttpWouldBlock;
  // A backstop, not a timing: a loaded machine may take long to deliver.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Loops until the pending text holds all 10 bytes sent so far, since they may arrive in pieces.
  while ((pending == nullptr || std::strlen(pending) < 10) && std::chrono::steady_clock::now() < deadline) {
    r = transport.ReadLineResumable(&pending);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r, kHttpWouldBlock);
  ASSERT_NE(pending, nullptr);
  EXPECT_STREQ(pending, "HTTP/1.1 2");
  EXPECT_TRUE(transport.IsConnected());
  uint64_t count = 0;
  char byte;
  // With no bytes waiting, ReceiveNow reports would-block rather than failure and keeps the
  // connection.
  EXPECT_EQ(transport.ReceiveNow(&byte, 1, &count), kHttpWouldBlock);
  EXPECT_TRUE(transport.IsConnected());

  peer.Release();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Calls with the same pending pointer, so the rest of the line is appended to what was kept
    // and the whole line comes back with kHttpOk.
    r = transport.ReadLineResumable(&pending);
    if (r != kHttpWouldBlock) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r, kHttpOk);
  ASSERT_NE(pending, nullptr);
  EXPECT_STREQ(pending, "HTTP/1.1 200 OK\r\n");
  std::free(pending);
  // Lets the peer's second stall end so its script can finish.
  peer.Release();
}

TEST(HttpTransportTest, ConnectsOverIpv6) {
  if (!HttpTestPeer::Ipv6Available()) GTEST_SKIP() << "no ::1 here";
  HttpTestPeer::Options options;
  options.ipv6 = true;
  HttpTestPeer peer(options);
  peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "six")));
  CTransport transport;
  ASSERT_EQ(transport.Connect("::1", peer.port(), 0, kTimeout), kHttpOk);
  // The connected address must be IPv6, not a fallback to IPv4.
  EXPECT_EQ(OsAddressFamily(transport.ConnectedAddress()), kOsFamilyIPv6);
}

// ---- TLS -------------------------------------------------------------------

// Points OpenSSL's default trust store at the test CA only.
class HttpsTransportTest : public ::testing::Test {
 protected:
  // Runs once before the suite. The empty folder as SSL_CERT_DIR keeps any other certificate
  // directory out, and the final 1 overwrites existing values.
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", TestPki::Get().CaFile().c_str(), 1);
    setenv("SSL_CERT_DIR", TestPki::Get().EmptyFolder().c_str(), 1);
  }

  // The options keep only a pointer to the leaf, so the leaf must outlive the peer; the TestPki
  // members used here come from one shared instance. TLS 1.2 through 1.3 are allowed unless
  // pinned.
  static HttpTestPeer::Options Tls(const test::TestCert& leaf, int min = TLS1_2_VERSION,
                                   int max = TLS1_3_VERSION) {
    HttpTestPeer::Options options;
    options.tlsLeaf = &leaf;
    options.minTlsVersion = min;
    options.maxTlsVersion = max;
    return options;
  }

  // A GET of "/" on the transport; the body or the failure.
  static int32_t Get(CTransportSSL& transport, const char* host, std::string* body) {
    HttpRequestHead head;
    EXPECT_TRUE(SetHeadText(&head.method, "GET"));
    EXPECT_TRUE(SetHeadText(&head.path, "/"));
    EXPECT_TRUE(SetHeadText(&head.hostHeader, host));
    HttpResponseHead response;
    int32_t r = SendRequest(&transport, &head, nullptr, 0, &response);
    FreeRequestHead(&head);
    if (r != kHttpOk) return r;
    BodyState state;
    state.transport = &transport;
    state.head = &response;
    char buffer[256];
    uint64_t count = 0;
    while ((r = ReadBody(&state, buffer, sizeof(buffer), &count, true)) == kHttpOk) {
      body->append(buffer, count);
    }
    return r;
  }
};

TEST_F(HttpsTransportTest, RoundTripOverTls12AndTls13) {
  const int versions[] = {TLS1_2_VERSION, TLS1_3_VERSION};
  // Pinning the peer's minimum and maximum to one version makes each pass negotiate exactly that
  // version.
  for (int version : versions) {
    HttpTestPeer peer(Tls(TestPki::Get().server, version, version));
    peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "secret body")));
    CTransportSSL transport;
    ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
    // No session before there is a connection; Connect starts one.
    EXPECT_EQ(transport.Session(), nullptr);
    ASSERT_EQ(transport.Connect("localhost", peer.port(), 0, kTimeout), kHttpOk);
    EXPECT_NE(transport.Session(), nullptr);
    std::string body;
    EXPECT_EQ(Get(transport, "localhost", &body), kHttpEndOfBody);
    EXPECT_EQ(body, "secret body");
    EXPECT_EQ(peer.TlsVersion(0), version);
    EXPECT_EQ(peer.ServerName(0), "localhost");
    ASSERT_EQ(peer.Requests().size(), 1u);
    // "GET / HTTP/1.1\r\n" is 16 characters, so the peer saw exactly this request line.
    EXPECT_EQ(peer.Requests()[0].substr(0, 16), "GET / HTTP/1.1\r\n");
  }
}

TEST_F(HttpsTransportTest, RefusedCertificatesReportTheCertificateFailure) {
  struct Case {
    const char* what;
    const test::TestCert* leaf;
  };
  const TestPki& pki = TestPki::Get();
  const Case cases[] = {
      {"issued for another host", &pki.wrongHost},
      {"from an unknown issuer", &pki.unknownIssuer},
      {"expired", &pki.expired},
      {"self-signed", &pki.selfSigned},
  };
  for (const Case& c : cases) {
    HttpTestPeer peer(Tls(*c.leaf));
    CTransportSSL transport;
    ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
    // Connect still succeeds here. The certificate is only judged during the handshake that the
    // first request starts, which is where kHttpTlsFailure shows.
    ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
    std::string body;
    EXPECT_EQ(Get(transport, "127.0.0.1", &body), kHttpTlsFailure) << c.what;
    // No request reached the peer, so the refusal came before any request bytes were sent.
    EXPECT_TRUE(peer.Requests().empty()) << c.what;
  }
}

// Counts calls through the user pointer and always returns 1, which this test treats as refusal.
int32_t Refuse(const uint8_t*, uint64_t, void* calls, int32_t) {
  ++*static_cast<int*>(calls);
  return 1;
}

// Counts calls through the user pointer; returns 0, taken as acceptance, only for a non-null blob
// longer than 4 bytes.
int32_t Accept(const uint8_t* blob, uint64_t length, void* calls, int32_t) {
  ++*static_cast<int*>(calls);
  return blob != nullptr && length > 4 ? 0 : 1;
}

TEST_F(HttpsTransportTest, TheCallersCheckDecides) {
  // The caller's check is final both ways: it may accept a certificate that
  // the default check would refuse, and refuse a good one.
  HttpTestPeer peer(Tls(TestPki::Get().wrongHost));
  peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "ok")));
  // One counter serves both transports, so it reads 1 after the first and 2 after the second.
  int calls = 0;
  CTransportSSL accepting;
  accepting.SetVerifyCallback(Accept, &calls);
  ASSERT_EQ(accepting.SetTlsMode(1), kHttpOk);
  ASSERT_EQ(accepting.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  std::string body;
  EXPECT_EQ(Get(accepting, "127.0.0.1", &body), kHttpEndOfBody);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(calls, 1);

  HttpTestPeer good(Tls(TestPki::Get().server));
  CTransportSSL refusing;
  refusing.SetVerifyCallback(Refuse, &calls);
  // Here Connect comes before SetTlsMode, the reverse of the other tests.
  ASSERT_EQ(refusing.Connect("127.0.0.1", good.port(), 0, kTimeout), kHttpOk);
  // TLS switched on for a connected transport starts the session at once.
  ASSERT_EQ(refusing.SetTlsMode(1), kHttpOk);
  EXPECT_NE(refusing.Session(), nullptr);
  EXPECT_EQ(Get(refusing, "127.0.0.1", &body), kHttpTlsFailure);
  EXPECT_EQ(calls, 2);
}

TEST_F(HttpsTransportTest, CloseNotifyEndsABodyWithoutLength) {
  HttpTestPeer peer(Tls(TestPki::Get().server));
  peer.Script([](PeerConnection& c) {
    c.ReadRequest();
    // The head announces no length, so the body can only end when the connection closes.
    c.Send(HttpAnswer(200, {}, "", false) + "until the end");
    c.Close();
  });
  CTransportSSL transport;
  ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  std::string body;
  EXPECT_EQ(Get(transport, "127.0.0.1", &body), kHttpEndOfBody);
  EXPECT_EQ(body, "until the end");
  // Reaching the end of a length-less body through the close leaves the transport disconnected.
  EXPECT_FALSE(transport.IsConnected());
}

TEST_F(HttpsTransportTest, AnAnnouncedLengthCutByCloseNotifyIsIncomplete) {
  HttpTestPeer peer(Tls(TestPki::Get().server));
  peer.Script([](PeerConnection& c) {
    c.ReadRequest();
    // 100 bytes announced, 5 sent: the five are still delivered, but the result tells that the
    // announced length was not reached.
    c.Send(HttpAnswer(200, {{"Content-Length", "100"}}, "short"));
    c.Close();
  });
  CTransportSSL transport;
  ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  std::string body;
  EXPECT_EQ(Get(transport, "127.0.0.1", &body), kHttpConnectionEnded);
  EXPECT_EQ(body, "short");
}

TEST_F(HttpsTransportTest, ABodyCutWithoutCloseNotifyIsNeverComplete) {
  struct Case {
    const char* what;
    std::string answer;
    int32_t result;
  };
  // Without a close notification neither case counts as complete: a length-less body is reported
  // truncated, one inside an announced length as ended early.
  const Case cases[] = {
      {"no length: the cut is a truncation", HttpAnswer(200, {}, "", false) + "half a list",
       kHttpTruncated},
      {"inside an announced length", HttpAnswer(200, {{"Content-Length", "100"}}, "", false) + "half a list",
       kHttpConnectionEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer(Tls(TestPki::Get().server));
    // Copied and captured by value so the peer's script owns its own answer text.
    const std::string answer = c.answer;
    peer.Script([answer](PeerConnection& connection) {
      connection.ReadRequest();
      connection.Send(answer);
      connection.HangUp();
    });
    CTransportSSL transport;
    ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
    ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
    std::string body;
    EXPECT_EQ(Get(transport, "127.0.0.1", &body), c.result);
    EXPECT_EQ(body, "half a list");
    EXPECT_FALSE(transport.IsConnected());
  }
}

TEST_F(HttpsTransportTest, ADrippedHandshakeEndsAtTheHeadDeadline) {
  // Reads below give up at this head deadline even though each single wait for the next byte
  // succeeds.
  const test::ScopedHeadDeadline deadline(1000);
  // A plain peer answers the ClientHello with a record that announces 16 KiB
  // and then brings a byte every 100 ms: each wait succeeds, the handshake
  // never ends by itself (300 bytes would take 30 s).
  std::atomic<size_t> dripped{0};
  HttpTestPeer plain;
  plain.Script([&dripped](PeerConnection& c) {
    if (c.ReadSome(2000).empty() || !c.Send(std::string("\x16\x03\x03\x40\x00", 5))) return;
    for (int i = 0; i < 300 && c.Send("\x02"); ++i) {
      ++dripped;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  CTransportSSL transport;
  ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
  ASSERT_EQ(transport.Connect("127.0.0.1", plain.port(), 0, kTimeout), kHttpOk);
  std::string body;
  EXPECT_EQ(Get(transport, "127.0.0.1", &body), kHttpTimedOut);
  EXPECT_FALSE(transport.IsConnected());
  // Stopping the peer first makes the drip count final before it is checked.
  plain.Stop();
  // Fewer than 50 drips, about 5 s at one per 100 ms, shows the transport gave up early instead of
  // waiting for all 300.
  EXPECT_LT(dripped.load(), 50u);
}

TEST_F(HttpsTransportTest, HandshakeCutShortIsASendFailure) {
  HttpTestPeer plain;  // answers the ClientHello with nothing and hangs up
  plain.Script([](PeerConnection& c) {
    c.ReadSome(2000);
    c.Abort();
  });
  CTransportSSL transport;
  ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
  ASSERT_EQ(transport.Connect("127.0.0.1", plain.port(), 0, kTimeout), kHttpOk);
  std::string body;
  // The peer drops the connection after the ClientHello, and the transport reports this as a send
  // failure.
  EXPECT_EQ(Get(transport, "127.0.0.1", &body), kHttpSendFailed);
}

TEST_F(HttpsTransportTest, ClientCertificatesMustDecode) {
  CTransportSSL transport;
  // A null certificate is refused as bad parameters. Four bytes of text do not decode as DER and
  // are refused as a bad format.
  EXPECT_EQ(transport.ApplyClientCertificate(nullptr), kSslBadParameters);
  HttpClientCertificate junk{"junk", 4, kSslFormatDer};
  EXPECT_EQ(transport.ApplyClientCertificate(&junk), kSslBadCertificateFormat);
  std::string der = TestPki::Get().server.Der();
  HttpClientCertificate good{der.data(), static_cast<uint32_t>(der.size()), kSslFormatDer};
  EXPECT_EQ(transport.ApplyClientCertificate(&good), kHttpOk);
  // Sessions are made from the client context from now on.
  HttpTestPeer peer(Tls(TestPki::Get().server));
  peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "with context")));
  ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  std::string body;
  EXPECT_EQ(Get(transport, "127.0.0.1", &body), kHttpEndOfBody);
  EXPECT_EQ(body, "with context");
}

TEST_F(HttpsTransportTest, SwitchingTlsOffFreesTheSession) {
  // The peer speaks plain HTTP, so the GET below works only if switching TLS off really drops the
  // session.
  HttpTestPeer peer;
  peer.Script(test::AnswerOnce(HttpAnswer(200, {}, "plain")));
  CTransportSSL transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  ASSERT_EQ(transport.SetTlsMode(1), kHttpOk);
  EXPECT_NE(transport.Session(), nullptr);
  // Switching off frees the session but keeps the TCP connection, which then carries the plain
  // request.
  ASSERT_EQ(transport.SetTlsMode(0), kHttpOk);
  EXPECT_EQ(transport.Session(), nullptr);
  EXPECT_TRUE(transport.IsConnected());
  std::string body;
  EXPECT_EQ(Get(transport, "127.0.0.1", &body), kHttpEndOfBody);
  EXPECT_EQ(body, "plain");
}

}  // namespace
