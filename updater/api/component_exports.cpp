// Program-component exports: the lists of the component packages a mirror run left in the work folder, their EULA agreement, the components of the last update list, and the micro-component placeholder.
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/text/strings.h"
#include "updater/api/export_entry.h"
#include "updater/engine/fetch/eula_status.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/kup_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

constexpr uint32_t kPcuListHeaderSize = sizeof(PCU_LIST);
constexpr uint32_t kPcuListEntrySize = sizeof(PCU_LIST_ENTRY);
constexpr uint32_t kMicroPcuResultSize = sizeof(MICRO_PCU_RESULT);

// The component packages that a mirror run downloaded into the work
// folder's "updfiles/tempMirrorPCU/", each checked as it is read (a package
// whose content fails the check is deleted, not listed).
void ReadComponentPackages(const char* workFolder, uint32_t flags, CListBase* packages) {
  std::string folder = workFolder;
  folder += "/updfiles/tempMirrorPCU/";
  (void)AddKupFilesFromFolder(folder.c_str(), packages, 0, flags, false, false, "*.kup", false);
}

// Whether the EULA of the package at `path` was agreed for its file name.
bool IsEulaAgreed(const char* path) {
  EulaStatusFile status;
  char statusPath[kEulaStatusPathSize];
  MakeEulaStatusFilePath(statusPath, sizeof statusPath, path);
  EulaStatusFileSetPath(&status, statusPath);
  const char* slash = std::strrchr(path, '/');
  return EulaStatusFileIsAgreed(&status, slash != nullptr ? slash + 1 : path, nullptr, 0);
}

