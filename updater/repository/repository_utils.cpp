// Repository utilities: platform names, licence versions, language codes, file digests, remote paths, the channel text and the discarding logger.
#include "updater/repository/repository_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crypto/hash/hash_algorithm.h"
#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/net/transport/http/file_helpers.h"

const char* GetOsName() { return "linux"; }

const char* GetArchName() { return "x64"; }

// Each number is parsed with base 0 and the next parse starts at end + 1, so the one character
// after a number is skipped whatever it is. Trace "1.2.3": 1 goes to bits 48..63, 2 to bits
// 32..47, and 3 is not masked, so its full 32 bits fill the low half. The result is
// 0x0001000200000003.
uint64_t ParseVersion3(const char* text) {
  if (text == nullptr) return 0;
  uint32_t value = 0;
  char* end = nullptr;
  if (StrToUInt32End(text, &value, &end, 0) != 0) return 0;
  uint64_t result = static_cast<uint64_t>(value & 0xFFFFu) << 48;
  // A text holding only a major number stops here, so "2" gives 0x0002000000000000.
  if (*end == '\0') return result;
  if (StrToUInt32End(end + 1, &value, &end, 0) != 0) return result;
  result |= static_cast<uint64_t>(value & 0xFFFFu) << 32;
  if (*end == '\0') return result;
  if (StrToUInt32End(end + 1, &value, &end, 0) != 0) return result;
  return result | value;
}

char* NormalizeLanguageCode(char* text, uint64_t size) {
  if (text == nullptr || size == 0) return text;
  // The length is capped at size, so a buffer without a NUL is not searched past its end.
  const size_t length = strnlen(text, static_cast<size_t>(size));
  char* dash = static_cast<char*>(std::memchr(text, '-', length));
  if (dash == nullptr) return text;
  *dash = '_';
  const uint64_t position = static_cast<uint64_t>(dash - text);
  // The count covers every byte of the buffer after the dash. For "en-us" in a 16-byte buffer,
  // position is 2, so 13 bytes are passed.
  StrToUpperN(dash + 1, static_cast<size_t>(size - position - 1));
  return text;
}

bool GetFileDigestHex(const char* path, int32_t hashId, std::string& hex) {
  hex.clear();
  // Other ids are turned away before any algorithm or file is touched.
  if (hashId != kHashIdSha1 && hashId != kHashIdSha256) return false;
  CountedPtr<IHashAlgorithm> algorithm = CreateHashAlgorithm(hashId);
  if (!algorithm) return false;
  OsFile* file = OpenFileCreatingDirs(path, kOsFileRead | kOsFileLock, kOsFileOpenExisting,
                                      kOpenRetryWithoutLock);
  if (file == nullptr) return false;
  algorithm->Initialize();
  // Each block the reader hands over is fed to HashCore. The file is closed before the count is
  // checked, so the handle is released on the failure path too.
  const int64_t read = OsFileReadBlocks(file, -1, [&algorithm](const uint8_t* bytes, size_t size) {
    algorithm->HashCore(bytes, 0, static_cast<uint64_t>(size));
    return true;
  });
  (void)OsFileClose(file);
  if (read < 0) return false;
  // This finishes the digest with no trailing data.
  algorithm->HashFinal(nullptr, 0, 0);
  const uint8_t* digest = algorithm->Hash();
  if (digest == nullptr) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint64_t size = algorithm->HashSize();
  // Each byte gives two digits, high nibble first, so 0x3A gives "3A". A SHA-1 digest of 20 bytes
  // becomes 40 digits.
  for (uint64_t i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return true;
}

bool GetFileSha1Hex(const char* path, char* buffer, uint64_t size) {
  std::string hex;
  if (!GetFileDigestHex(path, kHashIdSha1, hex)) return false;
  // With a null buffer, only the readability of the file is reported.
  if (buffer == nullptr) return true;
  // The buffer needs one byte more than the digits for the NUL, so 40 digits need a size of at
  // least 41.
  if (size <= hex.size()) return false;
  std::memcpy(buffer, hex.c_str(), hex.size() + 1);
  return true;
}

RemotePathKind IsRemotePath(const char* text) {
  RemotePathKind kind;
  if (text == nullptr) return kind;
  if (std::strstr(text, "://") != nullptr) {
    kind.remote = true;
  } else if (text[0] == '/' && text[1] == '/') {
    kind.remote = true;
    kind.protocolRelative = true;
  }
  return kind;
}

const char* GetRepositoryChannelName(const UPDATER_PARAMS* params) {
  // The devel flag outranks the channel value.
  if (params->develChannel != 0) return "devel";
  if (params->channel == UPD_CHANNEL_PRERELEASE) return "pre-release";
  return "production";
}

int FormattedLength(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  // A null buffer of size 0 makes vsnprintf return only the needed length, without the NUL. It
  // works on a copy so that `arguments` stays usable for the caller's own formatting.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  return length < 0 ? -1 : length;
}

void CRepositoryLogger::Log(int /*level*/, const char* format, va_list arguments) {
  const int length = FormattedLength(format, arguments);
  if (length < 0) return;
  // One extra byte is allocated for the terminating NUL.
  auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return;
  va_list copy;
  // A fresh copy is needed here because the va_list is used a second time, after FormattedLength
  // made its own pass.
  va_copy(copy, arguments);
  (void)StrFormatV(text, static_cast<size_t>(length) + 1, format, copy);
  va_end(copy);
  std::free(text);
}
