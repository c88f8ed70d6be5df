// Leaves a handle idle on every way out of an update or mirror run.
#pragma once

#include "common/platform/settings/ini_file.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/mirror/mirror.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"

// Empties the lists, the list state, the installed state and the mirror list,
// drops expired cache entries and the INI cache, whatever the run returned.
class RunCleanup {
 public:
  explicit RunCleanup(CUpdaterContext* handle) : handle_(handle) {}
  ~RunCleanup() {
    try {
      handle_->downloadManager->ExpireCache();
    } catch (...) {
      // An unreadable cache entry stays until the next run's clean-up.
    }
    handle_->lists->Clear();
    handle_->verState->Reset();
    handle_->installedState->Clear();
    if (handle_->mirror != nullptr) handle_->mirror->ClearList();
    IniCacheClear();
  }
  RunCleanup(const RunCleanup&) = delete;
  RunCleanup& operator=(const RunCleanup&) = delete;

 private:
  CUpdaterContext* handle_;
};
