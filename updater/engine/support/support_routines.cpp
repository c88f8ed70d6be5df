// Engine support routines: the server URL for downloads outside the update list, path comparison, and cutting one section out of an INI file.
#include "updater/engine/support/support_routines.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/http/url_text.h"

namespace {

// Exact matches only, letter case aside: "Auto" selects the fallback server, "autoselect2" does
// not.
bool IsAutomaticServer(const char* server) {
  return StrICmp(server, "AUTOSELECT") == 0 || StrICmp(server, "auto") == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Offset of the first line (after its blanks) starting with `header` (ignoring
// case), or npos.
size_t FindHeaderLine(const std::vector<char>& text, const std::string& header, size_t from) {
  // Walks line by line; a matching line's offset is past its leading blanks, so a cut starting
  // there keeps those blanks.
  size_t lineStart = from;
  while (lineStart < text.size()) {
    size_t p = lineStart;
    while (p < text.size() && IsBlank(text[p])) ++p;
    // An empty header matches any line whose first non-blank character is '['; the length test
    // keeps the compare inside the text.
    if (header.empty() ? (p < text.size() && text[p] == '[')
                       : (text.size() - p >= header.size() &&
                          StrNICmp(text.data() + p, header.c_str(), header.size()) == 0)) {
      return p;
    }
    while (p < text.size() && text[p] != '\n' && text[p] != '\r') ++p;
    while (p < text.size() && (text[p] == '\n' || text[p] == '\r')) ++p;
    // Runs of '\r' and '\n' are skipped together, so "\r\n" and empty lines never start a
    // candidate of their own.
    lineStart = p;
  }
  return std::string::npos;
}

}  // namespace

std::string GetUpdateServerUrl(const CUpdaterContext* handle, const char* path) {
  // Without a handle or parameter record the buffer stays empty and the result is built from
  // `path` alone.
  char url[256] = {};
  const UPDATER_PARAMS* params = handle != nullptr ? handle->params : nullptr;
  if (params != nullptr) {
    StrCopy(url, sizeof url, IsAutomaticServer(params->server) ? params->failSafeServer
                                                                : params->server);
  }
  AppendUrlPath(url, sizeof url, path != nullptr ? path : "");
  SplitServerRoot(url, sizeof url, nullptr, 0);
  return url;
}

bool PathsEqualNoCase(const char* a, const char* b) {
  // Two nulls compare equal; a single null never matches.
  if (a == nullptr || b == nullptr) return a == b;
  for (;; ++a, ++b) {
    char x = *a == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(*a)));
    char y = *b == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(*b)));
    // Example: "Dir\a.TXT" and "dir/A.txt" match; the loop stops at the first differing unit or
    // when both end together.
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

int32_t RemoveIniSectionFromFile(const char* name, const char* path) {
  if (name == nullptr || path == nullptr) return 0x1011;
  OsFile* file = OsFileOpen(path, kOsFileReadWrite, kOsFileOpenExisting);
  if (file == nullptr) return 0x1011;
  char cut[62];
  // The name is cut to 61 characters, so "Main" gives the header "[Main]".
  StrCopy(cut, sizeof cut, name);
  const std::string header = std::string("[") + cut + "]";
  int32_t result = 0;
  const int64_t size = OsFileSize(file);
  std::vector<char> text(size > 0 ? static_cast<size_t>(size) : 0);
  // An empty file is not read and ends with 0, as no header is found.
  if (size < 0 || (size > 0 && OsFileReadFull(file, text.data(), text.size()) != size)) {
    result = 0x1013;
  } else {
    const size_t start = FindHeaderLine(text, header, 0);
    if (start != std::string::npos) {
      size_t lineEnd = start;
      while (lineEnd < text.size() && text[lineEnd] != '\n' && text[lineEnd] != '\r') ++lineEnd;
      // The search for the next section starts at the end of the header line, so the header is not
      // found again; with none, the cut runs to the end.
      size_t next = FindHeaderLine(text, std::string(), lineEnd);
      if (next == std::string::npos) next = text.size();
      if (OsFileCutRange(file, static_cast<int64_t>(start), static_cast<int64_t>(next - start)) < 0) {
        result = AdjustFileError(0x1017);
      }
    }
  }
  // A failed close is reported only when no earlier error was recorded.
  if (OsFileClose(file) != 0 && result == 0) result = AdjustFileError(0x1017);
  return result;
}
