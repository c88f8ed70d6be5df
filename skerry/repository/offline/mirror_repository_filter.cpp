// CMirrorRepositoryFilter: reading the JSON filter file and judging product rows against it.
#include "skerry/repository/offline/mirror_repository_filter.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "common/platform/json/json_document.h"

#include "skerry/repository/metadata/maker_values.h"

namespace Skerry {

namespace {

using boost::property_tree::ptree;
using TextSet = std::unordered_set<std::string>;

// The first member of that name. Names are looked up as they are: a name
// with a '.' is one name, never a path.
const ptree* Member(const ptree& tree, const std::string& name) {
  for (const auto& [key, value] : tree)
    if (key == name) return &value;
  return nullptr;
}

// Every element of the member's array goes into the set; null, the only
// other value the type check lets through, has none.
void AddElements(const ptree* member, TextSet& set) {
  if (member == nullptr) return;
  for (const auto& element : *member) set.insert(element.second.data());
}

// The member's text, or the empty text when it is missing or JSON null (which
// the tree reader turns into the text "null").
std::string OptionalText(const ptree& tree, const std::string& name) {
  const ptree* member = Member(tree, name);
  if (member == nullptr || member->data() == "null") return std::string();
  return member->data();
}

bool AnyIn(const TextSet& set, const std::vector<std::string>& values) {
  for (const std::string& value : values)
    if (set.count(value) != 0) return true;
  return false;
}

// An empty list of defaults lets everything through.
bool DefaultAccepts(const TextSet& defaults, const std::string& value) {
  return defaults.empty() || defaults.count(value) != 0;
}

bool DefaultAcceptsAny(const TextSet& defaults, const std::vector<std::string>& values) {
  return defaults.empty() || AnyIn(defaults, values);
}

// ---- Member types ----
// The tree reader forgets JSON types: a text where a list belongs reads as a
// list without elements, which lets everything through instead of narrowing.
// So the types are checked on the document as written, before the rules are
// read. JSON null passes: a list without entries, a text not given.

// The text with every number written as 0. The check needs kinds, not
// values, and the document reader refuses numbers beyond a double's range
// (1e999) that the tree reader keeps as text. The text is JSON already.
std::string WithNumbersAsZero(const std::string& text) {
  const auto inNumber = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];
      else if (c == '"')
        inString = false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      while (i + 1 < text.size() && inNumber(text[i + 1])) ++i;
      out += '0';
    } else {
      inString = c == '"';
      out += c;
    }
  }
  return out;
}

std::string TypeName(const CJsonValue& value) {
  if (value.IsObject()) return "an object";
  if (value.IsArray()) return "an array";
  if (value.IsString()) return "a string";
  if (value.IsBool()) return "a boolean";
  if (value.IsNull()) return "null";
  return "a number";
}

[[noreturn]] void ThrowWrongType(const std::string& member, const char* wanted, const CJsonValue& value) {
  throw std::runtime_error("MirrorRepositoryFilter: " + member + " must be " + wanted + ", but it is " +
                           TypeName(value));
}

std::string KeyText(CJsonString key) {
  const auto [length, text] = key.NarrowLength();
  return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(length));
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// A scalar where one text belongs ("app_id", "version", "use_legacy"):
// numbers and booleans count as their text.
void CheckScalar(const CJsonValue& value, const std::string& member) {
  if (value.IsArray() || value.IsObject()) ThrowWrongType(member, "a string", value);
}

// A list of texts ("os_types", "languages", "platforms").
void CheckTextList(const CJsonValue& value, const std::string& member) {
  if (value.IsNull()) return;
  if (!value.IsArray()) ThrowWrongType(member, "an array of strings", value);
  for (uint32_t i = 0; i < value.Size(); ++i) {
    const CJsonValue element = value.At(i);
    if (element.IsArray() || element.IsObject())
      ThrowWrongType("entry " + std::to_string(i + 1) + " of " + member, "a string", element);
  }
}

