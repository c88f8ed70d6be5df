// Performing an application update: the newest product installer handed to the host after the EULA check, or else the component files and the EULA documents replaced, every step recorded.
#include <cstring>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/app_update_records.h"
#include "updater/repository/app_update_request.h"
#include "updater/repository/application_formats.h"
#include "updater/repository/file_replacements.h"
#include "updater/repository/pcu_manager.h"
#include "updater/repository/repository_client.h"
#include "updater/repository/support_policy.h"

namespace {

// The installer step fetches and checks packages through the call's client.
class ClientPackageSource : public IApplicationPackageSource {
 public:
  explicit ClientPackageSource(CRepositoryClient& client) : client_(client) {}
  int32_t DownloadApplicationPackage(const char* baseId, const ApplicationInfo& application,
                                     const char* target) override {
    return client_.DownloadApplicationPackage(baseId, application, target);
  }
  int32_t VerifyFileHash(const ApplicationInfo& application, const char* file) override {
    return application.VerifyFileHash(file);
  }

 private:
  CRepositoryClient& client_;
};

// The fields of the caller's APP_UPDATE_RESULT, reached by offset: the
// record is 4-byte packed.
class ResultRecord {
 public:
  explicit ResultRecord(APP_UPDATE_RESULT* result) : result_(result) {}

  // Appends to the string at `offset`; false (the string unchanged) when it
  // cannot grow.
  bool Append(size_t offset, const std::string& text) {
    return ApiStringAppendAt(At(offset), text.data(), text.size()) != 0;
  }
  void Step(uint32_t kinds, int32_t code) {
    RecordStepResult(At(offsetof(APP_UPDATE_RESULT, steps)), kinds, static_cast<uint32_t>(code));
  }
  APP_UPDATE_RESULT* operator->() { return result_; }

 private:
  uint8_t* At(size_t offset) { return reinterpret_cast<uint8_t*>(result_) + offset; }
  APP_UPDATE_RESULT* result_;
};

}  // namespace

