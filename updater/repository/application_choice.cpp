// Application choice and package download: the newest package of each kind, the package of a given version and severity, the package download and its digest check.
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/hash/hash_algorithm.h"
#include "common/metadata/application_info.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/engine/support/updater_context.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/application_formats.h"
#include "updater/repository/repository_client.h"
#include "updater/repository/repository_utils.h"

namespace {

// Which of the three kinds a candidate is: 1 and 0 for update packages of
// those levels, 2 for an installer, -1 for none of them.
int CandidateKind(const ApplicationInfo& candidate, bool acceptedFormat) {
  if (candidate.format == kUpdatePackageFormat) {
    if (!candidate.update.has_value() || !candidate.update->level.has_value()) return -1;
    const int64_t level = *candidate.update->level;
    return level == 0 || level == 1 ? static_cast<int>(level) : -1;
  }
  return acceptedFormat ? 2 : -1;
}

bool AnyFound(const ApplicationInfo& a, const ApplicationInfo& b, const ApplicationInfo& c,
              const std::vector<ApplicationInfo>& productUpdates,
              const ApplicationInfo eulaCollections[2]) {
  return a.version_id != 0 || b.version_id != 0 || c.version_id != 0 || !productUpdates.empty() ||
         eulaCollections[0].version_id != 0 || eulaCollections[1].version_id != 0;
}

}  // namespace

int32_t ApplicationInfo::VerifyFileHash(const char* path) const {
  // The stronger digest decides whenever the repository gives it; a record
  // that names no digest at all proves nothing about the file.
  const bool sha256 = hash_sha256.has_value();
  const std::string& expected = sha256 ? *hash_sha256 : hash;
  std::string actual;
  if (expected.empty() || !GetFileDigestHex(path, sha256 ? kHashIdSha256 : kHashIdSha1, actual)) {
    return UPD_ERR_SIGNATURE;
  }
  return StrICmp(actual.c_str(), expected.c_str()) == 0 ? 0 : UPD_ERR_SIGNATURE;
}

int CRepositoryClient::FindNewestApplications(
    const ApiVector& products, const ApiVector& acceptedEulas, const ApiString& eulaAppId,
    const ApiString& eulaTag, const ApiVector& eulaSlots, ApplicationInfo& newestLevel1,
    ApplicationInfo& newestLevel0, ApplicationInfo& newestInstaller,
    std::vector<ApplicationInfo>& productUpdates, ApplicationInfo eulaCollections[2],
    std::vector<ApplicationInfo>& allApplications, std::vector<SupportPolicy>& supportPolicies) {
  std::vector<ApplicationInfo> candidates;
  const int selected = SelectApplicationPackages(products, acceptedEulas, eulaAppId, eulaTag,
                                                 eulaSlots, candidates, productUpdates,
                                                 eulaCollections, allApplications, supportPolicies);
  if (selected != 0) return selected;

  ApplicationInfo* newest[3] = {&newestLevel0, &newestLevel1, &newestInstaller};
  for (ApplicationInfo* record : newest) record->version_id = 0;
  for (const ApplicationInfo& candidate : candidates) {
    const int kind = CandidateKind(candidate, IsAcceptedFormat(candidate.format));
    // Strictly greater: of equal versions the first in list order stays.
    if (kind >= 0 && candidate.version_id > newest[kind]->version_id) *newest[kind] = candidate;
  }
  return AnyFound(newestLevel1, newestLevel0, newestInstaller, productUpdates, eulaCollections)
             ? 0
             : kRepoNothingFound;
}

int CRepositoryClient::FindApplicationsForVersion(
    const ApiVector& products, const ApiVector& acceptedEulas, const ApiString& eulaAppId,
    const ApiString& eulaTag, const ApiVector& eulaSlots, const ApiString& versionText,
    uint64_t severity, ApplicationInfo& level1, ApplicationInfo& level0, ApplicationInfo& installer,
    std::vector<ApplicationInfo>& productUpdates, ApplicationInfo eulaCollections[2],
    std::vector<ApplicationInfo>& allApplications, std::vector<SupportPolicy>& supportPolicies) {
  std::vector<ApplicationInfo> candidates;
  const int selected = SelectApplicationPackages(products, acceptedEulas, eulaAppId, eulaTag,
                                                 eulaSlots, candidates, productUpdates,
                                                 eulaCollections, allApplications, supportPolicies);
  if (selected != 0) return selected;

  const auto wanted = static_cast<int64_t>(ParseVersion4(ReadApiStringAt(&versionText).c_str()));
  ApplicationInfo* found[3] = {&level0, &level1, &installer};
  for (ApplicationInfo* record : found) record->version_id = 0;
  for (const ApplicationInfo& candidate : candidates) {
    if (candidate.version_id != wanted || static_cast<uint64_t>(candidate.severity) != severity) {
      continue;
    }
    const int kind = CandidateKind(candidate, IsAcceptedFormat(candidate.format));
    // The last match in list order stays.
    if (kind >= 0) *found[kind] = candidate;
  }
  return AnyFound(level1, level0, installer, productUpdates, eulaCollections) ? 0
                                                                             : kRepoNothingFound;
}

ApplicationInfo CRepositoryClient::SelectNewestApplication(const ApplicationInfo& first,
                                                           const ApplicationInfo& second,
                                                           const ApplicationInfo& third) {
  const ApplicationInfo& best = second.version_id > first.version_id ? second : first;
  return third.version_id > best.version_id ? third : best;
}

int CRepositoryClient::DownloadApplicationPackage(const char* appId,
                                                  const ApplicationInfo& application,
                                                  const char* targetPath) {
  const RemotePathKind kind = IsRemotePath(application.path.c_str());
  const std::string url = kind.remote
                              ? MakeAbsoluteUrl(application.path.c_str(), kind.protocolRelative)
                              : BuildRepositoryUrl(appId, application.path.c_str());
  // A partial download is kept under the digest the package is checked
  // against, so that it is only ever continued by the same package; a record
  // without that digest fails its check anyway and is not kept.
  const std::string& digest =
      application.hash_sha256.has_value() ? *application.hash_sha256 : application.hash;
  const std::string cacheKey = digest.empty() ? std::string() : "application-" + digest;
  const UPDATER_PARAMS* params = handle_->params;
  // A record without a size (a negative one included) tells the host no
  // size, rather than the 2^64 - 1 or 4 GiB a negative one would pass for.
  const uint64_t size = GivenPackageSize(application);
  ReportProgress(1, params, 1, size);
  // The host is asked about the whole size: a package of 4 GiB or more must
  // not pass as the few bytes of its low 32 bits.
  if (!ConfirmDownloadSize(params, size)) return UPD_ERR_INTERRUPTED_BY_USER;
  // The host agreed to `size` bytes: a longer body is cut off there and
  // fails. Without a size the digest check decides, but the body still ends
  // at the ceiling: a server must not fill the disk with one endless answer.
  const uint64_t approved = size > 0 ? size : sizelessPackageCeiling_;
  const int32_t result = downloadManager_->DownloadFile(
      1, url.c_str(), targetPath, params, nullptr, handle_->updFilesFolder(), cacheKey.c_str(),
      !spreadControlDisabled_, true, GetRepositoryChannelName(params), approved);
  return result == kNetErrUnavailable ? kRepoNothingFound : result;
}
