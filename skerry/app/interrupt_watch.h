// CInterruptWatch: ends a run stopped by SIGINT or SIGTERM with status 1 after what it must not leave behind is gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace Skerry {

// While it lives, SIGINT and SIGTERM do not end the process at once: a
// thread of its own waits for them, runs the road's clean-up (which removes
// the run's staging folder or lock files), logs the stop and ends the process
// with status 1. Make it on the main thread before any other thread of the
// run starts, so that every thread of the run blocks the two signals.
class CInterruptWatch {
 public:
  // Runs on the watch's thread when a stop came, while the run may still be
  // working: removes what the run must not leave behind and returns what the
  // log line "Stopped by signal <n>: <words>" says of the output (empty: the
  // line ends after the number). It must not throw.
  using CleanUp = std::function<std::string()>;

  // logger may be empty.
  CInterruptWatch(std::shared_ptr<spdlog::logger> logger, CleanUp cleanUp);
  // Stops the waiting thread and lets the two signals act as before.
  ~CInterruptWatch();
  CInterruptWatch(const CInterruptWatch&) = delete;
  CInterruptWatch& operator=(const CInterruptWatch&) = delete;

 private:
  std::shared_ptr<spdlog::logger> m_logger;
  CleanUp m_cleanUp;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  bool m_blocked = false;
};

}  // namespace Skerry
