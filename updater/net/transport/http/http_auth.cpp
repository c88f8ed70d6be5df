// HTTP authentication of the updater's transport: the Basic and Digest credentials that answer server and proxy challenges.
#include "updater/net/transport/http/http_auth.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/platform/text/base64.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "updater/net/transport/http/digest_hex.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

// Every answer carries a newly made client nonce, so the request count sent with it stays at its
// first value.
constexpr const char* kNonceCount = "00000001";
// Hexadecimal digest texts with their NUL.
constexpr size_t kHexSize = 65;

using HexDigestFn = bool (*)(const void*, size_t, char*, size_t);

// The NUL test matters: strchr also finds the delimiter string's own terminator, so without it the
// end of the text would count as a delimiter.
bool IsDelimiter(char c, const char* delimiters) {
  return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

// A case-insensitive suffix test: "MD5-sess" ends with "-SESS", and "MD5" (3 characters) is too
// short to end with a 5-character suffix.
bool EndsWithNoCase(const char* text, const char* suffix) {
  size_t n = std::strlen(text);
  size_t m = std::strlen(suffix);
  return n >= m && StrICmp(text + n - m, suffix) == 0;
}

// The parameters of a challenge that an answer uses; values point into the
// caller's copy of the challenge text.
struct Challenge {
  // Members stay null when the challenge lacks them. algorithm keeps its first occurrence, while
  // every other name keeps its last.
  const char* algorithm = nullptr;
  const char* realm = nullptr;
  const char* nonce = nullptr;
  const char* opaque = nullptr;
  const char* userhash = nullptr;
  // Writable because ChooseQop trims and splits the option list in place.
  char* qop = nullptr;
};

// Splits "name=value, name=\"value\", ..." (in place) into the parameters.
Challenge ParseChallenge(char* text) {
  Challenge c;
  QuotedTokenState parts;
  // Commas inside a quoted value stay in their part, because here the quote is not a delimiter and
  // only toggles the quoted stretch.
  for (char* part = TokenizeQuoted(text, ",", '"', &parts); part != nullptr;
       part = TokenizeQuoted(nullptr, ",", '"', &parts)) {
    QuotedTokenState inner;
    char* name = TokenizeQuoted(part, " =\"", '"', &inner);
    // A part made only of delimiters, such as the blank after a trailing comma, yields no name.
    if (name == nullptr) continue;
    // Null for a bare name with nothing after it. Names below compare case-insensitively, and
    // names not listed are ignored.
    char* value = TokenizeQuoted(nullptr, " =\"", '"', &inner);
    if (StrICmp(name, "algorithm") == 0) {
      if (c.algorithm == nullptr) c.algorithm = value;
    } else if (StrICmp(name, "realm") == 0) {
      c.realm = value;
    } else if (StrICmp(name, "nonce") == 0) {
      c.nonce = value;
    } else if (StrICmp(name, "opaque") == 0) {
      c.opaque = value;
    } else if (StrICmp(name, "userhash") == 0) {
      c.userhash = value;
    } else if (StrICmp(name, "qop") == 0) {
      c.qop = value;
    }
  }
  return c;
}

// The qop to answer with: "auth" when offered, else the first option.
const char* ChooseQop(char* options) {
  // Each option is trimmed of blanks and tabs in place. For "auth-int, auth" the first option is
  // auth-int, but auth is returned as soon as it is seen; "auth-int" alone returns auth-int.
  if (options == nullptr) return nullptr;
  const char* first = nullptr;
  char* cursor = nullptr;
  for (char* option = StrTokenize(options, ",", &cursor); option != nullptr;
       option = StrTokenize(nullptr, ",", &cursor)) {
    while (*option == ' ' || *option == '\t') ++option;
    char* end = option + std::strlen(option);
    while (end > option && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
    if (first == nullptr) first = option;
    if (StrICmp(option, "auth") == 0) return option;
  }
  return first;
}

// hash(printf text) as hexadecimal into out; false when the text does not fit or hashing fails.
bool HashFormat(HexDigestFn hash, char* out, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool HashFormat(HexDigestFn hash, char* out, const char* format, ...) {
  char text[8192];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Text that does not fit 8192 bytes with its NUL is refused rather than hashed in cut form.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  // out must hold kHexSize bytes, enough for the longest hexadecimal digest.
  return hash(text, static_cast<size_t>(n), out, kHexSize);
}

}  // namespace

char* TokenizeQuoted(char* text, const char* delimiters, char quote, QuotedTokenState* state) {
  if (delimiters == nullptr || state == nullptr) return nullptr;
  char* p;
  if (text != nullptr) {
    p = text;
    // A new scan starts outside quotes; a continued scan keeps the quote state the previous token
    // left.
    state->inQuotes = 0;
  } else {
    p = state->next;
    if (p == nullptr) return nullptr;
  }
  // Leading delimiters are skipped. A quote that is itself a delimiter opens or closes a stretch
  // and is dropped, so the token starts after it; a plain delimiter met inside quotes starts the
  // token.
  while (*p != '\0' && IsDelimiter(*p, delimiters)) {
    if (*p == quote) {
      state->inQuotes ^= 1;
    } else if (state->inQuotes != 0) {
      break;  // a delimiter inside quotes belongs to the token
    }
    ++p;
  }
  // Only delimiters were left: next stays on the NUL, so later calls also return null.
  if (*p == '\0') {
    state->next = p;
    return nullptr;
  }
  char* token = p;
  // A quote that is not a delimiter stays as the token's first character but still opens the
  // stretch.
  if (*p == quote && !IsDelimiter(*p, delimiters)) {
    state->inQuotes ^= 1;
    ++p;
  }
  while (*p != '\0') {
    // Inside quotes, a delimiter other than the quote stays in the token. Splitting realm="a b" on
    // blanks, '=' and quotes gives realm and then a b, which ends at the closing quote.
    if (IsDelimiter(*p, delimiters)) {
      if (*p == quote) {
        state->inQuotes ^= 1;
        break;
      }
      if (state->inQuotes == 0) break;
    } else if (*p == quote) {
      state->inQuotes ^= 1;
    }
    ++p;
  }
  // The delimiter that ended the token becomes NUL and the scan resumes after it; at the end of
  // the text, next stays on the NUL.
  if (*p != '\0') {
    *p = '\0';
    state->next = p + 1;
  } else {
    state->next = p;
  }
  return token;
}

int32_t DigestAlgorithmOf(const char* value) {
  // Only the first six characters are compared, ignoring case.
  if (value == nullptr || StrNICmp(value, "DIGEST", 6) != 0) return kAuthNone;
  const char* p = value + 6;
  // The one character after the scheme word, its separator, is stepped over, and then any blanks.
  if (*p != '\0') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  char text[1024];
  // The text is copied because ParseChallenge writes NULs into it; parameters longer than 1023
  // characters are cut.
  StrCopy(text, sizeof text, p);
  const char* algorithm = ParseChallenge(text).algorithm;
  // A challenge without an algorithm counts as MD5.
  if (algorithm == nullptr) algorithm = "MD5";
  if (StrICmp(algorithm, "MD5") == 0 || StrICmp(algorithm, "MD5-sess") == 0) {
    return kAuthDigestMd5;
  }
  if (StrICmp(algorithm, "SHA-256") == 0 || StrICmp(algorithm, "SHA-256-sess") == 0) {
    return kAuthDigestSha256;
  }
  if (StrICmp(algorithm, "SHA-512-256") == 0 || StrICmp(algorithm, "SHA-512-256-sess") == 0) {
    return kAuthDigestSha512_256;
  }
  return kAuthNone;
}

bool MakeCnonce(char* buffer, size_t size) {
  // Any call with size 0 succeeds without writing. A null buffer with a non-zero size fails.
  if (buffer == nullptr || size == 0) return size == 0;
  size_t position = 0;
  // For size 65 the loop runs at positions 0, 16, 32 and 48. In a shorter last step, snprintf
  // writes only the digits that fit.
  while (position + 1 < size) {
    uint64_t value = 0;
    if (OsRandomBytes(&value, sizeof value) != 0) {
      buffer[0] = '\0';
      return false;
    }
    std::snprintf(buffer + position, size - position, "%016llx",
                  static_cast<unsigned long long>(value));
    position += 16;
  }
  // The terminator at size - 1 is set in every successful case.
  buffer[size - 1] = '\0';
  return true;
}


namespace {

bool HasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Appends printf output to the NUL-terminated text in out (size bytes); false
// when it does not fit whole.
bool AppendFormat(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool AppendFormat(char* out, size_t size, const char* format, ...) {
  // A used length of size or more means out has no NUL within size bytes, so nothing is appended.
  size_t used = std::strlen(out);
  if (used >= size) return false;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out + used, size - used, format, args);
  va_end(args);
  return n >= 0 && used + static_cast<size_t>(n) < size;
}

}  // namespace

bool BuildBasicCredentials(const char* user, const char* password, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (user == nullptr || user[0] == '\0') return false;
  char plain[1024];
  // A null password counts as empty: user a with no password gives "a:", whose Base64 form is
  // YTo=.
  int n = std::snprintf(plain, sizeof plain, "%s:%s", user, password != nullptr ? password : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof plain) return false;
  char encoded[512];
  uint64_t written = 0;
  if (!Base64Encode(plain, static_cast<size_t>(n), encoded, sizeof encoded, &written)) return false;
  // out was emptied above, so the Basic text starts at its first byte.
  if (!AppendFormat(out, size, "Basic %s", encoded)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool BuildDigestCredentials(const char* challenge, const char* method, const char* uri,
                            const char* user, const char* password, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (challenge == nullptr || method == nullptr || uri == nullptr) return false;
  if (user == nullptr || user[0] == '\0') return false;
  if (password == nullptr) password = "";
  // The challenge is cut to kDigestChallengeSize - 1 characters and then split in place.
  char text[kDigestChallengeSize];
  StrCopy(text, sizeof text, challenge);
  Challenge c = ParseChallenge(text);
  if (c.realm == nullptr || c.nonce == nullptr) return false;
  const char* algorithm = c.algorithm != nullptr ? c.algorithm : "MD5";
  const char* qop = ChooseQop(c.qop);

  char cnonce[kHexSize];
  if (!MakeCnonce(cnonce, sizeof cnonce)) return false;

  // Any algorithm other than the SHA-256 and SHA-512-256 forms hashes with MD5. Its name is still
  // sent as given.
  HexDigestFn hash = DigestMd5Hex;
  if (StrICmp(algorithm, "SHA-256") == 0 || StrICmp(algorithm, "SHA-256-sess") == 0) {
    hash = DigestSha256Hex;
  } else if (StrICmp(algorithm, "SHA-512-256") == 0 ||
             StrICmp(algorithm, "SHA-512-256-sess") == 0) {
    hash = DigestSha512_256Hex;
  }

  // ha1 is the digest of user:realm:password. With a -sess algorithm it is replaced by the digest
  // of ha1:nonce:cnonce.
  char ha1[kHexSize];
  if (!HashFormat(hash, ha1, "%s:%s:%s", user, c.realm, password)) return false;
  if (EndsWithNoCase(algorithm, "-sess")) {
    char session[kHexSize];
    if (!HashFormat(hash, session, "%s:%s:%s", ha1, c.nonce, cnonce)) return false;
    std::memcpy(ha1, session, sizeof ha1);
  }

  // These requests carry no body, so auth-int uses the digest of empty input as the body digest
  // inside ha2.
  char ha2[kHexSize];
  if (qop != nullptr && StrICmp(qop, "auth-int") == 0) {
    char emptyBody[kHexSize];
    if (!hash("", 0, emptyBody, sizeof emptyBody)) return false;
    if (!HashFormat(hash, ha2, "%s:%s:%s", method, uri, emptyBody)) return false;
  } else if (!HashFormat(hash, ha2, "%s:%s", method, uri)) {
    return false;
  }

  // With no qop, the response digests ha1:nonce:ha2. With auth or auth-int it digests ha1, nonce,
  // nonce count, cnonce, qop and ha2 in that order. For any other qop it stays empty.
  char response[kHexSize] = "";
  if (qop == nullptr) {
    if (!HashFormat(hash, response, "%s:%s:%s", ha1, c.nonce, ha2)) return false;
  } else if (StrICmp(qop, "auth") == 0 || StrICmp(qop, "auth-int") == 0) {
    if (!HashFormat(hash, response, "%s:%s:%s:%s:%s:%s", ha1, c.nonce, kNonceCount, cnonce, qop,
                    ha2)) {
      return false;
    }
  }

  // When the challenge says userhash=true, the name sent is the digest of user:realm rather than
  // the plain name.
  bool hashedUser = c.userhash != nullptr && StrICmp(c.userhash, "true") == 0;
  char userHash[kHexSize];
  if (hashedUser && !HashFormat(hash, userHash, "%s:%s", user, c.realm)) return false;
  const char* userName = hashedUser ? userHash : user;

  // Values from the challenge and the user name go into the head as they are.
  if (HasLineBreak(userName) || HasLineBreak(c.realm) || HasLineBreak(c.nonce) ||
      HasLineBreak(algorithm) || HasLineBreak(qop) || HasLineBreak(c.opaque)) {
    return false;
  }

  // qop, nc and cnonce follow only when a qop was chosen. opaque and userhash follow only when the
  // challenge had them.
  bool fits = AppendFormat(out, size,
                           "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                           "algorithm=%s, response=\"%s\"",
                           userName, c.realm, c.nonce, uri, algorithm, response);
  if (fits && qop != nullptr) {
    fits = AppendFormat(out, size, ", qop=%s, nc=%s, cnonce=\"%s\"", qop, kNonceCount, cnonce);
  }
  if (fits && c.opaque != nullptr) fits = AppendFormat(out, size, ", opaque=\"%s\"", c.opaque);
  if (fits && c.userhash != nullptr) {
    fits = AppendFormat(out, size, ", userhash=\"%s\"", hashedUser ? "true" : "false");
  }
  // Any part that does not fit empties out, so a caller never gets a partial header from this
  // function.
  if (!fits) out[0] = '\0';
  return fits;
}
