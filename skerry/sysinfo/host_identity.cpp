// Host identity: kernel identification and every host name the system knows, as a small JSON text.
#include "skerry/sysinfo/host_identity.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/platform/json_writer.h"
#include "skerry/sysinfo/interface_list.h"
#include "skerry/sysinfo/sysinfo_json.h"

namespace Skerry {
namespace {

constexpr long kLargestHostNameLength = 16384;
constexpr size_t kDomainNameSize = 256;
constexpr char kNoDomain[] = "(none)";

void WriteMemberIfSet(CJsonWriter& writer, const char* key, const char* value) {
  if (value != nullptr && *value != 0) writer.WriteKeyValue(key, value);
}

// gethostname into a buffer with room for the longest name and its terminator;
// empty on failure.
std::string HostName() {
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

void WriteCanonicalNames(CJsonWriter& writer, const std::string& hostName) {
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* raw = nullptr;
  if (getaddrinfo(hostName.c_str(), "http", &hints, &raw) != 0) return;
  std::unique_ptr<struct addrinfo, AddrInfoFree> list(raw);
  writer.BeginArray("addrinfo");
  for (const struct addrinfo* entry = raw; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_canonname != nullptr) writer.WriteKeyValue(nullptr, entry->ai_canonname);
  }
  writer.EndArray();
}

void WriteReverseNames(CJsonWriter& writer) {
  struct ifaddrs* raw = nullptr;
  if (OsGetInterfaceAddresses(&raw) != 0) return;
  std::unique_ptr<struct ifaddrs, InterfaceAddressesFree> list(raw);
  writer.BeginArray("getnameinfo");
  for (const struct ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (!IsReverseLookupCandidate(entry)) continue;
    socklen_t length = entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                             : sizeof(sockaddr_in6);
    char host[NI_MAXHOST] = {};
    if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
      continue;
    }
    if (host[0] != 0) writer.WriteKeyValue(nullptr, host);
  }
  writer.EndArray();
}

std::vector<std::string> TextElements(const CJsonValue& array) {
  std::vector<std::string> texts;
  uint32_t count = array.IsArray() ? array.Size() : 0;
  for (uint32_t i = 0; i < count; ++i) texts.push_back(JsonText(array.At(i)));
  return texts;
}

}  // namespace

bool IsReverseLookupCandidate(const struct ifaddrs* entry) {
  if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr) return false;
  if ((entry->ifa_flags & IFF_LOOPBACK) != 0) return false;
  int family = entry->ifa_addr->sa_family;
  if (family == AF_INET) return true;
  if (family != AF_INET6) return false;
  const uint8_t* a = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;
  if (a[0] == 0xFF && (a[1] & 0x0F) == 0x02) return false;
  return true;
}

int32_t WriteHostInfoJson(AllocatorString* out) {
  if (out == nullptr) return kHostInfoNoUname;
  // Empty the output first: whatever happens next, no old text is left in it.
  static const char kNothing[1] = "";
  (void)StringBufferAppend(out, out->Data(), out->End(), kNothing, kNothing);

  struct utsname names {};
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
  std::string hostName = HostName();
  WriteMemberIfSet(writer, "hostname", hostName.c_str());
  std::string domainName = DomainName();
  WriteMemberIfSet(writer, "domainname", domainName.c_str());
  WriteCanonicalNames(writer, hostName);
  WriteReverseNames(writer);
  writer.EndObject();
  writer.EndObject();

  std::string text = writer.Text();
  if (!StringBufferAppend(out, out->Data(), out->End(), text.data(), text.data() + text.size())) {
    return kHostInfoNoStorage;
  }
  return kHostInfoOk;
}

CJsonValue GetHostInfo(int32_t* code) {
  AllocatorString text(&HeapAllocatorTable);
  *code = WriteHostInfoJson(&text);
  if (*code != kHostInfoOk) return CJsonValue();
  CJsonValue root = CJsonValue::Parse(text.Data(), 0, 0, kJsonDefaultDepthLimit);
  if (root.IsUndefined()) {
    *code = kHostInfoUnparsable;
    return CJsonValue();
  }
  return root;
}

bool IsUsableFqdn(const std::string& name) {
  if (name.size() >= 9 && name.compare(0, 9, "localhost") == 0) return false;
  return name.find('.') != std::string::npos;
}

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
  CJsonValue uname = hostInfo.GetMember("uname");
  std::string nodeName = JsonText(uname.GetMember("nodename"));
  std::string unameDomain = JsonText(uname.GetMember("domainname"));
  if (!nodeName.empty() && !unameDomain.empty()) return nodeName + "." + unameDomain;
  return nodeName;
}

}  // namespace Skerry
