// Engine texts and naming: the platform and module names, the channel and spread-control texts of a run, and small text and path routines.
#include "updater/engine/support/engine_texts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/text/charset.h"
#include "common/platform/text/strings.h"

uint32_t GetCurrentPlatformId() { return 1; }

const char* GetModuleNameSuffix(const char* /*type*/) { return "64"; }

bool IsLoaderModuleName(const char* type) {
  if (type == nullptr) return false;
  // The name is built as "loader64", with "mobile_" put in front when the type begins with it in
  // any case; the whole type must then match, so "MOBILE_Loader64" matches and "mobile_loader64x"
  // does not.
  std::string loader = std::string("loader") + GetModuleNameSuffix(type);
  if (StrNICmp(type, "mobile_", 7) == 0) loader = "mobile_" + loader;
  return StrICmp(type, loader.c_str()) == 0;
}

const char* GetChannelName(const UPDATER_PARAMS* params) {
  if (params == nullptr) return "production";
  // The devel switch wins over any channel value.
  if (params->develChannel != 0) return "devel";
  if (params->channel == UPD_CHANNEL_PRERELEASE) return "pre-release";
  if (params->channel == UPD_CHANNEL_DEFERRED) return "deferred";
  return "production";
}

bool IsSpreadControlEnabled(const UPDATER_PARAMS* params, int kind) {
  // Without a parameter record both kinds of download send the header.
  if (params == nullptr) return true;
  if (kind == kDownloadRepository) return params->disableSpreadControl == 0;
  if (params->disableSpreadControl != 0) return false;
  return params->disableServerSpreadControl == 0;
}

std::string AppendTrailingSlash(const std::string& text) {
  if (text.empty() || text.back() == '/') return text;
  return text + "/";
}

void AddTrailingSlash(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  size_t length = std::strlen(buffer);
  // A slash and a terminator need length plus two bytes; with size 8, "abcdef" becomes "abcdef/",
  // while a text of 7 characters stays.
  if (length == 0 || buffer[length - 1] == '/' || length >= size - 1) return;
  buffer[length] = '/';
  buffer[length + 1] = '\0';
}

void CutLastPathComponent(char* text) {
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  // For example, "a/b/" becomes "a/b" and then "a", and "/a" becomes the empty text.
  if (length != 0 && text[length - 1] == '/') text[length - 1] = '\0';
  char* slash = std::strrchr(text, '/');
  if (slash != nullptr) *slash = '\0';
}

std::string RemoveLastPathComponent(const std::string& text) {
  std::string result = text;
  if (!result.empty() && result.back() == '/') result.pop_back();
  size_t slash = result.rfind('/');
  if (slash != std::string::npos) result.resize(slash);
  return result;
}

void AppendUrlPath(char* buffer, size_t size, const char* path) {
  if (buffer == nullptr || size == 0 || path == nullptr) return;
  if (buffer[0] == '\0') {
    StrCopy(buffer, size, path);
    return;
  }
  if (path[0] == '\0') return;
  // The buffer is known not to be empty here, so taking its last character is in bounds.
  const bool bufferSlash = buffer[std::strlen(buffer) - 1] == '/';
  // Only one slash is dropped or added: "a/" and "/b" give "a/b", but "a/" and "//b" give "a//b".
  if (bufferSlash && path[0] == '/') {
    ++path;
  } else if (!bufferSlash && path[0] != '/') {
    StrAppend(buffer, size, "/");
  }
  StrAppend(buffer, size, path);
}

const char* StrRStr(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  const size_t textLength = std::strlen(text);
  const size_t patternLength = std::strlen(pattern);
  if (patternLength > textLength) return nullptr;
  // The loop counts down from the last start that fits, and the post-decrement test stops at 0
  // without wrapping; an empty pattern first tries the end of the text.
  for (size_t i = textLength - patternLength + 1; i-- > 0;) {
    if (std::memcmp(text + i, pattern, patternLength) == 0) return text + i;
  }
  return nullptr;
}

bool EndsWithNoCase(const char* text, const char* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  size_t textLength = std::strlen(text);
  size_t suffixLength = std::strlen(suffix);
  return suffixLength <= textLength && StrICmp(text + textLength - suffixLength, suffix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix, bool caseSensitive) {
  if (suffix.size() > text.size()) return false;
  const char* tail = text.c_str() + text.size() - suffix.size();
  // Comparing the suffix with the tail string checks the full tail, since the tail is exactly as
  // long as the suffix.
  return caseSensitive ? suffix.compare(tail) == 0 : StrICmp(tail, suffix.c_str()) == 0;
}

bool ParseUInt(const char* text, uint32_t* value) {
  // Checking the first character also turns away an empty text.
  if (text == nullptr || value == nullptr || text[0] < '0' || text[0] > '9') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  // Cleared so that an ERANGE left by an earlier call is not taken as overflow here.
  errno = 0;
  unsigned long long number = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

char16_t* ToWideText(const char* text, char16_t* buffer, size_t size) {
  // A null text is converted as the empty text.
  Utf8ToUtf16(text != nullptr ? text : "", buffer, size);
  return buffer;
}
