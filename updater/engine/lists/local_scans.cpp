// Local package scans: the Kups of the update-files folder and its sub-folders, and the base modules built into its "base_nonkups" folder.
#include <memory>
#include <string>

#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/module_interface.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

// Joins folder and name with exactly one slash between them: "upd" and "upd/" both give
// "upd/continuous". A null or empty folder gives the bare name.
std::string SubFolder(const char* folder, const char* name) {
  std::string path = folder != nullptr ? folder : "";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

struct ScanStep {
  const char* subFolder;  // null: the folder itself
  uint32_t flags;
};

// Runs AddKupFilesFromFolder over the steps in order, with the signature check always skipped, and
// returns how many records were stored in all.
int64_t Scan(CLocalList* list, const char* folder, const ScanStep* steps, size_t count, bool enginesOnly,
             bool skipEqual) {
  if (folder == nullptr) return 0;
  // Each folder stores behind what the previous ones stored.
  const int64_t first = list->GetCount();
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string path =
        steps[i].subFolder == nullptr ? std::string(folder) : SubFolder(folder, steps[i].subFolder);
    // Passing first + total as the start makes each call append. For example, a list of 5 with 3
    // records stored from the folder itself gives the next folder a start of 8.
    total += AddKupFilesFromFolder(path.c_str(), list, first + total, steps[i].flags, enginesOnly, skipEqual,
                                   "*.kup", true);
  }
  return total;
}

}  // namespace

// Only engine Kups are stored and equal records are kept. The preliminary folder marks its records
// with kInfoPreliminaryLocal instead of 0x201.
int64_t CLocalList::ScanLocalKups(const char* folder) {
  static constexpr ScanStep kSteps[] = {
      {nullptr, 0x201}, {"continuous", 0x201}, {"preliminary", kInfoPreliminaryLocal}, {"reverse", 0x201}};
  return Scan(this, folder, kSteps, sizeof kSteps / sizeof kSteps[0], true, false);
}

// All categories are stored with 0x201. A record equal to one already listed is left out, so a Kup
// found in two folders is stored once.
int64_t CLocalList::ScanUpdateFiles(const char* folder) {
  static constexpr ScanStep kSteps[] = {
      {nullptr, 0x201}, {"continuous", 0x201}, {"reverse", 0x201}, {"tempMirror", 0x201}, {"tempMirrorPCU", 0x201}};
  return Scan(this, folder, kSteps, sizeof kSteps / sizeof kSteps[0], false, true);
}

// Returns the list's count, not the number added. A base that cannot be opened or described as a
// module is deleted.
int64_t CLocalList::ScanBaseNonKups(const CUpdaterContext* handle, const char* folder) {
  CModuleInterface moduleInterface = AcquireModuleInterface(handle != nullptr ? handle->params : nullptr);
  if (!moduleInterface.IsPresent()) return GetCount();
  const std::string bases = SubFolder(folder, "base_nonkups");
  auto record = std::make_unique<_COMPONENT_INFO>();
  for (const char* path : CFileEnumerator(bases.c_str(), "*.kup", kOsFileAttrRegular)) {
    // The ".raw" companions of built modules are not modules themselves.
    if (EndsWithNoCase(path, ".raw")) continue;
    *record = _COMPONENT_INFO{};
    // Only the file name is set before AddInstalledModule; the record was just cleared, so nothing
    // of the previous file carries over.
    StrCopy(record->file, sizeof record->file, path);
    if (!AddInstalledModule(moduleInterface, *record)) (void)OsFileDelete(path);
  }
  ReleaseModuleInterface(handle != nullptr ? handle->params : nullptr, &moduleInterface);
  return GetCount();
}
