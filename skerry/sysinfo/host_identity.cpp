// Host identity: kernel identification and every host name the system knows, as a small JSON text.
#include "skerry/sysinfo/host_identity.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/json/json_writer.h"
#include "skerry/sysinfo/interface_list.h"
#include "skerry/sysinfo/sysinfo_json.h"

namespace Skerry {
namespace {

// This caps the buffer size when sysconf reports no limit (-1) or an implausibly large one.
constexpr long kLargestHostNameLength = 16384;
constexpr size_t kDomainNameSize = 256;
// A domain name equal to this text is treated as no domain in both the uname and the getdomainname
// output.
constexpr char kNoDomain[] = "(none)";

// Null or empty values write no member, so missing facts leave no key in the JSON.
void WriteMemberIfSet(CJsonWriter& writer, const char* key, const char* value) {
  if (value != nullptr && *value != 0) writer.WriteKeyValue(key, value);
}

// gethostname into a buffer with room for the longest name and its terminator;
// empty on failure.
std::string HostName() {
  // If sysconf gives -1, the cap of 16384 applies, the buffer gets 16386 bytes, and gethostname is
  // given 16385, so the last byte always stays zero.
  long longest = sysconf(_SC_HOST_NAME_MAX);
  if (longest <= 0 || longest > kLargestHostNameLength) longest = kLargestHostNameLength;
  // Room for the longest name, its terminator, and one more zero in case a
  // name that fills the buffer comes back without one.
  std::vector<char> buffer(static_cast<size_t>(longest) + 2, 0);
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return buffer.data();
}

std::string DomainName() {
  char buffer[kDomainNameSize + 1] = {};
  if (getdomainname(buffer, kDomainNameSize) != 0) return {};
  // This forces a terminator in the extra byte in case a full-length name came back without one.
  buffer[kDomainNameSize] = 0;
  if (std::strcmp(buffer, kNoDomain) == 0) return {};
  return buffer;
}

struct AddrInfoFree {
  void operator()(struct addrinfo* list) const { freeaddrinfo(list); }
};

struct InterfaceAddressesFree {
  void operator()(struct ifaddrs* list) const { OsFreeInterfaceAddresses(list); }
};

// These are read and replaced only under g_lookupsMutex; readers take a copy, so one job uses a
// single consistent set of functions.
HostNameLookups g_lookups{getaddrinfo, freeaddrinfo, getnameinfo};
std::mutex g_lookupsMutex;

HostNameLookups CurrentLookups() {
  std::lock_guard<std::mutex> lock(g_lookupsMutex);
  return g_lookups;
}

// The results of the name look-ups, shared with the thread that makes them:
// after the deadline the thread may still be blocked in a look-up, and it
// must own what it writes to.
struct NameLookupJob {
  HostNameLookups lookups{};
  std::string hostName;
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool canonicalResolved = false;
  std::vector<std::string> canonicalNames;
  std::vector<std::string> reverseNames;
};

// This runs on the detached thread. The canonical look-up comes first, then one reverse look-up
// per address, and each result is stored under the mutex so the caller can read whatever has
// arrived when the deadline passes.
void RunNameLookups(const std::shared_ptr<NameLookupJob>& job) {
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* raw = nullptr;
  // canonicalResolved is set only on success, so a failed look-up drops the whole "addrinfo"
  // array, while a successful one can still yield an empty array.
  if (job->lookups.addrInfo(job->hostName.c_str(), "http", &hints, &raw) == 0) {
    std::vector<std::string> names;
    for (const struct addrinfo* entry = raw; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_canonname != nullptr) names.emplace_back(entry->ai_canonname);
    }
    // The list is freed before the lock is taken, so the waiting caller is not held up by it.
    job->lookups.freeAddrInfo(raw);
    std::lock_guard<std::mutex> lock(job->mutex);
    job->canonicalResolved = true;
    job->canonicalNames = std::move(names);
  }
  for (const auto& [address, length] : job->addresses) {
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail instead of returning numeric text, and an
    // empty answer is skipped as well.
    if (job->lookups.nameInfo(reinterpret_cast<const sockaddr*>(&address), length, host,
                              sizeof host, nullptr, 0, NI_NAMEREQD) != 0 ||
        host[0] == 0) {
      continue;
    }
    std::lock_guard<std::mutex> lock(job->mutex);
    job->reverseNames.emplace_back(host);
  }
  // Setting finished and notifying under the mutex means the caller's wait predicate cannot miss
  // the change.
  std::lock_guard<std::mutex> lock(job->mutex);
  job->finished = true;
  job->changed.notify_all();
}

// Looks up the canonical names of the host name and the names of the
// machine's own addresses. On a closed network without an answering name
// server each look-up can block for many seconds: all of them together get
// kNameLookupDeadlineMs, and what has not come back by then is left out (the
// host name stands in for it).
void WriteLookedUpNames(CJsonWriter& writer, const std::string& hostName) {
  // Ownership is shared so the job outlives this call if the thread is still blocked after the
  // deadline.
  auto job = std::make_shared<NameLookupJob>();
  job->lookups = CurrentLookups();
  job->hostName = hostName;
  struct ifaddrs* raw = nullptr;
  bool haveInterfaces = OsGetInterfaceAddresses(&raw) == 0;
  if (haveInterfaces) {
    // The chain is freed at the end of this block; the addresses were already copied by value into
    // the job.
    std::unique_ptr<struct ifaddrs, InterfaceAddressesFree> list(raw);
    for (const struct ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
      if (!IsReverseLookupCandidate(entry)) continue;
      // Only AF_INET and AF_INET6 entries pass the candidate test, so these two lengths cover
      // every copied address.
      socklen_t length = entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                               : sizeof(sockaddr_in6);
      sockaddr_storage address{};
      std::memcpy(&address, entry->ifa_addr, length);
      job->addresses.emplace_back(address, length);
    }
  }
  bool started = true;
  try {
    // The lambda holds its own copy of `job`, which keeps the results alive after this function
    // returns.
    std::thread([job] { RunNameLookups(job); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the look-ups are left out rather than risk the stall.
    started = false;
  }
  // The lock stays held until this function returns, so late appends from the thread wait, and the
  // arrays written below come from one consistent snapshot.
  std::unique_lock<std::mutex> lock(job->mutex);
  if (started) {
    // The wait ends as soon as the thread finishes, or after 2000 ms with only the results that
    // have arrived by then.
    job->changed.wait_for(lock, std::chrono::milliseconds(kNameLookupDeadlineMs),
                          [&] { return job->finished; });
  }
  if (job->canonicalResolved) {
    writer.BeginArray("addrinfo");
    for (const std::string& name : job->canonicalNames) writer.WriteKeyValue(nullptr, name.c_str());
    writer.EndArray();
  }
  // The "getnameinfo" array is written, possibly empty, whenever the interfaces were read, even if
  // no reverse look-up answered or no thread started.
  if (haveInterfaces) {
    writer.BeginArray("getnameinfo");
    for (const std::string& name : job->reverseNames) writer.WriteKeyValue(nullptr, name.c_str());
    writer.EndArray();
  }
}

std::vector<std::string> TextElements(const CJsonValue& array) {
  std::vector<std::string> texts;
  // A missing or non-array member gives an empty list.
  uint32_t count = array.IsArray() ? array.Size() : 0;
  for (uint32_t i = 0; i < count; ++i) texts.push_back(JsonText(array.At(i)));
  return texts;
}

}  // namespace

void SetHostNameLookups(const HostNameLookups* lookups) {
  std::lock_guard<std::mutex> lock(g_lookupsMutex);
  g_lookups = lookups != nullptr ? *lookups : HostNameLookups{getaddrinfo, freeaddrinfo, getnameinfo};
}

bool IsReverseLookupCandidate(const struct ifaddrs* entry) {
  // Interfaces that are down, or entries that have no address, are never looked up.
  if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr) return false;
  if ((entry->ifa_flags & IFF_LOOPBACK) != 0) return false;
  int family = entry->ifa_addr->sa_family;
  if (family == AF_INET) return true;
  if (family != AF_INET6) return false;
  const uint8_t* a = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
  // fe80::/10 means a first byte of 0xFE and 10 as the top two bits of the second byte; for fe80::
  // the second byte is 0x80, and 0x80 & 0xC0 is 0x80.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;
  // For multicast, the low nibble of the second byte is the scope, and 2 is link-local, e.g.
  // ff02::1.
  if (a[0] == 0xFF && (a[1] & 0x0F) == 0x02) return false;
  return true;
}

int32_t WriteHostInfoJson(AllocatorString* out) {
  // A null output is reported with the same code as a uname failure.
  if (out == nullptr) return kHostInfoNoUname;
  // Empty the output first: whatever happens next, no old text is left in it.
  static const char kNothing[1] = "";
  (void)StringBufferAppend(out, out->Data(), out->End(), kNothing, kNothing);

  struct utsname names {};
  // Because the output was emptied first, a uname failure returns with `out` empty.
  if (uname(&names) != 0) return kHostInfoNoUname;

  CJsonWriter writer(true);
  writer.BeginObject(nullptr);
  writer.BeginObject("uname");
  WriteMemberIfSet(writer, "sysname", names.sysname);
  WriteMemberIfSet(writer, "release", names.release);
  WriteMemberIfSet(writer, "version", names.version);
  WriteMemberIfSet(writer, "machine", names.machine);
  WriteMemberIfSet(writer, "nodename", names.nodename);
  if (std::strcmp(names.domainname, kNoDomain) != 0) {
    WriteMemberIfSet(writer, "domainname", names.domainname);
  }
  writer.EndObject();

  writer.BeginObject("fqdn");
  // The host name is passed to the look-ups even when it is empty.
  std::string hostName = HostName();
  WriteMemberIfSet(writer, "hostname", hostName.c_str());
  std::string domainName = DomainName();
  WriteMemberIfSet(writer, "domainname", domainName.c_str());
  WriteLookedUpNames(writer, hostName);
  writer.EndObject();
  writer.EndObject();

  std::string text = writer.Text();
  if (!StringBufferAppend(out, out->Data(), out->End(), text.data(), text.data() + text.size())) {
    return kHostInfoNoStorage;
  }
  return kHostInfoOk;
}

CJsonValue GetHostInfo(int32_t* code) {
  // `code` is dereferenced without a check, so callers must pass a valid pointer.
  AllocatorString text(&HeapAllocatorTable);
  *code = WriteHostInfoJson(&text);
  if (*code != kHostInfoOk) return CJsonValue();
  CJsonValue root = CJsonValue::Parse(text.Data(), 0, 0, kJsonDefaultDepthLimit);
  // Text that was written but fails to parse gives code 7010 and an undefined value.
  if (root.IsUndefined()) {
    *code = kHostInfoUnparsable;
    return CJsonValue();
  }
  return root;
}

bool IsUsableFqdn(const std::string& name) {
  // For example, "localhost.localdomain" is rejected despite its dot, "web1" is rejected for
  // having none, and "web1.example.org" is accepted.
  if (name.size() >= 9 && name.compare(0, 9, "localhost") == 0) return false;
  return name.find('.') != std::string::npos;
}

// Dotted names are preferred, in the order canonical names, host name, reverse names. For addrinfo
// ["web1"], host name "web1", domain "example.org" and no reverse names, nothing is usable, so the
// result is "web1.example.org".
std::string ChooseFqdn(const CJsonValue& hostInfo) {
  CJsonValue fqdn = hostInfo.GetMember("fqdn");
  std::string hostName = JsonText(fqdn.GetMember("hostname"));
  std::string domainName = JsonText(fqdn.GetMember("domainname"));
  std::vector<std::string> addrInfo = TextElements(fqdn.GetMember("addrinfo"));
  std::vector<std::string> nameInfo = TextElements(fqdn.GetMember("getnameinfo"));

  for (const std::string& name : addrInfo) {
    if (IsUsableFqdn(name)) return name;
  }
  if (IsUsableFqdn(hostName)) return hostName;
  for (const std::string& name : nameInfo) {
    if (IsUsableFqdn(name)) return name;
  }
  if (!hostName.empty()) return domainName.empty() ? hostName : hostName + "." + domainName;
  for (const std::string& name : addrInfo) {
    if (!name.empty()) return name;
  }
  for (const std::string& name : nameInfo) {
    if (!name.empty()) return name;
  }
  // This is the last resort: the uname node name, joined to the uname domain only when both are
  // non-empty.
  CJsonValue uname = hostInfo.GetMember("uname");
  std::string nodeName = JsonText(uname.GetMember("nodename"));
  std::string unameDomain = JsonText(uname.GetMember("domainname"));
  if (!nodeName.empty() && !unameDomain.empty()) return nodeName + "." + unameDomain;
  return nodeName;
}

}  // namespace Skerry
