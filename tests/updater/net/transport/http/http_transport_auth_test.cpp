// Tests of server authentication against the scripted peer, which checks every Digest answer on its side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peers/http_digest_check.h"
#include "tests/updater/net/transport/http/transport_fixture.h"

namespace {

using test::AnswerInTurn;
using test::DigestChallenge;
using test::DigestChallengeValue;
using test::HeaderOf;
using test::HttpAnswer;
using test::HttpTestPeer;
using transport_test::TransportTest;

// Each DownloadAgainst call replaces peer_ and clears verdicts_, so LastAuthorization and
// verdicts_ always refer to the most recent download only.
class AuthTest : public TransportTest {
 protected:
  // Runs one download against a peer that demands Digest; returns the result.
  int32_t DownloadAgainst(const std::vector<std::string>& challengeLines,
                          const DigestChallenge& expected, const char* password = "p") {
    // A new peer on every call keeps requests and connection counts from an earlier case out of
    // later assertions.
    peer_ = std::make_unique<HttpTestPeer>();
    verdicts_.clear();
    // RequireDigest challenges with the given lines, checks the client's answer against expected
    // on the peer's side, and appends one verdict per checked answer to verdicts_. The tests
    // expect exactly one verdict, and expect it to be empty.
    peer_->Script(test::RequireDigest(challengeLines, expected, HttpAnswer(200, {}, "granted"),
                                      &verdicts_));
    CTcpProtocol tcp;
    CHttpTransport http(&tcp, false);
    HttpDownloadRequest request = Request(peer_->port());
    // The user name comes from Request; the assertions below expect it to appear as username="u".
    request.password = password;
    HttpResponseInfo info;
    int32_t r = http.DownloadToFile(request, Target().c_str(), &info);
    // Stopping the peer still leaves its recorded requests readable through peer_, and
    // LastAuthorization relies on that after the call returns.
    peer_->Stop();
    return r;
  }

  // After a challenge, the last recorded request is the answered one. An empty string stands for
  // no request at all, not for a missing header.
  std::string LastAuthorization() {
    auto requests = peer_->Requests();
    return requests.empty() ? "" : HeaderOf(requests.back(), "Authorization");
  }

