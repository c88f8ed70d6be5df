// Tests of the standalone folder server over a generated update tree: validators, 304s, faults, log, Basic, HTTPS.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peers/http_test_server_process.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/pki/test_pki.h"
#include "tests/support/update_kit/update_tree.h"
#include "tests/support/update_kit_tests/http_get.h"

namespace {

using kittest::HttpGet;
using kittest::HttpReply;

// A generated update tree in a private folder.
class TreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = kit::StandardTree({});
    kit::WriteUpdateTree(kit::KitKeys::Shared(), &tree_, root());
  }
  std::string root() const { return folder_ / "tree"; }
  std::string File(const std::string& relative) const { return test::ReadFile(root() + "/" + relative); }
  std::vector<std::string> LogLines() const {
    std::ifstream in(folder_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir folder_;
  kit::UpdateTree tree_;
};

TEST_F(TreeFixture, ServesFilesWithStrongValidatorsAndAnswers304) {
  test::HttpTestServerProcess server(HTTP_TEST_SERVER_PATH, {"--root", root(), "--log", folder_ / "requests.log"});
  ASSERT_NE(server.port(), 0);

  const HttpReply list = HttpGet(server.port(), "/update.ver");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, File("update.ver"));
  const std::string etag = list.Header("ETag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');  // strong: quoted, no W/ prefix
  EXPECT_EQ(etag.back(), '"');
  const std::string lastModified = list.Header("Last-Modified");
  EXPECT_NE(lastModified.find(" GMT"), std::string::npos);

  const HttpReply kup = HttpGet(server.port(), "/" + tree_.main.entries[0].file);
  EXPECT_EQ(kup.status, 200);
  EXPECT_EQ(kup.body, File(tree_.main.entries[0].file));
  EXPECT_NE(kup.Header("ETag"), etag);

  const HttpReply sameTag = HttpGet(server.port(), "/update.ver", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(sameTag.status, 304);
  EXPECT_EQ(sameTag.body, "");
  EXPECT_EQ(sameTag.Header("Content-Length"), "");
  EXPECT_EQ(sameTag.Header("ETag"), etag);
  EXPECT_EQ(HttpGet(server.port(), "/update.ver", "If-None-Match: \"other\"\r\n").status, 200);

  const HttpReply notModified =
      HttpGet(server.port(), "/update.ver", "If-Modified-Since: " + lastModified + "\r\n");
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(HttpGet(server.port(), "/update.ver", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n").status,
            200);
  // A tag that does not match wins over a date that would.
  EXPECT_EQ(HttpGet(server.port(), "/update.ver",
                    "If-None-Match: \"other\"\r\nIf-Modified-Since: " + lastModified + "\r\n")
                .status,
            200);

  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "GET /update.ver 200", "GET /" + tree_.main.entries[0].file + " 200",
                            "GET /update.ver 304", "GET /update.ver 200", "GET /update.ver 304",
                            "GET /update.ver 200", "GET /update.ver 200"}));
}

TEST_F(TreeFixture, ControlFileFaultsAndTheRequestLog) {
  const std::string control = folder_ / "control";
  const std::string cutKup = "/" + tree_.main.entries[1].file;
  const std::string stallKup = "/" + tree_.main.entries[2].file;
  test::WriteFile(control,
                  "# faults by path\n"
                  "/update.ver.signed 404\n"
                  "/" + tree_.main.entries[0].file + " 410\n"
                  "/update.ver 503 7\n"
                  "/dll/update.ver 503\n" +
                      cutKup + " cut 100\n" + stallKup + " stall\n");
  test::HttpTestServerProcess server(HTTP_TEST_SERVER_PATH, {"--root", root(), "--control", control, "--log", folder_ / "requests.log"});
  ASSERT_NE(server.port(), 0);

  EXPECT_EQ(HttpGet(server.port(), "/update.ver.signed").status, 404);
  EXPECT_EQ(HttpGet(server.port(), "/" + tree_.main.entries[0].file).status, 410);
  const HttpReply unavailable = HttpGet(server.port(), "/update.ver");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.Header("Retry-After"), "7");
  EXPECT_EQ(HttpGet(server.port(), "/dll/update.ver").Header("Retry-After"), "1");

  // The head promises the whole file; 100 bytes come, then the connection ends.
  const std::string whole = File(cutKup.substr(1));
  ASSERT_GT(whole.size(), 100u);
  const HttpReply cut = HttpGet(server.port(), cutKup);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.Header("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(cut.body, whole.substr(0, 100));

  // The head comes, the body does not.
  const HttpReply stalled = HttpGet(server.port(), stallKup, "", nullptr, 300);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body, "");

  // The control file is read again for every request.
  test::WriteFile(control, "");
  const HttpReply healed = HttpGet(server.port(), "/update.ver");
  EXPECT_EQ(healed.status, 200);
  EXPECT_EQ(healed.body, File("update.ver"));

  EXPECT_EQ(LogLines(), (std::vector<std::string>{"GET /update.ver.signed 404",
                                                  "GET /" + tree_.main.entries[0].file + " 410",
                                                  "GET /update.ver 503", "GET /dll/update.ver 503",
                                                  "GET " + cutKup + " 200 cut", "GET " + stallKup + " 200 stall",
                                                  "GET /update.ver 200"}));
}

TEST_F(TreeFixture, BasicCredentialsAreRequiredWhenSet) {
  test::HttpTestServerProcess server(HTTP_TEST_SERVER_PATH, {"--root", root(), "--basic", "mirror:s3cret"});
  ASSERT_NE(server.port(), 0);
  const HttpReply none = HttpGet(server.port(), "/update.ver");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate").compare(0, 6, "Basic "), 0);
  // "mirror:wrong" and "mirror:s3cret" in base64.
  EXPECT_EQ(HttpGet(server.port(), "/update.ver", "Authorization: Basic bWlycm9yOndyb25n\r\n").status, 401);
  const HttpReply good = HttpGet(server.port(), "/update.ver", "Authorization: Basic bWlycm9yOnMzY3JldA==\r\n");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, File("update.ver"));
}

TEST_F(TreeFixture, HttpsWorksWithTheTestCa) {
  const test::TestPki& pki = test::TestPki::Get();
  const std::string certFile = folder_ / "server.pem";
  const std::string keyFile = folder_ / "server.key";
  test::WriteFile(certFile, pki.server.Pem());
  FILE* key = std::fopen(keyFile.c_str(), "wb");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(key, pki.server.key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(key);

  test::HttpTestServerProcess server(HTTP_TEST_SERVER_PATH, {"--root", root(), "--cert", certFile, "--key", keyFile});
  ASSERT_NE(server.port(), 0);
  SSL_CTX* trusting = kittest::TestCaClientContext();
  const HttpReply signedList = HttpGet(server.port(), "/update.ver.signed", "", trusting);
  EXPECT_TRUE(signedList.connected);
  EXPECT_EQ(signedList.status, 200);
  EXPECT_EQ(signedList.body, File("update.ver.signed"));
  SSL_CTX_free(trusting);

  // A client that trusts nothing does not get through: the check is real.
  SSL_CTX* untrusting = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(untrusting, SSL_VERIFY_PEER, nullptr);
  EXPECT_FALSE(HttpGet(server.port(), "/update.ver", "", untrusting).connected);
  SSL_CTX_free(untrusting);
}

}  // namespace
