// Questions to the host through the parameter record's callback: the deal identifier and the operating-system record.
#include <cstring>

#include "updater/engine/support/updater_context.h"

namespace {

// A text field the host filled to its last byte is cut there.
template <size_t N>
void Terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

}  // namespace

bool CUpdaterContext::GetDealId(char* buffer) {
  if (params == nullptr || params->callback == nullptr) return false;
  const bool answered = params->callback(UPD_EVENT_DEAL_ID, buffer, params->userData) == 0;
  buffer[UPD_DEAL_ID_SIZE - 1] = '\0';
  return answered;
}

bool CUpdaterContext::GetOsInfo(OsInfoRecord* info) {
  if (params == nullptr || params->callback == nullptr) return false;
  const bool answered = params->callback(UPD_EVENT_OS_INFO, info, params->userData) == 0;
  Terminate(info->osBits);
  Terminate(info->osEdition);
  Terminate(info->osPackageSystem);
  Terminate(info->osType);
  return answered;
}
