// Records reached through references of a metadata3 document: VersionIdRange, CollectionInfo, DocumentInfo.
//
// A resource is a member of the document root; its member name is its
// reference. An application names its licence collection and changelog
// document by reference. All records are plain value types: copies are deep,
// and members missing from the document keep their defaults (empty, 0, absent).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/metadata/optional.h"
#include "common/platform/json/json_document.h"

// A name with version-identifier bounds. The bounds are stored and printed,
// never compared against here.
struct VersionIdRange {
  std::string name;
  xstd::optional<int64_t> version_id_from;
  xstd::optional<int64_t> version_id_to;

  friend bool operator==(const VersionIdRange&, const VersionIdRange&) = default;
};

// The "collection" object of a resource (a licence collection).
struct CollectionInfo {
  std::string id;
  std::string path;
  int32_t format = 0;
  std::string hash;
  xstd::optional<std::string> hash_sha256;
  xstd::optional<std::string> version;
  xstd::optional<int64_t> version_id;
  std::vector<std::string> tags;

  friend bool operator==(const CollectionInfo&, const CollectionInfo&) = default;
};

// The "document" object of a resource (a changelog).
struct DocumentInfo {
  std::string path;
  int32_t type = 0;
  int32_t format = 0;
  xstd::optional<std::string> version;
  xstd::optional<int64_t> version_id;
  std::string hash;
  xstd::optional<std::string> hash_sha256;
  std::vector<std::string> language;
  // Member name -> text, in plain byte order of the names.
  std::map<std::string, std::string> display_name;
  xstd::optional<VersionIdRange> package;
  std::vector<std::string> tags;
  std::string effective_date;

  friend bool operator==(const DocumentInfo&, const DocumentInfo&) = default;
};

// Record readers share one shape: (document root, value, target) -> bool.
// False, with the target untouched, when the value is not a JSON object;
// otherwise a fresh record is read and replaces the whole target: true.
// The root is only used by readers that resolve references.
bool ReadVersionIdRange(const CJsonValue& root, const CJsonValue& value, VersionIdRange& target);

// Resolves a reference (a JSON string naming a root member) to that
// resource's "collection" object and reads it as above. False, target
// untouched, when the reference is not a string, names no member, or the
// member holds no "collection" object.
bool ReadCollectionInfo(const CJsonValue& root, const CJsonValue& reference,
                        CollectionInfo& target);

// As ReadCollectionInfo, for the resource's "document" object.
bool ReadDocumentInfo(const CJsonValue& root, const CJsonValue& reference, DocumentInfo& target);
