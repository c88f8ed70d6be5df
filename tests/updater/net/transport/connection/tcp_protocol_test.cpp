// Tests of the updater's TCP protocol: resolve and connect retries with injected pauses, the cached address, closing.
#include "updater/net/transport/connection/tcp_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "updater/net/transport/connection/net_result.h"

namespace {

// A listening socket on a loopback address and an ephemeral port.
class Listener {
 public:
  explicit Listener(bool ipv6 = false) {
    // Binds to the loopback address with port 0, so the kernel picks a free port. ok_ is false if
    // the bind or listen fails, which the IPv6 test uses to skip.
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && listen(fd_, 8) == 0;
    sockaddr_storage bound{};
    socklen_t n = sizeof bound;
    // Reads the port the kernel chose back from the bound socket.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &n);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~Listener() {
    // Accepted sockets are closed too, so their peers see the close when the Listener goes away.
    for (int fd : accepted_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Stops listening; the port then refuses connections.
  void Close() {
    close(fd_);
    // The -1 keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
  // The next connection, or -1 when none comes within 5 s.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 5000 ms for a pending connection before giving up with -1.
    if (poll(&p, 1, 5000) != 1) return -1;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// What a client sent before closing: the bytes, and whether the close came within 5 s.
std::string ReadUntilClosed(int fd, bool* closed) {
  std::string got;
  *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout returns what arrived with closed still false, and a recv error also leaves it
    // false; only a clean end of stream (recv of 0) sets it true.
    if (poll(&p, 1, 5000) != 1) return got;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = n == 0;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// Records the pauses the protocol asks for instead of sleeping.
struct PauseLog {
  std::vector<int32_t> pauses;
  CTcpProtocol::Sleeper Sleeper() {
    // The lambda holds this, so the PauseLog must outlive every Connect that may call the sleeper.
    return [this](int32_t ms) { pauses.push_back(ms); };
  }
};

TEST(CTcpProtocol, AnUnresolvableHostIsTriedSixTimesWithFivePauses) {
  CTcpProtocol tcp;
  PauseLog log;
  int lookups = 0;
  tcp.SetSleeper(log.Sleeper());
  // The resolver receives the host without its ":8080" suffix, the port and kOsResolveStream.
  // Returning nullptr counts as a failed lookup.
  tcp.SetResolver([&](const char* host, int32_t port, uint32_t flags) -> OsAddress* {
    ++lookups;
    EXPECT_STREQ(host, "nowhere.skerry.example");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(flags, kOsResolveStream);
    return nullptr;
  });
  EXPECT_EQ(tcp.Connect("nowhere.skerry.example:8080", 8080, "nowhere.skerry.example"),
            kNetErrHostNotFound);
  // Six lookups with a 1000 ms pause between each pair, and none after the last.
  EXPECT_EQ(lookups, 6);
  EXPECT_EQ(log.pauses, std::vector<int32_t>(5, 1000));
  EXPECT_FALSE(tcp.IsConnected());
}

TEST(CTcpProtocol, TheCancelByteEndsTheResolveRetriesAtTheNextTurn) {
  CTcpProtocol tcp;
  int lookups = 0;
  int pauses = 0;
  tcp.SetResolver([&](const char*, int32_t, uint32_t) -> OsAddress* {
    ++lookups;
    return nullptr;
  });
  // Trace: lookup 1 fails, pause 1; lookup 2 fails, pause 2 sets cancel; lookup 3 fails and the
  // cancel check stops it before a third pause. That gives 3 lookups and 2 pauses, so cancel is
  // checked before each pause, not before each lookup.
  tcp.SetSleeper([&](int32_t) {
    // The user aborts during the second pause.
    if (++pauses == 2) tcp.SetCancel(true);
  });
  EXPECT_EQ(tcp.Connect("nowhere.skerry.example", 80, ""), kNetErrHostNotFound);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(lookups, 3);
}

TEST(CTcpProtocol, ARefusingAddressIsTriedFourTimes) {
  Listener gone;
  ASSERT_TRUE(gone.ok());
  const uint16_t port = gone.port();
  // The closed listener leaves a port on which nobody listens, so each connect is refused.
  gone.Close();

  CTcpProtocol tcp;
  PauseLog log;
  tcp.SetSleeper(log.Sleeper());
  // Four connect tries with three pauses between them.
  EXPECT_EQ(tcp.Connect("127.0.0.1", port, ""), kNetErrConnect);
  EXPECT_EQ(log.pauses, std::vector<int32_t>(3, 1000));
  EXPECT_FALSE(tcp.IsConnected());

  // Two addresses that both refuse: four tries each.
  log.pauses.clear();
  tcp.SetResolver([&](const char*, int32_t p, uint32_t flags) {
    OsAddress* first = OsResolveAddress("127.0.0.1", p, flags);
    OsAddress* second = OsResolveAddress("127.0.0.2", p, flags);
    // Links the second address after the first. Each is tried four times with three pauses, giving
    // six pauses in all and none between the two addresses.
    first->next = second;
    return first;
  });
  EXPECT_EQ(tcp.Connect("refusing.skerry.example", port, ""), kNetErrConnect);
  EXPECT_EQ(log.pauses.size(), 6u);

  // The cancel byte stops the connect retries too.
  log.pauses.clear();
  // With cancel already set, a refused connect is not retried and no pause is asked for.
  tcp.SetCancel(true);
  EXPECT_EQ(tcp.Connect("127.0.0.1", port, ""), kNetErrConnect);
  EXPECT_TRUE(log.pauses.empty());
}

TEST(CTcpProtocol, ConnectsSendsReceivesAndSeesThePeerClose) {
  Listener server;
  ASSERT_TRUE(server.ok());
  CTcpProtocol tcp;
  ASSERT_EQ(tcp.Connect("127.0.0.1", server.port(), "127.0.0.1"), kNetOk);
  EXPECT_TRUE(tcp.IsConnected());
  int peer = server.Accept();
  ASSERT_GE(peer, 0);

  EXPECT_EQ(tcp.Send("ping", 4, 5), 4);
  char got[8] = {};
  ASSERT_EQ(recv(peer, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "ping");

  ASSERT_EQ(send(peer, "pong", 4, 0), 4);
  char back[8] = {};
  EXPECT_EQ(tcp.Recv(back, sizeof back, 5), 4);
  EXPECT_STREQ(back, "pong");

  shutdown(peer, SHUT_WR);
  // After the peer's half-close a read gives 0 and the protocol counts itself disconnected; Close
  // then still returns 0.
  EXPECT_EQ(tcp.Recv(back, sizeof back, 5), 0);
  EXPECT_FALSE(tcp.IsConnected());
  EXPECT_EQ(tcp.Close(), 0);
}

TEST(CTcpProtocol, ReusesTheAddressThatConnectedUntilItIsFreed) {
  Listener server;
  ASSERT_TRUE(server.ok());
  CTcpProtocol tcp;
  int lookups = 0;
  // The counting resolver shows that the second Connect reuses the cached address, and that
  // FreeAddressCache forces a fresh lookup.
  tcp.SetResolver([&](const char* host, int32_t port, uint32_t flags) {
    ++lookups;
    return OsResolveAddress(host, port, flags);
  });
  ASSERT_EQ(tcp.Connect("127.0.0.1", server.port(), ""), kNetOk);
  EXPECT_TRUE(tcp.HasAddressCache());
  ASSERT_EQ(tcp.Connect("127.0.0.1", server.port(), ""), kNetOk);
  EXPECT_EQ(lookups, 1);
  tcp.FreeAddressCache();
  ASSERT_EQ(tcp.Connect("127.0.0.1", server.port(), ""), kNetOk);
  EXPECT_EQ(lookups, 2);
}

TEST(CTcpProtocol, ConnectsToABracketedIpv6Literal) {
  Listener server(true);
  // Skips instead of failing when no IPv6 loopback can be bound.
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  CTcpProtocol tcp;
  // The bracketed literal with its port suffix is passed as the host, so Connect must strip the
  // brackets and the suffix itself.
  const std::string host = "[::1]:" + std::to_string(server.port());
  ASSERT_EQ(tcp.Connect(host.c_str(), server.port(), host.c_str()), kNetOk);
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(tcp.Send("6", 1, 5), 1);
  char c = 0;
  EXPECT_EQ(recv(peer, &c, 1, 0), 1);
  EXPECT_EQ(c, '6');
}

TEST(CTcpProtocol, TheDestructorAndShutdownEndTheConnection) {
  Listener server;
  ASSERT_TRUE(server.ok());
  int first;
  {
    CTcpProtocol tcp;
    ASSERT_EQ(tcp.Connect("127.0.0.1", server.port(), ""), kNetOk);
    first = server.Accept();
    ASSERT_GE(first, 0);
    EXPECT_EQ(tcp.Send("bye", 3, 5), 3);
  }
  bool closed = false;
  // Destroying the protocol closes the socket: the peer reads "bye" and then an end of stream.
  EXPECT_EQ(ReadUntilClosed(first, &closed), "bye");
  EXPECT_TRUE(closed);

  CTcpProtocol tcp;
  ASSERT_EQ(tcp.Connect("127.0.0.1", server.port(), ""), kNetOk);
  int second = server.Accept();
  ASSERT_GE(second, 0);
  // Shutdown also ends the connection; afterwards a send gives -1 and a read gives 0.
  tcp.Shutdown();
  EXPECT_FALSE(tcp.IsConnected());
  EXPECT_EQ(ReadUntilClosed(second, &closed), "");
  EXPECT_TRUE(closed);
  char c;
  EXPECT_EQ(tcp.Send("x", 1, 1), -1);
  EXPECT_EQ(tcp.Recv(&c, 1, 0), 0);
}

}  // namespace
