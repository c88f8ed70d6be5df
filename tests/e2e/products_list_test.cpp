// skerry fetching the products list from a local update host: the listing and the list-driven mirror, over http, https and a proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>

#include "tests/e2e/skerry_fixture.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/peers/http_test_proxy.h"
#include "tests/support/pki/test_pki.h"

namespace {

namespace fs = boost::filesystem;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::TestPki;

// The list most tests serve. It has CRLF line ends, four keys in [ENDPOINTS] (one set to 0) and an
// [OTHER] section after it, 88 bytes in all. Its listing is kExpectedListing, with three names,
// and the list-driven mirror of it runs three jobs: rk6, v4 and v5, with none for v3=0.
const std::string kList =
    "[ENDPOINTS]\r\nvorn_upd/v5=1\r\nvorn_upd/rk6=1\r\nvorn_upd/v4=1\r\nvorn_upd/v3=0\r\n[OTHER]\r\nx=1\r\n";

// Fixture for the products-list tests. Run, Recorded, RecordedAll, HasLine, dir_ and record_ come
// from e2e::SkerryFixture. Each test starts the program once or more and checks its exit code, its
// output, the requests its peers saw and what the runs recorded.
class ProductsList : public e2e::SkerryFixture {
 protected:
  // setenv changes this process's environment, which the program started by Run inherits. It is
  // done once, before any test of the suite.
  static void SetUpTestSuite() {
    // The child's OpenSSL trusts the test CA only.
    setenv("SSL_CERT_FILE", TestPki::Get().CaFile().c_str(), 1);
    // An empty folder as SSL_CERT_DIR leaves no other directory of certificates for OpenSSL to
    // look up.
    setenv("SSL_CERT_DIR", TestPki::Get().EmptyFolder().c_str(), 1);
  }

  static std::string Host(const HttpTestPeer& peer) {
    // The same text serves as SKERRY_UPDATE_HOST and as the host part of the URLs expected in
    // messages, so the two always agree on the peer's port.
    return "127.0.0.1:" + std::to_string(peer.port());
  }

  // The lines of a listing run, from its first line to "End.".
  static std::vector<std::string> Listing(const std::string& out) {
    // The result is compared whole with kExpectedListing, or with an empty vector to show that
    // nothing was listed.
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Output without the header line gives an empty vector.
    bool on = false;
    for (std::string l; std::getline(in, l);) {
      // The header line itself is kept, since the check turns collecting on before the push.
      if (l == "[info] List of product versions:") on = true;
      if (on) lines.push_back(l);
      // The first "End." is kept and stops the scan, even one before the header, which then leaves
      // nothing kept. Without "End.", lines are kept to the end of the output.
      if (l == "End.") break;
    }
    return lines;
  }

  // Header, the three names the program derives from kList in this order, then "End.".
  const std::vector<std::string> kExpectedListing = {"[info] List of product versions:", "rk6",
                                                     "rk4", "rk5", "End."};
};

TEST_F(ProductsList, ListingOverHttp) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, kList)));
  // Run takes the arguments and environment overrides; SKERRY_UPDATE_HOST points the program at
  // the peer.
  const auto r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", Host(peer)}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Listing(r.out), kExpectedListing) << r.out;
  const auto requests = peer.Requests();
  // Exactly one request: the program fetched the list once and asked for nothing more.
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 returns 0 only when the request begins with this request line.
  EXPECT_EQ(requests[0].rfind("GET /meta/lists.txt HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Skerry ("), std::string::npos) << requests[0];
  // These finds check fields of the User-Agent. A direct fetch sends "PX 0", while the proxy test
  // expects "PX 1".
  EXPECT_NE(requests[0].find("; BPC 1.2.202.0; "), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("; PLOC en; PCODE 901.0.0; PX 0)\r\n"), std::string::npos)
      << requests[0];
  // The listing needs no updater.
  EXPECT_EQ(Recorded("init.workFolder"), "<missing>");
}

