// CPublishWalk: the folders a publish into an existing output goes through, known by their identity through links and mounts.
#include "skerry/repository/publish/place/publish_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>

#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/files/quoted_path.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

// True when a folder below `top` (links not followed, its own disk only) is
// `folder`: a disk mounted in the output from inside the work folder.
bool HoldsFolderBelow(const fs::path& top, const FolderId& folder) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat own {};
    if (::lstat(it->path().c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) continue;
    if (FolderIdOfStat(own) == folder) return true;
    if (own.st_dev != folder.device) it.disable_recursion_pending();
  }
  return false;
}

constexpr char kTwoNames[] = ": a publish would place the repository there under two names, each removing what the other placed";
constexpr char kOwnFiles[] = ": a publish there would remove the run's own files or change them outside it";

// The folder on the way to where the link `link` leads that may not be
// searched (links on the way followed as the system follows them): the
// deepest folder reached. Empty when none is found.
fs::path FolderNotSearchable(const fs::path& link) {
  fs::path at = "/";
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return {};
  std::deque<fs::path> rest;
  for (const fs::path& part : target.is_absolute() ? target : link.parent_path() / target) rest.push_back(part);
  for (int hops = 0; !rest.empty();) {
    const fs::path part = rest.front();
    rest.pop_front();
    if (part.empty() || part == "." || part == "/") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / part;
    struct stat own {};
    if (::lstat(next.c_str(), &own) != 0) return errno == EACCES ? at : fs::path();
    if (!S_ISLNK(own.st_mode)) {
      at = next;
      continue;
    }
    const fs::path further = fs::read_symlink(next, error);
    if (error || ++hops > 40) return {};
    if (further.is_absolute()) at = "/";
    std::vector<fs::path> parts(further.begin(), further.end());
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return {};
}

}  // namespace

fs::path ResolvedPath(const fs::path& path) {
  std::error_code error;
  fs::path at = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  // A loop of links ends the walk where it stands.
  for (int hops = 0; hops < 40; ++hops) {
    fs::path resolved = fs::weakly_canonical(at, error);
    if (error) {
      resolved = at.lexically_normal();
      error.clear();
    }
    while (resolved.has_parent_path() && resolved != resolved.root_path() && resolved.filename().empty())
      resolved = resolved.parent_path();
    if (!fs::is_symlink(fs::symlink_status(resolved, error))) return resolved;
    const fs::path target = fs::read_symlink(resolved, error);
    if (error) return resolved;
    at = (target.is_absolute() ? target : resolved.parent_path() / target).lexically_normal();
  }
  return at;
}

bool StampsShowSameFile(const OsPathStamp& first, const OsPathStamp& second) {
  return first.device == second.device && first.inode == second.inode && first.size == second.size &&
         first.modifiedNs == second.modifiedNs;
}

std::optional<FolderId> FolderIdOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderIdOfStat(info);
}

bool LiesInFolder(const fs::path& path, const FolderId& folder) {
  for (fs::path at = ResolvedPath(path);; at = at.parent_path()) {
    if (const std::optional<FolderId> id = FolderIdOf(at); id && *id == folder) return true;
    if (at == at.parent_path() || at.empty()) return false;
  }
}

CPublishWalk::CPublishWalk(fs::path output, const std::set<fs::path>& treeFolders)
    : CPublishWalk(std::move(output), &treeFolders, nullptr) {}

CPublishWalk CPublishWalk::BeforeTheTree(fs::path output, const std::set<std::string>& topNames) {
  // A folder that holds none of a repository's names is no repository's
  // output (a mistyped path): nothing in it is walked.
  const bool holdsRepository = std::any_of(topNames.begin(), topNames.end(), [&](const std::string& name) {
    struct stat own {};
    return ::lstat((output / name).c_str(), &own) == 0;
  });
  return CPublishWalk(std::move(output), nullptr, holdsRepository ? &topNames : nullptr);
}

