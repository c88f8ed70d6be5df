// Progress reports of the download stack to the host application through the parameter record's callback.
#include "updater/net/transport/http/host_reports.h"

#include "common/platform/text/strings.h"

// Does nothing without a record or callback; the value goes into the record's total field, and the
// record lives on the stack only during the callback.
void ReportProgress(int32_t phase, const UPDATER_PARAMS* params, int32_t unit, uint64_t value) {
  if (params == nullptr || params->callback == nullptr) return;
  ProgressRecord record{};
  record.unit = unit;
  record.total = value;
  record.kind = phase;
  params->callback(UPD_EVENT_PROGRESS, &record, params->userData);
}

void ReportProgressText(int32_t phase, const UPDATER_PARAMS* params, int32_t unit, uint64_t value,
                        const char* text) {
  if (params == nullptr || params->callback == nullptr) return;
  ProgressTextRecord record{};
  record.unit = unit;
  record.done = value;
  // StrCopy is bounded by the size of the record's text field; here the value goes into the done
  // field, not total.
  StrCopy(record.text, sizeof record.text, text);
  record.kind = phase;
  params->callback(UPD_EVENT_PROGRESS_TEXT, &record, params->userData);
}
