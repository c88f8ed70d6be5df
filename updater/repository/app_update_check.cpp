// Checking for an application update: the newer packages of the product, its components and its EULA reported as update items, with the support policy of the installed version.
#include <cstring>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/app_update_records.h"
#include "updater/repository/app_update_request.h"
#include "updater/repository/pcu_manager.h"
#include "updater/repository/repository_client.h"
#include "updater/repository/support_policy.h"

namespace {

// Selection results after which the check still reports the support policy:
// outcomes, not errors.
bool IsNonErrorOutcome(int32_t code) {
  switch (code) {
    case 0x5003:
    case 0x5008:
    case 0x500A:
    case 0x500C:
    case 0x7002:
      return true;
    default:
      return false;
  }
}

// One update item under construction; its strings are returned on every way
// out (those moved into the vector are empty by then).
class ItemBuilder {
 public:
  ItemBuilder() { InitUpdateItem(&item_); }
  ~ItemBuilder() { DestroyUpdateItem(&item_); }
  ItemBuilder(const ItemBuilder&) = delete;
  ItemBuilder& operator=(const ItemBuilder&) = delete;

  APP_UPDATE_ITEM* get() { return &item_; }

  // Appends `text` to the string at `offset`; false (the field left as it
  // was) when it cannot be allocated.
  bool Text(size_t offset, const std::string& text) {
    return ApiStringAppendAt(reinterpret_cast<uint8_t*>(&item_) + offset, text.data(),
                             text.size()) != 0;
  }

 private:
  APP_UPDATE_ITEM item_;
};

}  // namespace

