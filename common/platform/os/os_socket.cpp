// Sockets, name resolution, poll sets, the socket abort flag and the wake-up socket of the OS layer.
#include "common/platform/os/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"

std::atomic<uint8_t> OsSocketAbortFlag{0};

namespace {

// Request masks added per kind, and the masks a returned event set is tested
// against (errors and hang-ups count as ready so that the caller's next call
// reports them).
constexpr short kReadRequest = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr short kReadTest = kReadRequest | POLLERR | POLLHUP;
constexpr short kWriteRequest = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr short kWriteTest = kWriteRequest | POLLERR;
constexpr short kExceptionMask = POLLPRI;
static_assert(kReadRequest == 193 && kReadTest == 217 && kWriteRequest == 772 &&
              kWriteTest == 780 && kExceptionMask == 2);

// While the abort flag is up no single poll lasts longer than this, and a wait
// of any length is cut into slices of this size so that it sees the flag go up.
constexpr int32_t kAbortSliceMs = 100;

// Full length of a local socket address; shorter ones (unnamed, abstract) are
// not shown as paths.
constexpr uint32_t kLocalAddressLength = sizeof(sockaddr_un);
static_assert(kLocalAddressLength == 110);

int Fd(OsSocket socket) { return static_cast<int>(socket); }

short RequestMask(int32_t kind) {
  switch (kind) {
    case kOsPollRead: return kReadRequest;
    case kOsPollWrite: return kWriteRequest;
    case kOsPollException: return kExceptionMask;
    default: return 0;
  }
}

OsAddress* NewEntry(const sockaddr* address, uint32_t length, int32_t family, int32_t type,
                    int32_t protocol) {
  if (length > sizeof(sockaddr_storage)) {
    OsRecordErrno(EINVAL);
    return nullptr;
  }
  auto* entry = new (std::nothrow) OsAddress{};
  if (entry == nullptr) {
    OsRecordErrno(ENOMEM);
    return nullptr;
  }
  if (address != nullptr) std::memcpy(&entry->address, address, length);
  entry->length = length;
  entry->family = family;
  entry->socketType = type;
  entry->protocol = protocol;
  return entry;
}

bool HasFamily(const OsAddress* entry, int family, size_t minLength) {
  return entry != nullptr && entry->family == family && entry->length >= minLength;
}

void EmptyBuffer(char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

// inet_ntop of the entry's address into buffer; family checked by the caller.
char* IpToText(const OsAddress* entry, int family, char* buffer, size_t size, uint16_t* port) {
  const void* bytes = family == AF_INET
                          ? static_cast<const void*>(OsAddressIPv4(entry, port))
                          : static_cast<const void*>(OsAddressIPv6(entry, port));
  if (bytes == nullptr) {
    EmptyBuffer(buffer, size);
    return nullptr;
  }
  if (buffer == nullptr && size > 0) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  // No room at all reads as inet_ntop's own "does not fit".
  if (size == 0 ||
      inet_ntop(family, bytes, buffer, static_cast<socklen_t>(std::min<size_t>(size, 0x7fffffff))) ==
          nullptr) {
    OsRecordErrno(size == 0 ? ENOSPC : errno);
    EmptyBuffer(buffer, size);
    return nullptr;
  }
  return buffer;
}

// Wake-up socket state. The open flag, not the handle value, says whether it is
// open: a failed open must not look like an open socket, and descriptor 0 is a
// valid socket when standard input was closed. The mutex keeps a signal from
// writing to a descriptor that a concurrent close just gave back to the system
// (and that may already belong to another file or connection).
std::mutex g_wakeupMutex;
bool g_wakeupOpen = false;
OsSocket g_wakeupSocket = kOsInvalidSocket;

}  // namespace

OsAddress* OsResolveAddress(const char* host, int32_t port, uint32_t flags) {
  char service[16];
  std::snprintf(service, sizeof service, "%i", port);

  addrinfo hints{};
  if (flags & kOsResolveIPv4) hints.ai_family = AF_INET;
  if (flags & kOsResolveIPv6) hints.ai_family = AF_INET6;
  if (flags & kOsResolvePassive) hints.ai_flags |= AI_PASSIVE;
  if (flags & kOsResolveNumericHost) hints.ai_flags |= AI_NUMERICHOST;
  if (flags & kOsResolveStream) {
    hints.ai_socktype = SOCK_STREAM;
  } else if (flags & kOsResolveDatagram) {
    hints.ai_socktype = SOCK_DGRAM;
  }

  addrinfo* found = nullptr;
  int status = getaddrinfo(host, service, flags != 0 ? &hints : nullptr, &found);
  if (status != 0) {
    OsSetLastError(kOsErrorKindResolver, status);
    return nullptr;
  }

  OsAddress* head = nullptr;
  OsAddress** tail = &head;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    OsAddress* entry = NewEntry(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_socktype,
                                ai->ai_protocol);
    if (entry == nullptr) break;
    *tail = entry;
    tail = &entry->next;
  }
  freeaddrinfo(found);
  return head;
}

