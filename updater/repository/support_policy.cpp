// Reading support policies from a metadata3 text, and their text form.
#include "updater/repository/support_policy.h"

#include <sstream>

#include "common/metadata/json_members.h"
#include "common/platform/json/json_document.h"

namespace {

// A JSON integer, truncated to its low 32 bits.
void ReadOptionalInt32(const CJsonValue& value, xstd::optional<int32_t>& target) {
  // The value is cast through uint32_t to keep its low 32 bits: 4294967297 gives 1 and 4294967295
  // gives -1. Any other JSON kind leaves `target` as it was.
  if (value.IsInteger()) target = static_cast<int32_t>(static_cast<uint32_t>(value.AsInt64(0)));
}

// A JSON true or false; numbers do not count.
void ReadOptionalBool(const CJsonValue& value, xstd::optional<bool>& target) {
  // When the value is not a bool, `target` keeps its earlier state.
  if (value.IsBool()) target = value.AsBool(false);
}

// "start" / "end" of "versions": present when their "version_id" is an integer.
void ReadVersionId(const CJsonValue& value, xstd::optional<int64_t>& target) {
  // Each end of "versions" is an object that wraps its id, which matches the "{ version_id: N }"
  // form printed below.
  ReadOptionalInt64(value.GetMember("version_id"), target);
}

// Each member is read on its own, so a missing or mistyped date leaves only that field absent.
VornSupport ReadVornSupport(const CJsonValue& value) {
  VornSupport support;
  ReadOptionalInt64(value.GetMember("policy_category_id"), support.policy_category_id);
  ReadOptionalInt64(value.GetMember("policy_category_revision_id"),
                    support.policy_category_revision_id);
  ReadOptionalString(value.GetMember("full_support_start_date"), support.full_support_start_date);
  ReadOptionalString(value.GetMember("full_support_minimum_end_date"),
                     support.full_support_minimum_end_date);
  ReadOptionalString(value.GetMember("full_support_end_date"), support.full_support_end_date);
  ReadOptionalString(value.GetMember("limited_support_start_date"),
                     support.limited_support_start_date);
  ReadOptionalString(value.GetMember("limited_support_end_date"), support.limited_support_end_date);
  ReadOptionalString(value.GetMember("extended_support_start_date"),
                     support.extended_support_start_date);
  ReadOptionalString(value.GetMember("extended_support_end_date"),
                     support.extended_support_end_date);
  ReadOptionalString(value.GetMember("end_of_support_end_date"), support.end_of_support_end_date);
  ReadOptionalBool(value.GetMember("eligible_for_extended_support"),
                   support.eligible_for_extended_support);
  return support;
}

// An element of any kind makes an entry: a member lookup on a value that is
// not an object gives nothing, so such an entry has every member absent.
OsSupport ReadOsSupport(const CJsonValue& value) {
  OsSupport entry;
  // The three ids are narrowed to 32 bits, while bitness is kept as 64 bits.
  ReadOptionalInt32(value.GetMember("family_id"), entry.family_id);
  ReadOptionalInt32(value.GetMember("edition_id"), entry.edition_id);
  ReadOptionalInt32(value.GetMember("distribution_id"), entry.distribution_id);
  ReadOptionalInt64(value.GetMember("bitness"), entry.bitness);
  const CJsonValue versions = value.GetMember("versions");
  // A "versions" object with neither "start" nor "end" still gives a present range, with both of
  // its ends empty.
  if (versions.IsObject()) {
    SupportVersions range;
    ReadVersionId(versions.GetMember("start"), range.start);
    ReadVersionId(versions.GetMember("end"), range.end);
    entry.versions = range;
  }
  return entry;
}

// Strings are written raw, without quotes. An absent value writes nothing.
template <typename T>
void PrintValue(std::ostream& out, const xstd::optional<T>& value) {
  if (value) out << *value;
}

// This overload is an exact match, so it wins over the template for bools. The output is then "1"
// or "0" whatever the stream's boolalpha setting is.
void PrintValue(std::ostream& out, const xstd::optional<bool>& value) {
  if (value) out << (*value ? "1" : "0");
}

template <typename T>
void PrintLine(std::ostream& out, const char* label, const xstd::optional<T>& value) {
  out << label;
  PrintValue(out, value);
  // std::endl flushes the stream on every line.
  out << std::endl;
}

void PrintVersionId(std::ostream& out, const char* label, const xstd::optional<int64_t>& id) {
  out << label;
  // An absent id leaves the label with nothing behind it.
  if (id) out << "{ version_id: " << *id << " }";
  out << std::endl;
}

void PrintOsSupport(std::ostream& out, const OsSupport& entry) {
  out << "{" << std::endl;
  PrintLine(out, "family_id: ", entry.family_id);
  PrintLine(out, "edition_id: ", entry.edition_id);
  PrintLine(out, "distribution_id: ", entry.distribution_id);
  PrintLine(out, "bitness: ", entry.bitness);
  out << "versions: ";
  // An absent range prints "versions: " with nothing behind it.
  if (entry.versions) {
    out << "{" << std::endl;
    PrintVersionId(out, "start: ", entry.versions->start);
    PrintVersionId(out, "end: ", entry.versions->end);
    out << "}";
  }
  out << std::endl;
  // No newline is written after the closing brace, so the caller controls what follows, such as
  // the commas in os_support.
  out << "}";
}

}  // namespace

