// The record a publish keeps in its staging folder: every change it is about to make to the output, and how far it came.
#include "skerry/repository/publish/record/publish_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdio>
#include <string>

#include "common/platform/os/os_file.h"
#include "common/platform/os/safe_path.h"
#include "skerry/repository/publish/files/disk_full.h"
#include "skerry/repository/publish/files/local_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "skerry publish record 4";
// The first line of each format this build reads, oldest first.
constexpr std::string_view kHeaders[] = {"skerry publish record 1", "skerry publish record 2",
                                         "skerry publish record 3", kHeader};
constexpr std::string_view kEnd = "placing";
// More than any publish changes (a line for each file of a tree): a longer
// file is no record of ours.
constexpr uint64_t kMostRecordBytes = 256ull << 20;

// Splits the first word off `line`.
std::string_view Word(std::string_view& line) {
  const size_t end = line.find(' ');
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return word;
}

// A number that is the whole of `text`, without sign or (in decimal) a
// leading zero.
template <typename Number>
bool ReadNumber(std::string_view text, Number& value, int base = 10) {
  if (text.empty() || (text.size() > 1 && text.front() == '0' && base == 10) || text.front() == '-') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "<L> <text>" at the start of `rest`: exactly L bytes, none of them a
// control character, and the end of the line or a space after them.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

bool ReadCounted(std::string_view& rest, std::string_view& text) {
  uint64_t length = 0;
  if (!ReadNumber(Word(rest), length) || rest.size() < length) return false;
  text = rest.substr(0, length);
  rest.remove_prefix(length);
  if (HasControlCharacter(text)) return false;
  if (rest.empty()) return true;
  if (rest.front() != ' ') return false;
  rest.remove_prefix(1);
  return true;
}

// A safe relative path that is the rest of a line.
bool ReadPath(std::string_view rest, fs::path& path) {
  std::string_view text;
  if (!ReadCounted(rest, text) || !rest.empty() || !PathIsSafeRelative(text.data(), text.size())) return false;
  path = fs::path(std::string(text)).lexically_normal();
  return true;
}

bool ReadKeptNames(std::string_view& rest, PublishStep& step) {
  uint64_t number = 0;
  const std::string_view kept = Word(rest);
  const std::string_view beside = Word(rest);
  if (!ReadNumber(kept, number) || number == 0 || !IsKeptBesideName(beside)) return false;
  step.keptName = std::string(kept);
  step.besideName = std::string(beside);
  return true;
}

// How each format writes what it knows of a file, and how a new file goes
// in; the steps' lines are alike in all of them.
struct StepDialect {
  bool (*readMark)(std::string_view& rest, FileMark& mark);
  bool (*readHow)(std::string_view& rest, PublishStep& step);
};

// Formats 2 and later: inode, size and modification time.
bool ReadMark(std::string_view& rest, FileMark& mark) {
  return ReadNumber(Word(rest), mark.inode) && ReadNumber(Word(rest), mark.size) &&
         ReadNumber(Word(rest), mark.modifiedNs);
}

// Format 1: device and inode, of which only the inode is kept (a device
// number names a mount, not a file).
bool ReadInodeOnly(std::string_view& rest, FileMark& mark) {
  uint64_t device = 0;
  return ReadNumber(Word(rest), device) && ReadNumber(Word(rest), mark.inode);
}

// Format 1 says nothing of how a file goes in.
bool ReadNoHow(std::string_view&, PublishStep&) { return true; }

// Formats 2 and 3: "renamed" or "copied".
bool ReadHow(std::string_view& rest, PublishStep& step) {
  const std::string_view how = Word(rest);
  step.copied = how == "copied";
  return step.copied || how == "renamed";
}

// Format 4: "renamed" or "copied", and the name a copy is written under.
bool ReadHowAndCopy(std::string_view& rest, PublishStep& step) {
  if (!ReadHow(rest, step)) return false;
  const std::string_view copy = Word(rest);
  step.copyName = std::string(copy);
  return IsKeptBesideName(copy);
}

const StepDialect& DialectOf(int format) {
  static constexpr StepDialect kFormat1{ReadInodeOnly, ReadNoHow};
  static constexpr StepDialect kFormats2And3{ReadMark, ReadHow};
  static constexpr StepDialect kFormat4{ReadMark, ReadHowAndCopy};
  return format == 1 ? kFormat1 : format < 4 ? kFormats2And3 : kFormat4;
}

// A step line of a record of `step.format`.
bool ReadStep(std::string_view line, PublishStep& step) {
  const StepDialect& dialect = DialectOf(step.format);
  const std::string_view kind = Word(line);
  if (kind == "folder") {
    step.kind = PublishStep::Kind::kMadeFolder;
  } else if (kind == "added") {
    step.kind = PublishStep::Kind::kAdded;
    if (!dialect.readHow(line, step) || !dialect.readMark(line, step.placed)) return false;
  } else if (kind == "replaced") {
    step.kind = PublishStep::Kind::kReplaced;
    if (!ReadKeptNames(line, step) || !dialect.readMark(line, step.found) || !dialect.readHow(line, step) ||
        !dialect.readMark(line, step.placed))
      return false;
  } else if (kind == "aside") {
    step.kind = PublishStep::Kind::kMovedAside;
    if (!ReadKeptNames(line, step)) return false;
  } else if (kind == "mode") {
    step.kind = PublishStep::Kind::kModeSet;
    uint64_t mode = 0;
    if (!ReadNumber(Word(line), mode, 8) || mode > 07777 || !dialect.readMark(line, step.found)) return false;
    step.mode = static_cast<mode_t>(mode);
  } else {
    return false;
  }
  return ReadPath(line, step.path);
}

// "disk <L> <path>": a safe relative name, or an absolute path.
bool ReadDisk(std::string_view line, std::vector<fs::path>& disks) {
  if (Word(line) != "disk") return false;
  std::string_view path;
  if (!ReadCounted(line, path) || !line.empty() || path.empty() ||
      (path.front() != '/' && !PathIsSafeRelative(path.data(), path.size())))
    return false;
  disks.push_back(fs::path(std::string(path)).lexically_normal());
  return true;
}

// "link <L> <name> <L> <target>": a safe relative name, an absolute target.
bool ReadLink(std::string_view line, std::map<fs::path, fs::path>& links) {
  if (Word(line) != "link") return false;
  std::string_view name;
  std::string_view target;
  if (!ReadCounted(line, name) || line.empty() || !ReadCounted(line, target) || !line.empty() ||
      !PathIsSafeRelative(name.data(), name.size()) || target.empty() || target.front() != '/')
    return false;
  links[fs::path(std::string(name)).lexically_normal()] = fs::path(std::string(target));
  return true;
}

std::string Counted(const std::string& text) { return std::to_string(text.size()) + " " + text; }

std::string MarkText(const FileMark& mark) {
  return std::to_string(mark.inode) + " " + std::to_string(mark.size) + " " + std::to_string(mark.modifiedNs) + " ";
}

std::string StepLine(const PublishStep& step) {
  const std::string how = (step.copied ? "copied " : "renamed ") + step.copyName + " ";
  const std::string kept = step.keptName + " " + step.besideName + " ";
  std::string line;
  switch (step.kind) {
    case PublishStep::Kind::kMadeFolder: line = "folder "; break;
    case PublishStep::Kind::kAdded: line = "added " + how + MarkText(step.placed); break;
    case PublishStep::Kind::kReplaced: line = "replaced " + kept + MarkText(step.found) + how + MarkText(step.placed); break;
    case PublishStep::Kind::kMovedAside: line = "aside " + kept; break;
    case PublishStep::Kind::kModeSet: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(step.mode & 07777));
      line = std::string("mode ") + mode + " " + MarkText(step.found);
      break;
    }
  }
  return line + Counted(step.path.string()) + "\n";
}

