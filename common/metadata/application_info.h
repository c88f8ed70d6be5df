// ApplicationInfo: one installer package selected by a decision tree, with its sub-records and readers.
//
// The records follow the conventions of collection_records.h: plain value
// types, deep copies, defaults for whatever the document lacks or mistypes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/metadata/collection_records.h"
#include "common/metadata/optional.h"
#include "common/platform/json/json_document.h"

namespace Repository {
// Hardware platform code as the repository writes it; kept as given, no
// values are defined here.
enum class HwPlatform : int32_t {};
}  // namespace Repository

// One operating-system entry of a dependency list.
struct OsRequirement {
  int32_t type = 0;
  int32_t family = 0;
  std::string name;
  int32_t edition = 0;
  xstd::optional<int64_t> version_from;
  xstd::optional<int64_t> version_to;
  xstd::optional<int64_t> bits;

  friend bool operator==(const OsRequirement&, const OsRequirement&) = default;
};

// A range of integers; a bound that the document does not give as an integer
// is absent.
struct IntegerRange {
  xstd::optional<int64_t> from;
  xstd::optional<int64_t> to;

  friend bool operator==(const IntegerRange&, const IntegerRange&) = default;
};

// The "update" object: ranges under "base" and a level.
struct UpdateRule {
  std::vector<IntegerRange> base;
  xstd::optional<int64_t> level;

  friend bool operator==(const UpdateRule&, const UpdateRule&) = default;
};

// The "token" object.
struct TokenInfo {
  std::string id;
  std::string deal_id;

  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// The licence a package depends on.
struct EulaDependency {
  xstd::optional<VersionIdRange> package;

  friend bool operator==(const EulaDependency&, const EulaDependency&) = default;
};

// The "dependencies" object.
struct DependencyInfo {
  std::vector<OsRequirement> os;
  std::vector<OsRequirement> non_os;
  std::vector<Repository::HwPlatform> platform;
  std::vector<VersionIdRange> manager;
  std::vector<VersionIdRange> package;
  xstd::optional<EulaDependency> eula;

  friend bool operator==(const DependencyInfo&, const DependencyInfo&) = default;
};

// One selected resource: an "application" object, or a "collection" object
// with only the members a collection carries. Codes (format, dev_stage,
// dates, legacy, levels) are stored as given, never interpreted here.
struct ApplicationInfo {
  std::string id;
  std::string path;
  std::string display_name;
  xstd::optional<std::string> description;
  std::string version;
  int64_t version_id = 0;
  int64_t date = 0;
  int64_t release_date = 0;
  xstd::optional<int32_t> dev_stage;
  int64_t size = 0;
  std::string hash;
  xstd::optional<std::string> hash_sha256;
  std::vector<std::string> language;
  int32_t format = 0;
  xstd::optional<CollectionInfo> eula;
  xstd::optional<DocumentInfo> changelog;
  xstd::optional<int64_t> legacy;
  xstd::optional<UpdateRule> update;
  xstd::optional<DependencyInfo> dependencies;
  std::vector<std::string> tags;
  xstd::optional<TokenInfo> token;
  // Set by the decision-tree resolver, never read from the document.
  int64_t severity = 0;

  // Checks the file at `path` (a downloaded package) against this record:
  // its SHA-256 digest against hash_sha256 when that is present, else its
  // SHA-1 digest against hash, hexadecimal digits compared ignoring case.
  // 0 when they are equal; 0x1101 when they differ, the expected hash is
  // empty, or the file cannot be read. Only the updater library, whose
  // repository client defines it, calls this.
  [[nodiscard]] int32_t VerifyFileHash(const char* path) const;

  friend bool operator==(const ApplicationInfo&, const ApplicationInfo&) = default;
};

// Reads an "application" object straight into target, which the caller
// passes freshly constructed. root (the document root) resolves the "eula"
// and "changelog" references. Never touches severity.
void ReadApplicationInfo(const CJsonValue& root, const CJsonValue& application,
                         ApplicationInfo& target);

// Reads a "collection" object straight into a fresh target: only "id",
// "path", "version", "version_id", "hash", "hash_sha256", "format" and "tags".
void ReadCollectionResource(const CJsonValue& collection, ApplicationInfo& target);

// Record readers of the sub-records: false and target untouched when value is
// not a JSON object, else a fresh record replaces target and the result is true.
bool ReadOsRequirement(const CJsonValue& root, const CJsonValue& value, OsRequirement& target);
bool ReadIntegerRange(const CJsonValue& root, const CJsonValue& value, IntegerRange& target);
bool ReadUpdateRule(const CJsonValue& root, const CJsonValue& value, UpdateRule& target);
bool ReadTokenInfo(const CJsonValue& root, const CJsonValue& value, TokenInfo& target);
bool ReadEulaDependency(const CJsonValue& root, const CJsonValue& value, EulaDependency& target);
bool ReadDependencyInfo(const CJsonValue& root, const CJsonValue& value, DependencyInfo& target);

// List readers: an array appends one record per element, a default record
// for an element that is not an object, so the list keeps the array's
// length. Any other value leaves the list unchanged.
void ReadOsRequirementList(const CJsonValue& root, const CJsonValue& value,
                           std::vector<OsRequirement>& target);
void ReadVersionIdRangeList(const CJsonValue& root, const CJsonValue& value,
                            std::vector<VersionIdRange>& target);
