// The certificate download client interface and the User-Agent provider it asks: what the certificate code fetches with.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteArray;

// Results of AuthenticodeHttpClientInterface::Get.
enum : int32_t {
  kCertDownloadOk = 0,
  kCertDownloadNoMemory = 12,      // no memory, a URL without a path, a body above the maximum
  kCertDownloadBadArgument = 18,   // no URL or a URL length of 0
  kCertDownloadNotHttp = 36,       // not an "http://" URL
  kCertDownloadFailed = 37,        // connection, protocol or HTTP failure
  kCertDownloadNotFound = 38,      // 404 and the other "not found" statuses
};

// User-Agent kinds handed to Get (2: the updater's User-Agent text).
enum : int32_t {
  kUserAgentNone = 0,
  kUserAgentUpdater = 2,
};

// Fetches small objects (trust lists, issuer certificates) over plain HTTP.
class AuthenticodeHttpClientInterface {
 public:
  virtual ~AuthenticodeHttpClientInterface() = default;

  // GETs `url` (urlLength bytes, or up to its NUL) into `response`, waiting
  // at most timeoutSeconds per network step and accepting at most maxSize
  // body bytes. extraHeader: further header lines or null. userAgentKind:
  // which User-Agent text to send (0 none). 0, or one of the codes above.
  virtual int32_t Get(ByteArray& response, const char* url, uint64_t urlLength,
                      int32_t timeoutSeconds, uint64_t maxSize, const char* extraHeader,
                      int32_t userAgentKind) = 0;
};

namespace Authenticode {

// Supplies the User-Agent text of a download.
class UserAgentProvider {
 public:
  virtual ~UserAgentProvider() = default;
  // Writes the text for `kind` into `buffer` (`size` bytes, terminated);
  // false when there is none.
  virtual bool GetUserAgent(char* buffer, size_t size, int32_t kind) = 0;
};

}  // namespace Authenticode
