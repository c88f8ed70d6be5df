// Host identity: kernel identification and every host name the system knows, as a small JSON text.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/tls/allocator_string.h"
#include "common/platform/json/json_document.h"

struct ifaddrs;
struct addrinfo;
struct sockaddr;

namespace Skerry {

// Results of the host-information functions.
enum : int32_t {
  kHostInfoOk = 0,
  kHostInfoNoUname = 5000,     // no output string, or uname failed
  kHostInfoNoStorage = 7000,   // the text could not be stored in the output string
  kHostInfoUnparsable = 7010,  // the text did not parse back
};

// The name look-ups that the host information makes: the system's
// getaddrinfo, freeaddrinfo and getnameinfo unless replaced.
struct HostNameLookups {
  int (*addrInfo)(const char* node, const char* service, const struct addrinfo* hints,
                  struct addrinfo** result);
  void (*freeAddrInfo)(struct addrinfo* list);
  int (*nameInfo)(const struct sockaddr* address, unsigned int length, char* host,
                  unsigned int hostSize, char* service, unsigned int serviceSize, int flags);
};

// Installs `lookups` (copied) for later host information, or the system's
// functions again for null.
void SetHostNameLookups(const HostNameLookups* lookups);

// The time that all name look-ups of one host information get together;
// names not found by then are left out.
inline constexpr int kNameLookupDeadlineMs = 2000;

// Replaces the contents of `out` with the host-information JSON: an object
// "uname" (sysname, release, version, machine, nodename, domainname; each
// only when not empty, the domain name also not "(none)") and an object
// "fqdn" (hostname, domainname, "addrinfo" canonical names of the host name,
// "getnameinfo" names of the machine's own addresses; both look-ups within
// kNameLookupDeadlineMs together). Interface addresses
// come through the interface-address provider seam. Returns kHostInfoOk,
// kHostInfoNoUname or kHostInfoNoStorage (`out` then stays empty).
int32_t WriteHostInfoJson(AllocatorString* out);

// The host-information JSON parsed back: its root object with *code 0, or an
// undefined value with *code 5000, 7000 or 7010. *code is always written.
CJsonValue GetHostInfo(int32_t* code);

// True when `name` can stand as a fully qualified name: it holds a '.' and
// does not begin with "localhost".
bool IsUsableFqdn(const std::string& name);

// The fully qualified name picked from a host-information value (possibly empty).
std::string ChooseFqdn(const CJsonValue& hostInfo);

// True when the reverse lookup of the host information asks for the address
// of this interface entry: up, not loopback, IPv4 or IPv6, and neither IPv6
// link-local (fe80::/10) nor link-local multicast (ff?2::).
bool IsReverseLookupCandidate(const struct ifaddrs* entry);

}  // namespace Skerry
