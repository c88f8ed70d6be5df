// Sockets, options, connect, receive and send with time-outs, poll sets and the abort flag,
// against real peers on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/os_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a wait of 199.9 ms counts as 199. The lower bounds below sit
// a few milliseconds under each requested time-out to leave room for this and for timer grain.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Turns an errno value into the layer's last-error code by recording it as an errno-kind error and
// reading it back. The caller's last error is saved first and then put back as a portable code. A
// test can therefore compare with CodeOf(EBADF) without losing the value it checks next.
uint32_t CodeOf(int err) {
  uint32_t saved = OsGetLastError();
  OsSetLastError(kOsErrorKindErrno, err);
  uint32_t code = OsGetLastError();
  OsSetPortableError(static_cast<int32_t>(saved));
  return code;
}

// A last error no function of the layer records, to see that one stays untouched.
constexpr int32_t kSentinel = 999;

// Frees the whole list that OsResolveAddress returned, so an AddressList releases it on every way
// out of a test, including a failed ASSERT.
struct ListDeleter {
  void operator()(OsAddress* list) const { OsAddressListFree(list); }
};
using AddressList = std::unique_ptr<OsAddress, ListDeleter>;

// Asks for a numeric IPv4 stream entry, so no name lookup happens. Callers check the result for
// null before they use it.
AddressList Loopback(uint16_t port) {
  return AddressList(OsResolveAddress(
      "127.0.0.1", port, kOsResolveIPv4 | kOsResolveNumericHost | kOsResolveStream));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  // The value -1 means no descriptor is held, and Reset and the destructor then close nothing.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source gives up its descriptor, so only one Fd ever closes it.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // The descriptor held so far is closed before the new one is taken over; otherwise assigning
    // into a live Fd would leave the old one open.
    Reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { Reset(); }
  // Setting fd to -1 after close makes a second call do nothing. Tests call Reset on the server
  // end to close it early, so the client sees end of stream or a reset.
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A TCP listener on 127.0.0.1 with a port the system picks.
struct Listener {
  // Owned by the listener and closed when it goes out of scope. ClosedPort relies on this.
  Fd sock;
  uint16_t port = 0;

  // Binding port 0 makes the system choose a free port, which getsockname reads back. A backlog of
  // 0 is what the connect-timeout tests pass in.
  explicit Listener(int backlog = 16) {
    sock = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_GE(sock.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(sock.fd, backlog), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }

  // The next connection, waiting at most 5 s.
  Fd Accept() {
    // Waits on poll with a 5 s limit, so a connection that never comes yields an empty Fd instead
    // of blocking accept forever.
    pollfd p{sock.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return Fd();
    return Fd(::accept4(sock.fd, nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// A client socket of the layer connected to a server-side descriptor.
struct Connection {
  // Starts as kOsInvalidSocket so that the destructor closes only a socket that was really
  // created.
  OsSocket client = kOsInvalidSocket;
  Fd server;
  // Only the client end is closed here; the server Fd member closes itself.
  ~Connection() {
    if (client != kOsInvalidSocket) (void)OsSocketClose(client);
  }
};

// Resolves, creates, connects with a 5 s limit, then accepts the server end. A failing step is
// only an EXPECT, so the test goes on and shows its own failures. After this the client is
// non-blocking, as SucceedsAndLeavesTheSocketNonBlocking checks.
std::unique_ptr<Connection> Connect(Listener& listener) {
  auto c = std::make_unique<Connection>();
  AddressList to = Loopback(listener.port);
  EXPECT_NE(to, nullptr);
  c->client = OsSocketCreate(to.get());
  EXPECT_NE(c->client, kOsInvalidSocket);
  EXPECT_EQ(OsSocketConnect(c->client, to.get(), 5000), 0) << "last error " << OsGetLastError();
  c->server = listener.Accept();
  EXPECT_GE(c->server.fd, 0);
  return c;
}

// Shrinks the buffers of both ends so that a peer that does not read stalls
// the sender after a few kilobytes.
void MakeBuffersSmall(Connection& c) {
  // The client is set through the layer. The server end is a raw descriptor, so it takes
  // setsockopt directly.
  OsSocketSetOptionInt(c.client, kOsSockOptSendBuffer, 4096);
  int small = 4096;
  ::setsockopt(c.server.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// A port on 127.0.0.1 that nobody listens on (the system gave it out and it
// was closed again at once).
uint16_t ClosedPort() {
  // The listener closes its socket when this returns, so the port it was given has no listener
  // afterwards.
  Listener l;
  return l.port;
}

// Raises the abort flag after a delay; lowers it again when it goes out of scope.
class AbortLater {
 public:
  // The thread sleeps for delayMs and then raises the flag.
  explicit AbortLater(int delayMs)
      : thread_([delayMs] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          OsSocketAbortFlag.exchange(1);
        }) {}
  // Joining before lowering matters: if the flag were cleared first, the thread could still raise
  // it afterwards and leave it set for later tests.
  ~AbortLater() {
    thread_.join();
    OsSocketAbortFlag.exchange(0);
  }

 private:
  std::thread thread_;
};

// Sends one byte to a peer after 3 s unless cancelled first, so that an
// endless wait that misses the abort still ends and the test fails instead of
// hanging.
class Backstop {
 public:
  // wait_for with a predicate returns false only when 3 s pass without a cancel. Only then is the
  // byte sent, which wakes a client waiting to read. MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE.
  explicit Backstop(int fd)
      : thread_([this, fd] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, std::chrono::seconds(3), [this] { return cancelled_; })) {
            ::send(fd, "!", 1, MSG_NOSIGNAL);
          }
        }) {}
  // cancelled_ is set under the mutex before the notify, so the waiting thread cannot check the
  // predicate between the two steps and miss the cancel.
  ~Backstop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  // Declared after mutex_, cv_ and cancelled_, so all three exist before the thread starts using
  // them.
  std::thread thread_;
};

// Clears the flag on every way out of the raise-before path of ExpectAbortEnds.
struct LowerAbortFlag {
  ~LowerAbortFlag() { OsSocketAbortFlag.exchange(0); }
};

// ---------------------------------------------------------------- creation

TEST(OsSocketCreate, MakesACloseOnExecSocketOfTheEntrysKind) {
  // No connection is made. The entry only gives the family and socket type for the new socket.
  AddressList to = Loopback(80);
  ASSERT_NE(to, nullptr);
  OsSocket s = OsSocketCreate(to.get());
  ASSERT_NE(s, kOsInvalidSocket);
  // FD_CLOEXEC is read straight from the descriptor flags.
  EXPECT_NE(::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC, 0);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  EXPECT_EQ(OsSocketClose(s), 0);
}

TEST(OsSocketCreate, IPv6SocketsTakeIPv6Only) {
  AddressList to(OsResolveAddress("::1", 0, kOsResolveNumericHost | kOsResolveStream));
  ASSERT_NE(to, nullptr);
  OsSocket s = OsSocketCreate(to.get());
  // Both skips cover hosts without IPv6. The bind shows whether ::1 itself is usable.
  if (s == kOsInvalidSocket) GTEST_SKIP() << "no IPv6 sockets here";
  Fd guard(static_cast<int>(s));
  if (::bind(guard.fd, reinterpret_cast<const sockaddr*>(&to->address), to->length) != 0) {
    GTEST_SKIP() << "::1 is not available";
  }
  int only = 0;
  socklen_t len = sizeof only;
  // A 1 read back means the layer set IPV6_V6ONLY when it created the socket.
  ASSERT_EQ(::getsockopt(guard.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len), 0);
  EXPECT_EQ(only, 1);
}

TEST(OsSocketCreate, FailuresGiveMinusOneWithAReason) {
  OsSetPortableError(0);
  // A null entry is refused with kOsErrInvalid, so no system call is made.
  EXPECT_EQ(OsSocketCreate(nullptr), kOsInvalidSocket);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);

  OsAddress bogus{};
  // No family has this number, so socket() fails and the test expects its errno to be recorded as
  // it is.
  bogus.family = 4321;
  bogus.socketType = SOCK_STREAM;
  EXPECT_EQ(OsSocketCreate(&bogus), kOsInvalidSocket);
  EXPECT_EQ(OsGetLastError(), CodeOf(EAFNOSUPPORT));
}

TEST(OsSocketClose, ClosingNoSocketRecordsBadDescriptor) {
  // The system's EBADF is expected here, not kOsErrInvalid.
  EXPECT_EQ(OsSocketClose(kOsInvalidSocket), -1);
  EXPECT_EQ(OsGetLastError(), CodeOf(EBADF));
}

TEST(OsSocketShutdown, EndsSendingAndRefusesUnknownDirections) {
  Listener listener;
  auto c = Connect(listener);
  OsSetPortableError(0);
  // An unknown direction is refused with kOsErrInvalid. Direction 1 then ends sending, and the
  // peer reads end of stream.
  EXPECT_EQ(OsSocketShutdown(c->client, 7), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
  EXPECT_EQ(OsSocketShutdown(c->client, 1), 0);
  char byte;
  EXPECT_EQ(::recv(c->server.fd, &byte, 1, 0), 0);  // end of stream at the peer
}

// ----------------------------------------------------------------- options

TEST(OsSocketSetOption, UnknownKindFailsWithoutTouchingTheLastError) {
  Listener listener;
  auto c = Connect(listener);
  const int32_t one = 1;
  // Each listed kind returns -1 and leaves the sentinel in place, so a caller cannot tell these
  // apart from failures by the last error.
  for (int32_t kind : {0, 4, 5, 18, -1, 1000}) {
    OsSetPortableError(kSentinel);
    EXPECT_EQ(OsSocketSetOption(c->client, kind, &one, sizeof one), -1) << "kind " << kind;
    EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(kSentinel)) << "kind " << kind;
  }
  // The do-nothing kind is accepted.
  OsSetPortableError(kSentinel);
  // The kind that does nothing returns 0 and also leaves the last error alone.
  EXPECT_EQ(OsSocketSetOption(c->client, kOsSockOptNone, &one, sizeof one), 0);
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(kSentinel));
  // A missing value is an invalid argument.
  EXPECT_EQ(OsSocketSetOption(c->client, kOsSockOptNoDelay, nullptr, 4), -1);
  // A null value with a non-zero size is rejected before the option kind matters.
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
}

TEST(OsSocketSetOption, NonBlockingRoundTrips) {
  AddressList to = Loopback(80);
  OsSocket s = OsSocketCreate(to.get());
  ASSERT_NE(s, kOsInvalidSocket);
  Fd guard(static_cast<int>(s));
  // Reads O_NONBLOCK straight from the file status flags.
  auto nonBlocking = [&] { return (::fcntl(guard.fd, F_GETFL) & O_NONBLOCK) != 0; };
  ASSERT_FALSE(nonBlocking());

  const int32_t seven = 7;
  // Any non-zero 4-byte value switches the mode on, and setting it twice keeps it on.
  EXPECT_EQ(OsSocketSetOption(s, kOsSockOptNonBlocking, &seven, sizeof seven), 0);
  EXPECT_TRUE(nonBlocking());
  EXPECT_EQ(OsSocketSetOption(s, kOsSockOptNonBlocking, &seven, sizeof seven), 0);  // no change
  EXPECT_TRUE(nonBlocking());
  // A value shorter than 4 bytes counts as 0, whatever its bytes.
  const uint8_t shortValue[2] = {1, 1};
  // Both bytes are 1, yet the mode goes off, because values shorter than 4 bytes are read as 0.
  EXPECT_EQ(OsSocketSetOption(s, kOsSockOptNonBlocking, shortValue, sizeof shortValue), 0);
  EXPECT_FALSE(nonBlocking());
  OsSocketSetOptionInt(s, kOsSockOptNonBlocking, 1);
  EXPECT_TRUE(nonBlocking());
  OsSocketSetOptionInt(s, kOsSockOptNonBlocking, 0);
  EXPECT_FALSE(nonBlocking());
  // Other status flags survive.
  ASSERT_EQ(::fcntl(guard.fd, F_SETFL, ::fcntl(guard.fd, F_GETFL) | O_APPEND), 0);
  OsSocketSetOptionInt(s, kOsSockOptNonBlocking, 1);
  EXPECT_NE(::fcntl(guard.fd, F_GETFL) & O_APPEND, 0);

  // An invalid socket here gives the system's EBADF, unlike connect, receive and send, which give
  // kOsErrInvalid.
  EXPECT_EQ(OsSocketSetOption(kOsInvalidSocket, kOsSockOptNonBlocking, &seven, sizeof seven), -1);
  EXPECT_EQ(OsGetLastError(), CodeOf(EBADF));
}

TEST(OsSocketSetOption, SystemOptionsReachTheSocket) {
  struct Case {
    int32_t kind;
    int family;
    int type;
    int level;
    int option;
    int32_t value;
    int32_t readBackAtLeast;  // buffers come back doubled by the system
    bool exact;
  };
  const Case cases[] = {
      {kOsSockOptReuseAddress, AF_INET, SOCK_STREAM, SOL_SOCKET, SO_REUSEADDR, 1, 1, true},
      {kOsSockOptNoDelay, AF_INET, SOCK_STREAM, IPPROTO_TCP, TCP_NODELAY, 1, 1, true},
      {kOsSockOptReceiveBuffer, AF_INET, SOCK_STREAM, SOL_SOCKET, SO_RCVBUF, 8192, 8192, false},
      {kOsSockOptSendBuffer, AF_INET, SOCK_STREAM, SOL_SOCKET, SO_SNDBUF, 8192, 8192, false},
      {kOsSockOptMulticastIf, AF_INET, SOCK_DGRAM, IPPROTO_IP, IP_MULTICAST_IF,
       static_cast<int32_t>(htonl(INADDR_LOOPBACK)), static_cast<int32_t>(htonl(INADDR_LOOPBACK)),
       true},
      {kOsSockOptMulticastTtl, AF_INET, SOCK_DGRAM, IPPROTO_IP, IP_MULTICAST_TTL, 5, 5, true},
      {kOsSockOptMulticastLoop, AF_INET, SOCK_DGRAM, IPPROTO_IP, IP_MULTICAST_LOOP, 0, 0, true},
      {kOsSockOptIPv6Only, AF_INET6, SOCK_STREAM, IPPROTO_IPV6, IPV6_V6ONLY, 0, 0, true},
      {kOsSockOptMulticastIf6, AF_INET6, SOCK_DGRAM, IPPROTO_IPV6, IPV6_MULTICAST_IF, 0, 0, true},
      {kOsSockOptMulticastHops, AF_INET6, SOCK_DGRAM, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 3, 3,
       true},
      {kOsSockOptMulticastLoop6, AF_INET6, SOCK_DGRAM, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    Fd s(::socket(c.family, c.type, 0));
    // IPv6 rows are skipped only when socket creation fails for that family.
    if (s.fd < 0 && c.family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(s.fd, 0);
    // The raw descriptor is passed as the OsSocket.
    ASSERT_EQ(OsSocketSetOption(s.fd, c.kind, &c.value, sizeof c.value), 0)
        << "last error " << OsGetLastError();
    int32_t got = -12345;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockopt(s.fd, c.level, c.option, &got, &len), 0);
    // Buffer sizes come back at least as large as set. Every other row must read back exactly.
    if (c.exact) {
      EXPECT_EQ(got, c.readBackAtLeast);
    } else {
      EXPECT_GE(got, c.readBackAtLeast);
    }
  }
}

TEST(OsSocketSetOption, RefusedOptionRecordsTheSystemReason) {
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  OsSetPortableError(kSentinel);
  // TCP_NODELAY on a datagram socket is refused by the system. The test checks only that some
  // reason other than the sentinel was recorded.
  EXPECT_EQ(OsSocketSetOption(udp.fd, kOsSockOptNoDelay, &udp.fd, sizeof udp.fd), -1);
  EXPECT_NE(OsGetLastError(), static_cast<uint32_t>(kSentinel));
  EXPECT_NE(OsGetLastError(), kOsErrNone);
}

TEST(OsSocketSetOption, MulticastGroupsTakeACheckedRequest) {
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_GE(udp.fd, 0);
  AddressList group(OsResolveAddress("239.255.0.1", 0, kOsResolveNumericHost | kOsResolveDatagram));
  ASSERT_NE(group, nullptr);
  // A local-family entry is not an IP group, so a request naming it must be refused.
  OsAddress local{};
  local.family = AF_UNIX;
  local.length = 110;

  // The interface address is kept in network byte order, as IP_MULTICAST_IF takes it.
  const uint32_t loopbackInterface = htonl(INADDR_LOOPBACK);
  OsMulticastRequest join{group.get(), loopbackInterface};
  OsMulticastRequest noGroup{nullptr, loopbackInterface};
  OsMulticastRequest localGroup{&local, loopbackInterface};

  struct Bad {
    const void* value;
    size_t size;
  };
  const Bad bads[] = {
      {&join, 2},            // too short for a request
      {&join, 8},            // not a whole request
      {&join, 17},           // more than a request
      {&noGroup, sizeof noGroup},
      {&localGroup, sizeof localGroup},
  };
  // Join and leave check the request the same way. Each bad size or group gives kOsErrInvalid.
  for (int32_t kind : {kOsSockOptJoinGroup, kOsSockOptLeaveGroup}) {
    for (const Bad& b : bads) {
      OsSetPortableError(0);
      EXPECT_EQ(OsSocketSetOption(udp.fd, kind, b.value, b.size), -1) << "size " << b.size;
      EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
    }
  }

  // Joining and then leaving the group both succeed through the same request.
  EXPECT_EQ(OsSocketSetOption(udp.fd, kOsSockOptJoinGroup, &join, sizeof join), 0)
      << "last error " << OsGetLastError();
  EXPECT_EQ(OsSocketSetOption(udp.fd, kOsSockOptLeaveGroup, &join, sizeof join), 0);
  // Leaving a group that was not joined is the system's refusal.
  EXPECT_EQ(OsSocketSetOption(udp.fd, kOsSockOptLeaveGroup, &join, sizeof join), -1);
  // The second leave fails with the system's EADDRNOTAVAIL.
  EXPECT_EQ(OsGetLastError(), CodeOf(EADDRNOTAVAIL));
}

// --------------------------------------------------------------- poll sets

TEST(OsPollSet, OneSocketForReadAndWriteIsOneEntryWithBothMasks) {
  Listener listener;
  auto c = Connect(listener);
  // Adding the same socket for another condition ORs the new mask into its existing entry instead
  // of adding a second entry.
  OsPollSet set;
  OsPollSetAdd(&set, kOsPollRead, c->client);
  OsPollSetAdd(&set, kOsPollWrite, c->client);
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(set.entries[0].fd, static_cast<int>(c->client));
  EXPECT_EQ(set.entries[0].events, 193 | 772);
  OsPollSetAdd(&set, kOsPollException, c->client);
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(set.entries[0].events, 193 | 772 | 2);

  // A different descriptor gets an entry of its own.
  OsPollSetAdd(&set, kOsPollRead, c->server.fd);
  ASSERT_EQ(set.entries.size(), 2u);
  EXPECT_EQ(set.entries[1].events, 193);

  // Clear empties both the entries and the index, after which Test reports false for a socket that
  // was in the set.
  OsPollSetClear(&set);
  EXPECT_TRUE(set.entries.empty());
  EXPECT_TRUE(set.index.empty());
  EXPECT_FALSE(OsPollSetTest(&set, kOsPollRead, c->client));
}

TEST(OsPollSet, WaitReportsEachReadyConditionOnce) {
  Listener listener;
  auto c = Connect(listener);
  // One byte waiting makes the client readable. Its empty send buffer makes it writable too.
  ASSERT_EQ(::send(c->server.fd, "x", 1, 0), 1);

  OsPollSet set;
  OsPollSetAdd(&set, kOsPollRead, c->client);
  OsPollSetAdd(&set, kOsPollWrite, c->client);
  OsPollSetAdd(&set, kOsPollException, c->client);
  // The count is of conditions found, not sockets: one socket that is both readable and writable
  // gives 2.
  EXPECT_EQ(OsPollSetWait(&set, 5000, nullptr), 2);  // readable and writable
  EXPECT_TRUE(OsPollSetTest(&set, kOsPollRead, c->client));
  EXPECT_TRUE(OsPollSetTest(&set, kOsPollWrite, c->client));
  EXPECT_FALSE(OsPollSetTest(&set, kOsPollException, c->client));
  // The value 3 reports false even though the read and write conditions both hold.
  EXPECT_FALSE(OsPollSetTest(&set, 3, c->client));
  // A descriptor that was never added tests false.
  EXPECT_FALSE(OsPollSetTest(&set, kOsPollRead, c->server.fd));

  // Only what was asked for and found is reported.
  OsPollSetClear(&set);
  OsPollSetAdd(&set, kOsPollRead, c->server.fd);  // nothing to read there
  OsPollSetAdd(&set, kOsPollWrite, c->client);
  // The server has nothing to read and only the client's write condition is asked for, so the
  // count is 1.
  EXPECT_EQ(OsPollSetWait(&set, 5000, nullptr), 1);
  EXPECT_FALSE(OsPollSetTest(&set, kOsPollRead, c->server.fd));
  EXPECT_TRUE(OsPollSetTest(&set, kOsPollWrite, c->client));
}

TEST(OsPollSet, SilentSocketTimesOutWithCode15) {
  Listener listener;
  auto c = Connect(listener);
  OsPollSet set;
  OsPollSetAdd(&set, kOsPollRead, c->client);
  auto start = Clock::now();
  // A time-out returns 0 and also records kOsErrTimedOut, so a caller can tell it apart from a
  // return value that counts ready conditions.
  EXPECT_EQ(OsPollSetWait(&set, 200, nullptr), 0);
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_GE(MsSince(start), 190);
  EXPECT_LT(MsSince(start), 3000);

  // A zero wait only looks.
  OsPollSetClear(&set);
  OsPollSetAdd(&set, kOsPollRead, c->client);
  start = Clock::now();
  // A zero time-out returns at once with the same code when nothing is ready.
  EXPECT_EQ(OsPollSetWait(&set, 0, nullptr), 0);
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_LT(MsSince(start), 1000);
}

TEST(OsPollSet, EndlessWaitEndsWhenTheSocketBecomesReady) {
  Listener listener;
  auto c = Connect(listener);
  // The writer thread sends after 250 ms. A time-out of -1 means no limit, so the wait must last
  // until the byte arrives.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ::send(c->server.fd, "x", 1, 0);
  });
  OsPollSet set;
  OsPollSetAdd(&set, kOsPollRead, c->client);
  auto start = Clock::now();
  EXPECT_EQ(OsPollSetWait(&set, -1, nullptr), 1);
  EXPECT_GE(MsSince(start), 200);
  writer.join();
}

TEST(OsPollSet, DeadlineSharesOneBudgetOverSeveralWaits) {
  Listener listener;
  auto c = Connect(listener);
  OsPollSet set;

  // The first wait starts the clock.
  OsWaitDeadline fresh;
  OsPollSetAdd(&set, kOsPollRead, c->client);
  uint32_t before = static_cast<uint32_t>(OsMonotonicMs());
  EXPECT_EQ(OsPollSetWait(&set, 50, &fresh), 0);
  EXPECT_TRUE(fresh.started);
  // Unsigned subtraction stays right even if the millisecond counter wraps between the two
  // readings.
  EXPECT_LE(fresh.startMs - before, 1000u);

  // A spent budget gives up at once with code 15.
  OsWaitDeadline spent{true, static_cast<uint32_t>(OsMonotonicMs()) - 10000};
  OsPollSetClear(&set);
  OsPollSetAdd(&set, kOsPollRead, c->client);
  auto start = Clock::now();
  OsSetPortableError(0);
  EXPECT_EQ(OsPollSetWait(&set, 5000, &spent), 0);
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_LT(MsSince(start), 2500);

  // A budget mostly spent waits only for the rest.
  OsWaitDeadline late{true, static_cast<uint32_t>(OsMonotonicMs()) - 4800};
  OsPollSetClear(&set);
  OsPollSetAdd(&set, kOsPollRead, c->client);
  start = Clock::now();
  EXPECT_EQ(OsPollSetWait(&set, 5000, &late), 0);
  EXPECT_GE(MsSince(start), 150);
  EXPECT_LT(MsSince(start), 2500);
}

TEST(OsPollSet, ClosedDescriptorGivesMinusOneWithBadDescriptor) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  OsPollSet set;
  OsPollSetAdd(&set, kOsPollRead, fd);
  EXPECT_EQ(OsPollSetWait(&set, 1000, nullptr), -1);
  EXPECT_EQ(OsGetLastError(), CodeOf(EBADF));
}

TEST(OsPollSetDeathTest, AddingNoSocketEndsTheProcess) {
  // The threadsafe style runs the test again in a fresh child process, so threads left over from
  // other tests do not spoil the death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OsPollSet set;
  EXPECT_DEATH(OsPollSetAdd(&set, kOsPollRead, kOsInvalidSocket), "");
}

// ----------------------------------------------------------------- connect

TEST(OsSocketConnect, ClosedLocalPortIsRefusedWithCode23) {
  // Nothing listens on the port, so the loopback connect is refused and gives kOsErrRefused, not a
  // time-out.
  AddressList to = Loopback(ClosedPort());
  OsSocket s = OsSocketCreate(to.get());
  ASSERT_NE(s, kOsInvalidSocket);
  Fd guard(static_cast<int>(s));
  EXPECT_EQ(OsSocketConnect(s, to.get(), 5000), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrRefused);
}

TEST(OsSocketConnect, SucceedsAndLeavesTheSocketNonBlocking) {
  Listener listener;
  auto c = Connect(listener);
  // The socket stays non-blocking after the connect. This is why a later plain receive with
  // nothing pending gives kOsErrWouldBlock.
  EXPECT_NE(::fcntl(static_cast<int>(c->client), F_GETFL) & O_NONBLOCK, 0);

  AddressList to = Loopback(listener.port);
  OsSetPortableError(0);
  EXPECT_EQ(OsSocketConnect(kOsInvalidSocket, to.get(), 1000), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
}

// Fills the accept queue of a listener with a backlog of 0, so that further
// connection attempts are dropped and hang. Returns the fillers.
std::vector<std::unique_ptr<Connection>> FillAcceptQueue(Listener& listener) {
  // One client connects and is never accepted, so its finished connection stays in the backlog-0
  // listener's queue. The vector keeps it open until the caller's test ends.
  std::vector<std::unique_ptr<Connection>> fillers;
  AddressList to = Loopback(listener.port);
  auto c = std::make_unique<Connection>();
  c->client = OsSocketCreate(to.get());
  EXPECT_EQ(OsSocketConnect(c->client, to.get(), 5000), 0);
  fillers.push_back(std::move(c));
  return fillers;
}

TEST(OsSocketConnect, DroppedAttemptTimesOutWithCode15) {
  Listener listener(0);
  auto fillers = FillAcceptQueue(listener);
  AddressList to = Loopback(listener.port);
  OsSocket s = OsSocketCreate(to.get());
  Fd guard(static_cast<int>(s));
  auto start = Clock::now();
  int32_t rc = OsSocketConnect(s, to.get(), 300);
  // When the attempt succeeds anyway, the system queued it, and the test cannot show a time-out.
  if (rc == 0) GTEST_SKIP() << "this system does not drop attempts on a full queue";
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_GE(MsSince(start), 290);
  EXPECT_LT(MsSince(start), 3000);
}

// ------------------------------------------------------------------ receive

TEST(OsSocketRecvTimeout, ReceivesPeeksAndSeesTheEndOfStream) {
  Listener listener;
  auto c = Connect(listener);
  ASSERT_EQ(::send(c->server.fd, "hello", 5, 0), 5);
  char buf[16] = {};
  // A peek returns the 5 bytes and leaves them queued for the reads that follow.
  EXPECT_EQ(OsSocketRecvTimeout(c->client, buf, sizeof buf, kOsSocketPeek, 5000), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  std::memset(buf, 0, sizeof buf);
  // A length of 3 takes just "hel", and the plain receive after it gets the remaining "lo".
  EXPECT_EQ(OsSocketRecvTimeout(c->client, buf, 3, 0, 5000), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(OsSocketRecv(c->client, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");

  // Nothing pending on a non-blocking socket: would block.
  EXPECT_EQ(OsSocketRecv(c->client, buf, sizeof buf, 0), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrWouldBlock);

  // Closing the server end makes the next receive return 0, which is end of stream.
  c->server.Reset();
  EXPECT_EQ(OsSocketRecvTimeout(c->client, buf, sizeof buf, 0, 5000), 0);
}

TEST(OsSocketRecvTimeout, SilentPeerTimesOutAfterAbout500msWithCode15) {
  Listener listener;
  auto c = Connect(listener);
  char buf[16];
  auto start = Clock::now();
  // The peer never sends, so the 500 ms limit runs out with -1 and kOsErrTimedOut.
  EXPECT_EQ(OsSocketRecvTimeout(c->client, buf, sizeof buf, 0, 500), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_GE(MsSince(start), 490);
  EXPECT_LT(MsSince(start), 3000);
}

TEST(OsSocketRecvTimeout, NoSocketIsAnInvalidArgument) {
  char buf[4];
  OsSetPortableError(0);
  EXPECT_EQ(OsSocketRecvTimeout(kOsInvalidSocket, buf, sizeof buf, 0, 100), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
}

// -------------------------------------------------------------------- send

TEST(OsSocketSendTimeout, ZeroBytesReturnZeroAtOnce) {
  Listener listener;
  auto c = Connect(listener);
  MakeBuffersSmall(*c);
  // Fill the way to the peer so that any wait would last the whole time-out.
  std::vector<char> chunk(64 * 1024, 'z');
  // Plain sends on the non-blocking socket go on until one returns 0 or less, which leaves the
  // buffers full.
  while (OsSocketSend(c->client, chunk.data(), chunk.size(), 0) > 0) {
  }
  auto start = Clock::now();
  // A zero length returns 0 before any wait, even though the way to the peer is full.
  EXPECT_EQ(OsSocketSendTimeout(c->client, nullptr, 0, 0, 5000), 0);
  EXPECT_LT(MsSince(start), 1000);

  OsSetPortableError(0);
  EXPECT_EQ(OsSocketSendTimeout(kOsInvalidSocket, "x", 1, 0, 100), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrInvalid);
}

TEST(OsSocketSendTimeout, OneMebibyteToAReadingPeerIsSentWhole) {
  Listener listener;
  auto c = Connect(listener);
  // The small send buffer splits the mebibyte into many partial sends, which the layer must carry
  // on with until all is sent.
  OsSocketSetOptionInt(c->client, kOsSockOptSendBuffer, 16384);  // many partial sends
  std::vector<uint8_t> data(1 << 20);
  // Each 4096-byte block gets a different offset: byte 0 is 0, while byte 4096 is (126976 + 1) mod
  // 256 = 1. A block sent twice or out of order therefore fails the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 4096);

  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t buf[8192];
    for (;;) {
      // The reader stops at end of stream, on an error, or once it has as many bytes as were sent.
      ssize_t got = ::recv(c->server.fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      received.insert(received.end(), buf, buf + got);
      if (received.size() >= data.size()) break;
    }
  });
  EXPECT_EQ(OsSocketSendTimeout(c->client, data.data(), data.size(), 0, 10000),
            static_cast<int64_t>(data.size()))
      << "last error " << OsGetLastError();
  (void)OsSocketShutdown(c->client, 1);  // lets the reader end even after a failure
  reader.join();
  EXPECT_TRUE(received == data);
}

TEST(OsSocketSendTimeout, PeerThatDoesNotReadTimesOutWithCode15) {
  Listener listener;
  auto c = Connect(listener);
  MakeBuffersSmall(*c);
  // 8 MiB cannot fit in the shrunken buffers of a peer that never reads, so the send must stall
  // until its 300 ms run out.
  std::vector<char> data(8 << 20, 'q');
  auto start = Clock::now();
  EXPECT_EQ(OsSocketSendTimeout(c->client, data.data(), data.size(), 0, 300), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrTimedOut);
  EXPECT_GE(MsSince(start), 290);
  EXPECT_LT(MsSince(start), 3000);
}

TEST(OsSocketSendTimeout, ClosedPeerGivesBrokenPipeNotASignal) {
  // The test programs ignore SIGPIPE; put the default back so that a send
  // that raised it would end this program and fail the test.
  struct DefaultSigpipe {
    // The handler that was in place is saved here and put back by the destructor.
    void (*old)(int) = std::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigpipe() { std::signal(SIGPIPE, old); }
  } defaultSigpipe;
  Listener listener;
  auto c = Connect(listener);
  c->server.Reset();
  int64_t rc = 0;
  // The first sends after the peer closes can still succeed into the buffer, until the peer
  // answers with a reset. Up to 200 tries, 5 ms apart, wait for the first failure.
  for (int i = 0; i < 200 && rc >= 0; ++i) {
    rc = OsSocketSendTimeout(c->client, "data", 4, 0, 1000);
    if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rc, -1);
  uint32_t code = OsGetLastError();
  // Depending on timing the failure shows as a broken pipe or as a reset, and both are accepted.
  EXPECT_TRUE(code == kOsErrBrokenPipe || code == kOsErrReset) << "code " << code;
  // Still here: no SIGPIPE. The plain send says the same.
  EXPECT_EQ(OsSocketSend(c->client, "x", 1, 0), -1);
  EXPECT_EQ(OsGetLastError(), kOsErrBrokenPipe);
}

// ------------------------------------------------------------- abort flag

// Runs wait with the abort flag raised after 100 ms (or before it starts) and
// checks that the wait gives up with code 15 soon after, long before its own
// 5 s time-out.
void ExpectAbortEnds(const std::function<int64_t()>& wait, int64_t failed, bool raiseBefore) {
  auto start = Clock::now();
  int64_t rc;
  uint32_t code;
  // The wait's return value and error code are read inside each block, before the flag is lowered
  // again.
  if (raiseBefore) {
    // Destroyed at the end of this block, so the flag is back to 0 by the check after the wait.
    LowerAbortFlag lower;
    OsSocketAbortFlag.exchange(1);
    rc = wait();
    code = OsGetLastError();
  } else {
    // Its destructor joins the thread and lowers the flag before the elapsed time and flag are
    // checked.
    AbortLater abort(100);
    rc = wait();
    code = OsGetLastError();
  }
  int64_t elapsed = MsSince(start);
  EXPECT_EQ(rc, failed);
  EXPECT_EQ(code, kOsErrTimedOut);
  // The lower bound of 95 ms also holds when the flag is raised before the wait, because the wait
  // is expected to go on for about 100 ms before it gives up.
  EXPECT_GE(elapsed, 95);
  EXPECT_LT(elapsed, 1500) << "the wait did not see the abort";
  // Both blocks lower the flag on the way out, so any later test starts with it down.
  EXPECT_EQ(OsSocketAbortFlag.load(), 0);
}

TEST(OsSocketAbortFlag, EndsABlockedReceive) {
  Listener listener;
  auto c = Connect(listener);
  char buf[16];
  ExpectAbortEnds([&] { return OsSocketRecvTimeout(c->client, buf, sizeof buf, 0, 5000); }, -1,
                  false);
  // The receive after this has no time limit. If it missed the abort, the backstop's byte would
  // end it after about 3 s with a return of 1, failing the test instead of hanging it.
  Backstop backstop(c->server.fd);
  ExpectAbortEnds([&] { return OsSocketRecvTimeout(c->client, buf, sizeof buf, 0, -1); }, -1,
                  false);
}

TEST(OsSocketAbortFlag, RaisedBeforeAWaitLetsItPollAbout100ms) {
  Listener listener;
  auto c = Connect(listener);
  char buf[16];
  ExpectAbortEnds([&] { return OsSocketRecvTimeout(c->client, buf, sizeof buf, 0, 5000); }, -1,
                  true);
  Backstop backstop(c->server.fd);
  // An aborted poll-set wait returns 0, not -1, which is why 0 is passed as the failure value.
  ExpectAbortEnds(
      [&] {
        OsPollSet set;
        OsPollSetAdd(&set, kOsPollRead, c->client);
        return OsPollSetWait(&set, -1, nullptr);
      },
      0, true);
}

TEST(OsSocketAbortFlag, EndsABlockedSend) {
  Listener listener;
  auto c = Connect(listener);
  MakeBuffersSmall(*c);
  std::vector<char> data(8 << 20, 'q');
  // The small buffers make the 8 MiB send stall, so only the abort can end it before its 5 s
  // limit.
  ExpectAbortEnds(
      [&] { return OsSocketSendTimeout(c->client, data.data(), data.size(), 0, 5000); }, -1,
      false);
}

TEST(OsSocketAbortFlag, EndsAnEndlessPollSetWait) {
  Listener listener;
  auto c = Connect(listener);
  Backstop backstop(c->server.fd);
  ExpectAbortEnds(
      [&] {
        OsPollSet set;
        OsPollSetAdd(&set, kOsPollRead, c->client);
        return OsPollSetWait(&set, -1, nullptr);
      },
      0, false);
}

TEST(OsSocketAbortFlag, EndsAHangingConnect) {
  Listener listener(0);
  auto fillers = FillAcceptQueue(listener);
  AddressList to = Loopback(listener.port);
  OsSocket probe = OsSocketCreate(to.get());
  Fd probeGuard(static_cast<int>(probe));
  // A 50 ms probe shows whether attempts hang on a full queue here. Only a kOsErrTimedOut result
  // lets the test go on.
  if (OsSocketConnect(probe, to.get(), 50) == 0 || OsGetLastError() != kOsErrTimedOut) {
    GTEST_SKIP() << "this system does not drop attempts on a full queue";
  }
  OsSocket s = OsSocketCreate(to.get());
  Fd guard(static_cast<int>(s));
  // A fresh socket is used because the probe's attempt has already timed out.
  ExpectAbortEnds([&] { return OsSocketConnect(s, to.get(), 5000); }, -1, false);
}

}  // namespace
