// Fixed texts of product metadata: platforms, distributions, package types, architectures, stages.
#pragma once

#include <array>
#include <string_view>

namespace Skerry::ProductData {

inline constexpr std::array<std::string_view, 5> kPlatforms = {"windows", "mac", "android", "unix",
                                                               "linux"};

inline constexpr std::array<std::string_view, 13> kDistributions = {
    "CENTOS", "DEBIAN",      "FEDORA",       "MANDRIVA",   "REDHAT", "SUSE",      "UBUNTU",
    "OTHER_LINUX", "AMAZON_LINUX", "ORACLE_LINUX", "TUMBLEWEED", "MINT", "ALMA_LINUX"};

inline constexpr std::array<std::string_view, 16> kPackageTypes = {
    "msi", "full.msi", "deb", "rpm", "sh",   "rpm.bin", "deb.bin", "tgz.bin",
    "pkg", "dmg",      "kup", "upcu", "apk", "war",     "iso",     "zip"};

inline constexpr std::array<std::string_view, 7> kArchitectures = {"32",  "64",    "x86",  "x64",
                                                                   "arm", "arm32", "arm64"};

inline constexpr std::array<std::string_view, 5> kStages = {"ALPHA", "BETA", "RC", "RTM",
                                                            "RELEASE"};

inline constexpr std::string_view kReleasedInJapanTag = "released_in_japan";

}  // namespace Skerry::ProductData
