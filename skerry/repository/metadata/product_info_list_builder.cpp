// Reading the product entries of version-1 metadata into product records.
#include "skerry/repository/metadata/product_info_list_builder.h"

#include <boost/make_shared.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "skerry/net/shown_url.h"
#include "skerry/repository/conditions/metadata_key_names.h"
#include "skerry/repository/metadata/product_entry_values.h"

namespace Orm::Common::Repository {

namespace {

namespace Names = Skerry::MetadataKeys;
using boost::property_tree::ptree;

// Store uses the kind to turn a member's text into a slot value: Text as is, Integer through
// ToInteger, Flag only when it reads as true or false, and Family unless it reads as null.
enum class MemberKind { Text, Integer, Flag, Family };

struct Member {
  std::string_view name;
  uint32_t slot;
  MemberKind kind;
};

// The members an entry may carry and the record slot each fills.
constexpr std::array<Member, 17> kMembers = {{
    {Names::kVersion, Slot::Version, MemberKind::Text},
    {Names::kVersionId, Slot::VersionID, MemberKind::Text},
    {Names::kDate, Slot::Date, MemberKind::Integer},
    {Names::kHash, Slot::Hash, MemberKind::Text},
    {Names::kHash256, Slot::Hash256, MemberKind::Text},
    {Names::kSize, Slot::Size, MemberKind::Integer},
    {Names::kChangelog, Slot::Changelog, MemberKind::Text},
    {Names::kEula, Slot::Eula, MemberKind::Text},
    {Names::kSeverity, Slot::Severity, MemberKind::Integer},
    {Names::kPath, Slot::Path, MemberKind::Text},
    {Names::kDisplayName, Slot::DisplayName, MemberKind::Text},
    {Names::kOsType, Slot::OSType, MemberKind::Text},
    {Names::kOsNames, Slot::OSNames, MemberKind::Text},
    {Names::kLanguage, Slot::Language, MemberKind::Text},
    {Names::kDescription, Slot::Description, MemberKind::Text},
    {Names::kLegacy, Slot::Legacy, MemberKind::Flag},
    {Names::kSoftwareFamily, Slot::SoftwareFamily, MemberKind::Family},
}};

// Checked in this order; the first one missing is the one reported.
constexpr std::array<Member, 13> kRequired = {{
    kMembers[0], kMembers[1], kMembers[2], kMembers[3], kMembers[5], kMembers[6], kMembers[7],
    kMembers[9], kMembers[10], kMembers[11], kMembers[12], kMembers[13], kMembers[14],
}};

// A linear, case-sensitive search over kMembers. Null means a member BuildProductInfo logs and
// skips.
const Member* FindMember(const std::string& name) {
  for (const Member& member : kMembers) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// A bad Integer text throws boost::bad_lexical_cast, which is not a std::runtime_error, so Build
// passes it on without the entry's position.
void Store(CProductInfo& info, const Member& member, const std::string& text) {
  switch (member.kind) {
    case MemberKind::Text:
      info.Get<std::string>(member.slot) = text;
      break;
    case MemberKind::Integer:
      info.Get<int>(member.slot) = ProductEntryValues::ToInteger(text);
      break;
    case MemberKind::Flag:
      if (const auto flag = ProductEntryValues::ToBoolean(text)) info.Get<bool>(member.slot) = *flag;
      break;
    case MemberKind::Family:
      if (!ProductEntryValues::IsNullText(text)) info.Get<std::string>(member.slot) = text;
      break;
  }
}

}  // namespace

boost::shared_ptr<ProductInfoList> ProductInfoListBuilder::Build(const Logger& logger,
                                                                 const ptree& file) {
  auto list = boost::make_shared<ProductInfoList>();
  const auto entries = file.get_child_optional("info");
  if (!entries) throw std::runtime_error("Missing 'info' in top level object");
  // The JSON reader keeps scalars as text, null as the word itself.
  const std::string& text = entries->data();
  // An object or array has empty data and its children are the entries. Any scalar, including the
  // word null, carries text and is rejected.
  if (!text.empty()) {
    if (text == "null") throw std::runtime_error("Null 'info' in top level object");
    throw std::runtime_error("Unknown value of '" + text + "' for 'info' in top level object");
  }
  // The position counts entries from 0 so the message names the failing entry, for example
  // "#/info/2".
  size_t position = 0;
  for (const auto& entry : *entries) {
    try {
      // The first entry that fails ends the whole build, and the entries built so far are dropped
      // with the list.
      list->push_back(BuildProductInfo(logger, entry.second));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("Error building CProductInfo from '#/info/" +
                               std::to_string(position) + "': " + e.what());
    }
    ++position;
  }
  return list;
}

boost::shared_ptr<CProductInfo> ProductInfoListBuilder::BuildProductInfo(const Logger& logger,
                                                                         const ptree& entry) {
  auto info = boost::make_shared<CProductInfo>();
  // A member repeated in an entry is stored each time, so the last readable value wins.
  for (const auto& [name, value] : entry) {
    if (const Member* member = FindMember(name)) {
      Store(*info, *member, value.data());
    } else if (logger) {
      logger->info("ProductInfoListBuilder: Skipping unknown key '{}'",
                   Library::GetFile::ShownText(name));
    }
  }
  // The check runs after all members are read, so the order of members within an entry does not
  // matter.
  CheckRequiredValues(logger, *info);
  return info;
}

void ProductInfoListBuilder::CheckRequiredValues(const Logger&, const CProductInfo& info) {
  // Hash256, Severity, Legacy and SoftwareFamily are not required. An empty text still counts as
  // present, because a Text member always fills its slot.
  for (const Member& member : kRequired) {
    if (!info.Has(member.slot)) {
      throw std::runtime_error("Missing value for '" + std::string(member.name) + "'");
    }
  }
}

}  // namespace Orm::Common::Repository
