// The engine's reports to the host (result codes, download-size consent, the mirror notice) and the default allocator table of API strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/interface/updater_api.h"
// Progress reports (events 2 and 3) are shared with the download stack.
#include "updater/net/transport/http/host_reports.h"

// True when the parameter record has a host callback.
bool HasCallback(const UPDATER_PARAMS* params);

// Host event 7 with the code. Silent without a callback.
void ReportResultCode(const UPDATER_PARAMS* params, int32_t code);

// Mirror event 5 (no data) when the mirror record has a callback.
void NotifyMirrorCallback(const UPDATER_MIRROR_PARAMS* mirror);

// Whether a download of `totalBytes` may go ahead: yes when it does not pass
// confirmThresholdKB KiB (compared in 64 bits), when confirmation is off or
// when there is no callback; otherwise the answer of host event 20, whose
// record carries the total saturated at 0xFFFFFFFF.
bool ConfirmDownloadSize(const UPDATER_PARAMS* params, uint64_t totalBytes);

// The default allocator of API strings: null when memory is short.
void* DefaultAllocate(size_t bytes);
void DefaultFree(void* block);
// The table {unused, DefaultAllocate, DefaultFree}.
ApiAllocator* DefaultAllocatorTable();