OsAddress* OsAddressNext(const OsAddress* entry) { return entry != nullptr ? entry->next : nullptr; }

void OsAddressListFree(OsAddress* list) {
  while (list != nullptr) {
    OsAddress* next = list->next;
    delete list;
    list = next;
  }
}

OsAddress* OsAddressListClone(const OsAddress* list) {
  OsAddress* head = nullptr;
  OsAddress** tail = &head;
  for (const OsAddress* e = list; e != nullptr; e = e->next) {
    OsAddress* copy = new (std::nothrow) OsAddress(*e);
    if (copy == nullptr) {
      OsAddressListFree(head);
      OsRecordErrno(ENOMEM);
      return nullptr;
    }
    copy->next = nullptr;
    *tail = copy;
    tail = &copy->next;
  }
  return head;
}

int32_t OsAddressFamily(const OsAddress* entry) {
  if (entry == nullptr) return -1;
  switch (entry->family) {
    case AF_INET: return kOsFamilyIPv4;
    case AF_INET6: return kOsFamilyIPv6;
    case AF_UNIX: return kOsFamilyLocal;
    default: return -1;
  }
}

const uint8_t* OsAddressIPv4(const OsAddress* entry, uint16_t* port) {
  if (!HasFamily(entry, AF_INET, sizeof(sockaddr_in))) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&entry->address);
  if (port != nullptr) *port = ntohs(in->sin_port);
  return reinterpret_cast<const uint8_t*>(&in->sin_addr);
}

const uint8_t* OsAddressIPv6(const OsAddress* entry, uint16_t* port) {
  if (!HasFamily(entry, AF_INET6, sizeof(sockaddr_in6))) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&entry->address);
  if (port != nullptr) *port = ntohs(in6->sin6_port);
  return in6->sin6_addr.s6_addr;
}

char* OsAddressIPv4ToText(const OsAddress* entry, char* buffer, size_t size, uint16_t* port) {
  return IpToText(entry, AF_INET, buffer, size, port);
}

char* OsAddressIPv6ToText(const OsAddress* entry, char* buffer, size_t size, uint16_t* port) {
  return IpToText(entry, AF_INET6, buffer, size, port);
}

char* OsAddressToText(const OsAddress* entry, char* buffer, size_t size, uint16_t* port) {
  if (entry != nullptr && entry->family == AF_INET) return IpToText(entry, AF_INET, buffer, size, port);
  if (entry != nullptr && entry->family == AF_INET6) {
    return IpToText(entry, AF_INET6, buffer, size, port);
  }
  if (entry != nullptr && entry->family == AF_UNIX && entry->length == kLocalAddressLength) {
    if (buffer == nullptr && size > 0) {
      OsSetPortableError(kOsErrInvalid);
      return nullptr;
    }
    // The storage is zeroed past the address, so the path is terminated even
    // when it fills sun_path.
    const auto* un = reinterpret_cast<const sockaddr_un*>(&entry->address);
    StrCopy(buffer, size, un->sun_path);
    return buffer;
  }
  OsRecordErrno(EAFNOSUPPORT);
  EmptyBuffer(buffer, size);
  return nullptr;
}

