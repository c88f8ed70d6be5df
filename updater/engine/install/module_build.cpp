// Module building: Kup payloads extracted into a work folder, combined level by level through the host's module interface, and handed to the install transaction or to the reverse-base folder.
#include "updater/engine/install/module_build.h"

#include <array>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "updater/engine/install/install_transaction.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/prepare/installed_state.h"
#include "updater/engine/support/module_interface.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr int kMaxLevels = 10;  // levels 0 to 9
constexpr const char* kInfoSection = "update_info";
constexpr const char* kTempPrefix = "KUP";
constexpr uint32_t kMovePlaceNew = 0x5F;
constexpr uint32_t kUnknownPlatform = 0xFFFFFFFFu;

// A new empty temporary file in `folder` (null: the system's temporary
// folder); empty when none could be made.
std::string MakeTempFile(const char* folder) {
  char path[kPathSize];
  if (OsCreateTempFile(kTempPrefix, path, sizeof path, folder) != 0) return {};
  return path;
}

// Values of an info file; a slot without one (the installed module as
// level 0) reads as the defaults, as an info file without the key would.
int32_t InfoInt(const std::string& info, const char* key, int32_t fallback) {
  if (info.empty()) return fallback;
  return IniProfileGetInt(kInfoSection, key, fallback, info.c_str());
}

std::string InfoText(const std::string& info, const char* key, uint32_t size) {
  if (info.empty()) return {};
  std::string value(size, '\0');
  (void)IniProfileGetString(kInfoSection, key, "", value.data(), size, info.c_str());
  return std::string(value.c_str());
}

uint32_t InfoPlatform(const std::string& info) {
  return ParseEnginePlatform(InfoText(info, "platform", 32).c_str()).value_or(kUnknownPlatform);
}

void DeleteIfSet(std::string* path) {
  if (path->empty()) return;
  (void)OsFileDelete(path->c_str());
  path->clear();
}

// An info file leaves the INI cache before it leaves the disk, so that no
// later reader of a file of the same name gets its values.
void DropInfo(std::string* info) {
  if (info->empty()) return;
  (void)IniProfileWriteString(nullptr, nullptr, nullptr, info->c_str());
  DeleteIfSet(info);
}

// Extracts the payload of `kupPath` into `payload`, its info file name to `info`.
int32_t ExtractKup(const char* kupPath, const std::string& payload, std::string* info,
                   bool skipSignature) {
  char infoPath[kPathSize] = {};
  const int32_t rc = ReadKupUpdateInfo(kupPath, payload.c_str(), info != nullptr ? infoPath : nullptr,
                                       info != nullptr ? sizeof infoPath : 0, skipSignature);
  if (rc == 0 && info != nullptr) *info = infoPath;
  return rc;
}

// The files of one chain level.
struct BuildSlot {
  std::string payload;  // the Kup's data
  std::string module;   // the module built for this level (level 0: its payload)
  std::string info;     // the Kup's "[update_info]" text
};

}  // namespace

int32_t BuildModuleStep(CUpdaterContext* handle, CModuleInterface* moduleInterface,
                        const char* basePath, const char* incrementPath, const char* outputPath,
                        bool final, uint32_t* rawResult) {
  CModuleInterface none;
  CModuleInterface* target = moduleInterface != nullptr ? moduleInterface : &none;
  const uint32_t raw =
      static_cast<uint32_t>(target->BuildModule(basePath, incrementPath, outputPath, final ? 0 : 0x10));
  if (rawResult != nullptr) *rawResult = raw;
  if (raw == 0 && handle != nullptr && handle->abortFlag.load() != 0) return kBuildErrAborted;
  return MapModuleInterfaceError(raw);
}

