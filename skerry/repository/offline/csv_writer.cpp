// CCsvWriter: the dry-run CSV format and its whole-file save.
#include "skerry/repository/offline/csv_writer.h"

#include <spdlog/spdlog.h>

#include <sstream>
#include <stdexcept>

#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"

namespace Skerry {

namespace {

constexpr char kHeader[] = "app_id, name, version, language, os_type, platform, legacy, path, \n";

// A field that would split its line or row is quoted; everything else is
// written as it is.
void WriteField(std::ostream& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out << field;
    return;
  }
  out << '"';
  for (char c : field) {
    if (c == '"') out << '"';
    out << c;
  }
  out << '"';
}

std::string JoinPlatforms(const std::vector<std::string>& platforms) {
  std::string joined;
  for (size_t i = 0; i < platforms.size(); ++i) {
    if (i != 0) joined += ';';
    joined += platforms[i];
  }
  return joined;
}

}  // namespace

CCsvWriter::CCsvWriter(std::string path) : m_path(std::move(path)) {}

CCsvWriter::~CCsvWriter() {
  if (m_written) return;
  try {
    (void)Save();
  } catch (...) {
    // Nothing may leave a destructor; Save has logged what it could.
  }
}

void CCsvWriter::AddRow(const CCsvRow& row) {
  if (!m_rows.empty() && m_rows.back() == row) return;
  m_rows.push_back(row);
}

void CCsvWriter::FormatRow(std::ostream& out, const CCsvRow& row) {
  WriteField(out, row.app_id);
  out << ", ";
  WriteField(out, row.name);
  out << ", " << row.version.ToString() << ", ";
  WriteField(out, row.language);
  out << ", ";
  WriteField(out, row.os_type);
  out << ", ";
  WriteField(out, JoinPlatforms(row.platform));
  out << ", " << (row.legacy ? '1' : '0') << ',';
  WriteField(out, row.path);
  out << ",\n";
}

std::string CCsvWriter::Text() const {
  std::ostringstream out;
  out << kHeader;
  for (const CCsvRow& row : m_rows) FormatRow(out, row);
  return out.str();
}

void CCsvWriter::Write() {
  if (m_written) return;
  m_written = true;
  if (!Save()) throw std::runtime_error("Failed to open file: " + m_path + " for writing");
}

bool CCsvWriter::Save() const {
  if (m_path.empty()) return true;
  const std::string text = Text();
  bool ok = false;
  uint32_t attributes = 0;
  if (OsGetFileAttributes(m_path.c_str(), &attributes) == 0 &&
      (attributes & (kOsFileAttrRegular | kOsFileAttrDirectory)) == 0) {
    // A device or pipe (such as /dev/stdout) is written into: renaming a new
    // file over it would replace the device node itself.
    if (OsFile* file = OsFileOpen(m_path.c_str(), kOsFileWrite, kOsFileOpenExisting)) {
      ok = OsFileWrite(file, text.data(), text.size()) == static_cast<int64_t>(text.size()) &&
           OsFileFlush(file) == 0;
      if (OsFileClose(file) != 0) ok = false;
    }
  } else if (OsFileSave* save = OsFileSaveBegin(m_path.c_str())) {
    // Not SaveWholeFile: the user names this file, and a folder missing on its way is an error, not made.
    OsFile* file = OsFileSaveHandle(save);
    if (OsFileSetMode(file, kPublishedFileMode) == 0 &&
        OsFileWrite(file, text.data(), text.size()) == static_cast<int64_t>(text.size())) {
      ok = OsFileSaveCommit(save) == 0;
    } else {
      OsFileSaveAbort(save);
    }
  }
  if (!ok) {
    if (auto logger = spdlog::get("main"))
      logger->error("Failed to open file: {} for writing",
                    Orm::Common::Library::GetFile::ShownText(m_path));
  }
  return ok;
}

}  // namespace Skerry