TEST_F(ProductsList, ListingOverHttps) {
  HttpTestPeer::Options options;
  // Setting tlsLeaf makes the peer speak TLS with the test PKI's server certificate, checked
  // against the CA that SetUpTestSuite made the child trust.
  options.tlsLeaf = &TestPki::Get().server;
  HttpTestPeer peer(options);
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, kList)));
  const auto r = Run({"--listUpdatableProducts", "--useSecureConnection"},
                     {{"SKERRY_UPDATE_HOST", Host(peer)}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Listing(r.out), kExpectedListing) << r.out;
  // A nonzero TLS version for the first connection shows the run really went over TLS.
  EXPECT_EQ(peer.TlsVersion(0) != 0, true);

  // A server whose certificate names another host is refused.
  HttpTestPeer::Options wrong;
  wrong.tlsLeaf = &TestPki::Get().wrongHost;
  HttpTestPeer other(wrong);
  other.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, kList)));
  const auto refused = Run({"--listUpdatableProducts", "--useSecureConnection"},
                           {{"SKERRY_UPDATE_HOST", Host(other)}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(HasLine(refused.out, "[error] GetFile: Certificate for host '127.0.0.1' (https://" +
                                       Host(other) +
                                       "/meta/lists.txt) is invalid [error code: 20031]"))
      << refused.out;
  EXPECT_TRUE(HasLine(refused.out, "[error] Unable to download products list."));
  EXPECT_TRUE(HasLine(refused.out, "[error] Invalid response for products list request."));
}

TEST_F(ProductsList, ListingOverHttpsEndsAtCloseNotifyWhileTheServerKeepsTcpOpen) {
  // As "openssl s_server -WWW" does: an HTTP/1.0 answer without a length,
  // close_notify after the body, and then the socket stays open until the
  // client hangs up. The 60 s read time-out must not be waited out.
  HttpTestPeer::Options options;
  options.tlsLeaf = &TestPki::Get().server;
  HttpTestPeer peer(options);
  peer.SetDefault([](test::PeerConnection& c) {
    // A connection that brings no request gets no answer.
    if (c.ReadRequest().empty()) return;
    // HTTP/1.0 without Content-Length: only the end of the connection, here the TLS close_notify,
    // marks the end of the body.
    c.Send("HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n" + kList);
    c.SendCloseNotify();
    // Stall keeps TCP open without sending. A client that waits for the TCP close would sit until
    // its read time-out.
    c.Stall();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = Run({"--listUpdatableProducts", "--useSecureConnection"},
                     {{"SKERRY_UPDATE_HOST", Host(peer)}});
  // The time is measured around the whole run, startup included.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Listing(r.out), kExpectedListing) << r.out;
  // The stall this guards against is the 60 s read timeout; a 30 s backstop
  // tells the two apart on a busy 2-core machine too.
  EXPECT_LT(seconds.count(), 30) << "the listing waited for the TCP close";
  // One request means the listing came from the first answer, with no retry after a time-out.
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST_F(ProductsList, ListingThroughProxyWithCredentials) {
  // The same checks run for plain and TLS fetches; SCOPED_TRACE labels any failure with the
  // scheme.
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    HttpTestPeer::Options options;
    if (secure) options.tlsLeaf = &TestPki::Get().server;
    HttpTestPeer origin(options);
    origin.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, kList)));
    test::HttpTestProxy::Options proxyOptions;
    // The proxy asks for Basic credentials and accepts only the expected value.
    proxyOptions.challenge = test::HttpTestProxy::Challenge::kBasic;
    proxyOptions.expectedAuthorization = "Basic dTpw";  // u:p
    test::HttpTestProxy proxy(proxyOptions);
    // Trace logging makes the log as full as it gets, so the check that the credential is absent
    // covers the most output.
    std::vector<std::string> args = {"--listUpdatableProducts", "--proxyHost", "127.0.0.1",
                                     "--proxyPort", std::to_string(proxy.port()),
                                     "--proxyUsername", "u", "--proxyPassword", "p",
                                     "--logLevel", "trace"};
    if (secure) args.push_back("--useSecureConnection");
    const auto r = Run(args, {{"SKERRY_UPDATE_HOST", Host(origin)}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Listing(r.out), kExpectedListing) << r.out;
    ASSERT_FALSE(proxy.Requests().empty());
    // The last request is the one that must carry the credentials; the ASSERT above guards back()
    // against an empty list.
    const std::string last = proxy.Requests().back();
    EXPECT_NE(last.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos) << last;
    if (!secure) {
      // Over plain HTTP the proxy gets the absolute URL in the request line.
      EXPECT_EQ(last.rfind("GET http://" + Host(origin) + "/meta/lists.txt HTTP/1.1\r\n", 0), 0u)
          << last;
      // Through the proxy goes the proxy's User-Agent text.
      EXPECT_NE(last.find("; PX 1)\r\n"), std::string::npos) << last;
    } else {
      // Over TLS the proxy only sees a CONNECT to the origin's host and port; the GET travels
      // inside the tunnel.
      EXPECT_EQ(last.rfind("CONNECT " + Host(origin) + " HTTP/1.1\r\n", 0), 0u) << last;
    }
    // One request reached the origin through the proxy.
    EXPECT_EQ(origin.Requests().size(), 1u);
    // The trace log shows the download, never the password.
    EXPECT_NE(r.out.find("Starting Download of object "), std::string::npos) << r.out;
    // The encoded credential appears nowhere in the log.
    EXPECT_EQ(r.out.find("dTpw"), std::string::npos);
  }
}

// A password attached with '=' is the password, even where it reads like an
// option (any letter case); in a word of its own the same text is taken for
// that option, and the command line is refused before anything is asked.
TEST_F(ProductsList, AnAttachedProxyPasswordThatReadsLikeAnOptionReachesTheProxyAsWritten) {
  // Each password begins with "--" and reads like an option, in mixed letter case. authorization
  // is the exact header the proxy requires for it.
  const struct {
    const char* password;
    const char* authorization;  // Basic of "u:<password>"
  } cases[] = {{"--upd", "Basic dTotLXVwZA=="}, {"--d", "Basic dTotLWQ="}, {"--RE", "Basic dTotLVJF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    HttpTestPeer origin;
    origin.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, kList)));
    test::HttpTestProxy::Options proxyOptions;
    proxyOptions.challenge = test::HttpTestProxy::Challenge::kBasic;
    proxyOptions.expectedAuthorization = c.authorization;
    test::HttpTestProxy proxy(proxyOptions);
    // Here the password is attached with '=', so it is taken as written.
    const auto r = Run({"--listUpdatableProducts", "--proxyHost", "127.0.0.1", "--proxyPort",
                        std::to_string(proxy.port()), "--proxyUsername", "u",
                        std::string("--proxyPassword=") + c.password},
                       {{"SKERRY_UPDATE_HOST", Host(origin)}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Listing(r.out), kExpectedListing) << r.out;
    ASSERT_FALSE(proxy.Requests().empty());
    // The proxy must have received exactly this header.
    EXPECT_NE(proxy.Requests().back().find(std::string("Proxy-Authorization: ") + c.authorization + "\r\n"),
              std::string::npos)
        << proxy.Requests().back();
  }

  // A proxy with default options, only there to show that nothing reaches it.
  test::HttpTestProxy proxy;
  // Here the same text is given as a word of its own after --proxyPassword.
  const auto r = Run({"--listUpdatableProducts", "--proxyHost", "127.0.0.1", "--proxyPort",
                      std::to_string(proxy.port()), "--proxyUsername", "u", "--proxyPassword", "--upd"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The refusal comes before any output on stdout. stderr holds one line naming the option the
  // value was taken for, with the value masked as '***'.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Program arguments error: the required argument for option '--proxyPassword' is missing: '***' was "
            "taken for the option '--updateServer', not a value (a value that begins with '--' is given attached, "
            "as '--proxyPassword=<value>')\n");
  // The command line was refused before any request was sent.
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(ProductsList, ListingCutWithoutCloseNotifyIsTruncatedAndEndsWithStatusOne) {
  // Half of the list, no length, then a TCP close without close_notify: the
  // half that came is a valid-looking list, and must not be listed.
  HttpTestPeer::Options options;
  options.tlsLeaf = &TestPki::Get().server;
  HttpTestPeer peer(options);
  // This answer is cut short and the connection dropped, with no close_notify.
  peer.SetDefault([](test::PeerConnection& c) {
    if (c.ReadRequest().empty()) return;
    // The first 30 bytes of kList are the 13-byte "[ENDPOINTS]\r\n", the 15-byte v5 line and two
    // bytes of the next key. What arrives is a section header with one whole entry.
    c.Send("HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n" + kList.substr(0, 30));
    // HangUp closes TCP without close_notify, which the client must treat as truncation (error
    // code 20037).
    c.HangUp();
  });
  const auto r = Run({"--listUpdatableProducts", "--useSecureConnection"},
                     {{"SKERRY_UPDATE_HOST", Host(peer)}});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // None of the part that came is listed.
  EXPECT_EQ(Listing(r.out), std::vector<std::string>{}) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] GetFile: The response body of 'https://" + Host(peer) +
                                 "/meta/lists.txt' is truncated: the TLS connection ended without "
                                 "close_notify [error code: 20037]"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Unable to download products list.")) << r.out;
}

TEST_F(ProductsList, ListPastItsCapIsNamedTooLarge) {
  HttpTestPeer peer;
  // 4 << 20 = 4194304 '#' bytes follow kList's 88, so the body is 4194392 bytes, 88 over the limit
  // named in the message.
  peer.SetDefault(test::AnswerOnce(
      HttpAnswer(200, {}, kList + std::string(size_t{4} << 20, '#'))));
  const auto r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", Host(peer)}});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] The products list at 'http://" + Host(peer) +
                                 "/meta/lists.txt' is larger than its limit of 4194304 bytes"))
      << r.out;
  // The size cap is reported in its own words, not as a failed write.
  EXPECT_EQ(r.out.find("Failed to write to output stream"), std::string::npos) << r.out;
  EXPECT_EQ(Listing(r.out), std::vector<std::string>{}) << r.out;
}

