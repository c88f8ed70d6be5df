// Masks the user-info of URLs and replaces control characters before a text reaches a log line or an error.
#include "skerry/net/shown_url.h"

#include "common/net/http/http_client.h"

namespace Orm::Common::Library::GetFile {

std::string ShownText(std::string_view text) {
  std::string shown(text);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

std::string ShownUrl(std::string_view url) {
  return ShownText(Orm::Common::Library::HttpRedactUrl(std::string(url)));
}

}  // namespace Orm::Common::Library::GetFile
