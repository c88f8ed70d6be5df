// Interface list, interface table and machine identifier over made-up interfaces.
#include "skerry/sysinfo/machine_uuid.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/os/last_error.h"
#include "skerry/sysinfo/interface_list.h"
#include "tests/skerry/sysinfo/fake_interfaces.h"

namespace {

using sysinfo_test::FakeInterfaces;
using sysinfo_test::HardwareAddress;

// Fills the buffer with 'z' first so that bytes the call leaves unwritten show up in the returned
// text.
std::string Uuid() {
  char buffer[128];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(OsGetMachineUuid(buffer, sizeof buffer, 0, nullptr, nullptr), 0);
  return buffer;
}

// The identifier computed here from its definition, with libcrypto's MD5.
std::string ExpectedUuid(const HardwareAddress& address) {
  // The hashed message is eight bytes: the six address bytes followed by two zero bytes.
  uint8_t message[8] = {};
  std::memcpy(message, address.data(), 6);
  uint8_t d[16];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(message, sizeof message, d, &length, EVP_md5(), nullptr), 1);
  char text[64];
  // Digest bytes 0 and 1 are not used: the text is "0100" followed by bytes 2 to 15 in upper-case
  // hex, with dashes after 8, 13, 18 and 23 characters, 36 characters in all.
  std::snprintf(text, sizeof text,
                "0100%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[2], d[3],
                d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return text;
}

// Read as 48-bit values with the first byte lowest, as the address-list test shows, kA is
// 0x664433221100 and kB 0x554433221101, so kA is the larger value even though kB's first byte is
// larger.
const HardwareAddress kA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
const HardwareAddress kB = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(MachineUuid, ShapeAndDigestBytes) {
  FakeInterfaces fake;
  fake.AddLink("eth0", kA);
  std::string uuid = Uuid();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.substr(0, 4), "0100");
  for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-') << uuid;
  for (char c : uuid) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << uuid;
  EXPECT_EQ(uuid, ExpectedUuid(kA));
  EXPECT_EQ(Uuid(), uuid);  // the same interfaces always give the same identifier
}

TEST(MachineUuid, LargerAddressValueWinsComparingTheSixthByteFirst) {
  FakeInterfaces fake;
  fake.AddLink("eth0", kB);
  // kB comes first in the table, yet kA is picked because its value is larger.
  fake.AddLink("eth1", kA);
  EXPECT_EQ(Uuid(), ExpectedUuid(kA));
}

TEST(MachineUuid, VirtualAdapterPrefixesScoreBelowPhysicalAddresses) {
  // vmA's value 0xFFFFFF565000 is far above physical's 0x010000000002, so the physical address can
  // only win through a lower score for these first three bytes.
  const HardwareAddress vmA = {0x00, 0x50, 0x56, 0xFF, 0xFF, 0xFF};
  const HardwareAddress vmB = {0x00, 0x0C, 0x29, 0x00, 0x00, 0x01};
  const HardwareAddress physical = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  {
    FakeInterfaces fake;
    fake.AddLink("vm0", vmA);
    fake.AddLink("eth0", physical);
    fake.AddLink("vm1", vmB);
    EXPECT_EQ(Uuid(), ExpectedUuid(physical));
  }
  {
    // Only virtual adapters: the largest of them.
    FakeInterfaces fake;
    fake.AddLink("vm0", vmB);
    fake.AddLink("vm1", vmA);
    EXPECT_EQ(Uuid(), ExpectedUuid(vmA));
  }
}

TEST(MachineUuid, NoEthernetInterfaceGivesTheNilIdentifier) {
  {
    FakeInterfaces fake;
    // Every entry here is rejected: the loopback type, the InfiniBand type, an 8-byte address, and
    // an entry with no address at all.
    fake.AddIPv4("lo", "127.0.0.1", "255.0.0.0");
    fake.AddLink("lo", {0, 0, 0, 0, 0, 0}, 772 /* loopback */);
    fake.AddLink("ib0", kA, 32 /* InfiniBand */);
    fake.AddLink("odd", kA, 1, 8);  // not 6 bytes long
    fake.AddBare("bare");
    EXPECT_EQ(Uuid(), "00000000-0000-0000-0000-000000000000");
  }
  {
    // A fake created with an errno makes listing fail; the call still returns 0 and writes the nil
    // identifier.
    FakeInterfaces fake(EACCES);
    EXPECT_EQ(Uuid(), "00000000-0000-0000-0000-000000000000");
  }
  {
    FakeInterfaces fake;  // empty list
    EXPECT_EQ(Uuid(), "00000000-0000-0000-0000-000000000000");
  }
}

