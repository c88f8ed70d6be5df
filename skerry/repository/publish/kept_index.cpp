// The index of what a run kept in its staging folder, and which kept copies of earlier runs a later run may remove.
#include "skerry/repository/publish/kept_index.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/platform/os/os_file.h"
#include "common/platform/os/safe_path.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "skerry kept index 1 run ";
constexpr std::string_view kKeptWord = "kept ";
constexpr std::string_view kBesideWord = "beside ";
constexpr std::string_view kNamedLine = "named";
// More than any run keeps (a line for each file it replaced): a longer file
// is no index of ours.
constexpr uint64_t kMostIndexBytes = 64ull << 20;

// A decimal number that is the whole of `text`, without sign or leading zero.
bool ReadNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "<L> <path>" at the end of a line: false unless the path is whole and safe.
bool ReadPathOfLine(std::string_view rest, std::string& path) {
  const size_t lengthEnd = rest.find(' ');
  uint64_t length = 0;
  if (lengthEnd == std::string_view::npos || !ReadNumber(rest.substr(0, lengthEnd), length)) return false;
  const std::string_view named = rest.substr(lengthEnd + 1);
  if (named.size() != length || !PathIsSafeRelative(named.data(), named.size())) return false;
  path = fs::path(std::string(named)).lexically_normal().string();
  return true;
}

// "kept <N> <L> <path>": false unless the line is whole and the path safe.
bool ReadKeptLine(std::string_view line, std::string& keptName, std::string& path) {
  if (!line.starts_with(kKeptWord)) return false;
  line.remove_prefix(kKeptWord.size());
  const size_t numberEnd = line.find(' ');
  uint64_t number = 0;
  if (numberEnd == std::string_view::npos || !ReadNumber(line.substr(0, numberEnd), number) || number == 0)
    return false;
  if (!ReadPathOfLine(line.substr(numberEnd + 1), path)) return false;
  keptName = std::to_string(number);
  return true;
}

// "beside <name> <L> <path>": false unless the line is whole, the path safe,
// and the name one kept beside a place. `copy` is then the copy's path
// relative to the output: that name in the folder of the path, never
// anywhere else.
bool ReadBesideLine(std::string_view line, std::string& copy, std::string& path) {
  if (!line.starts_with(kBesideWord)) return false;
  line.remove_prefix(kBesideWord.size());
  const size_t nameEnd = line.find(' ');
  if (nameEnd == std::string_view::npos || !IsKeptBesideName(line.substr(0, nameEnd))) return false;
  if (!ReadPathOfLine(line.substr(nameEnd + 1), path)) return false;
  copy = (fs::path(path).parent_path() / std::string(line.substr(0, nameEnd))).string();
  return true;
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

KeptIndex ReadKeptIndex(const std::string& staging) {
  KeptIndex index;
  const std::string path = (fs::path(staging) / kKeptIndexName).string();
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead | kOsFileNoFollow, kOsFileOpenExisting);
  if (file == nullptr) return index;
  std::string text;
  const int64_t size = OsFileSize(file);
  bool whole = size >= 0 && static_cast<uint64_t>(size) <= kMostIndexBytes;
  if (whole) {
    text.resize(static_cast<size_t>(size));
    whole = OsFileReadFull(file, text.data(), text.size()) == size;
  }
  OsFileClose(file);
  if (!whole) return index;

  std::set<std::string> ambiguous;
  std::set<std::string> ambiguousBeside;
  size_t start = 0;
  bool first = true;
  // Only whole lines count: one cut short by a stop is passed over.
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string_view line(text.data() + start, end - start);
    if (first) {
      first = false;
      if (!line.starts_with(kHeader) || !ReadNumber(line.substr(kHeader.size()), index.run) || index.run == 0)
        return KeptIndex{};
      index.known = true;
      continue;
    }
    if (line == kNamedLine) {
      index.named = true;
      continue;
    }
    std::string keptName;
    std::string outputPath;
    if (ReadBesideLine(line, keptName, outputPath)) {
      const auto [at, added] = index.beside.emplace(keptName, outputPath);
      if (!added && at->second != outputPath) ambiguousBeside.insert(keptName);
      continue;
    }
    if (!ReadKeptLine(line, keptName, outputPath)) continue;
    const auto [at, added] = index.entries.emplace(keptName, outputPath);
    if (!added && at->second != outputPath) ambiguous.insert(keptName);
  }
  for (const std::string& name : ambiguous) index.entries.erase(name);
  for (const std::string& name : ambiguousBeside) index.beside.erase(name);
  return index;
}

