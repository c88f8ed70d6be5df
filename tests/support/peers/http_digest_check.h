// Server-side HTTP Digest checks (RFC 7616) for the scripted peer: challenges, and verification of the answers.
#pragma once

#include <string>
#include <vector>

#include "tests/support/peers/http_test_peer.h"

namespace test {

// What the peer offers and expects.
struct DigestChallenge {
  std::string algorithm;     // as written in the challenge ("SHA-256", "MD5-sess", ...); empty: none named
  std::string realm = "updates";
  std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  std::string opaque;        // empty: none
  std::string qop;           // offered options as one text ("auth,auth-int"); empty: none
  std::string userhash;      // "true", "false" or empty for no parameter
  std::string user = "u";
  std::string password = "p";
};

// The challenge value: "Digest realm=\"...\", nonce=\"...\"" with the other
// parameters that are set.
std::string DigestChallengeValue(const DigestChallenge& challenge);

// Checks a "Digest ..." credentials value (of Authorization or
// Proxy-Authorization) for a request with the given method, target and body,
// computing every digest with libcrypto. Returns "" when the answer is right,
// else what is wrong.
std::string CheckDigestAnswer(const std::string& credentials, const std::string& method,
                              const std::string& target, const std::string& body,
                              const DigestChallenge& challenge);

// The value of the first header `name` (case-insensitive) of a raw request or
// answer, or "" when there is none.
std::string HeaderOf(const std::string& message, const std::string& name);

// Serves one connection: answers requests without credentials with 401 and
// the challenge lines (WWW-Authenticate values in this order), then checks
// the first answer with credentials, sends `answer` when the check passes
// and a 403 otherwise. Every verdict (empty when right) goes to `verdicts`,
// which must outlive the connection.
PeerScript RequireDigest(std::vector<std::string> challengeLines, DigestChallenge expected,
                         std::string answer, std::vector<std::string>* verdicts);

}  // namespace test