TEST(MachineUuid, BroadcastLikeAddressesAreSkipped) {
  FakeInterfaces fake;
  fake.AddLink("a", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  fake.AddLink("b", {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
  // Unlike the no-interface case, the result is the digest of an all-zero address rather than the
  // nil text.
  EXPECT_EQ(Uuid(), ExpectedUuid({0, 0, 0, 0, 0, 0}));  // the value 0
  char buffer[64];
  EXPECT_EQ(OsMachineUuidFromInterfaces(buffer, sizeof buffer, 0, nullptr, nullptr), 0);
}

TEST(MachineUuid, WantedIdentifierIsFoundAmongTheCandidates) {
  FakeInterfaces fake;
  fake.AddLink("eth0", kB);
  fake.AddLink("eth1", kA);
  // A wanted identifier that matches a candidate's digest selects that candidate even though kA
  // has the larger value; an unknown one falls back to the usual pick.
  std::string wanted = ExpectedUuid(kB);
  char buffer[64];
  EXPECT_EQ(OsGetMachineUuid(buffer, sizeof buffer, 0, wanted.c_str(), nullptr), 0);
  EXPECT_EQ(buffer, wanted);
  EXPECT_EQ(OsGetMachineUuid(buffer, sizeof buffer, 0, "no such identifier", nullptr), 0);
  EXPECT_EQ(buffer, ExpectedUuid(kA));
}

TEST(MachineUuid, AddressListGetsEveryEntryInTableOrder) {
  FakeInterfaces fake;
  fake.AddLink("vm0", {0x00, 0x50, 0x56, 1, 2, 3});
  fake.AddLink("eth0", kA);
  // Every entry goes into the list, including the one with a lower score; 00 50 56 01 02 03
  // becomes 0x030201565000.
  CArrayNoThrow<uint64_t> addresses;
  char buffer[64];
  EXPECT_EQ(OsGetMachineUuid(buffer, sizeof buffer, 0, nullptr, &addresses), 0);
  ASSERT_EQ(addresses.Count(), 2);
  EXPECT_EQ(addresses[0], 0x030201565000ull);
  EXPECT_EQ(addresses[1], 0x664433221100ull);
}

TEST(MachineUuid, SmallBufferGetsTheIdentifierCut) {
  FakeInterfaces fake;
  fake.AddLink("eth0", kA);
  char buffer[10];
  EXPECT_EQ(OsGetMachineUuid(buffer, sizeof buffer, 0, nullptr, nullptr), 0);
  // A 10-byte buffer receives the first 9 characters and a terminator.
  EXPECT_EQ(std::string(buffer), ExpectedUuid(kA).substr(0, 9));
  char nil[5];
  FakeInterfaces none;
  EXPECT_EQ(OsGetMachineUuid(nil, sizeof nil, 0, nullptr, nullptr), 0);
  // The expected "0000" is the start of the nil identifier, not "0100", so the empty fake `none`
  // is the one seen here.
  EXPECT_STREQ(nil, "0000");
}

TEST(InterfaceList, DuplicateHardwareEntriesAreListedOnce) {
  FakeInterfaces fake;
  fake.AddLink("eth0", kA);
  fake.AddIPv4("eth0", "192.0.2.7");
  fake.AddLink("eth0", kA);           // same name, same address: dropped
  fake.AddLink("eth0.5", kA);         // same address, other name: kept
  fake.AddIPv6("eth0", "2001:db8::7");
  fake.AddIPv4("eth1", "192.0.2.8", "");  // no netmask
  fake.AddLink("a-very-long-interface-name", kB);
  // Kinds in the list: 1 for hardware, 2 for IPv4, 4 for IPv6. Entries stay in insertion order,
  // and the long name is cut to 15 characters.
  InterfaceNode* head = OsBuildInterfaceList();
  ASSERT_NE(head, nullptr);
  std::vector<std::string> seen;
  for (InterfaceNode* node = head; node != nullptr; node = node->next) {
    seen.push_back(std::string(node->name) + "/" + std::to_string(node->kind));
    if (node->kind == kInterfaceIPv4 && std::string(node->name) == "eth0") {
      EXPECT_EQ(node->data.ipv4.address[0], 192);
      EXPECT_EQ(node->data.ipv4.netmask[0], 255);
      EXPECT_EQ(node->data.ipv4.netmask[3], 0);
    }
    if (node->kind == kInterfaceIPv4 && std::string(node->name) == "eth1") {
      // An empty netmask string leaves an all-zero mask.
      EXPECT_EQ(node->data.ipv4.netmask[0], 0);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"eth0/1", "eth0/2", "eth0.5/1", "eth0/4", "eth1/2",
                                            "a-very-long-int/1"}));
  OsFreeInterfaceList(head);
}

TEST(InterfaceTable, TooSmallTableReportsTheNeededSizeAndARetryFits) {
  FakeInterfaces fake;
  for (int i = 0; i < 6; ++i) {
    fake.AddLink("eth" + std::to_string(i), {2, 0, 0, 0, 0, static_cast<uint8_t>(i)});
  }
  // Room for only four 24-byte entries, while six links are present.
  uint8_t table[4 * 24];
  uint64_t size = sizeof table;
  OsSetPortableError(0);
  // The call fails with portable error 8 and writes the needed size, 6 × 24 = 144 bytes, back
  // through `size`, so a retry with a buffer of that size succeeds.
  EXPECT_EQ(OsGetInterfaceTable(table, &size), -1);
  EXPECT_EQ(OsGetLastError(), 8u);
  EXPECT_EQ(size, 6u * 24);
  std::vector<uint8_t> bigger(size, 0xAB);
  EXPECT_EQ(OsGetInterfaceTable(bigger.data(), &size), 0);
  InterfaceTableEntry last;
  std::memcpy(&last, bigger.data() + 5 * 24, sizeof last);
  EXPECT_EQ(last.address[5], 5);
  // The address field is wider than six bytes, and the bytes after a 6-byte address are zeroed.
  EXPECT_EQ(last.address[6], 0);
  EXPECT_EQ(last.addressLength, 6u);
  EXPECT_EQ(last.kind, 1u);
  EXPECT_EQ(last.priority, 0);
  EXPECT_EQ(last.reserved[0], 0xAB);  // not written

  // More than four interfaces still give an identifier: the first fill is retried.
  EXPECT_EQ(Uuid(), ExpectedUuid({2, 0, 0, 0, 0, 5}));

  // A null size pointer gives -1 and portable error 10.
  EXPECT_EQ(OsGetInterfaceTable(table, nullptr), -1);
  EXPECT_EQ(OsGetLastError(), 10u);
}

TEST(InterfaceTable, StaleBufferTooSmallCodeCausesNoRetry) {
  // Listing fails with EIO while the last error still holds 8, the too-small code; the expected
  // single read shows that the stale code does not cause a retry.
  FakeInterfaces fake(EIO);
  OsSetPortableError(8);
  char buffer[64] = "untouched";
  EXPECT_EQ(OsMachineUuidFromInterfaces(buffer, sizeof buffer, 0, nullptr, nullptr), -1);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(fake.reads(), 1);
}

TEST(InterfaceTable, ListErrorsKeepTheSize) {
  FakeInterfaces fake(EACCES);
  uint8_t table[24];
  uint64_t size = sizeof table;
  EXPECT_EQ(OsGetInterfaceTable(table, &size), -1);
  // A listing failure leaves `size` unchanged, and the errno value 13 becomes the last error.
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(OsGetLastError(), 13u);
}

}  // namespace
