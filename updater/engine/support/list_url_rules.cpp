// Which file references an update list may hold, by where the list came from.
#include "updater/engine/support/list_url_rules.h"

#include <cstring>

#include "common/platform/text/strings.h"

namespace {

bool StartsWithNoCase(const char* text, const char* prefix) {
  return StrNICmp(text, prefix, std::strlen(prefix)) == 0;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool IsNetworkUrl(const char* url) {
  return url != nullptr && (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://") ||
                            StartsWithNoCase(url, "ftp://"));
}

bool IsListEntryAllowed(const char* listUrl, const char* entry) {
  if (entry == nullptr) return false;
  if (!IsNetworkUrl(listUrl)) return true;
  if (StartsWithNoCase(entry, "http://") || StartsWithNoCase(entry, "https://")) return true;
  // Any other scheme, also one the resolver would keep further into the text.
  if (std::strstr(entry, "://") != nullptr) return false;
  // Shares, in either spelling.
  if (IsSeparator(entry[0]) && IsSeparator(entry[1])) return false;
  // A colon before the first separator is a scheme ("FILE:", "ftp:") or a drive.
  for (const char* p = entry; *p != '\0' && !IsSeparator(*p); ++p) {
    if (*p == ':') return false;
  }
  return true;
}
