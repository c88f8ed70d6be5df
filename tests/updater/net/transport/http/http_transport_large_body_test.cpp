// Bodies larger than every buffer of the transport, over HTTP and HTTPS, with and without chunked coding; and an abort in the middle of one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/support/pki/test_pki.h"
#include "tests/updater/net/transport/http/transport_fixture.h"
#include "updater/net/transport/connection/ssl_protocol.h"

namespace {

using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;
using test::TestPki;
using transport_test::TransportTest;

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Several MiB of an odd size, not a repeating pattern.
std::string LargeBody() {
  std::string body(7 * 1024 * 1024 + 12345, '\0');
  uint32_t x = 0x2545F491;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

// The body in chunks of odd sizes, some far larger than a read block.
std::string ChunkedAnswer(const std::string& body) {
  std::vector<std::string> pieces;
  const size_t sizes[] = {1, 65537, 3 * 1024 * 1024 + 7, 100003};
  for (size_t at = 0, i = 0; at < body.size(); ++i) {
    size_t n = std::min(sizes[i % 4], body.size() - at);
    pieces.push_back(body.substr(at, n));
    at += n;
  }
  return HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false) + test::ChunkedBody(pieces);
}

int32_t Accept(const uint8_t*, uint64_t, void*, int32_t) { return 0; }

TEST_F(TransportTest, LargeBodiesArriveWholeOverHttpAndHttps) {
  const std::string body = LargeBody();
  const std::string digest = Sha256(body);
  for (const bool tls : {false, true}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + (chunked ? ", chunked" : ", length"));
      HttpTestPeer::Options options;
      if (tls) options.tlsLeaf = &TestPki::Get().server;
      HttpTestPeer peer(options);
      peer.SetDefault(test::AnswerOnce(chunked ? ChunkedAnswer(body) : HttpAnswer(200, {}, body)));
      CSslProtocol secure;
      secure.SetVerifyCallback(Accept, nullptr);
      CTcpProtocol plain;
      CHttpTransport http(tls ? &secure : &plain, tls);
      HttpResponseInfo info;
      ASSERT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
      EXPECT_TRUE(Sha256(test::ReadFile(Target())) == digest);

      HttpTestPeer again(options);
      again.SetDefault(test::AnswerOnce(chunked ? ChunkedAnswer(body) : HttpAnswer(200, {}, body)));
      CBuffer out;
      ASSERT_EQ(http.DownloadToBuffer(Request(again.port()), &out, &info), kNetOk);
      EXPECT_TRUE(Sha256(std::string(reinterpret_cast<const char*>(out.Data()), out.Length())) ==
                  digest);
    }
  }
}

// Aborts from inside the host callback once `after` bytes were reported.
struct AbortingHost {
  CHttpTransport* http = nullptr;
  uint64_t after = 0;
  uint64_t reported = 0;
  uint64_t atAbort = 0;

  static int32_t Callback(uint32_t id, void* data, void* user) {
    auto* self = static_cast<AbortingHost*>(user);
    if (id == UPD_EVENT_PROGRESS_TEXT) {
      self->reported += static_cast<ProgressTextRecord*>(data)->done;
      if (self->atAbort == 0 && self->reported >= self->after) {
        self->atAbort = self->reported;
        self->http->SetAbort();
      }
    }
    return 0;
  }
};

TEST_F(TransportTest, AnAbortInALargeFlowingBodyStopsAtTheNextRead) {
  // The server keeps bytes coming, so no read ever waits: the abort must be
  // seen between reads, not only in a wait.
  const uint64_t total = uint64_t{64} << 20;
  HttpTestPeer peer;
  peer.SetDefault([total](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    if (!c.Send(HttpAnswer(200, {{"Content-Length", std::to_string(total)}}, "", false))) return;
    const std::string block(64 * 1024, 'f');
    for (uint64_t sent = 0; sent < total && c.Send(block); sent += block.size()) {
    }
  });
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  AbortingHost aborting{&http, 2 << 20};
  params.callback = AbortingHost::Callback;
  params.userData = &aborting;
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrAborted);
  ASSERT_NE(aborting.atAbort, 0u);
  // Nothing more was written after the abort, and far less than the body came.
  EXPECT_EQ(aborting.reported, aborting.atAbort);
  EXPECT_LE(test::ReadFile(Target()).size(), aborting.atAbort);
  EXPECT_LT(aborting.atAbort, total / 2);
  EXPECT_FALSE(tcp.IsConnected());
}

}  // namespace
