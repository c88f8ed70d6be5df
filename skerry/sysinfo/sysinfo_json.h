// Small JSON helpers of the machine description: integer and boolean members, text of values.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/json/json_document.h"
#include "common/platform/json/json_writer.h"

namespace Skerry {

// Writes `value` as a decimal integer member (inside an array the key is
// ignored), with the writer's comma and key rules.
void WriteIntegerMember(CJsonWriter& writer, const char* key, int64_t value);

// Writes "true" or "false" as a member, likewise.
void WriteBoolMember(CJsonWriter& writer, const char* key, bool value);

// The narrow text of a string value (numbers and booleans as their text);
// empty for missing values and other kinds.
std::string JsonText(const CJsonValue& value);

}  // namespace Skerry
