// CInterruptWatch: ends a run stopped by SIGINT or SIGTERM with status 1 after what it must not leave behind is gone.
#include "skerry/app/interrupt_watch.h"

#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace Skerry {

namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

CInterruptWatch::CInterruptWatch(std::shared_ptr<spdlog::logger> logger, CleanUp cleanUp)
    : m_logger(std::move(logger)), m_cleanUp(std::move(cleanUp)) {
  const sigset_t set = WatchedSignals();
  m_blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  if (!m_blocked) return;
  m_thread = std::thread([this, set] {
    // Woken now and then to see whether the run ended.
    const timespec pause{0, 100 * 1000 * 1000};
    while (!m_stop.load()) {
      const int signal = sigtimedwait(&set, nullptr, &pause);
      if (signal < 0) continue;
      const std::string words = m_cleanUp ? m_cleanUp() : std::string();
      if (m_logger) {
        if (words.empty())
          m_logger->error("Stopped by signal {}", signal);
        else
          m_logger->error("Stopped by signal {}: {}", signal, words);
        m_logger->flush();
      }
      _exit(1);
    }
  });
}

CInterruptWatch::~CInterruptWatch() {
  if (!m_blocked) return;
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace Skerry
