// The download client against a scripted local peer: schemes, headers, retries, not-modified, resumption, proxies and certificates.
#include "skerry/net/get_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <boost/filesystem.hpp>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/net/http/http_message.h"
#include "common/net/tls/ssl_stream.h"
#include "skerry/net/connection_shelf.h"
#include "skerry/net/get_file_common.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/peers/http_test_proxy.h"
#include "tests/support/peers/scoped_http_limits.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/pki/test_pki.h"

namespace {

namespace fs = boost::filesystem;
using Orm::Common::Library::GetFile::CConnectionShelf;
using Orm::Common::Library::GetFile::CGetFile;
using Orm::Common::Library::GetFile::CGetFileCommon;
using Orm::Common::Library::GetFile::RequestBody;
using Orm::Common::Library::GetFile::ResponseHeaders;
using Orm::Common::Library::GetFile::Platform::Unix::CGetFileUnix;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::PeerConnection;
using test::TestPki;

// Keeps every record the downloader logs.
class RecordingLogger : public Products::Common::Orm::TraceLog::ILogger {
 public:
  void Log(const std::string& message, int32_t level, const std::string& source) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::to_string(level) + " " + source + " " + message);
  }
  void Write(const std::string& message, int32_t level, const std::string& source, bool) override {
    Log(message, level, source);
  }
  int32_t GetLevel() override { return 0; }
  void Flush() override {}
  std::map<std::string, std::string> GetContext() override { return {}; }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : Lines())
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// A body of `n` bytes that shows where each byte belongs.
std::string Body(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i) body += static_cast<char>('a' + i % 26);
  return body;
}

// Reads a request, sends the head and the first `sent` bytes of `body`
// (announcing all of it), then closes the connection in an orderly way.
test::PeerScript CutAfter(const std::string& body, size_t sent) {
  return [body, sent](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(HttpAnswer(200, {{"Content-Length", std::to_string(body.size())}}, "", false) +
           body.substr(0, sent));
    c.Close();
  };
}

class GetFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", TestPki::Get().CaFile().c_str(), 1);
    setenv("SSL_CERT_DIR", TestPki::Get().EmptyFolder().c_str(), 1);
  }
  void SetUp() override { SslGlobalInitAcquire(0); }
  void TearDown() override { SslGlobalInitRelease(0); }

  // A downloader whose retry pauses are recorded instead of slept.
  std::unique_ptr<CGetFileUnix> Make(int32_t flags = 6) {
    auto getFile = std::make_unique<CGetFileUnix>(flags, logger_);
    getFile->SetSleepFunction([this](int64_t ms) { pauses_.push_back(ms); });
    return getFile;
  }

  static std::string Url(const HttpTestPeer& peer, const std::string& path, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + path;
  }

  std::string Destination() const { return dir_ / "dest.bin"; }

  test::TempDir dir_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::vector<int64_t> pauses_;
};

// ---- Schemes and local files ------------------------------------------------

TEST_F(GetFileTest, SchemesAreRecognisedCaseSensitively) {
  CGetFile getFile(6, nullptr);
  ResponseHeaders headers;
  std::ostringstream stream;
  EXPECT_EQ(ErrorOf([&] { getFile.SetUrl("HTTP://host/x", Destination()); }),
            "GetFile: Unknown url scheme in 'HTTP://host/x'");
  // The URL stays, and a download names it.
  EXPECT_EQ(ErrorOf([&] { getFile.Download(headers); }),
            "GetFile: Unsupported or unknown url scheme in 'HTTP://host/x'");
  // The user-info of a URL never reaches an error text.
  EXPECT_EQ(ErrorOf([&] { getFile.SetUrl("ftp://user:secret@host/x", ""); }),
            "GetFile: Unknown url scheme in 'ftp://***@host/x'");

  getFile.SetUrl("smb://server/share/x", Destination());
  EXPECT_EQ(ErrorOf([&] { getFile.Download(headers); }),
            "GetFile: Downloading file using 'smb://' scheme is not supported on this platform");
  EXPECT_EQ(ErrorOf([&] { getFile.DownloadToStream(stream, headers); }),
            "GetFile: Unsupported or unknown url scheme in 'smb://server/share/x'");

  getFile.SetUrl("http://127.0.0.1:9/x", "");
  EXPECT_EQ(ErrorOf([&] { getFile.Download(headers); }), "GetFile: Destination path is not set");
  EXPECT_TRUE(stream.str().empty());
}

TEST_F(GetFileTest, LocalFilesAreCopiedOverTheDestination) {
  CGetFile getFile(6, nullptr);
  ResponseHeaders headers;
  getFile.SetUrl("file:///missing", Destination());
  EXPECT_EQ(ErrorOf([&] { getFile.Download(headers); }),
            "GetFile: Source path 'file:///missing' does not exist");

  const std::string source = dir_ / "source.dat";
  WriteFile(source, "new content");
  WriteFile(Destination(), "old content that is longer");
  getFile.SetUrl("file://" + source, Destination());
  EXPECT_TRUE(getFile.Download(headers));
  EXPECT_EQ(ReadFile(Destination()), "new content");

  std::ostringstream stream;
  EXPECT_EQ(ErrorOf([&] { getFile.DownloadToStream(stream, headers); }),
            "GetFile: Unsupported or unknown url scheme in 'file://" + source + "'");
}

// ---- Requests ---------------------------------------------------------------

TEST_F(GetFileTest, UrlsThatDoNotNameATargetAreRefusedBeforeAnyRequest) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      // The port would wrap onto 4464.
      {"http://127.0.0.1:70000/x", "GetFile: Error parsing location from url "
                                   "'http://127.0.0.1:70000/x': Port 70000 is out of range"},
      {"http://127.0.0.1:99999999999/x", "GetFile: Error parsing location from url "
                                         "'http://127.0.0.1:99999999999/x': stoi"},
  };
  for (const auto& c : cases) {
    auto getFile = Make();
    getFile->SetUrl(c.url, "");
    std::ostringstream stream;
    ResponseHeaders headers;
    EXPECT_EQ(ErrorOf([&] { getFile->DownloadToStream(stream, headers); }), c.error);
    // A URL error does not get better by asking again, but it is asked the
    // same three times as any other failure; nothing was sent.
    EXPECT_EQ(pauses_.size(), 2u);
    pauses_.clear();
  }
}

