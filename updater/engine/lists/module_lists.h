// Module lists: component records with their state bits, the finders every engine step uses, level chains, the list set of a handle and the group list.
#pragma once

#include <cstdint>

#include "common/platform/text/array.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/interface/updater_api.h"

class CModuleInterface;
struct CUpdaterContext;
class CInstalledList;
class CGroupList;

// State bits of _COMPONENT_INFO::flags beyond the reader's (component_info.h).
constexpr uint32_t kInfoResolved = 0x4;          // file has been made absolute
constexpr uint32_t kInfoWanted = 0x100;          // wanted by the update run
constexpr uint32_t kInfoLocal = 0x200;           // a local copy exists; file is its path
constexpr uint32_t kInfoRemoved = 0x400;         // superseded or discarded; finders skip it unless told otherwise
constexpr uint32_t kInfoInstall = 0x800;         // wanted for installation
constexpr uint32_t kInfoMirror = 0x1000;         // wanted by the mirror
constexpr uint32_t kInfoPreliminaryLocal = 0x2000;  // local file of the "preliminary" folder
constexpr uint32_t kInfoInstalledModule = 0x4000;   // installed module file
constexpr uint32_t kInfoPendingWrite = 0x20000;     // pending write (mirror list writer)
constexpr uint32_t kInfoDownloadFailed = 0x40000;   // download failed

// The highest level of an incremental: chains run from level 0 to this one.
constexpr int32_t kHighestLevel = 9;

// Whether the record is superseded or discarded (kInfoRemoved).
inline bool Removed(const _COMPONENT_INFO& r) { return (r.flags & kInfoRemoved) != 0; }
// Names and types of records compare ignoring ASCII case.
inline bool SameText(const char* a, const char* b) { return StrICmp(a, b) == 0; }

// A list of component records. Finders return the index of the first match
// in list order (-1 when none) and skip removed records unless they say so.
// Names and types compare ignoring case.
class CListBase : public CArray<_COMPONENT_INFO> {
 public:
  int64_t FindByName(const char* name, uint32_t category, int64_t from) const;
  int64_t FindByNameBuildBase(const char* name, uint32_t category, int64_t build, int32_t base) const;
  // Category, type and platform equal, and flags share a bit with mask.
  int64_t FindByType(uint32_t category, const char* type, uint32_t platform, uint32_t mask) const;
  int64_t FindByTypeBuild(const char* type, uint32_t platform, int64_t build) const;
  int64_t FindByTypeBuildBase(const char* type, uint32_t platform, int64_t build, int32_t base) const;
  int64_t FindByTypeLevel(const char* type, uint32_t platform, int32_t level) const;
  int64_t FindByTypeLevelChannel(const char* type, uint32_t platform, int32_t level,
                                 uint32_t channel, int64_t from) const;
  int64_t FindEqual(uint32_t category, uint32_t channel, const char* type, uint32_t platform,
                    int32_t level, int32_t base, int64_t build, uint32_t language) const;
  int64_t FindEngineByLevel(int32_t level, const char* type, uint32_t platform,
                            bool includeRemoved) const;
  int64_t FindByLevel(int32_t level, uint32_t category, const char* type, uint32_t platform,
                      bool includeRemoved) const;
  // Removed records included.
  int64_t FindNextByType(uint32_t category, const char* type, uint32_t platform, int64_t from) const;
  // Due for download: for the mirror wanted by it and not local, else wanted
  // by the update run and not local.
  int64_t FindNextToDownload(bool mirror) const;
  // The first reference to a list fragment (removed records included).
  int64_t FindFirstReference() const;

  // `start` plus the sizes of the records due for download (either kind); a
  // size that is not given (-1) counts 0, others as unsigned 32-bit numbers.
  uint64_t GetDownloadSize(uint64_t start) const;

  // Follows incrementals (levels 1 to 9) from record `start` of `other` (or
  // this list); returns the build reached (low 32 bits) and its index in `out`.
  uint32_t FollowLevelChain(int64_t start, const CListBase* other, int64_t* out) const;
  // From the first level-0 record of that type and platform, the build that
  // the first matching incremental of each next level reaches; 0 without one.
  uint32_t GetLatestChainedBuild(const char* type, uint32_t platform, const CListBase* other) const;

