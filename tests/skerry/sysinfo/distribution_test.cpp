// Distribution detection on fixture trees and the hypervisor classification.
#include "skerry/sysinfo/distribution.h"

#include <gtest/gtest.h>

#include "skerry/sysinfo/hypervisor.h"
#include "tests/skerry/sysinfo/fixture_root.h"

namespace Skerry {
namespace {

using sysinfo_test::FixtureRoot;
using Numbers = std::vector<int64_t>;

TEST(DetectDistribution, OsReleaseWithQuotedValues) {
  FixtureRoot root;
  // Quotes are stripped. NAME goes to namePretty, ID to name and VERSION_ID to versionPretty. The
  // version numbers come from splitting at dots: "22.04" gives {22, 4}, with the leading zero
  // dropped.
  root.Write("/etc/os-release",
             "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
             "ID=ubuntu\nID_LIKE=debian\n");
  DistributionInfo info = DetectDistribution();
  EXPECT_EQ(info.namePretty, "Ubuntu");
  EXPECT_EQ(info.name, "ubuntu");
  EXPECT_EQ(info.versionPretty, "22.04");
  EXPECT_EQ(info.version, (Numbers{22, 4}));
}

TEST(DetectDistribution, LastNonEmptyValueWinsAndCommentsGo) {
  FixtureRoot root;
  // The empty third NAME does not replace "Second", and the " # ..." comment after a closing quote
  // is dropped. The final line without a line feed, though it contains "ID=y", leaves name at "x".
  root.Write("/etc/os-release",
             "NAME='First'\nNAME='Second' # old name\nNAME=\nID=x\nVERSION_ID=\"1.2\" # c\n"
             "unterminated=ID=y");
  DistributionInfo info = DetectDistribution();
  EXPECT_EQ(info.namePretty, "Second");
  EXPECT_EQ(info.name, "x");
  EXPECT_EQ(info.versionPretty, "1.2");
}

TEST(DetectDistribution, OsReleaseLastLineWithoutLineFeedIsNotRead) {
  FixtureRoot root;
  // The final ID line has no line feed and is not read, so name stays empty while the earlier NAME
  // line still counts.
  root.Write("/etc/os-release", "NAME=\"Alpine Linux\"\nID=alpine");
  DistributionInfo info = DetectDistribution();
  EXPECT_EQ(info.namePretty, "Alpine Linux");
  EXPECT_EQ(info.name, "");
}

TEST(DetectDistribution, DebianVersionFileRefinesTheVersion) {
  {
    FixtureRoot root;
    root.Write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    // With the ID "debian", a numeric /etc/debian_version replaces the os-release version, here
    // "12" with "12.5".
    root.Write("/etc/debian_version", "12.5\n");
    DistributionInfo info = DetectDistribution();
    EXPECT_EQ(info.name, "debian");
    EXPECT_EQ(info.namePretty, "Debian GNU/Linux");
    EXPECT_EQ(info.versionPretty, "12.5");
    EXPECT_EQ(info.version, (Numbers{12, 5}));
  }
  {
    FixtureRoot root;
    root.Write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    // A version file with no number in it leaves the os-release version in place.
    root.Write("/etc/debian_version", "trixie/sid\n");
    DistributionInfo info = DetectDistribution();
    EXPECT_EQ(info.versionPretty, "12");
    EXPECT_EQ(info.version, (Numbers{12}));
  }
  {
    // Only Debian looks at the file.
    FixtureRoot root;
    // Under another ID the same file is ignored.
    root.Write("/etc/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22\"\nID=ubuntu\n");
    root.Write("/etc/debian_version", "12.5\n");
    EXPECT_EQ(DetectDistribution().versionPretty, "22");
  }
}

TEST(DetectDistribution, CentosStream) {
  struct Case {
    const char* name;
    const char* id;
    const char* expected;
  } cases[] = {
      {"CentOS Stream", "centos", "centos-stream"},
      {"CENTOS STREAM", "centos", "centos-stream"},
      {"CentOS Linux", "centos", "centos"},
      {"Foo Stream", "foo", "foo"},
  };
  for (const Case& c : cases) {
    FixtureRoot root;
    root.Write("/etc/os-release",
               std::string("NAME=\"") + c.name + "\"\nID=\"" + c.id + "\"\n");
    EXPECT_EQ(DetectDistribution().name, c.expected) << c.name;
  }
}

TEST(DetectDistribution, RedHatReleaseFileWithoutOsRelease) {
  FixtureRoot root;
  // With no os-release, the first line of a release file is used. The text before " release "
  // becomes namePretty and the number after it the version. For this file, name is the fixed
  // "rhel" rather than the lowercased pretty name.
  root.Write("/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n");
  DistributionInfo info = DetectDistribution();
  EXPECT_EQ(info.namePretty, "Red Hat Enterprise Linux Server");
  EXPECT_EQ(info.name, "rhel");
  EXPECT_EQ(info.versionPretty, "7.9");
  EXPECT_EQ(info.version, (Numbers{7, 9}));
}

TEST(DetectDistribution, ReleaseFilesAreTriedInTableOrder) {
  FixtureRoot root;
  // Both release files exist, and the centos one is read, so it comes first in the table. Its name
  // is the lowercased pretty name, and "7.9.2009" splits into three numbers.
  root.Write("/etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n");
  root.Write("/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n");
  DistributionInfo info = DetectDistribution();
  EXPECT_EQ(info.name, "centos linux");
  EXPECT_EQ(info.versionPretty, "7.9.2009");
  EXPECT_EQ(info.version, (Numbers{7, 9, 2009}));
}

TEST(DetectDistribution, NothingFoundGivesLinux) {
  FixtureRoot root;
  // With no os-release and no release file, namePretty falls back to "linux" and everything else
  // stays empty.
  DistributionInfo info = DetectDistribution();
  EXPECT_EQ(info.namePretty, "linux");
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.versionPretty, "");
  EXPECT_TRUE(info.version.empty());
}

TEST(OnReleaseFileLine, Cases) {
  struct Case {
    const char* line;
    const char* namePretty;
    const char* name;
    const char* version;
  } cases[] = {
      {"Fedora release 38 (Thirty Eight)", "Fedora", "fedora", "38"},
      {"14.2.1", "", "", "14.2.1"},             // digits only: the version alone
      {"release 5", "", "", "5"},               // "release" at the start: no name
      {" release 5", "", "", "5"},              // at position 1: no name either
      {"X release 5", "X", "x", "5"},           // position 2: the one character before the space
      {"\"Quoted\" release 1", "Quoted", "quoted", "1"},
      {"no version here", "", "", ""},
  };
  for (const Case& c : cases) {
    DistributionInfo info;
    OnReleaseFileLine(c.line, info);
    EXPECT_EQ(info.namePretty, c.namePretty) << c.line;
    EXPECT_EQ(info.name, c.name) << c.line;
    EXPECT_EQ(info.versionPretty, c.version) << c.line;
  }
}

// Entries not given keep the default-constructed DmiTexts value.
DmiTexts Texts(std::initializer_list<std::pair<DmiText, const char*>> set) {
  DmiTexts texts;
  for (const auto& [index, text] : set) texts[index] = text;
  return texts;
}

TEST(DetectHypervisor, Cases) {
  struct Case {
    DmiTexts texts;
    const char* name;
    int64_t kind;
  } cases[] = {
      {Texts({}), "", 0},
      {Texts({{kDmiBiosVersion, "VirtualBox"}}), "virtualbox", 1},
      {Texts({{kDmiBaseboardManufacturer, "Oracle VirtualBox"}}), "virtualbox", 1},
      {Texts({{kDmiSystemProductName, "VMware Virtual Platform"}}), "vmware", 2},
      {Texts({{kDmiSystemManufacturer, "VMware, Inc."}}), "vmware", 2},
      {Texts({{kDmiSystemProductName, "vmware virtual platform"}}), "", 0},  // case matters
      {Texts({{kDmiSystemManufacturer, "Microsoft Corporation"}}), "hyperv", 6},
      {Texts({{kDmiMemoryManufacturer, "Microsoft"}}), "hyperv", 6},
      {Texts({{kDmiSystemProductName, "KVM"}, {kDmiBiosVendor, "Xen"}}), "qemu-kvm", 3},
      {Texts({{kDmiProcessorManufacturer, "QEMU"}}), "qemu-kvm", 3},
      {Texts({{kDmiSystemProductName, "HVM domU"}, {kDmiBiosVersion, "4.11.amazon"}}), "aws-xen", 7},
      {Texts({{kDmiBiosVendor, "Xen"}}), "xen", 4},
      {Texts({{kDmiBiosVendor, "Amazon EC2"}}), "aws-nitro", 8},
      {Texts({{kDmiSystemManufacturer, "Amazon EC2"}}), "aws-nitro", 8},
      {Texts({{kDmiSystemProductName, "<BAD INDEX>"}, {kDmiSystemManufacturer, "Not Specified"}}), "", 0},
  };
  for (const Case& c : cases) {
    HypervisorInfo info = DetectHypervisor(c.texts);
    // The failure message shows the product name and BIOS vendor, the two texts most cases set.
    EXPECT_EQ(info.name, c.name) << c.texts[kDmiSystemProductName] << "|" << c.texts[kDmiBiosVendor];
    EXPECT_EQ(info.kind, c.kind);
  }
}

}  // namespace
}  // namespace Skerry