TEST_F(GetFileTest, RequestCarriesTheConfiguredHeaderLines) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "ok")));
  auto getFile = Make();
  getFile->SetUrl(Url(peer, "/a/b?q=1#frag"), "");
  getFile->SetExtraHeaders("If-None-Match: \"e1\"\r\n");
  getFile->SetAuthToken("");
  getFile->SetSpreadControl(true);
  getFile->SetUserAgentHeader("User-Agent: caller line\r\n");
  std::ostringstream stream;
  ResponseHeaders headers;
  ASSERT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(stream.str(), "ok");
  ASSERT_EQ(peer.Requests().size(), 1u);
  const std::string request = peer.Requests()[0];
  // The query and fragment are not sent: only the path is.
  EXPECT_EQ(request.rfind("GET /a/b HTTP/1.1\r\n", 0), 0u) << request;
  const std::string block =
      "User-Agent: caller line\r\nIf-None-Match: \"e1\"\r\nx-auth-token: \r\n"
      "Vorn-Spread-Control: yes; domain=production\r\n";
  EXPECT_NE(request.find(block), std::string::npos) << request;
}

TEST_F(GetFileTest, EmptyPortTextMeansTheSchemesPort) {
  // Port 80 itself, when this machine lets the test have it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    GTEST_SKIP() << "port 80 is not available here";
  }
  std::string request;
  std::thread server([&] {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) return;  // the client went elsewhere
    const int client = accept(fd, nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string answer = HttpAnswer(200, {}, "eighty");
    (void)send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(client);
  });
  auto getFile = Make();
  getFile->SetUrl("http://127.0.0.1:/eighty", "");
  std::ostringstream stream;
  ResponseHeaders headers;
  const std::string error = ErrorOf([&] { getFile->DownloadToStream(stream, headers); });
  server.join();
  close(fd);
  EXPECT_EQ(error, "<no error>");
  EXPECT_EQ(stream.str(), "eighty");
  EXPECT_EQ(request.rfind("GET /eighty HTTP/1.1\r\n", 0), 0u) << request;
}

TEST_F(GetFileTest, PostSendsTheBodyWithItsType) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "done")));
  auto getFile = Make();
  getFile->SetUrl(Url(peer, "/post"), "");
  getFile->EnablePost();
  std::ostringstream stream;
  ResponseHeaders headers;
  ASSERT_TRUE(getFile->DownloadToStream(stream, headers, RequestBody{"{\"a\":1}", "application/x-test"}));
  ASSERT_TRUE(getFile->DownloadToStream(stream, headers));
  getFile->DisablePost();
  ASSERT_TRUE(getFile->DownloadToStream(stream, headers));
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].rfind("POST /post HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Content-Type: application/x-test\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].substr(requests[0].size() - 7), "{\"a\":1}");
  // Without a body: the JSON type and an empty body.
  EXPECT_EQ(requests[1].rfind("POST /post HTTP/1.1\r\n", 0), 0u) << requests[1];
  EXPECT_NE(requests[1].find("Content-Type: application/json\r\n"), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("Content-Length: 0\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[2].rfind("GET /post HTTP/1.1\r\n", 0), 0u) << requests[2];
}

TEST_F(GetFileTest, UserAgentLinesForDirectAndProxiedRequests) {
  EXPECT_EQ(CGetFileCommon::BuildUserAgentLine("", "1", "id", "en", 0), "User-Agent: orm\r\n");
  EXPECT_EQ(CGetFileCommon::BuildUserAgentLine("", "1", "id", "en", 1), "User-Agent: orm\r\n");

  setenv("BRYG_VA_ENVIRONMENT", "", 1);
  const std::string direct = CGetFileCommon::BuildUserAgentLine("Skerry", "1.2.202.0", "", "en", 0);
  const std::string proxied = CGetFileCommon::BuildUserAgentLine("Skerry", "1.2.202.0", "pl", "en", 1);
  unsetenv("BRYG_VA_ENVIRONMENT");
  EXPECT_EQ(direct.rfind("User-Agent: Skerry (", 0), 0u) << direct;
  EXPECT_NE(direct.find("; BPC 1.2.202.0; "), std::string::npos) << direct;
  EXPECT_NE(direct.find("; VA 1; APP orm; HWF: "), std::string::npos) << direct;
  EXPECT_NE(direct.find("; PLOC en; PCODE 901.0.0; PX 0)\r\n"), std::string::npos) << direct;
  EXPECT_EQ(direct.find("Mirror"), std::string::npos);
  EXPECT_NE(proxied.find("; PLOC en; PCODE 901.0.0; PLID pl; PX 1)\r\n"), std::string::npos) << proxied;

  // The direct line goes on a direct request.
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "ok")));
  auto getFile = Make();
  getFile->SetUrl(Url(peer, "/ua"), "");
  setenv("BRYG_VA_ENVIRONMENT", "", 1);
  getFile->SetUserAgent("Skerry", "1.2.202.0", "", "en");
  unsetenv("BRYG_VA_ENVIRONMENT");
  std::ostringstream stream;
  ResponseHeaders headers;
  ASSERT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_NE(peer.Requests()[0].find("\r\n" + direct), std::string::npos) << peer.Requests()[0];
}

// ---- Failures, retries and not-modified ------------------------------------

TEST_F(GetFileTest, NotFoundIsAskedThreeTimesWithGrowingPauses) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerInTurn({HttpAnswer(404, {}, "gone")}));
  WriteFile(Destination(), "previous good file");
  auto getFile = Make();
  const std::string url = Url(peer, "/missing.dat");
  getFile->SetUrl(url, Destination());
  ResponseHeaders headers;
  EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }),
            "GetFile: Object '" + url + "' not found [error code: 20011]");
  EXPECT_EQ(peer.Requests().size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<int64_t>{0, 1000}));
  EXPECT_EQ(logger_->Count("3 CGetFileCommon Http request failed for " + url), 2u);
  EXPECT_EQ(logger_->Count("4 CGetFileCommon Http request failed for " + url), 1u);
  for (const std::string& line : logger_->Lines())
    EXPECT_NE(line.find(" [operation_id=" + std::to_string(getFile->OperationId()) + "]\n"),
              std::string::npos)
        << line;
  EXPECT_EQ(ReadFile(Destination()), "previous good file");
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"dest.bin"});
}

