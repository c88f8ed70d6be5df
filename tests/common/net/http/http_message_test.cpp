// Tests of the HTTP/1.1 wire format: exact request heads, refused injections, head parsing, status rows, bodies, Basic, URL texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "common/net/http/http_message.h"
#include "common/net/http/http_transport.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/peers/scoped_http_limits.h"

namespace {

using namespace Orm::Common::Library;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;

// Seconds handed to every Connect call, so a peer that never answers fails the test instead of
// hanging it.
constexpr uint32_t kTimeout = 5;

// Takes ownership of a malloc'd string, copies it and frees it, so one expression can both check
// and release a result. A null result becomes "<null>", which differs from any expected text, so a
// refused call fails the comparison instead of building a std::string from a null pointer.
std::string Text(char* text) {
  std::string copy = text != nullptr ? text : "<null>";
  std::free(text);
  return copy;
}

// A request head the way the client fills one; freed by the destructor.
struct Head : HttpRequestHead {
  // Each field goes through SetHeadText, which must also accept a null value: noPath and noHost
  // below are built with a null path or host.
  Head(const char* m, const char* p, const char* host) {
    EXPECT_TRUE(SetHeadText(&method, m));
    EXPECT_TRUE(SetHeadText(&path, p));
    EXPECT_TRUE(SetHeadText(&hostHeader, host));
  }
  // FreeRequestHead releases the text fields, so a field assigned directly, like the encoded path
  // in the first test, is left for this destructor rather than freed by the test.
  ~Head() { FreeRequestHead(this); }
  // Replaces one text field; a refusal becomes a test failure at the call site, not an abort.
  void Set(char** field, const char* value) { EXPECT_TRUE(SetHeadText(field, value)); }
};

// Sends one request and reads the response head and its body.
struct Exchange {
  // Both results start at -1 so that a step never reached stays distinguishable: a failed head
  // leaves bodyResult at -1, which the table of early ends expects.
  int32_t result = -1;
  int32_t bodyResult = -1;
  std::string body;
  HttpResponseHead head;
};

// Sends the request with no body, then reads the body until ReadBody returns anything but kHttpOk;
// that first other code is kept in bodyResult. If SendRequest fails, the body is not touched.
void RunExchange(CTransport& transport, const HttpRequestHead& request, Exchange* out) {
  out->result = SendRequest(&transport, &request, nullptr, 0, &out->head);
  if (out->result != kHttpOk) return;
  BodyState state;
  state.transport = &transport;
  state.head = &out->head;
  // Seven bytes on purpose: bodies longer than that, such as "abcdefg" spread over two chunks,
  // need several ReadBody calls, so reads that resume inside a chunk are exercised.
  char buffer[7];
  uint64_t count = 0;
  while ((out->bodyResult = ReadBody(&state, buffer, sizeof(buffer), &count, true)) == kHttpOk) {
    out->body.append(buffer, count);
  }
  // A read may leave a partly read line in the state; it is malloc'd and belongs to the caller
  // once reading stops.
  std::free(state.pendingLine);
}

// With absoluteHost set, the request target takes absolute form (scheme, host, port, path), as a
// proxy needs. The expected text pins the order of the lines: Host, Content-Type, Content-Length,
// Connection, Proxy-Connection, Authorization, Proxy-Authorization, the extra lines as given, then
// the blank line.
TEST(HttpRequestHeadTest, ProxyGetIsWrittenByteForByte) {
  Head head("GET", nullptr, "h");
  // Space and parentheses are percent-encoded here, so the path passes the later check that
  // refuses spaces in a path.
  char* path = EncodePath("/a b(1)");
  head.path = path;
  head.scheme = kHttpSchemeHttp;
  head.Set(&head.absoluteHost, "h");
  head.port = 80;
  head.Set(&head.connection, "Keep-Alive");
  head.Set(&head.proxyConnection, "Keep-Alive");
  head.Set(&head.contentType, "text/plain");
  head.Set(&head.authorization, "Basic dTpw");
  head.Set(&head.proxyAuthorization, "Basic cDpx");
  head.Set(&head.extraHeaders, "X-One: 1\r\nIf-None-Match: \"e\"\r\n");
  // A content length of zero is still written as a line; the https head below leaves the length
  // unset and gets no Content-Length line.
  head.contentLength = 0;
  const std::string expected =
      "GET http://h:80/a%20b%281%29 HTTP/1.1\r\n"
      "Host: h\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 0\r\n"
      "Connection: Keep-Alive\r\n"
      "Proxy-Connection: Keep-Alive\r\n"
      "Authorization: Basic dTpw\r\n"
      "Proxy-Authorization: Basic cDpx\r\n"
      "X-One: 1\r\n"
      "If-None-Match: \"e\"\r\n"
      "\r\n";
  EXPECT_EQ(Text(WriteRequestHead(&head)), expected);

  // The same bytes reach the peer.
  HttpTestPeer peer;
  // The peer only reads one request; the test then compares the raw bytes it recorded with the
  // text WriteRequestHead built.
  peer.Script([](PeerConnection& c) { c.ReadRequest(); });
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  EXPECT_EQ(SendRequestHead(&transport, &head, true), kHttpOk);
  // Waits until the peer has recorded one full request, so Requests() is not read while the bytes
  // are still arriving.
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_EQ(peer.Requests()[0], expected);
}

TEST(HttpRequestHeadTest, ShapesOfOtherHeads) {
  // With kHttpSchemeNone and a host, the target becomes the authority form "h:8443" that CONNECT
  // uses, with no scheme and no path.
  Head connect("CONNECT", nullptr, "h");
  connect.scheme = kHttpSchemeNone;
  connect.Set(&connect.absoluteHost, "h");
  connect.port = 8443;
  connect.contentLength = 0;
  connect.Set(&connect.proxyConnection, "Keep-Alive");
  EXPECT_EQ(Text(WriteRequestHead(&connect)),
            "CONNECT h:8443 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\n\r\n");

  Head https("GET", "/x", "h");
  https.scheme = kHttpSchemeHttps;
  https.Set(&https.absoluteHost, "h");
  https.port = 443;
  // The query is joined to the path with "?" in the target.
  https.Set(&https.query, "a=1");
  // An authorization value without a space is no credential and is left out.
  https.Set(&https.authorization, "token");
  https.Set(&https.transferEncoding, "chunked");
  EXPECT_EQ(Text(WriteRequestHead(&https)),
            "GET https://h:443/x?a=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");

  Head noPath("GET", nullptr, "h");
  // A request head needs both a path and a host header; without either, no text is built.
  EXPECT_EQ(WriteRequestHead(&noPath), nullptr);
  Head noHost("GET", "/", nullptr);
  EXPECT_EQ(WriteRequestHead(&noHost), nullptr);
}

// Each case puts one bad value into one field through a member pointer, so a single loop covers
// every field. Each must be refused twice: WriteRequestHead gives no text and SendRequestHead
// reports kHttpSendFailed. The peer must then have received nothing, and the connection must still
// be open.
TEST(HttpRequestHeadTest, InjectionsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    char* HttpRequestHead::*field;
    const char* value;
  };
  const Case cases[] = {
      {"CR LF in the path", &HttpRequestHead::path, "/a\r\nX-Evil: 1"},
      {"space in the path", &HttpRequestHead::path, "/a b"},
      {"DEL in the path", &HttpRequestHead::path, "/a\x7f"},
      {"tab in the query", &HttpRequestHead::query, "a=\t"},
      {"LF in the host", &HttpRequestHead::hostHeader, "h\nX: 1"},
      {"space in the absolute host", &HttpRequestHead::absoluteHost, "h x"},
      {"CR in the content type", &HttpRequestHead::contentType, "text/plain\rX: 1"},
      {"LF in the authorization", &HttpRequestHead::authorization, "Basic a\nX: 1"},
      {"CR LF in the proxy authorization", &HttpRequestHead::proxyAuthorization, "Basic a\r\n\r\n"},
      {"bare LF in extra lines", &HttpRequestHead::extraHeaders, "X-A: 1\nX-B: 2\r\n"},
      {"bare CR in extra lines", &HttpRequestHead::extraHeaders, "If-None-Match: \"e\"\rX-B: 2\r\n"},
      {"empty line in extra lines", &HttpRequestHead::extraHeaders, "X-A: 1\r\n\r\nGET / HTTP/1.1\r\n"},
      {"extra line without a name", &HttpRequestHead::extraHeaders, "no colon here\r\n"},
      {"extra text without its CR LF", &HttpRequestHead::extraHeaders, "X-A: 1"},
  };
  HttpTestPeer peer;
  // The peer reads whatever arrives, up to 3000 bytes, so any byte that leaked out would show in
  // Received(0).
  peer.Script([](PeerConnection& c) { c.ReadSome(3000); });
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  // The cases together show the rules for extra lines: each line ends in CR LF, has a name before
  // a colon, contains no bare CR or LF, and none is empty, since an empty line would end the head
  // early.
  for (const Case& c : cases) {
    Head head("GET", "/", "h");
    head.Set(&(head.*c.field), c.value);
    EXPECT_EQ(WriteRequestHead(&head), nullptr) << c.what;
    EXPECT_EQ(SendRequestHead(&transport, &head, true), kHttpSendFailed) << c.what;
  }
  // An entity tag with CR LF cannot become an If-None-Match line.
  EXPECT_EQ(HttpFormatHeaderLine("If-None-Match", "\"e\"\r\nX-Evil: 1"), nullptr);
  EXPECT_EQ(HttpFormatHeaderLine("If-None-Match", "\"e\"\r"), nullptr);
  // A space in the name is refused as well as CR or LF in the value.
  EXPECT_EQ(HttpFormatHeaderLine("Bad Name", "v"), nullptr);
  // The accepted form is "Name: value" with CR LF appended, in a malloc'd string that Text frees.
  EXPECT_EQ(Text(HttpFormatHeaderLine("If-None-Match", "\"e\"")), "If-None-Match: \"e\"\r\n");
  // Gives bytes that might have been sent time to reach the peer before the test checks that none
  // arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(peer.Received(0).empty());
  EXPECT_TRUE(transport.IsConnected());
}

