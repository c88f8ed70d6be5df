// The mirror builder (CMirror): what the mirror folder holds, what a run must fetch and drop, and placing the new files with the mirror's update lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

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

  // Frees the list's records and forgets the kept categories (the runs call
  // it when they end).
  void ClearList();

  // Categories (bit 1 << category) whose published list and packages this run
  // must leave exactly as they are, because their upstream list could not be
  // fetched: none of their files is marked removed, and their list is neither
  // written nor deleted. Holds until ClearList.
  void KeepCategories(uint32_t mask) { keptCategories_ = mask; }

  // Reads what the mirror folder holds into the list: its "*.kup", its "dll"
  // folder's "*.dll.kup" and its "dylib" folder's "*.dylib.kup" (size and CRC
  // checked, invalid files deleted). Mirror event 0 with 0x3401 when none is
  // found. With `updFilesFolder` also sets the temporary folders. Of records
  // with the same name and category only the highest build stays (the later
  // one on a tie); the others are marked removed. Returns 0.
  int32_t ScanMirrorFolder(const UPDATER_MIRROR_PARAMS* mirror, const char* updFilesFolder);

  // Drops from the list every record whose file name (after the last '/') is
  // not one of `names`, then marks duplicates among the rest again as the
  // scan does. For rewriting a list from what it named.
  void KeepOnlyFiles(const std::vector<std::string>& names);

  // Sorts the list by category, name and build, the order the lists are
  // written in, so that the same content always gives the same bytes.
  void SortForWriting();

  // Marks what the mirror must fetch (0x1000) and which of its records are
  // superseded (0x400): for each module type of the update list the chain
  // the planner picks, where it reaches another build than the mirror's
  // (levels the mirror holds above it leave), continuous types with a newer
  // base, reverse records that differ, newer components; lets local files of
  // equal packages stand in for downloads; drops mirror records the lists no
  // longer offer.
  // Returns the number of records marked for the mirror.
  int64_t MarkFilesToMirror(CListBase& updateList, CListBase& continuousList, CListBase& reverseList,
                            CListBase& componentList, CListBase& localList);

  // Places the wanted files and writes the mirror's update lists. Before
  // anything is placed, every file that did not arrive in this run (local
  // copies and components left from earlier runs) passes the package check;
  // a bad one is deleted, sent as mirror event 0 with its code and returned.
  // Then files are placed under fresh names (mode 0644; a folder gets 0755
  // only when this run made it): moved out of "tempMirror", copied from
  // elsewhere; components only with an agreed EULA status and unless they
  // wait for it (the component they would replace stays listed until then).
  // Then the main, "dll" and "dylib" lists are written for the file format
  // (a format not written has its list deleted, kept categories aside). A
  // failure while placing or writing is sent as mirror event 0 with 0x3403
  // and returned; an abort between two files gives 0x3406. Either way every
  // file placed for a list that was not written is taken back out (moved
  // back where it came from, or deleted), so the mirror holds nothing its
  // lists do not name.
  [[nodiscard]] int32_t WriteMirror(CUpdaterContext* handle, int64_t count);

  // Deletes the files of the records marked removed.
  void DeleteRemovedFiles();

  // After a run that succeeded and read its component list from the fetched
  // main list: deletes the components waiting in "tempMirrorPCU" (with their
  // EULA status files) that `componentList` no longer names by name and
  // build, so that superseded versions do not pile up there.
  void RemoveUnlistedWaitingComponents(const CListBase& componentList);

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
  bool Kept(uint32_t category) const { return category < 32 && (keptCategories_ & (1u << category)) != 0; }
  // Sets the published modes on a placed file and, when this run made it,
  // on its folder.
  void Publish(const char* path) const;
  // Takes back the files placed for the categories of `undo` (bit 1 << category).
  void UndoPlacements(uint32_t undo);

  // A file this run put into the mirror, and where it came from.
  struct Placement {
    std::string target;
    std::string source;
    bool moved = false;
    uint32_t category = 0;
  };

  char tempMirrorPath_[kUpdaterPathSize] = {};
  char tempMirrorPcuPath_[kUpdaterPathSize] = {};
  char mirrorPath_[kUpdaterPathSize] = {};
  char mirrorDllPath_[kUpdaterPathSize] = {};
  char mirrorDylibPath_[kUpdaterPathSize] = {};
  CMirrorList list_;
  uint32_t keptCategories_ = 0;
  std::vector<Placement> placed_;
  // EULA status files of components placed by this run, deleted once the
  // run's lists are written.
  std::vector<std::string> placedStatusFiles_;
  // Mirror folders this run made (without their trailing '/').
  std::vector<std::string> newFolders_;
};
