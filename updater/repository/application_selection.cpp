// Application package selection: the product's decision tree evaluated in three passes, the newest packages of additional products and the licence collections the user has to see.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/metadata/package_condition.h"
#include "common/metadata/package_selector.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/support/updater_context.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/application_formats.h"
#include "updater/repository/repository_client.h"
#include "updater/repository/repository_utils.h"
#include "updater/repository/support_policy.h"

namespace {

// A NUL-terminated text of a fixed-size field that the host may have filled
// to the last byte: read no further than the field.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A signed document answers only for the application it was fetched for:
// another product's document (signed just as well) served in its place must
// not offer that product's packages as this one's. Identifiers match byte
// for byte.
bool RecordsAnswerFor(const std::string& appId, const std::vector<ApplicationInfo>& records) {
  // An empty list passes, so a document that offers nothing is never refused, while a single
  // record of another identifier refuses the whole list.
  for (const ApplicationInfo& record : records) {
    if (record.id != appId) return false;
  }
  return true;
}

// Whole tags are compared exactly and case-sensitively, and an empty list holds no tag.
bool HasTag(const std::vector<std::string>& tags, const std::string& tag) {
  for (const std::string& t : tags) {
    if (t == tag) return true;
  }
  return false;
}

}  // namespace

// Update packages rank 2 even when their format is missing from the accepted list; any other
// format ranks 1 when accepted and 0 otherwise.
int CRepositoryClient::GetFormatSupport(const ApplicationInfo& application) const {
  if (application.format == kUpdatePackageFormat) return 2;
  return IsAcceptedFormat(application.format) ? 1 : 0;
}

// The format is compared as unsigned, the way the accepted list stores it; an empty list accepts
// nothing.
bool CRepositoryClient::IsAcceptedFormat(int32_t format) const {
  for (uint32_t accepted : acceptedFormats_) {
    if (accepted == static_cast<uint32_t>(format)) return true;
  }
  return false;
}

// The host's OS type wins, and only an empty field falls back to the client's own OS name. A
// "linux" from either source becomes "other_linux" and any other name passes unchanged, so an
// empty field and an OS name of "linux" give "other_linux".
std::string CRepositoryClient::GetOsTypeName(const OsInfoRecord& info) {
  std::string type = FieldText(info.osType, sizeof info.osType);
  if (type.empty()) type = GetOsName();
  if (type == "linux") return "other_linux";
  return type;
}

// Copies the collection's identifier, folder, format, hash, version and tags into the form kept in
// an ApplicationInfo's eula member.
CollectionInfo CRepositoryClient::MakeCollectionInfo(const ApplicationInfo& collection) {
  CollectionInfo info;
  info.id = collection.id;
  info.path = collection.path;
  info.format = collection.format;
  info.hash = collection.hash;
  info.version = collection.version;
  info.version_id = collection.version_id;
  info.tags = collection.tags;
  return info;
}

// A document slot holds the collection's current document only when all three hold: the slot's tag
// is one of the collection's tags, the slot's version does not read lower than the collection's
// (both read by ParseVersion3), and the slot's language equals the product language by
// LanguageCodesEqual.
bool CRepositoryClient::MatchApplicationRecord(const APP_EULA_TARGET& slot,
                                               const ApplicationInfo& collection) const {
  const EulaDocumentSlot entry = ReadEulaDocumentSlot(slot);
  if (!HasTag(collection.tags, entry.tag)) return false;
  if (ParseVersion3(entry.version.c_str()) < ParseVersion3(collection.version.c_str())) return false;
  const UPDATER_PARAMS* params = handle_->params;
  return LanguageCodesEqual(entry.language, FieldText(params->language, sizeof params->language));
}

