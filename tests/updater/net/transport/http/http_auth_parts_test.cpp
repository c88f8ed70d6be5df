// Tests of the authentication pieces: the quote-aware tokenizer, challenge algorithms and client nonces.
#include "updater/net/transport/http/http_auth.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "updater/net/transport/http/http_transport.h"

namespace {

std::vector<std::string> Tokens(std::string text, const char* delimiters, char quote = '"') {
  std::vector<std::string> out;
  QuotedTokenState state;
  for (char* t = TokenizeQuoted(text.data(), delimiters, quote, &state); t != nullptr;
       t = TokenizeQuoted(nullptr, delimiters, quote, &state)) {
    out.emplace_back(t);
  }
  return out;
}

TEST(TokenizeQuoted, KeepsDelimitersInsideQuotes) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  } const cases[] = {
      // The quote is a delimiter: it is removed and the space inside stays.
      {"realm=\"A B\"", " =\"", {"realm", "A B"}},
      // The quote is no delimiter: a quoted comma does not split, quotes stay.
      {"realm=\"a,b\", nonce=\"x\"", ",", {"realm=\"a,b\"", " nonce=\"x\""}},
      {"qop=\"auth,auth-int\"", " =\"", {"qop", "auth,auth-int"}},
      // An equals sign inside quotes (a base64 nonce) stays in the value.
      {"nonce=\"ab==\"", " =\"", {"nonce", "ab=="}},
      {"algorithm=SHA-256", " =\"", {"algorithm", "SHA-256"}},
      // Runs of delimiters give no empty tokens.
      {",,a,,b,", ",", {"a", "b"}},
      // An empty quoted value gives no token.
      {"opaque=\"\"", " =\"", {"opaque"}},
      {"", ",", {}},
      {"   ", " ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokens(c.text, c.delimiters), c.tokens);
  }
}

TEST(TokenizeQuoted, NullDelimitersOrStateGiveNothing) {
  char text[] = "a,b";
  QuotedTokenState state;
  EXPECT_EQ(TokenizeQuoted(text, nullptr, '"', &state), nullptr);
  EXPECT_EQ(TokenizeQuoted(text, ",", '"', nullptr), nullptr);
  QuotedTokenState fresh;
  EXPECT_EQ(TokenizeQuoted(nullptr, ",", '"', &fresh), nullptr);
}

TEST(DigestAlgorithmOf, NamesTheSchemeOfEachAlgorithm) {
  struct Case {
    const char* value;
    int32_t scheme;
  } const cases[] = {
      {"Digest realm=\"r\", nonce=\"n\"", kAuthDigestMd5},  // no algorithm: MD5
      {"Digest realm=\"r\", algorithm=MD5", kAuthDigestMd5},
      {"DIGEST algorithm=md5-sess, realm=\"r\"", kAuthDigestMd5},
      {"Digest realm=\"r\", algorithm=SHA-256", kAuthDigestSha256},
      {"Digest algorithm=\"SHA-256-sess\"", kAuthDigestSha256},
      {"Digest algorithm=SHA-512-256", kAuthDigestSha512_256},
      {"digest\talgorithm=sha-512-256-SESS", kAuthDigestSha512_256},
      // The first algorithm parameter counts.
      {"Digest algorithm=SHA-256, algorithm=MD5", kAuthDigestSha256},
      // A quoted comma does not end the realm.
      {"Digest realm=\"a, algorithm=MD5\", algorithm=SHA-512-256", kAuthDigestSha512_256},
      {"Digest algorithm=SHA-1", kAuthNone},
      {"Digest algorithm=SHA-256-foo", kAuthNone},
      {"Basic realm=\"r\"", kAuthNone},
      {"Negotiate", kAuthNone},
      {"", kAuthNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DigestAlgorithmOf(c.value), c.scheme);
  }
  EXPECT_EQ(DigestAlgorithmOf(nullptr), kAuthNone);
}

TEST(MakeCnonce, GivesSixtyFourFreshHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    char cnonce[65];
    ASSERT_TRUE(MakeCnonce(cnonce, sizeof cnonce));
    std::string text(cnonce);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(MakeCnonce, BoundsItsOutputBySize) {
  char small[10];
  ASSERT_TRUE(MakeCnonce(small, sizeof small));
  EXPECT_EQ(std::string(small).size(), 9u);
  char one[1] = {'x'};
  ASSERT_TRUE(MakeCnonce(one, sizeof one));
  EXPECT_EQ(one[0], '\0');
  char untouched[1] = {'x'};
  EXPECT_TRUE(MakeCnonce(untouched, 0));
  EXPECT_EQ(untouched[0], 'x');
}

TEST(ReadHeaderToken, TakesTheFirstWordAfterThePrefix) {
  char out[8];
  EXPECT_EQ(ReadHeaderToken("ETAG: \"abc\" W/x", "ETAG:", out, sizeof out), 0);
  EXPECT_STREQ(out, "\"abc\"");
  EXPECT_EQ(ReadHeaderToken("CONNECTION:\tkeep-alive", "CONNECTION:", out, sizeof out), 0);
  EXPECT_STREQ(out, "keep-al");  // cut to the buffer
  EXPECT_EQ(ReadHeaderToken("CONNECTION:   ", "CONNECTION:", out, sizeof out), -1);
  EXPECT_EQ(ReadHeaderToken("X-ETAG: a", "ETAG:", out, sizeof out), -1);
}

}  // namespace