TEST(HttpResponseHeadTest, HeaderLinesFillTheHead) {
  HttpResponseHead head;
  // ClearResponseHead sets the defaults the checks below rely on, such as a content length of -1
  // and empty challenge lists. Each line is parsed alone and must end in CR LF.
  ClearResponseHead(&head);
  const char* lines[] = {
      "HTTP/1.1 206 Partial\r\n",
      "content-length: 42\r\n",
      "Content-Length: 17\r\n",       // every occurrence overwrites
      "transfer-encoding: identity\r\n",
      "Transfer-Encoding: chunked\r\n",  // the first one wins
      "Connection: close\r\n",
      "Connection: Keep-Alive\r\n",
      "Proxy-Connection: keep-alive\r\n",
      "Location:  \t/next\r\n",
      "ETag: \"abc\"\r\n",
      "Content-Type: text/plain\r\r\n",
      "WWW-Authenticate: Digest realm=x\r\n",
      "WWW-Authenticate: Basic realm=x\r\n",
      "Proxy-Authenticate: Basic realm=p\r\n",
      "X-Bypass-Cache\r\n",
      "X-Unknown: ignored\r\n",
      "Retry-After: 5\r\n",  // not a row of this build
  };
  // Every line here, even unknown ones, returns kHttpOk. The expectations show the rules: the last
  // Content-Length wins (17), the first Transfer-Encoding wins (identity, so coding 0), the
  // Location value loses its leading blanks and tab, a stray CR before CR LF is cut off the
  // Content-Type, and a bare name line sets bypassCache.
  for (const char* line : lines) EXPECT_EQ(ParseHeaderLine(line, &head), kHttpOk) << line;
  EXPECT_EQ(head.majorVersion, 1);
  EXPECT_EQ(head.minorVersion, 1);
  EXPECT_EQ(head.statusCode, 206);
  EXPECT_EQ(head.contentLength, 17);
  EXPECT_EQ(head.transferCoding, 0);
  EXPECT_EQ(head.connection, 1);
  EXPECT_EQ(head.proxyConnection, 0);
  EXPECT_STREQ(head.location.Text(), "/next");
  EXPECT_STREQ(head.entityTag.Text(), "\"abc\"");
  EXPECT_STREQ(head.contentType.Text(), "text/plain");
  // WWW-Authenticate lines are kept in arrival order, one entry each, so the Basic one is at index
  // 1 after the Digest one.
  ASSERT_EQ(head.serverChallenges.GetCount(), 2);
  EXPECT_STREQ(head.serverChallenges[1].Text(), "Basic realm=x");
  ASSERT_EQ(head.proxyChallenges.GetCount(), 1);
  EXPECT_EQ(head.bypassCache, 1);
  EXPECT_EQ(head.headComplete, 0);
  char* parameters = nullptr;
  // Returns 0 when a Basic challenge is present and hands back the text after the scheme word as a
  // malloc'd string. On an empty list it returns -1, and then a null output pointer is accepted.
  EXPECT_EQ(SelectBasicChallenge(head.serverChallenges, &parameters), 0);
  EXPECT_EQ(Text(parameters), "realm=x");
  // Only the blank line marks the head complete; until then headComplete stays 0.
  EXPECT_EQ(ParseHeaderLine("\r\n", &head), kHttpOk);
  EXPECT_EQ(head.headComplete, 1);

  ClearResponseHead(&head);
  EXPECT_EQ(head.contentLength, -1);
  EXPECT_EQ(head.serverChallenges.GetCount(), 0);
  EXPECT_EQ(SelectBasicChallenge(head.serverChallenges, nullptr), -1);
  // "CHUNKED" still sets the chunked coding, so the coding name is matched without regard to case.
  EXPECT_EQ(ParseHeaderLine("Transfer-Encoding: CHUNKED\r\n", &head), kHttpOk);
  EXPECT_EQ(head.transferCoding, 1);

  // Bad status lines and lengths.
  EXPECT_EQ(ParseHeaderLine("HTTP/1.1 OK\r\n", &head), kHttpMalformed);
  EXPECT_EQ(ParseHeaderLine("HTTP/x\r\n", &head), kHttpMalformed);
  // Twenty nines is more than a 64-bit count holds, so the overflow is reported as malformed. A
  // non-numeric or negative value is not an error and gives a length of 0.
  EXPECT_EQ(ParseHeaderLine("Content-Length: 99999999999999999999\r\n", &head), kHttpMalformed);
  EXPECT_EQ(ParseHeaderLine("Content-Length: none\r\n", &head), kHttpOk);
  EXPECT_EQ(head.contentLength, 0);
  EXPECT_EQ(ParseHeaderLine("Content-Length: -5\r\n", &head), kHttpOk);
  EXPECT_EQ(head.contentLength, 0);
}

