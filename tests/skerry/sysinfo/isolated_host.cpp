// Runs a piece of a test in a child process with its own host name and an empty network.
#include "tests/skerry/sysinfo/isolated_host.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace sysinfo_test {
namespace {

// Exit status the child uses when it cannot create the namespaces; the parent turns it into
// nullopt so the caller can skip instead of failing.
constexpr int kNoNamespaces = 77;

// Loops because write may accept only part of the text; a return of zero or less ends the loop
// with false.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> RunIsolated(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  // Flushes every stdio stream before forking, so text still buffered in the parent is not written
  // a second time when the child's copy of the buffers is flushed.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return std::nullopt;
  }
  if (child == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0) _exit(kNoNamespaces);
    std::string result = body();
    _exit(WriteAll(fds[1], result) ? 0 : 1);
  }
  // The parent must close its own write end, or read would never see end of file while the parent
  // itself still holds a writer.
  close(fds[1]);
  std::string result;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaped only after the pipe is drained, so a child blocked writing a long result into a full
  // pipe cannot stall the wait.
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "isolated child ended with status " << status;
    return std::nullopt;
  }
  return result;
}

}  // namespace sysinfo_test
