// The one table of the maker's values for the skerry program, with their environment overrides.
#include "skerry/repository/metadata/maker_values.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace Skerry {

namespace {

// Invented codes; components of other makers carry the top bit.
constexpr std::array<ApplicationRow, kApplicationIdentifierCount> kApplications = {{
    {"com.vorn.business.endpoint.ves.windows", 0x00001001, 1},
    {"com.vorn.business.endpoint.ves.windows_core", 0x00001002, 1},
    {"com.vorn.business.endpoint.ves.linux", 0x00001003, 1},
    {"com.vorn.business.endpoint.ves.mac", 0x00001004, 1},
    {"com.vorn.business.endpoint.ves.android", 0x00001005, 1},
    {"com.vorn.business.endpoint.vea.windows", 0x00001006, 1},
    {"com.vorn.business.endpoint.vea.windows_core", 0x00001007, 1},
    {"com.vorn.business.endpoint.vea.linux", 0x00001008, 1},
    {"com.vorn.business.endpoint.vea.mac", 0x00001009, 1},
    {"com.vorn.business.server.vfs.windows", 0x0000100A, 2},
    {"com.vorn.business.server.vfs.windows_core", 0x0000100B, 2},
    {"com.vorn.business.server.vfs.linux", 0x0000100C, 2},
    {"com.vorn.business.mail.vms.windows", 0x0000100D, 2},
    {"com.vorn.business.mail.vms.linux", 0x0000100E, 2},
    {"com.vorn.business.gateway.vgs.linux", 0x0000100F, 2},
    {"com.vorn.business.management.vma.windows", 0x00001010, 3},
    {"com.vorn.business.management.vma.linux", 0x00001011, 3},
    {"com.vorn.business.management.vma.mac", 0x00001012, 3},
    {"com.vorn.business.management.vmc.windows", 0x00001013, 3},
    {"com.vorn.business.management.vmc.linux", 0x00001014, 3},
    {"com.vorn.business.mobile.vmd.android", 0x00001015, 1},
    {"com.vorn.business.server.vcs.windows", 0x00001016, 2},
    {"com.vorn.business.virtualization.vvs.windows", 0x00001017, 2},
    {"com.vorn.business.virtualization.vvs.linux", 0x00001018, 2},
    {"com.vorn.business.inspect.vin.windows", 0x00001019, 1},
    {"com.vorn.business.inspect.vin.windows_core", 0x0000101A, 1},
    {"com.vorn.business.inspect.vin.linux", 0x0000101B, 1},
    {"com.vorn.business.inspect.vin.mac", 0x0000101C, 1},
    {"com.vorn.business.encryption.vde.windows", 0x0000101D, 1},
    {"com.vorn.business.encryption.vde.mac", 0x0000101E, 1},
    {"com.vorn.business.bridge.vbr.windows", 0x0000101F, 3},
    {"com.vorn.business.bridge.vbr.linux", 0x00001020, 3},
    {"com.vorn.business.connector.vcn.windows", 0x00001021, 3},
    {"com.vorn.business.connector.vcn.linux", 0x00001022, 3},
    {"com.vorn.business.connector.vcn.mac", 0x00001023, 3},
    {"com.vorn.business.endpoint.ves.windows.gen2", 0x00001024, 1},
    {"com.vorn.business.endpoint.vea.windows.gen2", 0x00001025, 1},
    {"com.vorn.business.server.vfs.windows.gen2", 0x00001026, 2},
    {"com.vorn.business.management.vma.windows.gen2", 0x00001027, 3},
    {"com.vorn.business.tools.vrt.windows", 0x00001028, 4},
    {"com.vorn.business.tools.vrt.linux", 0x00001029, 4},
    {"com.vorn.business.tools.vup.windows", 0x0000102A, 4},
    {"com.vorn.business.tools.vup.linux", 0x0000102B, 4},
    {"com.vorn.tools.installer.windows", 0x0000102C, 5},
    {"com.vorn.partner.agent.windows", 0x80000101, 5},
}};

// Entry i names family i + 1, so family 1 reads index 0 and family 4 reads index 3; family 5 has
// no entry here.
constexpr std::array<std::string_view, kSoftwareFamilyCount> kSoftwareFamilyNames = {
    "Vorn Endpoint Protection",
    "Vorn Server Protection",
    "Vorn Central Management",
    "Vorn Maintenance Tools",
};

// Plain ASCII ranges, not the <cctype> classifiers, so the answer does not depend on the locale;
// any byte outside them, including one of 0x80 or above, is refused.
bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Only decimal digits, at most five of them, valued 1 to 65535: "8080" passes, while "0", "65536"
// and "80a" fail; a leading zero is allowed, so "080" counts as 80.
bool IsPort(std::string_view text) {
  // Capping the length at five digits keeps value at most 99999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// A host name or address as it may stand between "scheme://" and the path.
bool IsHostAndPort(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  // A bracketed IPv6 address is refused: the download client's URL form
  // cannot carry one, and a half-accepted host would fail far from here.
  if (!text.empty() && text.front() == '[') return false;
  // Only the first colon splits: in "a:1:2" the port is "1:2", which IsPort refuses, so a second
  // colon always fails.
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!IsPort(port)) return false;
  }
  // ":80" leaves an empty host and is refused; only the first character is barred from being '.'
  // or '-', so "host." passes.
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (char c : host)
    if (!IsHostCharacter(c)) return false;
  return true;
}

