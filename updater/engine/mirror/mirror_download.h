// The mirror run's download pass: every package the mirror wants fetched into the temporary mirror folders and checked before it may be placed.
#pragma once

#include <cstdint>

#include "updater/engine/lists/component_info.h"

class CListBase;
class CDownloadManager;
struct CUpdaterContext;

// Private bit of _COMPONENT_INFO::flags: the package file passed
// CheckMirrorPackage in this run (set on downloads, which are checked as they
// arrive, so that they are not read a second time before they are placed).
constexpr uint32_t kInfoPackageChecked = 0x80000;

// The check every package passes before it goes into a mirror: the Kup at
// `path` is read whole with its signature (the description and the payload
// are taken from the signed content only), and when `expected` is given, the
// signed description must name the same package: name and type (ignoring
// case), category, platform, level, base and build. Without `expected` it
// must describe a program component. 0, a ReadKupUpdateInfo code (0x1101 for
// a bad signature, 0x1012 for bad content), or 0x1012 when the description
// cannot be read or names another package.
[[nodiscard]] int32_t CheckMirrorPackage(const char* path, const _COMPONENT_INFO* expected);

// One download pass of a mirror run; lives on the stack of one call. The
// handle must have its list set, download manager and params built.
class CMirrorDownloadJob {
 public:
  explicit CMirrorDownloadJob(CUpdaterContext* handle);

  // Bytes the mirror still has to fetch over the update, continuous, reverse
  // and component lists (sizes not given count 0).
  uint64_t GetTotalSize() const;

  // DownloadList over the update list ("level"), the continuous list
  // ("continuous"), the reverse list ("reverse") and the component list
  // ("tempMirrorPCU"). A failure other than 0x2001 ends the pass; the result
  // is the pass's first failure (a 0x2001 before it wins), 0 when every file
  // arrived.
  [[nodiscard]] int32_t DownloadAll();

  // Downloads every record the mirror wants that has no local copy, in list
  // order. Modules go to the update-files folder's "tempMirror", components
  // to its "tempMirrorPCU" (with a "not agreed" EULA status file; mirror
  // event 1 when components wait for their agreement), each under a fresh
  // "kalv%08X" name in the record's localPath, and each is checked against
  // its record (CheckMirrorPackage) as soon as it arrives. A record handled
  // gets 0x200; a failed one gets 0x40000, loses its file and is counted.
  // 0x2001 (the server refused the user) goes on with the next record; any
  // other failure is sent as mirror event 0 and returned. 0x1002 when no
  // local name can be made.
  [[nodiscard]] int32_t DownloadList(CListBase& list, const char* prefix);

  int32_t GetFailedCount() const { return failedCount_; }

 private:
  CUpdaterContext* handle_;
  int32_t failedCount_ = 0;
  int32_t deferredFailure_ = 0;
  CDownloadManager* downloadManager_;
  CListBase& updateList_;
  CListBase& continuousList_;
  CListBase& reverseList_;
  CListBase& componentList_;
};

// The mirror run's download pass. With a host callback it reports the total
// (event 2, bytes) and asks the host to allow the whole 64-bit total; a
// refusal gives 0x2107 and nothing is fetched. Then DownloadAll. Always
// closes the kept-alive connections and gives the number of failed files in
// `failedCount` (when not null). Returns 0 or the pass's failure.
[[nodiscard]] int32_t DownloadMirrorFiles(CUpdaterContext* handle, int32_t* failedCount);