int32_t PcuManager::PerformAppUpdate(CUpdaterContext* handle, bool spreadControlDisabled,
                                     const APP_UPDATE_REQUEST3& request,
                                     APP_UPDATE_RESULT* result) {
  const AppUpdateInputs in = AppUpdateInputs::Read(request);
  const ApiString requestedVersion =
      RequestMember<ApiString>(request, offsetof(APP_UPDATE_REQUEST3, requestedVersion));
  const int64_t requestedSeverity = request.requestedSeverity;
  // Both flags leave the product package out; hosts may mean different
  // things by them, the library does not.
  const bool skipProduct = request.skipApplication1 != 0 || request.skipApplication2 != 0;
  ResultRecord out(result);

  // The kinds a failure that ends the call early is recorded for.
  uint32_t requested = 0;
  if (!skipProduct) requested |= APP_STEP_INSTALLER | APP_STEP_UPDATE_PACKAGE;
  if (ApiListCount(in.components) != 0) requested |= APP_STEP_COMPONENTS;
  if (in.productId.length != 0) requested |= APP_STEP_EULA_DOCUMENTS;

  CRepositoryClient client(handle, spreadControlDisabled, in.acceptedFormats);
  client.SetSizelessPackageCeiling(sizelessPackageCeiling_);
  ApplicationInfo level1;
  ApplicationInfo level0;
  ApplicationInfo installer;
  std::vector<ApplicationInfo> componentUpdates;
  ApplicationInfo eulaRecords[2];
  std::vector<ApplicationInfo> evaluated;
  std::vector<SupportPolicy> policies;

  int32_t selected;
  if (!ReadApiStringAt(&requestedVersion).empty()) {
    selected = client.FindApplicationsForVersion(
        in.components, in.agreedEulas, in.productId, in.eulaTag, in.eulaTargets, requestedVersion,
        static_cast<uint64_t>(requestedSeverity), level1, level0, installer, componentUpdates,
        eulaRecords, evaluated, policies);
  } else {
    selected = client.FindNewestApplications(in.components, in.agreedEulas, in.productId,
                                             in.eulaTag, in.eulaTargets, level1, level0,
                                             installer, componentUpdates, eulaRecords, evaluated,
                                             policies);
  }
  if (selected != 0) {
    out.Step(requested, selected);
    return selected;
  }

  ApplicationInfo chosen;
  if (!skipProduct) chosen = CRepositoryClient::SelectNewestApplication(level1, level0, installer);
  if (chosen.version_id != 0) {
    client.EvaluateSupportPolicy(evaluated, policies, chosen.version_id, &out->support);
  }

  // An empty record has no format at all, even for a caller that accepts format 0.
  const uint32_t formatSupport =
      chosen.version_id != 0 ? static_cast<uint32_t>(client.GetFormatSupport(chosen)) : 0;
  out->state = formatSupport;
  if (!out.Append(offsetof(APP_UPDATE_RESULT, changelogUrl), client.GetChangelogUrl(chosen))) {
    out.Step(requested, UPD_ERR_NO_MEMORY);
    return UPD_ERR_NO_MEMORY;
  }

  if (request.eulaAccepted == 0) {
    AppEulaFields eula;
    int level = 0;
    const int found = client.FindApplicationEula(chosen, in.agreedEulas, eula.tag, eula.version,
                                                 eula.eulaHash, eula.documentHash,
                                                 eula.documentUrl, eula.effectiveDate, &level);
    // Where the user's agreement would be needed, a licence that cannot be
    // fetched stops the call as the licence itself would: nothing is
    // installed without knowing whether the user has to agree first.
    if (found != kEulaToShow && found != kEulaNothingToShow && level == 4) {
      out.Step(requested, found);
      return found;
    }
    if (found == kEulaToShow && level == 4) {
      if (!out.Append(offsetof(APP_UPDATE_RESULT, eulaTag), eula.tag) ||
          !out.Append(offsetof(APP_UPDATE_RESULT, eulaVersion), eula.version) ||
          !out.Append(offsetof(APP_UPDATE_RESULT, eulaHash), eula.eulaHash) ||
          !out.Append(offsetof(APP_UPDATE_RESULT, eulaDocumentHash), eula.documentHash) ||
          !out.Append(offsetof(APP_UPDATE_RESULT, eulaUrl), eula.documentUrl) ||
          !out.Append(offsetof(APP_UPDATE_RESULT, eulaEffectiveDate), eula.effectiveDate)) {
        out.Step(requested, UPD_ERR_NO_MEMORY);
        return UPD_ERR_NO_MEMORY;
      }
      out->eulaState = 4;
      out.Step(requested, kAppEulaNotAgreed);
      return kAppEulaNotAgreed;
    }
  }

  if (formatSupport == 1) {
    ClientPackageSource source(client);
    const int32_t installed = InstallApplicationPackage(handle, source, chosen);
    out.Step(APP_STEP_INSTALLER, installed);
    return installed;
  }
  if (formatSupport == 2) {
    // Update packages of format 9 are installed by the host's own means.
    out.Step(APP_STEP_UPDATE_PACKAGE, UPD_ERR_NOT_IMPLEMENTED);
    return UPD_ERR_NOT_IMPLEMENTED;
  }

  if (!componentUpdates.empty()) {
    const int32_t updated = UpdateComponentFiles(client, in.components, componentUpdates);
    out->state |= APP_STEP_COMPONENTS;
    out.Step(APP_STEP_COMPONENTS, updated);
    if (updated != 0) return updated;
  }

  if (eulaRecords[1].version_id == 0) return 0;
  const ApplicationInfo& agreed = eulaRecords[1];
  int32_t replaced = UpdateEulaDocuments(client, in.eulaTargets, agreed);
  out->state |= APP_STEP_EULA_DOCUMENTS;
  if (replaced == kRepoNothingFound) {
    out.Step(APP_STEP_EULA_DOCUMENTS, kRepoNothingFound);
    return 0;
  }
  if (replaced == 0) {
    if (!out.Append(offsetof(APP_UPDATE_RESULT, eulaHash), agreed.hash) ||
        !out.Append(offsetof(APP_UPDATE_RESULT, eulaTag),
                    agreed.tags.empty() ? std::string() : agreed.tags[0]) ||
        !out.Append(offsetof(APP_UPDATE_RESULT, eulaVersion), agreed.version)) {
      replaced = UPD_ERR_NO_MEMORY;
    } else {
      out->eulaState = 1;
    }
  }
  out.Step(APP_STEP_EULA_DOCUMENTS, replaced);
  return replaced;
}