bool IsPlainUrl(std::string_view url) {
  std::string_view rest;
  if (url.rfind("http://", 0) == 0)
    rest = url.substr(7);
  else if (url.rfind("https://", 0) == 0)
    rest = url.substr(8);
  else
    return false;
  // The whole URL is scanned, path included; the cast makes bytes of 0x80 and above count as
  // greater than 0x20, so they pass, while space, control characters and DEL fail.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // Credentials do not belong into a default: they would be sent to every server.
  if (authority.find('@') != std::string_view::npos) return false;
  return IsHostAndPort(authority);
}

}  // namespace

void RefuseBracketedIpv6Host(std::string_view source, std::string_view value) {
  std::string_view authority = value;
  const size_t scheme = value.find("://");
  if (scheme != std::string_view::npos) {
    authority = value.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
  }
  // Only the first character is tested; anything not in brackets returns quietly and is left to
  // the other checks.
  if (authority.empty() || authority.front() != '[') return;
  throw std::runtime_error(std::string(source) + ": '" + std::string(value) +
                           "' names an IPv6 address in brackets, which is not supported; use a "
                           "host name that resolves to it");
}

// The three are checked in this order, and the first throw stops the rest; an unset variable is
// skipped, so with nothing set and a null argument nothing happens.
void RefuseBracketedIpv6Hosts(const std::string* repositoryServer) {
  if (const char* host = std::getenv("SKERRY_UPDATE_HOST"); host != nullptr)
    RefuseBracketedIpv6Host("SKERRY_UPDATE_HOST", host);
  if (const char* url = std::getenv("SKERRY_REPOSITORY_URL"); url != nullptr)
    RefuseBracketedIpv6Host("SKERRY_REPOSITORY_URL", url);
  if (repositoryServer != nullptr) RefuseBracketedIpv6Host("--repositoryServer", *repositoryServer);
}

// Reads the environment on every call and caches nothing, so a changed variable counts from the
// next call on.
std::string UpdateHost() {
  const char* value = std::getenv("SKERRY_UPDATE_HOST");
  if (value == nullptr) return std::string(kDefaultUpdateHost);
  // This runs before the host check, which would also refuse a leading '[', so that a bracketed
  // address gets the IPv6 message and not the generic one.
  RefuseBracketedIpv6Host("SKERRY_UPDATE_HOST", value);
  // A variable set to the empty text is refused as well, not replaced by the default, because ""
  // has an empty host; "mirror.local:8443" passes.
  if (!IsHostAndPort(value))
    throw std::runtime_error("SKERRY_UPDATE_HOST: '" + std::string(value) +
                             "' is not a host name (expected host or host:port)");
  return value;
}

std::string DefaultRepositoryUrl() {
  const char* value = std::getenv("SKERRY_REPOSITORY_URL");
  if (value == nullptr) return std::string(kDefaultRepositoryUrl);
  // Same order as in UpdateHost; an accepted value is returned as given, with no slash added at
  // its end.
  RefuseBracketedIpv6Host("SKERRY_REPOSITORY_URL", value);
  if (!IsPlainUrl(value))
    throw std::runtime_error("SKERRY_REPOSITORY_URL: '" + std::string(value) +
                             "' is not an http:// or https:// URL");
  return value;
}

// The tables are namespace-scope constants, so the returned references stay valid for the whole
// program.
const std::array<ApplicationRow, kApplicationIdentifierCount>& Applications() {
  return kApplications;
}

const std::array<std::string_view, kSoftwareFamilyCount>& SoftwareFamilyNames() {
  return kSoftwareFamilyNames;
}

}  // namespace Skerry