TEST_F(GetFileTest, NotModifiedLeavesDestinationAndStreamAlone) {
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    HttpTestPeer::Options options;
    if (std::string(scheme) == "https") options.tlsLeaf = &TestPki::Get().server;
    HttpTestPeer server(options);
    server.SetDefault(test::AnswerOnce(HttpAnswer(304, {{"ETag", "\"v2\""}}, "", false)));
    WriteFile(Destination(), "cached copy");
    auto getFile = Make();
    getFile->SetUrl(Url(server, "/list", scheme), Destination());
    ResponseHeaders headers;
    EXPECT_FALSE(getFile->Download(headers));
    EXPECT_EQ(ReadFile(Destination()), "cached copy");
    EXPECT_EQ(headers, (ResponseHeaders{{"ETag", "\"v2\""}}));
    // A key already there keeps its value.
    ResponseHeaders known{{"ETag", "\"mine\""}};
    std::ostringstream stream;
    EXPECT_FALSE(getFile->DownloadToStream(stream, known));
    EXPECT_EQ(stream.str(), "");
    EXPECT_EQ(known.at("ETag"), "\"mine\"");
    EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"dest.bin"});
  }
}

TEST_F(GetFileTest, CompleteDownloadReplacesTheDestinationAndReportsProgress) {
  HttpTestPeer peer;
  const std::string body = Body(10000);
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {{"ETag", "\"e\""}}, body)));
  WriteFile(Destination(), "old");
  auto getFile = Make();
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  getFile->SetProgressCallback([&](uint64_t r, uint64_t e) { progress.emplace_back(r, e); });
  getFile->SetUrl(Url(peer, "/file"), Destination());
  ResponseHeaders headers;
  EXPECT_TRUE(getFile->Download(headers));
  EXPECT_EQ(ReadFile(Destination()), body);
  EXPECT_EQ(headers.at("ETag"), "\"e\"");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t{10000}, uint64_t{10000}));
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"dest.bin"});
}

TEST_F(GetFileTest, CutBodyIsResumedWithARangeRequest) {
  HttpTestPeer peer;
  const std::string body = Body(5000);
  peer.Script(CutAfter(body, 1800));
  peer.Script([&](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(HttpAnswer(206, {{"Content-Range", "bytes 1800-4999/5000"}}, body.substr(1800)));
  });
  WriteFile(Destination(), "previous");
  auto getFile = Make();
  getFile->SetUrl(Url(peer, "/big"), Destination());
  ResponseHeaders headers;
  EXPECT_TRUE(getFile->Download(headers));
  EXPECT_EQ(ReadFile(Destination()), body);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Range:"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nRange: bytes=1800-\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(peer.ConnectionCount(), 2u);
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"dest.bin"});
}

TEST_F(GetFileTest, ResumedAnswerThatDoesNotContinueTheFileIsRefused) {
  const std::string body = Body(3000);
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"range ignored", HttpAnswer(200, {}, body)},
      {"range starts elsewhere", HttpAnswer(206, {{"Content-Range", "bytes 0-1999/3000"}}, body.substr(0, 2000))},
      {"no content range", HttpAnswer(206, {}, body.substr(1000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    peer.Script(CutAfter(body, 1000));
    // The refused answers' connections stay open: their unread bodies must
    // not be taken for the next answer.
    peer.SetDefault(test::AnswerInTurn({c.answer, c.answer, c.answer}, true));
    WriteFile(Destination(), "previous good file");
    pauses_.clear();
    auto getFile = Make();
    getFile->SetUrl(Url(peer, "/f"), Destination());
    ResponseHeaders headers;
    const std::string error = ErrorOf([&] { getFile->Download(headers); });
    // Why the body stopped, then why it could not be continued.
    EXPECT_EQ(error.rfind("GetFile: The response body of '" + Url(peer, "/f") +
                              "' is truncated: the connection ended after 1000 of 3000 bytes [error code: "
                              "20019]; resuming it failed: GetFile: Failed to continue with download due to "
                              "content size mismatch (expected=2000, current=",
                          0),
              0u)
        << error;
    EXPECT_EQ(peer.Requests().size(), 4u);  // the first and three follow-ups
    EXPECT_EQ(peer.ConnectionCount(), 4u);
    EXPECT_EQ(pauses_, (std::vector<int64_t>{0, 1000}));
    EXPECT_EQ(ReadFile(Destination()), "previous good file");
    EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"dest.bin"});
  }
}

TEST_F(GetFileTest, StreamKeepsWhatArrivedWhenEveryFollowUpFails) {
  HttpTestPeer peer;
  const std::string body = Body(3000);
  peer.Script(CutAfter(body, 1000));
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, body)));
  auto getFile = Make();
  getFile->SetUrl(Url(peer, "/f"), "");
  std::ostringstream stream;
  ResponseHeaders headers;
  EXPECT_NE(ErrorOf([&] { getFile->DownloadToStream(stream, headers); }).find("size mismatch"),
            std::string::npos);
  // None of the refused answers' bytes were added.
  EXPECT_EQ(stream.str(), body.substr(0, 1000));
}

