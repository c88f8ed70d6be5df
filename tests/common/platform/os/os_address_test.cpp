// Name resolution, address lists and address text of the OS socket layer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_socket.h"

namespace {

// The portable code that an errno value reads as.
uint32_t CodeOf(int err) {
  // Records the errno and reads it back, so tests compare against whatever portable code the
  // translation gives instead of a literal.
  OsSetLastError(kOsErrorKindErrno, err);
  return OsGetLastError();
}

// Lets a unique_ptr free a whole list through OsAddressListFree on scope exit, also when an ASSERT
// returns early.
struct ListDeleter {
  void operator()(OsAddress* list) const { OsAddressListFree(list); }
};
using AddressList = std::unique_ptr<OsAddress, ListDeleter>;

// Builds an entry by hand: the sockaddr is written into the entry's address storage with the port
// in network order, and length, family and type are set so the address functions can read it
// without any lookup.
OsAddress MakeIPv4(const char* text, uint16_t port) {
  OsAddress entry{};
  auto* in = reinterpret_cast<sockaddr_in*>(&entry.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  // inet_pton returns 1 only for valid text, so a mistyped literal in a test shows up here.
  EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
  entry.length = sizeof(sockaddr_in);
  entry.family = AF_INET;
  entry.socketType = SOCK_STREAM;
  return entry;
}

OsAddress MakeIPv6(const char* text, uint16_t port) {
  OsAddress entry{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&entry.address);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
  entry.length = sizeof(sockaddr_in6);
  entry.family = AF_INET6;
  entry.socketType = SOCK_STREAM;
  return entry;
}

OsAddress MakeLocal(const char* path, uint32_t length) {
  OsAddress entry{};
  auto* un = reinterpret_cast<sockaddr_un*>(&entry.address);
  un->sun_family = AF_UNIX;
  // Fills sun_path without a terminator when the path is that long.
  std::memcpy(un->sun_path, path, std::min(std::strlen(path), sizeof un->sun_path));
  // The length comes from the caller so that a test can make a local address shorter than
  // sockaddr_un.
  entry.length = length;
  entry.family = AF_UNIX;
  entry.socketType = SOCK_STREAM;
  return entry;
}

TEST(OsResolveAddress, LocalhostWithIPv4AndStreamGivesOnlyIPv4StreamEntriesOnThePort) {
  // Asking for IPv4 and stream restricts every returned entry; localhost must give at least one
  // entry, and each must start with 127.
  AddressList list(OsResolveAddress("localhost", 80, kOsResolveIPv4 | kOsResolveStream));
  ASSERT_NE(list, nullptr) << "last error " << OsGetLastError();
  int count = 0;
  for (const OsAddress* e = list.get(); e != nullptr; e = OsAddressNext(e)) {
    ++count;
    EXPECT_EQ(OsAddressFamily(e), kOsFamilyIPv4);
    EXPECT_EQ(e->socketType, SOCK_STREAM);
    uint16_t port = 0;
    const uint8_t* bytes = OsAddressIPv4(e, &port);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(bytes[0], 127);
  }
  EXPECT_GE(count, 1);
}

TEST(OsResolveAddress, NumericOnlyFlagRefusesAHostName) {
  // The error is reset first so that the check reads the code this failed call set.
  OsSetPortableError(0);
  EXPECT_EQ(OsResolveAddress("localhost", 80, kOsResolveNumericHost), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrOther);  // a resolver status

  AddressList numeric(OsResolveAddress("127.0.0.1", 80, kOsResolveNumericHost));
  ASSERT_NE(numeric, nullptr);
  EXPECT_EQ(OsAddressFamily(numeric.get()), kOsFamilyIPv4);
}

TEST(OsResolveAddress, FlagsChooseFamilyTypeAndWildcard) {
  struct Case {
    const char* host;
    int32_t port;
    uint32_t flags;
    bool found;
    int32_t family;      // of every entry when found
    int32_t socketType;  // of every entry when found, 0: any
    const char* text;    // of the first entry when found
  };
  // Each case checks that every entry has the expected family and, unless the type is 0, the
  // expected socket type, and that the first entry's text and port match.
  const Case cases[] = {
      // IPv6 wins when both families are asked for, so an IPv4 text fails.
      {"127.0.0.1", 1, kOsResolveIPv4 | kOsResolveIPv6 | kOsResolveNumericHost, false, 0, 0, ""},
      {"::1", 443, kOsResolveIPv4 | kOsResolveIPv6 | kOsResolveNumericHost, true, kOsFamilyIPv6, 0,
       "::1"},
      // Stream wins over datagram.
      {"127.0.0.1", 53, kOsResolveNumericHost | kOsResolveStream | kOsResolveDatagram, true,
       kOsFamilyIPv4, SOCK_STREAM, "127.0.0.1"},
      {"127.0.0.1", 53, kOsResolveNumericHost | kOsResolveDatagram, true, kOsFamilyIPv4,
       SOCK_DGRAM, "127.0.0.1"},
      // No host with the passive flag: the wildcard address to listen on.
      {nullptr, 8080, kOsResolveIPv4 | kOsResolvePassive | kOsResolveStream, true, kOsFamilyIPv4,
       SOCK_STREAM, "0.0.0.0"},
      // Passive and numeric together.
      {"127.0.0.2", 1, kOsResolvePassive | kOsResolveNumericHost | kOsResolveIPv4, true,
       kOsFamilyIPv4, 0, "127.0.0.2"},
      // Without flags every socket type comes back.
      {"127.0.0.1", 0, 0, true, kOsFamilyIPv4, 0, "127.0.0.1"},
      {"not a host name", 80, kOsResolveNumericHost, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the host and flags, since the loop would otherwise hide
    // which case failed.
    SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + " flags " + std::to_string(c.flags));
    AddressList list(OsResolveAddress(c.host, c.port, c.flags));
    if (!c.found) {
      EXPECT_EQ(list, nullptr);
      // A failed resolution must leave a nonzero last error.
      EXPECT_NE(OsGetLastError(), kOsErrNone);
      continue;
    }
    ASSERT_NE(list, nullptr);
    for (const OsAddress* e = list.get(); e != nullptr; e = OsAddressNext(e)) {
      EXPECT_EQ(OsAddressFamily(e), c.family);
      if (c.socketType != 0) {
        EXPECT_EQ(e->socketType, c.socketType);
      }
    }
    char text[64];
    uint16_t port = 0;
    ASSERT_NE(OsAddressToText(list.get(), text, sizeof text, &port), nullptr);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(port, c.port);
  }
}

// With flags 0 the list for one address holds both stream and datagram entries.
TEST(OsResolveAddress, NoFlagsGivesEverySocketType) {
  AddressList list(OsResolveAddress("127.0.0.1", 80, 0));
  ASSERT_NE(list, nullptr);
  bool stream = false, datagram = false;
  for (const OsAddress* e = list.get(); e != nullptr; e = OsAddressNext(e)) {
    stream |= e->socketType == SOCK_STREAM;
    datagram |= e->socketType == SOCK_DGRAM;
  }
  EXPECT_TRUE(stream);
  EXPECT_TRUE(datagram);
}

TEST(OsAddressList, CloneIsADeepCopyThatOutlivesTheOriginal) {
  // Null input is accepted: clone returns null, free does nothing and Next gives null.
  EXPECT_EQ(OsAddressListClone(nullptr), nullptr);
  OsAddressListFree(nullptr);
  EXPECT_EQ(OsAddressNext(nullptr), nullptr);

  OsAddress* original = OsResolveAddress("127.0.0.1", 8443, 0);
  ASSERT_NE(original, nullptr);
  // Flags 0 yields several entries, which this test needs so that the links between entries are
  // copied as well.
  ASSERT_NE(OsAddressNext(original), nullptr) << "want a list of several entries";
  AddressList copy(OsAddressListClone(original));
  ASSERT_NE(copy, nullptr);

  const OsAddress* a = original;
  const OsAddress* b = copy.get();
  int count = 0;
  // The lists are walked in step: each copied entry must be a distinct object with equal fields
  // and equal address bytes, and both lists must end together.
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next, ++count) {
    EXPECT_NE(a, b);
    EXPECT_EQ(a->length, b->length);
    EXPECT_EQ(a->family, b->family);
    EXPECT_EQ(a->socketType, b->socketType);
    EXPECT_EQ(a->protocol, b->protocol);
    EXPECT_EQ(std::memcmp(&a->address, &b->address, a->length), 0);
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // The original is freed before the copy is read, so any entry the copy still shared with it
  // would be read after being freed.
  OsAddressListFree(original);

  // The copy stands alone (ASan would catch a shared entry).
  for (const OsAddress* e = copy.get(); e != nullptr; e = OsAddressNext(e), --count) {
    uint16_t port = 0;
    EXPECT_NE(OsAddressIPv4(e, &port), nullptr);
    EXPECT_EQ(port, 8443);
  }
  EXPECT_EQ(count, 0);
}

TEST(OsAddressFamily, NamesTheKnownFamilies) {
  OsAddress v4 = MakeIPv4("192.0.2.1", 1);
  OsAddress v6 = MakeIPv6("2001:db8::1", 1);
  OsAddress local = MakeLocal("/tmp/x", sizeof(sockaddr_un));
  OsAddress other{};
  // A family other than IPv4, IPv6 and local gives -1, as a null entry does.
  other.family = AF_PACKET;
  EXPECT_EQ(OsAddressFamily(&v4), kOsFamilyIPv4);
  EXPECT_EQ(OsAddressFamily(&v6), kOsFamilyIPv6);
  EXPECT_EQ(OsAddressFamily(&local), kOsFamilyLocal);
  EXPECT_EQ(OsAddressFamily(&other), -1);
  EXPECT_EQ(OsAddressFamily(nullptr), -1);
}

TEST(OsAddressBytes, GiveAddressAndPortOrRefuseOtherFamilies) {
  // Port 65535 checks that the top of the 16-bit range survives the network-order conversion.
  OsAddress v4 = MakeIPv4("192.0.2.9", 65535);
  OsAddress v6 = MakeIPv6("2001:db8::9", 1);
  uint16_t port = 0;
  const uint8_t* bytes = OsAddressIPv4(&v4, &port);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(port, 65535);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 9);
  // The port pointer may be null when only the address bytes are wanted.
  EXPECT_NE(OsAddressIPv4(&v4, nullptr), nullptr);

  bytes = OsAddressIPv6(&v6, &port);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[15], 9);

