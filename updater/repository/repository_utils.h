// Small pieces the repository client stands on: platform names, licence versions, language codes, file digests, remote paths, the channel text and the metadata logger.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/metadata/loggable.h"
#include "updater/interface/updater_api.h"

// The operating-system and architecture names of this build: "linux", "x64".
const char* GetOsName();
const char* GetArchName();

// Packs a licence version "a.b.c" as (a & 0xFFFF) << 48 | (b & 0xFFFF) << 32
// | c. Each number is read in C notation (leading blanks skipped, "0x"
// hexadecimal, a leading 0 octal); exactly one character of any kind
// separates two numbers, and anything behind the third is ignored. 0 when the
// first number is not there or does not fit 32 bits; a later number that is
// not there or does not fit ends the result with the parts read so far.
uint64_t ParseVersion3(const char* text);

// Turns the first '-' of `text` (a buffer of `size` bytes) into '_' and the
// letters a-z behind it into A-Z ("en-us" -> "en_US"); the characters before
// it stay. A text without '-' is unchanged. Returns text.
char* NormalizeLanguageCode(char* text, uint64_t size);

// The digest of the file at `path` by `hashId` (kHashIdSha1 or
// kHashIdSha256 of common/crypto/hash/hash_algorithm.h) as upper-case hexadecimal
// digits in `hex`. A file another process holds locked is read without the
// lock. False (hex empty) when the file cannot be opened or read, or for any
// other id.
[[nodiscard]] bool GetFileDigestHex(const char* path, int32_t hashId, std::string& hex);

// SHA-1 of the file at `path` (GetFileDigestHex). Without a buffer: true when
// the file could be read. With one: the digest as 40 upper-case hexadecimal
// digits and a NUL, which needs size above 40; a smaller buffer gives false
// and is not written. False when the file cannot be opened or read.
[[nodiscard]] bool GetFileSha1Hex(const char* path, char* buffer, uint64_t size);

// How a path or URL of the metadata is to be reached.
struct RemotePathKind {
  bool remote = false;            // holds "://" or starts with "//"
  bool protocolRelative = false;  // starts with "//" and holds no "://"
};
RemotePathKind IsRemotePath(const char* text);

// The channel text of repository requests: "devel" when develChannel is set,
// else "pre-release" for channel 1, else "production".
const char* GetRepositoryChannelName(const UPDATER_PARAMS* params);

// Length of the text that `format` makes of (a copy of) `arguments`, or -1
// when formatting fails.
int FormattedLength(const char* format, va_list arguments);

// The logger the repository metadata classes are given inside the library:
// it formats each message and discards it (the library has no log of its own).
class CRepositoryLogger : public Repository::ILoggable {
 public:
  ~CRepositoryLogger() override = default;
  void Log(int level, const char* format, va_list arguments) override;
};
