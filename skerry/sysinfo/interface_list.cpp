// Network interface list and hardware-address table, over a replaceable source of interface addresses.
#include "skerry/sysinfo/interface_list.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/platform/os/last_error.h"
#include "common/platform/text/strings.h"
#include "skerry/sysinfo/interface_table_internal.h"

namespace {

// The system source ignores the context.
int SystemGet(struct ifaddrs** list, void*) { return getifaddrs(list); }
void SystemRelease(struct ifaddrs* list, void*) { freeifaddrs(list); }

constexpr InterfaceAddressProvider kSystemProvider = {SystemGet, SystemRelease, nullptr};

std::mutex gProviderMutex;
// Swapped and read only under gProviderMutex.
InterfaceAddressProvider gProvider = kSystemProvider;

// The provider in force now; a copy, so a swap cannot tear it under a reader.
InterfaceAddressProvider CurrentProvider() {
  std::lock_guard<std::mutex> lock(gProviderMutex);
  return gProvider;
}

// calloc zeroes the node, so a missing netmask stays all zero and `next` starts null.
InterfaceNode* NewNode(const struct ifaddrs* entry, uint32_t kind) {
  auto* node = static_cast<InterfaceNode*>(std::calloc(1, sizeof(InterfaceNode)));
  if (node == nullptr) return nullptr;
  StrCopy(node->name, sizeof node->name, entry->ifa_name);
  node->kind = kind;
  return node;
}

}  // namespace

void OsSetInterfaceAddressProvider(const InterfaceAddressProvider* provider) {
  std::lock_guard<std::mutex> lock(gProviderMutex);
  gProvider = provider != nullptr ? *provider : kSystemProvider;
}

int OsGetInterfaceAddresses(struct ifaddrs** list) {
  InterfaceAddressProvider provider = CurrentProvider();
  // One copy supplies both the function and its context, so they always belong to the same
  // provider.
  return provider.get(list, provider.context);
}

void OsFreeInterfaceAddresses(struct ifaddrs* list) {
  // Null is returned before any provider is consulted.
  if (list == nullptr) return;
  InterfaceAddressProvider provider = CurrentProvider();
  provider.release(list, provider.context);
}

InterfaceNode* OsMakeInterfaceNode(InterfaceNode* head, InterfaceNode* previous,
                                   const struct ifaddrs* entry) {
  if (entry == nullptr || entry->ifa_addr == nullptr) return nullptr;
  switch (entry->ifa_addr->sa_family) {
    case AF_INET: {
      InterfaceNode* node = NewNode(entry, kInterfaceIPv4);
      if (node == nullptr) return nullptr;
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(node->data.ipv4.address, &address->sin_addr, 4);
      // The netmask is copied only when it has the same family as the address.
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        std::memcpy(node->data.ipv4.netmask, &mask->sin_addr, 4);
      }
      if (previous != nullptr) previous->next = node;
      return node;
    }
    case AF_INET6: {
      InterfaceNode* node = NewNode(entry, kInterfaceIPv6);
      if (node == nullptr) return nullptr;
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::memcpy(node->data.ipv6.address, &address->sin6_addr, 16);
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET6) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        std::memcpy(node->data.ipv6.netmask, &mask->sin6_addr, 16);
      }
      if (previous != nullptr) previous->next = node;
      return node;
    }
    case AF_PACKET: {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // Only Ethernet entries with a 6-byte address become hardware nodes.
      if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6) return nullptr;
      char name[16];
      StrCopy(name, sizeof name, entry->ifa_name);
      InterfaceNode* last = nullptr;
      // The walk checks the whole list for the same name and address and also finds its tail, so a
      // duplicate is rejected and a new node goes at the end.
      for (InterfaceNode* node = head; node != nullptr; node = node->next) {
        if (node->kind == kInterfaceHardware && std::strcmp(node->name, name) == 0 &&
            std::memcmp(node->data.hardware, link->sll_addr, 6) == 0) {
          return nullptr;
        }
        last = node;
      }
      InterfaceNode* node = NewNode(entry, kInterfaceHardware);
      if (node == nullptr) return nullptr;
      std::memcpy(node->data.hardware, link->sll_addr, 6);
      // In OsBuildInterfaceList `previous` is always the tail, so appending here keeps the list in
      // entry order; with no list yet the node is left unlinked and becomes the head.
      if (last != nullptr) last->next = node;
      return node;
    }
    default:
      return nullptr;
  }
}

InterfaceNode* OsBuildInterfaceList() {
  struct ifaddrs* entries = nullptr;
  if (OsGetInterfaceAddresses(&entries) != 0) {
    // errno is saved as the last error before anything else can change it.
    OsSetLastError(kOsErrorKindErrno, errno);
    return nullptr;
  }
  InterfaceNode* head = nullptr;
  InterfaceNode* previous = nullptr;
  for (const struct ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    InterfaceNode* node = OsMakeInterfaceNode(head, previous, entry);
    // Unsupported entries, duplicates and failed allocations are skipped, and the walk continues.
    if (node == nullptr) continue;
    if (head == nullptr) head = node;
    previous = node;
  }
  // The chain can be released here because the nodes hold copies of everything they need.
  OsFreeInterfaceAddresses(entries);
  return head;
}

void OsFreeInterfaceList(InterfaceNode* head) {
  while (head != nullptr) {
    InterfaceNode* next = head->next;
    std::free(head);
    head = next;
  }
}

uint64_t InterfaceAddressValue(const InterfaceTableEntry& entry) {
  uint64_t value = 0;
  // Bytes are read from 7 down to 0, so address[0] ends up lowest; 01 02 03 04 05 06 00 00 gives
  // 0x060504030201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | entry.address[i];
  return value;
}

int InterfaceTableFill(void* table, uint64_t* size, bool* tooSmall) {
  *tooSmall = false;
  if (size == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  InterfaceNode* head = OsBuildInterfaceList();
  // An unreadable or empty list returns -1 before *size is touched.
  if (head == nullptr) return -1;
  // For example, *size 50 gives room for 2 entries and leaves 2 bytes unused; a null table with
  // *size 0 writes nothing and only learns the needed size.
  uint64_t room = *size / kInterfaceTableEntrySize;
  uint64_t count = 0;
  for (const InterfaceNode* node = head; node != nullptr; node = node->next) {
    if (node->kind != kInterfaceHardware) continue;
    if (count < room) {
      // Entry n starts at byte n * 24 of the caller's buffer.
      auto* slot = static_cast<uint8_t*>(table) + count * kInterfaceTableEntrySize;
      InterfaceTableEntry entry{};
      std::memcpy(entry.address, node->data.hardware, 6);
      entry.addressLength = 6;
      entry.kind = kInterfaceHardware;
      entry.priority = 0;
      // The reserved bytes of the caller's entry stay as they were.
      std::memcpy(slot, &entry, offsetof(InterfaceTableEntry, reserved));
    } else if (!*tooSmall) {
      *tooSmall = true;
      // The error is set once, at the first entry that does not fit, and counting continues so the
      // full needed size is known.
      OsSetPortableError(kOsErrTooLong);
    }
    // Every hardware node is counted, written or not, so 3 nodes give a needed size of 72.
    ++count;
  }
  *size = count * kInterfaceTableEntrySize;
  OsFreeInterfaceList(head);
  return *tooSmall ? -1 : 0;
}

int OsGetInterfaceTable(void* table, uint64_t* size) {
  bool tooSmall = false;
  // The flag is dropped here because the return value already reflects it.
  return InterfaceTableFill(table, size, &tooSmall);
}
