// The Kup download selection: the engine Kup files of the update-files folder that belong to the host's requested groups and platforms, as KUP_DOWNLOAD_ENTRY records.
#pragma once

#include <cstdint>

#include "updater/interface/updater_api.h"

class CListBase;
class CLocalList;
class CGroupList;

// Appends one KUP_DOWNLOAD_ENTRY to `files` for every record of `localList`,
// in list order, whose group text names a requested group and whose platform
// is one of the `platformCount` numbers at `platforms` (none matches an empty
// list); every other record is marked removed (0x400). The entries' texts are
// allocated through the library's default table; the entry array grows
// through `files`' own table. Returns 0, or 0x3101 when memory for a text or
// for the array cannot be had: the entries appended so far stay, and the
// records not yet examined are neither appended nor marked.
[[nodiscard]] int32_t AppendKupDownloadEntries(CListBase& localList, const CGroupList& groups,
                                               const int32_t* platforms, uint64_t platformCount,
                                               ApiVector* files);

// Reads the engine Kup files ("*.kup") of `updFilesFolder` into `localList`
// (empty on entry; flags 0x201, signatures not checked here: installing a
// Kup checks it) and appends the requested ones to `files` as
// AppendKupDownloadEntries does. Returns 0 (also when the folder holds no
// engine Kup), or 0x3101.
[[nodiscard]] int32_t BuildKupDownloadList(CLocalList& localList, const char* updFilesFolder,
                                           const CGroupList& groups, const int32_t* platforms,
                                           uint64_t platformCount, ApiVector* files);

// What UpdDownloadKups does once its downloads are in: BuildKupDownloadList
// over a fresh local list, then the files of the records it marked removed
// are deleted. Component Kups are never read, so they stay. Returns the
// builder's result.
[[nodiscard]] int32_t ListDownloadedKups(const char* updFilesFolder, const CGroupList& groups,
                                         const int32_t* platforms, uint64_t platformCount,
                                         ApiVector* files);