TEST_F(ProductsList, EmptyOrMissingListEndsWithStatusOne) {
  HttpTestPeer peer;
  // An empty 200 body: the download succeeds, but its content is invalid.
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "")));
  auto r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", Host(peer)}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] Invalid response for products list request.")) << r.out;
  // Since the download itself worked, only the invalid-response error is expected.
  EXPECT_FALSE(HasLine(r.out, "[error] Unable to download products list.")) << r.out;

  HttpTestPeer missing;
  // A 404 fails the download, so both error lines appear.
  missing.SetDefault(test::AnswerOnce(HttpAnswer(404, {}, "")));
  r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", Host(missing)}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r.out, "[error] GetFile: Object 'http://" + Host(missing) +
                                 "/meta/lists.txt' not found [error code: 20011]"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Unable to download products list.")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Invalid response for products list request.")) << r.out;
  // The 404 was asked for three times in all, the same count the error-answer test expects.
  EXPECT_EQ(missing.Requests().size(), 3u);
}

TEST_F(ProductsList, ErrorAnswersWhosePageDoesNotEndEndWithTheirStatus) {
  // Each answer would go on for 128 MiB; a client that reads error pages to
  // their end would take all of them, three times.
  const size_t limit = size_t{128} << 20;
  for (const int status : {404, 500}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (chunked ? " chunked" : " with a length"));
      // Counts the bytes the peer sent over all answers. It is read only after the peer is
      // stopped.
      std::atomic<size_t> sent{0};
      HttpTestPeer peer;
      // Chunked framing, or a Content-Length of 1099511627776 (2^40). Under either one the body
      // never ends within the peer's bound.
      const test::HeaderList framing = {chunked ? test::HeaderList::value_type{"Transfer-Encoding", "chunked"}
                                                : test::HeaderList::value_type{"Content-Length", "1099511627776"}};
      peer.SetDefault(test::AnswerEndlessly(HttpAnswer(status, framing, "", false), chunked, limit, &sent));
      const auto start = std::chrono::steady_clock::now();
      const auto r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", Host(peer)}});
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      const std::string url = "http://" + Host(peer) + "/meta/lists.txt";
      // A 404 and a 500 produce different messages with different error codes, 20011 and 20017.
      const std::string error =
          status == 404 ? "[error] GetFile: Object '" + url + "' not found [error code: 20011]"
                        : "[error] GetFile: Failed to process HTTP request (error code: 20017, url: '" + url + "')";
      EXPECT_TRUE(HasLine(r.out, error)) << r.out;
      EXPECT_TRUE(HasLine(r.out, "[error] Unable to download products list.")) << r.out;
      peer.Stop();
      EXPECT_EQ(peer.Requests().size(), 3u);
      // Three answers, each given up at the drain's bound (the socket
      // buffers hold what went beyond it).
      EXPECT_LT(sent.load(), 3 * limit / 8);
      EXPECT_LT(seconds.count(), 30);
    }
  }
}

