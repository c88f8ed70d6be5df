// CModuleInstallTransaction: engine modules staged in the "Modules" folder and committed together, or put in place at once, with the undo of a failed commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CUpdaterContext;
class CListBase;

// Result codes of the transaction beyond the move's (0x101E, 0x101A, 0x1020).
enum : int32_t {
  kInstallErrBadFileName = 0x1012,  // a module file name that is not one plain name
  // A second module for a target the transaction already stages: the
  // packages of the run disagree about one file, a content fault as above.
  kInstallErrDuplicateTarget = 0x1012,
};

// Done-steps of a staged module.
enum : uint32_t {
  kStagedOldMoved = 0x1,      // the previous module was moved to oldPath
  kStagedPlaced = 0x2,        // the staged module was moved to targetPath
  kStagedOldRawMoved = 0x4,   // the previous ".raw" companion was moved aside
  kStagedRawPlaced = 0x8,     // the staged ".raw" companion was moved in
};

// One staged module.
struct CStagedModule {
  uint32_t build = 0;
  uint32_t platform = 0;
  // A file named like each path with ".raw" appended travels with the module.
  // Nothing sets it yet: the build step leaves its ".raw" file in its work folder.
  bool hasRawCompanion = false;
  std::string stagedPath;  // modules folder + "Modules/" + file name
  std::string targetPath;  // modules folder + file name
  std::string oldPath;     // targetPath + ".old"
  std::string fileName;
  std::string type;
  uint32_t state = 0;  // kStaged... bits of the moves done

  // Undoes the moves recorded in `state`, clearing the bit of each that
  // succeeded; every move is tried. 0, or the code of the last failed move.
  int32_t Undo();
};

// The modules of one update run. Lives on the stack of the installation; the
// destructor deletes the ".old" files after a commit, or the staged files
// otherwise. A previous module whose move back failed in a rollback stays as
// its ".old" file, since that is its only copy.
class CModuleInstallTransaction {
 public:
  explicit CModuleInstallTransaction(CUpdaterContext* handle);
  ~CModuleInstallTransaction();
  CModuleInstallTransaction(const CModuleInstallTransaction&) = delete;
  CModuleInstallTransaction& operator=(const CModuleInstallTransaction&) = delete;

  // InstallModuleNow when `installNow`, else StageModule. A file name that is
  // empty or not one plain name (a separator, "." or "..") gives 0x1012
  // before anything is moved.
  int32_t AddModule(const char* modulePath, const char* fileName, const char* type, uint32_t build,
                    uint32_t platform, bool installNow);
  // Moves the module file into the modules folder under `fileName` (mode
  // 0644). Cannot be undone. 0, 0x1012, or the move's code (the file stays).
  int32_t InstallModuleNow(const char* modulePath, const char* fileName, const char* type);
  // Moves the module file into "Modules" of the modules folder (made when
  // missing; mode 0644) and records it. 0, 0x1012 (also for a file name the
  // transaction already stages: the first entry stays as it is), or the
  // move's code (the file stays where it was and nothing is recorded).
  int32_t StageModule(const char* modulePath, const char* fileName, const char* type,
                      uint32_t build, uint32_t platform);
  // The folder the loader module was put in ("Modules" when staged, the
  // modules folder without its '/' when installed at once), or null.
  const char* GetLoaderFolder() const;
  // Whether the staged builds are the latest chain builds of every wanted
  // level-0 update-list entry and every wanted continuous entry.
  bool CoversAllUpdates(const CListBase& updateList, const CListBase& continuousList) const;
  // Puts every staged module in place, moving each previous one aside to
  // ".old" first. 0; or the code of the first move that failed (later
  // modules untouched), after which the caller rolls back. A previous module
  // that exists but cannot be moved aside fails the commit, so no module is
  // replaced without its ".old" to go back to.
  int32_t Commit();
  // Undoes every item with moves recorded, in order: 0, or the last failure.
  int32_t Rollback();
  // Gives the installed-module records of the handle's installed state the
  // builds of the committed modules.
  void ApplyInstalledBuilds();
  // Deletes (keeping their files) the snapshots that hold a newer build of a
  // committed module. Always 0.
  int32_t DropSnapshotsWithNewerBuilds();

  const std::vector<CStagedModule>& Items() const { return items_; }

 private:
  CUpdaterContext* handle_;
  std::vector<CStagedModule> items_;
  std::string loaderFolder_;
  bool committed_ = false;  // the last Commit succeeded and no rollback followed
};
