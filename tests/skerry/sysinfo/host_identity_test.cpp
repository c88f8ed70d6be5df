// Host-information text, its read-back and the choice of the fully qualified name.
#include "skerry/sysinfo/host_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <string>

#include "skerry/sysinfo/sysinfo_json.h"
#include "tests/skerry/sysinfo/fake_interfaces.h"
#include "tests/skerry/sysinfo/isolated_host.h"

namespace Skerry {
namespace {

using sysinfo_test::FakeInterfaces;
using sysinfo_test::RunIsolated;

// A parse failure is recorded as a test failure, but the undefined value is still returned, so the
// calling case fails on its own expectation too.
CJsonValue Parse(const std::string& text) {
  CJsonValue value = CJsonValue::Parse(text.c_str());
  EXPECT_FALSE(value.IsUndefined()) << text;
  return value;
}

// Each case is labelled with the rule it exercises, in priority order. In rule 1,
// "localhost.localdomain" and the dotless "web" are passed over for "canon.example". Rules 5 and 6
// skip only empty names, so "localhost" and "r" are accepted there. In rule 3, "localhost6.x" is
// also passed over.
TEST(ChooseFqdn, OneCasePerRule) {
  struct Case {
    const char* rule;
    const char* hostInfo;
    const char* expected;
  } cases[] = {
      {"1: first usable canonical name beats a usable host name",
       R"({"uname":{"nodename":"n"},"fqdn":{"hostname":"host.example","addrinfo":["localhost.localdomain","web","canon.example","other.example"],"getnameinfo":["rev.example"]}})",
       "canon.example"},
      {"2: usable host name",
       R"({"uname":{},"fqdn":{"hostname":"host.example","addrinfo":["web","localhost"],"getnameinfo":["rev.example"]}})",
       "host.example"},
      {"3: first usable reverse name",
       R"({"uname":{},"fqdn":{"hostname":"host","addrinfo":["host"],"getnameinfo":["localhost6.x","rev.example","rev2.example"]}})",
       "rev.example"},
      {"4: host name and domain name",
       R"({"uname":{},"fqdn":{"hostname":"host","domainname":"corp.example","addrinfo":["host"]}})",
       "host.corp.example"},
      {"4: host name alone, even localhost.localdomain",
       R"({"uname":{"nodename":"n","domainname":"d"},"fqdn":{"hostname":"localhost.localdomain"}})",
       "localhost.localdomain"},
      {"5: first non-empty canonical name",
       R"({"uname":{"nodename":"n"},"fqdn":{"addrinfo":["","localhost"],"getnameinfo":["r"]}})",
       "localhost"},
      {"6: first non-empty reverse name",
       R"({"uname":{"nodename":"n"},"fqdn":{"addrinfo":[],"getnameinfo":["","r"]}})",
       "r"},
      {"7: node name and uname domain name",
       R"({"uname":{"nodename":"node","domainname":"nis.example"},"fqdn":{}})",
       "node.nis.example"},
      {"7: node name alone",
       R"({"uname":{"nodename":"node"}})",
       "node"},
      {"7: nothing at all", R"({})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseFqdn(Parse(c.hostInfo)), c.expected) << c.rule;
}

// A dot is required, and the localhost forms are refused. Yet "my.localhost" and "localhos.t" are
// accepted, so the check is not a plain substring search for "localhost".
TEST(IsUsableFqdn, Cases) {
  EXPECT_TRUE(IsUsableFqdn("a.b"));
  EXPECT_FALSE(IsUsableFqdn("ab"));
  EXPECT_FALSE(IsUsableFqdn(""));
  EXPECT_FALSE(IsUsableFqdn("localhost.localdomain"));
  EXPECT_FALSE(IsUsableFqdn("localhost"));
  EXPECT_TRUE(IsUsableFqdn("localhos.t"));
  EXPECT_TRUE(IsUsableFqdn("my.localhost"));
}

// A stand-in ifaddrs entry for the reverse-lookup filter.
struct Entry {
  struct ifaddrs entry {};
  sockaddr_storage address{};
  // Only AF_INET and AF_INET6 get an address parsed. Any other family keeps a zeroed address with
  // just `ss_family` set, as the AF_PACKET case needs.
  Entry(int family, const char* text, unsigned flags) {
    entry.ifa_flags = flags;
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    if (family == AF_INET6) inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    // `ifa_addr` points into this same object, so an Entry must be used where it was built; a copy
    // would still point at the original's address.
    entry.ifa_addr = reinterpret_cast<sockaddr*>(&address);
  }
};

// A candidate must be up and not loopback. IPv6 fe80::/10 (fe80 through febf) and ff02 link-local
// multicast are refused, while fec0 and ff05 fall outside them. AF_PACKET and a null address are
// refused too.
TEST(IsReverseLookupCandidate, Cases) {
  struct Case {
    int family;
    const char* address;
    unsigned flags;
    bool expected;
  } cases[] = {
      {AF_INET, "192.0.2.1", IFF_UP, true},
      {AF_INET, "192.0.2.1", 0, false},                          // down
      {AF_INET, "127.0.0.1", IFF_UP | IFF_LOOPBACK, false},      // loopback
      {AF_INET6, "2001:db8::1", IFF_UP, true},
      {AF_INET6, "fe80::1", IFF_UP, false},                      // link-local
      {AF_INET6, "febf::1", IFF_UP, false},                      // still fe80::/10
      {AF_INET6, "fec0::1", IFF_UP, true},
      {AF_INET6, "ff02::1", IFF_UP, false},                      // link-local multicast
      {AF_INET6, "ff05::1", IFF_UP, true},
      {AF_PACKET, "", IFF_UP, false},
  };
  for (const Case& c : cases) {
    Entry e(c.family, c.address, c.flags);
    EXPECT_EQ(IsReverseLookupCandidate(&e.entry), c.expected) << c.address;
  }
  Entry noAddress(AF_INET, "192.0.2.1", IFF_UP);
  noAddress.entry.ifa_addr = nullptr;
  EXPECT_FALSE(IsReverseLookupCandidate(&noAddress.entry));
}

// Host information written in the isolated child, read back as text members.
std::string HostInfoSummary() {
  // Starts at -1 so a call that never writes the code shows up as "code=-1".
  int32_t code = -1;
  CJsonValue info = GetHostInfo(&code);
  std::string out = "code=" + std::to_string(code);
  // With no host information the summary is only the code line.
  if (info.IsUndefined()) return out;
  CJsonValue fqdn = info.GetMember("fqdn");
  CJsonValue uname = info.GetMember("uname");
  out += "\nhostname=" + JsonText(fqdn.GetMember("hostname"));
  out += "\nfqdn.domainname.present=" + std::to_string(!fqdn.GetMember("domainname").IsUndefined());
  out += "\nuname.domainname.present=" + std::to_string(!uname.GetMember("domainname").IsUndefined());
  out += "\nuname.nodename=" + JsonText(uname.GetMember("nodename"));
  out += "\nuname.sysname=" + JsonText(uname.GetMember("sysname"));
  CJsonValue reverse = fqdn.GetMember("getnameinfo");
  // Tells an absent member apart from one present but not an array, which the tests compare
  // against "array".
  out += "\ngetnameinfo=" + std::string(reverse.IsUndefined() ? "absent" : reverse.IsArray() ? "array" : "other");
  out += "\ngetnameinfo.size=" + std::to_string(reverse.Size());
  CJsonValue canonical = fqdn.GetMember("addrinfo");
  out += "\naddrinfo=" + std::string(canonical.IsUndefined() ? "absent" : "array");
  for (uint32_t i = 0; i < canonical.Size(); ++i) {
    out += ' ';
    out += JsonText(canonical.At(i));
  }
  // Written last, so the tests can match "\nchosen=" plus the name without a trailing newline.
  out += "\nchosen=" + ChooseFqdn(info);
  return out;
}

// Sixty-four characters is the longest host name Linux accepts. The lambda runs in an isolated
// child; a falsy result means isolation was not available. An error string returned from inside
// the lambda fails the expectations and is printed with them.
TEST(HostInfo, SixtyFourCharacterHostNameAndNoDomain) {
  const std::string name(64, 'h');
  auto summary = RunIsolated([&] {
    if (sethostname(name.data(), name.size()) != 0) return std::string("sethostname failed");
    // Linux reports an unset domain as "(none)"; the checks below expect neither domainname member
    // to be written for it.
    if (setdomainname("(none)", 6) != 0) return std::string("setdomainname failed");
    FakeInterfaces fake;
    // All three entries fail the reverse-lookup filter: loopback, link-local, and down. The list
    // is still read, so getnameinfo is an empty array.
    fake.AddIPv4("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
    fake.AddIPv6("eth0", "fe80::1");
    fake.AddIPv4("eth1", "192.0.2.9", "255.255.255.0", 0);  // down
    return HostInfoSummary();
  });
  if (!summary) GTEST_SKIP() << "no UTS and network namespaces here";
  EXPECT_NE(summary->find("code=0\n"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("\nhostname=" + name + "\n"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("\nuname.nodename=" + name + "\n"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("\nuname.sysname=Linux\n"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("fqdn.domainname.present=0"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("uname.domainname.present=0"), std::string::npos) << *summary;
  // The interface list was read; none of its entries was worth a look-up.
  EXPECT_NE(summary->find("\ngetnameinfo=array\ngetnameinfo.size=0\n"), std::string::npos) << *summary;
  // The name does not resolve in an empty network, so no canonical names.
  EXPECT_NE(summary->find("\naddrinfo=absent\n"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("\nchosen=" + name), std::string::npos) << *summary;
}

TEST(HostInfo, DomainNameAndCanonicalNamesAreWritten) {
  auto summary = RunIsolated([&] {
    if (sethostname("localhost", 9) != 0) return std::string("sethostname failed");
    if (setdomainname("corp.example", 12) != 0) return std::string("setdomainname failed");
    // The interface read fails, so getnameinfo is left out altogether, unlike the empty array in
    // the previous test.
    FakeInterfaces fake(EACCES);  // the interface list cannot be read
    return HostInfoSummary();
  });
  if (!summary) GTEST_SKIP() << "no UTS and network namespaces here";
  EXPECT_NE(summary->find("code=0\n"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("fqdn.domainname.present=1"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("uname.domainname.present=1"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("\ngetnameinfo=absent\n"), std::string::npos) << *summary;
  // "localhost" resolves through the hosts file and names itself.
  EXPECT_NE(summary->find("\naddrinfo=array localhost\n"), std::string::npos) << *summary;
  // Not usable as it stands: the host name with its domain (rule 4).
  EXPECT_NE(summary->find("\nchosen=localhost.corp.example"), std::string::npos) << *summary;
}

// An allocator that never grants storage, so any growth of the output text fails.
void* NoStorage(size_t) { return nullptr; }
void Release(void* block) { AllocatorTableFree(block); }
const AllocatorTable kNoStorageTable = {nullptr, NoStorage, Release};

// A null output gives 5000. In the child, failed storage gives 7000 with the text left empty,
// hence "7000/0/".
TEST(HostInfo, ErrorCodes) {
  EXPECT_EQ(WriteHostInfoJson(nullptr), 5000);
  auto summary = RunIsolated([&] {
    if (sethostname("h", 1) != 0) return std::string("sethostname failed");
    FakeInterfaces fake;
    AllocatorString text(&kNoStorageTable);
    int32_t code = WriteHostInfoJson(&text);
    return std::to_string(code) + "/" + std::to_string(text.size) + "/" + text.Data();
  });
  if (!summary) GTEST_SKIP() << "no UTS and network namespaces here";
  EXPECT_EQ(*summary, "7000/0/");
}

TEST(HostInfo, WriterReplacesTheOldContents) {
  auto summary = RunIsolated([&] {
    if (sethostname("h", 1) != 0) return std::string("sethostname failed");
    FakeInterfaces fake;
    AllocatorString text(&HeapAllocatorTable);
    const std::string old = "old text that must go away entirely";
    // Pre-fills the text so the test can check that the writer replaces it rather than appending.
    if (!StringBufferAppend(&text, text.End(), text.End(), old.data(), old.data() + old.size())) {
      return std::string("append failed");
    }
    int32_t code = WriteHostInfoJson(&text);
    return std::to_string(code) + "|" + std::string(text.Data(), text.size);
  });
  if (!summary) GTEST_SKIP() << "no UTS and network namespaces here";
  // ASSERT, so the `substr(2)` below only runs on a summary that starts "0|".
  ASSERT_EQ(summary->substr(0, 2), "0|") << *summary;
  std::string text = summary->substr(2);
  EXPECT_EQ(text.find("old text"), std::string::npos);
  EXPECT_EQ(text.substr(0, 1), "{");
  EXPECT_NE(text.find("\"hostname\":\"h\""), std::string::npos) << text;
}

// Name look-ups that never come back while `blocked` is set, as on a closed
// network whose name server does not answer; each call is counted.
std::atomic<bool> g_blocked{true};
// Shared by the test thread and any thread the look-ups run on. The mutex and condition variable
// let the stalled calls sleep until `g_blocked` is cleared.
std::atomic<int> g_lookupCalls{0};
std::mutex g_blockMutex;
std::condition_variable g_unblocked;

void WaitWhileBlocked() {
  // Counted before waiting, so a call that is still stuck is already included in the count.
  ++g_lookupCalls;
  std::unique_lock<std::mutex> lock(g_blockMutex);
  // The predicate is rechecked on every wake-up, so a spurious wake-up does not release a call
  // early.
  g_unblocked.wait(lock, [] { return !g_blocked.load(); });
}

// Once released it returns EAI_AGAIN with a null result, so a late reply carries no names.
int StalledAddrInfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
  WaitWhileBlocked();
  *result = nullptr;
  return EAI_AGAIN;
}

void NoFree(struct addrinfo*) {}

// A name is written only after release; the test checks that it never appears in the answer.
int StalledNameInfo(const struct sockaddr*, unsigned int, char* host, unsigned int hostSize, char*,
                    unsigned int, int) {
  WaitWhileBlocked();
  std::snprintf(host, hostSize, "late.example.test");
  return 0;
}

// Runs in the test process, not isolated. Both interfaces are up and not loopback, so both are
// reverse-lookup candidates.
TEST(HostInfo, StalledNameLookupsDoNotHoldTheHostInformation) {
  FakeInterfaces fake;
  fake.AddIPv4("eth0", "10.1.2.3");
  fake.AddIPv4("eth1", "10.1.2.4");
  const HostNameLookups stalled{StalledAddrInfo, NoFree, StalledNameInfo};
  SetHostNameLookups(&stalled);
  g_blocked = true;
  int32_t code = -1;
  // The call must come back while every look-up is still blocked.
  CJsonValue info = GetHostInfo(&code);
  // The answer came while every look-up was still blocked.
  const bool stillBlocked = g_blocked.load();
  const int calls = g_lookupCalls.load();
  {
    // `g_blocked` is cleared under the mutex before the notification. This stops a waiter from
    // checking the predicate, missing the change and sleeping forever.
    std::lock_guard<std::mutex> lock(g_blockMutex);
    g_blocked = false;
  }
  g_unblocked.notify_all();
  SetHostNameLookups(nullptr);
  EXPECT_TRUE(stillBlocked);
  // Only the first look-up was started; nothing waited on it before trying the others.
  EXPECT_EQ(calls, 1);  // the first look-up, blocked: nothing waited on the others
  ASSERT_EQ(code, 0);
  CJsonValue fqdn = info.GetMember("fqdn");
  // No canonical names arrived, and the reverse names form an empty array.
  EXPECT_TRUE(fqdn.GetMember("addrinfo").IsUndefined());
  EXPECT_EQ(fqdn.GetMember("getnameinfo").Size(), 0u);
  // The host name stands in for the names that did not come.
  char hostName[256] = {};
  // The buffer is zero-filled and one byte short is passed, so `hostName` always ends in a
  // terminator.
  ASSERT_EQ(gethostname(hostName, sizeof hostName - 1), 0);
  const std::string chosen = ChooseFqdn(info);
  // Only the prefix is compared, since rule 4 may append a domain to the host name.
  EXPECT_EQ(chosen.substr(0, std::strlen(hostName)), hostName);
}

}  // namespace
}  // namespace Skerry
