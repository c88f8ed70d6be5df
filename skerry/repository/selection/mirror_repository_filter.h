// The product filter of an offline repository run: the JSON filter file, its rules, and the filter of a run without one.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "skerry/repository/selection/csv_row.h"
#include "skerry/repository/selection/filter_version.h"

namespace Skerry {

// Decides which products a run mirrors. A run makes one, calls
// AddBuiltInProducts once, then only asks.
class IMirrorRepositoryFilter {
 public:
  virtual ~IMirrorRepositoryFilter() = default;
  // True when the product of this row must not be mirrored.
  virtual bool IsFilteredOut(const CCsvRow& row) const = 0;
  // True when the filter names platforms anywhere (even an empty list).
  virtual bool HasPlatformRestrictions() const = 0;
  // Adds rules for the built-in products (kBuiltInFilterProducts) that the
  // filter's rules do not cover yet.
  virtual void AddBuiltInProducts() = 0;
};

// The filter of a run without a filter file: every product passes.
class CNullMirrorRepositoryFilter final : public IMirrorRepositoryFilter {
 public:
  bool IsFilteredOut(const CCsvRow&) const override { return false; }
  bool HasPlatformRestrictions() const override { return false; }
  void AddBuiltInProducts() override {}
};

// One entry of "products": names a product by identifier or display name,
// with its own lists and version condition.
struct ProductRule {
  // Throws what CFilterVersion throws for a bad version text.
  explicit ProductRule(const std::string& versionText) : version(versionText) {}

  std::string app_id;
  std::string name;
  std::unordered_set<std::string> languages;
  std::unordered_set<std::string> os_types;
  std::unordered_set<std::string> platforms;
  CFilterVersion version;
};

// The filter read from a JSON filter file. Texts compare exactly, letter case
// included. Without product rules a product passes when it fits the default
// lists; with rules it passes only when a rule accepts it.
class CMirrorRepositoryFilter final : public IMirrorRepositoryFilter {
 public:
  // Reads and parses the file (one reading; a leading UTF-8 byte-order mark
  // is skipped), replacing everything loaded before. Throws
  // std::runtime_error "MirrorRepositoryFilter: Failed to read json file, ..."
  // when the file cannot be read or is not JSON, and "MirrorRepositoryFilter:
  // Failed to parse file with filter rules, ..." followed by the reason when a
  // rule is wrong (no app_id and no name, a bad version condition) or a
  // member the format knows has the wrong JSON type (the top level no
  // object, a list member no array, a rule no object; the reason names the
  // member and the type it must have). A member given as null is a list
  // without entries or a text not given.
  void Load(const std::string& path);

  bool IsFilteredOut(const CCsvRow& row) const override;
  bool HasPlatformRestrictions() const override { return m_platformRestrictions; }
  void AddBuiltInProducts() override;

 private:
  void Parse();
  bool RuleAccepts(const ProductRule& rule, const CCsvRow& row) const;

  std::unordered_set<std::string> m_defaultOsTypes;
  std::unordered_set<std::string> m_defaultLanguages;
  std::unordered_set<std::string> m_defaultPlatforms;
  bool m_useLegacy = false;
  bool m_platformRestrictions = false;
  std::vector<ProductRule> m_rules;
  boost::property_tree::ptree m_document;
};

// A CNullMirrorRepositoryFilter for an empty path, else a
// CMirrorRepositoryFilter loaded from the file; Load's errors pass through.
std::shared_ptr<IMirrorRepositoryFilter> CreateMirrorRepositoryFilter(const std::string& path);

}  // namespace Skerry
