// The writer of a mirror's update lists: sections in the key order clients read, the update digest, and the replacement through a ".new" file.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "updater/interface/updater_api.h"

class CMirrorList;
struct CUpdaterContext;
struct _COMPONENT_INFO;

// One update list of a mirror. The list is built in a ".new" file beside the
// target and moved over the target only by Commit, so a client reading the
// mirror meanwhile finds the previous list whole.
class MirrorVerWriter {
 public:
  MirrorVerWriter() = default;
  MirrorVerWriter(const MirrorVerWriter&) = delete;
  MirrorVerWriter& operator=(const MirrorVerWriter&) = delete;

  // Starts an empty list for `target`, deleting a ".new" file left over from
  // an earlier run.
  void Open(const char* target);

  // Writes the records of `category` that are not removed: records of level
  // -1 one by one, level chains from level 0 upward as far as they go without
  // a gap (levels above a missing one are left out). Each level above 0 must
  // have the build of the level below as its base; a chain that does not
  // link gives 0x3403 (nothing is committed, so the target stays as it was).
  // Uses the pending bit (0x20000) of the records. 0, or the first failure.
  [[nodiscard]] int32_t WriteCategory(CMirrorList& list, uint32_t category);

  // One section named after the record, keys in the order clients expect:
  // modules carry "build" and "versionid", components "buildMS", "buildLS"
  // and "agreed". 0; 0x3101 when a section or key cannot be stored; 0x3403
  // for a record that is neither a module nor a component.
  [[nodiscard]] int32_t WriteEntry(const _COMPONENT_INFO& entry);

  // Section "UP_HASH", key "hash": the upstream's digest when the handle
  // updates from a mirror itself, otherwise the 20 bytes mirror event 4
  // gives, as 40 upper-case hexadecimal digits. 0x2202 when there is none.
  [[nodiscard]] int32_t WriteUpHash(CUpdaterContext* handle, const UPDATER_PARAMS* params,
                                    const UPDATER_MIRROR_PARAMS* mirror);

  // Saves the ".new" file and moves it over the target (mode 0644). 0;
  // AdjustFileError(0x1017) when the save fails, the move's code when the
  // move fails; the previous target is left as it was in both cases.
  [[nodiscard]] int32_t Commit();

 private:
  std::string target_;
  std::string newPath_;
  CIniFile file_;
};

// The display name as update lists carry it: '%', control characters and
// bytes from 0x80 percent-encoded (upper-case digits), so that a reader's
// percent-decoding gives the name back.
std::string EncodeDisplayName(const char* name);
