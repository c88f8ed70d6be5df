// CCsvWriter: the dry-run CSV format and its whole-file save.
#include "skerry/repository/selection/csv_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/platform/os/last_error.h"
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

// errno, or `fallback` where the failed step left none.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// The errno the OS layer recorded for its last failure, or `fallback`.
int LastErrnoOr(int fallback) {
  const int code = OsGetLastErrno();
  return code != 0 ? code : fallback;
}

// True when the path names a stream that is written into, never replaced: a
// descriptor the process holds, under any of its names (such as /dev/stdout,
// whose links end at the file a console is redirected to), or an existing
// entry that is no regular file or folder (a device, a pipe, a socket).
bool IsWrittenInto(const std::string& path) {
  if (OsPathHeldDescriptor(path.c_str()) >= 0) return true;
  uint32_t attributes = 0;
  return OsGetFileAttributes(path.c_str(), &attributes) == 0 &&
         (attributes & (kOsFileAttrRegular | kOsFileAttrDirectory)) == 0;
}

// Starts the save of path (its new content goes to a file beside it); 0, or
// the errno that stops it.
int BeginSave(const std::string& path, OsFileSave** save) {
  uint32_t attributes = 0;
  if (OsGetFileAttributes(path.c_str(), &attributes) == 0 && (attributes & kOsFileAttrDirectory) != 0)
    return EISDIR;
  errno = 0;
  *save = OsFileSaveBegin(path.c_str());
  return *save != nullptr ? 0 : ErrnoOr(EINVAL);
}

// True when `path` (links followed) is a regular file that this process
// opened itself and holds open, such as its log: a list saved there would
// take the open file's place, whatever name the path reaches it by (a hard
// link, a bind mount of its folder). Files the caller gave the process (a
// console redirected to a file) are the caller's to point the list at.
bool IsFileTheRunHolds(const std::string& path) {
  OsPathStamp target;
  if (OsGetPathStamp(path.c_str(), true, &target) != 0 || !target.regular) return false;
  OsFind* find = OsFindFirst("/proc/self/fd/*");
  bool held = false;
  const char* name = nullptr;
  while (!held && find != nullptr && OsFindNext(find, &name, nullptr) == 0) {
    char* end = nullptr;
    const long fd = std::strtol(name, &end, 10);
    if (end == name || *end != '\0' || fd < 0 || fd > INT32_MAX || OsIsCallerDescriptor(static_cast<int>(fd)))
      continue;
    OsPathStamp open;
    held = OsGetPathStamp(("/proc/self/fd/" + std::string(name)).c_str(), true, &open) == 0 && open.regular &&
           open.device == target.device && open.inode == target.inode;
  }
  OsFindClose(find);
  return held;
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

std::string CCsvWriter::TargetRefusal() const {
  const int held = OsPathHeldDescriptor(m_path.c_str());
  if (held == kOsNoSuchDescriptor) return FailureText(ENOENT);
  // Only a descriptor the caller gave the process is the caller's stream:
  // one the process opened itself (its log, a lock, a socket) may carry the
  // number the name gives, and the list would land in the middle of it.
  if (held >= 0 && !OsIsCallerDescriptor(held)) return FailureText(EBADF);
  // A list over a disk (a slip for /dev/stdout) would overwrite what the
  // disk holds at its start, under any name and through a descriptor too.
  OsPathStamp stamp;
  if (OsGetPathStamp(m_path.c_str(), true, &stamp) == 0 && stamp.blockDevice)
    return "Failed to open file: " + Orm::Common::Library::GetFile::ShownText(m_path) +
           " for writing Error:it is a disk (a block device), which a list is never written over";
  // Judged when the list is saved as well as before the walk: the log file
  // the run opened may be reached by a name the start check could not tie
  // to it while neither file was there.
  if (held == -1 && IsFileTheRunHolds(m_path))
    return "Failed to open file: " + Orm::Common::Library::GetFile::ShownText(m_path) +
           " for writing Error:it is a file this run has open (such as its log file), whose place a list never "
           "takes";
  return std::string();
}

void CCsvWriter::CheckWritable() const {
  if (m_path.empty()) return;
  if (const std::string refusal = TargetRefusal(); !refusal.empty()) throw std::runtime_error(refusal);
  if (OsPathHeldDescriptor(m_path.c_str()) >= 0) {
    // A duplicate of the descriptor, dropped at once, tells whether it is
    // open for writing; nothing is written.
    OsFile* probe = OsFileOpenInPlace(m_path.c_str());
    if (probe == nullptr) throw std::runtime_error(FailureText(LastErrnoOr(EBADF)));
    if (OsFileClose(probe) != 0) throw std::runtime_error(FailureText(LastErrnoOr(EIO)));
    return;
  }
  if (IsWrittenInto(m_path)) {
    // A named device or pipe is not opened before Write, as a pipe's reader
    // may not be there yet; whether the user may write it at all is asked
    // without opening it.
    if (OsPathMayWrite(m_path.c_str()) != 0) throw std::runtime_error(FailureText(LastErrnoOr(EACCES)));
    return;
  }
  // The file Write would start beside the target, dropped at once: the
  // target itself is not touched.
  OsFileSave* probe = nullptr;
  if (const int code = BeginSave(m_path, &probe); code != 0) throw std::runtime_error(FailureText(code));
  OsFileSaveAbort(probe);
  // Making the file beside the target is not all: in a sticky folder (such
  // as /tmp) the rename that puts it in place is refused over another
  // user's file, and that would be found only after the whole walk.
  if (OsStickyFolderRefusesReplace(m_path.c_str())) throw std::runtime_error(FailureText(EPERM));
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
  if (m_path.empty()) return;
  // Asked again: what the path names may have changed during the walk.
  if (const std::string refusal = TargetRefusal(); !refusal.empty()) throw std::runtime_error(refusal);
  if (const int code = Save(); code != 0) throw std::runtime_error(FailureText(code));
}

std::string CCsvWriter::FailureText(int code) const {
  return "Failed to open file: " + Orm::Common::Library::GetFile::ShownText(m_path) +
         " for writing Error:" + std::strerror(code);
}

int CCsvWriter::Save() const {
  if (m_path.empty()) return 0;
  const std::string text = Text();
  const int64_t size = static_cast<int64_t>(text.size());
  if (IsWrittenInto(m_path)) {
    // Written where the stream stands: renaming a new file over it would
    // replace the device node itself, or the file a console is redirected to
    // with all the lines it held. The log lines still in the process's
    // buffers go out first, so the list lands after them.
    std::fflush(nullptr);
    OsFile* file = OsFileOpenInPlace(m_path.c_str());
    if (file == nullptr) return LastErrnoOr(EIO);
    int code = 0;
    if (OsFileWrite(file, text.data(), text.size()) != size || OsFileFlush(file) != 0) code = ErrnoOr(EIO);
    if (OsFileClose(file) != 0 && code == 0) code = ErrnoOr(EIO);
    return code;
  }
  // Not SaveWholeFile: the user names this file, and a folder missing on its way is an error, not made.
  OsFileSave* save = nullptr;
  if (const int code = BeginSave(m_path, &save); code != 0) return code;
  OsFile* file = OsFileSaveHandle(save);
  if (OsFileSetMode(file, kPublishedFileMode) != 0 || OsFileWrite(file, text.data(), text.size()) != size) {
    const int code = ErrnoOr(EIO);
    OsFileSaveAbort(save);
    return code;
  }
  return OsFileSaveCommit(save) == 0 ? 0 : ErrnoOr(EIO);
}

}  // namespace Skerry
