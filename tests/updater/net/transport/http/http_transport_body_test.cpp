// Tests of response bodies: chunked, length-delimited and to-close bodies, gzip and deflate, cut and broken bodies, statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/updater/net/transport/http/transport_fixture.h"

namespace {

using test::AnswerInTurn;
using test::AnswerOnce;
using test::ChunkedBody;
using test::GzipBytes;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;
using transport_test::TransportTest;

// In BodyTest this cap is both the file inflate limit and the in-memory cap. The bomb case gzips 4
// × 64 KiB of 'z' so that inflating overruns it.
constexpr uint64_t kTestCap = 64 * 1024;

// The text is 3000 lines of "module N;" with N = i·104729 mod 7919. For example, i=1 gives 1782.
// The result is below kTestCap uncompressed and compresses well.
std::string Content() {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "module " + std::to_string(i * 104729 % 7919) + ";\n";
  return s;
}

// Reads one request, sends the bytes and ends the connection in order.
test::PeerScript SendAndClose(std::string bytes) {
  // An empty read means no request arrived, so nothing is sent. Closing ends bodies framed by the
  // connection and cuts chunked or length-delimited ones short.
  return [bytes = std::move(bytes)](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(bytes);
    c.Close();
  };
}

// A head with the given status and header lines and no Content-Length.
std::string Head(int status, const test::HeaderList& headers) {
  // Without Content-Length, the framing comes from Transfer-Encoding or from the connection
  // closing.
  return HttpAnswer(status, headers, "", false);
}

// checkContent is false for decode failures, where how much decoded output remains is left open.
struct BodyCase {
  const char* what;
  test::PeerScript script;
  int32_t result;
  // The bytes that reach the target; nullopt: no target is made.
  std::optional<std::string> content;
  bool checkContent = true;
};

std::vector<BodyCase> Cases() {
  const std::string content = Content();
  const std::string gzip = GzipBytes(content);
  std::string corrupt = gzip;
  // Flipping one bit in the middle of the gzip stream makes decoding fail while the length stays
  // the same.
  corrupt[corrupt.size() / 2] ^= 0x40;
  const test::HeaderList chunkedKeepAlive = {{"Transfer-Encoding", "chunked"},
                                             {"Connection", "keep-alive"}};
  // AnswerInTurn with true leaves the connection open, so those bodies have to end by their
  // framing alone. SendAndClose cases end with the close. Status cases use nullopt because no
  // target is expected.
  return {
      // Complete bodies; the kept connections are not closed by the peer.
      {"chunked, ending in its last chunk on a kept connection",
       AnswerInTurn({Head(200, chunkedKeepAlive) + ChunkedBody({"abc", "defg"})}, true), kNetOk,
       "abcdefg"},
      {"chunked with a trailer",
       AnswerInTurn({Head(200, chunkedKeepAlive) + ChunkedBody({"ab"}, {"X-T: 1"})}, true), kNetOk,
       "ab"},
      {"chunk extensions and upper-case sizes",
       AnswerInTurn({Head(200, chunkedKeepAlive) + "A;ext=1\r\n0123456789\r\n0\r\n\r\n"}, true),
       kNetOk, "0123456789"},
      {"gzip", AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "gzip"}}, gzip)), kNetOk, content},
      {"deflate with the zlib wrapper",
       AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "Deflate"}}, test::DeflateBytes(content))),
       kNetOk, content},
      {"gzip in chunks",
       AnswerInTurn({Head(200, {{"Transfer-Encoding", "chunked"},
                                {"Content-Encoding", "gzip"},
                                {"Connection", "keep-alive"}}) +
                     ChunkedBody({gzip.substr(0, 100), gzip.substr(100)})},
                    true),
       kNetOk, content},
      {"Content-Length: 0 on a kept connection",
       AnswerInTurn({HttpAnswer(200, {{"Connection", "keep-alive"}})}, true), kNetOk, ""},
      {"identity coding named", AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "identity"}}, "x")),
       kNetOk, "x"},
      {"a body that ends with the connection", SendAndClose(Head(200, {}) + "until the end"), kNetOk,
       "until the end"},
      {"a body longer than its Content-Length is cut at its length",
       SendAndClose(HttpAnswer(200, {{"Content-Length", "3"}}, "abcdef", false)), kNetOk, "abc"},
      // Cut and garbled bodies: the part received stays.
      {"chunked, cut between chunks", SendAndClose(Head(200, chunkedKeepAlive) + "3\r\nabc\r\n"),
       kNetErrInterrupted, "abc"},
      {"chunked, cut inside a chunk", SendAndClose(Head(200, chunkedKeepAlive) + "8\r\nabc"),
       kNetErrInterrupted, "abc"},
      {"identity, cut", SendAndClose(HttpAnswer(200, {{"Content-Length", "10"}}, "abcd", false)),
       kNetErrInterrupted, "abcd"},
      {"chunk data longer than its size",
       SendAndClose(Head(200, chunkedKeepAlive) + "3\r\nabcxx\r\n0\r\n\r\n"), kNetErrInterrupted,
       "abc"},
      {"a size line without digits", SendAndClose(Head(200, chunkedKeepAlive) + "zz\r\nabc\r\n"),
       kNetErrInterrupted, ""},
      {"a size too large to hold",
       SendAndClose(Head(200, chunkedKeepAlive) + "10000000000000000\r\nabc\r\n"),
       kNetErrInterrupted, ""},
      // Bodies that do not decode.
      {"corrupt gzip", AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "gzip"}}, corrupt)),
       kNetErrDecode, "", false},
      {"truncated gzip",
       AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "gzip"}}, gzip.substr(0, gzip.size() - 10))),
       kNetErrDecode, "", false},
      {"gzip followed by other bytes",
       AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "gzip"}}, gzip + "tail")), kNetErrDecode, "",
       false},
      {"a bomb over the cap",
       AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "gzip"}},
                             GzipBytes(std::string(4 * kTestCap, 'z')))),
       kNetErrDecode, "", false},
      {"a coding that cannot be decoded",
       AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "br"}}, "compressed")), kNetErrDecode, ""},
      // Statuses.
      {"404", AnswerOnce(HttpAnswer(404, {}, "missing")), kNetErrNotFound, std::nullopt},
      {"410", AnswerOnce(HttpAnswer(410)), kNetErrNotFound, std::nullopt},
      {"403", AnswerOnce(HttpAnswer(403)), kNetErrForbidden, std::nullopt},
      {"503", AnswerOnce(HttpAnswer(503, {}, "busy")), kNetErrUnavailable, std::nullopt},
      {"511", AnswerOnce(HttpAnswer(511)), kNetErrNetworkAuth, std::nullopt},
      {"500", AnswerOnce(HttpAnswer(500)), kNetErrServer, std::nullopt},
      {"418", AnswerOnce(HttpAnswer(418)), kNetErrUnexpectedAnswer, std::nullopt},
      {"303", AnswerOnce(HttpAnswer(303, {{"Location", "/x"}})), kNetErrUnexpectedAnswer,
       std::nullopt},
      {"a bare 304", AnswerOnce("HTTP/1.1 304 Not Modified\r\n\r\n"), kNetErrNotModified,
       std::nullopt},
      {"a 302 without Location", AnswerOnce(HttpAnswer(302, {}, "moved")), kNetErrUnexpectedAnswer,
       std::nullopt},
      {"a status line that is not HTTP", AnswerOnce("HTTX/1.1 200 OK\r\n\r\n"), kNetErrBadResponse,
       std::nullopt},
      {"a Content-Length that is not a number",
       AnswerOnce(HttpAnswer(200, {{"Content-Length", "12abc"}}, "", false)), kNetErrBadResponse,
       std::nullopt},
  };
}

