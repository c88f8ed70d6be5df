// Made-up network interfaces served to the probes through the interface-address provider seam.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>

namespace sysinfo_test {

using HardwareAddress = std::array<uint8_t, 6>;

// Collects interface entries and, while installed, is the only source of
// interface addresses the probes see. Entries keep the order of the calls.
class FakeInterfaces {
 public:
  // Installs itself as the provider; `failWith` other than 0 makes every read
  // fail with that errno value.
  explicit FakeInterfaces(int failWith = 0);
  ~FakeInterfaces();  // restores the system's provider
  FakeInterfaces(const FakeInterfaces&) = delete;
  FakeInterfaces& operator=(const FakeInterfaces&) = delete;

  // A link-layer entry (hardware type 1 Ethernet by default, 6 bytes).
  void AddLink(const std::string& name, const HardwareAddress& address,
               unsigned short hardwareType = 1, unsigned char length = 6,
               unsigned flags = IFF_UP);
  // IPv4 and IPv6 entries from their text forms; an empty mask gives no netmask.
  void AddIPv4(const std::string& name, const char* address, const char* mask = "255.255.255.0",
               unsigned flags = IFF_UP);
  void AddIPv6(const std::string& name, const char* address, const char* mask = "ffff:ffff::",
               unsigned flags = IFF_UP);
  // An entry without any address.
  void AddBare(const std::string& name, unsigned flags = IFF_UP);

  // How many times the probes asked for the list.
  int reads() const { return reads_; }

 private:
  static int Get(struct ifaddrs** list, void* context);
  static void Release(struct ifaddrs* list, void* context);
  struct ifaddrs* Append(const std::string& name, unsigned flags);

  struct Storage;
  std::deque<Storage> storage_;
  struct ifaddrs* head_ = nullptr;
  struct ifaddrs* tail_ = nullptr;
  int failWith_;
  int reads_ = 0;
};

}  // namespace sysinfo_test