int32_t InstallModuleFromLevelChain(CModuleInstallTransaction* transaction, CUpdaterContext* handle,
                                    CModuleInterface* moduleInterface, const char* workFolder,
                                    const CListBase& updateList, bool skipSignature,
                                    const char* type, uint32_t platform, uint32_t* rawResult,
                                    bool installNow) {
  std::array<BuildSlot, kMaxLevels> slots;
  std::string fileName;
  std::string rawCompanion;
  int count = 1;
  int32_t result = 0;

  // Every exit goes through here: no payload, module or info file of any
  // slot outlives the call, whichever step failed.
  auto finish = [&](int32_t code) {
    for (BuildSlot& slot : slots) {
      DeleteIfSet(&slot.payload);
      DeleteIfSet(&slot.module);
      DropInfo(&slot.info);
    }
    // A ".raw" file handed on with a module stays in the work folder, which
    // goes at the end of the installation; without one it would be left
    // behind in the system's temporary folder.
    if (workFolder == nullptr || code != 0) DeleteIfSet(&rawCompanion);
    return code;
  };

  const int64_t first = updateList.FindEngineByLevel(0, type, platform, false);
  if (first < 0) return finish(kBuildErrNoLevelZero);
  const _COMPONENT_INFO& base = updateList[first];
  if ((base.flags & kInfoInstall) == 0 || (base.flags & kInfoDownloadFailed) != 0) {
    return finish(kBuildErrNotAvailable);
  }

  slots[0].payload = MakeTempFile(workFolder);
  if (slots[0].payload.empty()) return finish(kKupErrTempName);
  uint32_t previousBuild = 0;
  if ((base.flags & kInfoInstalledModule) != 0) {
    // The installed module itself starts the chain. A copy cut short (a full
    // disk) must not become the base of the builds or the module committed.
    previousBuild = static_cast<uint32_t>(base.build);
    if (!CopyFileCreatingDirs(base.file, slots[0].payload.c_str(), kOsFileReplace, false)) {
      return finish(AdjustFileError(kBuildErrCopy));
    }
  } else {
    result = ExtractKup(base.file, slots[0].payload, &slots[0].info, skipSignature);
    if (result != 0) return finish(result);
    previousBuild = static_cast<uint32_t>(InfoInt(slots[0].info, "build", -1));
    fileName = InfoText(slots[0].info, "filename", kPathSize);
  }

  for (int level = 1; level < kMaxLevels; ++level) {
    const int64_t index = updateList.FindEngineByLevel(level, type, platform, false);
    if (index < 0 || (updateList[index].flags & kInfoInstall) == 0) break;
    const _COMPONENT_INFO& entry = updateList[index];
    if ((entry.flags & kInfoDownloadFailed) != 0) return finish(kBuildErrNotAvailable);
    BuildSlot& slot = slots[level];
    slot.payload = MakeTempFile(workFolder);
    if (slot.payload.empty()) return finish(kKupErrTempName);
    result = ExtractKup(entry.file, slot.payload, &slot.info, skipSignature);
    if (result != 0) return finish(result);
    const uint32_t levelBase = static_cast<uint32_t>(InfoInt(slot.info, "base", 0));
    const uint32_t levelBuild = static_cast<uint32_t>(InfoInt(slot.info, "build", -1));
    if (levelBase != previousBuild) {
      // The chain breaks here: the module is built up to the level before.
      DropInfo(&slot.info);
      DeleteIfSet(&slot.payload);
      break;
    }
    previousBuild = levelBuild;
    count = level + 1;
  }

  slots[0].module = slots[0].payload;
  slots[0].payload.clear();

  for (int i = 1; i < count; ++i) {
    const bool last = i == count - 1;
    slots[i].module = MakeTempFile(workFolder);
    if (slots[i].module.empty()) return finish(kKupErrTempName);
    if (last) {
      rawCompanion = slots[i].module + ".raw";
      (void)OsFileDelete(rawCompanion.c_str());
    }
    result = BuildModuleStep(handle, moduleInterface, slots[i - 1].module.c_str(),
                             slots[i].payload.c_str(), slots[i].module.c_str(), last, rawResult);
    if (result != 0) return finish(result);
    if (fileName.empty()) fileName = InfoText(slots[i].info, "filename", kPathSize);
    DeleteIfSet(&slots[i - 1].module);
  }

  BuildSlot& built = slots[count - 1];
  const uint32_t build = static_cast<uint32_t>(InfoInt(built.info, "build", 0));
  const std::string builtType = InfoText(built.info, "type", 64);
  result = transaction->AddModule(built.module.c_str(), fileName.c_str(), builtType.c_str(), build,
                                  InfoPlatform(built.info), installNow);
  if (result == 0) {
    // Both files were handed on: the module to the transaction, the ".raw"
    // file to the work folder.
    built.module.clear();
    if (workFolder != nullptr) rawCompanion.clear();
  }
  return finish(result);
}