// Reads a request and sends the head, then the body's bytes one at a time,
// one every 30 ms: below any low-speed rule of a few hundred bytes a window.
test::PeerScript Dripping(const std::string& head, const std::vector<std::string>& pieces) {
  return [head, pieces](PeerConnection& c) {
    if (c.ReadRequest().empty() || !c.Send(head)) return;
    for (const std::string& piece : pieces) {
      if (!c.Send(piece)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
}

TEST_F(GetFileTest, ABodyWithoutLengthThatStopsIsNotResumedAndTheErrorSaysWhy) {
  const test::ScopedLowSpeedRule rule(1024, 300);
  const std::string chunked = HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false);
  const std::string untilClose = HttpAnswer(200, {{"Connection", "close"}}, "", false);
  std::vector<std::string> trailers;
  for (int i = 0; i <= 200; ++i) trailers.push_back("X-T" + std::to_string(i) + ": v");
  const std::vector<std::string> chunkedDrips(200, "1\r\nd\r\n");
  const std::vector<std::string> drips(200, "d");
  struct Case {
    const char* what;
    test::PeerScript script;
    std::string error;  // after "GetFile: ", with <url> for the URL
  };
  const std::vector<Case> cases = {
      {"chunked, too slow", Dripping(chunked, chunkedDrips),
       "Reading the response body of '<url>' timed out: the server sent it too slowly [error code: 20036]"},
      {"until the close, too slow", Dripping(untilClose, drips),
       "Reading the response body of '<url>' timed out: the server sent it too slowly [error code: 20036]"},
      {"a trailer past its bound", test::AnswerOnce(chunked + test::ChunkedBody({"body"}, trailers)),
       "The response body of '<url>' was refused: its trailer has more than 200 lines or 65536 bytes "
       "[error code: 20007]"},
      {"chunked, cut",
       [chunked](PeerConnection& c) {
         if (c.ReadRequest().empty()) return;
         c.Send(chunked + "a\r\n01234");
         c.Close();
       },
       "The response body of '<url>' is truncated: the connection ended after 5 bytes [error code: 20019]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    peer.Script(c.script);
    // What a follow-up would be given: the whole body again.
    peer.SetDefault(test::AnswerOnce(chunked + test::ChunkedBody({"the whole body"})));
    WriteFile(Destination(), "previous good file");
    auto getFile = Make();
    const std::string url = Url(peer, "/unknown-length");
    getFile->SetUrl(url, Destination());
    ResponseHeaders headers;
    std::string expected = "GetFile: " + c.error;
    expected.replace(expected.find("<url>"), 5, url);
    EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }), expected);
    // Asked for once: nothing tells what part of such a body is missing.
    EXPECT_EQ(peer.Requests().size(), 1u);
    EXPECT_TRUE(pauses_.empty());
    ASSERT_FALSE(logger_->Lines().empty());
    const std::string last = logger_->Lines().back();
    EXPECT_EQ(last.rfind("4 CGetFileCommon Failed Downoloading of object " + url, 0), 0u) << last;
    EXPECT_NE(last.find("error: " + expected + " [operation_id="), std::string::npos) << last;
    EXPECT_EQ(ReadFile(Destination()), "previous good file");
    EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"dest.bin"});
    pauses_.clear();
  }
}

TEST_F(GetFileTest, AKnownLengthBodyThatBecomesTooSlowIsResumedOrNamedAsTooSlow) {
  // A window long enough that the steady server below stays above the rule
  // on a loaded machine too.
  const test::ScopedLowSpeedRule rule(1024, 1000);
  const std::string body = Body(6000);
  // 2000 bytes at once, then a byte every 30 ms: the second window of the
  // rule brings too few.
  std::vector<std::string> rest;
  for (size_t i = 2000; i < body.size(); ++i) rest.push_back(body.substr(i, 1));
  const std::string head = HttpAnswer(200, {{"Content-Length", std::to_string(body.size())}}, "", false);
  const test::PeerScript slowing = Dripping(head + body.substr(0, 2000), rest);
  // Answers a Range request with the rest from where it asks.
  const test::PeerScript ranged = [body](PeerConnection& c) {
    const std::string request = c.ReadRequest();
    const size_t at = request.find("Range: bytes=");
    if (at == std::string::npos) return;
    const size_t first = std::stoul(request.substr(at + 13));
    c.Send(HttpAnswer(206, {{"Content-Range", "bytes " + std::to_string(first) + "-5999/6000"}},
                      body.substr(first)));
  };

  HttpTestPeer peer;
  peer.Script(slowing);
  peer.Script(ranged);
  auto getFile = Make();
  getFile->SetUrl(Url(peer, "/slowing"), Destination());
  ResponseHeaders headers;
  EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }), "<no error>");
  EXPECT_EQ(ReadFile(Destination()), body);
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_NE(peer.Requests()[1].find("Range: bytes="), std::string::npos);

  // A server that ignores the Range: the last line names the slow body first.
  HttpTestPeer ignoring;
  ignoring.Script(slowing);
  ignoring.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, body)));
  auto again = Make();
  const std::string url = Url(ignoring, "/slowing");
  again->SetUrl(url, Destination() + ".2");
  const std::string error = ErrorOf([&] { again->Download(headers); });
  EXPECT_EQ(error.rfind("GetFile: Reading the response body of '" + url +
                            "' timed out: the server sent it too slowly [error code: 20036]; resuming it "
                            "failed: GetFile: Failed to continue with download due to content size mismatch",
                        0),
            0u)
      << error;
  EXPECT_EQ(ignoring.Requests().size(), 4u);

  // Slow but steady: 512 bytes every 100 ms keeps above the rule and ends.
  std::vector<std::string> steadyPieces;
  for (size_t i = 0; i < body.size(); i += 512) {
    const std::string framed = test::ChunkedBody({body.substr(i, 512)});
    steadyPieces.push_back(framed.substr(0, framed.size() - 5));  // without the last chunk "0" CR LF CR LF
  }
  steadyPieces.push_back("0\r\n\r\n");
  const std::string chunked = HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false);
  HttpTestPeer steady;
  steady.Script([chunked, steadyPieces](PeerConnection& c) {
    if (c.ReadRequest().empty() || !c.Send(chunked)) return;
    for (const std::string& piece : steadyPieces) {
      if (!c.Send(piece)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto patient = Make();
  patient->SetUrl(Url(steady, "/steady"), Destination() + ".3");
  EXPECT_EQ(ErrorOf([&] { patient->Download(headers); }), "<no error>");
  EXPECT_EQ(ReadFile(Destination() + ".3"), body);
  EXPECT_EQ(steady.Requests().size(), 1u);
}

TEST_F(GetFileTest, AnOutputThatCannotBeWrittenKeepsItsErrnoAndIsNotAskedForAgain) {
  // The first answer is cut and fits; the follow-up brings more than the
  // file may hold (a file-size limit in a child: EFBIG).
  const std::string body = Body(300000);
  HttpTestPeer peer;
  peer.Script(CutAfter(body, 1000));
  peer.SetDefault([body](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(HttpAnswer(206, {{"Content-Range", "bytes 1000-299999/300000"}}, body.substr(1000)));
  });
  const std::string destination = Destination();
  const int status = test::RunWithFileSizeLimit(100000, [&] {
    auto getFile = Make();
    getFile->SetUrl(Url(peer, "/big"), destination);
    ResponseHeaders headers;
    try {
      getFile->Download(headers);
    } catch (const Orm::Common::Library::GetFile::OutputWriteError& e) {
      return std::string(e.what()) == "GetFile: Failed to write to output stream" && e.Code() == EFBIG ? 0 : 2;
    } catch (...) {
      return 3;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  // The first request and one follow-up: a write that failed is not tried again.
  EXPECT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{});
}

TEST_F(GetFileTest, OutputThatCannotBeOpenedIsReported) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "x")));
  WriteFile(dir_ / "plain", "a file, not a folder");
  auto getFile = Make();
  getFile->SetUrl(Url(peer, "/x"), dir_ / "plain/dest");
  ResponseHeaders headers;
  EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }),
            "GetFile: Error opening output file '" + (dir_ / "plain/dest") + "'");
}