int32_t PcuManager::CheckForAppUpdate(CUpdaterContext* handle, bool spreadControlDisabled,
                                      const APP_UPDATE_REQUEST& request, APP_UPDATE_INFO* info) {
  const AppUpdateInputs in = AppUpdateInputs::Read(request);
  CRepositoryClient client(handle, spreadControlDisabled, in.acceptedFormats);

  std::vector<ApplicationInfo> candidates;
  std::vector<ApplicationInfo> componentUpdates;
  ApplicationInfo eulaRecords[2];
  std::vector<ApplicationInfo> evaluated;
  std::vector<SupportPolicy> policies;

  int32_t selected;
  if (request.listAll != 0) {
    selected = client.SelectApplicationPackages(in.components, in.agreedEulas, in.productId,
                                                in.eulaTag, in.eulaTargets, candidates,
                                                componentUpdates, eulaRecords, evaluated, policies);
  } else {
    ApplicationInfo level1;
    ApplicationInfo level0;
    ApplicationInfo installer;
    selected = client.FindNewestApplications(in.components, in.agreedEulas, in.productId,
                                             in.eulaTag, in.eulaTargets, level1, level0,
                                             installer, componentUpdates, eulaRecords, evaluated,
                                             policies);
    if (selected == 0) {
      ApplicationInfo newest = CRepositoryClient::SelectNewestApplication(level1, level0, installer);
      if (newest.version_id != 0) candidates.push_back(std::move(newest));
    }
  }
  if (selected != 0 && !IsNonErrorOutcome(selected)) return selected;

  const UPDATER_PARAMS* params = handle->params;
  const std::string baseVersion(params->baseVersion,
                                strnlen(params->baseVersion, sizeof params->baseVersion));
  client.EvaluateSupportPolicy(evaluated, policies,
                               static_cast<int64_t>(ParseVersion4(baseVersion.c_str())),
                               &info->support);
  if (selected != 0) return selected;

  int32_t result = 0;
  void* items = reinterpret_cast<uint8_t*>(info) + offsetof(APP_UPDATE_INFO, items);
  auto push = [&](ItemBuilder& item) {
    if (PushUpdateItem(items, item.get()) == 0) result = UPD_ERR_NO_MEMORY;
  };
  auto text = [&](ItemBuilder& item, size_t offset, const std::string& value) {
    if (!item.Text(offset, value)) result = UPD_ERR_NO_MEMORY;
  };
  // The EULA the user is asked to agree to for `record`, into the item:
  // kEulaToShow, kEulaNothingToShow, or the failure that keeps the licence
  // from being known (nothing is put into the item then).
  auto eula = [&](ItemBuilder& item, const ApplicationInfo& record) {
    AppEulaFields found;
    int level = 0;
    const int answer =
        client.FindApplicationEula(record, in.agreedEulas, found.tag, found.version,
                                   found.eulaHash, found.documentHash, found.documentUrl,
                                   found.effectiveDate, &level);
    if (answer != kEulaToShow) return answer;
    found.state = static_cast<uint32_t>(level);
    if (!FillUpdateItemEula(item.get(), found)) result = UPD_ERR_NO_MEMORY;
    return answer;
  };
  // A package reported without the licence it needs would read as one that
  // needs none: a licence that cannot be fetched ends the check with its
  // failure (items reported before stay).
  auto failed = [](int answer) { return answer != kEulaToShow && answer != kEulaNothingToShow; };
  // The numbers and the changelog of a package.
  auto package = [&](ItemBuilder& item, const ApplicationInfo& record) {
    item.get()->severity = record.severity;
    // A negative size is no size, as an absent one: 0.
    item.get()->packageSize = static_cast<int64_t>(GivenPackageSize(record));
    item.get()->date = record.date;
    text(item, offsetof(APP_UPDATE_ITEM, changelogUrl), client.GetChangelogUrl(record));
  };

  for (const ApplicationInfo& record : candidates) {
    ItemBuilder item;
    item.get()->appCode = params->appCode;
    text(item, offsetof(APP_UPDATE_ITEM, id), record.id);
    text(item, offsetof(APP_UPDATE_ITEM, version), record.version);
    const int answer = eula(item, record);
    if (failed(answer)) return answer;
    package(item, record);
    push(item);
  }

  const uint64_t componentCount = ApiListCount(in.components);
  for (const ApplicationInfo& record : componentUpdates) {
    // Identifiers match byte for byte: another letter case is another component.
    const APP_COMPONENT* component = nullptr;
    for (uint64_t i = 0; i < componentCount && component == nullptr; ++i) {
      const APP_COMPONENT& entry = ApiListEntry<APP_COMPONENT>(in.components, i);
      if (ReadProductRequest(entry).appId == record.id) component = &entry;
    }
    if (component == nullptr) continue;
    ItemBuilder item;
    item.get()->appCode = component->appCode;
    text(item, offsetof(APP_UPDATE_ITEM, id), ReadProductRequest(*component).appId);
    text(item, offsetof(APP_UPDATE_ITEM, version), record.version);
    package(item, record);
    push(item);
  }

  if (eulaRecords[0].version_id != 0) {
    ItemBuilder item;
    const int answer = eula(item, eulaRecords[0]);
    if (failed(answer)) return answer;
    if (answer == kEulaToShow) {
      text(item, offsetof(APP_UPDATE_ITEM, id), eulaRecords[0].id);
      text(item, offsetof(APP_UPDATE_ITEM, version), eulaRecords[0].version);
      push(item);
    }
  }

  if (eulaRecords[1].version_id != 0) {
    const ApplicationInfo& agreed = eulaRecords[1];
    ItemBuilder item;
    text(item, offsetof(APP_UPDATE_ITEM, id), agreed.id);
    text(item, offsetof(APP_UPDATE_ITEM, version), agreed.version);
    text(item, offsetof(APP_UPDATE_ITEM, eulaTag), agreed.tags.empty() ? std::string() : agreed.tags[0]);
    text(item, offsetof(APP_UPDATE_ITEM, eulaVersion), agreed.version);
    text(item, offsetof(APP_UPDATE_ITEM, eulaHash), agreed.hash);
    item.get()->eulaState = 1;
    push(item);
  }
  return result;
}