class BodyTest : public TransportTest {};

TEST_F(BodyTest, EachBodyEndsAsItsFramingSaysIntoAFile) {
  for (const BodyCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    peer.Script(c.script);
    CTcpProtocol tcp;
    // The third and fourth arguments are the file inflate limit and the in-memory cap, as in the
    // bounds tests.
    CHttpTransport http(&tcp, false, kTestCap, kTestCap);
    HttpResponseInfo info;
    EXPECT_EQ(http.DownloadToFile(Request(peer.port()), Target().c_str(), &info), c.result);
    if (!c.content.has_value()) {
      EXPECT_FALSE(test::Exists(Target()));
    } else if (c.checkContent) {
      EXPECT_EQ(test::ReadFile(Target()), *c.content);
    }
    // Whatever the result, including the bomb, no more than kTestCap bytes reach the file.
    EXPECT_LE(test::ReadFile(Target()).size(), kTestCap);
    // Removing the target matters because a later nullopt case asserts that no file exists.
    std::remove(Target().c_str());
  }
}

TEST_F(BodyTest, EachBodyEndsAsItsFramingSaysIntoABuffer) {
  for (const BodyCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    peer.Script(c.script);
    CTcpProtocol tcp;
    CHttpTransport http(&tcp, false, kTestCap, kTestCap);
    CBuffer out;
    HttpResponseInfo info;
    EXPECT_EQ(http.DownloadToBuffer(Request(peer.port()), &out, &info), c.result);
    if (c.checkContent) {
      // Cases expecting no target compare against an empty buffer instead.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()),
                c.content.value_or(""));
    }
    EXPECT_LE(out.Length(), kTestCap);
  }
}