CPublishWalk::CPublishWalk(fs::path output, const std::set<fs::path>* treeFolders,
                           const std::set<std::string>* topNames)
    : m_output(std::move(output)), m_treeFolders(treeFolders), m_topNames(topNames) {
  m_outputId = FolderIdOf(m_output).value_or(FolderId{});
  m_realNames[m_outputId].push_back({});
  if (m_treeFolders == nullptr && m_topNames == nullptr) return;  // nothing counts: nothing is walked
  // A link into the output or around it gives way as soon as it is met (the
  // walk never goes through it). Of the others, each round lets those give
  // way whose folder the walk reaches under a real name too, or whose folder
  // lies in one the walk reaches (under any name, through a link or a
  // mount): going through it would place part of the tree there under a
  // second name, which the publish would then remove through the first (as
  // obsolete, where the tree lacks that name). That takes what lies behind
  // them out of the next round: the rounds end, and their outcome does not
  // depend on the order of any listing.
  for (;;) {
    Walk();
    std::set<FolderId> reached = {m_outputId};
    for (const auto& [name, node] : m_nodes)
      if (node.way != Way::kGivesWay) reached.insert(node.id);
    const auto liesInReached = [&](const fs::path& folder) {
      for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        if (const std::optional<FolderId> id = FolderIdOf(at); id && reached.count(*id) != 0) return true;
        if (at == at.parent_path()) return false;
      }
      return false;
    };
    std::set<fs::path> more;
    for (const auto& [name, node] : m_nodes)
      if (node.way == Way::kLink && (m_realNames.count(node.id) != 0 || liesInReached(node.physical.parent_path())))
        more.insert(name);
    if (more.empty()) break;
    m_givesWay.insert(more.begin(), more.end());
  }
  m_treeFolders = nullptr;  // not kept past the judgement
  m_topNames = nullptr;
}

bool CPublishWalk::Counts(const fs::path& name) const {
  if (m_treeFolders != nullptr) return m_treeFolders->count(name) != 0;
  // Before the tree is known: the repository's own names at the top. Below
  // them any name may be one the new tree lacks, so none is judged yet.
  return !name.has_parent_path() && m_topNames != nullptr && m_topNames->count(name.string()) != 0;
}

void CPublishWalk::Walk() {
  m_nodes.clear();
  m_realNames.clear();
  m_realNames[m_outputId].push_back({});
  std::set<FolderId> visited = {m_outputId};
  Visit({}, m_output, {}, false, visited);
}

void CPublishWalk::Visit(const fs::path& name, const fs::path& physical, const fs::path& link, bool lacking,
                         std::set<FolderId>& visited) {
  std::error_code error;
  std::vector<fs::path> leaves;
  for (fs::directory_iterator it(physical, error), end; !error && it != end; it.increment(error))
    leaves.push_back(it->path().filename());
  // A folder that cannot be read holds nothing the walk can judge; removing
  // what the tree lacks from it says so.
  if (error) return;
  std::sort(leaves.begin(), leaves.end());
  for (const fs::path& leaf : leaves) {
    const fs::path child = name / leaf;
    const bool counts = !lacking && Counts(child);
    const fs::path path = physical / leaf;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) continue;
    if (S_ISDIR(own.st_mode)) {
      const FolderId id = FolderIdOfStat(own);
      const bool mount = OsPathIsMountRoot(path.c_str()) == 1;
      // At a name the tree lacks, a mount is the administrator's and stays:
      // it is not judged. A folder of the output's own there is removed by
      // the publish with what it holds (links in it, never what they lead
      // to): it is known, so that no name the tree has shows it too.
      if (!counts && mount) continue;
      m_nodes[child] = Node{mount ? Way::kMount : Way::kFolder, id, path, link};
      m_realNames[id].push_back(child);
      if (Descends() && visited.insert(id).second) Visit(child, path, link, !counts, visited);
      continue;
    }
    // A link at a name the tree lacks is neither gone through nor judged.
    if (!counts) continue;
    struct stat led {};
    if (S_ISLNK(own.st_mode) && ::stat(path.c_str(), &led) != 0 && errno != ENOENT && errno != ENOTDIR &&
        errno != ELOOP) {
      // Where it leads cannot be looked at (a folder on the way this run
      // may not search): the administrator's link is neither gone through
      // nor made to give way, and the publish is refused.
      const int code = errno;
      if (!m_unjudged) m_unjudged = Unjudged{child, FolderNotSearchable(path), code};
      continue;
    }
    const std::optional<FolderId> id = S_ISLNK(own.st_mode) ? FolderIdOf(path) : std::nullopt;
    fs::path target;
    if (id) target = fs::canonical(path, error);
    const bool intoOutput =
        id && !error && (LiesInFolder(target, m_outputId) || LiesInFolder(m_output, *id));
    if (!id || error || intoOutput || m_givesWay.count(child) != 0) {
      // Judged without a tree, only folders and folder links are walked.
      if (m_treeFolders != nullptr || id) m_nodes[child] = Node{Way::kGivesWay, id.value_or(FolderId{}), path, link};
      error.clear();
      continue;
    }
    m_nodes[child] = Node{Way::kLink, *id, target, child};
    if (Descends() && visited.insert(*id).second) Visit(child, target, child, false, visited);
  }
}

