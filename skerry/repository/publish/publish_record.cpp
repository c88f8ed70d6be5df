// The record a publish keeps in its staging folder: every change it is about to make to the output, and how far it came.
#include "skerry/repository/publish/publish_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "common/platform/os/os_file.h"
#include "common/platform/os/safe_path.h"
#include "skerry/repository/publish/disk_full.h"
#include "skerry/repository/publish/local_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;

// The header is the first line; kEnd follows all the steps, so a record without it is taken as cut
// short.
constexpr std::string_view kHeader = "skerry publish record 1";
constexpr std::string_view kEnd = "placing";
// More than any publish changes (a line for each file of a tree): a longer
// file is no record of ours.
constexpr uint64_t kMostRecordBytes = 256ull << 20;

// Splits the first word off `line`.
std::string_view Word(std::string_view& line) {
  // With no space the whole line is the word and `line` becomes empty. "added 5 9 3 a/b" gives
  // "added" and leaves "5 9 3 a/b".
  const size_t end = line.find(' ');
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return word;
}

// A decimal number that is the whole of `text`, without sign or leading zero.
bool ReadNumber(std::string_view text, uint64_t& value, int base = 10) {
  // The leading-zero rule applies only to base 10, so octal modes may carry one. from_chars fails
  // on a sign, on any byte left over and on overflow.
  if (text.empty() || (text.size() > 1 && text.front() == '0' && base == 10)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "<L> <path>", the rest of a line: false unless the path is whole and safe.
bool ReadPath(std::string_view rest, fs::path& path) {
  uint64_t length = 0;
  // The length must equal the bytes left, so a path containing spaces survives the split on
  // spaces: "3 a b" reads as the path "a b".
  if (!ReadNumber(Word(rest), length) || rest.size() != length || !PathIsSafeRelative(rest.data(), rest.size()))
    return false;
  path = fs::path(std::string(rest)).lexically_normal();
  return true;
}

bool ReadIdentity(std::string_view& rest, PublishStep& step) {
  return ReadNumber(Word(rest), step.device) && ReadNumber(Word(rest), step.inode);
}

bool ReadKeptNames(std::string_view& rest, PublishStep& step) {
  uint64_t number = 0;
  const std::string_view kept = Word(rest);
  const std::string_view beside = Word(rest);
  // The kept name must be a nonzero decimal; it is stored as text, exactly as written.
  if (!ReadNumber(kept, number) || number == 0 || !IsKeptBesideName(beside)) return false;
  step.keptName = std::string(kept);
  step.besideName = std::string(beside);
  return true;
}

// The fields come in StepLine's order for each kind, and the path is always last; an unknown kind
// rejects the line.
bool ReadStep(std::string_view line, PublishStep& step) {
  const std::string_view kind = Word(line);
  if (kind == "folder") {
    step.kind = PublishStep::Kind::kMadeFolder;
  } else if (kind == "added") {
    step.kind = PublishStep::Kind::kAdded;
    if (!ReadIdentity(line, step)) return false;
  } else if (kind == "replaced") {
    step.kind = PublishStep::Kind::kReplaced;
    if (!ReadKeptNames(line, step) || !ReadIdentity(line, step) || !ReadNumber(Word(line), step.newDevice) ||
        !ReadNumber(Word(line), step.newInode))
      return false;
  } else if (kind == "aside") {
    step.kind = PublishStep::Kind::kMovedAside;
    if (!ReadKeptNames(line, step)) return false;
  } else if (kind == "mode") {
    step.kind = PublishStep::Kind::kModeSet;
    uint64_t mode = 0;
    // The mode is read in octal and must fit within 07777.
    if (!ReadNumber(Word(line), mode, 8) || mode > 07777 || !ReadIdentity(line, step)) return false;
    step.mode = static_cast<mode_t>(mode);
  } else {
    return false;
  }
  return ReadPath(line, step.path);
}

// Each field is followed by a space, and fields a kind does not use are left out. Example: an
// added step with device 5, inode 9 and path "a/b" becomes "added 5 9 3 a/b\n". The number before
// the path is its byte length.
std::string StepLine(const PublishStep& step) {
  const std::string path = step.path.string();
  const std::string identity = std::to_string(step.device) + " " + std::to_string(step.inode) + " ";
  const std::string kept = step.keptName + " " + step.besideName + " ";
  std::string line;
  switch (step.kind) {
    case PublishStep::Kind::kMadeFolder: line = "folder "; break;
    case PublishStep::Kind::kAdded: line = "added " + identity; break;
    case PublishStep::Kind::kReplaced:
      line = "replaced " + kept + identity + std::to_string(step.newDevice) + " " + std::to_string(step.newInode) + " ";
      break;
    case PublishStep::Kind::kMovedAside: line = "aside " + kept; break;
    case PublishStep::Kind::kModeSet: {
      // The largest value, 07777, prints as "7777", so eight bytes hold it and its NUL.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(step.mode & 07777));
      line = std::string("mode ") + mode + " " + identity;
      break;
    }
  }
  return line + std::to_string(path.size()) + " " + path + "\n";
}

bool Exists(const fs::path& path) {
  struct stat info {};
  // lstat, so a dangling link still counts as there.
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Each '%' in kKeptBesidePattern matches one lowercase hex digit, and every other character must
// match exactly; the lengths must be equal, and uppercase hex is rejected.
bool IsKeptBesideName(std::string_view name) {
  const std::string_view pattern = kKeptBesidePattern;
  if (name.size() != pattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (pattern[i] == '%' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c != pattern[i]) return false;
  }
  return true;
}

PublishRecord ReadPublishRecord(const fs::path& staging) {
  PublishRecord record;
  const fs::path path = staging / kPublishRecordName;
  // With no record file the default-constructed record is returned.
  if (!Exists(path)) return record;
  // From here on a record is there: one that cannot be read whole says
  // nothing either way.
  record.state = PublishRecord::State::kUnknown;
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead | kOsFileNoFollow, kOsFileOpenExisting);
  if (file == nullptr) return record;
  std::string text;
  const int64_t size = OsFileSize(file);
  // An empty file or one over the cap is never read and stays kUnknown; the size check also makes
  // text.back() below valid.
  bool whole = size > 0 && static_cast<uint64_t>(size) <= kMostRecordBytes;
  if (whole) {
    text.resize(static_cast<size_t>(size));
    whole = OsFileReadFull(file, text.data(), text.size()) == size;
  }
  OsFileClose(file);
  // The last byte must be a newline, because the loop only sees lines that end in one.
  if (!whole || text.back() != '\n') return record;

  std::vector<PublishStep> steps;
  bool first = true;
  bool ended = false;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string_view line(text.data() + start, end - start);
    // Any line after kEnd, even an empty one, makes the record unknown.
    if (ended) return record;  // nothing follows the end of the changes
    if (first) {
      if (line != kHeader) return record;
      first = false;
      continue;
    }
    if (line == kEnd) {
      ended = true;
      continue;
    }
    PublishStep step;
    if (!ReadStep(line, step)) return record;
    steps.push_back(std::move(step));
  }
  if (!ended) return record;
  // The state comes from the marker files. They are read only after a whole record, so a marker
  // with no record is ignored.
  const bool stands = Exists(staging / kTreeStandsName);
  const bool putBack = Exists(staging / kPutBackName);
  // Both markers together contradict each other and leave the state unknown.
  if (stands && putBack) return record;
  record.steps = std::move(steps);
  record.state = stands ? PublishRecord::State::kStands
                        : putBack ? PublishRecord::State::kPutBack : PublishRecord::State::kPlacing;
  return record;
}

int WritePublishRecord(const fs::path& staging, const std::vector<PublishStep>& steps,
                       const std::function<int(const char*)>& syncFolder) {
  std::string text(kHeader);
  text += '\n';
  for (const PublishStep& step : steps) text += StepLine(step);
  text += kEnd;
  text += '\n';
  const fs::path record = staging / kPublishRecordName;
  // Written beside its place, synced and renamed into place: a record is
  // there whole, or not at all.
  try {
    SaveWholeFile(record.string(), text, 0600u);
  } catch (const FileWriteError& e) {
    // A write error carrying code 0 is reported as EIO, so a failure never returns 0.
    return e.Code() != 0 ? e.Code() : EIO;
  }
  // The caller's syncFolder, such as SyncFolder, makes the staging folder's entry for the record
  // durable.
  if (const int synced = syncFolder(staging.c_str()); synced != 0) {
    // Not known to be durable: no record, and nothing is changed.
    ::unlink(record.c_str());
    return synced;
  }
  return 0;
}

int MarkPublishRecord(const fs::path& staging, PublishRecord::State state,
                      const std::function<int(const char*)>& syncFolder) {
  // Every state but kStands writes the put-back marker. The file is empty, because only its
  // presence is read.
  const fs::path mark = staging / (state == PublishRecord::State::kStands ? kTreeStandsName : kPutBackName);
  try {
    SaveWholeFile(mark.string(), std::string(), 0600u);
  } catch (const FileWriteError& e) {
    return e.Code() != 0 ? e.Code() : EIO;
  }
  // As with the record, a marker that could not be synced is unlinked and the sync error returned.
  if (const int synced = syncFolder(staging.c_str()); synced != 0) {
    ::unlink(mark.c_str());
    return synced;
  }
  return 0;
}

}  // namespace Skerry
