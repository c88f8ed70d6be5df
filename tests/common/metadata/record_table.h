// Test helpers: data tables of (JSON snippet, expected record) and readable records in failures.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "common/metadata/application_text.h"
#include "common/platform/json/json_document.h"

// Failure messages show records in their text form.
inline void PrintTo(const ApplicationInfo& info, std::ostream* os) {
  *os << "\n";
  PrintApplicationInfo(*os, info);
}
inline void PrintTo(const CollectionInfo& c, std::ostream* os) {
  ApplicationInfo holder;
  holder.eula = c;
  PrintTo(holder, os);
}
inline void PrintTo(const DocumentInfo& d, std::ostream* os) {
  ApplicationInfo holder;
  holder.changelog = d;
  PrintTo(holder, os);
}
inline void PrintTo(const VersionIdRange& r, std::ostream* os) { PrintVersionIdRange(*os, r); }

namespace metadata_test {

// Parses text as the metadata readers' callers do; fails the test when the
// text is not JSON (a table row with a typo must not pass as "undefined").
inline CJsonValue Parse(const std::string& text) {
  CJsonValue v = CJsonValue::Parse(text.c_str(), text.size(), 0, kJsonDefaultDepthLimit);
  EXPECT_FALSE(v.IsUndefined()) << "test snippet does not parse: " << text;
  return v;
}

// One row: what it shows, the JSON snippet, and how the expected record
// differs from a default one.
template <typename Record>
struct RecordRow {
  const char* what;
  std::string json;
  std::function<void(Record&)> expect;
};

// Reads every row's snippet with read (snippet -> record) and compares the
// whole record with the expected one.
template <typename Record, typename Read>
void CheckRecordTable(const std::vector<RecordRow<Record>>& rows, Read read) {
  for (const RecordRow<Record>& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + row.json);
    Record expected;
    if (row.expect) row.expect(expected);
    Record actual = read(row.json);
    EXPECT_EQ(actual, expected);
  }
}

inline std::string TextOf(const ApplicationInfo& info) {
  std::ostringstream out;
  PrintApplicationInfo(out, info);
  return out.str();
}

}  // namespace metadata_test