CKeptIndexWriter::CKeptIndexWriter(std::string staging, uint64_t run)
    : m_path((fs::path(std::move(staging)) / kKeptIndexName).string()), m_run(run) {}

CKeptIndexWriter::~CKeptIndexWriter() { OsFileClose(m_file); }

int CKeptIndexWriter::NoteKept(const std::string& keptName, const std::string& outputPath) noexcept {
  try {
    return Append(std::string(kKeptWord) + keptName + ' ' + std::to_string(outputPath.size()) + ' ' + outputPath +
                  '\n');
  } catch (...) {
    return ENOMEM;
  }
}

int CKeptIndexWriter::NoteBeside(const std::string& besideName, const std::string& outputPath) noexcept {
  try {
    return Append(std::string(kBesideWord) + besideName + ' ' + std::to_string(outputPath.size()) + ' ' +
                  outputPath + '\n');
  } catch (...) {
    return ENOMEM;
  }
}

int CKeptIndexWriter::NoteNamed() noexcept {
  try {
    return Append(std::string(kNamedLine) + '\n');
  } catch (...) {
    return ENOMEM;
  }
}

int CKeptIndexWriter::Append(const std::string& line) noexcept {
  std::string text = line;
  if (m_file == nullptr) {
    // Made with its first line, so that an index that is there always
    // begins with it; one another writer made is not ours to add to.
    m_file = OsFileOpen(m_path.c_str(), kOsFileWrite | kOsFileNoFollow, kOsFileCreateNew);
    if (m_file == nullptr) return errno != 0 ? errno : EIO;
    text = std::string(kHeader) + std::to_string(m_run) + '\n' + text;
  }
  const int64_t end = OsFileSeek(m_file, 0, 2);
  if (end < 0 || OsFileWrite(m_file, text.data(), text.size()) != static_cast<int64_t>(text.size()) ||
      OsFileFlush(m_file) != 0) {
    const int code = errno != 0 ? errno : EIO;
    // A line written in part is cut off again where the file can take it,
    // so that the next line starts a line of its own.
    if (end >= 0) (void)OsFileResize(m_file, static_cast<uint64_t>(end));
    return code;
  }
  return 0;
}

std::vector<LaterKeptCopy> LaterKeptCopies(std::vector<EarlierKept> folders, const std::string& output) {
  // Folders whose index is not known keep everything and make nothing go.
  std::erase_if(folders, [](const EarlierKept& folder) { return !folder.index.known; });
  std::sort(folders.begin(), folders.end(), [](const EarlierKept& a, const EarlierKept& b) {
    return std::tie(a.index.run, a.began, a.folder) < std::tie(b.index.run, b.began, b.folder);
  });
  std::vector<LaterKeptCopy> later;
  // Output path -> the older copy that stays.
  std::map<std::string, std::string> older;
  const auto olderOf = [&](const std::string& path) -> const std::string* {
    // The copy of the path itself, or of a folder it lies in.
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
      const auto found = older.find(at.string());
      if (found != older.end()) return &found->second;
    }
    return nullptr;
  };
  for (const EarlierKept& folder : folders) {
    std::vector<std::pair<std::string, std::string>> staying;
    const auto judge = [&](const std::string& keptName, const std::string& copy, const std::string& path) {
      const std::string* stays = olderOf(path);
      if (stays != nullptr && !folder.index.named) {
        later.push_back({folder.folder, keptName, copy, path, *stays});
        return;
      }
      if (stays == nullptr) staying.emplace_back(path, copy);
    };
    for (const std::string& name : folder.kept) {
      const auto entry = folder.index.entries.find(name);
      if (entry == folder.index.entries.end()) continue;
      judge(name, (fs::path(folder.folder) / kKeptName / name).string(), entry->second);
    }
    for (const std::string& copy : folder.besideThere) {
      const auto entry = folder.index.beside.find(copy);
      if (entry == folder.index.beside.end()) continue;
      judge({}, (fs::path(output) / copy).string(), entry->second);
    }
    // Copies of one folder make only later folders' copies go.
    for (auto& [path, copy] : staying) older.emplace(std::move(path), std::move(copy));
  }
  return later;
}

}  // namespace Skerry
