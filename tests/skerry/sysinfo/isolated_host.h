// Runs a piece of a test in a child process with its own host name and an empty network.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace sysinfo_test {

// Forks a child that enters new UTS and network namespaces (so it may change
// its host and domain names, and its name look-ups cannot leave the machine),
// runs `body` there and hands back the text `body` returned. nullopt when the
// namespaces cannot be made (the caller skips); a child that crashes or exits
// otherwise fails the calling test.
std::optional<std::string> RunIsolated(const std::function<std::string()>& body);

}  // namespace sysinfo_test
