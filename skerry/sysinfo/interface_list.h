// Network interface list and hardware-address table, over a replaceable source of interface addresses.
#pragma once

#include <cstddef>
#include <cstdint>

struct ifaddrs;

// Where the interface addresses come from. The default source is getifaddrs
// and freeifaddrs; tests install a source of made-up interfaces.
struct InterfaceAddressProvider {
  // Fills *list with a chain of entries; 0, or -1 with errno set.
  int (*get)(struct ifaddrs** list, void* context);
  // Releases a chain returned by get.
  void (*release)(struct ifaddrs* list, void* context);
  void* context;
};

// Installs `provider` (copied) for every later read of the interface
// addresses, or the system's source again for null. Set it before the
// readers run, not while they run.
void OsSetInterfaceAddressProvider(const InterfaceAddressProvider* provider);

// Reads the interface addresses through the installed source; 0, or -1 with errno set.
int OsGetInterfaceAddresses(struct ifaddrs** list);
// Releases a chain from OsGetInterfaceAddresses; null allowed.
void OsFreeInterfaceAddresses(struct ifaddrs* list);

// Node kinds.
enum : uint32_t {
  kInterfaceHardware = 1,  // 6-byte Ethernet address
  kInterfaceIPv4 = 2,      // address and netmask, network byte order
  kInterfaceIPv6 = 4,
};

// One node of the interface list (allocated zeroed; free with OsFreeInterfaceList).
struct InterfaceNode {
  char name[16];  // cut to 15 characters
  uint32_t kind;
  union {
    uint8_t hardware[6];
    struct {
      uint8_t address[4];
      uint8_t netmask[4];
    } ipv4;
    struct {
      uint8_t address[16];
      uint8_t netmask[16];
    } ipv6;
  } data;
  InterfaceNode* next;
};

// Makes the node of one system entry, or null for entries without an address,
// of another family, non-Ethernet or not 6-byte link-layer addresses, a
// hardware address already listed under the same name, or no memory. IPv4
// and IPv6 nodes are linked after `previous` when it is given; a hardware
// node is appended at the end of the list from `head` when it is given.
// An address reported without a netmask gets an all-zero netmask.
InterfaceNode* OsMakeInterfaceNode(InterfaceNode* head, InterfaceNode* previous,
                                   const struct ifaddrs* entry);

// Builds the list of every interface address. Returns its head (the caller
// frees it with OsFreeInterfaceList), or null when the addresses cannot be
// read (last error set from errno) or no entry gave a node.
InterfaceNode* OsBuildInterfaceList();

// Frees every node of a list; null allowed.
void OsFreeInterfaceList(InterfaceNode* head);

// Size of one interface table entry in bytes.
inline constexpr size_t kInterfaceTableEntrySize = 24;

// One table entry as it lies in the caller's buffer.
struct InterfaceTableEntry {
  uint8_t address[8];  // 6 hardware-address bytes, then two zero bytes
  uint64_t addressLength;  // always 6
  uint32_t kind;           // always kInterfaceHardware
  uint8_t priority;        // always 0
  uint8_t reserved[3];     // not written
};
static_assert(sizeof(InterfaceTableEntry) == kInterfaceTableEntrySize);

// The entry's address read as a little-endian 64-bit number (the first
// hardware-address byte in the lowest 8 bits).
uint64_t InterfaceAddressValue(const InterfaceTableEntry& entry);

// Writes one entry per hardware node, in list order, into `table` (*size
// bytes, so *size / 24 entries) and stores the size all of them need in *size.
// Returns 0; -1 with last error 10 for a null size, -1 with last error 8 when
// the table is too small (the needed size is stored), -1 when the list is
// empty or cannot be read (*size unchanged).
int OsGetInterfaceTable(void* table, uint64_t* size);
