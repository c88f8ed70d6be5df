// The one table of the maker's values of the updater library, with their environment overrides.
#include "updater/net/maker_values.h"

#include <cstdlib>
#include <string_view>

namespace {

// "http://" followed by a host (and port and path); trust lists travel over
// plain HTTP and are checked by their signatures, so no other scheme is meant.
bool IsCaUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in a default would go to whoever answers for the host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return authority.front() != ':';
}

}  // namespace

bool UpdaterCaBaseUrl(std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  const char* value = std::getenv("SKERRY_CA_URL");
  if (value == nullptr) {
    *out = kDefaultCaBaseUrl;
    return true;
  }
  if (!IsCaUrl(value)) return false;
  *out = value;
  return true;
}