  // Sets the removed bit on every record with all five equal.
  void MarkRemoved(uint32_t category, const char* type, uint32_t platform, int32_t level,
                   uint32_t channel);
  // Clears `mask` on every record of that type and platform (removed ones
  // too); returns how many records it touched.
  int ClearFlags(const char* type, uint32_t platform, uint32_t mask);
  // ORs `bits` into a not removed record of the same category and name, or
  // appends the record with them. Returns the count.
  int64_t AddOrMerge(const _COMPONENT_INFO& record, uint32_t bits);
  // Reads the named sections (names separated by blanks, tabs and commas,
  // each cut to 127 characters) and adds those with a positive build or a
  // fragment reference through AddOrMerge. Returns the count.
  int64_t AddSectionsByName(const char* names, const char* listPath, uint32_t bits);
  // Reads the module file `record.file` through the host's interface and, when
  // it gives a name and a version, appends it as an installed engine module.
  bool AddInstalledModule(CModuleInterface& moduleInterface, const _COMPONENT_INFO& record);
  // Re-reads every reference to `fragmentUrl` from the fragment at
  // `fragmentPath`; a re-read entry loses its reference and resolved bits and,
  // when `keptPath` is given, its section is cut out of that list.
  void ReloadReferencedEntries(const char* fragmentPath, const char* fragmentUrl,
                               const char* keptPath);
  // Makes every not yet resolved `file` absolute against `folderUrl` (names
  // beginning with "data" stay: they are numbered data files of the list).
  // A record whose reference the list may not hold (list_url_rules.h) is
  // dropped from the list.
  void ResolveFileUrls(const char* folderUrl);
  // Records wanted for installation take the path of the installed module
  // they are based on.
  void AssignBasePaths(const CListBase& baseList);
  // Removes every record whose file is folder/name and deletes that file.
  void DeleteEntryFile(const char* folder, const char* name);
  // Removes the records of other platforms and deletes their files.
  void DropOtherPlatforms();
};

// The readers below (channel_lists.cpp) take a local update list and read
// every section they select with ReadComponentInfo (fresh mode), skipping
// the sections it rejects; a list that cannot be loaded reads as empty. A
// section is a channel section when its name begins with "CONTINUOUS_",
// "PRELIMINARY_" or "REVERSE_" (ignoring case).

class CUpdateList : public CListBase {
 public:
  // Adds every section without a channel prefix whose category is
  // `category` (and above 2) through AddOrMerge with no bits. Returns the
  // count after the last section added, 0 when none was.
  int64_t LoadCategoryFromVerFile(const char* path, uint32_t category);
  // With the params' flags 0x40 or 0x80 reads nothing and sets 0x02 on every
  // installed record of category 3. Otherwise appends, with 0x900, every
  // engine section without a channel prefix whose type and platform are in
  // `installed`. Returns the count.
  int64_t LoadForInstalled(const CUpdaterContext* handle, const char* path, CInstalledList* installed);
  // Lets level-0 engine records and their level chains take over the local
  // files that already hold them, and wants again those whose local copy
  // has the same build but another size.
  void ReconcileWithLocal(CListBase* local);
};

class CContinuousList : public CListBase {
 public:
  // The n-th "CONTINUOUS_" engine section into slot n; returns the number read.
  int64_t LoadFromVerFile(const char* path);
  // Appends the "CONTINUOUS_" sections of `category`; returns the count.
  int64_t LoadCategoryFromVerFile(const char* path, uint32_t category);
  // For every update-list record of level 0 wanted for installation, picks
  // the smallest continuous record that reaches the end of its level chain
  // from a base in `baseList`, and makes it replace the chain.
  void SelectForInstalled(CListBase* updateList, const CListBase& baseList, const CListBase& localList,
                          CInstalledList* installed);
};

class CPreliminaryList : public CListBase {
 public:
  // The n-th "PRELIMINARY_" engine section into slot n; returns the number read.
  int64_t LoadFromVerFile(const char* path);
  // Wants (0x100) every record whose local counterpart is missing or is a
  // level-0 file of a lower build.
  void MarkMissing(const CListBase& local);
};

class CReverseList : public CListBase {
 public:
  // The n-th "REVERSE_" engine section into slot n; returns the number read.
  int64_t LoadFromVerFile(const char* path);
  // Appends the "REVERSE_" sections of `category`; returns the count.
  int64_t LoadCategoryFromVerFile(const char* path, uint32_t category);
};

