// Tests of the updater's TLS protocol against a local TLS server: handshake, certificate decision, missing pieces.
#include "updater/net/transport/connection/ssl_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pki/test_pki.h"
#include "tests/support/peers/tls_test_server.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/connection/ssl_updater.h"

namespace {

using test::ChainBlob;
using test::TestPki;
using test::TlsTestServer;

// The certificate decision of a test: records the chain blob it was given.
struct Verdict {
  // Value the callback returns to the protocol: 0 lets the handshake go on, while the refusing
  // test sets 1 and the first send then fails.
  int32_t answer = 0;
  int calls = 0;
  std::string blob;

  // Counts each call and keeps a copy of the chain blob, so the test can compare it with ChainBlob
  // after the send has returned; the last argument is not used.
  static int32_t Callback(const uint8_t* blob, uint64_t length, void* context, int32_t) {
    auto* self = static_cast<Verdict*>(context);
    ++self->calls;
    self->blob.assign(reinterpret_cast<const char*>(blob), length);
    return self->answer;
  }
};

// Reads until `n` bytes arrived (or a read fails).
std::string ReceiveAll(CSslProtocol* tls, size_t n) {
  std::string got;
  while (got.size() < n) {
    char buf[256];
    // A read result of zero or less ends the loop, so a failed or closed session gives a short
    // string instead of a hang, and the comparison that follows shows the missing bytes.
    int64_t r = tls->Recv(buf, sizeof buf, 5);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// The parameter is a TLS protocol version, given to the server as both its lowest and highest
// version, so each run uses exactly that version.
class CSslProtocolTest : public ::testing::TestWithParam<int> {};

TEST_P(CSslProtocolTest, ExchangesDataAfterTheCallbackAcceptedTheChainLeafFirst) {
  const TestPki& pki = TestPki::Get();
  TlsTestServer::Options options;
  options.leaf = &pki.serverViaIntermediate;
  // The server sends the intermediate after its leaf, so the blob the callback sees must list the
  // leaf first and the intermediate second.
  options.extraChain = {&pki.intermediate};
  options.minVersion = GetParam();
  options.maxVersion = GetParam();
  TlsTestServer server(options);

  CSslProtocol tls;
  Verdict verdict;
  tls.SetVerifyCallback(Verdict::Callback, &verdict);
  // Connect succeeds with no certificate decision yet; the third argument is the name the server
  // records as the requested server name (see the check of seen.serverName).
  ASSERT_EQ(tls.Connect("127.0.0.1", server.port(), "localhost"), kNetOk);
  // The handshake waits for the first send.
  EXPECT_EQ(verdict.calls, 0);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(tls.Send(request.data(), request.size(), 5), static_cast<int64_t>(request.size()));
  // Exactly one callback per handshake: the later exchange on the same session does not ask again.
  EXPECT_EQ(verdict.calls, 1);
  EXPECT_EQ(verdict.blob, ChainBlob({&pki.serverViaIntermediate, &pki.intermediate}));
  // With TLS 1.3 session tickets come before the echo and are read past.
  EXPECT_EQ(ReceiveAll(&tls, request.size()), request);
  // A second exchange on the same session.
  ASSERT_EQ(tls.Send("again", 5, 5), 5);
  EXPECT_EQ(ReceiveAll(&tls, 5), "again");
  tls.Close();
  EXPECT_FALSE(tls.IsConnected());

  // The server's record of the one connection: whether its handshake worked, the version used, the
  // requested name and every byte it received.
  TlsTestServer::Connection seen = server.WaitForConnection();
  EXPECT_TRUE(seen.handshakeOk);
  EXPECT_EQ(seen.version, GetParam());
  EXPECT_EQ(seen.serverName, "localhost");
  EXPECT_EQ(seen.received, request + "again");
}

TEST_P(CSslProtocolTest, ARefusedCertificateFailsTheFirstSend) {
  const TestPki& pki = TestPki::Get();
  TlsTestServer::Options options;
  options.leaf = &pki.server;
  options.minVersion = GetParam();
  options.maxVersion = GetParam();
  TlsTestServer server(options);

  CSslProtocol tls;
  Verdict verdict;
  // A nonzero answer refuses the chain.
  verdict.answer = 1;
  tls.SetVerifyCallback(Verdict::Callback, &verdict);
  ASSERT_EQ(tls.Connect("127.0.0.1", server.port(), "localhost"), kNetOk);
  // The refusal shows as -1 from the send that drives the handshake, and the server receives none
  // of the data.
  EXPECT_EQ(tls.Send("secret", 6, 5), -1);
  EXPECT_EQ(verdict.calls, 1);
  EXPECT_EQ(verdict.blob, ChainBlob({&pki.server}));
  char c;
  // After the refused handshake a read also gives -1.
  EXPECT_EQ(tls.Recv(&c, 1, 1), -1);
  tls.Close();
  TlsTestServer::Connection seen = server.WaitForConnection();
  EXPECT_EQ(seen.received, "");
}

INSTANTIATE_TEST_SUITE_P(Versions, CSslProtocolTest,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Names the two runs Tls12 and Tls13 in the test names.
                           return info.param == TLS1_2_VERSION ? std::string("Tls12")
                                                               : std::string("Tls13");
                         });

TEST(CSslProtocol, WithoutAVerifyCallbackNoSessionStartsAndNothingIsSent) {
  const TestPki& pki = TestPki::Get();
  TlsTestServer::Options options;
  options.leaf = &pki.server;
  TlsTestServer server(options);

  CSslProtocol tls;
  // With no verify callback set, Connect gives kNetErrTlsSession, stays unconnected, and the
  // server sees a failed handshake with no data.
  EXPECT_EQ(tls.Connect("127.0.0.1", server.port(), "localhost"), kNetErrTlsSession);
  EXPECT_FALSE(tls.IsConnected());
  EXPECT_EQ(tls.Send("x", 1, 1), -1);
  TlsTestServer::Connection seen = server.WaitForConnection();
  EXPECT_FALSE(seen.handshakeOk);
  EXPECT_EQ(seen.received, "");
}

TEST(CSslProtocol, WithoutTheTlsLayerConnectGives8464) {
  // The constructor brings the TLS layer up, so the assertion confirms it is up before the global
  // deinit takes it down again.
  CSslProtocol tls;  // initialises the layer
  ASSERT_TRUE(SslIsInitialized());
  SslStreamGlobalDeinit();
  ASSERT_FALSE(SslIsInitialized());
  // With the layer gone, Connect reports kNetErrTlsMissing.
  EXPECT_EQ(tls.Connect("127.0.0.1", 1, "localhost"), kNetErrTlsMissing);
}

}  // namespace
