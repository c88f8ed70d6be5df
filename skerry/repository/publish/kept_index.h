// The index of what a run kept in its staging folder, and which kept copies of earlier runs a later run may remove.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct OsFile;

namespace Skerry {

// The folder of a staging folder that holds what its run's publish replaced
// (kept/<N>), until the new tree stands or, after a failed undo, until a run
// publishes the whole tree.
inline constexpr char kKeptName[] = "kept";

// The index beside a staging folder's kept/ folder. Text lines, each ending
// in a line feed, only ever added to:
//   "skerry kept index 1 run <R>"  first: the run's place among the runs
//                                  whose kept files still stay (1, 2, ...)
//   "kept <N> <L> <path>"          kept/<N> is to hold what the output held
//                                  at <path> (relative to the output, <L>
//                                  bytes); written before the entry is kept
//   "beside <name> <L> <path>"     what the output held at <path> is to be
//                                  kept beside it, at <name> in the same
//                                  folder (on a disk of its own, where a
//                                  rename into kept/ cannot go); written
//                                  before the entry is kept
//   "named"                        a log line named what this folder keeps
//                                  as kept until a run publishes the whole tree
inline constexpr char kKeptIndexName[] = "kept.index";

// The name of an entry kept beside its place: this, then 12 hex digits.
inline constexpr char kKeptBesidePattern[] = ".skerry-kept-%%%%%%%%%%%%";

// Whether `name` is one that kKeptBesidePattern makes, and nothing else.
bool IsKeptBesideName(std::string_view name);

// What an earlier run's staging folder says of its kept files.
struct KeptIndex {
  // False when the index is missing, too long, or does not begin with its
  // first line (a folder of an earlier build): nothing is known of the
  // folder's kept files, and none of them goes before a run publishes.
  bool known = false;
  uint64_t run = 0;
  bool named = false;
  // kept/<N> by N, with the output path it holds. A name that two lines give
  // different paths is left out: it is not known what it holds.
  std::map<std::string, std::string> entries;
  // The copies kept beside their place, by their path relative to the
  // output, with the output path each holds; ambiguous ones left out too.
  std::map<std::string, std::string> beside;
};

// Reads the index of the staging folder `staging`. Lines that are cut short
// (no line feed), do not read as one of the lines above, or name a path that
// is no safe relative path are passed over. Never throws for what the file
// holds.
KeptIndex ReadKeptIndex(const std::string& staging);

// Writes the index of this run's staging folder, line by line, made when the
// first line is written. Each line is added in one write and flushed; a line
// that cannot be written leaves the lines before it as they were, and the
// entry it would have named counts as unknown. One thread.
class CKeptIndexWriter {
 public:
  CKeptIndexWriter(std::string staging, uint64_t run);
  ~CKeptIndexWriter();
  CKeptIndexWriter(const CKeptIndexWriter&) = delete;
  CKeptIndexWriter& operator=(const CKeptIndexWriter&) = delete;

  // kept/<keptName> is to hold what the output holds at `outputPath`.
  // 0, or the errno of the failed write.
  int NoteKept(const std::string& keptName, const std::string& outputPath) noexcept;
  // What the output holds at `outputPath` is to be kept beside it, at
  // `besideName` in its folder. 0, or the errno.
  int NoteBeside(const std::string& besideName, const std::string& outputPath) noexcept;
  // A log line names what this folder keeps. 0, or the errno.
  int NoteNamed() noexcept;

 private:
  int Append(const std::string& line) noexcept;

  std::string m_path;
  uint64_t m_run;
  OsFile* m_file = nullptr;
};

// An earlier run's staging folder that holds kept files.
struct EarlierKept {
  std::string folder;              // the staging folder
  KeptIndex index;                 // what its index says
  int64_t began = 0;               // when its run began (its marker's time), for runs of one place
  std::vector<std::string> kept;   // the names in its kept/ folder
  // The copies its index names beside their place that are still there
  // (keys of index.beside).
  std::vector<std::string> besideThere;
};

// A kept copy that may go: a later copy of an output path of which an older
// one stays.
struct LaterKeptCopy {
  std::string folder;      // the staging folder
  std::string keptName;    // the name in its kept/ folder; empty for a copy beside its place
  std::string copy;        // the copy that goes (a path)
  std::string outputPath;  // what the output held there
  std::string older;       // the older copy that stays (a path)
};

// Of the kept copies of earlier runs, those that are later copies of an
// output path (or of a path below it) of which an older copy stays: the
// oldest copy since the last publish is what the output held when it was
// last whole, and what its documents name. Folders are taken in the order of
// their runs; a copy in a folder whose index a log line named, and a copy
// whose path is not known, never goes (and a copy of unknown path makes no
// other copy go). Copies kept beside their place count as those in kept/;
// `output` is the folder their paths are relative to.
std::vector<LaterKeptCopy> LaterKeptCopies(std::vector<EarlierKept> folders, const std::string& output = {});

}  // namespace Skerry