// The members of `object` that the format knows, each by its type; `where`
// says whose members they are (" in \"defaults\"").
void CheckMembers(const CJsonValue& object, const std::string& where, std::initializer_list<const char*> lists,
                  std::initializer_list<const char*> scalars) {
  CJsonMemberIterator member;
  for (member.Begin(object); !member.AtEnd(); member.Next()) {
    const std::string key = KeyText(member.Key());
    for (const char* name : lists)
      if (key == name) CheckTextList(member.Value(), Quoted(key) + where);
    for (const char* name : scalars)
      if (key == name) CheckScalar(member.Value(), Quoted(key) + where);
  }
}

void CheckMemberTypes(const CJsonValue& root) {
  if (!root.IsObject()) ThrowWrongType("the top level of the file", "an object", root);
  CJsonMemberIterator member;
  for (member.Begin(root); !member.AtEnd(); member.Next()) {
    const std::string key = KeyText(member.Key());
    const CJsonValue& value = member.Value();
    if (key == "defaults") {
      if (value.IsNull()) continue;
      if (!value.IsObject()) ThrowWrongType(Quoted(key), "an object", value);
      CheckMembers(value, " in \"defaults\"", {"os_types", "languages", "platforms"}, {});
    } else if (key == "use_legacy") {
      CheckScalar(value, Quoted(key));
    } else if (key == "products") {
      if (value.IsNull()) continue;
      if (!value.IsArray()) ThrowWrongType(Quoted(key), "an array of objects", value);
      for (uint32_t i = 0; i < value.Size(); ++i) {
        const CJsonValue product = value.At(i);
        const std::string which = "product " + std::to_string(i + 1) + " of \"products\"";
        if (!product.IsObject()) ThrowWrongType(which, "an object", product);
        CheckMembers(product, " in " + which, {"os_types", "languages", "platforms"},
                     {"app_id", "name", "version"});
      }
    }
  }
}

}  // namespace

void CMirrorRepositoryFilter::Load(const std::string& path) {
  ptree document;
  CJsonValue typed;
  try {
    // Not ReadWholeFile: users see this file's read errors in words of their own.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(path + ": cannot open file");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw std::runtime_error(path + ": cannot read file");
    // The tree reader recurses once per level without a bound of its own.
    if (!JsonNestingWithin(text.data(), text.size(), kJsonDefaultDepthLimit))
      throw std::runtime_error(path + ": JSON nested deeper than " + std::to_string(kJsonDefaultDepthLimit) +
                               " levels");
    std::istringstream in(text);
    try {
      boost::property_tree::read_json(in, document);
    } catch (const boost::property_tree::json_parser_error& e) {
      // Read from memory the error would not name the file.
      throw boost::property_tree::json_parser_error(e.message(), path, e.line());
    }
    const std::string shape = WithNumbersAsZero(text);
    typed = CJsonValue::Parse(shape.data(), shape.size());
    if (typed.IsUndefined()) throw std::runtime_error(path + ": the JSON text cannot be read");
  } catch (const std::exception& e) {
    throw std::runtime_error(
        std::string("MirrorRepositoryFilter: Failed to read json file, check if it has correct "
                    "format, error: ") +
        e.what());
  }
  // Parsed into a fresh filter, so that a failed load keeps nothing of the file.
  CMirrorRepositoryFilter loaded;
  loaded.m_document = std::move(document);
  try {
    CheckMemberTypes(typed);
    loaded.Parse();
  } catch (const std::exception& e) {
    throw std::runtime_error(
        std::string("MirrorRepositoryFilter: Failed to parse file with filter rules, check if all "
                    "fields are filled correctly, error: ") +
        e.what());
  }
  *this = std::move(loaded);
}