// The table pins MapHttpStatus at the edges of each class. 0 maps like the 1xx codes and 999 like
// the 5xx codes, so values outside 100 to 599 fall into a neighbouring class. Only 200, 203 and
// 206 map to 0.
TEST(HttpStatusTest, SkerryRows) {
  struct Row {
    int32_t status;
    int32_t code;
  };
  const Row rows[] = {
      {0, 20011},   {100, 20011}, {199, 20011}, {200, 0},     {201, 20012}, {202, 20014},
      {203, 0},     {206, 0},     {207, 20014}, {299, 20014}, {300, 20011}, {301, 20012},
      {302, 20012}, {303, 20011}, {304, 20034}, {305, 20013}, {306, 20011}, {307, 20012},
      {308, 20011}, {399, 20011}, {400, 20014}, {401, 20015}, {402, 20014}, {403, 20016},
      {404, 20011}, {405, 20023}, {406, 20014}, {407, 20004}, {408, 20014}, {410, 20014},
      {499, 20014}, {500, 20017}, {501, 20017}, {502, 20032}, {503, 20033}, {504, 20017},
      {511, 20017}, {999, 20017},
  };
  for (const Row& row : rows) EXPECT_EQ(MapHttpStatus(row.status), row.code) << row.status;
}

TEST(HttpBodyTest, ChunkedBodiesAndTheirFraming) {
  HttpTestPeer peer;
  // The fourth argument false leaves the length out, so the text is a bare head to which the
  // chunked body is appended by hand.
  const std::string chunkedHead = HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false);
  // The two answers go out in turn on one connection. The two AnswerOnce scripts serve the next
  // two connections in the order they were added, which the two Connect calls on `bad` depend on.
  peer.Script(test::AnswerInTurn({chunkedHead + "4\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n",
                                  chunkedHead + "4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n"},
                                 true));
  peer.Script(test::AnswerOnce(chunkedHead + "4\r\nabcdxx\r\n0\r\n\r\n"));
  peer.Script(test::AnswerOnce(chunkedHead + "zz\r\nabcd\r\n"));

  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  Head get("GET", "/", "127.0.0.1");
  {
    HttpResponseHead head;
    ASSERT_EQ(SendRequest(&transport, &get, nullptr, 0, &head), kHttpOk);
    // The last member is the pending-line slot; it starts null because the head was read with
    // SendRequest.
    BodyState state{&transport, &head, 0, -1, nullptr};
    char buffer[64];
    uint64_t count = 0;
    EXPECT_EQ(ReadBody(&state, buffer, sizeof(buffer), &count, true), kHttpOk);
    EXPECT_EQ(std::string(buffer, count), "abcd");
    // The zero chunk's trailer line and the blank line after it are read as part of the end, so
    // nothing is left on the socket for the next answer.
    EXPECT_EQ(ReadBody(&state, buffer, sizeof(buffer), &count, true), kHttpEndOfBody);
    // The head is HTTP/1.1 without close, so the connection stays open for the second exchange.
    DecideKeepAlive(&head, &transport);
  }
  // The trailer was consumed: the next answer on the connection reads cleanly.
  Exchange second;
  RunExchange(transport, get, &second);
  EXPECT_EQ(second.result, kHttpOk);
  EXPECT_EQ(second.bodyResult, kHttpEndOfBody);
  // "4;ext=1" shows that a chunk extension after the size is skipped; 4 plus 3 bytes arrive as
  // "abcdefg".
  EXPECT_EQ(second.body, "abcdefg");

  CTransport bad;
  ASSERT_EQ(bad.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  Exchange junk;
  RunExchange(bad, get, &junk);
  // The chunk's four bytes are delivered, but "xx" where the CR LF after the data should be makes
  // the next read malformed.
  EXPECT_EQ(junk.body, "abcd");
  EXPECT_EQ(junk.bodyResult, kHttpMalformed);

  // The failed exchange closed the connection, so `bad` connects again and takes the third script.
  ASSERT_EQ(bad.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  Exchange badSize;
  RunExchange(bad, get, &badSize);
  // "zz" is not a hex size, so the first ReadBody already fails and the body stays empty.
  EXPECT_EQ(badSize.bodyResult, kHttpMalformed);
}

TEST(HttpBodyTest, KeepAliveDecisions) {
  struct Case {
    const char* what;
    std::string answer;
    bool staysOpen;
  };
  // The cases show the keep-alive rules: an HTTP/1.0 answer closes even when it asks for
  // Keep-Alive, "close" on either connection header closes whatever its case, and an HTTP/2.0 head
  // is kept open like 1.1.
  const Case cases[] = {
      {"HTTP/1.1", HttpAnswer(200, {}, "x"), true},
      {"HTTP/1.0 with Keep-Alive", HttpAnswer(200, {{"Connection", "Keep-Alive"}}, "x", true, "HTTP/1.0"), false},
      {"Connection: close", HttpAnswer(200, {{"Connection", "close"}}, "x"), false},
      {"Proxy-Connection: close", HttpAnswer(200, {{"Proxy-Connection", "Close"}}, "x"), false},
      {"HTTP/2.0 head", HttpAnswer(200, {}, "x", true, "HTTP/2.0"), true},
  };
  for (const Case& c : cases) {
    HttpTestPeer peer;
    peer.Script(test::AnswerInTurn({c.answer}, true));
    CTransport transport;
    ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
    Head get("GET", "/", "h");
    Exchange exchange;
    RunExchange(transport, get, &exchange);
    EXPECT_EQ(exchange.body, "x") << c.what;
    DecideKeepAlive(&exchange.head, &transport);
    EXPECT_EQ(transport.IsConnected(), c.staysOpen) << c.what;
  }
}

TEST(HttpBodyTest, HeadsAndBodiesThatEndEarlyOrSkip) {
  struct Case {
    const char* what;
    std::string bytes;  // sent, then the connection is closed
    int32_t result;
    int32_t bodyResult;
    std::string body;
  };
  // After each script the peer closes, so a body without a length ends at the close. A 204 ends at
  // its head whatever length it gives, so the "hello" after it is never read. A blank line of a
  // bare LF does not end the head, so the close arrives inside it. With identity named first, the
  // chunk framing is read as plain body text up to the close.
  const Case cases[] = {
      {"100 Continue is skipped", "HTTP/1.1 100 Continue\r\n\r\n" + HttpAnswer(200, {}, "body"),
       kHttpOk, kHttpEndOfBody, "body"},
      {"204 with a length has no body", HttpAnswer(204, {{"Content-Length", "5"}}, "", false) + "hello",
       kHttpOk, kHttpEndOfBody, ""},
      {"body shorter than announced", HttpAnswer(200, {{"Content-Length", "10"}}, "", false) + "short",
       kHttpOk, kHttpConnectionEnded, "short"},
      {"no length: body to the close", HttpAnswer(200, {}, "", false) + "to the end", kHttpOk,
       kHttpEndOfBody, "to the end"},
      {"bare LF blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok", kHttpConnectionEnded, -1, ""},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-", kHttpConnectionEnded, -1, ""},
      {"identity before chunked", HttpAnswer(200, {{"Transfer-Encoding", "identity"},
                                                  {"Transfer-Encoding", "chunked"}}, "", false) +
                                      "4\r\nabcd\r\n0\r\n\r\n",
       kHttpOk, kHttpEndOfBody, "4\r\nabcd\r\n0\r\n\r\n"},
      {"404 maps", HttpAnswer(404, {}, "gone"), kHttpStatusNotFound, -1, ""},
      {"bad status line closes", "HTTP/1.1 abc\r\n\r\n", kHttpMalformed, -1, ""},
  };
  for (const Case& c : cases) {
    HttpTestPeer peer;
    std::string bytes = c.bytes;
    // The bytes are copied into the lambda because the script runs on the peer's thread after this
    // loop step.
    peer.Script([bytes](PeerConnection& connection) {
      connection.ReadRequest();
      connection.Send(bytes);
      connection.Close();
    });
    CTransport transport;
    ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
    Head get("GET", "/", "h");
    Exchange exchange;
    RunExchange(transport, get, &exchange);
    EXPECT_EQ(exchange.result, c.result) << c.what;
    EXPECT_EQ(exchange.bodyResult, c.bodyResult) << c.what;
    EXPECT_EQ(exchange.body, c.body) << c.what;
  }
}

// A 500 answer is reported as kHttpStatusServerError, but its head is still filled in, so
// DrainBody can read the chunked body away. The 200 that follows is then read from the same single
// connection.
TEST(HttpBodyTest, WholeBodiesAndDrainsKeepTheConnectionUsable) {
  HttpTestPeer peer;
  const std::string chunked = HttpAnswer(500, {{"Transfer-Encoding", "chunked"}}, "", false) +
                              test::ChunkedBody({"error ", "text"});
  peer.Script(test::AnswerInTurn({chunked, HttpAnswer(200, {}, "0123456789")}, true));
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  Head get("GET", "/", "h");
  HttpResponseHead head;
  EXPECT_EQ(SendRequest(&transport, &get, nullptr, 0, &head), kHttpStatusServerError);
  EXPECT_EQ(DrainBody(&transport, &head), kHttpOk);
  EXPECT_EQ(SendRequest(&transport, &get, nullptr, 0, &head), kHttpOk);
  // ReadWholeBody appends after the count bytes already in the buffer: it starts with "ab" and 2,
  // and ends with 12 bytes, "ab0123456789".
  char buffer[32] = "ab";
  uint64_t count = 2;
  EXPECT_EQ(ReadWholeBody(&transport, &head, buffer, sizeof(buffer), &count), kHttpOk);
  EXPECT_EQ(std::string(buffer, count), "ab0123456789");
  EXPECT_EQ(peer.ConnectionCount(), 1u);
}

// The peer sends the answer slowly, so reads that do not wait find the socket empty and must
// return kHttpWouldBlock and resume later.
TEST(HttpBodyTest, NonWaitingHeadAndBodyReadsResume) {
  HttpTestPeer peer;
  const std::string answer = HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false) +
                             test::ChunkedBody({"slow", "ly"});
  peer.Script([answer](PeerConnection& c) {
    c.ReadRequest();
    c.SendSlowly(answer, 7, 2);
    c.ReadSome(2000);
  });
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  Head get("GET", "/", "h");
  ASSERT_EQ(SendRequestHead(&transport, &get, true), kHttpOk);
  HttpResponseHead head;
  ClearResponseHead(&head);
  char* pending = nullptr;
  // A read that does not wait needs somewhere to keep a partial line between calls; without that
  // pointer it is refused.
  EXPECT_EQ(ReadResponseHead(&transport, &head, false, nullptr), kHttpBadArgument);
  int32_t r;
  int waits = 0;
  while ((r = ReadResponseHead(&transport, &head, false, &pending)) == kHttpWouldBlock) {
    ++waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(r, kHttpOk);
  // At least one kHttpWouldBlock shows that the head really arrived over several calls.
  EXPECT_GT(waits, 0);
  EXPECT_EQ(head.transferCoding, 1);
  // The partial line left by the head read is handed to the body state, so bytes already taken off
  // the socket are not lost. The state then owns it, and it is freed once reading ends.
  BodyState state{&transport, &head, 0, -1, pending};
  std::string body;
  char buffer[16];
  uint64_t count = 0;
  for (;;) {
    r = ReadBody(&state, buffer, sizeof(buffer), &count, false);
    if (r == kHttpOk) body.append(buffer, count);
    else if (r == kHttpWouldBlock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else break;
  }
  std::free(state.pendingLine);
  EXPECT_EQ(r, kHttpEndOfBody);
  EXPECT_EQ(body, "slowly");
}

TEST(HttpBasicTest, CredentialsAreEncoded) {
  Head head("GET", "/", "h");
  // The flag picks the field: false fills authorization, true fills proxyAuthorization. Null user
  // and password are accepted as well.
  EXPECT_EQ(HttpSetBasicCredentials("u", "p", false, &head), kHttpOk);
  EXPECT_STREQ(head.authorization, "Basic dTpw");
  EXPECT_EQ(HttpSetBasicCredentials(nullptr, nullptr, true, &head), kHttpOk);
  EXPECT_STREQ(head.proxyAuthorization, "Basic Og==");
  // Long credentials take the allocated path.
  std::string user(2000, 'a');
  EXPECT_EQ(HttpSetBasicCredentials(user.c_str(), "p", false, &head), kHttpOk);
  // The user of 2000 bytes, the colon and "p" make 2002 bytes; in base64 that is (2002 + 2) / 3 =
  // 668 groups of 4, so 2672 characters, plus 6 for "Basic " gives 2678.
  EXPECT_EQ(std::strlen(head.authorization), 6 + (2002 + 2) / 3 * 4);
  // Without a head, the error code names the side being set: proxy or server.
  EXPECT_EQ(HttpSetBasicCredentials("u", "p", true, nullptr), kHttpProxyAuthFailed);
  EXPECT_EQ(HttpSetBasicCredentials("u", "p", false, nullptr), kHttpServerAuthFailed);
}

TEST(HttpUrlTextTest, PercentEncodingAndLocations) {
  EXPECT_EQ(Text(EncodePath("/a b(1)")), "/a%20b%281%29");
  // EncodeQuery also encodes "/", which EncodePath leaves alone.
  EXPECT_EQ(Text(EncodeQuery("x=a/b (c)")), "x=a%2Fb%20%28c%29");
  // "%", "?", "#", "&" and bytes above 0x7F pass through EncodePath unchanged.
  EXPECT_EQ(Text(EncodePath("/100%?#&\xc3\xa9")), "/100%?#&\xc3\xa9");

  struct Case {
    const char* location;
    int32_t result;
    int32_t scheme;
    const char* host;
    uint32_t port;
    const char* path;
  };
  // The cases show the rules: the scheme is matched without regard to case, ports default to 80
  // and 443, a missing path becomes "/", backslashes count as slashes, and "0x50" is read as hex,
  // giving 80. Any other scheme, a relative location or an empty host gives kHttpBadLocation; a
  // port that is not numeric or is above 65535 gives kHttpMalformed.
  const Case cases[] = {
      {"HTTPS://h.example:8443", kHttpOk, kHttpSchemeHttps, "h.example", 8443, "/"},
      {"http://h/a/b?c", kHttpOk, kHttpSchemeHttp, "h", 80, "/a/b?c"},
      {"https://h/x", kHttpOk, kHttpSchemeHttps, "h", 443, "/x"},
      {"http:\\\\h\\p", kHttpOk, kHttpSchemeHttp, "h", 80, "/p"},
      {"http://h:0x50/", kHttpOk, kHttpSchemeHttp, "h", 80, "/"},
      {"ftp://h/x", kHttpBadLocation, 0, nullptr, 0, nullptr},
      {"/relative", kHttpBadLocation, 0, nullptr, 0, nullptr},
      {"http:///x", kHttpBadLocation, 0, nullptr, 0, nullptr},
      {"http://h:port/x", kHttpMalformed, 0, nullptr, 0, nullptr},
      {"http://h:70000/x", kHttpMalformed, 0, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    int32_t scheme = -7;
    char* host = nullptr;
    char* path = nullptr;
    uint32_t port = 0;
    // On failure the host and path outputs must stay null, so a caller has nothing to free.
    EXPECT_EQ(ParseLocation(c.location, &scheme, &host, &port, &path), c.result) << c.location;
    if (c.result == kHttpOk) {
      EXPECT_EQ(scheme, c.scheme) << c.location;
      EXPECT_EQ(Text(host), c.host) << c.location;
      EXPECT_EQ(port, c.port) << c.location;
      EXPECT_EQ(Text(path), c.path) << c.location;
    } else {
      EXPECT_EQ(host, nullptr);
      EXPECT_EQ(path, nullptr);
    }
  }
}

}  // namespace

namespace {

// Serves one request with `head`, then pushes `unit` over and over (up to
// `limit` times) until the client hangs up; *sent counts the units that went.
test::PeerScript PushEndlessly(std::string head, std::string unit, size_t limit,
                               std::atomic<size_t>* sent) {
  // Nothing is pushed if the request never arrives or the head cannot be sent. Units are sent in
  // blocks of 256, and counting stops at the first failed send, so *sent shows how far the server
  // got before the client hung up. At most limit units go out, rounded down to whole blocks. The
  // counter is atomic because the peer's thread writes it.
  return [head, unit, limit, sent](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    if (!head.empty() && !c.Send(head)) return;
    std::string block;
    for (int i = 0; i < 256; ++i) block += unit;
    for (size_t i = 0; i < limit / 256 && c.Send(block); ++i) *sent += 256;
  };
}

// One GET of "/" on a new connection to a peer running `script`; the peer
// is stopped before this returns, so whatever it counts is final.
void ExchangeWithPeer(test::PeerScript script, Exchange* exchange) {
  HttpTestPeer peer;
  peer.Script(std::move(script));
  CTransport transport;
  // An ASSERT failure returns from this function early, before the exchange.
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
  Head get("GET", "/", "h");
  RunExchange(transport, get, exchange);
  // Every failure closes the connection; nothing more is read from it.
  if (exchange->result != kHttpOk || exchange->bodyResult != kHttpEndOfBody) {
    EXPECT_FALSE(transport.IsConnected());
  }
  peer.Stop();
}

TEST(HttpBoundsTest, InterimHeadsAreFewAndShareTheBudgetOfTheResponse) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  auto interimWith = [](int lines) {
    std::string text = "HTTP/1.1 100 Continue\r\n";
    for (int i = 0; i < lines; ++i) text += "X-I" + std::to_string(i) + ": v\r\n";
    return text + "\r\n";
  };
  auto finalWith = [](int lines) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < lines; ++i) text += "X-F" + std::to_string(i) + ": v\r\n";
    return text + "Content-Length: 2\r\n\r\nok";
  };
  struct Case {
    const char* what;
    std::string bytes;
    int32_t result;
  };
  std::string eight;
  // The string holds exactly the allowed number of interim heads; one more must be refused.
  for (uint32_t i = 0; i < kHttpMaxInterimHeads; ++i) eight += interim;
  const Case cases[] = {
      {"eight interim heads, then the answer", eight + finalWith(0), kHttpOk},
      {"nine interim heads", eight + interim + finalWith(0), kHttpMalformed},
      // 190 header lines alone would pass; with the interim heads' lines the
      // response holds more than one head may.
      {"the header lines of interim and final heads add up",
       interimWith(10) + interimWith(10) + finalWith(190), kHttpMalformed},
      {"the final head alone within its bounds", interimWith(2) + finalWith(190), kHttpOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange exchange;
    ExchangeWithPeer(test::AnswerOnce(c.bytes), &exchange);
    EXPECT_EQ(exchange.result, c.result);
    if (c.result == kHttpOk) {
      EXPECT_EQ(exchange.body, "ok");
    }
  }

  // A server that never stops sending interim heads: the client gives up
  // after the cap, closes, and the server's pushing ends there.
  const size_t limit = size_t{4} << 20;
  std::atomic<size_t> sent{0};
  HttpTestPeer endless;
  endless.Script(PushEndlessly("", interim, limit, &sent));
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", endless.port(), 0, kTimeout), kHttpOk);
  Head get("GET", "/", "h");
  HttpResponseHead head;
  EXPECT_EQ(SendRequest(&transport, &get, nullptr, 0, &head), kHttpMalformed);
  // The head that goes past the cap is counted before the refusal, so the counter ends at the cap
  // plus one.
  EXPECT_EQ(head.interimHeads, kHttpMaxInterimHeads + 1);
  EXPECT_FALSE(transport.IsConnected());
  endless.Stop();
  EXPECT_LT(sent.load(), limit);
}

TEST(HttpBoundsTest, TrailerLinesAreBoundedLikeHeaderLines) {
  auto trailers = [](int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back("X-T" + std::to_string(i) + ": v");
    return lines;
  };
  const std::string head = HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false);
  struct Case {
    const char* what;
    std::string bytes;
    int32_t bodyResult;
  };
  const Case cases[] = {
      {"200 trailer lines", head + test::ChunkedBody({"body"}, trailers(200)), kHttpEndOfBody},
      {"201 trailer lines", head + test::ChunkedBody({"body"}, trailers(201)), kHttpMalformed},
      {"trailers past 64 KiB",
       head + test::ChunkedBody({"body"}, {"X-A: " + std::string(16000, 'a'),
                                           "X-B: " + std::string(16000, 'b'),
                                           "X-C: " + std::string(16000, 'c'),
                                           "X-D: " + std::string(16000, 'd'),
                                           "X-E: " + std::string(16000, 'e')}),
       kHttpMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange exchange;
    ExchangeWithPeer(test::AnswerOnce(c.bytes), &exchange);
    EXPECT_EQ(exchange.result, kHttpOk);
    EXPECT_EQ(exchange.bodyResult, c.bodyResult);
    EXPECT_EQ(exchange.body, "body");
  }

  // Endless trailer lines end at the cap, and with them the server's pushing.
  const size_t limit = size_t{4} << 20;
  std::atomic<size_t> sent{0};
  Exchange exchange;
  // The body and the zero chunk go out first; then "X-T: v" lines follow without end, which only
  // the trailer cap stops.
  ExchangeWithPeer(PushEndlessly(head + "4\r\nbody\r\n0\r\n", "X-T: v\r\n", limit, &sent),
                   &exchange);
  EXPECT_EQ(exchange.bodyResult, kHttpMalformed);
  EXPECT_LT(sent.load(), limit);
}

TEST(HttpBoundsTest, ErrorBodiesAreReadAwayUpToABoundAndPastItTheConnectionCloses) {
  const size_t bound = kHttpMaxErrorBodyDrain;
  // Splits a page into two chunks, so the bound is tested across a chunk edge.
  const auto chunked = [](const std::string& body) {
    return HttpAnswer(500, {{"Transfer-Encoding", "chunked"}}, "", false) +
           test::ChunkedBody({body.substr(0, body.size() / 2), body.substr(body.size() / 2)});
  };
  struct Case {
    const char* what;
    std::string answer;
    bool kept;  // read to its end, the connection serves the next answer
  };
  // A page no longer than the bound is read away and the connection serves "next"; one byte more
  // closes it, whether the length is given or chunked. A redirect's page gets no more room than an
  // error page.
  const Case cases[] = {
      {"a short page", HttpAnswer(404, {}, "not here"), true},
      {"a page of the bound", HttpAnswer(500, {}, std::string(bound, 'e')), true},
      {"a chunked page of the bound", chunked(std::string(bound, 'e')), true},
      {"a page one byte past the bound", HttpAnswer(500, {}, std::string(bound + 1, 'e')), false},
      {"a chunked page one byte past the bound", chunked(std::string(bound + 1, 'e')), false},
      {"a redirect's long page", HttpAnswer(302, {{"Location", "/b"}}, std::string(4 * bound, 'r')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    peer.Script(test::AnswerInTurn({c.answer, HttpAnswer(200, {}, "next")}, true));
    CTransport transport;
    ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), 0, kTimeout), kHttpOk);
    Head get("GET", "/", "h");
    HttpResponseHead head;
    EXPECT_NE(SendRequest(&transport, &get, nullptr, 0, &head), kHttpOk);
    // DrainErrorBody returns kHttpOk even when it gives up and closes; only IsConnected tells the
    // two outcomes apart.
    EXPECT_EQ(DrainErrorBody(&transport, &head), kHttpOk);
    EXPECT_EQ(transport.IsConnected(), c.kept);
    if (!c.kept) continue;
    Exchange next;
    RunExchange(transport, get, &next);
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(peer.ConnectionCount(), 1u);
  }

  // Endless pages, announced and chunked: the drain stops at the bound and
  // the server's pushing ends with the connection. A plain drain of a
  // success body still reads it whole.
  const std::string chunk = "100\r\n" + std::string(256, 'e') + "\r\n";
  struct Endless {
    const char* what;
    std::string head;
    std::string unit;
    size_t limit;  // units pushed at most: 64 MiB of page
  };
  const Endless endlessCases[] = {
      {"announced", HttpAnswer(404, {{"Content-Length", "1099511627776"}}, "", false), "e", size_t{64} << 20},
      {"chunked", HttpAnswer(404, {{"Transfer-Encoding", "chunked"}}, "", false), chunk, size_t{256} << 10},
      {"until the close", HttpAnswer(500, {{"Connection", "close"}}, "", false), "e", size_t{64} << 20},
  };
  for (const Endless& c : endlessCases) {
    SCOPED_TRACE(c.what);
    std::atomic<size_t> sent{0};
    HttpTestPeer endless;
    endless.Script(PushEndlessly(c.head, c.unit, c.limit, &sent));
    CTransport transport;
    ASSERT_EQ(transport.Connect("127.0.0.1", endless.port(), 0, kTimeout), kHttpOk);
    Head get("GET", "/", "h");
    HttpResponseHead response;
    EXPECT_NE(SendRequest(&transport, &get, nullptr, 0, &response), kHttpOk);
    EXPECT_EQ(DrainErrorBody(&transport, &response), kHttpOk);
    EXPECT_FALSE(transport.IsConnected());
    endless.Stop();
    // Less than a quarter of the pushable page was sent, so the client closed long before the
    // server would have stopped.
    EXPECT_LT(sent.load(), c.limit / 4);
  }
  HttpTestPeer whole;
  // Four times the bound in a 200 answer: DrainBody, unlike DrainErrorBody, reads it all and keeps
  // the connection.
  whole.Script(test::AnswerInTurn({HttpAnswer(200, {}, std::string(4 * bound, 'w')), HttpAnswer(200, {}, "next")}, true));
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", whole.port(), 0, kTimeout), kHttpOk);
  Head get("GET", "/", "h");
  HttpResponseHead response;
  EXPECT_EQ(SendRequest(&transport, &get, nullptr, 0, &response), kHttpOk);
  EXPECT_EQ(DrainBody(&transport, &response), kHttpOk);
  EXPECT_TRUE(transport.IsConnected());
}