// ---- Connections ------------------------------------------------------------

TEST_F(GetFileTest, FlagFourKeepsTheConnectionAfterEveryAnswerItCanReadToTheEnd) {
  HttpTestPeer peer;
  // The first connection answers a body, a 304 and three 404s (the request
  // and its two retries); later connections a 404 each.
  peer.Script(test::AnswerInTurn({HttpAnswer(200, {}, "one"), HttpAnswer(304, {}, "", false),
                                  HttpAnswer(404, {}, "no"), HttpAnswer(404, {}, "no"),
                                  HttpAnswer(404, {}, "no")},
                                 true));
  peer.SetDefault(test::AnswerOnce(HttpAnswer(404, {}, "no")));
  auto getFile = Make(6);
  getFile->SetUrl(Url(peer, "/k"), "");
  ResponseHeaders headers;
  std::ostringstream stream;
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_FALSE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_NE(ErrorOf([&] { getFile->DownloadToStream(stream, headers); }).find("not found"),
            std::string::npos);
  EXPECT_EQ(stream.str(), "one");
  // An absent document is an answer: its body was read and the retries came
  // on the same connection.
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_EQ(peer.Requests().size(), 5u);
}

TEST_F(GetFileTest, KeptConnectionClosedByTheServerIsReplacedAtOnce) {
  HttpTestPeer peer;
  // Each connection answers once and closes: the kept one is dead by the next download.
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "x")));
  auto getFile = Make(6);
  getFile->SetUrl(Url(peer, "/k"), "");
  ResponseHeaders headers;
  std::ostringstream stream;
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(stream.str(), "xx");
  // The re-send is not a failed attempt: no warning, no pause.
  EXPECT_EQ(logger_->Count("3 "), 0u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(peer.ConnectionCount(), 2u);
}

TEST_F(GetFileTest, WithoutFlagFourEveryDownloadHasItsOwnConnection) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerInTurn({HttpAnswer(200, {}, "a"), HttpAnswer(200, {}, "b")}, true));
  auto getFile = Make(6 & ~4);
  getFile->SetUrl(Url(peer, "/k"), "");
  ResponseHeaders headers;
  std::ostringstream stream;
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(stream.str(), "aa");
  EXPECT_EQ(peer.ConnectionCount(), 2u);
}

// A kept connection carries only requests to the place it leads: another
// port, or the place a redirect moved it to, gets a connection of its own.
TEST_F(GetFileTest, KeptConnectionCarriesOnlyRequestsToWhereItLeads) {
  HttpTestPeer first;
  HttpTestPeer second;
  first.SetDefault(test::AnswerInTurn({HttpAnswer(200, {}, "first"), HttpAnswer(200, {}, "first")}, true));
  second.SetDefault(test::AnswerInTurn({HttpAnswer(200, {}, "second"), HttpAnswer(200, {}, "second")}, true));
  auto getFile = Make(6);
  ResponseHeaders headers;
  std::ostringstream stream;
  getFile->SetUrl(Url(first, "/k"), "");
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  getFile->SetUrl(Url(second, "/k"), "");
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(stream.str(), "firstsecond");
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(second.Requests().size(), 1u);

  // A redirect leaves the connection with the target; the next request to
  // the first server must not go there.
  HttpTestPeer redirecting;
  redirecting.Script(test::AnswerInTurn({HttpAnswer(302, {{"Location", Url(second, "/t")}}, "")}, true));
  redirecting.SetDefault(test::AnswerInTurn({HttpAnswer(200, {}, "origin")}, true));
  auto other = Make(6);
  std::ostringstream body;
  other->SetUrl(Url(redirecting, "/r"), "");
  EXPECT_TRUE(other->DownloadToStream(body, headers));
  other->SetUrl(Url(redirecting, "/r"), "");
  EXPECT_TRUE(other->DownloadToStream(body, headers));
  EXPECT_EQ(body.str(), "secondorigin");
  EXPECT_EQ(redirecting.Requests().size(), 2u);
  EXPECT_EQ(second.Requests().size(), 2u);
}