// Whether `text` holds `part`, letter case aside.
bool ContainsIgnoringCase(const char* text, const char* part) {
  auto lower = [](const char* t) {
    std::string out(t);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// The records of the packages that `filter` names (all without a filter).
std::vector<const _COMPONENT_INFO*> Select(const CListBase& packages, const char* filter) {
  std::vector<const _COMPONENT_INFO*> selected;
  for (int64_t i = 0; i < packages.GetCount(); ++i) {
    if (filter != nullptr && !ContainsIgnoringCase(filter, packages[i].name)) continue;
    selected.push_back(&packages[i]);
  }
  return selected;
}

// Writes the list of `selected` into `buffer` as the component-list exports
// lay it out, or stores the size it needs. `alwaysStoreSize`: the size word
// gets the size needed on success too.
int32_t WriteComponentList(const std::vector<const _COMPONENT_INFO*>& selected, PCU_LIST* buffer,
                           uint32_t* size, bool alwaysStoreSize) {
  const uint64_t needed = kPcuListHeaderSize + uint64_t{kPcuListEntrySize} * selected.size();
  if (needed > UINT32_MAX) return UPD_ERR_NO_MEMORY;
  const auto needed32 = static_cast<uint32_t>(needed);
  if (buffer == nullptr) {
    *size = needed32;
    return 0;
  }
  if (*size < needed32) {
    *size = needed32;
    return UPD_ERR_BUFFER_TOO_SMALL;
  }
  PCU_LIST header{kPcuListHeaderSize, static_cast<uint32_t>(selected.size()), kPcuListHeaderSize};
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  std::memcpy(bytes, &header, sizeof header);
  bytes += sizeof header;
  for (const _COMPONENT_INFO* package : selected) {
    PCU_LIST_ENTRY entry{};
    entry.size = kPcuListEntrySize;
    StrCopy(entry.displayName, sizeof entry.displayName, package->displayName);
    StrCopy(entry.file, sizeof entry.file, package->file);
    entry.eulaAgreed = IsEulaAgreed(package->file) ? 1 : 0;
    std::memcpy(bytes, &entry, sizeof entry);
    bytes += sizeof entry;
  }
  if (alwaysStoreSize) *size = needed32;
  return 0;
}

// Empties an API string in place: length 0, a terminator at the start, its
// storage and capacity kept.
void EmptyApiString(void* at) {
  WithAlignedCopy<ApiString>(at, [](ApiString* s) {
    char* text = s->capacity < sizeof s->text.inlineText ? s->text.inlineText : s->text.heapText;
    if (text != nullptr) text[0] = '\0';
    s->length = 0;
  });
}

}  // namespace

extern "C" UPD_EXPORT int32_t UpdGetListPCUInTempFolderEx(const char* workFolder, PCU_LIST* buffer,
                                                          uint32_t* size) {
  if (workFolder == nullptr || size == nullptr) return UPD_ERR_ARGUMENT;
  try {
    CLocalList packages;
    ReadComponentPackages(workFolder, 0x201, &packages);
    return WriteComponentList(Select(packages, nullptr), buffer, size, false);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdGetListPcuInTempFolderExEx(const char* workFolder,
                                                            const char* filter, PCU_LIST* buffer,
                                                            uint32_t* size) {
  if (workFolder == nullptr || filter == nullptr || size == nullptr) return UPD_ERR_ARGUMENT;
  try {
    CLocalList packages;
    ReadComponentPackages(workFolder, 0x201, &packages);
    return WriteComponentList(Select(packages, filter), buffer, size, true);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdGetListPCUInTempFolder(const char* workFolder, char* buffer,
                                                        uint32_t* size) {
  if (size == nullptr || workFolder == nullptr) return UPD_ERR_VALUE;
  try {
    CLocalList packages;
    ReadComponentPackages(workFolder, 0, &packages);
    if (packages.GetCount() == 0) return 0;
    uint64_t total = 0;
    for (int64_t i = 0; i < packages.GetCount(); ++i) total += std::strlen(packages[i].displayName) + 1;
    if (total > UINT32_MAX) return UPD_ERR_NO_MEMORY;
    if (*size < total) {
      *size = static_cast<uint32_t>(total);
      return UPD_ERR_TEXT_TOO_SMALL;
    }
    if (buffer != nullptr) {
      for (int64_t i = 0; i < packages.GetCount(); ++i) {
        const size_t length = std::strlen(packages[i].displayName) + 1;
        std::memcpy(buffer, packages[i].displayName, length);
        buffer += length;
      }
    }
    return 0;
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdChangeEULAStatusAsAgreed(const char* statusPath) {
  if (statusPath == nullptr || statusPath[0] == '\0') return UPD_ERR_ARGUMENT;
  try {
    return ChangeEulaStatusAsAgreed(statusPath);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdGetAllPCUs(struct CUpdaterContext* handle, PCU_INFO* buffer,
                                            int32_t size) {
  if (handle == nullptr) return UPD_ERR_NOT_INITIALIZED;
  try {
    const char* lastList = handle->Path(kSlotLastUpdVer);
    struct stat info {};
    if (::stat(lastList, &info) != 0) return UPD_ERR_FILE_MISSING;
    if (buffer == nullptr || size < 0) {
      // No room at all: the count needed, as for a buffer that is too small.
      PCU_INFO none{};
      const int counted = ListComponents(lastList, &none, 0);
      return counted > 0 ? -counted : counted;
    }
    return ListComponents(lastList, buffer, size);
  } catch (...) {
    return UPD_ERR_NO_MEMORY;
  }
}

extern "C" UPD_EXPORT int32_t UpdCheckLastMicroPCU2(MICRO_PCU_REQUEST* request,
                                                    MICRO_PCU_RESULT* result) {
  ExportRules rules;
  rules.seedRandom = true;
  rules.testStop = false;
  rules.clearResultFlags = true;
  auto resultCheck = [&]() -> int32_t {
    return result == nullptr || result->size < kMicroPcuResultSize ? UPD_ERR_BUFFER_TOO_SMALL : 0;
  };
  return RunExport(request != nullptr ? request->handle : nullptr,
                   request != nullptr ? request->params : nullptr, rules, resultCheck,
                   [&](ExportScope&) -> int32_t {
                     result->size = kMicroPcuResultSize;
                     EmptyApiString(&result->name);
                     return UPD_ERR_NOT_IMPLEMENTED;
                   });
}

// Placeholders kept for callers that still bind them.
extern "C" UPD_EXPORT int32_t UpdCopyPCUs2Mirror() { return UPD_ERR_NOT_IMPLEMENTED; }
extern "C" UPD_EXPORT int32_t UpdRunSetup() { return UPD_ERR_NOT_IMPLEMENTED; }
extern "C" UPD_EXPORT int32_t UpdExtractEULAFromKUP() { return UPD_ERR_NOT_IMPLEMENTED; }