TEST_F(ProductsList, PageWithoutEndpointsSectionIsNoProductsList) {
  // A captive portal's page, answered with 200 where the list was asked for.
  HttpTestPeer portal;
  // The body has a line shaped like an entry but no [ENDPOINTS] section, so it is not a products
  // list.
  portal.SetDefault(test::AnswerOnce(HttpAnswer(
      200, {{"Content-Type", "text/html"}},
      "<html><head><title>Sign in</title></head>\n<body>vorn_upd/rk6=1</body></html>\n")));
  auto r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", Host(portal)}});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Invalid response for products list request.")) << r.out;
  EXPECT_EQ(Listing(r.out), std::vector<std::string>{}) << r.out;

  // The list-driven mirror rejects the same page before any job: no mirror folder is recorded.
  r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
           "--outputDirectory", dir_ / "mirror"},
          {{"SKERRY_UPDATE_HOST", Host(portal)}});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Invalid response for products list request.")) << r.out;
  EXPECT_EQ(RecordedAll("mirror.mirrorFolder"), std::vector<std::string>{});

  // A list whose section is there but empty is a valid list of nothing.
  HttpTestPeer empty;
  // The section is present but empty: a valid list of nothing, which the listing shows as header
  // and "End." with status 0.
  empty.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "[ENDPOINTS]\r\n[OTHER]\r\nx=1\r\n")));
  r = Run({"--listUpdatableProducts"}, {{"SKERRY_UPDATE_HOST", Host(empty)}});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Listing(r.out), (std::vector<std::string>{"[info] List of product versions:", "End."}))
      << r.out;
}