// Downloaders sharing a shelf hand their kept connection to each other, over
// http and https; one with a certificate callable of its own neither takes
// nor gives. Closing the shelf closes what it holds.
TEST_F(GetFileTest, DownloadersSharingAShelfShareOneConnection) {
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    HttpTestPeer::Options options;
    if (std::string(scheme) == "https") options.tlsLeaf = &TestPki::Get().server;
    HttpTestPeer peer(options);
    peer.SetDefault(test::ServeFolder(dir_.path()));
    test::WriteFile(dir_ / "k", "k");
    auto shelf = std::make_shared<CConnectionShelf>();
    ResponseHeaders headers;
    std::ostringstream stream;
    for (int i = 0; i < 3; ++i) {
      auto getFile = Make(6);
      getFile->ShareConnections(shelf);
      getFile->SetUrl(Url(peer, "/k", scheme), "");
      EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
      EXPECT_EQ(shelf->IdleCount(), 1u);
    }
    EXPECT_EQ(peer.ConnectionCount(), 1u);

    auto own = Make(6);
    own->ShareConnections(shelf);
    own->SetCertificateCallback([](const uint8_t*, uint64_t, void*, int32_t) { return 0; });
    own->SetUrl(Url(peer, "/k", scheme), "");
    EXPECT_TRUE(own->DownloadToStream(stream, headers));
    EXPECT_EQ(stream.str(), "kkkk");
    EXPECT_EQ(peer.ConnectionCount(), 2u);
    EXPECT_EQ(shelf->IdleCount(), 1u);
    own.reset();
    shelf.reset();
    EXPECT_TRUE(peer.WaitForRequests(4));
  }
}

// ---- Proxies ----------------------------------------------------------------

TEST_F(GetFileTest, ProxyWithCredentialsCarriesTheRequest) {
  HttpTestPeer origin;
  origin.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "through")));
  test::HttpTestProxy::Options options;
  options.challenge = test::HttpTestProxy::Challenge::kBasic;
  options.expectedAuthorization = "Basic dTpw";
  test::HttpTestProxy proxy(options);
  auto getFile = Make();
  getFile->SetProxy("127.0.0.1", proxy.port(), "u", "p", false);
  getFile->SetUserAgent("Skerry", "1.2.202.0", "", "en");
  getFile->SetUrl(Url(origin, "/p"), "");
  std::ostringstream stream;
  ResponseHeaders headers;
  ASSERT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(stream.str(), "through");
  const auto requests = proxy.Requests();
  ASSERT_FALSE(requests.empty());
  // Through the proxy goes the proxied User-Agent line.
  EXPECT_NE(requests.back().find("; PX 1)\r\n"), std::string::npos) << requests.back();
  EXPECT_NE(requests.back().find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
}

TEST_F(GetFileTest, DirectFallbackOnlyForProxyFailures) {
  HttpTestPeer origin;
  origin.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "direct")));
  auto getFile = Make();
  getFile->SetProxy("127.0.0.1", test::HttpTestProxy::UnreachablePort(), "", "", true);
  getFile->SetUserAgent("Skerry", "1.2.202.0", "", "en");
  getFile->SetUrl(Url(origin, "/d"), "");
  std::ostringstream stream;
  ResponseHeaders headers;
  ASSERT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(stream.str(), "direct");
  // The direct request carries the direct User-Agent line.
  EXPECT_NE(origin.Requests()[0].find("; PX 0)\r\n"), std::string::npos) << origin.Requests()[0];

  // When the direct request fails too, the text names both codes.
  getFile->SetUrl("http://127.0.0.1:" + std::to_string(test::HttpTestProxy::UnreachablePort()) + "/d", "");
  EXPECT_EQ(ErrorOf([&] { getFile->DownloadToStream(stream, headers); }),
            "GetFile: Cannot connect to host '127.0.0.1' [error code: 20003, previous: 20009]");

  // An answer through the proxy (404, 304) is final: nothing goes direct.
  HttpTestPeer answering;
  answering.SetDefault(test::AnswerOnce(HttpAnswer(404, {}, "no")));
  HttpTestPeer notModified;
  notModified.SetDefault(test::AnswerOnce(HttpAnswer(304, {}, "", false)));
  test::HttpTestProxy proxy;
  auto viaProxy = Make();
  viaProxy->SetProxy("127.0.0.1", proxy.port(), "", "", true);
  viaProxy->SetUrl(Url(answering, "/n"), "");
  EXPECT_EQ(ErrorOf([&] { viaProxy->DownloadToStream(stream, headers); }),
            "GetFile: Object '" + Url(answering, "/n") + "' not found [error code: 20011]");
  viaProxy->SetUrl(Url(notModified, "/m"), "");
  EXPECT_FALSE(viaProxy->DownloadToStream(stream, headers));
  EXPECT_EQ(proxy.Requests().size(), 4u);
  EXPECT_EQ(answering.Requests().size(), 3u);  // every one came through the proxy
  EXPECT_EQ(notModified.Requests().size(), 1u);
}

// ---- Certificates -----------------------------------------------------------

TEST_F(GetFileTest, HttpsChecksTheCertificateOfTheConnectedHost) {
  HttpTestPeer::Options good;
  good.tlsLeaf = &TestPki::Get().server;
  HttpTestPeer server(good);
  server.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "secure")));
  auto getFile = Make();
  getFile->SetUrl(Url(server, "/s", "https"), Destination());
  ResponseHeaders headers;
  EXPECT_TRUE(getFile->Download(headers));
  EXPECT_EQ(ReadFile(Destination()), "secure");

  HttpTestPeer::Options wrong;
  wrong.tlsLeaf = &TestPki::Get().wrongHost;
  HttpTestPeer other(wrong);
  const std::string url = Url(other, "/s", "https");
  getFile->SetUrl(url, Destination());
  EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }),
            "GetFile: Certificate for host '127.0.0.1' (" + url + ") is invalid [error code: 20031]");
  EXPECT_EQ(ReadFile(Destination()), "secure");

  // After a redirect the new host's certificate must name the new host: a
  // certificate for "localhost" only is right for https://localhost:...
  static const test::TestCert localhostOnly =
      test::MakeCertificate({"localhost", {"localhost"}, {}}, &TestPki::Get().ca);
  HttpTestPeer::Options named;
  named.tlsLeaf = &localhostOnly;
  HttpTestPeer target(named);
  target.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "moved")));
  HttpTestPeer redirecting(good);
  redirecting.SetDefault(test::AnswerOnce(HttpAnswer(
      302, {{"Location", "https://localhost:" + std::to_string(target.port()) + "/t"}}, "")));
  getFile->SetUrl(Url(redirecting, "/r", "https"), Destination());
  EXPECT_TRUE(getFile->Download(headers));
  EXPECT_EQ(ReadFile(Destination()), "moved");

  // ...and wrong for a redirect to https://127.0.0.1:...
  HttpTestPeer target2(named);
  HttpTestPeer redirecting2(good);
  redirecting2.SetDefault(test::AnswerOnce(HttpAnswer(
      302, {{"Location", "https://127.0.0.1:" + std::to_string(target2.port()) + "/t"}}, "")));
  getFile->SetUrl(Url(redirecting2, "/r", "https"), Destination());
  EXPECT_NE(ErrorOf([&] { getFile->Download(headers); }).find("[error code: 20031]"), std::string::npos);
}

