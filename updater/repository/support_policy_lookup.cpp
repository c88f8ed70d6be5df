// Support-policy lookup and evaluation: the policy of a version line, newer builds of that line and operating-system requirements.
#include "updater/repository/support_policy_lookup.h"

#include <mutex>
#include <string>

#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/repository/application_formats.h"
#include "updater/repository/repository_client.h"
#include "updater/repository/repository_utils.h"

namespace {

// Both versions must be present, so a policy with no minor version never matches here.
bool NamesVersion(const SupportPolicy& policy, int64_t major, int64_t minor) {
  return policy.major_version.has_value() && policy.minor_version.has_value() &&
         *policy.major_version == major && *policy.minor_version == minor;
}

// Replaces the text of the string at `at` (possibly on a 4-byte boundary);
// a string that cannot grow keeps what it held.
void AssignAt(void* at, const xstd::optional<std::string>& text) {
  // An absent text assigns the empty string, which clears whatever the member held before.
  static const std::string kEmpty;
  const std::string& value = text.has_value() ? *text : kEmpty;
  WithAlignedCopy<ApiString>(at, [&](ApiString* s) { ApiStringAssign(s, value.size(), value.data()); });
}

}  // namespace

xstd::optional<SupportPolicy> GetSupportPolicy(const SupportPolicySelector& selector, int16_t major,
                                               int16_t minor) {
  Repository::LogTo(selector.logger, 2, "GetSupportPolicy: App version %d.%d",
                    static_cast<int>(major), static_cast<int>(minor));
  // Two passes make an exact match win whatever the order. With [{major 5}, {major 5, minor 2}],
  // version 5.2 finds the second entry and version 5.3 finds the first.
  const std::vector<SupportPolicy>& policies = *selector.policies;
  for (const SupportPolicy& policy : policies) {
    if (NamesVersion(policy, major, minor)) {
      Repository::LogTo(selector.logger, 2,
                        "Found matching support policy by major & minor. Policy:\n%s",
                        SupportPolicyToString(policy).c_str());
      // The policy is returned as a copy, so it does not depend on the vector staying alive.
      return policy;
    }
  }
  for (const SupportPolicy& policy : policies) {
    if (policy.major_version.has_value() && *policy.major_version == major &&
        !policy.minor_version.has_value()) {
      Repository::LogTo(selector.logger, 2,
                        "Found matching support policy by major only. Policy:\n%s",
                        SupportPolicyToString(policy).c_str());
      return policy;
    }
  }
  Repository::LogTo(selector.logger, 2, "Could not find matching support policy.");
  return {};
}

void FillSupportPolicyInfo(int major, int minor, const SupportPolicy& policy,
                           SUPPORT_STATUS* info) {
  if (policy.vorn_support.has_value()) {
    const VornSupport& support = *policy.vorn_support;
    auto* bytes = reinterpret_cast<uint8_t*>(info);
    // Members are reached through byte offsets, so no misaligned SUPPORT_STATUS member is
    // referenced directly.
    AssignAt(bytes + offsetof(SUPPORT_STATUS, fullSupportStartDate), support.full_support_start_date);
    AssignAt(bytes + offsetof(SUPPORT_STATUS, limitedSupportStartDate),
             support.limited_support_start_date);
    AssignAt(bytes + offsetof(SUPPORT_STATUS, extendedSupportStartDate),
             support.extended_support_start_date);
    AssignAt(bytes + offsetof(SUPPORT_STATUS, endOfSupportDate), support.end_of_support_end_date);
    // An absent flag counts as not eligible, and an absent category becomes 0.
    info->eligibleForExtendedSupport =
        support.eligible_for_extended_support.has_value() && *support.eligible_for_extended_support
            ? 1
            : 0;
    info->policyCategoryId =
        support.policy_category_id.has_value() ? *support.policy_category_id : 0;
  }
  // This is written even when the policy has no support block.
  info->matchedByMinor = NamesVersion(policy, major, minor) ? 1 : 0;
}

uint64_t CachedOsVersion(const std::function<uint64_t()>& fetch) {
  static std::once_flag once;
  static uint64_t version = 0;
  // call_once runs `fetch` for only one caller. That is why `fetch` can be captured by reference.
  std::call_once(once, [&] { version = fetch(); });
  return version;
}

void CRepositoryClient::EvaluateSupportPolicy(const std::vector<ApplicationInfo>& applications,
                                              const std::vector<SupportPolicy>& policies,
                                              int64_t productVersion, SUPPORT_STATUS* info) {
  // The record starts zeroed and the call's result is ignored. If GetOsInfo leaves the record
  // unfilled, the version is 0 and the OS checks below are skipped.
  const uint64_t osVersion = CachedOsVersion([this] {
    OsInfoRecord record{};
    (void)handle_->GetOsInfo(&record);
    return static_cast<uint64_t>(record.osVersion);
  });

  // productVersion is packed like ParseVersion3 output, so 0x0005000200000003 gives major 5 and
  // minor 2.
  const auto major = static_cast<int16_t>(static_cast<uint64_t>(productVersion) >> 48);
  const auto minor = static_cast<int16_t>(static_cast<uint64_t>(productVersion) >> 32);
  CRepositoryLogger logger;
  const SupportPolicySelector selector(&policies, &logger);
  if (const xstd::optional<SupportPolicy> policy = GetSupportPolicy(selector, major, minor)) {
    FillSupportPolicyInfo(major, minor, *policy, info);
  }

  // The line is major and minor together, the top 32 bits: 0x00050002 for version 5.2.
  const uint64_t line = static_cast<uint64_t>(productVersion) >> 32;
  for (const ApplicationInfo& application : applications) {
    // Applications whose format is not supported are ignored completely.
    if (GetFormatSupport(application) == 0) continue;
    if (osVersion != 0 && application.dependencies.has_value()) {
      bool tooLow = false;
      for (const OsRequirement& os : application.dependencies->os) {
        // A single requirement whose minimum is above the host version flags the application and
        // skips it.
        if (os.version_from.has_value() && static_cast<uint64_t>(*os.version_from) > osVersion) {
          tooLow = true;
          break;
        }
      }
      if (tooLow) {
        info->newerNeedsNewerOs = 1;
        continue;
      }
    }
    // Only builds on the same line that are strictly newer than the running product count.
    if (static_cast<uint64_t>(application.version_id) >> 32 != line ||
        application.version_id <= productVersion) {
      continue;
    }
    // release_date is preferred, and date is used when release_date is 0.
    const int64_t date = application.release_date != 0 ? application.release_date : application.date;
    // The block may sit on a 4-byte boundary: its members are written by name.
    if (application.severity > 5) {
      if (info->newerUrgentDate == 0 || date < info->newerUrgentDate) info->newerUrgentDate = date;
    } else {
      if (info->newerRegularDate == 0 || date < info->newerRegularDate) info->newerRegularDate = date;
    }
  }
}
