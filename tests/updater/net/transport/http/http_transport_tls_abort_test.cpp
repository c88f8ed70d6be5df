// Tests of HTTPS downloads (certificate decision, close_notify) and of ending transfers: abort, cancel, unresolvable hosts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/os/os_process.h"
#include "tests/support/pki/test_pki.h"
#include "tests/updater/net/transport/http/transport_fixture.h"
#include "updater/net/transport/connection/ssl_protocol.h"

namespace {

using test::AnswerInTurn;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;
using test::TestPki;
using transport_test::GetHead;
using transport_test::TransportTest;

// The certificate decision of a test: records the chain blobs it was given.
struct Verdict {
  // Returned from the verify callback: 0 accepts the chain, and the refusal test sets 1 to refuse
  // it.
  int32_t answer = 0;
  std::vector<std::string> blobs;

  // Copies each chain blob into a string so the test can compare it after the download.
  static int32_t Callback(const uint8_t* blob, uint64_t length, void* context, int32_t) {
    auto* self = static_cast<Verdict*>(context);
    self->blobs.emplace_back(reinterpret_cast<const char*>(blob), length);
    return self->answer;
  }
};

// The parameter is a TLS protocol version. It serves as both the peer's minimum and maximum, so
// each instance negotiates exactly that version.
class TlsTransportTest : public TransportTest, public ::testing::WithParamInterface<int> {
 protected:
  // The peer sends a leaf signed by the intermediate, followed by the intermediate. The callback's
  // blob should hold both, leaf first.
  HttpTestPeer::Options PeerOptions() {
    const TestPki& pki = TestPki::Get();
    HttpTestPeer::Options options;
    options.tlsLeaf = &pki.serverViaIntermediate;
    options.extraChain = {&pki.intermediate};
    options.minTlsVersion = GetParam();
    options.maxTlsVersion = GetParam();
    return options;
  }
};

// The body has no length and ends when the peer closes. close_notify followed by the socket close
// must count as a complete body (kNetOk). The callback runs once, for the chain. TargetHost
// reports the numeric host the request named.
TEST_P(TlsTransportTest, ABodyEndingInCloseNotifyCompletesAfterTheCallbackSawTheChain) {
  HttpTestPeer peer(PeerOptions());
  peer.Script([](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(HttpAnswer(200, {}, "", false) + "over tls, up to the close");
    c.Close();  // close_notify, then the socket
  });
  CSslProtocol tls;
  Verdict verdict;
  tls.SetVerifyCallback(Verdict::Callback, &verdict);
  CHttpTransport https(&tls, true);
  HttpResponseInfo info;
  ASSERT_EQ(https.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "over tls, up to the close");
  const TestPki& pki = TestPki::Get();
  ASSERT_EQ(verdict.blobs.size(), 1u);
  EXPECT_EQ(verdict.blobs[0], test::ChainBlob({&pki.serverViaIntermediate, &pki.intermediate}));
  EXPECT_EQ(peer.TlsVersion(0), GetParam());
  EXPECT_EQ(std::string(https.TargetHost()), "127.0.0.1");
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_EQ(peer.Requests()[0], GetHead(hostText));
}

// A kept TLS connection carries the second download, so there is one connection and one verify
// call.
TEST_P(TlsTransportTest, AKeptConnectionCarriesTheNextRequest) {
  HttpTestPeer peer(PeerOptions());
  const test::HeaderList keep = {{"Connection", "keep-alive"}};
  peer.Script(AnswerInTurn({HttpAnswer(200, keep, "first"), HttpAnswer(200, keep, "second")}, true));
  CSslProtocol tls;
  Verdict verdict;
  tls.SetVerifyCallback(Verdict::Callback, &verdict);
  CHttpTransport https(&tls, true);
  HttpResponseInfo info;
  ASSERT_EQ(https.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "first");
  ASSERT_EQ(https.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "second");
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_EQ(verdict.blobs.size(), 1u);
}

// The callback refuses with 1. The download ends in kNetErrConnect after one verify call. No
// request reaches the peer and no target file is written. The peer is stopped before its logs are
// read.
TEST_P(TlsTransportTest, ARefusedCertificateGives8449AndNoRequest) {
  HttpTestPeer peer(PeerOptions());
  peer.Script(AnswerInTurn({HttpAnswer(200, {}, "secret")}));
  CSslProtocol tls;
  Verdict verdict;
  verdict.answer = 1;
  tls.SetVerifyCallback(Verdict::Callback, &verdict);
  CHttpTransport https(&tls, true);
  HttpResponseInfo info;
  EXPECT_EQ(https.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrConnect);
  EXPECT_EQ(verdict.blobs.size(), 1u);
  EXPECT_FALSE(test::Exists(Target()));
  peer.Stop();
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_EQ(peer.Received(0), "");
}

// Runs the suite once for TLS 1.2 and once for TLS 1.3, named Tls12 and Tls13.
INSTANTIATE_TEST_SUITE_P(Versions, TlsTransportTest,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == TLS1_2_VERSION ? std::string("Tls12")
                                                               : std::string("Tls13");
                         });

