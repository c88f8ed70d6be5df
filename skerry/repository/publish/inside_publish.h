// CInsidePublish: places a staged repository tree inside an existing output folder, all or nothing under a durable record of every change, and removes what the new tree lacks.
#pragma once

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
#include "skerry/repository/publish/publish_record.h"
#include "skerry/repository/publish/publish_walk.h"

namespace spdlog {
class logger;
}

namespace Skerry {

// The folder at the top of a fresh ext file system: neither foreign nor part
// of the tree, it stays where it is.
inline constexpr char kLostAndFoundName[] = "lost+found";

// A publish failed, and taking it back could not put everything back as it
// was: each entry that stays changed is logged with where what it held
// before is kept (the staging folder, or beside it on its own disk), and
// stays there, with the record of the publish, until a run puts it back
// before its first request. what() is the failure that stopped the publish.
class OutputNotRestoredError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes back what the recorded `steps` of a publish changed in `output`
// (canonical), newest first, judging each step by what is there now: one
// that was made is taken back, one that was not is passed over, so that a
// put-back stopped half-way can simply be done again. `staging` is that
// publish's staging folder (its kept/ and tree/). A replaced file kept as a
// second name of a file that was never replaced goes. Returns a line for
// each entry that could not be put back, naming what it held before is kept
// where that is so ("Unable to put back '<path>' Error:<cause>[: what it held
// before is kept at '<place>']"), each also logged at error level. `rename`
// moves a kept entry back (0, or -1 with errno set). logger may be empty.
// Never throws.
std::vector<std::string> PutBackSteps(const std::filesystem::path& output, const std::filesystem::path& staging,
                                      const std::vector<PublishStep>& steps,
                                      const std::function<int(const char*, const char*)>& rename,
                                      const std::shared_ptr<spdlog::logger>& logger) noexcept;

// Publishes a staged tree inside an existing output folder. Every change it
// will make is planned first and written, durably, into the staging folder's
// record (publish_record.h) before the first one is made; what the publish
// replaces is kept (a hard link in the staging folder, or beside its place on
// another disk in the output), so that a failure before the last document is
// in, or a run killed at any moment before the tree stands, puts the output
// back as it was, name for name and byte for byte. A file the output holds
// unchanged is left as it is. A disk mounted at a folder of the tree, and a
// symbolic link to a folder outside the output where the tree has a folder,
// are published through (as `walk` judged them, by identity); a link is never
// taken for a mount.
class CInsidePublish {
 public:
  using Rename = std::function<int(const char*, const char*)>;
  using Sync = std::function<int(const char*)>;

  // `output` is the canonical output folder, `tree` the staged tree,
  // `staging` the staging folder that keeps the record and what is replaced
  // (kept/, made when the first entry is kept there); `outputName` names the
  // output in messages; `walk` judged the output for the tree's folders.
  // logger may be empty.
  CInsidePublish(std::filesystem::path output, std::filesystem::path tree, std::filesystem::path staging,
                 std::string outputName, CPublishWalk walk, Rename rename, Sync sync,
                 std::shared_ptr<spdlog::logger> logger);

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
  // last document is in, the record is marked, durably and in one step, as
  // holding a tree that stands. On a failure before that mark every change
  // is taken back, newest first (PutBackSteps), and the failure is thrown
  // again, naming the path and the cause; when some step cannot be taken
  // back, OutputNotRestoredError is thrown with the failure's text.
  void PlaceTree(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
                 const std::map<std::filesystem::path, FoundFile>& inPlace,
                 const std::vector<std::filesystem::path>& documents);

  // After PlaceTree: a line for each file of the tree that the output no
  // longer serves as it was placed or found (another file there now, or the
  // one placed reached through another folder: the output relinked to
  // another copy, a disk in it unmounted while the tree went in).
  std::vector<std::string> NotServed() const;

  // After the last document is in: removes what the output holds that is
  // neither in `published` (relative names, folders included) nor the run's
  // own (`isOwnTopEntry` at the top), and what the publish kept beside its
  // places. A file system mounted at a name the tree lacks stays, and so does
  // a disk's lost+found. Each entry is tried once, and goes on past each
  // entry that cannot go; returns a line for each that is still there at the
  // end (the deepest entry that stayed).
  std::vector<std::string> RemoveObsolete(const std::set<std::filesystem::path>& published,
                                          const std::function<bool(const std::filesystem::path&)>& isOwnTopEntry);

  size_t FilesLeftInPlace() const { return m_leftInPlace; }

 private:
  // What the plan knows of a name it changed: nothing there any more, a
  // folder it made, a file it placed.
  enum class Planned { kNothing, kFolder, kFile };
  // What a served file of the tree must still be once the documents are in.
  struct Served {
    OsPathStamp stamp;
    bool wholeStamp = false;  // a file found in place: its size and time too, not only its identity
    std::optional<FolderId> folder;
  };

  [[noreturn]] void FailOnDisk(const std::string& operation, const std::filesystem::path& path, int code) const;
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
  PublishStep& AddStep(PublishStep::Kind kind, const std::filesystem::path& name);
  // Making the planned steps.
  void RecordPlan();
  void MakeSteps();
  void MakeStep(const PublishStep& step);
  std::filesystem::path Keep(const PublishStep& step, bool link);
  void PlaceNewFile(const std::filesystem::path& name);
  void MarkStands();
  void SyncChangedFolders(bool mustSucceed);
  void CollectObsolete(const std::filesystem::path& folder, const std::filesystem::path& relative,
                       const std::set<std::filesystem::path>& published,
                       const std::function<bool(const std::filesystem::path&)>& isOwnTopEntry,
                       std::vector<std::filesystem::path>& obsolete, std::vector<std::string>& failures);

  std::filesystem::path m_output;
  std::filesystem::path m_tree;
  std::filesystem::path m_staging;
  std::filesystem::path m_kept;
  bool m_keptMade = false;
  std::string m_outputName;
  CPublishWalk m_walk;
  Rename m_rename;
  Sync m_sync;
  std::shared_ptr<spdlog::logger> m_logger;
  // The plan: every change, in the order it is made; the first document's
  // step (the folders are synced before it); what the plan changed, by name;
  // the folders known on the way (made, or there).
  std::vector<PublishStep> m_steps;
  size_t m_firstDocumentStep = 0;
  std::map<std::filesystem::path, Planned> m_planned;
  std::set<std::filesystem::path> m_folderOnTheWay;
  bool m_recorded = false;
  std::map<std::filesystem::path, Served> m_served;
  std::vector<std::filesystem::path> m_keptBeside;
  // Folders whose entries changed since they were last synced.
  std::set<std::filesystem::path> m_changed;
  size_t m_keptCount = 0;
  size_t m_leftInPlace = 0;
};

}  // namespace Skerry
