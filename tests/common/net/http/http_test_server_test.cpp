// Tests of the standalone folder server that whole-program tests start: files, ETag, ranges, refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/net/http/http_message.h"
#include "common/net/http/http_transport.h"
#include "tests/support/peers/http_test_server_process.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using namespace Orm::Common::Library;

// Result stays -1 until SendRequest has run. Status and entity tag are copied from the response
// head whatever that result was.
struct Answer {
  int32_t result = -1;
  int32_t status = 0;
  std::string etag;
  std::string body;
};

Answer Get(CTransport& transport, const char* path, const char* extra) {
  HttpRequestHead head;
  EXPECT_TRUE(SetHeadText(&head.method, "GET"));
  EXPECT_TRUE(SetHeadText(&head.path, path));
  EXPECT_TRUE(SetHeadText(&head.hostHeader, "127.0.0.1"));
  EXPECT_TRUE(SetHeadText(&head.extraHeaders, extra));
  HttpResponseHead response;
  Answer answer;
  answer.result = SendRequest(&transport, &head, nullptr, 0, &response);
  FreeRequestHead(&head);
  answer.status = response.statusCode;
  answer.etag = response.entityTag.Text();
  // The body is read only once the response head was fully parsed; otherwise the body stays empty.
  if (response.headComplete != 0) {
    char buffer[4096];
    uint64_t count = 0;
    EXPECT_EQ(ReadWholeBody(&transport, &response, buffer, sizeof(buffer), &count), kHttpOk);
    answer.body.assign(buffer, count);
  }
  return answer;
}

TEST(HttpTestServerTest, ServesAFolderWithValidatorsAndRanges) {
  test::TempDir root;
  test::WriteFile(root / "file.txt", "0123456789");
  test::HttpTestServerProcess server(HTTP_TEST_SERVER_PATH, {"--root", root.path()});
  ASSERT_NE(server.port(), 0);
  CTransport transport;
  ASSERT_EQ(transport.Connect("127.0.0.1", server.port(), 0, 5), kHttpOk);

  Answer whole = Get(transport, "/file.txt", nullptr);
  EXPECT_EQ(whole.result, kHttpOk);
  EXPECT_EQ(whole.body, "0123456789");
  // The tag from the first answer is sent back in If-None-Match, so the server must see it as
  // current and answer 304 without a body.
  ASSERT_FALSE(whole.etag.empty());

  std::string match = "If-None-Match: " + whole.etag + "\r\n";
  EXPECT_EQ(Get(transport, "/file.txt", match.c_str()).status, 304);
  // A byte range is inclusive, so bytes 2 to 4 of "0123456789" are the three characters "234".
  Answer part = Get(transport, "/file.txt", "Range: bytes=2-4\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  // A suffix range counts from the end: the last 3 of 10 bytes are offsets 7 to 9, giving "789".
  EXPECT_EQ(Get(transport, "/file.txt", "Range: bytes=-3\r\n").body, "789");
  // A start of 20 lies past the 10-byte file, so no byte can be served and the answer is 416.
  EXPECT_EQ(Get(transport, "/file.txt", "Range: bytes=20-\r\n").status, 416);
  EXPECT_EQ(Get(transport, "/missing", nullptr).status, 404);
  // A path that climbs above the served root is refused as a bad request, not looked up.
  EXPECT_EQ(Get(transport, "/../etc/passwd", nullptr).status, 400);
  // Every answer came on the one kept-alive connection.
  EXPECT_TRUE(transport.IsConnected());
}

}  // namespace
