// A stand-in for the repository client's two package calls, over the updater's download manager.
#include "tests/support/package_source/download_package_source.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "common/crypto/hash/sha1.h"
#include "common/metadata/application_info.h"
#include "updater/net/download/download_manager.h"

namespace test {

std::string Sha1Hex(const std::string& bytes) {
  Sha1Context ctx;
  Sha1Init(&ctx);
  Sha1Update(&ctx, bytes.data(), bytes.size());
  Sha1Final(&ctx);
  const uint8_t* digest = Sha1GetDigest(&ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Each digest byte gives two digits, high nibble first, so the byte 0xA7 becomes "a7".
  for (size_t i = 0; i < kSha1DigestSize; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

int32_t DownloadPackageSource::DownloadApplicationPackage(const char* baseId,
                                                          const ApplicationInfo& application,
                                                          const char* target) {
  std::string prefix = baseId;
  std::replace(prefix.begin(), prefix.end(), '.', '/');
  lastUrl = baseUrl_ + prefix + "/" + application.path;
  // Both are recorded before the download runs, so tests can read them even when it fails.
  lastTarget = target;
  return manager_.DownloadFile(1, lastUrl.c_str(), target, params_, nullptr, nullptr, nullptr,
                               false, false, nullptr);
}

int32_t DownloadPackageSource::VerifyFileHash(const ApplicationInfo& application,
                                              const char* file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened is reported with the same error as a hash mismatch.
  if (!in) return UPD_ERR_SIGNATURE;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The record's hash is lower-cased to match Sha1Hex's output, so a hash stored in upper case
  // still compares equal.
  std::string expected = application.hash;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Sha1Hex(bytes.str()) == expected ? 0 : UPD_ERR_SIGNATURE;
}

}  // namespace test
