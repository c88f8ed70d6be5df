// The Kup download selection: which engine Kup files the host receives, and the records that carry them.
#include "updater/engine/fetch/kup_download.h"

#include <cstring>

#include "updater/engine/lists/kup_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/api_strings.h"

namespace {

bool PlatformRequested(uint32_t platform, const int32_t* platforms, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    // Requested platforms are compared as unsigned numbers, the same type as the record's
    // platform.
    if (static_cast<uint32_t>(platforms[i]) == platform) return true;
  }
  return false;
}

void ReleaseEntryStrings(KUP_DOWNLOAD_ENTRY* entry) {
  for (ApiString* s : {&entry->type, &entry->version, &entry->path, &entry->fileName}) {
    ApiStringRelease(s);
  }
}

// Builds the entry of `record` with texts of the default table; false (with
// nothing left allocated) when a text cannot be had.
bool BuildEntry(const _COMPONENT_INFO& record, KUP_DOWNLOAD_ENTRY* entry) {
  // Zeroing first leaves every field not set below at zero.
  std::memset(static_cast<void*>(entry), 0, sizeof(*entry));
  entry->size = sizeof(KUP_DOWNLOAD_ENTRY);
  entry->build = static_cast<uint32_t>(record.build);
  entry->base = record.base;
  entry->platform = record.platform;
  const struct {
    ApiString* target;
    const char* text;
  } texts[] = {{&entry->type, record.type},
               {&entry->version, record.version},
               {&entry->path, record.file},
               {&entry->fileName, record.filename}};
  // All four texts are made empty before any is filled. That way, when an append fails,
  // ReleaseEntryStrings can release all four, filled or not.
  for (const auto& t : texts) ApiStringInitEmpty(t.target, ApiDefaultAllocator());
  for (const auto& t : texts) {
    if (ApiStringAppend(t.target, t.text, std::strlen(t.text)) == 0) {
      ReleaseEntryStrings(entry);
      return false;
    }
  }
  return true;
}

void MoveEntry(KUP_DOWNLOAD_ENTRY* target, KUP_DOWNLOAD_ENTRY* source) {
  // The fields laid out before `type` are copied bytewise, and each of the four texts is then
  // moved with ApiStringMove rather than copied.
  std::memcpy(static_cast<void*>(target), source, offsetof(KUP_DOWNLOAD_ENTRY, type));
  ApiStringMove(&target->type, &source->type);
  ApiStringMove(&target->version, &source->version);
  ApiStringMove(&target->path, &source->path);
  ApiStringMove(&target->fileName, &source->fileName);
}

}  // namespace

int32_t AppendKupDownloadEntries(CListBase& localList, const CGroupList& groups,
                                 const int32_t* platforms, uint64_t platformCount,
                                 ApiVector* files) {
  for (int64_t i = 0; i < localList.GetCount(); ++i) {
    _COMPONENT_INFO& record = localList[i];
    // A record outside the requested groups or platforms gets no entry and is flagged removed, so
    // ListDownloadedKups later deletes its file.
    if (!groups.ContainsAny(record.group) ||
        !PlatformRequested(record.platform, platforms, platformCount)) {
      record.flags |= kInfoRemoved;
      continue;
    }
    KUP_DOWNLOAD_ENTRY built;
    if (!BuildEntry(record, &built)) return UPD_ERR_NO_MEMORY;
    // The new slot is filled by moving `built` into it with MoveEntry.
    const int pushed = ApiVectorPushWith<KUP_DOWNLOAD_ENTRY>(
        files, [&](KUP_DOWNLOAD_ENTRY* slot) { MoveEntry(slot, &built); },
        // Entries already in the list move whole: an entry the caller put
        // there with texts of its own table keeps them.
        [](KUP_DOWNLOAD_ENTRY* dst, KUP_DOWNLOAD_ENTRY* src) {
          std::memcpy(static_cast<void*>(dst), src, sizeof(*dst));
        },
        [](KUP_DOWNLOAD_ENTRY*) {});
    if (pushed == 0) {
      // When the push fails, this code releases the texts still held by `built` before returning.
      ReleaseEntryStrings(&built);
      return UPD_ERR_NO_MEMORY;
    }
  }
  return UPD_OK;
}

int32_t BuildKupDownloadList(CLocalList& localList, const char* updFilesFolder,
                             const CGroupList& groups, const int32_t* platforms,
                             uint64_t platformCount, ApiVector* files) {
  const int64_t found = AddKupFilesFromFolder(updFilesFolder, &localList, 0,
                                              kInfoLocal | kInfoBuildPositive, true, false,
                                              "*.kup", true);
  // A count of zero or below returns 0, with nothing appended and no record marked.
  if (found <= 0) return UPD_OK;
  return AppendKupDownloadEntries(localList, groups, platforms, platformCount, files);
}

int32_t ListDownloadedKups(const char* updFilesFolder, const CGroupList& groups,
                           const int32_t* platforms, uint64_t platformCount, ApiVector* files) {
  CLocalList local;
  const int32_t result =
      BuildKupDownloadList(local, updFilesFolder, groups, platforms, platformCount, files);
  // The deletion runs whatever the builder returned, so records marked before a memory failure
  // still lose their files.
  DeleteListedFiles(local.GetData(), static_cast<uint32_t>(local.GetCount()), kInfoRemoved);
  return result;
}