bool CPublishWalk::Descends() const {
  // Before the tree is known only the output's own top is listed: whatever
  // lies below a top name, through a link or a mount or in a folder of the
  // output, may be at a name the new tree lacks.
  return m_treeFolders != nullptr;
}

CPublishWalk::Way CPublishWalk::WayOf(const fs::path& name) const {
  if (name.empty()) return Way::kFolder;
  if (const auto found = m_nodes.find(name); found != m_nodes.end()) return found->second.way;
  const Way above = WayOf(name.parent_path());
  if (above == Way::kMissing || above == Way::kGivesWay) return Way::kMissing;
  // Not walked: what is there now. A link that was not judged is not gone
  // through.
  struct stat own {};
  if (::lstat((m_output / name).c_str(), &own) != 0) return Way::kMissing;
  return S_ISDIR(own.st_mode) ? Way::kFolder : Way::kGivesWay;
}

bool CPublishWalk::IsFolderOnTheWay(const fs::path& name) const {
  const Way way = WayOf(name);
  return way == Way::kFolder || way == Way::kMount || way == Way::kLink;
}

bool CPublishWalk::IsJudgedMount(const fs::path& name) const {
  const auto found = m_nodes.find(name);
  return found != m_nodes.end() && found->second.way == Way::kMount;
}

bool CPublishWalk::IsFolderOnThePath(const fs::path& name) const {
  // The folders that links on the path lead to: a later link into one of
  // them would place part of the tree there under a second name.
  std::vector<FolderId> linked;
  fs::path at;
  for (const fs::path& part : name) {
    at /= part;
    if (m_nodes.count(at) != 0 || !at.has_parent_path()) {
      if (!IsFolderOnTheWay(at)) return false;
      continue;
    }
    // A real folder once is taken as one for the rest of the run: the
    // publish's own walk judges every name on the way again.
    if (m_realFoldersSeen.count(at) != 0) continue;
    struct stat own {};
    const fs::path path = m_output / at;
    if (::lstat(path.c_str(), &own) != 0) return false;
    if (S_ISDIR(own.st_mode)) {  // a folder, or a disk mounted there
      m_realFoldersSeen.insert(at);
      continue;
    }
    const std::optional<FolderId> id = S_ISLNK(own.st_mode) ? FolderIdOf(path) : std::nullopt;
    if (!id) return false;
    std::error_code error;
    const fs::path target = fs::canonical(path, error);
    // Into the output, around it, or into a folder reached on another way:
    // the link gives way.
    if (error || LiesInFolder(m_output, *id) || HolderOf(target)) return false;
    for (const FolderId& folder : linked)
      if (LiesInFolder(target, folder)) return false;
    linked.push_back(*id);
  }
  return true;
}

std::vector<CPublishWalk::Reached> CPublishWalk::FoldersReached() const {
  std::vector<Reached> reached;
  for (const auto& [name, node] : m_nodes)
    if (node.way == Way::kFolder || node.way == Way::kMount || node.way == Way::kLink)
      reached.push_back(Reached{name, node.way, node.id, node.physical});
  return reached;
}

fs::path CPublishWalk::DiskOf(const fs::path& name) const {
  for (fs::path at = name; !at.empty(); at = at.parent_path()) {
    const auto found = m_nodes.find(at);
    if (found != m_nodes.end() && (found->second.way == Way::kMount || found->second.way == Way::kLink))
      return m_output / at;
  }
  return m_output;
}

std::string CPublishWalk::Subject(const fs::path& name) const {
  const Node& node = m_nodes.at(name);
  if (node.way == Way::kLink)
    return "its folder link " + Quoted(m_output / name) + " leads to " + Quoted(node.physical) + ", which";
  return "the file system mounted at " + Quoted(m_output / name);
}