void CRepositoryClient::SetMachineVariables(PackageCondition& condition, const char* dealId,
                                            const OsInfoRecord& osInfo) const {
  const UPDATER_PARAMS* params = handle_->params;
  char language[8] = {};
  // At most seven bytes go into the zeroed eight-byte buffer, so the code stays NUL-terminated for
  // NormalizeLanguageCode even when the host filled its field.
  std::memcpy(language, params->language, strnlen(params->language, 7));
  NormalizeLanguageCode(language, sizeof language);
  condition.SetLanguage(language);
  condition.SetPlatform(GetArchName());
  condition.SetOsType(GetOsTypeName(osInfo).c_str());
  condition.SetOsEdition(FieldText(osInfo.osEdition, sizeof osInfo.osEdition).c_str());
  condition.SetOsPackageSystem(
      FieldText(osInfo.osPackageSystem, sizeof osInfo.osPackageSystem).c_str());
  condition.SetOsBits(FieldText(osInfo.osBits, sizeof osInfo.osBits).c_str());
  // Base and OS version are left unset here, so pass 1 of SelectApplicationPackages matches
  // without them; the later passes set them.
  condition.SetBaseOrNull(nullptr);
  // The deal identifier is read no further than 128 bytes, the size of the caller's buffer.
  if (dealId != nullptr) condition.SetDealId(FieldText(dealId, 128).c_str());
  condition.SetOsVersionOrNull(nullptr);
}

// Fills the lists and the two licence slots, and returns 0 when any package or collection was
// found, kRepoNothingFound otherwise. The three passes share one condition, so each pass keeps
// what the earlier ones set. Candidates are appended to, never cleared.
int CRepositoryClient::SelectApplicationPackages(
    const ApiVector& products, const ApiVector& acceptedEulas, const ApiString& eulaAppId,
    const ApiString& eulaTag, const ApiVector& eulaSlots, std::vector<ApplicationInfo>& candidates,
    std::vector<ApplicationInfo>& productUpdates, ApplicationInfo eulaCollections[2],
    std::vector<ApplicationInfo>& allApplications, std::vector<SupportPolicy>& supportPolicies) {
  std::string text;
  const int downloaded = DownloadMetadata3(appId_, text);
  // Any other download failure ends the call before any output is written.
  if (downloaded != 0 && downloaded != kRepoNothingFound) return downloaded;
  // A missing document or an unavailable repository still lets the product
  // and licence selections run; the tree then offers nothing.
  if (downloaded != 0) text.clear();

  const UPDATER_PARAMS* params = handle_->params;
  // Both versions come from fields the host may fill to the end: the installed product's base
  // version and the running application's version.
  const auto productVersion = static_cast<int64_t>(ParseVersion4(FieldText(params->baseVersion, sizeof params->baseVersion).c_str()));
  const auto appVersion = static_cast<int64_t>(ParseVersion4(FieldText(handle_->appVersion, sizeof handle_->appVersion).c_str()));

  char dealId[128] = {};
  const bool haveDealId = handle_->GetDealId(dealId);
  OsInfoRecord osInfo{};
  const bool haveOsInfo = handle_->GetOsInfo(&osInfo);
  // What a host that gave no answer left in the record is not its answer.
  if (!haveOsInfo) osInfo = OsInfoRecord{};

  CRepositoryLogger logger;
  PackageCondition condition(&logger);
  SetMachineVariables(condition, haveDealId ? dealId : nullptr, osInfo);

  const Repository::PackageSelector selector(text, &logger);

  // Pass 1: everything the tree offers this machine, whatever the version.
  std::vector<ApplicationInfo> offered = selector.GetResources(condition);

  // Pass 2: update packages for the installed product.
  condition.SetBase(productVersion);
  // The OS version is set only from a host answer; otherwise the key is removed, so no value
  // reaches the tree. Whichever is done stays in force for pass 3.
  if (haveOsInfo) {
    condition.SetOsVersion(osInfo.osVersion);
  } else {
    condition.RemoveKey("os.version");
  }
  std::vector<ApplicationInfo> updates = selector.GetResources(condition);

  // Pass 3: installers, offered for the running application's version but
  // kept only when newer than the installed product.
  condition.SetBase(appVersion);
  std::vector<ApplicationInfo> installers = selector.GetResources(condition);

  // All three results are checked before anything is stored, so a refused document leaves every
  // output as it was and the call returns RefuseMismatchedDocument's code.
  if (!RecordsAnswerFor(appId_, offered) || !RecordsAnswerFor(appId_, updates) ||
      !RecordsAnswerFor(appId_, installers)) {
    return RefuseMismatchedDocument(appId_);
  }
  // allApplications is replaced, not appended to.
  allApplications = std::move(offered);
  for (ApplicationInfo& record : updates) {
    // An update is kept only when it is newer than the installed product, of the update-package
    // format and carrying an update rule with a level; one that is newer but has no level is
    // dropped.
    if (record.version_id > productVersion && record.format == kUpdatePackageFormat &&
        record.update.has_value() && record.update->level.has_value()) {
      candidates.push_back(std::move(record));
    }
  }
  for (ApplicationInfo& record : installers) {
    // Installers are matched for the application's version, but they must still be newer than the
    // installed product and have an accepted format.
    if (record.version_id > productVersion && IsAcceptedFormat(record.format)) {
      candidates.push_back(std::move(record));
    }
  }

  // Application code and version are set only after the three passes, so they shape only the
  // product and licence selections. Both of those set their own base, which replaces appVersion.
  condition.SetAppCode(appCode_);
  condition.SetAppVersion(appVersion);
  (void)SelectProductUpdates(products, condition, &logger, productUpdates);
  (void)SelectEulaCollections(acceptedEulas, eulaAppId, eulaTag, eulaSlots, condition, &logger,
                              eulaCollections);
  // The two results above are ignored, and success is judged below from what they wrote. Support
  // policies come from the main document's text, which is empty when nothing was found.
  supportPolicies = ReadSupportPolicies(text.size(), text.c_str());

  // One candidate, one product update or either licence slot with a nonzero version_id is enough
  // for success.
  if (!candidates.empty() || !productUpdates.empty() || eulaCollections[0].version_id != 0 ||
      eulaCollections[1].version_id != 0) {
    return 0;
  }
  return kRepoNothingFound;
}

