// The version filter's patterns and operator table, built once before main and only read afterwards.
#include "skerry/repository/selection/version_filter_tables.h"

namespace Skerry {

// Function-local statics: built on first use behind the compiler's one-time
// guard, whichever unit asks first. The namespace-scope references below make
// sure that happens during start-up.
const boost::regex& VersionOperatorPattern() {
  static const boost::regex pattern(R"(^(([><=])|(>=)|(<=))(\d+(\.\d+){1,3})$)",
                                  boost::regex::ECMAScript);
  return pattern;
}

const boost::regex& VersionRangePattern() {
  static const boost::regex pattern(R"(^(\d+(\.\d+){1,3}) - (\d+(\.\d+){1,3})$)",
                                  boost::regex::ECMAScript);
  return pattern;
}

const std::unordered_map<std::string, VersionComparison>& VersionComparisons() {
  static const std::unordered_map<std::string, VersionComparison> table = {
      {">=", [](const CVersion& a, const CVersion& b) { return a >= b; }},
      {"<=", [](const CVersion& a, const CVersion& b) { return a <= b; }},
      {"=", [](const CVersion& a, const CVersion& b) { return a == b; }},
      {">", [](const CVersion& a, const CVersion& b) { return a > b; }},
      {"<", [](const CVersion& a, const CVersion& b) { return a < b; }},
  };
  return table;
}

const CVersion& MinimumFilterVersion() {
  static const CVersion version(7, 1, 0, 0);
  return version;
}

namespace {

struct BuildAtStartUp {
  BuildAtStartUp() {
    VersionOperatorPattern();
    VersionRangePattern();
    VersionComparisons();
    MinimumFilterVersion();
  }
} g_buildAtStartUp;

}  // namespace

}  // namespace Skerry
