// The installed state of a handle (CInstalledState): the installed engine modules, the engine types offered for this machine, and the preparation of update, mirror and Kup-download runs.
#pragma once

#include <cstdint>

#include "updater/engine/lists/module_lists.h"

struct CUpdaterContext;

// Bit of CInstalledState::flags: an engine module is to be installed in this run.
constexpr uint32_t kEngineWorkPending = 0x4;

// The platforms a Kup download asks for: `count` numbers of the engine
// platform table at `ids` (borrowed).
struct KupPlatformSelection {
  const int32_t* ids = nullptr;
  uint64_t count = 0;
};

// One per handle, made and freed with it. The preparations fill it and the
// handle's list set; every run empties it at its end (Clear).
class CInstalledState {
 public:
  uint32_t flags = 0;
  CInstalledList installed;  // engine types offered for the wanted platforms
  CBaseKupList baseKups;     // installed module files and local level-0 Kups

  // Prepares an update run on the handle's update list in use: the installed
  // modules (modules of groups the host does not allow are deleted; skipped
  // with skipModuleRescan), the installed list, the local files, the channel
  // lists (the preliminary one only when its throttle allows), the update
  // list, the resolved file references and fragments, and the marks that
  // join them. Returns 0x2107 when the handle's abort flag is set at the
  // end, else 0; reader failures leave the lists as far as they got.
  [[nodiscard]] int32_t PrepareUpdate(CUpdaterContext* handle);

  // Lets reverse-list entries that apply to the installed build replace an
  // update the run does not fetch, taking local files where they exist.
  void ReuseLocalFiles(CUpdateList* updateList, CReverseList* reverseList, CLocalList* localList);

  // Marks each installed type whose build the update list's chain does not
  // pass as current (0x02), and clears the install and fetch wishes (0x900)
  // of its update-list entries; only a type the update list holds is marked.
  void MarkCurrentModules(CUpdateList* updateList);

  // Reads the mirror lists of one list kind (3 main, 4 "dll", 5 "dylib")
  // from `listPath`: the update list, and unless the mirror record asks for
  // level updates only, the continuous and reverse lists and the selected
  // components (for the main list, kind 3, the list set then notes that its
  // components came from the main list). The file references of all four
  // lists are resolved and their fragments re-read either way. Returns the
  // number of entries read.
  int64_t PrepareMirrorLists(CUpdaterContext* handle, const char* listPath, uint32_t kind);

  // Prepares a Kup download of `groups` for the selected platforms on the
  // handle's update list; reads no module files.
  void PrepareKupDownload(CUpdaterContext* handle, const CGroupList& groups, const KupPlatformSelection& selection);

  // Empties both lists and their storage.
  void Clear();
};
