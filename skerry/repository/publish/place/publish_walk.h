// CPublishWalk: the folders a publish into an existing output goes through, known by their identity through links and mounts.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/repository/publish/files/file_identity.h"

namespace Skerry {

// The absolute path with every symbolic link on it resolved, "." and ".."
// taken out and no final separator: as far as it exists, a last link that
// leads to nothing followed to where it points (a file made there lands
// there), and the rest as written. Never throws.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// True when two stamps show one file with the bytes it had: the same device,
// inode, size and modification time. The change time is left out, since a
// second name or a new mode moves it and leaves the bytes as they were.
bool StampsShowSameFile(const OsPathStamp& first, const OsPathStamp& second);

// The folder at `path`, links followed; nothing when no folder is there.
std::optional<FolderId> FolderIdOf(const std::filesystem::path& path);

// True when `path` or a folder above it is `folder`, under whatever name it
// is reached there. The links on `path` are resolved first; names that do not
// exist yet are passed over, so the test starts at the deepest one that does.
bool LiesInFolder(const std::filesystem::path& path, const FolderId& folder);

// How a publish inside an existing output reaches the folders of a tree.
// Every folder it goes through is judged by its identity, never by its path
// or by the order the disk lists names in, so that it places the tree's
// content in each folder under one name only. A name the tree lacks never
// counts: a folder link or a mount there is not gone through, walked or
// judged (a publish removes such a link, never what it leads to, and keeps
// such a mount).
// - a symbolic link to a folder where the tree has a folder is gone through
//   (a part of the tree on a bigger disk), unless the folder it leads to is
//   in the output, holds it, is reached under a real folder's name, or lies
//   in any folder the walk reaches (the output's own, one behind a link gone
//   through or on a disk mounted in it, under a name the tree has or lacks):
//   then the link gives way like any other entry, and nothing behind it is
//   touched;
// - two links that would each be gone through into one folder, or one folder
//   mounted at two names, refuse the publish: each name would remove what
//   the other placed.
class CPublishWalk {
 public:
  enum class Way {
    kMissing,   // nothing there: the publish makes the folder
    kFolder,    // a folder, the output's own or behind a link gone through
    kMount,     // a file system mounted there, published into where it is
    kLink,      // a folder link that the publish goes through
    kGivesWay,  // anything else (a file, a link that gives way): moved aside
  };

  // Judges the output (canonical, an existing folder) for a tree with the
  // folders `treeFolders` (relative names, every parent included).
  CPublishWalk(std::filesystem::path output, const std::set<std::filesystem::path>& treeFolders);

  // Judges the output before its new tree is known, by what can be known:
  // its top only. A folder, a mount or a folder link at a name of `topNames`
  // (what a repository run writes there) is judged, and the output's own
  // folders at other top names are known; nothing below the top is listed,
  // gone through or judged, since the new tree may lack any name there (the
  // publish judges again for the tree, before the output changes). An output
  // that holds none of `topNames` is not walked at all.
  static CPublishWalk BeforeTheTree(std::filesystem::path output, const std::set<std::string>& topNames);

  // How the publish finds the relative name (the output itself is kFolder).
  Way WayOf(const std::filesystem::path& name) const;
  // A folder, a mount or a folder link gone through.
  bool IsFolderOnTheWay(const std::filesystem::path& name) const;
  // Whether the walk judged a file system mounted at `name` (nothing is
  // looked at now).
  bool IsJudgedMount(const std::filesystem::path& name) const;
  // Whether a publish for a tree that has every name on the way to the
  // folder `name` would go into it, judged on that way alone: a name this
  // walk judged as it judged it (a top name it left unjudged by what is
  // there: a folder, not a link); below, a folder or a mount, or a folder
  // link unless it gives way (it leads into the output or to a folder that
  // holds it, into a folder this walk reaches, or into one an earlier link
  // on the way leads to). Nothing beside the way is looked at. For a walk
  // made before the tree is known, asked for the folder of a file the run
  // places; the publish's own walk for the tree stays the judge, so a name
  // found a real folder once is not looked at again.
  [[nodiscard]] bool IsFolderOnThePath(const std::filesystem::path& name) const;
  // A folder the walk reaches at a name of the tree: how, which folder, and
  // its own path (behind a folder link, where the link leads).
  struct Reached {
    std::filesystem::path name;
    Way way = Way::kFolder;
    FolderId id;
    std::filesystem::path physical;
  };
  std::vector<Reached> FoldersReached() const;
  // The path of the mount or folder link whose disk holds `name` (the
  // nearest one above it, or itself), or the output.
  std::filesystem::path DiskOf(const std::filesystem::path& name) const;

  // Why this publish must not go on: a folder link whose folder it cannot
  // look at (a folder on the way it may not search, which is named), two
  // names for one folder, or a folder it walks that is, holds or lies in
  // the work folder (its downloads and cache would go with the obsolete
  // entries, or change the served tree outside the publish). Empty when nothing stops it. Texts name the links
  // (or mounts) and the folders, the reason of an OutputRefusal.
  std::string Refusal(const std::filesystem::path& workFolder) const;

  // What reaches `path` (need not exist) when it lies in a folder the
  // publish walks: the folder link it lies behind (empty: the output's own
  // folders and the disks mounted in them) and where that link leads.
  struct Holder {
    std::filesystem::path link;    // in the output
    std::filesystem::path target;  // where the link leads
  };
  std::optional<Holder> HolderOf(const std::filesystem::path& path) const;

 private:
  struct Node {
    Way way = Way::kMissing;
    FolderId id;
    std::filesystem::path physical;  // the folder's own path, links resolved
    std::filesystem::path link;      // the folder link it lies behind; empty: none
  };

  CPublishWalk(std::filesystem::path output, const std::set<std::filesystem::path>* treeFolders,
               const std::set<std::string>* topNames);
  bool Counts(const std::filesystem::path& name) const;
  // Whether the walk lists what lies below the output's top.
  bool Descends() const;
  void Walk();
  // `lacking`: `name` is one the tree lacks (or, before the tree is known,
  // one no repository has), whose own folders only are known.
  void Visit(const std::filesystem::path& name, const std::filesystem::path& physical,
             const std::filesystem::path& link, bool lacking, std::set<FolderId>& visited);
  std::string Subject(const std::filesystem::path& name) const;
  std::string RefusalForWork(const std::filesystem::path& work) const;

  std::filesystem::path m_output;
  FolderId m_outputId;
  // What counts, while the output is judged: the tree's folders, or else
  // the top names alone.
  const std::set<std::filesystem::path>* m_treeFolders;
  const std::set<std::string>* m_topNames;
  // Links judged to give way, by relative name.
  std::set<std::filesystem::path> m_givesWay;
  // The first folder link at a name that counts whose folder cannot be
  // looked at (one on its way may not be searched): the publish is refused.
  struct Unjudged {
    std::filesystem::path name;
    std::filesystem::path unsearchable;  // empty: not found
    int code = 0;
  };
  std::optional<Unjudged> m_unjudged;
  std::map<std::filesystem::path, Node> m_nodes;
  // Names below the judged ones that IsFolderOnThePath found real folders
  // at (it asks for the folder of every file a run finds in place).
  mutable std::set<std::filesystem::path> m_realFoldersSeen;
  // The names under which each folder is reached as a folder or a mount
  // (not through a link at that very name); the output's own under "".
  std::map<FolderId, std::vector<std::filesystem::path>> m_realNames;
};

}  // namespace Skerry