TEST(HttpBodyTest, ABodyBelowTheLowSpeedRuleTimesOut) {
  // The rule asks for 1024 bytes per window; it applies only inside this scope.
  const test::ScopedLowSpeedRule rule(1024, 400);
  // A byte every 50 ms: every single wait succeeds, yet no window of the
  // rule brings 1 KiB. Without the rule this body would take 20 s.
  std::atomic<size_t> dripped{0};
  HttpTestPeer slow;
  slow.Script([&dripped](PeerConnection& c) {
    if (c.ReadRequest().empty() || !c.Send(HttpAnswer(200, {}, "", false))) return;
    // 400 bytes at 50 ms each would take the 20 s the comment above names; fewer than 100 dripped
    // bytes show the client closed within about 5 s.
    for (int i = 0; i < 400 && c.Send("d"); ++i) {
      ++dripped;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", slow.port(), 0, kTimeout), kHttpOk);
  Head get("GET", "/", "h");
  Exchange exchange;
  RunExchange(transport, get, &exchange);
  EXPECT_EQ(exchange.result, kHttpOk);
  EXPECT_EQ(exchange.bodyResult, kHttpTimedOut);
  // The timeout closes the connection, like every other body failure.
  EXPECT_FALSE(transport.IsConnected());
  slow.Stop();
  EXPECT_LT(dripped.load(), 100u);

  // A body that is slow but keeps above the rule arrives whole, and a kept
  // connection that idled past a window serves the next answer: the rule
  // belongs to one body.
  const std::string piece(2048, 'p');
  HttpTestPeer steady;
  steady.Script([piece](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    if (!c.Send(HttpAnswer(200, {{"Content-Length", std::to_string(8 * piece.size())}}, "", false)))
      return;
    for (int i = 0; i < 8 && c.Send(piece); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (c.ReadRequest().empty()) return;
    c.Send(HttpAnswer(200, {}, "again"));
    c.ReadSome(2000);
  });
  CTransport kept;
  ASSERT_EQ(kept.Connect("127.0.0.1", steady.port(), 0, kTimeout), kHttpOk);
  Exchange first;
  RunExchange(kept, get, &first);
  EXPECT_EQ(first.bodyResult, kHttpEndOfBody);
  EXPECT_EQ(first.body.size(), 8 * piece.size());
  // The idle time is longer than the rule's windows; the second answer must still be read, so the
  // rule measures one body and is not carried over between answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Exchange second;
  RunExchange(kept, get, &second);
  EXPECT_EQ(second.result, kHttpOk);
  EXPECT_EQ(second.body, "again");
}

}  // namespace