// A CSslProtocol with no verify callback makes the download fail with kNetErrTlsSession after
// connecting. The plain peer would log even a ClientHello in Received(0), so an empty log shows no
// TLS byte was sent.
TEST_F(TransportTest, WithoutAVerifyCallbackNoTlsByteIsSent) {
  // A plain peer sees every raw byte: not even a ClientHello may come.
  HttpTestPeer peer;
  CSslProtocol tls;
  CHttpTransport https(&tls, true);
  HttpResponseInfo info;
  EXPECT_EQ(https.DownloadToFile(Request(peer.port()), Target().c_str(), &info),
            kNetErrTlsSession);
  // The connection was made; wait until the peer has taken it, then end its reading.
  for (int i = 0; i < 500 && peer.ConnectionCount() == 0; ++i) {
    // Polls for up to 500 × 10 ms until the peer has taken the connection, so Stop does not race
    // the accept.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  peer.Stop();
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_EQ(peer.Received(0), "");
  EXPECT_FALSE(tls.IsConnected());
}

// What CDownloadManager::Abort does for one transport.
void Abort(CHttpTransport* http, CTcpProtocol* protocol) {
  // Raises the transport's abort flag, the process-wide socket abort flag and the protocol's
  // cancel flag.
  http->SetAbort();
  OsSocketAbortFlag.exchange(1);
  protocol->SetCancel(true);
}

// The peer sends the head and part of the body, then stalls. Another thread aborts 300 ms after
// the request arrives. The download must end in kNetErrAborted within 1.5 s of the abort, and the
// bytes received so far stay in the target.
TEST_F(TransportTest, AnAbortFromAnotherThreadEndsAStalledBodyAtOnce) {
  HttpTestPeer peer;
  const std::string answer = HttpAnswer(200, {}, std::string(5000, 'b'));
  // Holding back the last 4000 bytes leaves 1000 of the 5000 body bytes sent, which is what the
  // file must hold.
  const size_t headAndSome = answer.size() - 4000;
  peer.Script(test::StallBeforeBody(answer, headAndSome));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  std::atomic<uint64_t> abortedAt{0};
  std::thread user([&] {
    peer.WaitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abortedAt = OsMonotonicMs();
    Abort(&http, &tcp);
  });
  HttpResponseInfo info;
  int32_t r = http.DownloadToFile(Request(peer.port()), Target().c_str(), &info);
  const uint64_t endedAt = OsMonotonicMs();
  user.join();
  peer.Release();
  EXPECT_EQ(r, kNetErrAborted);
  // About 0.1 s by the socket layer's abort slices; a generous bound for busy machines.
  EXPECT_LT(endedAt - abortedAt.load(), 1500u);
  // What had arrived stays.
  EXPECT_EQ(test::ReadFile(Target()), std::string(1000, 'b'));
  EXPECT_FALSE(tcp.IsConnected());
}

// The abort lands while the transport waits for a head that never comes. It must not be retried,
// so there is only one request, and it ends long before the time-out. Afterwards the global flag
// and the cancel are cleared by hand, and Reset(false) clears the transport's abort flag.
TEST_F(TransportTest, AnAbortDuringAStalledHeadIsNotRetried) {
  HttpTestPeer peer;
  peer.Script([](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Stall();
  });
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  std::thread user([&] {
    peer.WaitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Abort(&http, &tcp);
  });
  HttpResponseInfo info;
  const uint64_t start = OsMonotonicMs();
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrAborted);
  // A backstop below the transport's 60 s time-out: the abort ended the wait.
  EXPECT_LT(OsMonotonicMs() - start, 30000u);
  user.join();
  peer.Release();
  EXPECT_EQ(peer.Requests().size(), 1u);
  // A reset lets the next request through.
  OsSocketAbortFlag.exchange(0);
  tcp.SetCancel(false);
  http.Reset(false);
  EXPECT_FALSE(http.AbortSet());
}

// The injected resolver fails every lookup. The download makes five 1000 ms pauses, then gives
// kNetErrHostNotFound. In the second run the sleeper sets cancel at the second pause, so the
// retries stop after two pauses with the same error.
TEST_F(TransportTest, AnUnresolvableHostGives12547AfterFivePausesOrAtTheCancel) {
  CTcpProtocol tcp;
  std::vector<int32_t> pauses;
  // The resolver always gives null, so port 1 is never contacted.
  tcp.SetResolver([](const char*, int32_t, uint32_t) -> OsAddress* { return nullptr; });
  tcp.SetSleeper([&](int32_t ms) { pauses.push_back(ms); });
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(1);
  request.host = "nowhere.skerry.example";
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetErrHostNotFound);
  EXPECT_EQ(pauses, std::vector<int32_t>(5, 1000));

  pauses.clear();
  tcp.SetSleeper([&](int32_t ms) {
    pauses.push_back(ms);
    if (pauses.size() == 2) tcp.SetCancel(true);
  });
  EXPECT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetErrHostNotFound);
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_FALSE(test::Exists(Target()));
}

}  // namespace