TEST_F(ProductsList, ListDrivenMirrorRunsOneJobPerSafeKey) {
  HttpTestPeer peer;
  // LF-only line ends. The keys are rk6, an empty key, "vorn_upd/.." and v4.
  peer.SetDefault(test::AnswerOnce(HttpAnswer(
      200, {}, "[ENDPOINTS]\nvorn_upd/rk6=1\n=1\nvorn_upd/..=1\nvorn_upd/v4=1\n")));
  const std::string out = dir_ / "mirror";
  // With rk4 excluded, the only job is the rk6 one. The v4 key gets no job, and the empty and ".."
  // keys are skipped with a warning each.
  const auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                      "--outputDirectory", out, "--excludedProducts", "rk4"},
                     {{"SKERRY_UPDATE_HOST", Host(peer)}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string base = "http://" + Host(peer) + "/";
  // The one job's recorded server URL and its mirror folder below the output.
  EXPECT_EQ(RecordedAll("params.failSafeServer"), std::vector<std::string>{base + "vorn_upd/rk6.6"});
  EXPECT_EQ(RecordedAll("mirror.mirrorFolder"), std::vector<std::string>{out + "/vorn_upd/rk6"});
  EXPECT_TRUE(HasLine(r.out, "[info] Creating mirror for product: rk6")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[warning] Skipping product '' of the products list: its name cannot "
                             "be used as a folder name"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "[warning] Skipping product 'vorn_upd/..' of the products list: its "
                             "name cannot be used as a folder name"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Mirror created successfully"));
  // Nothing beside the output, work folder and record appeared in the test's folder.
  std::vector<std::string> entries;
  // Nothing but the output, the work folder and the record may exist, so no skipped key made a
  // folder anywhere.
  for (const auto& e : fs::directory_iterator(dir_.path())) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  for (const std::string& name : entries)
    EXPECT_TRUE(name == "mirror" || name == "work" || name == "record.txt") << name;
}

// What the listing and the list-driven mirror ignore is named in one warning
// line, and the run is the run without it.
TEST_F(ProductsList, IgnoredOptionsAndUnknownExcludedProductsAreWarnedOnce) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, kList)));
  const std::map<std::string, std::optional<std::string>> env = {{"SKERRY_UPDATE_HOST", Host(peer)}};

  // The plain listing is the reference the run with extra options must match.
  const auto listing = Run({"--listUpdatableProducts"}, env);
  ASSERT_EQ(listing.exitCode, 0) << listing.out << listing.err;
  const std::string ignored =
      "[warning] Ignored options (--listUpdatableProducts only lists the products): --mirrorType, "
      "--excludedProducts, --repositoryServer, --dryRun";
  auto r = Run({"--listUpdatableProducts", "--mirrorType", "regular", "--repositoryServer", "--dryRun",
                dir_ / "list.csv", "--excludedProducts", "rk4"},
               env);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Exactly one warning line, naming every option the listing ignores.
  EXPECT_EQ(LinesStarting(r.out, "[warning]"), std::vector<std::string>{ignored}) << r.out;
  // Apart from that warning, the output equals the plain listing's line for line.
  EXPECT_EQ(LinesWithout(r.out, ignored), Lines(listing.out));
  // The file named among the ignored options is not written.
  EXPECT_FALSE(fs::exists(dir_ / "list.csv"));

  // A name that is no product of the list excludes nothing; the others still do.
  const std::vector<std::string> line = {"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                                         "--outputDirectory", dir_ / "mirror", "--excludedProducts", "rk4"};
  // The plain mirror run is the reference for the run with unknown names.
  const auto plain = Run(line, env);
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  const std::string plainRecord = test::ReadFile(record_);
  // The record is removed so that the next run's record can be compared alone with plainRecord.
  fs::remove(record_);
  std::vector<std::string> typo = line;
  // rk7 and v5x are added after rk4 as further excluded names; neither is in the list.
  typo.insert(typo.end(), {"rk7", "v5x"});
  r = Run(typo, env);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string unknown =
      "[warning] Ignored in --excludedProducts: 'rk7', 'v5x' (no product of the products list has that name; "
      "--listUpdatableProducts shows the names)";
  EXPECT_EQ(LinesStarting(r.out, "[warning]"), std::vector<std::string>{unknown}) << r.out;
  EXPECT_EQ(LinesWithout(r.out, unknown), Lines(plain.out));
  // The same record shows the unknown names changed none of the jobs.
  EXPECT_EQ(test::ReadFile(record_), plainRecord);
}

