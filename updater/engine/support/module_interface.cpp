// The host's module interface: obtaining and handing back the dispatcher through host events 26 to 29, its commands, and the mapping of its status codes.
#include "updater/engine/support/module_interface.h"

#include <string>

#include "common/platform/text/charset.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// Every path handed to the dispatcher is converted into a buffer of this many UTF-16 units.
constexpr size_t kWidePathUnits = 4096;

// The dispatcher takes every argument as a 64-bit word, so pointers travel as their address value.
uint64_t Word(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// A path as UTF-16 in a buffer of 4096 units.
std::u16string WidePath(const char* path) {
  // The string is sized and zero-filled first and the converter writes into its storage, so units
  // after the converted text stay 0; the string must outlive the dispatch that receives its
  // address.
  std::u16string wide(kWidePathUnits, u'\0');
  Utf8ToUtf16(path != nullptr ? path : "", wide.data(), wide.size());
  return wide;
}

// Hands the pair back with `event` only when both of its words are set, so an empty or half-filled
// interface is never sent; the host's answer is ignored.
void Release(const UPDATER_PARAMS* params, CModuleInterface* moduleInterface, uint32_t event) {
  if (params == nullptr || params->callback == nullptr || moduleInterface == nullptr ||
      !moduleInterface->IsPresent()) {
    return;
  }
  ModuleInterfaceRef ref{&moduleInterface->pair};
  (void)params->callback(event, &ref, params->userData);
}

}  // namespace

int32_t CModuleInterface::Dispatch(uint32_t command, uint64_t first, uint64_t arg1, uint64_t arg2,
                                   uint64_t arg3, uint64_t arg4, uint64_t arg5, uint64_t arg6) {
  // With no dispatcher every command ends here with 7015, which MapModuleInterfaceError turns into
  // 0x3001.
  if (pair.moduleInterface == nullptr) return kModuleNoDispatcher;
  auto dispatch = reinterpret_cast<ModuleDispatchFn>(pair.moduleInterface);
  // The command goes third, after the pair and two copies of `first`; the four reserved words are
  // always 0.
  return dispatch(&pair, first, first, command, arg1, arg2, 0, 0, 0, 0, arg3, arg4, arg5, arg6);
}

int32_t CModuleInterface::BuildModule(const char* basePath, const char* incrementPath,
                                      const char* outputPath, uint32_t flags) {
  if (pair.moduleInterface == nullptr) return kModuleNoDispatcher;
  // The three converted paths are locals, so the addresses passed as words stay valid until
  // Dispatch returns.
  const std::u16string base = WidePath(basePath);
  const std::u16string increment = WidePath(incrementPath);
  const std::u16string output = WidePath(outputPath);
  return Dispatch(kModuleBuild, Word(base.c_str()), Word(increment.c_str()), Word(output.c_str()),
                  flags, 0, 0, 0);
}

int32_t CModuleInterface::OpenModule(const char* path, uint64_t* module) {
  // Checked here as well as in Dispatch, so that a missing dispatcher costs no conversion.
  if (pair.moduleInterface == nullptr) return kModuleNoDispatcher;
  const std::u16string wide = WidePath(path);
  return Dispatch(kModuleOpen, 0, 0, 0x900, Word(wide.c_str()), 0, Word(module), 0);
}

int32_t CModuleInterface::CloseModule(uint64_t module) {
  return Dispatch(kModuleClose, module, 0, 0, 0, 0, 0, 0);
}

int32_t CModuleInterface::GetModuleVersion(uint64_t module, const char16_t** version,
                                           uint32_t* build) {
  return Dispatch(kModuleGetVersion, module, Word(version), 0, Word(build), 0, 0, 0);
}

int32_t CModuleInterface::GetModuleInfo(uint64_t module, uint32_t* id, uint32_t* platform,
                                        const char16_t** name) {
  return Dispatch(kModuleGetInfo, module, Word(id), Word(platform), Word(name), 0, 0, 0);
}

int32_t CModuleInterface::QueryFileVersion(const char* path, uint32_t* first, uint32_t* second) {
  if (pair.moduleInterface == nullptr) return kModuleNoDispatcher;
  const std::u16string wide = WidePath(path);
  return Dispatch(kModuleQueryVersion, Word(wide.c_str()), Word(first), Word(second), 0, 0, 0, 0);
}

// The host fills result.pair through the request during the callback; its return value is not
// read, so an unanswered request leaves both words null.
CModuleInterface AcquireModuleInterfaceForFolder(const UPDATER_PARAMS* params, const char* folder) {
  CModuleInterface result;
  if (params == nullptr || params->callback == nullptr) return result;
  std::string text = folder != nullptr ? folder : "";
  // Ensures the trailing '/': "mods" becomes "mods/", and a missing or empty folder becomes "/".
  if (text.empty() || text.back() != '/') text += '/';
  ModuleInterfaceRequest request{&result.pair, text.c_str()};
  (void)params->callback(UPD_EVENT_MODULE_INTERFACE, &request, params->userData);
  return result;
}

CModuleInterface AcquireModuleInterface(const UPDATER_PARAMS* params) {
  CModuleInterface result;
  if (params == nullptr || params->callback == nullptr) return result;
  ModuleInterfaceRef ref{&result.pair};
  (void)params->callback(UPD_EVENT_DEFAULT_MODULE, &ref, params->userData);
  return result;
}

void ReleaseModuleInterfaceForFolder(const UPDATER_PARAMS* params, CModuleInterface* moduleInterface) {
  Release(params, moduleInterface, UPD_EVENT_MODULE_RELEASE);
}

void ReleaseModuleInterface(const UPDATER_PARAMS* params, CModuleInterface* moduleInterface) {
  Release(params, moduleInterface, UPD_EVENT_DEFAULT_RELEASE);
}

// Host statuses with no entry map to 0x4001; for example 7004 gives 0x1013, and 7009 gives 2, the
// buffer-too-small code.
int32_t MapModuleInterfaceError(uint32_t status) {
  switch (status) {
    case 0: return 0;
    case 6000: return 0x1012;
    case 6001: return 0x1105;
    case 6002: return 0x1011;
    case 6003: return 0x3101;
    case 6904: return 0x101D;
    case 6908:
    // 6908 and 6910, like 7005, take their code from AdjustFileError(0x1017) rather than a fixed
    // value.
    case 6910: return AdjustFileError(0x1017);
    case 6911: return 0x1101;
    case 7002: return 0x3101;
    case 7003: return 0x1016;
    case 7004: return 0x1013;
    case 7005: return AdjustFileError(0x1017);
    case 7009: return 2;
    case 7010: return 0x1301;
    case 7014: return 0x1101;
    case 7015: return 0x3001;
    case 7016:
    case 7020: return 0x1011;
    default: return 0x4001;
  }
}