// Downloads each requested product's document separately and keeps at most one package per
// product: the newest of the product's format that is strictly newer than its installed version. A
// failed download or a document naming another application skips that product without ending the
// loop. Returns kRepoNothingFound when no product gave a package.
int CRepositoryClient::SelectProductUpdates(const ApiVector& products, PackageCondition& condition,
                                            Repository::ILoggable* logger,
                                            std::vector<ApplicationInfo>& productUpdates) {
  productUpdates.clear();
  const uint64_t count = ApiListCount(products);
  for (uint64_t i = 0; i < count; ++i) {
    const ProductRequest product = ReadProductRequest(products, i);
    std::string text;
    if (DownloadMetadata3(product.appId, text) != 0) continue;
    const auto installed = static_cast<int64_t>(ParseVersion4(product.installedVersion.c_str()));
    // Each product is matched against its own installed version, which overwrites whatever base
    // the condition held.
    condition.SetBase(installed);
    const Repository::PackageSelector selector(text, logger);
    std::vector<ApplicationInfo> records = selector.GetResources(condition);
    if (!RecordsAnswerFor(product.appId, records)) {
      (void)RefuseMismatchedDocument(product.appId);
      continue;
    }
    ApplicationInfo* newest = nullptr;
    for (ApplicationInfo& record : records) {
      if (record.format != product.format || record.version_id <= installed) continue;
      // The comparison is strict, so of equal versions the first record stays. For example,
      // records at 1.2 and 1.5 of the requested format, both above the installed version, keep
      // 1.5.
      if (newest == nullptr || record.version_id > newest->version_id) newest = &record;
    }
    // newest points into this iteration's records, so the package is moved out before they go
    // away.
    if (newest != nullptr) productUpdates.push_back(std::move(*newest));
  }
  return productUpdates.empty() ? kRepoNothingFound : 0;
}

