// Pieces of HTTP authentication: the quote-aware tokenizer, the Digest algorithm of a challenge,
// client nonces, and the credentials that answer a Basic or Digest challenge.
#pragma once

#include <cstddef>
#include <cstdint>

// Authentication schemes of a challenge, weakest first.
enum : int32_t {
  kAuthNone = 0,
  kAuthBasic = 1,
  kAuthDigestMd5 = 2,
  kAuthDigestSha256 = 3,
  kAuthDigestSha512_256 = 4,
};

// Where TokenizeQuoted continues, and whether it is inside a quoted stretch.
struct QuotedTokenState {
  char* next = nullptr;
  uint8_t inQuotes = 0;
};

// strtok_r that keeps delimiters inside a quoted stretch: a non-null text
// starts a new scan, null continues. The quote character toggles the quoted
// stretch wherever it occurs; when it is also a delimiter it is removed,
// otherwise it stays in the token. The delimiter that ends a token is
// overwritten with a NUL. Returns the next token, or null at the end (and
// for null delimiters or state).
char* TokenizeQuoted(char* text, const char* delimiters, char quote, QuotedTokenState* state);

// The scheme number of a challenge value that begins with its scheme word:
// 2 for Digest with MD5 (or no algorithm) or MD5-sess, 3 for SHA-256[-sess],
// 4 for SHA-512-256[-sess]; 0 for any other algorithm or a value that is not
// a Digest challenge.
int32_t DigestAlgorithmOf(const char* value);

// Fills buffer (size bytes) with lower-case hexadecimal digits from the
// kernel's random source, 16 per 64-bit value, and a NUL at size - 1 (size 65
// gives 64 digits). False when no random bytes can be had (the buffer is then
// emptied when size > 0).
[[nodiscard]] bool MakeCnonce(char* buffer, size_t size);

// The longest challenge text a Digest answer is computed from.
constexpr size_t kDigestChallengeSize = 1024;

// "Basic <base64 of user:password>" into out (size bytes, NUL-terminated).
// False, with out empty, without a user name or when it does not fit.
[[nodiscard]] bool BuildBasicCredentials(const char* user, const char* password, char* out,
                                         size_t size);

// The Digest answer ("Digest username=..., response=...") to a challenge's
// parameters (the text after the scheme word) for a request's method and URI,
// with a fresh client nonce. False, with out empty, without a user name, realm
// or nonce, when a value from the challenge or the user name holds a line
// break, when hashing fails, or when it does not fit.
[[nodiscard]] bool BuildDigestCredentials(const char* challenge, const char* method,
                                          const char* uri, const char* user,
                                          const char* password, char* out, size_t size);
