// Child-process runner for tests: pipes for both output streams, environment changes, exit status.
#include "tests/support/run_program.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace test {

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment,
                         const std::string& workingDirectory) {
  // Forwards with an empty callback, so no starter thread is made.
  return RunProgram(path, args, environment, workingDirectory, {});
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment,
                         const std::string& workingDirectory,
                         const std::function<void(pid_t)>& started) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    std::perror("pipe");
    std::abort();
  }
  std::vector<std::string> argvStrings;
  argvStrings.push_back(path);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argvStrings' own buffers, so argvStrings must stay unchanged
  // until execv; data() on a non-const string gives the writable char* that execv takes.
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  // The child puts the pipes' write ends on descriptors 1 and 2 and closes all four originals, so
  // only descriptors 1 and 2 keep the pipes open on the child's side.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    for (const auto& [name, value] : environment) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // Exit codes 126 for a failed chdir and 127 for a failed execv let a test tell a start failure
    // from the program's own result.
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see
  // end-of-file and the loop would not end.
  close(out[1]);
  close(err[1]);
  std::thread starter;
  // `started` is captured by reference; the join below, before RunProgram returns, keeps it alive
  // while the thread runs.
  if (started) starter = std::thread([&started, pid] { started(pid); });

  ProgramResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are drained together, so a child that fills one pipe while writing to the other
  // does not stall. A stream counts as closed on end-of-file or on a read error other than EINTR,
  // and its descriptor becomes -1 so that it is skipped.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both streams closed; the wait is retried when a signal
  // interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (starter.joinable()) starter.join();
  // For example, exit(3) gives exitCode 3 and signal 0, and a child killed by SIGTERM keeps
  // exitCode -1 with signal 15.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace test