void CMirrorRepositoryFilter::Parse() {
  if (const ptree* defaults = Member(m_document, "defaults")) {
    AddElements(Member(*defaults, "os_types"), m_defaultOsTypes);
    AddElements(Member(*defaults, "languages"), m_defaultLanguages);
    if (const ptree* platforms = Member(*defaults, "platforms")) {
      m_platformRestrictions = true;
      AddElements(platforms, m_defaultPlatforms);
    }
  }

  // 1, 0, true or false, blanks around allowed; anything else keeps legacy
  // products out without failing the run.
  if (const ptree* useLegacy = Member(m_document, "use_legacy"))
    m_useLegacy = useLegacy->get_value_optional<bool>().value_or(false);

  if (const ptree* products = Member(m_document, "products")) {
    for (const auto& [key, product] : *products) {
      ProductRule rule(OptionalText(product, "version"));
      rule.app_id = OptionalText(product, "app_id");
      rule.name = OptionalText(product, "name");
      if (rule.app_id.empty() && rule.name.empty())
        throw std::runtime_error(
            "MirrorRepositoryFilter: one of app_id and name for product is required for product "
            "filter, none was provided");
      AddElements(Member(product, "os_types"), rule.os_types);
      AddElements(Member(product, "languages"), rule.languages);
      if (const ptree* platforms = Member(product, "platforms")) {
        m_platformRestrictions = true;
        AddElements(platforms, rule.platforms);
      }
      m_rules.push_back(std::move(rule));
    }
  }
}

bool CMirrorRepositoryFilter::IsFilteredOut(const CCsvRow& row) const {
  if (row.legacy && !m_useLegacy) return true;

  if (m_rules.empty()) {
    return !DefaultAcceptsAny(m_defaultPlatforms, row.platform) ||
           !DefaultAccepts(m_defaultOsTypes, row.os_type) ||
           !DefaultAccepts(m_defaultLanguages, row.language);
  }

  // With rules, the defaults only act through them: a product that no rule
  // names does not pass.
  for (const ProductRule& rule : m_rules)
    if (RuleAccepts(rule, row)) return false;
  return true;
}

bool CMirrorRepositoryFilter::RuleAccepts(const ProductRule& rule, const CCsvRow& row) const {
  if (row.name != rule.name && row.app_id != rule.app_id) return false;
  const bool osType = rule.os_types.empty() ? DefaultAccepts(m_defaultOsTypes, row.os_type)
                                            : rule.os_types.count(row.os_type) != 0;
  const bool language = rule.languages.empty()
                            ? DefaultAccepts(m_defaultLanguages, row.language)
                            : rule.languages.count(row.language) != 0;
  const bool platform = rule.platforms.empty()
                            ? DefaultAcceptsAny(m_defaultPlatforms, row.platform)
                            : AnyIn(rule.platforms, row.platform);
  return osType && language && platform && rule.version.Matches(row.version);
}

void CMirrorRepositoryFilter::AddBuiltInProducts() {
  for (const BuiltInFilterProduct& product : kBuiltInFilterProducts) {
    const std::string language(product.language);
    bool covered = false;
    for (const ProductRule& rule : m_rules) {
      if (rule.app_id != product.appId && rule.name != product.displayName &&
          rule.name != product.formerDisplayName)
        continue;
      // Only the first rule that names the product counts.
      covered = language.empty() ||
                (rule.languages.empty() && DefaultAccepts(m_defaultLanguages, language)) ||
                rule.languages.count(language) != 0;
      break;
    }
    if (covered) continue;

    ProductRule rule{std::string()};
    rule.app_id = std::string(product.appId);
    rule.os_types = m_defaultOsTypes;
    rule.platforms = m_defaultPlatforms;
    if (language.empty())
      rule.languages = m_defaultLanguages;
    else
      rule.languages = {language};
    m_rules.push_back(std::move(rule));
  }
}

std::shared_ptr<IMirrorRepositoryFilter> CreateMirrorRepositoryFilter(const std::string& path) {
  if (path.empty()) return std::make_shared<CNullMirrorRepositoryFilter>();
  CMirrorRepositoryFilter filter;
  filter.Load(path);
  return std::make_shared<CMirrorRepositoryFilter>(filter);
}

}  // namespace Skerry
