// URL texts of the download stack: making a Location value absolute against the current directory and server root.
#include "updater/net/transport/url_text.h"

#include <cstring>
#include <string>

#include "common/platform/strings.h"

bool ResolveRelativeUrl(char* path, size_t size, const char* baseUrl, const char* serverRoot) {
  if (path == nullptr || size == 0) return false;
  if (baseUrl == nullptr) baseUrl = "";
  if (serverRoot == nullptr) serverRoot = "";
  std::string text(path);
  // Share detection looks at the raw text before backslashes are rewritten, so "\\srv\dir" stays a
  // share path while "//srv/dir" later takes the server's scheme.
  const bool share = text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string result;
  if (share) {
    result = text;
  } else if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
    const char* scheme = std::strstr(serverRoot, "://");
    result = scheme != nullptr ? std::string(serverRoot, static_cast<size_t>(scheme - serverRoot) + 1) + text
                               : text;
  } else if (!text.empty() && text[0] == '/') {
    result = std::string(serverRoot) + text;
  } else if ((text.size() >= 3 && text[1] == ':' && text[2] == '/' &&
              text.find(':') == 1) ||
             text.find("://") != std::string::npos) {
    result = text;
  } else {
    result = std::string(baseUrl) + text;
  }
  StrCopy(path, size, result.c_str());
  // A result of `size` characters or more cannot fit with its terminator, so false tells the
  // caller that `path` holds a cut text.
  return result.size() < size;
}
