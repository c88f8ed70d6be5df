// CInterruptWatch: ends a repository run stopped by SIGINT or SIGTERM with status 1 after its staging folder is gone.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace spdlog {
class logger;
}

namespace Skerry {

// While it lives, SIGINT and SIGTERM do not end the process at once: a
// thread of its own waits for them, removes the run's staging folder (after
// the file operation under way), logs the stop and ends the process with
// status 1. Make it on the main thread before any other thread of the run
// starts, so that every thread of the run blocks the two signals.
class CInterruptWatch {
 public:
  // logger may be empty.
  explicit CInterruptWatch(std::shared_ptr<spdlog::logger> logger);
  // Stops the waiting thread and lets the two signals act as before.
  ~CInterruptWatch();
  CInterruptWatch(const CInterruptWatch&) = delete;
  CInterruptWatch& operator=(const CInterruptWatch&) = delete;

 private:
  std::shared_ptr<spdlog::logger> m_logger;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  bool m_blocked = false;
};

}  // namespace Skerry
