// CMirrorRepositoryFilter: reading the JSON filter file and judging product rows against it.
#include "skerry/repository/selection/mirror_repository_filter.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <initializer_list>
#include <iterator>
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
// The tree the rules are read from forgets JSON types: a text where a list
// belongs reads as a list without elements, which lets everything through
// instead of narrowing. So the one reading of the file builds, beside that
// tree, a second one of the same shape that keeps the kind of every value,
// and the types are checked on it before the rules are read. JSON null
// passes: a list without entries, a text not given.

namespace json_detail = boost::property_tree::json_parser::detail;
using TreeCallbacks = json_detail::standard_callbacks<ptree>;

// Builds the kind tree: member names as written, and in place of each value's
// text its kind: "object", "array", "string", "number", "boolean" or "null".
class KindCallbacks : public TreeCallbacks {
 public:
  void on_null() { TreeCallbacks::on_null(); }  // its text is its kind already
  void on_boolean(bool b) {
    TreeCallbacks::on_boolean(b);
    current_value() = "boolean";
  }
  template <typename Range>
  void on_number(Range) {
    on_begin_number();
  }
  void on_begin_number() {
    TreeCallbacks::on_begin_number();
    current_value() = "number";
  }
  void on_digit(char) {}
  void on_end_number() {}
  void on_begin_string() {
    TreeCallbacks::on_begin_string();
    m_inKey = is_key();
  }
  // Only a member name keeps its text.
  template <typename Range>
  void on_code_units(Range units) {
    if (m_inKey) TreeCallbacks::on_code_units(units);
  }
  void on_code_unit(char c) {
    if (m_inKey) TreeCallbacks::on_code_unit(c);
  }
  void on_end_string() {
    if (!m_inKey) current_value() = "string";
  }
  void on_begin_array() {
    TreeCallbacks::on_begin_array();
    current_value() = "array";
  }
  void on_begin_object() {
    TreeCallbacks::on_begin_object();
    current_value() = "object";
  }

 private:
  bool m_inKey = false;
};

// Hands every step of the one reading to the reader's own tree builder and to
// the kind tree's.
class DocumentCallbacks : public TreeCallbacks {
 public:
  void on_null() {
    TreeCallbacks::on_null();
    m_kinds.on_null();
  }
  void on_boolean(bool b) {
    TreeCallbacks::on_boolean(b);
    m_kinds.on_boolean(b);
  }
  template <typename Range>
  void on_number(Range units) {
    TreeCallbacks::on_number(units);
    m_kinds.on_number(units);
  }
  void on_begin_number() {
    TreeCallbacks::on_begin_number();
    m_kinds.on_begin_number();
  }
  void on_digit(char d) { TreeCallbacks::on_digit(d); }
  void on_end_number() {}
  void on_begin_string() {
    TreeCallbacks::on_begin_string();
    m_kinds.on_begin_string();
  }
  template <typename Range>
  void on_code_units(Range units) {
    TreeCallbacks::on_code_units(units);
    m_kinds.on_code_units(units);
  }
  void on_code_unit(char c) {
    TreeCallbacks::on_code_unit(c);
    m_kinds.on_code_unit(c);
  }
  void on_end_string() { m_kinds.on_end_string(); }
  void on_begin_array() {
    TreeCallbacks::on_begin_array();
    m_kinds.on_begin_array();
  }
  void on_end_array() {
    TreeCallbacks::on_end_array();
    m_kinds.on_end_array();
  }
  void on_begin_object() {
    TreeCallbacks::on_begin_object();
    m_kinds.on_begin_object();
  }
  void on_end_object() {
    TreeCallbacks::on_end_object();
    m_kinds.on_end_object();
  }

  ptree& kinds() { return m_kinds.output(); }

 private:
  KindCallbacks m_kinds;
};

// Reads the JSON text once with the property tree's reader (which skips a
// leading UTF-8 byte-order mark); `document` gets the tree read_json would
// give, `kinds` the kind tree. Throws the reader's json_parser_error, naming
// `path`.
void ReadDocument(const std::string& text, const std::string& path, ptree& document, ptree& kinds) {
  DocumentCallbacks callbacks;
  json_detail::utf8_utf8_encoding encoding;
  json_detail::read_json_internal(text.begin(), text.end(), encoding, callbacks, path);
  document.swap(callbacks.output());
  kinds.swap(callbacks.kinds());
}

std::string TypeName(const ptree& kind) {
  const std::string& name = kind.data();
  if (name == "null") return "null";
  const bool vowel = name == "object" || name == "array";
  return (vowel ? "an " : "a ") + name;
}

[[noreturn]] void ThrowWrongType(const std::string& member, const char* wanted, const ptree& kind) {
  throw std::runtime_error("MirrorRepositoryFilter: " + member + " must be " + wanted + ", but it is " +
                           TypeName(kind));
}

bool IsContainer(const ptree& kind) { return kind.data() == "array" || kind.data() == "object"; }

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// A scalar where one text belongs ("app_id", "name", "version"): numbers and
// booleans count as their text.
void CheckScalar(const ptree& kind, const std::string& member) {
  if (IsContainer(kind)) ThrowWrongType(member, "a string", kind);
}

// A list of texts ("os_types", "languages", "platforms").
void CheckTextList(const ptree& kind, const std::string& member) {
  if (kind.data() == "null") return;
  if (kind.data() != "array") ThrowWrongType(member, "an array of strings", kind);
  size_t index = 0;
  for (const auto& [unnamed, element] : kind) {
    ++index;
    if (IsContainer(element))
      ThrowWrongType("entry " + std::to_string(index) + " of " + member, "a string", element);
  }
}

// The members of `object` that the format knows, each by its type; `where`
// says whose members they are (" in \"defaults\"").
void CheckMembers(const ptree& object, const std::string& where, std::initializer_list<const char*> lists,
                  std::initializer_list<const char*> scalars) {
  for (const auto& [key, value] : object) {
    for (const char* name : lists)
      if (key == name) CheckTextList(value, Quoted(key) + where);
    for (const char* name : scalars)
      if (key == name) CheckScalar(value, Quoted(key) + where);
  }
}

void CheckMemberTypes(const ptree& root) {
  if (root.data() != "object") ThrowWrongType("the top level of the file", "an object", root);
  for (const auto& [key, value] : root) {
    if (key == "defaults") {
      if (value.data() == "null") continue;
      if (value.data() != "object") ThrowWrongType(Quoted(key), "an object", value);
      CheckMembers(value, " in \"defaults\"", {"os_types", "languages", "platforms"}, {});
    } else if (key == "use_legacy") {
      // Read as a switch: true, false, 1 or 0, whether written as such or as text.
      if (IsContainer(value)) ThrowWrongType(Quoted(key), "true or 1 (or false or 0)", value);
    } else if (key == "products") {
      if (value.data() == "null") continue;
      if (value.data() != "array") ThrowWrongType(Quoted(key), "an array of objects", value);
      size_t index = 0;
      for (const auto& [unnamed, product] : value) {
        const std::string which = "product " + std::to_string(++index) + " of \"products\"";
        if (product.data() != "object") ThrowWrongType(which, "an object", product);
        CheckMembers(product, " in " + which, {"os_types", "languages", "platforms"},
                     {"app_id", "name", "version"});
      }
    }
  }
}

}  // namespace

void CMirrorRepositoryFilter::Load(const std::string& path) {
  ptree document;
  ptree kinds;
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
    ReadDocument(text, path, document, kinds);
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
    CheckMemberTypes(kinds);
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