TEST_F(GetFileTest, HttpsBodyWithoutLengthCutWithoutCloseNotifyIsTruncated) {
  HttpTestPeer::Options options;
  options.tlsLeaf = &TestPki::Get().server;
  HttpTestPeer server(options);
  server.SetDefault([](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(HttpAnswer(200, {}, "", false) + "half of it");
    c.HangUp();
  });
  auto getFile = Make();
  const std::string url = Url(server, "/list", "https");
  getFile->SetUrl(url, Destination());
  ResponseHeaders headers;
  EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }),
            "GetFile: The response body of '" + url +
                "' is truncated: the TLS connection ended without close_notify [error code: 20037]");
  EXPECT_FALSE(fs::exists(Destination()));
  // Nothing of a cut answer is asked for again as if its size were known.
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(GetFileTest, CertificateCallableDecides) {
  HttpTestPeer::Options options;
  options.tlsLeaf = &TestPki::Get().selfSigned;
  HttpTestPeer server(options);
  server.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "mine")));
  auto getFile = Make();
  getFile->SetUrl(Url(server, "/c", "https"), "");
  std::ostringstream stream;
  ResponseHeaders headers;
  // Not trusted by the system store...
  EXPECT_NE(ErrorOf([&] { getFile->DownloadToStream(stream, headers); }).find("20031"), std::string::npos);
  // ...but the callable accepts it; it sees the chain and the downloader.
  const std::string leaf = TestPki::Get().selfSigned.Der();
  bool sawLeaf = false;
  void* sawContext = nullptr;
  getFile->SetCertificateCallback([&](const uint8_t* chain, uint64_t length, void* context, int32_t) {
    sawLeaf = length >= 4 + leaf.size() && std::string(reinterpret_cast<const char*>(chain) + 4, leaf.size()) == leaf;
    sawContext = context;
    return 0;
  });
  EXPECT_TRUE(getFile->DownloadToStream(stream, headers));
  EXPECT_EQ(stream.str(), "mine");
  EXPECT_TRUE(sawLeaf);
  EXPECT_EQ(sawContext, getFile.get());
  // A callable that refuses, or throws, refuses.
  getFile->SetCertificateCallback([](const uint8_t*, uint64_t, void*, int32_t) { return 1; });
  EXPECT_NE(ErrorOf([&] { getFile->DownloadToStream(stream, headers); }).find("20031"), std::string::npos);
  getFile->SetCertificateCallback([](const uint8_t*, uint64_t, void*, int32_t) -> int { throw std::runtime_error("x"); });
  EXPECT_NE(ErrorOf([&] { getFile->DownloadToStream(stream, headers); }).find("20031"), std::string::npos);
  EXPECT_NE(CGetFileCommon::CertificateCallbackThunk(nullptr, 0, nullptr, 0), 0);
}

TEST_F(GetFileTest, ObjectsHaveTheirOwnOperationIdentifier) {
  CGetFileUnix a(6, nullptr);
  CGetFileUnix b(6, nullptr);
  CGetFileUnix c(6, nullptr);
  // Three draws of 32 bits that all agree would mean no random source at all.
  EXPECT_FALSE(a.OperationId() == b.OperationId() && b.OperationId() == c.OperationId());
  EXPECT_LE(a.OperationId(), 0xFFFFFFFFu);
}

// ---- Hostile and silent servers --------------------------------------------

using HeadDeadline = test::ScopedHeadDeadline;

TEST_F(GetFileTest, DrippingHeadEndsAtTheHeadDeadline) {
  const HeadDeadline deadline(1500);
  HttpTestPeer peer;
  // A byte a second never lets one read time out; only the deadline ends it.
  peer.SetDefault([](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.SendSlowly("HTTP/1.1 200 OK\r\nX-Drip: " + std::string(100, 'd'), 1, 1000);
  });
  auto getFile = Make();
  const std::string url = Url(peer, "/drip");
  getFile->SetUrl(url, Destination());
  ResponseHeaders headers;
  const std::string error = ErrorOf([&] { getFile->Download(headers); });
  EXPECT_EQ(error, "GetFile: Request to host '127.0.0.1' (" + url + ") timed out [error code: 20036]");
  // One request per attempt: a time-out is not sent again at once.
  EXPECT_EQ(peer.ConnectionCount(), 3u);
  EXPECT_EQ(pauses_, (std::vector<int64_t>{0, 1000}));
  EXPECT_FALSE(fs::exists(Destination()));
}

