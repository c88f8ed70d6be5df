// Lenient readers of metadata3 members: texts, optional texts and integers, text lists, keys.
//
// Each reader takes a member's value as CJsonValue::GetMember returns it (the
// undefined value for a missing member). A value of another JSON kind than the
// reader wants leaves the target as it was: missing and mistyped members read
// as defaults, and nothing here throws or logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/metadata/optional.h"
#include "common/platform/json/json_document.h"

// A string value replaces target with its exact narrow (UTF-8) text and gives
// true; any other value leaves target unchanged and gives false.
bool ReadStringMember(const CJsonValue& value, std::string& target);

// A string value makes target present with its text; otherwise unchanged.
void ReadOptionalString(const CJsonValue& value, xstd::optional<std::string>& target);

// A JSON integer makes target present with its value; otherwise unchanged
// (a floating-point number, a string of digits, a bool or null is no integer).
void ReadOptionalInt64(const CJsonValue& value, xstd::optional<int64_t>& target);

// An array appends one text per element, in order: a string element's text,
// an empty text for any other element. Any other value leaves target
// unchanged. Never clears target.
void ReadStringList(const CJsonValue& value, std::vector<std::string>& target);

// The integer rule of plain integer members: a JSON integer is stored, any
// other value leaves target unchanged.
void ReadIntegerMember(const CJsonValue& value, int64_t& target);
// As above for 32-bit members: the low 32 bits of the value, as signed.
void ReadIntegerMember(const CJsonValue& value, int32_t& target);

// CJsonValue::AsString(d) as a std::string: a string's text, an integer's
// or bool's decimal text, a double's "%f" text, else d.
std::string JsonText(const CJsonValue& value, const char* d);

// The name of the object member the iterator stands on (empty for arrays).
std::string MemberName(const CJsonMemberIterator& it);

// A JSON string value over text's characters, for use as a key of
// CJsonValue::GetMember. The characters are borrowed: the result must not
// outlive text (nor a change of it).
CJsonValue JsonValueFromString(const std::string& text);
