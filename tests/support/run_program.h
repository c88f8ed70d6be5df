// Runs a program as a child process and collects its exit status, standard output and standard error.
#pragma once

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

}  // namespace test
