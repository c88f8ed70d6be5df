// Progress reports of the download stack to the host application through the parameter record's callback.
#pragma once

#include <cstdint>

#include "updater/interface/updater_api.h"

// Host event 2 {unit, value, phase}. Silent when params is null or has no callback.
void ReportProgress(int32_t phase, const UPDATER_PARAMS* params, int32_t unit, uint64_t value);

// Host event 3 {unit, value, text cut at 4095 characters (null counts as
// empty), phase}. Silent when params is null or has no callback.
void ReportProgressText(int32_t phase, const UPDATER_PARAMS* params, int32_t unit, uint64_t value,
                        const char* text);