TEST_F(TransportTest, ReportsTheStartAndEveryReceivedBlock) {
  const std::string content = Content();
  const std::string gzip = GzipBytes(content);
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(200, {{"Content-Encoding", "gzip"}}, gzip)));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  // The progress id shows up below as the kind of every progress event.
  request.managerFlags = 0x80000000u;
  request.progressId = 3;
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), content);
  ASSERT_GE(host.events.size(), 3u);
  EXPECT_EQ(host.events[0].id, static_cast<uint32_t>(UPD_EVENT_USER_AGENT));
  EXPECT_EQ(host.events[1].id, static_cast<uint32_t>(UPD_EVENT_PROGRESS));
  EXPECT_EQ(host.events[1].progress.unit, 1);
  // The start event carries a total of 0 here.
  EXPECT_EQ(host.events[1].progress.total, 0u);
  EXPECT_EQ(host.events[1].progress.kind, 3);
  uint64_t received = 0;
  for (size_t i = 2; i < host.events.size(); ++i) {
    EXPECT_EQ(host.events[i].id, static_cast<uint32_t>(UPD_EVENT_PROGRESS_TEXT));
    EXPECT_EQ(host.events[i].text, "f.ver");
    EXPECT_EQ(host.events[i].kind, 3);
    // Summing done over the text events gives the bytes received.
    received += host.events[i].done;
  }
  // Compressed bytes are counted as they arrive.
  EXPECT_EQ(received, gzip.size());
}

TEST_F(TransportTest, AResumeIntoABufferPutsThePartialBytesFirst) {
  test::TempDir site;
  std::filesystem::create_directories(site / "a");
  test::WriteFile(site / "a/f.ver", "0123456789");
  // The partial file holds the first six of the ten served bytes.
  const std::string partial = dir / "partial";
  test::WriteFile(partial, "012345");
  HttpTestPeer peer;
  peer.SetDefault(test::ServeFolder(site.path()));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.resumePath = partial.c_str();
  CBuffer out;
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToBuffer(request, &out, &info), kNetOk);
  // The buffer holds the partial bytes followed by the rest from the peer, which gives the whole
  // file.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()), "0123456789");
}

TEST_F(TransportTest, AFailedWriteOfTheTargetIsReported) {
  HttpTestPeer peer;
  peer.Script(AnswerOnce(HttpAnswer(200, {}, Content())));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpResponseInfo info;
  // Every write to /dev/full fails, so the body cannot be stored.
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), "/dev/full", &info), kNetErrFileWrite);
  // A target whose folder cannot be made.
  test::WriteFile(dir / "file", "x");
  peer.Script(AnswerOnce(HttpAnswer(200, {}, "y")));
  EXPECT_EQ(http.DownloadToFile(Request(peer.port()), (dir / "file/f.ver").c_str(), &info),
            kNetErrTargetCreate);
}

}  // namespace
