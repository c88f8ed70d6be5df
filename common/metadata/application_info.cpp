// Readers of ApplicationInfo and its sub-records.
#include "common/metadata/application_info.h"

#include <utility>

#include "common/metadata/json_members.h"

namespace {

// Appends one record per array element, read by read when it is an object.
template <typename Record, typename Reader>
void ReadRecordList(const CJsonValue& root, const CJsonValue& value, std::vector<Record>& target,
                    Reader read) {
  // A value that is not an array leaves target unchanged. Elements are appended after any records
  // already in target.
  if (!value.IsArray()) return;
  CJsonMemberIterator it;
  for (it.Begin(value); !it.AtEnd(); it.Next()) {
    // A record is pushed even when read fails, so each element adds exactly one entry. For
    // example, [ {...}, 5 ] appends two records, the second left at its defaults.
    Record record;
    (void)read(root, it.Value(), record);
    target.push_back(std::move(record));
  }
}

// Sets target to a record read by read from value, when read succeeds.
template <typename Record, typename Reader>
void ReadOptionalRecord(const CJsonValue& root, const CJsonValue& value,
                        xstd::optional<Record>& target, Reader read) {
  Record record;
  // When read fails, target keeps whatever it held before.
  if (read(root, value, record)) target = std::move(record);
}

}  // namespace

bool ReadOsRequirement(const CJsonValue& /*root*/, const CJsonValue& value,
                       OsRequirement& target) {
  if (!value.IsObject()) return false;
  // Members are read into a fresh record, so members absent from this object come out at their
  // defaults rather than from target. target is replaced only when value is an object.
  OsRequirement fresh;
  ReadIntegerMember(value.GetMember("type"), fresh.type);
  ReadIntegerMember(value.GetMember("family"), fresh.family);
  ReadStringMember(value.GetMember("name"), fresh.name);
  ReadIntegerMember(value.GetMember("edition"), fresh.edition);
  ReadOptionalInt64(value.GetMember("version_from"), fresh.version_from);
  ReadOptionalInt64(value.GetMember("version_to"), fresh.version_to);
  ReadOptionalInt64(value.GetMember("bits"), fresh.bits);
  target = std::move(fresh);
  return true;
}

bool ReadIntegerRange(const CJsonValue& /*root*/, const CJsonValue& value, IntegerRange& target) {
  if (!value.IsObject()) return false;
  // As with the other readers, a non-object value returns false and target is left as it was.
  IntegerRange fresh;
  ReadOptionalInt64(value.GetMember("from"), fresh.from);
  ReadOptionalInt64(value.GetMember("to"), fresh.to);
  target = std::move(fresh);
  return true;
}

bool ReadUpdateRule(const CJsonValue& root, const CJsonValue& value, UpdateRule& target) {
  if (!value.IsObject()) return false;
  UpdateRule fresh;
  // Each element of the "base" array becomes one IntegerRange through ReadRecordList.
  ReadRecordList(root, value.GetMember("base"), fresh.base, ReadIntegerRange);
  ReadOptionalInt64(value.GetMember("level"), fresh.level);
  target = std::move(fresh);
  return true;
}

bool ReadTokenInfo(const CJsonValue& /*root*/, const CJsonValue& value, TokenInfo& target) {
  if (!value.IsObject()) return false;
  TokenInfo fresh;
  ReadStringMember(value.GetMember("id"), fresh.id);
  ReadStringMember(value.GetMember("deal_id"), fresh.deal_id);
  target = std::move(fresh);
  return true;
}

bool ReadEulaDependency(const CJsonValue& root, const CJsonValue& value, EulaDependency& target) {
  if (!value.IsObject()) return false;
  EulaDependency fresh;
  // package stays empty unless ReadVersionIdRange accepts the member.
  ReadOptionalRecord(root, value.GetMember("package"), fresh.package, ReadVersionIdRange);
  target = std::move(fresh);
  return true;
}

