// Support-policy lookup: the policy of a product's major.minor version line and what the host is told of it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/metadata/loggable.h"
#include "common/metadata/optional.h"
#include "updater/interface/updater_api.h"
#include "updater/repository/support_policy.h"

// What GetSupportPolicy searches: the policies (not owned) and a logger (not
// owned; null logs nothing).
struct SupportPolicySelector {
  SupportPolicySelector(const std::vector<SupportPolicy>* policies, Repository::ILoggable* logger)
      : policies(policies), logger(logger) {}

  const std::vector<SupportPolicy>* policies;
  Repository::ILoggable* logger;
};

// A copy of the policy for major.minor: the first with both versions equal;
// failing that, the first with that major version and no minor version;
// else nothing. Versions compare as signed 64-bit numbers, so a major of
// 32768 or more (negative as 16 bits) matches only a negative one.
xstd::optional<SupportPolicy> GetSupportPolicy(const SupportPolicySelector& selector, int16_t major,
                                               int16_t minor);

// Writes the policy's dates, extended-support flag and category into `info`
// when the policy has a support block (otherwise those members stay), and
// always whether it names exactly major.minor (matchedByMinor). `info` may
// sit on a 4-byte boundary; its strings grow through their own tables.
void FillSupportPolicyInfo(int major, int minor, const SupportPolicy& policy,
                           SUPPORT_STATUS* info);

// The process-wide operating-system version of the support evaluation: on
// the first call, `fetch` supplies it (0 for unknown) and it is kept for
// the life of the process; later calls return it unchanged. Concurrent first
// calls wait for the one that fetches; when `fetch` throws, nothing is kept
// and the next call fetches again.
uint64_t CachedOsVersion(const std::function<uint64_t()>& fetch);
