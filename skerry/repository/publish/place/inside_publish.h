// CInsidePublish: places a staged repository tree inside an existing output folder, all or nothing under a durable record of every change, and removes what the new tree lacks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/repository/publish/files/file_identity.h"
#include "skerry/repository/publish/files/output_folders.h"
#include "skerry/repository/publish/record/publish_record.h"
#include "skerry/repository/publish/place/publish_walk.h"
#include "skerry/repository/publish/record/put_back.h"

namespace spdlog {
class logger;
}

namespace Skerry {

// The folder at the top of a fresh ext file system: neither foreign nor part
// of the tree, it stays where it is.
inline constexpr char kLostAndFoundName[] = "lost+found";

// A publish that failed for entries of the output, a line naming each:
// - kObsoleteEntries: the new tree was published whole and stands, but
//   entries it no longer holds could not all be removed;
// - kNotServed: the output did not serve the tree as it was placed (a folder
//   on its way relinked or unmounted, or a file changed, while it went in),
//   so the publish was taken back through the folders it was made in, and
//   the output is as it was;
// - kStandsNotServed: the new tree stands (nothing of it is put back), but
//   once it stood the output's names no longer led to every file of it (a
//   folder relinked or unmounted since it was checked): what it lacks was
//   left in place where it was not served.
class PublishEntriesError : public std::runtime_error {
 public:
  enum class Kind { kObsoleteEntries, kNotServed, kStandsNotServed };
  PublishEntriesError(Kind kind, std::vector<std::string> lines);
  Kind WhatFailed() const { return m_kind; }
  const std::vector<std::string>& Lines() const { return m_lines; }

 private:
  Kind m_kind;
  std::vector<std::string> m_lines;
};

// Publishes a staged tree inside an existing output folder. Every change it
// will make is planned first and written, durably, into the staging folder's
// record (publish_record.h) before the first one is made; what the publish
// replaces is kept (a hard link in the staging folder, or beside its place on
// another disk in the output), so that a failure before the tree stands, or
// a run killed at any moment before then, puts the output back as it was,
// name for name and byte for byte. Every step, and every step of its undo,
// is made relative to the folder the walk judged (a descriptor held from
// then on), so that a folder relinked or unmounted while it runs never
// takes a step into another copy. A file the output holds unchanged is left
// as it is. A disk mounted at a folder of the tree, and a symbolic link to a
// folder outside the output where the tree has a folder, are published
// through (as `walk` judged them, by identity); a link is never taken for a
// mount.
class CInsidePublish {
 public:
  // `output` is the canonical output folder, `tree` the staged tree,
  // `staging` the staging folder that keeps the record and what is replaced
  // (kept/, made when the first entry is kept there); `outputName` names the
  // output in messages; `walk` judged the output for the tree's folders.
  // `rename` and `sync` are cues called before each rename of a new file and
  // each folder sync (tests stop or fail a publish there); either may be
  // empty. logger may be empty.
  CInsidePublish(std::filesystem::path output, std::filesystem::path tree, std::filesystem::path staging,
                 std::string outputName, CPublishWalk walk, RenameCue rename, SyncCue sync,
                 std::shared_ptr<spdlog::logger> logger);
  ~CInsidePublish();
  CInsidePublish(const CInsidePublish&) = delete;
  CInsidePublish& operator=(const CInsidePublish&) = delete;

  // Bytes an earlier put-back could not put back, left beside their places
  // (relative names) and named by every run until the administrator removes
  // the staging folder that keeps them. This publish never removes, moves
  // aside or replaces them, nor the folders and links on their way: a tree
  // that lacks such a folder leaves it with them, and one that would have to
  // replace it (a file of the tree at its name) is refused before the output
  // changes. Given before PlaceTree.
  void KeepStranded(std::set<std::filesystem::path> names) { m_stranded = std::move(names); }

  // A file of the tree that the output holds already, as it was when it was
  // compared: its stamp and the folder it was reached through.
  struct FoundFile {
    OsPathStamp stamp;
    std::optional<FolderId> folder;
  };

  // Places the new tree: its `files` and `folders` (relative names), the
  // files the output holds already (`inPlace`, which get the published mode),
  // then its `documents` in the given order, the folders each change touched
  // synced before the documents go in and after. Every change is planned and
  // recorded before the first is made; when the record cannot be written,
  // nothing changes and the failure is thrown naming the record. Once the
  // last document is in, every file of the tree is checked to be served as
  // placed or found (PublishEntriesError kNotServed, the publish taken back,
  // where not); then the record is marked, durably and in one step, as
  // holding a tree that stands. On a failure before that mark every change
  // is taken back, newest first (PutBackSteps), and the failure is thrown
  // again, naming the path and the cause; when some step cannot be taken
  // back, OutputNotRestoredError is thrown with the failure's text.
  void PlaceTree(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
                 const std::map<std::filesystem::path, FoundFile>& inPlace,
                 const std::vector<std::filesystem::path>& documents);

  // After PlaceTree, once the tree stands: removes what the output holds
  // that is neither in `published` (relative names, folders included) nor
  // the run's own (`isOwnTopEntry` at the top), and what the publish kept
  // beside its places, through the folders it placed the tree in. The tree
  // is checked to be served (as PlaceTree checks it) before anything goes
  // and again once the removals are done; nothing it lacks is removed while
  // it is not served, nor from a folder the output's names no longer lead
  // to. A file system mounted at a name the tree lacks stays, and so do a
  // disk's lost+found and the bytes an earlier put-back could not put back
  // (KeepStranded). Each entry is tried once, and goes on past each entry
  // that cannot go; returns a line for each that is still there at the end
  // (the deepest entry that stayed). Throws PublishEntriesError
  // kStandsNotServed, naming each file not served, when either check finds
  // one.
  std::vector<std::string> RemoveObsolete(const std::set<std::filesystem::path>& published,
                                          const std::function<bool(const std::filesystem::path&)>& isOwnTopEntry);

