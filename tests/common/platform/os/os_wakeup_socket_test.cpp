// The process-wide wake-up socket: opened once, signalled only while open, closed after a failed open.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_socket.h"

namespace {

constexpr int32_t kSentinel = 999;

// Descriptors of this process that are datagram sockets bound to 127.0.0.1,
// which is what the wake-up socket is and nothing else in these tests is.
std::vector<int> LoopbackDatagramSockets() {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* d = ::readdir(dir)) {
    int fd = std::atoi(d->d_name);
    if (d->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        a.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

// Closes the wake-up socket whatever a test left behind.
struct CloseWakeupAtEnd {
  ~CloseWakeupAtEnd() { OsWakeupSocketClose(); }
};

TEST(OsWakeupSocket, OpenedTwiceIsOneSocket) {
  CloseWakeupAtEnd closeAtEnd;
  ASSERT_TRUE(LoopbackDatagramSockets().empty());
  OsWakeupSocketOpen();
  std::vector<int> first = LoopbackDatagramSockets();
  OsWakeupSocketOpen();
  std::vector<int> second = LoopbackDatagramSockets();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(second, first);

  // Bound to a port the system chose, and not inherited by programs we start.
  int fd = first[0];
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_NE(a.sin_port, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  OsWakeupSocketSignal();  // the nudge goes nowhere that anyone reads; it must not hurt

  OsWakeupSocketClose();
  EXPECT_TRUE(LoopbackDatagramSockets().empty());
  // Closing again, or signalling a closed socket, does nothing.
  OsSetPortableError(kSentinel);
  OsWakeupSocketClose();
  OsWakeupSocketSignal();
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(kSentinel));

  // It can be opened again after a close.
  OsWakeupSocketOpen();
  EXPECT_EQ(LoopbackDatagramSockets().size(), 1u);
}

TEST(OsWakeupSocket, SignalBeforeOpenDoesNothing) {
  OsSetPortableError(kSentinel);
  OsWakeupSocketSignal();
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(kSentinel));
  EXPECT_TRUE(LoopbackDatagramSockets().empty());
}

// Lowers the descriptor limit so that no new descriptor can be made; restores
// it when it goes out of scope.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(OsWakeupSocket, FailedOpenLeavesItClosed) {
  CloseWakeupAtEnd closeAtEnd;
  {
    NoNewDescriptors limit;
    OsSetPortableError(kSentinel);
    OsWakeupSocketOpen();
    EXPECT_NE(OsGetLastError(), static_cast<uint32_t>(kSentinel)) << "the failure is recorded";
    EXPECT_NE(OsGetLastError(), kOsErrNone);
  }
  EXPECT_TRUE(LoopbackDatagramSockets().empty());

  // Closed, not "open with no descriptor": signal and close find nothing to
  // do (on descriptor -1 they would record a bad descriptor)...
  OsSetPortableError(kSentinel);
  OsWakeupSocketSignal();
  OsWakeupSocketClose();
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(kSentinel));

  // ...and the next open really opens.
  OsWakeupSocketOpen();
  EXPECT_EQ(LoopbackDatagramSockets().size(), 1u);
}

}  // namespace
