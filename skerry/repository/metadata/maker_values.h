// The maker's values of the skerry program (hosts, repository URL, product identifiers) and their overrides.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Skerry {

// Built-in defaults. Every value the program uses goes through the functions
// below, which apply the SKERRY_... override from the environment.
inline constexpr std::string_view kDefaultUpdateHost = "update.skerry.example";
inline constexpr std::string_view kDefaultRepositoryUrl = "http://repository.skerry.example/v1/";

// Domain suffixes of the maker's own repository hosts. Those repositories
// carry no package list, so a repository URL that contains one of them
// anywhere is never asked for one.
inline constexpr std::array<std::string_view, 2> kMakerRepositoryDomainSuffixes = {
    ".skerry.example", ".vorn-repository.example"};

// The text that asks for the default repository.
inline constexpr std::string_view kAutoSelect = "AUTOSELECT";

// Throws std::runtime_error "<source>: '<value>' names an IPv6 address in
// brackets, ..." when value (a host, host:port or URL) has a bracketed IPv6
// host: the download client cannot reach one, so every place a host is given
// refuses it with this one message.
void RefuseBracketedIpv6Host(std::string_view source, std::string_view value);
// The check at the start of a run: SKERRY_UPDATE_HOST, SKERRY_REPOSITORY_URL
// and the repository server argument (null when there is none).
void RefuseBracketedIpv6Hosts(const std::string* repositoryServer);

// Host of the products list and the module servers: SKERRY_UPDATE_HOST when
// set, else kDefaultUpdateHost. An override that is not a host name (letters,
// digits, '.', '-', '_', an optional ":port"; no bracketed IPv6) throws
// std::runtime_error naming the variable: nothing falls back silently.
std::string UpdateHost();

// Base URL of the repository: SKERRY_REPOSITORY_URL when set, else
// kDefaultRepositoryUrl. An override that is not an "http://" or "https://"
// URL without blanks or control characters throws std::runtime_error.
std::string DefaultRepositoryUrl();

// The prefix of every application identifier of the maker's own
// applications: only packages under it are followed as EULA packages.
inline constexpr std::string_view kOwnApplicationPrefix = "com.vorn";

// One of the maker's applications: its application identifier, its numeric
// product code, and its software family (1 to 4 name a family, 5 is none).
struct ApplicationRow {
  std::string_view identifier;
  uint32_t productCode;
  int32_t family;
};

// The maker's applications, in their fixed order: 43 business applications,
// the installer tool, and a partner's agent (another maker's component, so its
// code has the top bit set).
inline constexpr size_t kApplicationIdentifierCount = 45;
const std::array<ApplicationRow, kApplicationIdentifierCount>& Applications();

// Display names of the software families 1 to 4, in that order.
inline constexpr size_t kSoftwareFamilyCount = 4;
const std::array<std::string_view, kSoftwareFamilyCount>& SoftwareFamilyNames();

// A product that a product-filter file lets through besides the products its
// rules name, within the file's default lists. A rule may name it by its
// identifier or by either display name (the former one is still found in
// older metadata).
struct BuiltInFilterProduct {
  std::string_view appId;
  std::string_view displayName;
  std::string_view formerDisplayName;
  std::string_view language;  // empty: every language of the file's defaults
};

// The management bootstrapper installer first, then the management agent.
inline constexpr std::array<BuiltInFilterProduct, 2> kBuiltInFilterProducts = {{
    {"com.vorn.business.management.bootstrapper", "Vorn Management Bootstrapper",
     "Vorn Remote Administration Bootstrapper", ""},
    {"com.vorn.business.management.agent", "Vorn Management Agent",
     "Vorn Remote Administration Agent", "en_US"},
}};

}  // namespace Skerry
