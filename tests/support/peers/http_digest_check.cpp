// Server-side HTTP Digest checks (RFC 7616) for the scripted peer: challenges, and verification of the answers.
#include "tests/support/peers/http_digest_check.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <map>

namespace test {
namespace {

// Returns a lower-cased copy. Casting through unsigned char keeps std::tolower defined for bytes
// above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The size test comes first so that substr never starts before the beginning. For example,
// "MD5-sess" ends with "-sess" and "SHA-256" does not.
bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         Lower(text.substr(text.size() - suffix.size())) == Lower(suffix);
}

// Any name not listed, "MD5", "MD5-sess" and unknown names alike, falls back to MD5. Each -sess
// variant shares the hash of its base algorithm.
const EVP_MD* DigestFor(const std::string& algorithm) {
  std::string a = Lower(algorithm);
  if (a == "sha-256" || a == "sha-256-sess") return EVP_sha256();
  if (a == "sha-512-256" || a == "sha-512-256-sess") return EVP_sha512_256();
  return EVP_md5();
}

// Hashes `data` with `md` and writes each byte as two lower-case hex digits, high nibble first;
// byte 0xA3 becomes "a3". The text is twice the digest size: 32 characters for MD5, 64 for SHA-256
// and SHA-512/256.
std::string Hex(const EVP_MD* md, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// name=value and name="value" pairs of a credentials value after its scheme
// word; names lower-cased. Records which values were quoted.
bool ParseParameters(const std::string& text, std::map<std::string, std::string>* values,
                     std::map<std::string, bool>* quoted, std::string* error) {
  size_t at = 0;
  // Each pass skips spaces and commas, then takes a name up to '='. The value is either the text
  // up to the next '"' or, unquoted, the text up to the next comma with trailing spaces removed.
  // For example, `a="x, y", b=1 ` gives a → `x, y` (quoted) and b → `1` (unquoted).
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
    if (at >= text.size()) break;
    size_t eq = text.find('=', at);
    if (eq == std::string::npos) {
      *error = "parameter without '=' at " + text.substr(at);
      return false;
    }
    // The name is lower-cased but not trimmed, so a space before '=' stays part of the name.
    std::string name = Lower(text.substr(at, eq - at));
    at = eq + 1;
    std::string value;
    bool isQuoted = at < text.size() && text[at] == '"';
    if (isQuoted) {
      // The first following quote closes the value; a backslash does not escape it.
      size_t close = text.find('"', at + 1);
      if (close == std::string::npos) {
        *error = "unterminated quote in " + name;
        return false;
      }
      value = text.substr(at + 1, close - at - 1);
      at = close + 1;
    } else {
      size_t end = text.find(',', at);
      value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      at = end == std::string::npos ? text.size() : end;
    }
    // Names are already lower-cased, so "Nonce" and "nonce" count as the same parameter given
    // twice.
    if (values->count(name) != 0) {
      *error = "parameter " + name + " given twice";
      return false;
    }
    (*values)[name] = value;
    (*quoted)[name] = isQuoted;
  }
  return true;
}

}  // namespace

// Realm and nonce are always written, quoted, and the other parameters appear only when set.
// Algorithm and userhash are written unquoted, the rest quoted. With qop "auth" and algorithm
// "SHA-256" the text reads: Digest realm="…", qop="auth", algorithm=SHA-256, nonce="…".
std::string DigestChallengeValue(const DigestChallenge& c) {
  std::string value = "Digest realm=\"" + c.realm + "\"";
  if (!c.qop.empty()) value += ", qop=\"" + c.qop + "\"";
  if (!c.algorithm.empty()) value += ", algorithm=" + c.algorithm;
  value += ", nonce=\"" + c.nonce + "\"";
  if (!c.opaque.empty()) value += ", opaque=\"" + c.opaque + "\"";
  if (!c.userhash.empty()) value += ", userhash=" + c.userhash;
  return value;
}

