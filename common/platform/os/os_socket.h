// Sockets, name resolution, poll sets, the socket abort flag and the wake-up socket of the OS layer.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// A socket's descriptor, or -1 when there is no socket.
using OsSocket = int64_t;
inline constexpr OsSocket kOsInvalidSocket = -1;

// One resolved address; entries form a singly linked list that owns its
// successors.
struct OsAddress {
  sockaddr_storage address;  // owned copy of the resolver's address (zero past length)
  uint32_t length;           // address length in bytes
  int32_t family;            // resolver's address family (AF_...)
  int32_t socketType;        // resolver's socket type (SOCK_...)
  int32_t protocol;          // resolver's protocol
  OsAddress* next;           // next entry, or null
};

// Flags of OsResolveAddress.
enum : uint32_t {
  kOsResolveIPv4 = 0x1,
  kOsResolveIPv6 = 0x2,  // wins over kOsResolveIPv4
  kOsResolvePassive = 0x4,
  kOsResolveNumericHost = 0x8,
  kOsResolveStream = 0x100,
  kOsResolveDatagram = 0x200,  // ignored with kOsResolveStream
};

// Families reported by OsAddressFamily.
enum : int32_t {
  kOsFamilyIPv4 = 1,
  kOsFamilyIPv6 = 2,
  kOsFamilyLocal = 3,
};

// Resolves host (may be null, e.g. for a passive wildcard address) and port
// into a new address list that the caller frees with OsAddressListFree.
// Null on failure: a resolver status is recorded as last-error kind 1, lack of
// memory as errno. When memory runs out after the first entry, the list ends
// before the entry that could not be made and errno is recorded.
[[nodiscard]] OsAddress* OsResolveAddress(const char* host, int32_t port, uint32_t flags);

// The entry after this one, or null (also for a null entry).
OsAddress* OsAddressNext(const OsAddress* entry);

// Frees every entry of the list; null is allowed.
void OsAddressListFree(OsAddress* list);

// A deep copy of the list that the caller frees with OsAddressListFree. Null
// for a null list, and null with errno recorded when a copy cannot be made
// (nothing is left allocated).
[[nodiscard]] OsAddress* OsAddressListClone(const OsAddress* list);

// kOsFamilyIPv4, kOsFamilyIPv6 or kOsFamilyLocal; -1 for any other family and
// for null.
int32_t OsAddressFamily(const OsAddress* entry);

// Pointer into the entry to its 4 IPv4 (or 16 IPv6) address bytes in network
// order, with the port in host order stored in *port when port is given. Null
// with last error 10 when the entry is null or of another family.
const uint8_t* OsAddressIPv4(const OsAddress* entry, uint16_t* port);
const uint8_t* OsAddressIPv6(const OsAddress* entry, uint16_t* port);

// Writes the address as text into buffer (size bytes, terminator included)
// and returns buffer; the port in host order goes to *port when port is given.
// On failure the buffer is emptied (when size > 0) and the result is null:
// last error 10 for a wrong family or a null buffer with a size, ENOSPC (code
// 47) when the text does not fit.
char* OsAddressIPv4ToText(const OsAddress* entry, char* buffer, size_t size, uint16_t* port);
char* OsAddressIPv6ToText(const OsAddress* entry, char* buffer, size_t size, uint16_t* port);

// As above for IPv4 and IPv6 entries; a local address of the full local socket
// address length gives its socket path (cut to fit, no port). Any other entry
// (null included) records EAFNOSUPPORT (code 71), empties the buffer and gives
// null.
char* OsAddressToText(const OsAddress* entry, char* buffer, size_t size, uint16_t* port);

// A new close-on-exec socket of the entry's family, type and protocol that the
// caller closes with OsSocketClose; IPv6 sockets accept IPv6 only. -1 with the
// last error recorded on failure (also for a null entry).
[[nodiscard]] OsSocket OsSocketCreate(const OsAddress* entry);

// Closes the socket. 0, or -1 with errno recorded.
int32_t OsSocketClose(OsSocket socket);

// Shuts down receiving (how 0), sending (1) or both (2). 0, or -1 with errno
// recorded; any other how fails with EINVAL.
int32_t OsSocketShutdown(OsSocket socket, int32_t how);

// Option kinds of OsSocketSetOption.
enum : int32_t {
  kOsSockOptNonBlocking = 1,     // the descriptor's O_NONBLOCK flag
  kOsSockOptReuseAddress = 2,    // SO_REUSEADDR
  kOsSockOptIPv6Only = 3,        // IPV6_V6ONLY
  kOsSockOptMulticastIf = 6,     // IP_MULTICAST_IF
  kOsSockOptMulticastTtl = 7,    // IP_MULTICAST_TTL
  kOsSockOptMulticastLoop = 8,   // IP_MULTICAST_LOOP
  kOsSockOptJoinGroup = 9,       // value: OsMulticastRequest
  kOsSockOptLeaveGroup = 10,     // value: OsMulticastRequest
  kOsSockOptMulticastIf6 = 11,   // IPV6_MULTICAST_IF
  kOsSockOptMulticastHops = 12,  // IPV6_MULTICAST_HOPS
  kOsSockOptMulticastLoop6 = 13, // IPV6_MULTICAST_LOOP
  kOsSockOptNoDelay = 14,        // TCP_NODELAY
  kOsSockOptNone = 15,           // accepted, does nothing
  kOsSockOptReceiveBuffer = 16,  // SO_RCVBUF
  kOsSockOptSendBuffer = 17,     // SO_SNDBUF
};

