// Scoped settings of the HTTP client's time bounds (head deadline, low-speed rule), made short for one test and restored after it.
#pragma once

#include <cstdint>

#include "common/net/http/http_transport.h"

namespace test {

// Sets the process-wide head deadline (heads and TLS handshakes) and puts
// the default back.
class ScopedHeadDeadline {
 public:
  explicit ScopedHeadDeadline(int32_t ms) { Orm::Common::Library::HttpSetHeadDeadlineMs(ms); }
  ~ScopedHeadDeadline() { Orm::Common::Library::HttpSetHeadDeadlineMs(0); }
  ScopedHeadDeadline(const ScopedHeadDeadline&) = delete;
  ScopedHeadDeadline& operator=(const ScopedHeadDeadline&) = delete;
};

// Sets the process-wide low-speed rule of body reads and puts the default back.
class ScopedLowSpeedRule {
 public:
  ScopedLowSpeedRule(uint64_t bytes, int32_t windowMs) {
    Orm::Common::Library::HttpSetLowSpeedRule(bytes, windowMs);
  }
  ~ScopedLowSpeedRule() { Orm::Common::Library::HttpSetLowSpeedRule(0, 0); }
  ScopedLowSpeedRule(const ScopedLowSpeedRule&) = delete;
  ScopedLowSpeedRule& operator=(const ScopedLowSpeedRule&) = delete;
};

}  // namespace test