bool ReadDependencyInfo(const CJsonValue& root, const CJsonValue& value, DependencyInfo& target) {
  if (!value.IsObject()) return false;
  DependencyInfo fresh;
  ReadOsRequirementList(root, value.GetMember("os"), fresh.os);
  ReadOsRequirementList(root, value.GetMember("non_os"), fresh.non_os);
  CJsonValue platforms = value.GetMember("platform");
  // Each element adds one platform entry. code starts at 0 and is cast to HwPlatform with whatever
  // value ReadIntegerMember leaves in it.
  if (platforms.IsArray()) {
    CJsonMemberIterator it;
    for (it.Begin(platforms); !it.AtEnd(); it.Next()) {
      int32_t code = 0;
      ReadIntegerMember(it.Value(), code);
      fresh.platform.push_back(static_cast<Repository::HwPlatform>(code));
    }
  }
  // Both "manager" and "package" are lists of version-id ranges read element by element.
  ReadVersionIdRangeList(root, value.GetMember("manager"), fresh.manager);
  ReadVersionIdRangeList(root, value.GetMember("package"), fresh.package);
  // eula is set only when the member is an object that ReadEulaDependency accepts.
  ReadOptionalRecord(root, value.GetMember("eula"), fresh.eula, ReadEulaDependency);
  target = std::move(fresh);
  return true;
}

void ReadOsRequirementList(const CJsonValue& root, const CJsonValue& value,
                           std::vector<OsRequirement>& target) {
  ReadRecordList(root, value, target, ReadOsRequirement);
}

void ReadVersionIdRangeList(const CJsonValue& root, const CJsonValue& value,
                            std::vector<VersionIdRange>& target) {
  ReadRecordList(root, value, target, ReadVersionIdRange);
}

void ReadApplicationInfo(const CJsonValue& root, const CJsonValue& application,
                         ApplicationInfo& target) {
  // Members are written straight into target, with no fresh record and no object check, so members
  // absent from the JSON keep target's earlier values.
  const CJsonValue& a = application;
  ReadStringMember(a.GetMember("id"), target.id);
  ReadStringMember(a.GetMember("path"), target.path);
  ReadStringMember(a.GetMember("display_name"), target.display_name);
  ReadOptionalString(a.GetMember("description"), target.description);
  ReadStringMember(a.GetMember("version"), target.version);
  ReadIntegerMember(a.GetMember("version_id"), target.version_id);
  ReadIntegerMember(a.GetMember("date"), target.date);
  ReadIntegerMember(a.GetMember("release_date"), target.release_date);
  CJsonValue devStage = a.GetMember("dev_stage");
  // dev_stage changes only when the member is an integer. It is read through an int32_t first.
  if (devStage.IsInteger()) {
    int32_t stage = 0;
    ReadIntegerMember(devStage, stage);
    target.dev_stage = stage;
  }
  ReadIntegerMember(a.GetMember("size"), target.size);
  ReadStringMember(a.GetMember("hash"), target.hash);
  ReadOptionalString(a.GetMember("hash_sha256"), target.hash_sha256);
  ReadStringList(a.GetMember("language"), target.language);
  ReadIntegerMember(a.GetMember("format"), target.format);
  // eula is read as a collection record and changelog as a document record. Each is left unchanged
  // when its reader fails.
  ReadOptionalRecord(root, a.GetMember("eula"), target.eula, ReadCollectionInfo);
  ReadOptionalRecord(root, a.GetMember("changelog"), target.changelog, ReadDocumentInfo);
  ReadOptionalInt64(a.GetMember("legacy"), target.legacy);
  ReadOptionalRecord(root, a.GetMember("update"), target.update, ReadUpdateRule);
  ReadOptionalRecord(root, a.GetMember("dependencies"), target.dependencies, ReadDependencyInfo);
  ReadStringList(a.GetMember("tags"), target.tags);
  ReadOptionalRecord(root, a.GetMember("token"), target.token, ReadTokenInfo);
}

// Only the listed members of target are filled from a collection entry, and all other members keep
// their values. No root is needed because no sub-record readers are used.
void ReadCollectionResource(const CJsonValue& collection, ApplicationInfo& target) {
  const CJsonValue& c = collection;
  ReadStringMember(c.GetMember("id"), target.id);
  ReadStringMember(c.GetMember("path"), target.path);
  ReadStringMember(c.GetMember("version"), target.version);
  ReadIntegerMember(c.GetMember("version_id"), target.version_id);
  ReadStringMember(c.GetMember("hash"), target.hash);
  ReadOptionalString(c.GetMember("hash_sha256"), target.hash_sha256);
  ReadIntegerMember(c.GetMember("format"), target.format);
  ReadStringList(c.GetMember("tags"), target.tags);
}