  std::unique_ptr<HttpTestPeer> peer_;
  std::vector<std::string> verdicts_;
};

TEST_F(AuthTest, DigestAnswersPassThePeersCheck) {
  struct Case {
    const char* what;
    DigestChallenge challenge;
  };
  // Only these four fields vary. Realm and nonce keep DigestChallenge's defaults, and the answer
  // checked further on shows the realm as "updates".
  auto make = [](std::string algorithm, std::string qop, std::string opaque, std::string userhash) {
    DigestChallenge c;
    c.algorithm = std::move(algorithm);
    c.qop = std::move(qop);
    c.opaque = std::move(opaque);
    c.userhash = std::move(userhash);
    return c;
  };
  // An empty algorithm leaves the parameter out of the challenge. The opaque value with a space
  // tests quoting. Userhash "false" and "true" both have to pass the check.
  const Case cases[] = {
      {"MD5 named by default, no qop", make("", "", "", "")},
      {"MD5 with qop auth", make("MD5", "auth", "", "")},
      {"MD5-sess", make("MD5-sess", "auth", "5ccc069c403ebaf9f0171e9517f40e41", "")},
      {"SHA-256 with auth and auth-int offered", make("SHA-256", "auth,auth-int", "", "")},
      {"SHA-256 with only auth-int", make("SHA-256", "auth-int", "", "")},
      {"SHA-256-sess with opaque", make("SHA-256-sess", "auth", "op aque", "")},
      {"SHA-512-256", make("SHA-512-256", "auth", "", "false")},
      {"SHA-512-256-sess with a hashed user name", make("SHA-512-256-sess", "auth", "", "true")},
      {"algorithm written in lower case", make("sha-256", "auth", "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same challenge is both the only WWW-Authenticate line sent and the expectation the peer
    // checks against.
    EXPECT_EQ(DownloadAgainst({DigestChallengeValue(c.challenge)}, c.challenge), kNetOk);
    // One verdict means one answered request: the client neither skipped the answer nor sent it
    // twice.
    ASSERT_EQ(verdicts_.size(), 1u);
    EXPECT_EQ(verdicts_[0], "");
    EXPECT_EQ(test::ReadFile(Target()), "granted");
  }
}

TEST_F(AuthTest, TheStrongestOfferedSchemeIsAnsweredInTheExactForm) {
  DigestChallenge sha256;
  sha256.algorithm = "SHA-256";
  sha256.qop = "auth,auth-int";
  // The Basic line comes first, yet the Digest challenge is the one answered.
  ASSERT_EQ(DownloadAgainst({"Basic realm=\"updates\"", DigestChallengeValue(sha256)}, sha256),
            kNetOk);
  const std::string answer = LastAuthorization();
  // rfind with position 0 checks for a prefix: the answer must start exactly like this.
  EXPECT_EQ(answer.rfind("Digest username=\"u\", realm=\"updates\", nonce=\"", 0), 0u) << answer;
  EXPECT_NE(answer.find("\", uri=\"/a/f.ver\", algorithm=SHA-256, response=\""), std::string::npos)
      << answer;
  // The answer ends with the qop part and a cnonce of 64 hexadecimal digits.
  const std::string qopPart = "\", qop=auth, nc=00000001, cnonce=\"";
  // 65 is the 64 cnonce digits plus the closing quote. The qop part therefore starts at size − 65
  // − qopPart.size(). Although auth-int was offered too, qop=auth is expected.
  ASSERT_GE(answer.size(), qopPart.size() + 65);
  const size_t at = answer.size() - 65 - qopPart.size();
  EXPECT_EQ(answer.substr(at, qopPart.size()), qopPart) << answer;
  const std::string cnonce = answer.substr(answer.size() - 65, 64);
  EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << answer;
  EXPECT_EQ(answer.back(), '"');

  // Of two MD5 challenges the first one's parameters count.
  DigestChallenge first;
  // The peer checks against first, so the check passes only if the client answered with first's
  // realm and nonce, not second's.
  DigestChallenge second;
  second.realm = "other";
  second.nonce = "ffff";
  ASSERT_EQ(DownloadAgainst({DigestChallengeValue(first), DigestChallengeValue(second)}, first),
            kNetOk);
  EXPECT_EQ(verdicts_[0], "");

  // A hashed user name is announced as such.
  DigestChallenge hashed;
  hashed.algorithm = "SHA-512-256-sess";
  hashed.qop = "auth";
  hashed.userhash = "true";
  ASSERT_EQ(DownloadAgainst({DigestChallengeValue(hashed)}, hashed), kNetOk);
  EXPECT_NE(LastAuthorization().find("algorithm=SHA-512-256-sess, "), std::string::npos);
  EXPECT_NE(LastAuthorization().find(", userhash=\"true\""), std::string::npos);
  // With userhash true, the plain user name must not appear in the answer.
  EXPECT_EQ(LastAuthorization().find("username=\"u\""), std::string::npos);
}

TEST_F(AuthTest, AChallengeWithoutNonceOrWithAnUnknownAlgorithmIsNotAnswered) {
  const char* lines[] = {
      "Digest realm=\"updates\"",                              // no nonce
      "Digest nonce=\"abc\"",                                  // no realm
      "Digest realm=\"updates\", nonce=\"abc\", algorithm=SHA-1",  // unknown algorithm
      "Negotiate",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // The expected challenge is never used here. An empty verdict list and a single request show
    // that the client gave up without answering.
    EXPECT_EQ(DownloadAgainst({line}, DigestChallenge{}), kNetErrServerAuth);
    EXPECT_EQ(peer_->Requests().size(), 1u);
    EXPECT_TRUE(verdicts_.empty());
    EXPECT_FALSE(test::Exists(Target()));
  }
}

TEST_F(TransportTest, BasicCredentialsAreSentOnceAndAnEmptyPasswordKeepsItsColon) {
  HttpTestPeer peer;
  const test::HeaderList challenge = {{"WWW-Authenticate", "Basic realm=\"updates\""},
                                      {"Connection", "keep-alive"}};
  // Two scripts are queued. The first challenges once and then grants. The second refuses both
  // times.
  peer.Script(AnswerInTurn({HttpAnswer(401, challenge, "who?"), HttpAnswer(200, {}, "hello u")}));
  peer.Script(AnswerInTurn({HttpAnswer(401, challenge), HttpAnswer(401, challenge)}));
  CTcpProtocol tcp;
  CHttpTransport http(&tcp, false);
  HttpDownloadRequest request = Request(peer.port());
  request.password = "";
  HttpResponseInfo info;
  ASSERT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetOk);
  EXPECT_EQ(test::ReadFile(Target()), "hello u");
  ASSERT_TRUE(peer.WaitForRequests(2));
  // The value is fixed for user "u" with an empty password, so dropping the colon would change it.
  EXPECT_EQ(HeaderOf(peer.Requests()[1], "Authorization"), "Basic dTo=");
  // The first request on the kept connection, the answer on the same one.
  EXPECT_EQ(peer.ConnectionCount(), 1u);

  // Refused again: the answer is not repeated.
  request.password = "p";
  // Four requests in total means the second 401 did not trigger another answer, and the result is
  // an auth error.
  EXPECT_EQ(http.DownloadToFile(request, Target().c_str(), &info), kNetErrServerAuth);
  ASSERT_TRUE(peer.WaitForRequests(4));
  EXPECT_EQ(peer.Requests().size(), 4u);
  // It differs from the second request's value only because the password is now "p".
  EXPECT_EQ(HeaderOf(peer.Requests()[3], "Authorization"), "Basic dTpw");
}

}  // namespace
