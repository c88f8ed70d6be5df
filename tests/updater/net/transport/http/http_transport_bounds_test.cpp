// Bounds of what the updater's HTTP transport takes from a server: response heads (line, count, size, deadline) and bodies read into memory.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/updater/net/transport/http/transport_fixture.h"

namespace {

using test::AnswerOnce;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;
using transport_test::TransportTest;

using BoundsTest = TransportTest;

TEST_F(BoundsTest, DrippingHeadEndsAtTheHeadDeadline) {
  HttpTestPeer peer;
  // A byte a second never lets one read time out; only the deadline ends it.
  peer.SetDefault([](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.SendSlowly("HTTP/1.1 200 OK\r\nX-Drip: " + std::string(100, 'd'), 1, 1000);
  });
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  http.SetHeadDeadlineSeconds(2);
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrBadResponse);
  // Refused, not retried as an interrupted exchange.
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_FALSE(tcp.IsConnected());
}

TEST_F(BoundsTest, SilentServerIsATimedOutReadNotABadResponse) {
  HttpTestPeer peer;
  // The request is read and never answered: no byte of a head ever comes.
  peer.SetDefault([](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.ReadSome(4000);
  });
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  // The head deadline equals the wait here, as the production values do.
  http.SetHeadDeadlineSeconds(1);
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrInterrupted);
  // A timed-out exchange is sent again, as an interrupted one is, and no more.
  EXPECT_GE(peer.ConnectionCount(), 1u);
  EXPECT_LE(peer.ConnectionCount(), static_cast<size_t>(CHttpTransport::kInterruptedSends));
  EXPECT_FALSE(tcp.IsConnected());
}

TEST_F(BoundsTest, HeadsPastTheirBoundsAreRefused) {
  struct Case {
    const char* what;
    std::string head;
    int32_t result;
  };
  auto head = [](int count, size_t valueSize) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i)
      text += "X-H" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    return text + "Content-Length: 2\r\n\r\nok";
  };
  const std::vector<Case> cases = {
      {"200 headers", head(199, 8), kNetOk},  // with Content-Length: 200
      {"201 headers", head(200, 8), kNetErrBadResponse},
      {"a line of 16 KiB", head(1, 16 * 1024 - 10), kNetOk},
      {"a line past 16 KiB", head(1, 16 * 1024), kNetErrBadResponse},
      {"a head past 64 KiB", head(9, 8000), kNetErrBadResponse},
      {"a status line past 16 KiB", "HTTP/1.1 200 " + std::string(20000, 'O') + "\r\n\r\n",
       kNetErrBadResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    peer.SetDefault(AnswerOnce(c.head));
    CTcpProtocol tcp;
    CHttpTransport http(&tcp, false);
    CBuffer out;
    HttpResponseInfo info;
    EXPECT_EQ(http.DownloadToBuffer(Request(peer.port()), &out, &info), c.result);
    if (c.result == kNetOk) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()), "ok");
    } else {
      EXPECT_EQ(out.Length(), 0u);
      EXPECT_EQ(peer.ConnectionCount(), 1u);
    }
  }
}

TEST_F(BoundsTest, EndlessHeaderLineStopsTheRead) {
  // The transport stops reading at the line bound, so the server cannot
  // push more than what the sockets hold in between.
  std::atomic<uint64_t> pushed{0};
  HttpTestPeer peer;
  peer.SetDefault([&pushed](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    if (!c.Send("HTTP/1.1 200 OK\r\nX-Endless: ")) return;
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 4096 && c.Send(block); ++i) pushed += block.size();
  });
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  CBuffer out;
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToBuffer(Request(peer.port()), &out, &info), kNetErrBadResponse);
  peer.Stop();
  EXPECT_LT(pushed.load(), uint64_t{48} << 20);
}