OsSocket OsSocketCreate(const OsAddress* entry) {
  if (entry == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return kOsInvalidSocket;
  }
  // Close-on-exec from the start, so that no child started by another thread
  // in between inherits the socket.
  int fd = ::socket(entry->family, entry->socketType | SOCK_CLOEXEC, entry->protocol);
  if (fd < 0) {
    OsRecordErrno();
    return kOsInvalidSocket;
  }
  const int32_t v6Only = 1;
  if (entry->family == AF_INET6 &&
      OsSocketSetOption(fd, kOsSockOptIPv6Only, &v6Only, sizeof v6Only) != 0 &&
      OsGetLastError() != kOsErrInvalid) {
    ::close(fd);  // keeps the recorded reason
    return kOsInvalidSocket;
  }
  return fd;
}

int32_t OsSocketClose(OsSocket socket) {
  if (::close(Fd(socket)) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int32_t OsSocketShutdown(OsSocket socket, int32_t how) {
  int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
  if (::shutdown(Fd(socket), mode) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int32_t OsSocketChangeFlags(OsSocket socket, int32_t set, int32_t clear) {
  int old = ::fcntl(Fd(socket), F_GETFL);
  if (old < 0) {
    OsRecordErrno();
    return -1;
  }
  int wanted = (old | set) & ~clear;
  if (wanted != old && ::fcntl(Fd(socket), F_SETFL, wanted) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int32_t OsSocketGetPendingError(OsSocket socket, int32_t* error) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
    OsRecordErrno();
    return -1;
  }
  if (error != nullptr) *error = value;
  return 0;
}

int32_t OsSocketSetOption(OsSocket socket, int32_t kind, const void* value, size_t size) {
  if (value == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  const bool groupKind = kind == kOsSockOptJoinGroup || kind == kOsSockOptLeaveGroup;
  if (size < sizeof(int32_t) && groupKind) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  int32_t number = 0;
  if (size >= sizeof(int32_t)) std::memcpy(&number, value, sizeof number);

  int level = 0;
  int option = 0;
  switch (kind) {
    case kOsSockOptNonBlocking:
      return number != 0 ? OsSocketChangeFlags(socket, O_NONBLOCK, 0)
                         : OsSocketChangeFlags(socket, 0, O_NONBLOCK);
    case kOsSockOptReuseAddress: level = SOL_SOCKET; option = SO_REUSEADDR; break;
    case kOsSockOptIPv6Only: level = IPPROTO_IPV6; option = IPV6_V6ONLY; break;
    case kOsSockOptMulticastIf: level = IPPROTO_IP; option = IP_MULTICAST_IF; break;
    case kOsSockOptMulticastTtl: level = IPPROTO_IP; option = IP_MULTICAST_TTL; break;
    case kOsSockOptMulticastLoop: level = IPPROTO_IP; option = IP_MULTICAST_LOOP; break;
    case kOsSockOptMulticastIf6: level = IPPROTO_IPV6; option = IPV6_MULTICAST_IF; break;
    case kOsSockOptMulticastHops: level = IPPROTO_IPV6; option = IPV6_MULTICAST_HOPS; break;
    case kOsSockOptMulticastLoop6: level = IPPROTO_IPV6; option = IPV6_MULTICAST_LOOP; break;
    case kOsSockOptNoDelay: level = IPPROTO_TCP; option = TCP_NODELAY; break;
    case kOsSockOptNone: return 0;
    case kOsSockOptReceiveBuffer: level = SOL_SOCKET; option = SO_RCVBUF; break;
    case kOsSockOptSendBuffer: level = SOL_SOCKET; option = SO_SNDBUF; break;
    case kOsSockOptJoinGroup:
    case kOsSockOptLeaveGroup: {
      OsMulticastRequest request{};
      if (size == sizeof request) std::memcpy(&request, value, sizeof request);
      const bool join = kind == kOsSockOptJoinGroup;
      int rc;
      if (size == sizeof request && HasFamily(request.group, AF_INET, sizeof(sockaddr_in))) {
        ip_mreq mreq{};
        mreq.imr_multiaddr =
            reinterpret_cast<const sockaddr_in*>(&request.group->address)->sin_addr;
        mreq.imr_interface.s_addr = request.interface;
        rc = ::setsockopt(Fd(socket), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                          &mreq, sizeof mreq);
      } else if (size == sizeof request &&
                 HasFamily(request.group, AF_INET6, sizeof(sockaddr_in6))) {
        ipv6_mreq mreq{};
        mreq.ipv6mr_multiaddr =
            reinterpret_cast<const sockaddr_in6*>(&request.group->address)->sin6_addr;
        mreq.ipv6mr_interface = request.interface;
        rc = ::setsockopt(Fd(socket), IPPROTO_IPV6,
                          join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &mreq, sizeof mreq);
      } else {
        OsSetPortableError(kOsErrInvalid);
        return -1;
      }
      if (rc != 0) {
        OsRecordErrno();
        return -1;
      }
      return 0;
    }
    default:
      // Unknown kinds are refused without a reason, so that a caller probing
      // for an option keeps the last error of its real work.
      return -1;
  }
  if (::setsockopt(Fd(socket), level, option, &number, sizeof number) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

void OsSocketSetOptionInt(OsSocket socket, int32_t kind, int32_t value) {
  (void)OsSocketSetOption(socket, kind, &value, sizeof value);
}

int64_t OsSocketSend(OsSocket socket, const void* data, size_t length, int32_t flags) {
  int sysFlags = MSG_NOSIGNAL | ((flags & kOsSocketOutOfBand) ? MSG_OOB : 0);
  ssize_t sent = ::send(Fd(socket), data, length, sysFlags);
  if (sent < 0) {
    OsRecordErrno();
    return -1;
  }
  return sent;
}

int64_t OsSocketRecv(OsSocket socket, void* buffer, size_t size, int32_t flags) {
  int sysFlags = MSG_NOSIGNAL | ((flags & kOsSocketOutOfBand) ? MSG_OOB : 0) |
                 ((flags & kOsSocketPeek) ? MSG_PEEK : 0);
  ssize_t got = ::recv(Fd(socket), buffer, size, sysFlags);
  if (got < 0) {
    OsRecordErrno();
    return -1;
  }
  return got;
}

int32_t OsSocketConnect(OsSocket socket, const OsAddress* entry, int32_t timeoutMs) {
  if (socket == kOsInvalidSocket || entry == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (OsSocketChangeFlags(socket, O_NONBLOCK, 0) != 0) return -1;
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&entry->address), entry->length) ==
      0) {
    return 0;
  }
  OsRecordErrno();
  if (OsGetLastError() != kOsErrWouldBlock) return -1;

  OsPollSet set;
  OsPollSetAdd(&set, kOsPollWrite, socket);
  OsPollSetAdd(&set, kOsPollException, socket);
  while (OsPollSetWait(&set, timeoutMs, nullptr) > 0) {
    int32_t pending = 0;
    if (OsSocketGetPendingError(socket, &pending) != 0) return -1;
    OsRecordErrno(pending);
    const bool writable = OsPollSetTest(&set, kOsPollWrite, socket);
    if (writable || pending == 0) {
      if (writable && pending == 0) return 0;
      // Ready for an exception only, without an error: not connected, and the
      // failure must not read as success.
      if (pending == 0) OsSetPortableError(kOsErrNotConnected);
      return -1;
    }
    if (OsGetLastError() != kOsErrWouldBlock) return -1;
    OsPollSetClear(&set);
    OsPollSetAdd(&set, kOsPollWrite, socket);
    OsPollSetAdd(&set, kOsPollException, socket);
  }
  return -1;
}

int64_t OsSocketRecvTimeout(OsSocket socket, void* buffer, size_t size, int32_t flags,
                            int32_t timeoutMs) {
  if (socket == kOsInvalidSocket) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  // Bytes that are already there are taken at once: the wait (a poll call)
  // is made only when the receive would block. Whatever the socket's mode,
  // this first receive does not block.
  const int sysFlags = MSG_NOSIGNAL | MSG_DONTWAIT | ((flags & kOsSocketOutOfBand) ? MSG_OOB : 0) |
                       ((flags & kOsSocketPeek) ? MSG_PEEK : 0);
  ssize_t first = ::recv(Fd(socket), buffer, size, sysFlags);
  if (first >= 0) return first;
  OsRecordErrno();
  if (OsGetLastError() != kOsErrWouldBlock) return -1;
  OsWaitDeadline deadline;
  OsPollSet set;
  for (;;) {
    OsPollSetClear(&set);
    OsPollSetAdd(&set, kOsPollRead, socket);
    if (OsPollSetWait(&set, timeoutMs, &deadline) <= 0) return -1;
    int64_t got = OsSocketRecv(socket, buffer, size, flags & (kOsSocketOutOfBand | kOsSocketPeek));
    if (got >= 0) return got;
    if (OsGetLastError() != kOsErrWouldBlock) return -1;
  }
}

int64_t OsSocketSendTimeout(OsSocket socket, const void* data, size_t length, int32_t flags,
                            int32_t timeoutMs) {
  if (socket == kOsInvalidSocket) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (length == 0) return 0;
  OsWaitDeadline deadline;
  OsPollSet set;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    OsPollSetClear(&set);
    OsPollSetAdd(&set, kOsPollWrite, socket);
    if (OsPollSetWait(&set, timeoutMs, &deadline) <= 0) return -1;
    if (!OsPollSetTest(&set, kOsPollWrite, socket)) {
      // Only a hang-up came back: the connection cannot take data any more.
      OsRecordErrno(EPIPE);
      return -1;
    }
    int64_t sent = OsSocketSend(socket, bytes + done, length - done, flags & kOsSocketOutOfBand);
    if (sent < 0) {
      if (OsGetLastError() != kOsErrWouldBlock) return -1;
      continue;
    }
    done += static_cast<size_t>(sent);
  }
  return static_cast<int64_t>(length);
}

void OsPollSetAdd(OsPollSet* set, int32_t kind, OsSocket socket) {
  if (socket == kOsInvalidSocket) std::abort();
  const short mask = RequestMask(kind);
  const int fd = Fd(socket);
  auto found = set->index.find(fd);
  if (found != set->index.end()) {
    pollfd& entry = set->entries[found->second];
    entry.events |= mask;
    entry.revents |= mask;
    return;
  }
  // A set is a handful of sockets; running out of memory here leaves no sound
  // way on (the function cannot fail), which std::terminate through noexcept
  // makes explicit.
  [&]() noexcept {
    set->index.emplace(fd, set->entries.size());
    set->entries.push_back(pollfd{fd, mask, mask});
  }();
}

bool OsPollSetTest(const OsPollSet* set, int32_t kind, OsSocket socket) {
  short test;
  switch (kind) {
    case kOsPollRead: test = kReadTest; break;
    case kOsPollWrite: test = kWriteTest; break;
    case kOsPollException: test = kExceptionMask; break;
    default: return false;
  }
  auto found = set->index.find(Fd(socket));
  if (found == set->index.end()) return false;
  return (set->entries[found->second].revents & test) != 0;
}

void OsPollSetClear(OsPollSet* set) {
  set->entries.clear();
  set->index.clear();
}

int32_t OsPollSetWait(OsPollSet* set, int32_t timeoutMs, OsWaitDeadline* deadline) {
  if (deadline != nullptr && timeoutMs > 0) {
    if (deadline->started) {
      int64_t left = int64_t{timeoutMs} - int64_t{OsElapsedMs(deadline->startMs)};
      if (left < 0) {
        OsSetPortableError(kOsErrTimedOut);
        return 0;
      }
      timeoutMs = static_cast<int32_t>(left);
    } else {
      deadline->startMs = static_cast<uint32_t>(OsMonotonicMs());
      deadline->started = true;
    }
  }
  // Aborting already: one short poll and give up, whatever was asked.
  if (OsSocketAbortFlag.load() != 0) timeoutMs = kAbortSliceMs;

  // The wait runs in slices so that an abort raised while it is blocked ends
  // it within one slice.
  const uint64_t begin = OsMonotonicMs();
  int found;
  for (;;) {
    int slice = kAbortSliceMs;
    if (timeoutMs >= 0) {
      uint64_t spent = OsMonotonicMs() - begin;
      uint64_t left = spent >= static_cast<uint64_t>(timeoutMs) ? 0 : timeoutMs - spent;
      slice = static_cast<int>(std::min<uint64_t>(left, kAbortSliceMs));
    }
    found = ::poll(set->entries.data(), set->entries.size(), slice);
    if (found < 0) {
      if (errno == EINTR) continue;
      OsRecordErrno();
      return 0;
    }
    if (found > 0) break;
    if (timeoutMs >= 0 && OsMonotonicMs() - begin >= static_cast<uint64_t>(timeoutMs)) break;
    if (OsSocketAbortFlag.load() != 0) break;
  }
  if (found == 0) {
    OsSetPortableError(kOsErrTimedOut);
    return 0;
  }

  int32_t count = 0;
  for (pollfd& entry : set->entries) {
    if (entry.revents & POLLNVAL) {
      OsRecordErrno(EBADF);
      return -1;
    }
    if (entry.revents & kReadTest) {
      entry.revents |= kReadRequest;
      ++count;
    }
    if (entry.revents & kWriteTest) {
      entry.revents |= kWriteRequest;
      ++count;
    }
    if (entry.revents & POLLPRI) ++count;
    entry.events = entry.revents;
  }
  return count;
}

void OsWakeupSocketOpen() {
  std::lock_guard<std::mutex> lock(g_wakeupMutex);
  if (g_wakeupOpen) return;
  OsAddress* loopback = OsResolveAddress("127.0.0.1", 0, kOsResolveDatagram);
  if (loopback == nullptr) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    OsRecordErrno();
    OsAddressListFree(loopback);
    return;
  }
  g_wakeupSocket = fd;
  g_wakeupOpen = true;
  const auto* address = reinterpret_cast<const sockaddr*>(&loopback->address);
  // The datagram is only a nudge; a socket that could not be bound or
  // connected is kept all the same, and its failed sends are recorded.
  if (::bind(fd, address, loopback->length) != 0) OsRecordErrno();
  if (::connect(fd, address, loopback->length) != 0) OsRecordErrno();
  OsAddressListFree(loopback);
}

void OsWakeupSocketClose() {
  std::lock_guard<std::mutex> lock(g_wakeupMutex);
  if (!g_wakeupOpen) return;
  if (::close(Fd(g_wakeupSocket)) != 0) OsRecordErrno();
  g_wakeupSocket = kOsInvalidSocket;
  g_wakeupOpen = false;
}

void OsWakeupSocketSignal() {
  std::lock_guard<std::mutex> lock(g_wakeupMutex);
  if (!g_wakeupOpen) return;
  const uint8_t zeros[4] = {};
  if (::send(Fd(g_wakeupSocket), zeros, sizeof zeros, MSG_NOSIGNAL) < 0) OsRecordErrno();
}