SupportPolicy ReadSupportPolicy(const CJsonValue& value) {
  SupportPolicy policy;
  ReadOptionalInt64(value.GetMember("major_version"), policy.major_version);
  ReadOptionalInt64(value.GetMember("minor_version"), policy.minor_version);
  const CJsonValue vorn = value.GetMember("vorn_support");
  // A "vorn_support" member that is not an object leaves the block absent.
  if (vorn.IsObject()) policy.vorn_support = ReadVornSupport(vorn);
  const CJsonValue os = value.GetMember("os_support");
  // A non-array value leaves os_support empty. Here every element is appended, unlike at the top
  // level.
  if (os.IsArray()) {
    CJsonMemberIterator it;
    CJsonMemberIterator end;
    // The end iterator is a sentinel, and the loop compares against it with NotEqual.
    end.InitEnd();
    for (it.Begin(os); it.NotEqual(end); it.Next()) policy.os_support.push_back(ReadOsSupport(it.Value()));
  }
  return policy;
}

std::vector<SupportPolicy> ReadSupportPolicies(size_t length, const char* text) {
  std::vector<SupportPolicy> policies;
  if (text == nullptr) return policies;
  // The parse result is not checked directly. A failed parse is handled because the member lookup
  // below then yields no array, and the list comes back empty.
  const CJsonValue root = CJsonValue::Parse(text, length, 0, kJsonDefaultDepthLimit);
  const CJsonValue list = root.GetMember("support_policies");
  if (!list.IsArray()) return policies;
  CJsonMemberIterator it;
  CJsonMemberIterator end;
  end.InitEnd();
  for (it.Begin(list); it.NotEqual(end); it.Next()) {
    // Non-object elements are skipped at this level, while os_support keeps elements of every
    // kind.
    if (it.Value().IsObject()) policies.push_back(ReadSupportPolicy(it.Value()));
  }
  return policies;
}

std::ostream& PrintSupportPolicy(std::ostream& out, const SupportPolicy& policy) {
  out << "{" << std::endl;
  PrintLine(out, "major: ", policy.major_version);
  PrintLine(out, "minor: ", policy.minor_version);
  out << "vorn_support: ";
  if (policy.vorn_support) {
    const VornSupport& v = *policy.vorn_support;
    out << "{" << std::endl;
    PrintLine(out, "policy_category_id: ", v.policy_category_id);
    PrintLine(out, "policy_category_revision_id: ", v.policy_category_revision_id);
    PrintLine(out, "full_support_start_date: ", v.full_support_start_date);
    PrintLine(out, "full_support_minimum_end_date: ", v.full_support_minimum_end_date);
    PrintLine(out, "full_support_end_date: ", v.full_support_end_date);
    PrintLine(out, "limited_support_start_date: ", v.limited_support_start_date);
    PrintLine(out, "limited_support_end_date: ", v.limited_support_end_date);
    PrintLine(out, "extended_support_start_date: ", v.extended_support_start_date);
    PrintLine(out, "extended_support_end_date: ", v.extended_support_end_date);
    PrintLine(out, "end_of_support_end_date: ", v.end_of_support_end_date);
    PrintLine(out, "eligible_for_extended_support: ", v.eligible_for_extended_support);
    out << "}";
  }
  out << std::endl;
  out << "os_support: [";
  for (size_t i = 0; i < policy.os_support.size(); ++i) {
    // A comma goes between entries, so two entries print as "[{...},{...}]".
    if (i != 0) out << ",";
    PrintOsSupport(out, policy.os_support[i]);
  }
  out << "]" << std::endl;
  out << "}";
  return out;
}

std::string SupportPolicyToString(const SupportPolicy& policy) {
  std::ostringstream out;
  PrintSupportPolicy(out, policy);
  // This adds the single trailing newline, so the text ends a log line cleanly.
  out << "\n";
  return out.str();
}
