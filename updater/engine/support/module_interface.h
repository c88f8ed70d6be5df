// The host's module interface: obtaining and handing back the dispatcher through host events 26 to 29, its commands, and the mapping of its status codes.
#pragma once

#include <cstdint>

#include "updater/interface/updater_api.h"

// The dispatcher the host hands out (the pair's `moduleInterface` word). Its
// arguments: the interface pair, the first argument twice, the command, two
// arguments, four reserved words (left 0), and arguments 3 to 6. Status 0 is
// success; other values are the host's codes (MapModuleInterfaceError).
typedef int32_t (*ModuleDispatchFn)(ModuleInterfacePair* pair, uint64_t first, uint64_t firstAgain,
                                    uint32_t command, uint64_t arg1, uint64_t arg2,
                                    uint64_t reserved1, uint64_t reserved2, uint64_t reserved3,
                                    uint64_t reserved4, uint64_t arg3, uint64_t arg4,
                                    uint64_t arg5, uint64_t arg6);

// Commands of the dispatcher.
enum : uint32_t {
  kModuleBuild = 3011,         // base path, increment path, output path, flags
  kModuleOpen = 3018,          // module path -> module handle
  kModuleClose = 3020,         // module handle
  kModuleGetVersion = 3022,    // module handle -> version text, build
  kModuleGetInfo = 3029,       // module handle -> id, platform, name
  kModuleQueryVersion = 3042,  // file path -> two numbers
};

// Status of every command when the interface has no dispatcher.
constexpr int32_t kModuleNoDispatcher = 7015;

// Data of host events 27, 28 and 29: the pair to fill or to hand back.
struct ModuleInterfaceRef {
  ModuleInterfacePair* pair;
};

// A module interface: the pair {dispatcher, host context} that the host
// filled. The pair is the object's first and only member, so its address is
// what the dispatcher receives.
class CModuleInterface {
 public:
  ModuleInterfacePair pair{nullptr, nullptr};

  // Both words are set.
  bool IsPresent() const { return pair.moduleInterface != nullptr && pair.context != nullptr; }

  // Each returns the dispatcher's status, or 7015 without a call when there
  // is no dispatcher. Texts are UTF-8 and converted for the host; the
  // UTF-16 texts handed back belong to the host.
  int32_t BuildModule(const char* basePath, const char* incrementPath, const char* outputPath,
                      uint32_t flags);
  int32_t OpenModule(const char* path, uint64_t* module);
  int32_t CloseModule(uint64_t module);
  int32_t GetModuleVersion(uint64_t module, const char16_t** version, uint32_t* build);
  int32_t GetModuleInfo(uint64_t module, uint32_t* id, uint32_t* platform, const char16_t** name);
  int32_t QueryFileVersion(const char* path, uint32_t* first, uint32_t* second);

 private:
  int32_t Dispatch(uint32_t command, uint64_t first, uint64_t arg1, uint64_t arg2, uint64_t arg3,
                   uint64_t arg4, uint64_t arg5, uint64_t arg6);
};

// Event 26 with the folder (a '/' is added when missing): the host's
// interface for that folder, empty when the host gives none or there is no callback.
CModuleInterface AcquireModuleInterfaceForFolder(const UPDATER_PARAMS* params, const char* folder);
// Event 28: the host's default interface, empty when none.
CModuleInterface AcquireModuleInterface(const UPDATER_PARAMS* params);
// Events 27 and 29: hand an interface back (only one whose both words are set).
void ReleaseModuleInterfaceForFolder(const UPDATER_PARAMS* params, CModuleInterface* moduleInterface);
void ReleaseModuleInterface(const UPDATER_PARAMS* params, CModuleInterface* moduleInterface);

// The updater result code of a dispatcher status.
int32_t MapModuleInterfaceError(uint32_t status);