std::string CheckDigestAnswer(const std::string& credentials, const std::string& method,
                              const std::string& target, const std::string& body,
                              const DigestChallenge& c) {
  // The scheme word is compared without regard to case, and the single space after it is part of
  // the match; everything after those seven characters goes to the parameter parser.
  if (strncasecmp(credentials.c_str(), "Digest ", 7) != 0) return "not a Digest answer";
  std::map<std::string, std::string> v;
  std::map<std::string, bool> quoted;
  std::string error;
  if (!ParseParameters(credentials.substr(7), &v, &quoted, &error)) return error;
  // Checks one parameter three ways: it must be present, equal `expected` exactly (case matters),
  // and be quoted exactly when `mustQuote` says so. It returns the first problem as text, or ""
  // when all three hold.
  auto need = [&](const char* name, const std::string& expected, bool mustQuote) -> std::string {
    if (v.count(name) == 0) return std::string("missing ") + name;
    if (v[name] != expected) return std::string(name) + " is " + v[name] + ", not " + expected;
    if (quoted[name] != mustQuote) return std::string(name) + (mustQuote ? " not quoted" : " quoted");
    return "";
  };

  // When the challenge names no algorithm, the answer is still checked against "MD5", so the
  // client's credentials must carry algorithm=MD5 even then.
  const std::string algorithm = c.algorithm.empty() ? "MD5" : c.algorithm;
  const EVP_MD* md = DigestFor(algorithm);
  // With userhash "true" (any case), the expected username is the hex hash of "user:realm" under
  // the challenge's algorithm; otherwise it is the plain user name.
  const bool hashed = Lower(c.userhash) == "true";
  const std::string userName = hashed ? Hex(md, c.user + ":" + c.realm) : c.user;
  // These five checks run in this order, and only the first failure is reported.
  for (const std::string& e :
       {need("username", userName, true), need("realm", c.realm, true), need("nonce", c.nonce, true),
        need("uri", target, true), need("algorithm", algorithm, false)}) {
    if (!e.empty()) return e;
  }
  // An opaque must be echoed back exactly, and quoted, when one was offered. It must be absent
  // when none was.
  if (!c.opaque.empty()) {
    if (std::string e = need("opaque", c.opaque, true); !e.empty()) return e;
  } else if (v.count("opaque") != 0) {
    return "opaque sent without one offered";
  }
  if (!c.userhash.empty()) {
    // The client's userhash must be quoted. It must read "true" only when the challenge's value is
    // "true" in any case; any other offered value demands "false".
    if (std::string e = need("userhash", hashed ? "true" : "false", true); !e.empty()) return e;
  } else if (v.count("userhash") != 0) {
    return "userhash sent without one offered";
  }

  std::string qop;
  if (!c.qop.empty()) {
    if (v.count("qop") == 0) return "missing qop";
    qop = v["qop"];
    if (quoted["qop"]) return "qop quoted";
    bool offered = false;
    size_t at = 0;
    // Splits the offered qop text on commas and drops leading spaces from each option. For
    // example, "auth, auth-int" yields "auth" and "auth-int", and the client's qop must equal one
    // of them exactly.
    while (at <= c.qop.size()) {
      size_t end = c.qop.find(',', at);
      std::string option = c.qop.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!option.empty() && option.front() == ' ') option.erase(0, 1);
      if (option == qop) offered = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!offered) return "qop " + qop + " was not offered";
    // Only a nonce count of exactly 00000001, unquoted, is accepted, and a cnonce must then be
    // present and non-empty.
    if (std::string e = need("nc", "00000001", false); !e.empty()) return e;
    if (v.count("cnonce") == 0 || v["cnonce"].empty()) return "missing cnonce";
  } else if (v.count("qop") != 0) {
    return "qop sent without one offered";
  }
  // Without qop, a cnonce is only used by the -sess variants, and there it may be "".
  const std::string cnonce = v.count("cnonce") != 0 ? v["cnonce"] : "";

  // HA1 always hashes the plain user name, even when the username parameter carries a hash. For
  // -sess algorithms HA1 is hashed again with the nonce and cnonce:
  // H(H(user:realm:password):nonce:cnonce).
  std::string ha1 = Hex(md, c.user + ":" + c.realm + ":" + c.password);
  if (EndsWithNoCase(algorithm, "-sess")) ha1 = Hex(md, ha1 + ":" + c.nonce + ":" + cnonce);
  std::string a2 = method + ":" + target;
  // For auth-int, A2 becomes "method:target:H(body)", where the body is the raw bytes after the
  // head as passed in.
  if (qop == "auth-int") {
    a2 += ':';
    a2 += Hex(md, body);
  }
  const std::string ha2 = Hex(md, a2);
  // Without qop the expected value is H(HA1:nonce:HA2). With qop it is
  // H(HA1:nonce:nc:cnonce:qop:HA2), using the nc text the client sent, which has already been
  // checked.
  const std::string expected =
      qop.empty() ? Hex(md, ha1 + ":" + c.nonce + ":" + ha2)
                  : Hex(md, ha1 + ":" + c.nonce + ":" + v["nc"] + ":" + cnonce + ":" + qop + ":" + ha2);
  return need("response", expected, true);
}

