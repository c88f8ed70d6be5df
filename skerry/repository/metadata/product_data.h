// Fixed texts of product metadata: operating systems, distributions, package types, platforms, stages.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace Skerry::ProductData {

// Operating-system types.
inline constexpr std::array<std::string_view, 5> kOperatingSystems = {"windows", "mac", "android", "unix",
                                                                      "linux"};

inline constexpr std::array<std::string_view, 13> kDistributions = {
    "CENTOS", "DEBIAN",      "FEDORA",       "MANDRIVA",   "REDHAT", "SUSE",      "UBUNTU",
    "OTHER_LINUX", "AMAZON_LINUX", "ORACLE_LINUX", "TUMBLEWEED", "MINT", "ALMA_LINUX"};

inline constexpr std::array<std::string_view, 16> kPackageTypes = {
    "msi", "full.msi", "deb", "rpm", "sh",   "rpm.bin", "deb.bin", "tgz.bin",
    "pkg", "dmg",      "kup", "upcu", "apk", "war",     "iso",     "zip"};

// Platforms: the processor architectures and word sizes a package is built for.
inline constexpr std::array<std::string_view, 7> kPlatforms = {"32",  "64",    "x86",  "x64",
                                                               "arm", "arm32", "arm64"};

inline constexpr std::array<std::string_view, 5> kStages = {"ALPHA", "BETA", "RC", "RTM",
                                                            "RELEASE"};

// The entry of table that equals text, so that code names a constant by its
// text and still uses the one copy above; a text missing from the table does
// not compile.
template <size_t N>
consteval std::string_view Text(const std::array<std::string_view, N>& table,
                                std::string_view text) {
  for (std::string_view entry : table)
    if (entry == text) return entry;
  throw "text is not in the product data";
}

// Text of one table each, checked when compiled.
consteval std::string_view Os(std::string_view text) { return Text(kOperatingSystems, text); }
consteval std::string_view Distribution(std::string_view text) {
  return Text(kDistributions, text);
}
consteval std::string_view Package(std::string_view text) { return Text(kPackageTypes, text); }
consteval std::string_view Platform(std::string_view text) { return Text(kPlatforms, text); }

// An owned copy of a product data text, for the records that keep strings.
inline std::string S(std::string_view text) { return std::string(text); }

inline constexpr std::string_view kReleasedInJapanTag = "released_in_japan";

}  // namespace Skerry::ProductData
