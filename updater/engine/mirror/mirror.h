// The mirror builder (CMirror): what the mirror folder holds, what a run must fetch and drop, and placing the new files with the mirror's update lists.
#pragma once

#include <cstdint>

#include "updater/api/updater_api.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/updater_context.h"

// Mirror folder layout: modules of the main list (category 3) and components
// (category 1) as "kalv%08X.kup" beside "update.ver"; "dll" modules as
// "dll/kalv%08X.dll.kup" beside "dll/update.ver"; "dylib" modules likewise in
// "dylib". Downloads wait in the update-files folder's "tempMirror" (modules)
// and "tempMirrorPCU" (components with their EULA status files).
//
// One per handle (and a temporary one for component copies). The paths are
// set by every ScanMirrorFolder; the list lives for one run.
class CMirror {
 public:
  CMirror() = default;
  virtual ~CMirror() = default;
  CMirror(const CMirror&) = delete;
  CMirror& operator=(const CMirror&) = delete;

  // Frees the list's records (the runs call it when they end).
  void ClearList();

  // Reads what the mirror folder holds into the list: its "*.kup", its "dll"
  // folder's "*.dll.kup" and its "dylib" folder's "*.dylib.kup" (size and CRC
  // checked, invalid files deleted). Mirror event 0 with 0x3401 when none is
  // found. With `updFilesFolder` also sets the temporary folders. Of records
  // with the same name and category only the highest build stays (the later
  // one on a tie); the others are marked removed. Returns 0.
  int32_t ScanMirrorFolder(const UPDATER_MIRROR_PARAMS* mirror, const char* updFilesFolder);

  // Marks what the mirror must fetch (0x1000) and which of its records are
  // superseded (0x400): level chains of the update list whose newest build
  // passes the mirror's, continuous types with a newer base, reverse records
  // that differ, newer components; lets local files of equal packages stand
  // in for downloads; drops mirror records the lists no longer offer.
  // Returns the number of records marked for the mirror.
  int64_t MarkFilesToMirror(CListBase& updateList, CListBase& continuousList, CListBase& reverseList,
                            CListBase& componentList, CListBase& localList);

  // Places the wanted files and writes the mirror's update lists. Before
  // anything is placed, every file that did not arrive in this run (local
  // copies and components left from earlier runs) passes the package check;
  // a bad one is deleted, sent as mirror event 0 with its code and returned.
  // Then files are placed under fresh names (mode 0644): moved out of
  // "tempMirror", copied from elsewhere; components only with an agreed
  // EULA status and unless they wait for it. Then the main, "dll" and
  // "dylib" lists are written for the file format (a format not written
  // has its list deleted). A failure while placing or writing is sent as
  // mirror event 0 with 0x3403 and returned; an abort between two files
  // gives 0x3406.
  [[nodiscard]] int32_t WriteMirror(CUpdaterContext* handle, int64_t count);

  // Deletes the files of the records marked removed.
  void DeleteRemovedFiles();

  CMirrorList& List() { return list_; }
  const char* MirrorPath() const { return mirrorPath_; }
  const char* TempMirrorPath() const { return tempMirrorPath_; }
  const char* TempMirrorPcuPath() const { return tempMirrorPcuPath_; }

 private:
  void MarkLevelChain(CListBase& list, const _COMPONENT_INFO& head);
  void MarkContinuousType(CListBase& list, uint32_t category, const char* type, uint32_t platform);
  int64_t AdoptLocalCopies(CListBase* const (&lists)[4], const CListBase& localList);
  void MarkObsoleteEntries(const CListBase& updateList, const CListBase& continuousList,
                           const CListBase& reverseList, const CListBase& componentList);
  void MarkDuplicates();
  [[nodiscard]] int32_t CheckLocalSources(CUpdaterContext* handle);
  [[nodiscard]] int32_t PutListFiles(CUpdaterContext* handle, CListBase& list);
  [[nodiscard]] int32_t PutComponentFiles(CUpdaterContext* handle, CListBase& list);
  [[nodiscard]] int32_t WriteList(CUpdaterContext* handle, const char* folder, uint32_t first,
                                  uint32_t second);
  void SortForWriting();

  char tempMirrorPath_[kUpdaterPathSize] = {};
  char tempMirrorPcuPath_[kUpdaterPathSize] = {};
  char mirrorPath_[kUpdaterPathSize] = {};
  char mirrorDllPath_[kUpdaterPathSize] = {};
  char mirrorDylibPath_[kUpdaterPathSize] = {};
  CMirrorList list_;
};