TEST_F(GetFileTest, HeadsPastTheirBoundsAreRefusedWithoutGrowing) {
  struct Case {
    const char* what;
    std::function<std::string()> head;
    bool refused;
  };
  auto headers = [](int count, size_t valueSize) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i)
      text += "X-H" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    return text + "Content-Length: 2\r\n\r\nok";
  };
  const std::vector<Case> cases = {
      {"200 headers", [&] { return headers(199, 8); }, false},  // with Content-Length: 200
      {"201 headers", [&] { return headers(200, 8); }, true},
      {"a line of 16 KiB", [&] { return headers(1, 16 * 1024 - 10); }, false},
      {"a line past 16 KiB", [&] { return headers(1, 16 * 1024); }, true},
      {"a head past 64 KiB", [&] { return headers(9, 8000); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestPeer peer;
    const std::string answer = c.head();
    peer.SetDefault(test::AnswerOnce(answer));
    auto getFile = Make();
    getFile->SetUrl(Url(peer, "/h"), Destination());
    std::ostringstream out;
    ResponseHeaders seen;
    const std::string error = ErrorOf([&] { getFile->DownloadToStream(out, seen); });
    if (c.refused) {
      EXPECT_NE(error.find("(error code: 20007"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(out.str(), "ok");
    }
  }

  // An endless header line: the client stops reading at the line bound, so
  // the server cannot push more than what the sockets hold in between.
  std::atomic<uint64_t> pushed{0};
  HttpTestPeer endless;
  endless.SetDefault([&pushed](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    if (!c.Send("HTTP/1.1 200 OK\r\nX-Endless: ")) return;
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 4096 && c.Send(block); ++i) pushed += block.size();
  });
  auto getFile = Make();
  getFile->SetUrl(Url(endless, "/e"), Destination());
  ResponseHeaders seen;
  EXPECT_NE(ErrorOf([&] { getFile->Download(seen); }).find("(error code: 20007"), std::string::npos);
  endless.Stop();
  EXPECT_LT(pushed.load(), uint64_t{48} << 20);
}

TEST_F(GetFileTest, SilentServerTimesOutOncePerAttempt) {
  HttpTestPeer peer;
  peer.SetDefault([](PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Stall();
  });
  auto getFile = Make();
  getFile->SetTimeoutSeconds(1);
  const std::string url = Url(peer, "/silent");
  getFile->SetUrl(url, Destination());
  ResponseHeaders headers;
  EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }),
            "GetFile: Request to host '127.0.0.1' (" + url + ") timed out [error code: 20036]");
  EXPECT_EQ(peer.ConnectionCount(), 3u);
  EXPECT_EQ(peer.Requests().size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<int64_t>{0, 1000}));
  peer.Release();
}

TEST_F(GetFileTest, LocationWithABareLineBreakIsARefusedRedirect) {
  for (const char* location : {"/next\rX-Injected: 1", "http://127.0.0.1/a\rb", "/a b"}) {
    SCOPED_TRACE(location);
    pauses_.clear();
    HttpTestPeer peer;
    peer.SetDefault(test::AnswerOnce(
        "HTTP/1.1 302 Found\r\nLocation: " + std::string(location) + "\r\nContent-Length: 0\r\n\r\n"));
    auto getFile = Make();
    const std::string url = Url(peer, "/start");
    getFile->SetUrl(url, Destination());
    ResponseHeaders headers;
    EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }),
              "GetFile: Refused redirect of '" + url + "' [error code: 20022]");
    // Refused is final: one request, no retry.
    EXPECT_EQ(peer.Requests().size(), 1u);
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(GetFileTest, CertificateRefusedAfterARedirectNamesTheNewHost) {
  HttpTestPeer::Options good;
  good.tlsLeaf = &TestPki::Get().server;
  HttpTestPeer::Options wrong;
  wrong.tlsLeaf = &TestPki::Get().wrongHost;
  HttpTestPeer target(wrong);
  HttpTestPeer redirecting(good);
  redirecting.SetDefault(test::AnswerOnce(HttpAnswer(
      302, {{"Location", "https://localhost:" + std::to_string(target.port()) + "/t"}}, "")));
  auto getFile = Make();
  const std::string url = Url(redirecting, "/r", "https");
  getFile->SetUrl(url, Destination());
  ResponseHeaders headers;
  EXPECT_EQ(ErrorOf([&] { getFile->Download(headers); }),
            "GetFile: Certificate for host 'localhost' (" + url + ") is invalid [error code: 20031]");
}

TEST_F(GetFileTest, LeafForCodeSigningOnlyIsNoServer) {
  test::CertSpec spec{"127.0.0.1", {"localhost"}, {"127.0.0.1"}};
  spec.extKeyUsageText = "codeSigning";
  static const test::TestCert codeSigning = test::MakeCertificate(spec, &TestPki::Get().ca);
  spec.extKeyUsageText = "serverAuth,codeSigning";
  static const test::TestCert both = test::MakeCertificate(spec, &TestPki::Get().ca);
  for (const auto& [leaf, accepted] :
       std::vector<std::pair<const test::TestCert*, bool>>{{&codeSigning, false}, {&both, true},
                                                           {&TestPki::Get().server, true}}) {
    HttpTestPeer::Options options;
    options.tlsLeaf = leaf;
    HttpTestPeer server(options);
    server.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "secure")));
    auto getFile = Make();
    const std::string url = Url(server, "/s", "https");
    getFile->SetUrl(url, Destination());
    std::ostringstream out;
    ResponseHeaders headers;
    const std::string error = ErrorOf([&] { getFile->DownloadToStream(out, headers); });
    if (accepted) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(out.str(), "secure");
    } else {
      EXPECT_EQ(error, "GetFile: Certificate for host '127.0.0.1' (" + url +
                           ") is invalid [error code: 20031]");
    }
  }
}

// ---- Large bodies ---------------------------------------------------------------

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

TEST_F(GetFileTest, LargeBodiesArriveWholeOverHttpAndHttps) {
  // Several MiB of an odd size: larger than every buffer of the client.
  std::string body(7 * 1024 * 1024 + 12345, '\0');
  uint32_t x = 0x2545F491;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  const std::string digest = Sha256(body);
  std::vector<std::string> pieces;
  const size_t sizes[] = {1, 65537, 3 * 1024 * 1024 + 7, 100003};
  for (size_t at = 0, i = 0; at < body.size(); ++i) {
    const size_t n = std::min(sizes[i % 4], body.size() - at);
    pieces.push_back(body.substr(at, n));
    at += n;
  }
  const std::string chunkedAnswer =
      HttpAnswer(200, {{"Transfer-Encoding", "chunked"}}, "", false) + test::ChunkedBody(pieces);
  for (const bool tls : {false, true}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + (chunked ? ", chunked" : ", length"));
      HttpTestPeer::Options options;
      if (tls) options.tlsLeaf = &TestPki::Get().server;
      HttpTestPeer peer(options);
      peer.SetDefault(test::AnswerOnce(chunked ? chunkedAnswer : HttpAnswer(200, {}, body)));
      auto getFile = Make();
      getFile->SetUrl(Url(peer, "/large.bin", tls ? "https" : "http"), Destination());
      ResponseHeaders headers;
      ASSERT_TRUE(getFile->Download(headers));
      EXPECT_TRUE(Sha256(ReadFile(Destination())) == digest);
      std::remove(Destination().c_str());
    }
  }
}

}  // namespace