TEST_F(ProductsList, OneFailingProductDoesNotStopTheOthers) {
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(
      HttpAnswer(200, {}, "[ENDPOINTS]\nvorn_upd/v6=1\nvorn_upd/v7=1\nvorn_upd/v8=1\n")));
  const std::string out = dir_ / "mirror";
  const auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                      "--outputDirectory", out},
                     {{"SKERRY_UPDATE_HOST", Host(peer)}, {"FAKE_UPDATER_RESULT_FOR", "/v7=0x2101"}});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The middle one fails; the last one is still mirrored, each with its own handle.
  EXPECT_EQ(RecordedAll("mirror.mirrorFolder"),
            (std::vector<std::string>{out + "/vorn_upd/v6", out + "/vorn_upd/v7",
                                      out + "/vorn_upd/v8"}));
  // Three "ok" uninit records: each job's handle was closed, the failing one's too.
  EXPECT_EQ(RecordedAll("uninit"), (std::vector<std::string>(3, "ok")));
  EXPECT_TRUE(HasLine(r.out, "[error] Perform full mirror failed with error: Could not connect to "
                             "server. Error code is: 8449"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Creating mirror for product: v8")) << r.out;
  // The summary counts the failures against the number of products, and the run ends with status
  // 1.
  EXPECT_TRUE(HasLine(r.out, "[error] Mirror creation failed for 1 of 3 products.")) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
}

TEST_F(ProductsList, AnEmptyListOrAKeptFormatIsToldAsSuch) {
  // A list without products: nothing to mirror, and no claim that a mirror was made.
  HttpTestPeer empty;
  // The same empty list as above, now for a mirror run: status 0, a warning, and no success line.
  empty.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "[ENDPOINTS]\r\n[OTHER]\r\nx=1\r\n")));
  const std::string out = dir_ / "mirror";
  auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work", "--outputDirectory", out},
               {{"SKERRY_UPDATE_HOST", Host(empty)}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, "[warning] The products list names no product: no mirror was created.")) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
  EXPECT_EQ(RecordedAll("mirror.mirrorFolder"), std::vector<std::string>{});

  // A product whose published "dll" list could not be fetched fails the run,
  // named with its URL; the other product is still mirrored.
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, "[ENDPOINTS]\nvorn_upd/v6=1\nvorn_upd/v7=1\n")));
  r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work", "--outputDirectory", out},
          {{"SKERRY_UPDATE_HOST", Host(peer)}, {"FAKE_UPDATER_RESULT_FOR", "/v6=0x3408"}});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string url = "http://" + Host(peer) + "/vorn_upd/v6/dll/update.ver";
  EXPECT_TRUE(HasLine(r.out, "[error] Perform full mirror failed: The dll update list from '" + url +
                                 "' could not be fetched; the mirror's dll list and its files were kept as "
                                 "they were. Error code is: 13320"))
      << r.out;
  // v7 is still mirrored after v6 fails.
  EXPECT_TRUE(HasLine(r.out, "[info] Creating mirror for product: v7")) << r.out;
  EXPECT_EQ(r.out.find("Mirror created successfully"), std::string::npos) << r.out;
}

