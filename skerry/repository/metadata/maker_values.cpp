// The one table of the maker's values for the skerry program, with their environment overrides.
#include "skerry/repository/metadata/maker_values.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace Skerry {

namespace {

constexpr std::array<std::string_view, kApplicationIdentifierCount> kApplicationIdentifiers = {
    "com.vorn.business.endpoint.ves.windows",
    "com.vorn.business.endpoint.ves.windows_core",
    "com.vorn.business.endpoint.ves.linux",
    "com.vorn.business.endpoint.ves.mac",
    "com.vorn.business.endpoint.ves.android",
    "com.vorn.business.endpoint.vea.windows",
    "com.vorn.business.endpoint.vea.windows_core",
    "com.vorn.business.endpoint.vea.linux",
    "com.vorn.business.endpoint.vea.mac",
    "com.vorn.business.server.vfs.windows",
    "com.vorn.business.server.vfs.windows_core",
    "com.vorn.business.server.vfs.linux",
    "com.vorn.business.mail.vms.windows",
    "com.vorn.business.mail.vms.linux",
    "com.vorn.business.gateway.vgs.linux",
    "com.vorn.business.management.vma.windows",
    "com.vorn.business.management.vma.linux",
    "com.vorn.business.management.vma.mac",
    "com.vorn.business.management.vmc.windows",
    "com.vorn.business.management.vmc.linux",
    "com.vorn.business.mobile.vmd.android",
    "com.vorn.business.server.vcs.windows",
    "com.vorn.business.virtualization.vvs.windows",
    "com.vorn.business.virtualization.vvs.linux",
    "com.vorn.business.inspect.vin.windows",
    "com.vorn.business.inspect.vin.windows_core",
    "com.vorn.business.inspect.vin.linux",
    "com.vorn.business.inspect.vin.mac",
    "com.vorn.business.encryption.vde.windows",
    "com.vorn.business.encryption.vde.mac",
    "com.vorn.business.bridge.vbr.windows",
    "com.vorn.business.bridge.vbr.linux",
    "com.vorn.business.connector.vcn.windows",
    "com.vorn.business.connector.vcn.linux",
    "com.vorn.business.connector.vcn.mac",
    "com.vorn.business.endpoint.ves.windows.gen2",
    "com.vorn.business.endpoint.vea.windows.gen2",
    "com.vorn.business.server.vfs.windows.gen2",
    "com.vorn.business.management.vma.windows.gen2",
    "com.vorn.business.tools.vrt.windows",
    "com.vorn.business.tools.vrt.linux",
    "com.vorn.business.tools.vup.windows",
    "com.vorn.business.tools.vup.linux",
    "com.vorn.tools.installer.windows",
    "com.vorn.partner.agent.windows",
};

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsPort(std::string_view text) {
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
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!IsPort(port)) return false;
  }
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
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // Credentials do not belong into a default: they would be sent to every server.
  if (authority.find('@') != std::string_view::npos) return false;
  return IsHostAndPort(authority);
}

}  // namespace

std::string UpdateHost() {
  const char* value = std::getenv("SKERRY_UPDATE_HOST");
  if (value == nullptr) return std::string(kDefaultUpdateHost);
  if (value[0] == '[')
    throw std::runtime_error("SKERRY_UPDATE_HOST: '" + std::string(value) +
                             "' is an IPv6 address in brackets, which is not supported; use a "
                             "host name that resolves to it (host or host:port)");
  if (!IsHostAndPort(value))
    throw std::runtime_error("SKERRY_UPDATE_HOST: '" + std::string(value) +
                             "' is not a host name (expected host or host:port)");
  return value;
}

std::string DefaultRepositoryUrl() {
  const char* value = std::getenv("SKERRY_REPOSITORY_URL");
  if (value == nullptr) return std::string(kDefaultRepositoryUrl);
  if (!IsPlainUrl(value))
    throw std::runtime_error("SKERRY_REPOSITORY_URL: '" + std::string(value) +
                             "' is not an http:// or https:// URL");
  return value;
}

const std::array<std::string_view, kApplicationIdentifierCount>& ApplicationIdentifiers() {
  return kApplicationIdentifiers;
}

}  // namespace Skerry
