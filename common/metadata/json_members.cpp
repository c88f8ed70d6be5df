// Lenient readers of metadata3 members.
#include "common/metadata/json_members.h"

#include <algorithm>
#include <cstdint>

#include "common/platform/json/json_string.h"

bool ReadStringMember(const CJsonValue& value, std::string& target) {
  if (!value.IsString()) return false;
  target = JsonText(value, "");
  return true;
}

void ReadOptionalString(const CJsonValue& value, xstd::optional<std::string>& target) {
  std::string text;
  if (ReadStringMember(value, text)) target = std::move(text);
}

void ReadOptionalInt64(const CJsonValue& value, xstd::optional<int64_t>& target) {
  if (value.IsInteger()) target = value.AsInt64(0);
}

void ReadStringList(const CJsonValue& value, std::vector<std::string>& target) {
  if (!value.IsArray()) return;
  CJsonMemberIterator it;
  for (it.Begin(value); !it.AtEnd(); it.Next()) {
    std::string text;
    ReadStringMember(it.Value(), text);
    target.push_back(std::move(text));
  }
}

void ReadIntegerMember(const CJsonValue& value, int64_t& target) {
  if (value.IsInteger()) target = value.AsInt64(0);
}

void ReadIntegerMember(const CJsonValue& value, int32_t& target) {
  // The low 32 bits, without a range check: the document's codes are kept
  // exactly as a 32-bit reader of the same bytes would see them.
  if (value.IsInteger()) target = static_cast<int32_t>(static_cast<uint32_t>(value.AsInt64(0)));
}

namespace {

std::string Narrow(CJsonString text) {
  auto [length, chars] = text.NarrowLength();
  return chars == nullptr || length <= 0 ? std::string()
                                         : std::string(chars, static_cast<size_t>(length));
}

}  // namespace

std::string JsonText(const CJsonValue& value, const char* d) { return Narrow(value.AsString(d)); }

std::string MemberName(const CJsonMemberIterator& it) { return Narrow(it.Key()); }

CJsonValue JsonValueFromString(const std::string& text) {
  CJsonString key;
  // Longer texts cannot be keys of a parsed document; the cut key finds nothing
  // it should not, since no key of that length exists either.
  size_t length = std::min<size_t>(text.size(), INT32_MAX);
  key.InitFromCString(text.c_str(), static_cast<int32_t>(length));
  CJsonValue value;
  value.InitFromString(key);
  return value;
}