TEST_F(BoundsTest, BodiesIntoMemoryStopAtTheCapWhateverTheirCoding) {
  // Announced past the default cap (256 MiB): refused before a byte of it is read.
  std::atomic<uint64_t> pushed{0};
  HttpTestPeer large;
  large.SetDefault([&pushed](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    const uint64_t length = uint64_t{600} << 20;
    if (!c.Send(HttpAnswer(200, {{"Content-Length", std::to_string(length)}}, "", false))) return;
    const std::string block(256 * 1024, 'b');
    for (uint64_t sent = 0; sent < length && c.Send(block); sent += block.size()) pushed += block.size();
  });
  {
    CTcpProtocol tcp;
    CHttpTransport http(&tcp, false);
    CBuffer out;
    HttpResponseInfo info;
    EXPECT_EQ(http.DownloadToBuffer(Request(large.port()), &out, &info), kNetErrDecode);
    EXPECT_EQ(out.Length(), 0u);
    EXPECT_EQ(info.bodyStarted, 0);
  }
  large.Stop();
  EXPECT_LT(pushed.load(), uint64_t{64} << 20);

  // Without a length (to the end of the connection, or chunked) the same
  // cap stops it while it streams in.
  constexpr uint64_t kCap = 1 << 20;
  const std::string big(3 * kCap + 17, 'x');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "to the end of the connection");
    HttpTestPeer peer;
    peer.SetDefault([&](PeerConnection& c) {
      if (c.ReadRequest().empty()) return;
      if (chunked) {
        c.Send(HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false) +
               test::ChunkedBody({big.substr(0, kCap), big.substr(kCap)}));
      } else {
        c.Send(HttpAnswer(200, {}, "", false) + big);
      }
      c.Close();
    });
    CTcpProtocol tcp;
    CHttpTransport http(&tcp, false, CHttpTransport::kDefaultFileInflateLimit, kCap);
    CBuffer out;
    HttpResponseInfo info;
    EXPECT_EQ(http.DownloadToBuffer(Request(peer.port()), &out, &info), kNetErrDecode);
    EXPECT_LE(out.Length(), kCap);
  }

  // A body under the cap is taken whole, the same into a file (not capped).
  HttpTestPeer small;
  small.SetDefault(AnswerOnce(HttpAnswer(200, {}, big)));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false, CHttpTransport::kDefaultFileInflateLimit, 4 * kCap);
  CBuffer out;
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToBuffer(Request(small.port()), &out, &info), kNetOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()), big);
  HttpTestPeer file;
  file.SetDefault(AnswerOnce(HttpAnswer(200, {}, big)));
  CTcpProtocol tcp2;
  CHttpTransport http2(&tcp2, false, CHttpTransport::kDefaultFileInflateLimit, kCap);
  ASSERT_EQ(http2.DownloadToFile(Request(file.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), big);
}

TEST_F(BoundsTest, ErrorPagesAreReadAwayUpToABoundThenTheConnectionCloses) {
  // A kept connection whose 404 page does not end, announced or chunked: the
  // answer is the 404, and the page is not read on past the bound.
  const size_t limit = size_t{256} << 20;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    std::atomic<size_t> sent{0};
    HttpTestPeer peer;
    const test::HeaderList headers = {
        {"Connection", "Keep-Alive"},
        chunked ? test::HeaderList::value_type{"Transfer-Encoding", "chunked"}
                : test::HeaderList::value_type{"Content-Length", "1099511627776"}};
    peer.Script(test::AnswerEndlessly(HttpAnswer(404, headers, "", false), chunked, limit, &sent));
    CTcpProtocol tcp;
    CHttpTransport http(&tcp, false);
    HttpResponseInfo info;
    EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrNotFound);
    EXPECT_FALSE(tcp.IsConnected());
    peer.Stop();
    EXPECT_LT(sent.load(), limit / 8);
  }

  // A short page is read away and the kept connection serves the next request.
  HttpTestPeer peer;
  peer.Script(test::AnswerInTurn({HttpAnswer(404, {{"Connection", "Keep-Alive"}}, "missing"),
                                  HttpAnswer(200, {{"Connection", "Keep-Alive"}}, "found")},
                                 true));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetErrNotFound);
  EXPECT_TRUE(tcp.IsConnected());
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), kNetOk);
  EXPECT_EQ(peer.ConnectionCount(), 1u);
}

}  // namespace