  size_t FilesLeftInPlace() const { return m_leftInPlace; }

  // The run's last look, once nothing more of it changes the output (its
  // staging folder gone): a line for each file of the tree the output no
  // longer serves as placed or found, as RemoveObsolete's checks name them;
  // empty where it serves the whole tree.
  std::vector<std::string> FilesNotServed() { return NotServed(); }

 private:
  // What the plan knows of a name it changed: nothing there any more, a
  // folder it made, a file it placed.
  enum class Planned { kNothing, kFolder, kFile };
  // What a served file of the tree must still be once the documents are in:
  // the file by its mark, as it was placed or found, and the folder it was
  // placed or found in.
  struct Served {
    FileMark mark;
    std::optional<FolderId> folder;
  };

  [[noreturn]] void FailOnDisk(const std::string& operation, const std::filesystem::path& path, int code) const;
  [[noreturn]] void FailToReach(const std::filesystem::path& folder, int code) const;
  // The descriptor of the output's folder `name`, or the publish fails.
  int FolderOf(const std::filesystem::path& name);
  // The entry `name` of the output, through its folder: false when nothing
  // is there; the publish fails when its folder cannot be reached.
  bool StatOf(const std::filesystem::path& name, struct stat& info);
  // Planning: the steps, as PlaceTree makes them, of the output as it is now.
  void Plan(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
            const std::map<std::filesystem::path, FoundFile>& inPlace,
            const std::vector<std::filesystem::path>& documents);
  std::optional<Planned> PlannedAt(const std::filesystem::path& name) const;
  std::optional<std::filesystem::path> InTheWay(const std::filesystem::path& name, bool isFolder);
  void PlanMoveAside(const std::filesystem::path& name);
  void PlanFolders(const std::filesystem::path& name);
  void PlanModeOf(const std::filesystem::path& name);
  void PlanFile(const std::filesystem::path& name);
  void PlanPlace(const std::filesystem::path& name, bool isFolder);
  bool GoesInAsACopy(const std::filesystem::path& name) const;
  PublishStep& AddStep(PublishStep::Kind kind, const std::filesystem::path& name);
  // Making the planned steps.
  void RecordPlan();
  void MakeSteps();
  void MakeStep(const PublishStep& step);
  void RemarkAfterMode(PublishStep& step, int folder);
  bool IsFoundFile(const PublishStep& step);
  void Keep(const PublishStep& step, bool link);
  int KeptFolder();
  void PlaceNewFile(const PublishStep& step);
  int PlaceCopy(const PublishStep& step, int source, int folder);
  std::vector<std::filesystem::path> DisksOnTheWay() const;
  // The step being made has begun to change the output.
  void Begin() { m_begun = m_making + 1; }
  std::vector<std::string> NotServed();
  void MarkStands();
  void TakeBack(const std::exception& failure);
  void SyncChangedFolders(bool mustSucceed);
  // The stranded bytes at `name` or below it: the first, or nothing.
  std::optional<std::filesystem::path> StrandedAtOrBelow(const std::filesystem::path& name) const;
  void CollectObsolete(const std::filesystem::path& relative, const std::set<std::filesystem::path>& published,
                       const std::function<bool(const std::filesystem::path&)>& isOwnTopEntry,
                       std::vector<std::filesystem::path>& obsolete, std::vector<std::string>& failures);
  bool RemoveEntry(const std::filesystem::path& name, std::map<std::filesystem::path, std::error_code>& stuck);

  std::filesystem::path m_output;
  std::filesystem::path m_tree;
  std::filesystem::path m_staging;
  std::filesystem::path m_kept;
  int m_keptFd = -1;
  std::string m_outputName;
  CPublishWalk m_walk;
  RenameCue m_rename;
  SyncCue m_sync;
  std::shared_ptr<spdlog::logger> m_logger;
  // The output's folders as the walk judged them, and the staged tree's,
  // within one budget of descriptors.
  std::shared_ptr<CFolderBudget> m_budget;
  std::unique_ptr<COutputFolders> m_folders;
  std::unique_ptr<COutputFolders> m_treeFolders;
  uint64_t m_treeDevice = 0;
  // The plan: every change, in the order it is made; the first document's
  // step (the folders are synced before it); what the plan changed, by name;
  // the folders known on the way (made, or there).
  std::vector<PublishStep> m_steps;
  size_t m_firstDocumentStep = 0;
  std::map<std::filesystem::path, Planned> m_planned;
  std::set<std::filesystem::path> m_folderOnTheWay;
  bool m_recorded = false;
  // The step being made, and how many steps began to change the output.
  size_t m_making = 0;
  size_t m_begun = 0;
  std::map<std::filesystem::path, Served> m_served;
  // What was kept beside its place, by relative name.
  std::vector<std::filesystem::path> m_keptBeside;
  // What earlier put-backs left beside their places (KeepStranded).
  std::set<std::filesystem::path> m_stranded;
  // Folders whose entries changed since they were last synced (relative
  // names), and whether kept/ did.
  std::set<std::filesystem::path> m_changed;
  bool m_keptChanged = false;
  bool m_stagingChanged = false;
  size_t m_keptCount = 0;
  size_t m_leftInPlace = 0;
};

}  // namespace Skerry
