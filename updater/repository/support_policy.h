// Support policy records of the metadata3 document ("support_policies"): the records, their reader, their text form for log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/metadata/optional.h"

class CJsonValue;

// The maker's support phases of one product version line. Dates are texts,
// kept exactly as the document gives them.
struct VornSupport {
  xstd::optional<int64_t> policy_category_id;
  xstd::optional<int64_t> policy_category_revision_id;
  xstd::optional<std::string> full_support_start_date;
  xstd::optional<std::string> full_support_minimum_end_date;
  xstd::optional<std::string> full_support_end_date;
  xstd::optional<std::string> limited_support_start_date;
  xstd::optional<std::string> limited_support_end_date;
  xstd::optional<std::string> extended_support_start_date;
  xstd::optional<std::string> extended_support_end_date;
  xstd::optional<std::string> end_of_support_end_date;
  xstd::optional<bool> eligible_for_extended_support;
};

// The first and last version id of an operating-system support entry.
struct SupportVersions {
  xstd::optional<int64_t> start;
  xstd::optional<int64_t> end;
};

// One operating system that a version line supports.
struct OsSupport {
  xstd::optional<int32_t> family_id;
  xstd::optional<int32_t> edition_id;
  xstd::optional<int32_t> distribution_id;
  xstd::optional<int64_t> bitness;
  xstd::optional<SupportVersions> versions;
};

// One entry of "support_policies": a version line named by its major version
// alone or by major and minor version. Copies are deep, member by member.
struct SupportPolicy {
  xstd::optional<int64_t> major_version;
  xstd::optional<int64_t> minor_version;
  xstd::optional<VornSupport> vorn_support;
  std::vector<OsSupport> os_support;
};

// The policies of a metadata3 text, in document order. `length` 0 means the
// text ends with a NUL and is measured. Text that is not JSON (or nests
// deeper than 500), a missing "support_policies" or one that is not an array
// gives the empty list; elements that are not objects are skipped. A member
// is present only when the document gives it with the expected JSON kind.
// Never fails.
std::vector<SupportPolicy> ReadSupportPolicies(size_t length, const char* text);

// One policy object (any other value gives a policy with every member absent).
SupportPolicy ReadSupportPolicy(const CJsonValue& value);

// Writes the policy's text form: "{", "major: ", "minor: ", "vorn_support: "
// (with its block when present), "os_support: [...]", each on its own line
// (every line ended with a flush), and "}" without a newline. Absent values
// leave their label with nothing behind it. Returns `out`.
std::ostream& PrintSupportPolicy(std::ostream& out, const SupportPolicy& policy);

// The text form followed by one newline.
std::string SupportPolicyToString(const SupportPolicy& policy);
