// Linux distribution name and version from os-release or the older release files.
#include "skerry/sysinfo/distribution.h"

#include <cctype>
#include <utility>

#include "skerry/sysinfo/sysinfo_root.h"
#include "skerry/sysinfo/sysinfo_text.h"

namespace Skerry {
namespace {

// Tried in this order by DetectDistribution, and the first path for which ReadLines reports
// success ends the search, so a system carrying several of these files is named after the earliest
// one listed.
constexpr const char* kReleaseFiles[] = {
    "/etc/clearos-release", "/etc/sles-release",   "/etc/arch-release",
    "/etc/slackware-version", "/etc/oracle-release", "/etc/centos-release",
    "/etc/debian_version",  "/etc/fedora-release", "/etc/redhat-release",
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Runs the handler on each line of the file found under the root prefix, all writing into the same
// info, and returns what ForEachFileLine reports.
bool ReadLines(const char* path, DistributionInfo& info,
               void (*handler)(const std::string&, DistributionInfo&)) {
  return ForEachFileLine(SysInfoPath(path),
                         [&](const std::string& line) { handler(line, info); });
}

}  // namespace

void DistributionInfo::ApplyCentosStream() {
  if (name == "centos" && Lower(namePretty).find("stream") != std::string::npos) {
    name = "centos-stream";
  }
}

std::string NormalizeDistributionId(const std::string& name) {
  if (name.find("Red Hat Enterprise Linux") != std::string::npos) return "rhel";
  return Lower(name);
}

// The prefixes are tried in turn and only the first one giving a non-empty value is used for a
// line.
void OnOsReleaseLine(const std::string& line, DistributionInfo& info) {
  // An empty value leaves the field alone, so the last non-empty one wins.
  if (std::string value = ValueAfterPrefix(line, "NAME="); !value.empty()) {
    info.namePretty = value;
  } else if (std::string id = ValueAfterPrefix(line, "ID="); !id.empty()) {
    info.name = id;
  } else if (std::string version = ValueAfterPrefix(line, "VERSION_ID="); !version.empty()) {
    // ParseNumbers reads the text before it is moved into versionPretty, so this order must stay.
    info.version = ParseNumbers(version.c_str());
    info.versionPretty = std::move(version);
  }
}

// Every line is handled, so a later matching line overwrites earlier values. For "CentOS Linux
// release 7.9.2009 (Core)", "release" is at 13, the display name is the 12 characters before the
// space, "CentOS Linux", the identifier "centos linux" and the version "7.9.2009". The at >= 2
// test leaves at least one character before the space.
void OnReleaseFileLine(const std::string& line, DistributionInfo& info) {
  size_t at = line.find("release");
  if (at != std::string::npos && at >= 2) {
    info.namePretty = StripQuotes(std::string_view(line).substr(0, at - 1));
    info.name = NormalizeDistributionId(info.namePretty);
  }
  std::string version = ExtractSpan(line, "0123456789", ".0123456789");
  if (!version.empty()) {
    info.versionPretty = version;
    info.version = ParseNumbers(version.c_str());
  }
}

DistributionInfo DetectDistribution() {
  DistributionInfo info;
  if (ReadLines("/etc/os-release", info, OnOsReleaseLine)) {
    info.ApplyCentosStream();
    // VERSION_ID "12" gives one number while a debian_version of "12.5" gives two, so the finer
    // one replaces it. A separate DistributionInfo keeps the os-release name fields untouched.
    if (info.name == "debian") {
      DistributionInfo debian;
      if (ReadLines("/etc/debian_version", debian, OnReleaseFileLine) &&
          debian.version.size() > info.version.size()) {
        info.versionPretty = debian.versionPretty;
        info.version = debian.version;
      }
    }
    return info;
  }
  for (const char* path : kReleaseFiles) {
    if (ReadLines(path, info, OnReleaseFileLine)) return info;
  }
  // With no readable source, only the display name is set and the identifier stays empty.
  info.namePretty = "linux";
  return info;
}

}  // namespace Skerry