  // The error is reset before each refusal: the wrong family or a null entry gives a null result
  // and kOsErrInvalid.
  OsSetPortableError(0);
  EXPECT_EQ(OsAddressIPv4(&v6, &port), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  OsSetPortableError(0);
  EXPECT_EQ(OsAddressIPv6(&v4, &port), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  OsSetPortableError(0);
  EXPECT_EQ(OsAddressIPv4(nullptr, &port), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
}

TEST(OsAddressToText, ShowsIPv4IPv6AndLocalPaths) {
  struct Case {
    OsAddress entry;
    const char* text;
    uint16_t port;  // expected out port; 7 (untouched) for local paths
  };
  // The IPv6 cases show a zero run compressed, the first one when two runs are equally long, and
  // the IPv4-mapped form kept.
  const Case cases[] = {
      {MakeIPv6("::1", 443), "::1", 443},
      {MakeIPv6("2001:db8:0:0:1:0:0:1", 80), "2001:db8::1:0:0:1", 80},
      {MakeIPv6("::ffff:192.0.2.1", 80), "::ffff:192.0.2.1", 80},
      {MakeIPv4("192.0.2.200", 8080), "192.0.2.200", 8080},
      {MakeLocal("/run/skerry.sock", sizeof(sockaddr_un)), "/run/skerry.sock", 7},
  };
  for (const Case& c : cases) {
    char text[128] = "junk";
    // The port starts at 7 so that the local case shows no port is written for a path.
    uint16_t port = 7;
    EXPECT_EQ(OsAddressToText(&c.entry, text, sizeof text, &port), text);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(port, c.port);
  }
}

TEST(OsAddressToText, RefusesOtherFamiliesAndShortLocalAddressesWithCode71) {
  // The length ends seven bytes into sun_path, short of the path; like the packet address and the
  // null entry it is refused with 71, and the buffer is left as an empty string.
  OsAddress shortLocal = MakeLocal("/run/x", offsetof(sockaddr_un, sun_path) + 7);
  OsAddress packet{};
  packet.family = AF_PACKET;
  packet.length = 20;
  const OsAddress* entries[] = {&shortLocal, &packet, nullptr};
  for (const OsAddress* e : entries) {
    char text[64] = "junk";
    OsSetPortableError(0);
    EXPECT_EQ(OsAddressToText(e, text, sizeof text, nullptr), nullptr);
    EXPECT_EQ(OsGetLastError(), 71u);
    EXPECT_STREQ(text, "");
  }
}

TEST(OsAddressToText, FamilyMismatchAndSmallBufferFailWithAnEmptyBuffer) {
  OsAddress v4 = MakeIPv4("192.0.2.1", 1);
  OsAddress v6 = MakeIPv6("2001:db8::1234:5678", 1);
  char text[64] = "junk";

  // Calling the function for the other family fails with kOsErrInvalid and empties the buffer.
  EXPECT_EQ(OsAddressIPv6ToText(&v4, text, sizeof text, nullptr), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  EXPECT_STREQ(text, "");

  std::strcpy(text, "junk");
  EXPECT_EQ(OsAddressIPv4ToText(&v6, text, sizeof text, nullptr), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  EXPECT_STREQ(text, "");

  std::strcpy(text, "junk");
  // Eight bytes cannot hold this IPv6 text, so the call fails with the code ENOSPC reads as and
  // still empties the buffer.
  EXPECT_EQ(OsAddressIPv6ToText(&v6, text, 8, nullptr), nullptr);
  EXPECT_EQ(OsGetLastError(), CodeOf(ENOSPC));
  EXPECT_STREQ(text, "");

  // A size of 0 writes nothing.
  std::strcpy(text, "junk");
  EXPECT_EQ(OsAddressIPv4ToText(&v4, text, 0, nullptr), nullptr);
  EXPECT_STREQ(text, "junk");

  OsSetPortableError(0);
  // A null buffer is refused with kOsErrInvalid.
  EXPECT_EQ(OsAddressToText(&v4, nullptr, 16, nullptr), nullptr);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);

  // After all the failures above, a correct call still succeeds and returns the buffer it was
  // given.
  EXPECT_EQ(OsAddressIPv4ToText(&v4, text, sizeof text, nullptr), text);
  EXPECT_STREQ(text, "192.0.2.1");
}

TEST(OsAddressToText, LongLocalPathIsCutToTheBuffer) {
  std::string path(sizeof(sockaddr_un::sun_path), 'p');  // fills sun_path, no terminator
  // The text still equals the path, so reading stops at the end of sun_path and does not look for
  // a terminator.
  OsAddress local = MakeLocal(path.c_str(), sizeof(sockaddr_un));
  char big[200];
  ASSERT_EQ(OsAddressToText(&local, big, sizeof big, nullptr), big);
  EXPECT_EQ(std::string(big), path);
  char small[5];
  // A five-byte buffer gets four path bytes and the terminator: the path is cut, not refused.
  ASSERT_EQ(OsAddressToText(&local, small, sizeof small, nullptr), small);
  EXPECT_STREQ(small, "pppp");
}

}  // namespace
