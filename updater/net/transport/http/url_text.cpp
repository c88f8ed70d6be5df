// URL texts of the updater: joining URL parts, splitting a server URL into its root, making a relative path absolute.
#include "updater/net/transport/http/url_text.h"

#include <cstring>
#include <string>

#include "common/platform/text/strings.h"

bool ResolveRelativeUrl(char* path, size_t size, const char* baseUrl, const char* serverRoot) {
  if (path == nullptr || size == 0) return false;
  if (baseUrl == nullptr) baseUrl = "";
  if (serverRoot == nullptr) serverRoot = "";
  std::string text(path);
  // Checked before backslashes become slashes: afterwards a share "\\srv\x" would read as
  // "//srv/x" and take the server's scheme.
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
  // True only when the result and its terminator fit into the size bytes.
  return result.size() < size;
}

std::string JoinUrlPath(const std::string& left, const std::string& right) {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const bool leftSlash = left.back() == '/';
  const bool rightSlash = right.front() == '/';
  // For "a/" and "/b" one slash is dropped, giving "a/b".
  if (leftSlash && rightSlash) return left.substr(0, left.size() - 1) + right;
  if (leftSlash || rightSlash) return left + right;
  return left + "/" + right;
}

void SplitServerRoot(char* url, size_t size, char* root, size_t rootSize) {
  if (url == nullptr || size == 0) return;
  StrReplaceChar(url, '\\', '/');
  const size_t length = std::strlen(url);
  const bool share = StrNICmp(url, "FILE:", 5) == 0 || (url[0] == '/' && url[1] == '/');
  // A scheme's colon stands at index 2 or later; a drive letter's at 1.
  size_t host = 0;
  const char* colon = std::strchr(url, ':');
  if (colon != nullptr && colon - url >= 2) host = static_cast<size_t>(colon - url) + 1;
  // The two slashes after a scheme (or of a share) are passed over.
  size_t rootEnd = length;
  if (length - host > 2) {
    const char* slash = std::strchr(url + host + 2, '/');
    if (slash != nullptr) rootEnd = static_cast<size_t>(slash - url);
  }
  if (share && rootEnd < length) {
    // A share root also takes the share name: "//srv/share/dir" first ends at 5, then at 11,
    // giving "//srv/share".
    const char* next = std::strchr(url + rootEnd + 1, '/');
    if (next != nullptr) rootEnd = static_cast<size_t>(next - url);
  }
  if (root != nullptr && rootSize != 0) StrCopyCount(root, rootSize, url, rootEnd);
  // The slash is added after the root was copied, so the root never carries it.
  if (length == 0 || url[length - 1] != '/') StrAppend(url, size, "/");
}
