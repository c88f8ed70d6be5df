// Made-up network interfaces served to the probes through the interface-address provider seam.
#include "tests/skerry/sysinfo/fake_interfaces.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "skerry/sysinfo/interface_list.h"

namespace sysinfo_test {

// Each entry owns one Storage holding the ifaddrs node and the name and address buffers that node
// points into. `std::deque::emplace_back` never moves existing elements, so the pointers in
// earlier entries stay valid as entries are added.
struct FakeInterfaces::Storage {
  // Value-initialised, so `ifa_next`, `ifa_addr` and `ifa_netmask` start null and an entry only
  // gains the fields its Add method fills in.
  struct ifaddrs entry {};
  std::string name;
  sockaddr_storage address{};
  sockaddr_storage netmask{};
};

FakeInterfaces::FakeInterfaces(int failWith) : failWith_(failWith) {
  // `Get` and `Release` are static, so `this` travels as the context pointer that `Get` casts back
  // to reach the instance.
  InterfaceAddressProvider provider{Get, Release, this};
  OsSetInterfaceAddressProvider(&provider);
}

FakeInterfaces::~FakeInterfaces() { OsSetInterfaceAddressProvider(nullptr); }

// Counts every request, failing ones included. A non-zero `failWith_` sets errno and returns -1.
// Otherwise it hands out `head_` itself, which is null when nothing was added.
int FakeInterfaces::Get(struct ifaddrs** list, void* context) {
  auto* self = static_cast<FakeInterfaces*>(context);
  ++self->reads_;
  if (self->failWith_ != 0) {
    errno = self->failWith_;
    return -1;
  }
  *list = self->head_;
  return 0;
}

// Nothing to free, because the entries belong to `storage_`. A list taken from `Get` is only valid
// while this object lives.
void FakeInterfaces::Release(struct ifaddrs*, void*) {}

// Links the new entry after `tail_` so the list keeps call order; only the first entry sets
// `head_`. Callers reach the matching Storage through `storage_.back()`, which is only right
// straight after this call.
struct ifaddrs* FakeInterfaces::Append(const std::string& name, unsigned flags) {
  Storage& s = storage_.emplace_back();
  s.name = name;
  // Points into this Storage's own string, which stays put inside the deque.
  s.entry.ifa_name = s.name.data();
  s.entry.ifa_flags = flags;
  if (tail_ != nullptr) tail_->ifa_next = &s.entry;
  if (head_ == nullptr) head_ = &s.entry;
  tail_ = &s.entry;
  return &s.entry;
}

void FakeInterfaces::AddLink(const std::string& name, const HardwareAddress& address,
                             unsigned short hardwareType, unsigned char length, unsigned flags) {
  struct ifaddrs* entry = Append(name, flags);
  Storage& s = storage_.back();
  // The link-layer address is built in the Storage's buffer. `sll_halen` records `length`, while
  // the copy below always takes all six bytes of `HardwareAddress`.
  auto* link = reinterpret_cast<sockaddr_ll*>(&s.address);
  link->sll_family = AF_PACKET;
  link->sll_hatype = hardwareType;
  link->sll_halen = length;
  std::memcpy(link->sll_addr, address.data(), address.size());
  entry->ifa_addr = reinterpret_cast<sockaddr*>(link);
}

void FakeInterfaces::AddIPv4(const std::string& name, const char* address, const char* mask,
                             unsigned flags) {
  struct ifaddrs* entry = Append(name, flags);
  Storage& s = storage_.back();
  auto* in = reinterpret_cast<sockaddr_in*>(&s.address);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, address, &in->sin_addr);
  entry->ifa_addr = reinterpret_cast<sockaddr*>(in);
  // A null or empty mask leaves `ifa_netmask` null, so the entry reports no netmask.
  if (mask != nullptr && *mask != 0) {
    auto* m = reinterpret_cast<sockaddr_in*>(&s.netmask);
    m->sin_family = AF_INET;
    inet_pton(AF_INET, mask, &m->sin_addr);
    entry->ifa_netmask = reinterpret_cast<sockaddr*>(m);
  }
}

void FakeInterfaces::AddIPv6(const std::string& name, const char* address, const char* mask,
                             unsigned flags) {
  struct ifaddrs* entry = Append(name, flags);
  Storage& s = storage_.back();
  auto* in = reinterpret_cast<sockaddr_in6*>(&s.address);
  in->sin6_family = AF_INET6;
  inet_pton(AF_INET6, address, &in->sin6_addr);
  entry->ifa_addr = reinterpret_cast<sockaddr*>(in);
  if (mask != nullptr && *mask != 0) {
    auto* m = reinterpret_cast<sockaddr_in6*>(&s.netmask);
    m->sin6_family = AF_INET6;
    inet_pton(AF_INET6, mask, &m->sin6_addr);
    entry->ifa_netmask = reinterpret_cast<sockaddr*>(m);
  }
}

// `ifa_addr` stays null from Storage's value-initialisation.
void FakeInterfaces::AddBare(const std::string& name, unsigned flags) { Append(name, flags); }

}  // namespace sysinfo_test
