// CInsidePublish: places a staged repository tree inside an existing output folder, all or nothing, and removes what the new tree lacks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
// stays there until a later run publishes the whole tree. what() is the
// failure that stopped the publish.
class OutputNotRestoredError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Publishes a staged tree inside an existing output folder. Every change to
// the output is recorded as the step it really was, and what the publish
// replaced is kept (a hard link in the staging folder, or beside its place on
// another disk in the output), so that a failure before the last document is
// in puts the output back as it was, name for name and byte for byte. A file
// the output holds unchanged is left as it is. A disk mounted at a folder of
// the tree, and a symbolic link to a folder outside the output where the tree
// has a folder, are published through (as `walk` judged them, by identity);
// a link is never taken for a mount.
class CInsidePublish {
 public:
  using Rename = std::function<int(const char*, const char*)>;
  using Sync = std::function<int(const char*)>;

  // `output` is the canonical output folder, `tree` the staged tree, `kept`
  // the staging folder's place for replaced entries (made when the first
  // entry is kept there); `outputName` names the output in messages; `walk`
  // judged the output for the tree's folders. logger may be empty.
  CInsidePublish(std::filesystem::path output, std::filesystem::path tree, std::filesystem::path kept,
                 std::string outputName, CPublishWalk walk, Rename rename, Sync sync,
                 std::shared_ptr<spdlog::logger> logger);

  // Places the new tree: its `files` and `folders` (relative names), the
  // files the output holds already (`inPlace`, which get the published mode),
  // then its `documents` in the given order, the folders each change touched
  // synced before the documents go in and after. On a failure every step is
  // taken back, newest first, and the failure is thrown again, naming the
  // path and the cause; when some step cannot be taken back, each is logged
  // with where the earlier content is kept, and OutputNotRestoredError is
  // thrown with the failure's text.
  void PlaceTree(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
                 const std::set<std::filesystem::path>& inPlace,
                 const std::vector<std::filesystem::path>& documents);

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

  // Told before an entry of the output (its path there) is kept at a place
  // in `kept`, or beside it, so that a run killed right after still knows
  // what it holds.
  using KeptNote = std::function<void(const std::filesystem::path& entry, const std::filesystem::path& keptAt)>;
  void SetKeptNote(KeptNote note) { m_keptNote = std::move(note); }

 private:
  enum class Kind { kMadeFolder, kAdded, kReplaced, kMovedAside, kModeSet };
  struct Step {
    Kind kind;
    std::filesystem::path path;  // in the output
    std::filesystem::path kept;  // where the replaced file or the entry moved aside waits
    bool replaced = false;       // kReplaced: the new file went in over the old one
    mode_t mode = 0;             // kModeSet: the mode before
  };

  [[noreturn]] void FailOnDisk(const std::string& operation, const std::filesystem::path& path, int code) const;
  std::optional<std::filesystem::path> InTheWay(const std::filesystem::path& name, bool isFolder);
  std::optional<std::filesystem::path> Keep(const std::filesystem::path& path, bool link, int& code);
  void MoveAside(const std::filesystem::path& name);
  void MakeFolders(const std::filesystem::path& name);
  void GivePublishedMode(const std::filesystem::path& path);
  void PlaceFile(const std::filesystem::path& name);
  void Place(const std::filesystem::path& name, bool isFolder);
  void SyncChangedFolders(bool mustSucceed);
  void CollectObsolete(const std::filesystem::path& folder, const std::filesystem::path& relative,
                       const std::set<std::filesystem::path>& published,
                       const std::function<bool(const std::filesystem::path&)>& isOwnTopEntry,
                       std::vector<std::filesystem::path>& obsolete, std::vector<std::string>& failures);
  std::vector<std::string> PutBack() noexcept;
  void LogError(const std::string& line) const noexcept;

  std::filesystem::path m_output;
  std::filesystem::path m_tree;
  std::filesystem::path m_kept;
  bool m_keptMade = false;
  std::string m_outputName;
  CPublishWalk m_walk;
  Rename m_rename;
  Sync m_sync;
  std::shared_ptr<spdlog::logger> m_logger;
  std::vector<Step> m_steps;
  std::vector<std::filesystem::path> m_keptBeside;
  std::set<std::filesystem::path> m_folderOnTheWay;
  // Folders whose entries changed since they were last synced.
  std::set<std::filesystem::path> m_changed;
  size_t m_keptCount = 0;
  size_t m_leftInPlace = 0;
  KeptNote m_keptNote;
};

}  // namespace Skerry