// Searches a lower-cased copy for "\r\nname:", so the start line can never match and the first
// matching header wins. Positions found in the copy are valid in the original because lower-casing
// keeps the length. Leading spaces and tabs are removed from the value; trailing ones are kept.
std::string HeaderOf(const std::string& message, const std::string& name) {
  std::string lower = Lower(message);
  std::string key = "\r\n" + Lower(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = message.find("\r\n", start);
  std::string value = message.substr(start, end - start);
  size_t first = value.find_first_not_of(" \t");
  return first == std::string::npos ? "" : value.substr(first);
}

PeerScript RequireDigest(std::vector<std::string> challengeLines, DigestChallenge expected,
                         std::string answer, std::vector<std::string>* verdicts) {
  // The parameters are moved into the script. `verdicts` is captured as a raw pointer, so the
  // vector must outlive every connection that runs this script.
  return [challengeLines = std::move(challengeLines), expected = std::move(expected),
          answer = std::move(answer), verdicts](PeerConnection& connection) {
    for (;;) {
      std::string request = connection.ReadRequest();
      // An empty request means the client closed the connection or the read timed out.
      if (request.empty()) return;
      std::string credentials = HeaderOf(request, "Authorization");
      // A request without credentials gets a 401 carrying one WWW-Authenticate header per
      // challenge line, in the given order. The loop then reads the client's retry on the same
      // connection.
      if (credentials.empty()) {
        HeaderList headers;
        for (const std::string& line : challengeLines) headers.push_back({"WWW-Authenticate", line});
        headers.push_back({"Connection", "keep-alive"});
        if (!connection.Send(HttpAnswer(401, headers, "login first"))) return;
        continue;
      }
      // The request line is split as "METHOD target VERSION": the method runs up to the first
      // space, and the target lies between the first and second spaces.
      size_t lineEnd = request.find("\r\n");
      std::string line = request.substr(0, lineEnd);
      size_t space = line.find(' ');
      size_t second = line.find(' ', space + 1);
      std::string method = line.substr(0, space);
      std::string target = line.substr(space + 1, second - space - 1);
      size_t headEnd = request.find("\r\n\r\n");
      // The body is everything after the blank line, as framed by ReadRequest. A chunked body is
      // therefore passed on still in its chunked coding.
      std::string body = request.substr(headEnd + 4);
      std::string verdict = CheckDigestAnswer(credentials, method, target, body, expected);
      verdicts->push_back(verdict);
      // Only the first credentialed request on a connection is judged. Its verdict is recorded
      // before the reply is sent, and the script ends either way.
      connection.Send(verdict.empty() ? answer : HttpAnswer(403, {}, verdict));
      return;
    }
  };
}

}  // namespace test