std::string CPublishWalk::Refusal(const fs::path& workFolder) const {
  if (m_unjudged) {
    const std::string why = std::error_code(m_unjudged->code, std::generic_category()).message();
    const std::string link = "its folder link " + Quoted(m_output / m_unjudged->name);
    if (m_unjudged->unsearchable.empty())
      return link + " leads where this run cannot look (" + why + "): the publish cannot judge it";
    return link + " leads through " + Quoted(m_unjudged->unsearchable) + ", which this run may not search (" + why +
           "): the publish cannot judge where it leads";
  }
  std::vector<std::pair<fs::path, const Node*>> links;
  for (const auto& [name, node] : m_nodes)
    if (node.way == Way::kLink) links.emplace_back(name, &node);
  // A link into a folder inside another's gave way already.
  for (size_t a = 0; a < links.size(); ++a) {
    for (size_t b = a + 1; b < links.size(); ++b) {
      const Node& first = *links[a].second;
      if (first.id != links[b].second->id) continue;
      return "its folder links " + Quoted(m_output / links[a].first) + " and " + Quoted(m_output / links[b].first) +
             " lead to one folder, " + Quoted(first.physical) + kTwoNames;
    }
  }
  for (const auto& [id, names] : m_realNames) {
    if (names.size() < 2) continue;
    return Quoted(m_output / names[0]) + " and " + Quoted(m_output / names[1]) +
           " are one folder, mounted under both names" + kTwoNames;
  }
  return RefusalForWork(workFolder);
}

std::string CPublishWalk::RefusalForWork(const fs::path& workFolder) const {
  if (workFolder.empty()) return {};
  const fs::path work = ResolvedPath(workFolder);
  const std::string named = " the intermediate directory " + Quoted(work);
  // A folder the publish walks that is, or holds, the work folder: the link
  // or mount it lies behind says which.
  if (const std::optional<Holder> holder = HolderOf(work)) {
    const bool itself = FolderIdOf(work) == FolderIdOf(holder->link.empty() ? m_output : holder->target);
    if (holder->link.empty()) {
      const fs::path disk = [&] {
        for (fs::path at = work;; at = at.parent_path()) {
          for (const auto& [name, node] : m_nodes)
            if (node.way == Way::kMount && FolderIdOf(at) == node.id) return name;
          if (at == at.parent_path()) return fs::path();
        }
      }();
      if (disk.empty()) return itself ? "it is the intermediate directory" : "it contains the intermediate directory";
      return Subject(disk) + (FolderIdOf(work) == m_nodes.at(disk).id ? " is" : " holds") + named + kOwnFiles;
    }
    return Subject(holder->link.lexically_relative(m_output)) + (itself ? " is" : " holds") + named + kOwnFiles;
  }
  // A folder it walks that lies in the work folder.
  const std::optional<FolderId> workId = FolderIdOf(work);
  if (!workId) return {};
  if (LiesInFolder(m_output, *workId)) return "it lies in the intermediate directory";
  for (const auto& [name, node] : m_nodes) {
    if (node.way == Way::kLink && LiesInFolder(node.physical, *workId))
      return Subject(name) + " lies in" + named + kOwnFiles;
    if (node.way == Way::kMount && node.id.device == workId->device && HoldsFolderBelow(work, node.id))
      return Subject(name) + " lies in" + named + kOwnFiles;
  }
  return {};
}

std::optional<CPublishWalk::Holder> CPublishWalk::HolderOf(const fs::path& path) const {
  // Every folder the walk reaches, by identity; the first name in name order
  // stands for it.
  std::map<FolderId, fs::path> walked = {{m_outputId, fs::path()}};
  for (const auto& [name, node] : m_nodes)
    if (node.way == Way::kFolder || node.way == Way::kMount || node.way == Way::kLink) walked.emplace(node.id, name);
  for (fs::path at = ResolvedPath(path);; at = at.parent_path()) {
    if (const std::optional<FolderId> id = FolderIdOf(at); id) {
      const auto found = walked.find(*id);
      if (found != walked.end()) {
        if (found->second.empty()) return Holder{};
        const Node& node = m_nodes.at(found->second);
        if (node.link.empty()) return Holder{};
        return Holder{m_output / node.link, m_nodes.at(node.link).physical};
      }
    }
    if (at == at.parent_path() || at.empty()) return std::nullopt;
  }
}

}  // namespace Skerry
