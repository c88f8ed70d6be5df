// Line-by-line and raw-byte file readers and the small text routines the machine probes use.
#include "skerry/sysinfo/sysinfo_text.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/platform/os/os_file.h"

namespace Skerry {
namespace {

constexpr size_t kBlockSize = 4096;

// Closes the file record on every way out, exceptions of line handlers included.
struct FileCloser {
  OsFile* file;
  ~FileCloser() { OsFileClose(file); }
};

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool IsBlankNotNewline(char c) {
  return c == ' ' || c == '\f' || c == '\r' || c == '\t' || c == '\v';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// `line` outlives each block, so a line split across two reads is joined before it is handed over.
bool ForEachFileLine(const std::string& path, const LineHandler& handler) {
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) return false;
  FileCloser closer{file};
  char block[kBlockSize];
  std::string line;
  for (;;) {
    int64_t got = OsFileRead(file, block, sizeof block);
    if (got < 0) return false;
    if (got == 0) return true;
    const char* cursor = block;
    const char* end = block + got;
    while (cursor < end) {
      // Only the bytes read into this block are searched; the rest of the buffer holds stale data.
      const char* newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
      if (newline == nullptr) {
        // No line feed left in this block: the tail is kept and reading goes on.
        line.append(cursor, end);
        break;
      }
      line.append(cursor, newline);
      handler(line);
      line.clear();
      cursor = newline + 1;
    }
  }
}

MallocBytes ReadWholeFile(const std::string& path, size_t* size) {
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) return nullptr;
  FileCloser closer{file};
  // The caller's size is the cap: no more than that many bytes are ever requested.
  size_t capacity = *size;
  // At least one byte is asked for, so a null buffer means only that memory ran out, even for size
  // 0.
  MallocBytes buffer(static_cast<uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity)));
  if (!buffer) return nullptr;
  size_t filled = 0;
  for (;;) {
    int64_t got = OsFileRead(file, buffer.get() + filled, capacity - filled);
    if (got < 0) return nullptr;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  *size = filled;
  return buffer;
}

MallocBytes ReadFileRange(const std::string& path, uint64_t offset, size_t size) {
  // Larger offsets cannot be passed to the signed seek.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return nullptr;
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) return nullptr;
  FileCloser closer{file};
  MallocBytes buffer(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)));
  if (!buffer) return nullptr;
  // The seek must land exactly on offset, else the range cannot be read.
  if (OsFileSeek(file, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) {
    return nullptr;
  }
  size_t filled = 0;
  while (filled < size) {
    int64_t got = OsFileRead(file, buffer.get() + filled, size - filled);
    // Zero bytes before size is reached means the file ended early, which counts as failure.
    if (got <= 0) return nullptr;
    filled += static_cast<size_t>(got);
  }
  return buffer;
}

std::string StripQuotes(std::string_view text) {
  if (text.empty() || !IsQuote(text.front())) return std::string(text);
  text.remove_prefix(1);
  size_t last = text.find_last_of("\"'");
  if (last != std::string_view::npos) text = text.substr(0, last);
  return std::string(text);
}

std::string ExtractSpan(std::string_view text, std::string_view startSet,
                        std::string_view continuationSet) {
  size_t start = text.find_first_of(startSet);
  if (start == std::string_view::npos) return std::string();
  // Example: "ver 12.3a" with digits as start set and digits plus "." as continuation set gives
  // "12.3".
  size_t stop = text.find_first_not_of(continuationSet, start);
  if (stop == std::string_view::npos) stop = text.size();
  return std::string(text.substr(start, stop - start));
}

std::string ValueAfterPrefix(std::string_view line, std::string_view prefix) {
  // substr clamps when line is shorter than prefix, so the comparison simply fails.
  if (line.substr(0, prefix.size()) != prefix) return std::string();
  return StripQuotes(line.substr(prefix.size()));
}

int64_t NumberAfter64(const std::string& line, char separator) {
  size_t at = line.find(separator);
  if (at == std::string::npos) return -1;
  const char* start = line.c_str() + at + 1;
  while (IsBlankNotNewline(*start)) ++start;
  // digitsEnd marks where plain digits stop, to compare with where strtol stops.
  const char* digitsEnd = start;
  while (IsDigit(*digitsEnd)) ++digitsEnd;
  char* converted = nullptr;
  long value = std::strtol(start, &converted, 10);
  // Traces: "MemTotal: 16 kB" gives 16; ": -5" lets strtol run past the 5 while digitsEnd stays at
  // the sign, so -1; ": kB" converts nothing and stops at digitsEnd, so 0.
  if (converted != digitsEnd) return -1;
  return value;
}

int32_t NumberAfter(const std::string& line, char separator) {
  return static_cast<int32_t>(NumberAfter64(line, separator));
}

std::string StripSuffixes(std::string_view text, const char* const* suffixes, size_t count) {
  std::string result(text);
  for (size_t i = 0; i < count; ++i) {
    std::string_view suffix(suffixes[i]);
    // A suffix is removed only when the text is longer than it, so no removal empties the text;
    // later suffixes are tried on the already shortened text.
    if (suffix.size() < result.size() &&
        result.compare(result.size() - suffix.size(), suffix.size(), suffix) == 0) {
      result.erase(result.size() - suffix.size());
    }
  }
  return result;
}

std::vector<int64_t> ParseNumbers(const char* text) {
  std::vector<int64_t> numbers;
  const char* cursor = text;
  while (*cursor != 0) {
    // Signs and other characters are stepped over, so "-3" gives 3.
    if (!IsDigit(*cursor)) {
      ++cursor;
      continue;
    }
    char* end = nullptr;
    // strtoll moves end past the whole run, so each run yields one number.
    numbers.push_back(std::strtoll(cursor, &end, 10));
    cursor = end;
  }
  return numbers;
}

}  // namespace Skerry
