// Runs a piece of test code in a child process whose files cannot grow past a limit.
#pragma once

#include <cstdint>
#include <functional>

namespace test {

// Forks; the child ignores SIGXFSZ, sets RLIMIT_FSIZE to `limitBytes`, runs
// `body` and exits with its result. Returns the child's exit status, or -1 when
// the child could not be run or did not exit normally. Writes past the limit
// fail with EFBIG inside the child, which is how tests make a write fail half
// way while running as root.
int RunWithFileSizeLimit(uint64_t limitBytes, const std::function<int()>& body);

}  // namespace test
