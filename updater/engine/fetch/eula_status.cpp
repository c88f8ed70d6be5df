// EULA status files: writing, reading and checking the scrambled "<name>=<number>" text beside a component's Kup file.
#include "updater/engine/fetch/eula_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/os/os_file.h"
#include "common/platform/text/scrambler.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// The stored text split at its first '='.
struct StoredStatus {
  std::string name;
  unsigned long value = 0;
};

// ReadStatus has three outcomes. kNoFile covers a null record, an empty path or a file that cannot
// be opened. kNoContent covers an empty read or a text without '='. EulaStatusFileReadName turns
// these into different codes, while EulaStatusFileIsAgreed treats both as not agreed.
enum class ReadOutcome { kOk, kNoFile, kNoContent };

ReadOutcome ReadStatus(const EulaStatusFile* record, StoredStatus* out) {
  if (record == nullptr || record->path[0] == '\0') return ReadOutcome::kNoFile;
  OsFile* file = OsFileOpen(record->path, kOsFileReadWrite, kOsFileOpenExisting);
  if (file == nullptr) return ReadOutcome::kNoFile;
  char buffer[kEulaStatusReadLimit];
  // At most kEulaStatusReadLimit bytes are read, so a longer file is judged by its first part
  // only.
  const int64_t got = OsFileRead(file, buffer, sizeof buffer);
  OsFileClose(file);
  if (got <= 0) return ReadOutcome::kNoContent;
  ByteScramblerDecode(buffer, static_cast<size_t>(got));
  // The text ends at the first NUL, as any C text would.
  const std::string text(buffer, strnlen(buffer, static_cast<size_t>(got)));
  const size_t equals = text.find('=');
  if (text.empty() || equals == std::string::npos) return ReadOutcome::kNoContent;
  out->name = text.substr(0, equals);
  const std::string number = text.substr(equals + 1);
  // The number is read as hexadecimal, the form the writer uses: "abc=1A" gives the name "abc" and
  // the value 26. A number that does not parse gives 0, which counts as not agreed.
  out->value = std::strtoul(number.c_str(), nullptr, 16);
  return ReadOutcome::kOk;
}

// The text behind the last '/'; null when the path is empty or ends in '/'.
const char* NonEmptyFileName(const char* path) {
  const char* name = FileNameOf(path);
  // This returns null rather than an empty name, so the caller skips its name check instead of
  // requiring an empty stored name.
  return name[0] != '\0' ? name : nullptr;
}

}  // namespace

void MakeEulaStatusFilePath(char* out, size_t size, const char* kupPath) {
  StrCopy(out, size, kupPath);
  StrAppend(out, size, ".inf");
}

void EulaStatusFileSetPath(EulaStatusFile* record, const char* path) {
  StrCopy(record->path, sizeof record->path, path);
}

int32_t EulaStatusFileWrite(const EulaStatusFile* record, const char* name, bool agreed) {
  if (record == nullptr || record->path[0] == '\0') return UPD_ERR_FILE_MISSING;
  OsFile* file = OsFileOpen(record->path, kOsFileWrite, kOsFileCreateAlways);
  if (file == nullptr) return UPD_ERR_FILE_MISSING;
  // Only the low bit carries the answer, and the rest of the number is random. For example, rand()
  // giving 7 becomes 6 when agreed and stays 7 when not; rand() giving 6 becomes 7 when not
  // agreed.
  unsigned long value = static_cast<unsigned long>(std::rand());
  if (agreed) {
    value &= ~1ul;
    // Zero would read as not agreed.
    if (value == 0) value = 2;
  } else {
    value |= 1ul;
  }
  char text[kEulaStatusReadLimit];
  // A null name is written as an empty one, which gives "=<number>".
  StrFormat(text, sizeof text, "%s=%lX", name != nullptr ? name : "", value);
  const size_t length = std::strlen(text);
  ByteScramblerEncode(text, length);
  const bool written = OsFileWrite(file, text, length) == static_cast<int64_t>(length) &&
                       OsFileFlush(file) == 0;
  const bool closed = OsFileClose(file) == 0;
  if (!written || !closed) {
    const int32_t code = AdjustFileError(UPD_ERR_FILE_WRITE);
    // A cut status must not survive: the reader could take a cut number for
    // an even one.
    (void)OsFileDelete(record->path);
    return code;
  }
  return UPD_OK;
}

bool EulaStatusFileIsAgreed(const EulaStatusFile* record, const char* name, char* nameOut,
                            size_t nameOutSize) {
  StoredStatus stored;
  if (ReadStatus(record, &stored) != ReadOutcome::kOk) return false;
  // The name is copied only when it fits with its terminator; otherwise nameOut is left as it was.
  if (nameOut != nullptr && stored.name.size() < nameOutSize) {
    std::memcpy(nameOut, stored.name.c_str(), stored.name.size() + 1);
  }
  const bool nameMatches = name == nullptr || StrICmp(name, stored.name.c_str()) == 0;
  // Agreed needs a matching name, a non-zero value and a clear low bit. So "abc=1A" asked with
  // "ABC" is agreed, and "abc=1B" is not.
  return nameMatches && stored.value != 0 && (stored.value & 1ul) == 0;
}

int32_t EulaStatusFileReadName(const EulaStatusFile* record, char* nameOut, uint64_t* length) {
  if (length == nullptr) return UPD_ERR_ARGUMENT;
  StoredStatus stored;
  switch (ReadStatus(record, &stored)) {
    case ReadOutcome::kNoFile:
      return UPD_ERR_FILE_MISSING;
    case ReadOutcome::kNoContent:
      return 0x1012;
    case ReadOutcome::kOk:
      break;
  }
  const uint64_t n = stored.name.size();
  const uint64_t given = *length;
  *length = n;
  if (n >= given) return UPD_ERR_BUFFER_TOO_SMALL;
  if (nameOut == nullptr) return UPD_ERR_ARGUMENT;
  std::memcpy(nameOut, stored.name.c_str(), n + 1);
  return UPD_OK;
}

int32_t ChangeEulaStatusAsAgreed(const char* path) {
  if (path == nullptr) return UPD_ERR_ARGUMENT;
  EulaStatusFile record;
  EulaStatusFileSetPath(&record, path);
  char name[128] = {};
  uint64_t length = sizeof name;
  // The name buffer has 128 bytes, so a stored name of 128 characters or more fails the read. Both
  // that and an empty name are reported as a write error.
  if (EulaStatusFileReadName(&record, name, &length) != UPD_OK || name[0] == '\0') {
    return UPD_ERR_FILE_WRITE;
  }
  return EulaStatusFileWrite(&record, name, true);
}

bool AllMarkedEulasAgreed(const CComponentList& list) {
  for (int64_t i = 0; i < list.GetSize(); ++i) {
    const _COMPONENT_INFO& record = list[i];
    if (record.category != kCategoryComponent || (record.flags & kInfoMirror) == 0 ||
        (record.flags & (kInfoRemoved | kInfoDownloadFailed)) != 0) {
      continue;
    }
    // The status file sits beside the local file when there is one. The name checked is that
    // file's text after its last '/'.
    const char* file = record.localPath[0] != '\0' ? record.localPath : record.file;
    EulaStatusFile status;
    MakeEulaStatusFilePath(status.path, sizeof status.path, file);
    // The first record without an agreed status ends the scan with false, and later records are
    // not read.
    if (!EulaStatusFileIsAgreed(&status, NonEmptyFileName(file), nullptr, 0)) return false;
  }
  return true;
}