// Saves `text` as the file `name` of the staging folder, whole (written
// beside, synced, renamed), and syncs the folder: 0 once it is durable, else
// the errno, with no such file left in place.
int SaveDurably(const fs::path& staging, const char* name, const std::string& text,
                const std::function<int(const char*)>& syncFolder) {
  const fs::path file = staging / name;
  try {
    SaveWholeFile(file.string(), text, 0600u);
  } catch (const FileWriteError& e) {
    return e.Code() != 0 ? e.Code() : EIO;
  }
  if (const int synced = syncFolder(staging.c_str()); synced != 0) {
    // Not known to be durable: as if never written.
    ::unlink(file.c_str());
    return synced;
  }
  return 0;
}

bool PlacesAFile(const PublishStep& step) {
  return step.kind == PublishStep::Kind::kAdded || step.kind == PublishStep::Kind::kReplaced;
}

bool Exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The whole text of the file at `path`: false when it cannot be read, or is
// longer than any record.
bool ReadWholeText(const fs::path& path, std::string& text) {
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead | kOsFileNoFollow, kOsFileOpenExisting);
  if (file == nullptr) return false;
  const int64_t size = OsFileSize(file);
  bool whole = size >= 0 && static_cast<uint64_t>(size) <= kMostRecordBytes;
  if (whole) {
    text.resize(static_cast<size_t>(size));
    whole = OsFileReadFull(file, text.data(), text.size()) == size;
  }
  OsFileClose(file);
  return whole;
}

// A record's text ends its last line.
bool ReadRecordText(const fs::path& path, std::string& text) {
  return ReadWholeText(path, text) && !text.empty() && text.back() == '\n';
}

