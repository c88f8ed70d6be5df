// PackageCondition: the named variables a decision tree is evaluated against.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/metadata/loggable.h"
#include "common/platform/json/json_document.h"

// Variables named without regard to ASCII letter case ("OS.Type" is
// "os.type"), each holding a parsed JSON value: a one-element array with a
// string, integer, floating-point number, bool or null, or the undefined value
// when the text given for it was no JSON. An array holding null stands for a
// value the caller does not have. Copies are independent (their values share
// parsed documents, which are never changed). One thread at a time.
class PackageCondition {
 public:
  // logger is not owned; null logs nothing.
  explicit PackageCondition(Repository::ILoggable* logger = nullptr);

  // Logs the addition, parses valueText (JSON, nesting up to 500) and stores
  // it under name; a variable of an equal name keeps the name it was first
  // written with and gets the new value. Text that does not parse stores the
  // undefined value. Throws std::logic_error for a null name or text, leaving
  // the variables unchanged.
  void AddKey(const char* name, const char* valueText);
  // AddKey with the one-element array "[" elementJson "]" as the value.
  void AddOneElementKey(const char* name, const std::string& elementJson);
  // Logs the removal and removes the variable, if any. Throws
  // std::logic_error for a null name.
  void RemoveKey(const char* name);
  // Whether a variable of that name exists, whatever its value. Throws
  // std::logic_error for a null name.
  bool HasKey(const char* name) const;
  // The stored value (sharing its document), or the undefined value. Throws
  // std::logic_error for a null name.
  CJsonValue GetValue(const char* name) const;

  // Stores [text] as a JSON string; a null text stores [null].
  void SetString(const char* name, const char* text);
  // Stores [value] as a JSON integer; a null pointer stores [null].
  void SetInteger(const char* name, const int64_t* value);

  // The standard variables. Text setters store [text] (null: [null]).
  void SetPlatform(const char* text);
  void SetDealId(const char* text);
  void SetOsType(const char* text);
  void SetOsEdition(const char* text);
  void SetOsPackageSystem(const char* text);
  void SetOsBits(const char* text);
  // Stores the language code with every '-' turned into '_' (en-US: en_US).
  void SetLanguage(const char* text);
  // Integer setters store [value]; the OrNull forms store [null] for null.
  void SetBase(int64_t value);
  void SetBaseOrNull(const int64_t* value);
  void SetAppCode(int64_t value);
  void SetAppCodeOrNull(const int64_t* value);
  void SetAppVersion(int64_t value);
  void SetAppVersionOrNull(const int64_t* value);
  void SetOsVersion(int64_t value);
  void SetOsVersionOrNull(const int64_t* value);

  // JSON texts of single values; "null" for a null argument.
  // A quoted JSON string: '"', '\' and bytes below 0x20 escaped, every other
  // byte copied as it is.
  static std::string StringToJson(const char* text);
  // Decimal digits, '-' before a negative value.
  static std::string IntegerToJson(const int64_t* value);
  // printf "%f" in the C locale: fixed notation, six decimals.
  static std::string DoubleToJson(const double* value);
  // "true" or "false".
  static std::string BoolToJson(const bool* value);

  // ASCII case-insensitive order of variable names (StrICmp).
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using VariableMap = std::map<std::string, CJsonValue, NameLess>;

  // Every variable under the name it was first written with, in name order.
  const VariableMap& Variables() const { return variables_; }

 private:
  VariableMap variables_;
  Repository::ILoggable* logger_;
};