int32_t InstallModuleFromChannelEntry(CModuleInstallTransaction* transaction,
                                      CUpdaterContext* handle, CModuleInterface* moduleInterface,
                                      const char* workFolder, const _COMPONENT_INFO& entry,
                                      bool skipSignature, uint32_t* rawResult, bool baseIsKup,
                                      bool installNow, const char* targetPath) {
  auto makeInWorkFolder = [&]() {
    std::string path = MakeTempFile(workFolder);
    if (path.empty() && workFolder != nullptr) {
      (void)OsCreateDirectoryRecursive(workFolder);
      path = MakeTempFile(workFolder);
    }
    return path;
  };
  std::string payload = makeInWorkFolder();
  std::string output = makeInWorkFolder();
  std::string info;
  std::string extractedBase;
  std::string rawCompanion;

  auto finish = [&](int32_t code) {
    DropInfo(&info);
    if (code != 0) {
      DeleteIfSet(&rawCompanion);
      DeleteIfSet(&output);
    }
    DeleteIfSet(&extractedBase);
    DeleteIfSet(&payload);
    return code;
  };

  if ((entry.flags & kInfoDownloadFailed) != 0) return finish(kBuildErrNotAvailable);
  if (payload.empty() || output.empty()) return finish(kKupErrTempName);
  int32_t result = ExtractKup(entry.file, payload, &info, skipSignature);
  if (result != 0) return finish(result);

  const char* basePath = entry.basePath;
  if (baseIsKup) {
    extractedBase = MakeTempFile(workFolder);
    if (extractedBase.empty()) return finish(kKupErrTempName);
    result = ExtractKup(entry.basePath, extractedBase, nullptr, skipSignature);
    if (result != 0) return finish(result);
    basePath = extractedBase.c_str();
  }

  rawCompanion = output + ".raw";
  (void)OsFileDelete(rawCompanion.c_str());
  result = BuildModuleStep(handle, moduleInterface, basePath, payload.c_str(), output.c_str(), true,
                           rawResult);
  if (result != 0) return finish(result);

  const uint32_t build = static_cast<uint32_t>(InfoInt(info, "build", 0));
  const std::string fileName = InfoText(info, "filename", kPathSize);
  const std::string type = InfoText(info, "type", 64);
  if (targetPath == nullptr || !installNow) {
    result = transaction->AddModule(output.c_str(), fileName.c_str(), type.c_str(), build,
                                    InfoPlatform(info), installNow);
  } else {
    if (FileExists(rawCompanion.c_str())) {
      const std::string rawTarget = std::string(targetPath) + ".raw";
      result = MoveFileWithOptions(rawCompanion.c_str(), rawTarget.c_str(), kMovePlaceNew);
    }
    if (result == 0) result = MoveFileWithOptions(output.c_str(), targetPath, kMovePlaceNew);
  }
  if (result == 0 && workFolder == nullptr) DeleteIfSet(&rawCompanion);
  return finish(result);
}

void BuildReverseBaseModules(CUpdaterContext* handle, CModuleInstallTransaction* transaction,
                             CModuleInterface* moduleInterface, const char* workFolder,
                             bool skipSignature) {
  if (handle == nullptr || handle->lists == nullptr || handle->installedState == nullptr) return;
  CReverseList& reverse = handle->lists->reverseList;
  reverse.AssignBasePaths(handle->installedState->baseKups);

  // The folder is part of a printf pattern: its own '%' characters are
  // doubled so that only the name's conversion is one.
  std::string pattern;
  for (const char* p = handle->updFilesFolder(); *p != '\0'; ++p) {
    pattern += *p;
    if (*p == '%') pattern += '%';
  }
  pattern += "base_nonkups/kalv%08X.kup";

  for (int64_t i = 0; i < reverse.GetCount(); ++i) {
    const _COMPONENT_INFO& entry = reverse[i];
    if ((entry.flags & kInfoInstall) == 0) continue;
    char target[kPathSize];
    if (!CreateUniqueFile(pattern.c_str(), target, sizeof target)) continue;
    uint32_t raw = 0;
    const int32_t rc = InstallModuleFromChannelEntry(transaction, handle, moduleInterface, workFolder,
                                                     entry, skipSignature, &raw, false, true, target);
    if (rc != 0) {
      // The name was made fresh for this build, so a ".raw" file beside it
      // can only be this build's.
      (void)OsFileDelete(target);
      (void)OsFileDelete((std::string(target) + ".raw").c_str());
    }
  }
}