// Value of the multicast group kinds: the group address (IPv4 or IPv6) and the
// interface (an IPv4 interface address as stored in s_addr, or an IPv6
// interface index).
struct OsMulticastRequest {
  const OsAddress* group;
  uint32_t interface;
};
static_assert(sizeof(OsMulticastRequest) == 16);

// Sets option kind on the socket from value (size bytes; 4 or more are read as
// a signed 32-bit integer, fewer count as 0, except for the group kinds, which
// need exactly an OsMulticastRequest). 0 on success. -1 with last error 10 for
// a null value or a bad group request, -1 with errno recorded when the system
// refuses, and -1 with the last error untouched for an unknown kind.
int32_t OsSocketSetOption(OsSocket socket, int32_t kind, const void* value, size_t size);

// OsSocketSetOption with a 4-byte value; the result is not reported.
void OsSocketSetOptionInt(OsSocket socket, int32_t kind, int32_t value);

// Sets the bits of set and clears those of clear in the descriptor's status
// flags, writing them only when they change. 0, or -1 with errno recorded.
int32_t OsSocketChangeFlags(OsSocket socket, int32_t set, int32_t clear);

// Reads (and so clears) the socket's pending error into *error (0 for none).
// 0, or -1 with errno recorded when it cannot be read.
int32_t OsSocketGetPendingError(OsSocket socket, int32_t* error);

// Flags of the receive and send functions.
enum : int32_t {
  kOsSocketOutOfBand = 0x1,
  kOsSocketPeek = 0x2,  // receive only
};

// One send without waiting, never raising SIGPIPE. Bytes sent, or -1 with
// errno recorded (EPIPE, code 25, for a broken connection).
int64_t OsSocketSend(OsSocket socket, const void* data, size_t length, int32_t flags);

// One receive without a time-out of our own. Bytes received (0 when the peer
// closed), or -1 with errno recorded.
int64_t OsSocketRecv(OsSocket socket, void* buffer, size_t size, int32_t flags);

// Connects within timeoutMs (negative: no limit). The socket is left
// non-blocking. 0, or -1 with the last error recorded: 10 for socket -1, 15 on
// time-out, the connection's own error (23 when refused) otherwise.
int32_t OsSocketConnect(OsSocket socket, const OsAddress* entry, int32_t timeoutMs);

// Receives what is there; when nothing is, waits up to timeoutMs (all retries
// together) for data and receives it. Bytes received (0 when the peer closed),
// or -1 with the last error recorded (15 on time-out or abort).
int64_t OsSocketRecvTimeout(OsSocket socket, void* buffer, size_t size, int32_t flags,
                            int32_t timeoutMs);

// Sends all length bytes, waiting up to timeoutMs in all. Returns length (0 at
// once for length 0), or -1 with the last error recorded (15 on time-out or
// abort); bytes already sent before a failure stay sent.
int64_t OsSocketSendTimeout(OsSocket socket, const void* data, size_t length, int32_t flags,
                            int32_t timeoutMs);

// Wait kinds of a poll set.
enum : int32_t {
  kOsPollRead = 0,
  kOsPollWrite = 1,
  kOsPollException = 2,
};

// Sockets to wait on, each present once. Lives for one wait sequence; callers
// clear it before each new wait.
struct OsPollSet {
  std::vector<pollfd> entries;
  std::unordered_map<int, size_t> index;  // descriptor -> position in entries
};

// Lets a sequence of waits share one time budget: the first wait records its
// start, later ones get what is left.
struct OsWaitDeadline {
  bool started = false;
  uint32_t startMs = 0;
};

// Adds socket to the set for kind (merged with an earlier entry of the same
// socket). Adding socket -1, or running out of memory, ends the process.
void OsPollSetAdd(OsPollSet* set, int32_t kind, OsSocket socket);

// True when the last wait found socket ready for kind; false for a socket not
// in the set and for an unknown kind.
bool OsPollSetTest(const OsPollSet* set, int32_t kind, OsSocket socket);

// Empties the set.
void OsPollSetClear(OsPollSet* set);

// Waits up to timeoutMs (negative: no limit; with a deadline, what is left of
// it) for any socket of the set. Returns the number of readiness conditions
// found; 0 on time-out (last error 15), on abort (15) and on failure (errno);
// -1 with EBADF recorded when an entry is not an open descriptor. The set then
// holds the results for OsPollSetTest.
int32_t OsPollSetWait(OsPollSet* set, int32_t timeoutMs, OsWaitDeadline* deadline);

// Process-wide abort switch of socket waits: while it is non-zero every wait
// of this layer gives up with code 15 within about 100 ms, also a wait that
// was already blocked when it was set. Written by atomic exchange.
extern std::atomic<uint8_t> OsSocketAbortFlag;

// Opens the process-wide loopback datagram socket when it is closed; a failure
// records the last error and leaves it closed.
void OsWakeupSocketOpen();

// Closes the wake-up socket when it is open (a failed close records errno).
void OsWakeupSocketClose();

// Sends one 4-byte datagram of zeros on the wake-up socket when it is open (a
// failed send records errno); nothing when it is closed.
void OsWakeupSocketSignal();
