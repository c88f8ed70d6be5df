// The updater handle (CUpdaterContext): the engine's state of one initialisation, its working paths and flags.
#include "updater/engine/support/updater_context.h"

uint32_t CUpdaterContext::SetOperation(uint32_t code) {
  uint32_t previous = operation.exchange(code, std::memory_order_relaxed);
  if (params != nullptr && params->callback != nullptr) {
    int32_t value = static_cast<int32_t>(code);
    (void)params->callback(UPD_EVENT_OPERATION, &value, params->userData);
  }
  return previous;
}

std::atomic<uint32_t>& UpdateRunCounter() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}
