// PackageCondition: variables, setters and their JSON texts.
#include "common/metadata/package_condition.h"

#include <charconv>
#include <stdexcept>

#include "common/platform/text/strings.h"

namespace {

// Called before any lookup, so a null name throws std::logic_error instead of building a
// std::string from null. AddKey and RemoveKey log first, so their log line shows "(null)" before
// the throw.
void RequireName(const char* name) {
  if (name == nullptr) throw std::logic_error("PackageCondition: null variable name");
}

// What a log line shows for a missing text.
const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

// StrICmp below zero gives a strict weak order that ignores ASCII case, so "OS.Type" and "os.type"
// are one key and find() locates either spelling.
bool PackageCondition::NameLess::operator()(const std::string& a, const std::string& b) const {
  return StrICmp(a.c_str(), b.c_str()) < 0;
}

PackageCondition::PackageCondition(Repository::ILoggable* logger) : logger_(logger) {}

// Both arguments are checked before parsing or touching the map, so a throw leaves the variables
// as they were.
void PackageCondition::AddKey(const char* name, const char* valueText) {
  LogTo(logger_, 2, "PackageCondition: adding key = %s, value = %s\n", Shown(name),
        Shown(valueText));
  RequireName(name);
  if (valueText == nullptr) throw std::logic_error("PackageCondition: null value text");
  // Length 0 would make the parser measure the text; an empty text is no JSON.
  CJsonValue value;
  if (*valueText != '\0') value = CJsonValue::Parse(valueText, 0, 0, kJsonDefaultDepthLimit);
  auto found = variables_.find(name);
  // An existing entry is overwritten in place, because emplace does nothing for an equivalent key.
  // The key keeps the spelling it was first written with.
  if (found != variables_.end()) {
    found->second = std::move(value);
  } else {
    variables_.emplace(name, std::move(value));
  }
}

void PackageCondition::RemoveKey(const char* name) {
  LogTo(logger_, 2, "PackageCondition: removing key = %s\n", Shown(name));
  RequireName(name);
  auto found = variables_.find(name);
  if (found != variables_.end()) variables_.erase(found);
}

bool PackageCondition::HasKey(const char* name) const {
  RequireName(name);
  return variables_.find(name) != variables_.end();
}

CJsonValue PackageCondition::GetValue(const char* name) const {
  RequireName(name);
  auto found = variables_.find(name);
  return found != variables_.end() ? found->second : CJsonValue();
}

// Wraps one JSON element in brackets, reserving the two extra bytes. For example, SetInteger with
// 42 stores "[42]", and SetString with a null text stores "[null]".
void PackageCondition::AddOneElementKey(const char* name, const std::string& elementJson) {
  std::string text;
  text.reserve(elementJson.size() + 2);
  text += '[';
  text += elementJson;
  text += ']';
  AddKey(name, text.c_str());
}

void PackageCondition::SetString(const char* name, const char* text) {
  AddOneElementKey(name, StringToJson(text));
}

void PackageCondition::SetInteger(const char* name, const int64_t* value) {
  AddOneElementKey(name, IntegerToJson(value));
}

// The standard names are lowercase. Since lookups ignore case, a variable added earlier as
// "Platform" gets the new value but keeps its first spelling.
void PackageCondition::SetPlatform(const char* text) { SetString("platform", text); }
void PackageCondition::SetDealId(const char* text) { SetString("deal_id", text); }
void PackageCondition::SetOsType(const char* text) { SetString("os.type", text); }
void PackageCondition::SetOsEdition(const char* text) { SetString("os.edition", text); }
void PackageCondition::SetOsPackageSystem(const char* text) {
  SetString("os.package_system", text);
}
void PackageCondition::SetOsBits(const char* text) { SetString("os.bits", text); }

// The early return avoids constructing a std::string from null; a null language stores [null].
void PackageCondition::SetLanguage(const char* text) {
  if (text == nullptr) {
    SetString("language", nullptr);
    return;
  }
  std::string code = text;
  for (char& c : code) {
    if (c == '-') c = '_';
  }
  SetString("language", code.c_str());
}

// Each setter passes the address of its by-value parameter; the pointer is only read during the
// call.
void PackageCondition::SetBase(int64_t value) { SetInteger("base", &value); }
void PackageCondition::SetBaseOrNull(const int64_t* value) { SetInteger("base", value); }
void PackageCondition::SetAppCode(int64_t value) { SetInteger("app.code", &value); }
void PackageCondition::SetAppCodeOrNull(const int64_t* value) { SetInteger("app.code", value); }
void PackageCondition::SetAppVersion(int64_t value) { SetInteger("app.version", &value); }
void PackageCondition::SetAppVersionOrNull(const int64_t* value) {
  SetInteger("app.version", value);
}
void PackageCondition::SetOsVersion(int64_t value) { SetInteger("os.version", &value); }
void PackageCondition::SetOsVersionOrNull(const int64_t* value) {
  SetInteger("os.version", value);
}

std::string PackageCondition::StringToJson(const char* text) {
  if (text == nullptr) return "null";
  static const char kHex[] = "0123456789abcdef";
  std::string json = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    switch (byte) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\b': json += "\\b"; break;
      case '\f': json += "\\f"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      default:
        if (byte < 0x20) {
          json += "\\u00";
          json += kHex[byte >> 4];
          json += kHex[byte & 0xF];
        } else {
          json += static_cast<char>(byte);
        }
    }
  }
  json += '"';
  return json;
}

// 24 bytes hold the longest int64 text, "-9223372036854775808" (20 characters). to_chars writes no
// terminator, so the string ends at result.ptr.
std::string PackageCondition::IntegerToJson(const int64_t* value) {
  if (value == nullptr) return "null";
  char text[24];
  auto result = std::to_chars(text, text + sizeof text, *value);
  return std::string(text, result.ptr);
}

// In fixed notation the largest double needs a sign, 309 digits, a point and six decimals (317
// bytes), which fits in the buffer. Any to_chars error still yields "null".
std::string PackageCondition::DoubleToJson(const double* value) {
  if (value == nullptr) return "null";
  // Fixed notation with six decimals, like "%f", but never with the decimal
  // comma of a process locale: the text is parsed as JSON.
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, *value, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) return "null";
  return std::string(text, result.ptr);
}

std::string PackageCondition::BoolToJson(const bool* value) {
  if (value == nullptr) return "null";
  return *value ? "true" : "false";
}
