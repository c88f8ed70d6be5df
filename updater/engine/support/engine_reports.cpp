// The engine's reports to the host (result codes, download-size consent, the mirror notice) and the default allocator table of API strings.
#include "updater/engine/support/engine_reports.h"

#include <new>

bool HasCallback(const UPDATER_PARAMS* params) {
  return params != nullptr && params->callback != nullptr;
}

void ReportResultCode(const UPDATER_PARAMS* params, int32_t code) {
  if (!HasCallback(params)) return;
  (void)params->callback(UPD_EVENT_INSTALL_DETAIL, &code, params->userData);
}

void NotifyMirrorCallback(const UPDATER_MIRROR_PARAMS* mirror) {
  if (mirror == nullptr || mirror->callback == nullptr) return;
  (void)mirror->callback(UPD_MIRROR_EVENT_COMPONENTS_LEFT_OUT, nullptr, mirror->userData);
}

bool ConfirmDownloadSize(const UPDATER_PARAMS* params, uint64_t totalBytes) {
  if (params == nullptr) return true;
  // The threshold and the total are compared whole: a total of 4 GiB and
  // more must not slip under a small threshold by wrapping.
  const uint64_t threshold = static_cast<uint64_t>(static_cast<uint32_t>(params->confirmThresholdKB))
                             << 10;
  if (totalBytes <= threshold) return true;
  if (params->confirmDownloadSize == 0 || params->callback == nullptr) return true;
  ConfirmRecord record{};
  record.totalBytes = totalBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(totalBytes);
  record.confirmTag1 = params->confirmTag1;
  record.confirmTag2 = params->confirmTag2;
  return params->callback(UPD_EVENT_CONFIRM_SIZE, &record, params->userData) != 0;
}

void* DefaultAllocate(size_t bytes) { return ::operator new(bytes, std::nothrow); }

void DefaultFree(void* block) { ::operator delete(block); }

ApiAllocator* DefaultAllocatorTable() {
  static ApiAllocator table{nullptr, DefaultAllocate, DefaultFree};
  return &table;
}
