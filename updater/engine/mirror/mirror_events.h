// The mirror callback's events that the mirror code sends: result notices and downloaded components.
#pragma once

#include <cstdint>

#include "updater/interface/updater_api.h"

// Mirror event 0 with `code`. Silent without a mirror record or callback.
void SendMirrorNotice(const UPDATER_MIRROR_PARAMS* mirror, int32_t code);

// Mirror event 1 with the component's display name in a zeroed record.
void SendMirrorComponent(const UPDATER_MIRROR_PARAMS* mirror, const char* displayName);

// The mirror record of the handle's current call, or null.
const UPDATER_MIRROR_PARAMS* MirrorParamsOf(const UPDATER_PARAMS* params);

// Bit 0 of the mirror record's options: components do not go into the mirror
// with the run but wait in "tempMirrorPCU" for their licence agreement.
bool ComponentsWaitForEula(const UPDATER_MIRROR_PARAMS* mirror);
