// Small JSON helpers of the machine description: integer and boolean members, text of values.
#include "skerry/sysinfo/sysinfo_json.h"

#include <charconv>
#include <new>

namespace Skerry {
namespace {

// The writer takes scalars as parsed values; a one-token document is one.
void WriteScalarMember(CJsonWriter& writer, const char* key, const char* token) {
  CJsonValue value = CJsonValue::Parse(token);
  // Only a failed allocation keeps a fixed token from parsing; fail like the writer does.
  if (value.IsUndefined()) throw std::bad_alloc();
  writer.WriteValue(value, key, 1, 0);
}

}  // namespace

void WriteIntegerMember(CJsonWriter& writer, const char* key, int64_t value) {
  char text[24];
  char* end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = 0;
  WriteScalarMember(writer, key, text);
}

void WriteBoolMember(CJsonWriter& writer, const char* key, bool value) {
  WriteScalarMember(writer, key, value ? "true" : "false");
}

std::string JsonText(const CJsonValue& value) {
  if (value.IsUndefined() || value.IsNull() || value.IsArray() || value.IsObject()) return {};
  CJsonString text = value.AsString("");
  auto [length, data] = text.NarrowLength();
  if (data == nullptr || length <= 0) return {};
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace Skerry
