// CCsvWriter: collects the rows of a dry run and writes them as the dry-run CSV file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "skerry/repository/offline/csv_row.h"

namespace Skerry {

// The file: a header line naming the eight columns, then one line per row,
// lines ending in a line feed. A field holding ',', '"', CR or LF is written in
// double quotes with each '"' doubled, so that it stays one field of one line.
class CCsvWriter {
 public:
  // Rows go to `path`; an empty path writes nothing.
  explicit CCsvWriter(std::string path);

  // Writes the file unless Write was called; failures are only logged, as the
  // writer is destroyed also while an exception ends the run.
  ~CCsvWriter();

  CCsvWriter(const CCsvWriter&) = delete;
  CCsvWriter& operator=(const CCsvWriter&) = delete;

  // Appends a copy of the row, unless it equals the last row added.
  void AddRow(const CCsvRow& row);

  // Writes the data line of one row, line feed included.
  static void FormatRow(std::ostream& out, const CCsvRow& row);

  // Writes the file beside its target and renames it over the target (mode
  // 0644), so that a failed write leaves an earlier file as it was. A file
  // that cannot be written is logged on the logger "main" as "Failed to open
  // file: <path> for writing" and throws std::runtime_error with that text.
  // Only the first call writes; later calls and the destructor do nothing.
  void Write();

 private:
  // The whole file content: the header line and every row.
  std::string Text() const;

  // Writes the file; false (after logging) when it could not be written.
  bool Save() const;

  std::string m_path;
  std::vector<CCsvRow> m_rows;
  bool m_written = false;
};

}  // namespace Skerry
