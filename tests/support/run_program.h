// Runs a program as a child process and collects its exit status, standard output and standard error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct ProgramResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// Runs `path` with `args` (argv[0] is `path`) in `workingDirectory` (empty:
// the current one). The child's environment is this process's, with each
// entry of `environment` set (a value) or removed (std::nullopt). Aborts the
// test program when the child cannot be started.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment = {},
                         const std::string& workingDirectory = {});

// The same; `started` runs on a thread of its own with the child's process ID
// once the child is started, while its output is being collected, so that a
// test can act on the running program (send it a signal). RunProgram returns
// after the child ended and `started` returned.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment,
                         const std::string& workingDirectory,
                         const std::function<void(pid_t)>& started);

}  // namespace test
