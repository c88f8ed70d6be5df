// A stand-in for the repository client's two package calls, over the updater's download manager: package URL from a base URL and the dotted identifier, SHA-1 check of the file.
#pragma once

#include <cstdint>
#include <string>

#include "updater/interface/updater_api.h"
#include "updater/repository/pcu_manager.h"

class CDownloadManager;

namespace test {

class DownloadPackageSource : public IApplicationPackageSource {
 public:
  // `baseUrl` ends with '/'; packages are fetched from baseUrl, the
  // identifier with '.' turned into '/', '/', and the record's "path".
  DownloadPackageSource(CDownloadManager& manager, const UPDATER_PARAMS* params, std::string baseUrl)
      : manager_(manager), params_(params), baseUrl_(std::move(baseUrl)) {}

  int32_t DownloadApplicationPackage(const char* baseId, const ApplicationInfo& application,
                                     const char* target) override;
  int32_t VerifyFileHash(const ApplicationInfo& application, const char* file) override;

  // What the last download was asked for.
  std::string lastUrl;
  std::string lastTarget;

 private:
  CDownloadManager& manager_;
  const UPDATER_PARAMS* params_;
  std::string baseUrl_;
};

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits.
std::string Sha1Hex(const std::string& bytes);

}  // namespace test