// From the licence application's document, picks collections carrying the requested tag. Slot 0
// gets the newest one above the highest version the user accepted for that tag. Slot 1 gets the
// newest at or below it, reported only when some document slot is stale. Only version_id of the
// slots is reset. An empty identifier or a failed download leaves both slots at 0 and returns
// kRepoNothingFound.
int CRepositoryClient::SelectEulaCollections(const ApiVector& acceptedEulas,
                                             const ApiString& eulaAppId, const ApiString& eulaTag,
                                             const ApiVector& eulaSlots,
                                             PackageCondition& condition,
                                             Repository::ILoggable* logger,
                                             ApplicationInfo eulaCollections[2]) {
  eulaCollections[0].version_id = 0;
  eulaCollections[1].version_id = 0;

  const std::string appId = ReadApiStringAt(&eulaAppId);
  std::string text;
  if (!appId.empty() && DownloadMetadata3(appId, text) == 0) {
    const std::string tag = ReadApiStringAt(&eulaTag);
    // accepted ends as the highest ParseVersion3 value among accepted licences of the same tag, or
    // 0 when there is none.
    uint64_t accepted = 0;
    const uint64_t count = ApiListCount(acceptedEulas);
    for (uint64_t i = 0; i < count; ++i) {
      const AcceptedEula entry = ReadAcceptedEula(acceptedEulas, i);
      if (entry.tag != tag) continue;
      const uint64_t version = ParseVersion3(entry.version.c_str());
      if (version > accepted) accepted = version;
    }

    // The tree sees the accepted version as its base.
    condition.SetBase(static_cast<int64_t>(accepted));
    const Repository::PackageSelector selector(text, logger);
    std::vector<ApplicationInfo> records = selector.GetResources(condition);
    if (!RecordsAnswerFor(appId, records)) {
      (void)RefuseMismatchedDocument(appId);
      // A mismatched document is refused and treated as offering nothing.
      records.clear();
    }
    // Both bests start at 0, so a collection whose version reads as 0 is
    // never chosen; of equal versions the first stays.
    ApplicationInfo* newer = nullptr;
    ApplicationInfo* current = nullptr;
    uint64_t bestNewer = 0;
    uint64_t bestCurrent = 0;
    for (ApplicationInfo& record : records) {
      if (record.format != kLicenceCollectionFormat || !HasTag(record.tags, tag)) continue;
      const uint64_t version = ParseVersion3(record.version.c_str());
      // For example, with 2.1.0 accepted and collections 2.0.0, 2.1.0 and 3.0.0, 3.0.0 becomes the
      // newer one and 2.1.0 the current one.
      if (version > accepted) {
        if (version > bestNewer) bestNewer = version, newer = &record;
      } else if (version > bestCurrent) {
        bestCurrent = version, current = &record;
      }
    }

    if (newer != nullptr) {
      // The eula member is filled before the move, so the reported slot carries its own collection
      // description.
      newer->eula = MakeCollectionInfo(*newer);
      eulaCollections[0] = std::move(*newer);
    }
    if (current != nullptr) {
      current->eula = MakeCollectionInfo(*current);
      // The accepted collection is reported only for a document slot that
      // does not hold its current document yet.
      bool stale = false;
      const uint64_t slots = ApiListCount(eulaSlots);
      // With no document slots nothing is stale and slot 1 stays empty; the loop stops at the
      // first slot that does not match.
      for (uint64_t i = 0; i < slots && !stale; ++i) {
        stale = !MatchApplicationRecord(ApiListEntry<APP_EULA_TARGET>(eulaSlots, i), *current);
      }
      if (stale) eulaCollections[1] = std::move(*current);
    }
  }

  return eulaCollections[0].version_id != 0 || eulaCollections[1].version_id != 0
             ? 0
             : kRepoNothingFound;
}
