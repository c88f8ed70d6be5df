// The certificate download client as the certificate code sees it: a small HTTP GET interface and its User-Agent source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/byte_array.h"

// Results of AuthenticodeHttpClientInterface::Get.
enum : int32_t {
  kCertDownloadOk = 0,
  kCertDownloadNoMemory = 12,    // also a URL without a path, or a body above the maximum
  kCertDownloadBadArgument = 18,
  kCertDownloadNotHttp = 36,     // the URL is not an "http://" URL
  kCertDownloadFailed = 37,
  kCertDownloadNotFound = 38,
};

// User-Agent kinds handed to Get (2: the updater's User-Agent text).
enum : int32_t {
  kUserAgentNone = 0,
  kUserAgentUpdater = 2,
};

// Fetches certificates and trust lists over plain HTTP.
class AuthenticodeHttpClientInterface {
 public:
  virtual ~AuthenticodeHttpClientInterface() = default;

  // GETs `url` (urlLength bytes, NUL-terminated) into `response`, giving up
  // after `timeoutSeconds` and refusing bodies above `maximumSize` bytes.
  // `extraHeaders` (or null) is added to the request; `userAgentKind` picks
  // the User-Agent line. Returns 0 or a kCertDownload code.
  virtual int32_t Get(ByteArray& response, const char* url, uint64_t urlLength,
                      int32_t timeoutSeconds, uint64_t maximumSize, const char* extraHeaders,
                      int32_t userAgentKind) = 0;
};

namespace Authenticode {

// Supplies the User-Agent text of the download client.
class UserAgentProvider {
 public:
  virtual ~UserAgentProvider() = default;
  // Writes the text for `kind` into `buffer` (size bytes, NUL-terminated).
  virtual bool GetUserAgent(char* buffer, size_t size, int32_t kind) = 0;
};

}  // namespace Authenticode