// The marks the files of the mode steps among `steps` took since the record
// was written: every whole line names one of them.
bool ReadRemarks(const fs::path& staging, std::vector<PublishStep>& steps) {
  const fs::path path = staging / kPublishRemarksName;
  if (!Exists(path)) return true;
  std::string text;
  if (!ReadWholeText(path, text)) return false;
  text.erase(text.rfind('\n') + 1);  // what follows the last line feed was cut short
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    std::string_view line(text.data() + start, end - start);
    FileMark mark;
    fs::path named;
    if (Word(line) != "mode" || !ReadMark(line, mark) || !ReadPath(line, named)) return false;
    const auto step = std::find_if(steps.begin(), steps.end(), [&](const PublishStep& each) {
      return each.kind == PublishStep::Kind::kModeSet && each.path == named;
    });
    if (step == steps.end()) return false;
    step->remarked = mark;
  }
  return true;
}

// The format a record's first line names, or 0.
int FormatOf(std::string_view header) {
  for (size_t index = 0; index < std::size(kHeaders); ++index)
    if (header == kHeaders[index]) return static_cast<int>(index) + 1;
  return 0;
}

// The lines after the first: the links and disks before the steps that go
// through them (formats 2 and 3 on), the steps, and the end, after which
// nothing follows.
bool ParseRecord(const std::string& text, PublishRecord& record, int& format) {
  format = 0;
  bool ended = false;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string_view line(text.data() + start, end - start);
    if (ended) return false;
    if (format == 0) {
      format = FormatOf(line);
      if (format == 0) return false;
    } else if (line == kEnd) {
      ended = true;
    } else if (line.substr(0, 5) == "link ") {
      if (format < 2 || !record.steps.empty() || !ReadLink(line, record.links)) return false;
    } else if (line.substr(0, 5) == "disk ") {
      if (format < 3 || !record.steps.empty() || !ReadDisk(line, record.disks)) return false;
    } else {
      PublishStep step;
      step.format = format;
      if (!ReadStep(line, step)) return false;
      record.steps.push_back(std::move(step));
    }
  }
  return ended;
}

}  // namespace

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
  if (!Exists(path)) return record;
  // From here on a record is there: one that cannot be read whole says
  // nothing either way.
  record.state = PublishRecord::State::kUnknown;
  std::string text;
  PublishRecord parsed;
  int format = 0;
  if (!ReadRecordText(path, text) || !ParseRecord(text, parsed, format) ||
      (format >= 4 && !ReadRemarks(staging, parsed.steps)))
    return record;
  const bool stands = Exists(staging / kTreeStandsName);
  const bool putBack = Exists(staging / kPutBackName);
  if (stands && putBack) return record;
  parsed.state = stands ? PublishRecord::State::kStands
                        : putBack ? PublishRecord::State::kPutBack : PublishRecord::State::kPlacing;
  return parsed;
}

int WritePublishRecord(const fs::path& staging, const std::map<fs::path, fs::path>& links,
                       const std::vector<PublishStep>& steps, const std::function<int(const char*)>& syncFolder,
                       const std::vector<fs::path>& disks) {
  // A name no record line can hold (a line feed in a folder link's target)
  // is refused before anything changes.
  for (const auto& [name, target] : links)
    if (HasControlCharacter(name.string()) || HasControlCharacter(target.string())) return EINVAL;
  for (const fs::path& disk : disks)
    if (HasControlCharacter(disk.string())) return EINVAL;
  for (const PublishStep& step : steps)
    if (HasControlCharacter(step.path.string()) || (PlacesAFile(step) && !IsKeptBesideName(step.copyName)))
      return EINVAL;
  std::string text(kHeader);
  text += '\n';
  for (const auto& [name, target] : links) text += "link " + Counted(name.string()) + " " + Counted(target.string()) + "\n";
  for (const fs::path& disk : disks) text += "disk " + Counted(disk.string()) + "\n";
  for (const PublishStep& step : steps) text += StepLine(step);
  text += kEnd;
  text += '\n';
  // A record is there whole, or not at all.
  return SaveDurably(staging, kPublishRecordName, text, syncFolder);
}

int AddPublishRemark(const fs::path& staging, const PublishStep& step, const FileMark& mark,
                     const std::function<int(const char*)>& syncFolder) {
  if (HasControlCharacter(step.path.string())) return EINVAL;
  const std::string line = "mode " + MarkText(mark) + Counted(step.path.string()) + "\n";
  const fs::path path = staging / kPublishRemarksName;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  // One write: a kill leaves the line whole or not at all, and a line cut
  // short otherwise is the last, since the publish stops on the failure.
  const ssize_t wrote = ::write(fd, line.data(), line.size());
  int code = wrote == static_cast<ssize_t>(line.size()) ? 0 : wrote < 0 ? errno : EIO;
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && made) code = syncFolder(staging.c_str());
  return code;
}

int MarkPublishRecord(const fs::path& staging, PublishRecord::State state,
                      const std::function<int(const char*)>& syncFolder) {
  return SaveDurably(staging, state == PublishRecord::State::kStands ? kTreeStandsName : kPutBackName, {},
                     syncFolder);
}

}  // namespace Skerry
