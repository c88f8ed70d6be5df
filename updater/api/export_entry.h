// The conventions every export that works on a handle follows: seed, entry checks, busy test, the handle lock, stop test, operation code.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>

#include "common/platform/os/os_process.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

// Which of the shared steps an export takes.
struct ExportRules {
  bool seedRandom = false;        // the engine draws numbers for throttle and server choice
  bool requireParams = true;      // 0x3304 without a parameter record
  bool requireCallback = true;    // 0x3305 when the record has no host callback
  bool refuseWhileBusy = false;   // 0x1001 while an operation runs, tested before the lock
  bool testStop = true;           // 0x2107 while updates are stopped
  bool clearResultFlags = false;  // operations that report result flags
  uint32_t operation = 0;         // first operation code; 0: the export sets none
};

// What the body of an export may change about the way out.
class ExportScope {
 public:
  // Leaves the operation code the body set in place instead of restoring the
  // previous one (an installer that is still at work).
  void KeepOperation() { keepOperation_ = true; }
  bool keepOperation() const { return keepOperation_; }

 private:
  bool keepOperation_ = false;
};

namespace export_entry_detail {

// Counts the exports running on the handle under its lock, so that only the
// outermost one (the caller's own call) starts with the abort flag cleared.
class ExportDepth {
 public:
  explicit ExportDepth(CUpdaterContext* handle) : handle_(handle) { ++handle_->exportDepth; }
  ~ExportDepth() { --handle_->exportDepth; }
  ExportDepth(const ExportDepth&) = delete;
  ExportDepth& operator=(const ExportDepth&) = delete;
  bool Outermost() const { return handle_->exportDepth == 1; }

 private:
  CUpdaterContext* handle_;
};

class OperationRestore {
 public:
  OperationRestore(CUpdaterContext* handle, uint32_t operation, const ExportScope& scope)
      : handle_(handle), scope_(scope), previous_(handle->SetOperation(operation)) {}
  ~OperationRestore() {
    if (!scope_.keepOperation()) (void)handle_->SetOperation(previous_);
  }
  OperationRestore(const OperationRestore&) = delete;
  OperationRestore& operator=(const OperationRestore&) = delete;

 private:
  CUpdaterContext* handle_;
  const ExportScope& scope_;
  uint32_t previous_;
};

}  // namespace export_entry_detail

// Runs `body(ExportScope&)` (returning a result code) under the shared
// conventions, in this order: seed; null handle 0x3001; null record 0x3304;
// no callback 0x3305; `recordCheck()` (its nonzero code ends the call); busy
// 0x1001; the handle lock, held to the end on every path; stop 0x2107; result
// flags cleared; the abort flag cleared when the call comes from the caller
// (an export run by another export on the same handle keeps an abort asked
// for during the outer run); the record stored in the handle; the operation
// code set and restored, also when the body throws. No exception leaves: a
// failed allocation or any other exception becomes 0x3101.
template <typename RecordCheck, typename Body>
int32_t RunExport(CUpdaterContext* handle, UPDATER_PARAMS* params, const ExportRules& rules,
                  RecordCheck&& recordCheck, Body&& body) noexcept {
  try {
    if (rules.seedRandom) std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;
    if (rules.requireParams && params == nullptr) return UPD_ERR_NO_PARAMS;
    if (rules.requireCallback && params != nullptr && params->callback == nullptr) {
      return UPD_ERR_NO_CALLBACK;
    }
    if (const int32_t checked = recordCheck(); checked != 0) return checked;
    if (rules.refuseWhileBusy && handle->operation.load() != 0) return UPD_ERR_IN_PROGRESS;

    OsMutexGuard lock(handle->mutex);
    export_entry_detail::ExportDepth depth(handle);
    if (rules.testStop && handle->stopFlag.load() != 0) return UPD_ERR_INTERRUPTED_BY_USER;
    if (rules.clearResultFlags) handle->resultFlags = 0;
    if (depth.Outermost()) handle->abortFlag.exchange(0);
    if (params != nullptr) handle->params = params;

    ExportScope scope;
    if (rules.operation == 0) return body(scope);
    export_entry_detail::OperationRestore restore(handle, rules.operation, scope);
    return body(scope);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

// RunExport for exports without record checks of their own.
template <typename Body>
int32_t RunExport(CUpdaterContext* handle, UPDATER_PARAMS* params, const ExportRules& rules,
                  Body&& body) noexcept {
  return RunExport(handle, params, rules, [] { return int32_t{0}; }, static_cast<Body&&>(body));
}