// Package files present in the update-files folder (local_scans.cpp).
class CLocalList : public CListBase {
 public:
  // Engine Kups of `folder` and its "continuous", "preliminary" (0x2000) and
  // "reverse" sub-folders (0x201 otherwise). Returns the number added.
  int64_t ScanLocalKups(const char* folder);
  // Kups of every category of `folder` and its "continuous", "reverse",
  // "tempMirror" and "tempMirrorPCU" sub-folders, equal records skipped.
  // Returns the number added.
  int64_t ScanUpdateFiles(const char* folder);
  // The module files built into `folder`/base_nonkups, read through the
  // host's default module interface; a file that cannot be read is deleted,
  // names ending in ".raw" are left alone. Returns the count.
  int64_t ScanBaseNonKups(const CUpdaterContext* handle, const char* folder);
};
// What a mirror holds and what a run puts into it (defined with the mirror).
class CMirrorList : public CListBase {
 public:
  // A record of that category that is not removed.
  bool HasCategory(uint32_t category) const;
  // The first record pending a write (0x20000) and not removed; -1 when none.
  int64_t FindFirstPending() const;
};
class CComponentList : public CListBase {
 public:
  int64_t LoadSelected(const char* listPath, const char* names) {
    return AddSectionsByName(names, listPath, 0);
  }
};
class CBaseKupList : public CListBase {
 public:
  // Appends a copy of every level-0 record of the local list.
  void AddLocalBaseKups(const CListBase& localList);
  // Appends the installed modules ("em*.dat" of `modulesFolder`) read through
  // the host's default module interface; unreadable files are skipped. With
  // an update list and a non-empty group list, a module whose first matching
  // section (category, platform, type) names a group outside the list is
  // removed again and its file deleted. Without an interface nothing is
  // read. Returns the count (base_kup_list.cpp).
  int64_t LoadInstalledModules(const UPDATER_PARAMS* params, const char* modulesFolder,
                               const char* listPath, const CGroupList* groups);
  // Empties the list, then LoadInstalledModules.
  int64_t Reload(const UPDATER_PARAMS* params, const char* modulesFolder, const char* listPath,
                 const CGroupList* groups);
};

// The highest build that a level-0 record and a chain of incrementals of that
// type and platform reach in `other` (or `list`), with the chain's indexes
// from level 0 upward in `out`; 0 and an empty path without a level-0 record.
uint32_t FindModuleUpgradePath(const CListBase& list, const char* type, uint32_t platform,
                               const CListBase* other, CArray<int, int>* out);

// One engine type offered for this machine.
struct _INSTALLED_COMPONENT_INFO {
  char type[64];
  int64_t installedBuild;  // build of the installed module, 0 when none
  uint32_t flags;
  uint32_t category;  // always 3
  uint32_t platform;
  uint32_t continuousIndex;
};

// Bits of _INSTALLED_COMPONENT_INFO::flags.
constexpr uint32_t kInstalledCurrent = 0x02;        // nothing to install for this type
constexpr uint32_t kInstalledContinuous = 0x04;     // install from continuousIndex
constexpr uint32_t kInstalledThisRun = 0x08;        // installed in this run (with 0x02)
constexpr uint32_t kInstalledFromModuleBase = 0x10; // with 0x04: its base is an installed module

class CInstalledList : public CArray<_INSTALLED_COMPONENT_INFO> {
 public:
  int64_t FindByTypeAndPlatform(const char* type, uint32_t platform) const;
  int64_t FindByType(const char* type) const;
  // Appends one record per engine type that the list offers in an allowed
  // group for one of the `count` platform numbers (the first section of a
  // type and platform wins), with the build of the installed module of
  // `baseList`. An empty group list admits nothing. Returns the count
  // (installed_list.cpp).
  int64_t LoadFromVerFile(const char* path, const CGroupList& groups, const CListBase& baseList,
                          const int32_t* platforms, uint64_t count);
  // The same for the current platform alone.
  int64_t LoadForCurrentPlatform(const char* path, const CGroupList& groups, const CListBase& baseList);
};

// The first record of `records` with that type (ignoring case) and platform; -1 when none.
int64_t FindInstalledComponent(const char* type, uint32_t platform,
                               const _INSTALLED_COMPONENT_INFO* records, int64_t count);

// Deletes the file of every record whose flags share a bit with `mask`; for a
// name ending in ".raw" (any case) also the name without that extension.
void DeleteListedFiles(const _COMPONENT_INFO* records, uint32_t count, uint32_t mask);

// The six working lists of a handle.
class CUpdateListSet {
 public:
  CUpdateList updateList;
  CContinuousList continuousList;
  CPreliminaryList preliminaryList;
  CReverseList reverseList;
  CLocalList localList;
  CComponentList componentList;
  // Whether this run read the component selection from a fetched main list:
  // only then does the component list tell which components the upstream
  // still offers. An empty component list is no such answer otherwise.
  bool componentsFromMainList = false;

  // Empties all six lists (their growth steps stay) and forgets where the
  // components came from.
  void Clear();
};

// Allowed update groups, as CRC-32 values of the names exactly as written.
class CGroupList : public CArray<unsigned int, unsigned int> {
 public:
  // Adds the comma-separated names (empty items skipped, no duplicates).
  void AddFromCommaList(const char* text);
  // Asks the host for its groups (event 19) and adds them.
  void LoadFromHost(const UPDATER_PARAMS* params);
  // True when one of the comma-separated names is listed.
  bool ContainsAny(const char* text) const;
};
