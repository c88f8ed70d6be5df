// CCsvWriter: collects the rows of a dry run and writes them as the dry-run CSV file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "skerry/repository/selection/csv_row.h"

namespace Skerry {

// The file: a header line naming the eight columns, then one line per row,
// lines ending in a line feed. A field holding ',', '"', CR or LF is written in
// double quotes with each '"' doubled, so that it stays one field of one line.
class CCsvWriter {
 public:
  // Rows go to `path`; an empty path writes nothing.
  explicit CCsvWriter(std::string path);

  // Writes nothing: a run that ends before Write leaves an earlier file as
  // it was, never a partial list in its place.
  ~CCsvWriter() = default;

  CCsvWriter(const CCsvWriter&) = delete;
  CCsvWriter& operator=(const CCsvWriter&) = delete;

  // Throws std::runtime_error "Failed to open file: <path> for writing
  // Error:<system text>" when the file plainly cannot be written (its folder
  // is missing or no folder, it is a folder, a file cannot be made beside
  // it, or it is another user's file in a sticky folder, which the rename
  // may not replace), so that a run can say so before it does any work. Leaves nothing
  // behind and changes no file. A descriptor name (/dev/stdout, /dev/fd/N,
  // /proc/self/fd/N, or a link that leads there) must name a descriptor the
  // caller gave the process, open for writing ("Bad file descriptor"
  // otherwise: one the process opened itself, such as its log, is never the
  // target), by a name the system has ("No such file or directory" for
  // /dev/fd/01). A named device or pipe is not opened, only asked whether the
  // user may write it. A disk (a block device) is refused under any name,
  // and so is a file the process opened itself and holds open, such as its
  // log, under any name (a hard link, a bind mount of its folder): "...
  // Error:it is a file this run has open (such as its log file), whose place
  // a list never takes". Write writes into descriptors, devices and pipes
  // where they stand.
  void CheckWritable() const;

  // Appends a copy of the row, unless it equals the last row added.
  void AddRow(const CCsvRow& row);

  // Writes the data line of one row, line feed included.
  static void FormatRow(std::ostream& out, const CCsvRow& row);

  // Writes the file beside its target and renames it over the target (mode
  // 0644), so that a failed write leaves an earlier file as it was. A target
  // that is an open stream is written into where it stands instead, never
  // replaced: a descriptor the process holds, under any of its names, through
  // a duplicate of it (after the process's buffered output, so a console
  // redirected to a file keeps its log and gets the list after it), and a
  // device or pipe named by its path opened for appending. Throws
  // std::runtime_error "Failed to open file: <path> for writing Error:<system
  // text>" when the file cannot be written, or with the refusals of
  // CheckWritable, asked again (the log file may have come to be reached by
  // the path since). Only the first call writes.
  void Write();

 private:
  // The failure text for a target the list may never go to (a descriptor
  // name the system does not have, a descriptor the caller did not give, a
  // disk, a file the process holds open), or an empty text.
  std::string TargetRefusal() const;

  // The whole file content: the header line and every row.
  std::string Text() const;

  // Writes the file; 0, or the errno of the step that failed.
  int Save() const;

  // The failure text for the errno `code`.
  std::string FailureText(int code) const;

  std::string m_path;
  std::vector<CCsvRow> m_rows;
  bool m_written = false;
};

}  // namespace Skerry