TEST_F(ProductsList, LegacyProductLinesGetAllFileFormatsBetweenOthers) {
  // Keys in list order: rk6, v4, v5, v6. The driver keeps its settings from
  // product to product, so v4 and v5 must be set back to all formats and v6
  // given the chosen one again.
  HttpTestPeer peer;
  peer.SetDefault(test::AnswerOnce(HttpAnswer(
      200, {}, "[ENDPOINTS]\nvorn_upd/rk6=1\nvorn_upd/v4=1\nvorn_upd/v5=1\nvorn_upd/v6=1\n")));
  // DLL is the chosen format.
  const auto r = Run({"--mirrorType", "regular", "--intermediateUpdateDirectory", dir_ / "work",
                      "--outputDirectory", dir_ / "mirror", "--mirrorFileFormat", "DLL"},
                     {{"SKERRY_UPDATE_HOST", Host(peer)}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // For rk6, v4, v5 and v6 the recorded formats are "2", "0", "0", "2". The chosen format is set
  // again for v6 after the two all-format products between.
  EXPECT_EQ(RecordedAll("mirror.fileFormat"), (std::vector<std::string>{"2", "0", "0", "2"}));
}

TEST_F(ProductsList, ListDrivenMirrorOverHttpsThroughTheProxy) {
  HttpTestPeer::Options options;
  options.tlsLeaf = &TestPki::Get().server;
  HttpTestPeer origin(options);
  origin.SetDefault(test::AnswerOnce(HttpAnswer(200, {}, kList)));
  test::HttpTestProxy proxy;
  const std::string out = dir_ / "mirror";
  // pre-release adds "/pre/" to each job's server URL and "/pre" to its folder.
  const auto r = Run({"--mirrorType", "pre-release", "--intermediateUpdateDirectory", dir_ / "work",
                      "--outputDirectory", out, "--useSecureConnection", "--proxyHost",
                      "127.0.0.1", "--proxyPort", std::to_string(proxy.port())},
                     {{"SKERRY_UPDATE_HOST", Host(origin)}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string base = "https://" + Host(origin) + "/";
  // Three jobs over https, with none for the key set to 0.
  EXPECT_EQ(RecordedAll("params.failSafeServer"),
            (std::vector<std::string>{base + "vorn_upd/rk6.6/pre/", base + "vorn_upd/v4/pre/",
                                      base + "vorn_upd/v5/pre/"}));
  EXPECT_EQ(RecordedAll("mirror.mirrorFolder"),
            (std::vector<std::string>{out + "/vorn_upd/rk6/pre", out + "/vorn_upd/v4/pre",
                                      out + "/vorn_upd/v5/pre"}));
  // Each of the three jobs gets the proxy host as a setting.
  EXPECT_EQ(RecordedAll("params.proxyHost"), (std::vector<std::string>(3, "127.0.0.1")));
  // Only one request reached the proxy during the whole run.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
