// Masks the user-info of URLs and replaces control characters before a text reaches a log line or an error.
#include "skerry/net/shown_url.h"

namespace Orm::Common::Library::GetFile {

std::string ShownText(std::string_view text) {
  std::string shown(text);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

std::string ShownUrl(std::string_view url) {
  std::string masked(url);
  const size_t scheme = masked.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    size_t end = masked.find_first_of("/?#", start);
    if (end == std::string::npos) end = masked.size();
    const size_t at = masked.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) masked.replace(start, at - start, "***");
  }
  return ShownText(masked);
}

}  // namespace Orm::Common::Library::GetFile
