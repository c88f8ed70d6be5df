// Readers of VersionIdRange, CollectionInfo and DocumentInfo.
#include "common/metadata/collection_records.h"

#include <utility>

#include "common/metadata/json_members.h"

namespace {

// The typed object of the resource that reference names, or the undefined
// value. The reference value itself serves as the key.
CJsonValue ResolveReference(const CJsonValue& root, const CJsonValue& reference,
                            const char* kind) {
  // A reference that is not a string gives the undefined value at once, which the caller's
  // IsObject test turns into false.
  if (!reference.IsString()) return CJsonValue();
  // Two lookups: the root member named by the reference, then its typed member; a reference "r1"
  // with kind "collection" reaches root["r1"]["collection"].
  return root.GetMember(reference).GetMember(kind);
}

}  // namespace

bool ReadVersionIdRange(const CJsonValue& /*root*/, const CJsonValue& value,
                        VersionIdRange& target) {
  if (!value.IsObject()) return false;
  // Reading into a fresh record and moving it in at the end keeps the header's rule: the member
  // readers leave a target unchanged for mistyped or missing members, so reading straight into
  // target would keep old values wherever the document is silent.
  VersionIdRange fresh;
  ReadStringMember(value.GetMember("name"), fresh.name);
  ReadOptionalInt64(value.GetMember("version_id_from"), fresh.version_id_from);
  ReadOptionalInt64(value.GetMember("version_id_to"), fresh.version_id_to);
  target = std::move(fresh);
  return true;
}

bool ReadCollectionInfo(const CJsonValue& root, const CJsonValue& reference,
                        CollectionInfo& target) {
  CJsonValue object = ResolveReference(root, reference, "collection");
  if (!object.IsObject()) return false;
  CollectionInfo fresh;
  ReadStringMember(object.GetMember("id"), fresh.id);
  ReadStringMember(object.GetMember("path"), fresh.path);
  ReadIntegerMember(object.GetMember("format"), fresh.format);
  ReadStringMember(object.GetMember("hash"), fresh.hash);
  ReadOptionalString(object.GetMember("hash_sha256"), fresh.hash_sha256);
  ReadOptionalString(object.GetMember("version"), fresh.version);
  ReadOptionalInt64(object.GetMember("version_id"), fresh.version_id);
  ReadStringList(object.GetMember("tags"), fresh.tags);
  target = std::move(fresh);
  return true;
}

bool ReadDocumentInfo(const CJsonValue& root, const CJsonValue& reference, DocumentInfo& target) {
  CJsonValue object = ResolveReference(root, reference, "document");
  if (!object.IsObject()) return false;
  DocumentInfo fresh;
  ReadStringMember(object.GetMember("path"), fresh.path);
  ReadIntegerMember(object.GetMember("type"), fresh.type);
  ReadIntegerMember(object.GetMember("format"), fresh.format);
  ReadOptionalString(object.GetMember("version"), fresh.version);
  ReadOptionalInt64(object.GetMember("version_id"), fresh.version_id);
  ReadStringMember(object.GetMember("hash"), fresh.hash);
  ReadOptionalString(object.GetMember("hash_sha256"), fresh.hash_sha256);
  ReadStringList(object.GetMember("language"), fresh.language);

  // display_name is read only when it is an object; a member whose value is not a string maps its
  // name to an empty text.
  CJsonValue names = object.GetMember("display_name");
  if (names.IsObject()) {
    CJsonMemberIterator it;
    for (it.Begin(names); !it.AtEnd(); it.Next()) {
      std::string name = MemberName(it);
      std::string text;
      ReadStringMember(it.Value(), text);
      // Of two members with one name the first counts.
      fresh.display_name.emplace(std::move(name), std::move(text));
    }
  }

  // Read into a local so that a missing or non-object "package" leaves fresh.package absent
  // instead of present with default members.
  VersionIdRange package;
  if (ReadVersionIdRange(root, object.GetMember("package"), package)) {
    fresh.package = std::move(package);
  }
  ReadStringList(object.GetMember("tags"), fresh.tags);
  // Kept as the document's text, never parsed; a non-string value leaves it empty.
  ReadStringMember(object.GetMember("effective_date"), fresh.effective_date);
  target = std::move(fresh);
  return true;
}
