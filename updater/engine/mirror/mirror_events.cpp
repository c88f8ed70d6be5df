// The mirror callback's events that the mirror code sends.
#include "updater/engine/mirror/mirror_events.h"

#include "common/platform/text/strings.h"

// The callback's return value is ignored, and what it receives is the address of a local copy of
// the code, which is valid only while the call lasts.
void SendMirrorNotice(const UPDATER_MIRROR_PARAMS* mirror, int32_t code) {
  if (mirror == nullptr || mirror->callback == nullptr) return;
  int32_t value = code;
  (void)mirror->callback(UPD_MIRROR_EVENT_NOTIFY, &value, mirror->userData);
}

void SendMirrorComponent(const UPDATER_MIRROR_PARAMS* mirror, const char* displayName) {
  if (mirror == nullptr || mirror->callback == nullptr) return;
  MirrorComponentRecord record{};
  // A null name is sent as an empty string, and the record is zeroed first so no stale bytes
  // follow the copied name.
  StrCopy(record.displayName, sizeof record.displayName, displayName != nullptr ? displayName : "");
  (void)mirror->callback(UPD_MIRROR_EVENT_COMPONENT, &record, mirror->userData);
}

const UPDATER_MIRROR_PARAMS* MirrorParamsOf(const UPDATER_PARAMS* params) {
  return params != nullptr ? params->mirror : nullptr;
}

bool ComponentsWaitForEula(const UPDATER_MIRROR_PARAMS* mirror) {
  return mirror != nullptr && (mirror->options & 1u) != 0;
}
