// COutputFolders: descriptors of the folders of an output as a publish judged them, so that every step it makes, and every step of its undo, lands in the folder it judged.
#include "skerry/repository/publish/files/output_folders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Skerry {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A folder the run only passes through: searching it is all it needs.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool IsLimitOnOpenFiles(int code) { return code == EMFILE || code == ENFILE; }

}  // namespace

int SetFolderModeAt(int fd, mode_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if ((info.st_mode & 07777 & ~S_ISGID) == mode) return 0;
  return ::fchmod(fd, mode | (info.st_mode & S_ISGID)) == 0 ? 0 : errno;
}

// ---- The budget ------------------------------------------------------------

CFolderBudget::CFolderBudget(size_t most) : m_most(std::max(most, kFewest)) {}

std::shared_ptr<CFolderBudget> CFolderBudget::FromLimit() {
  struct rlimit limit {};
  size_t most = kMost;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto files = static_cast<size_t>(limit.rlim_cur);
    most = std::min(kMost, files > kReserve ? files - kReserve : 0);
  }
  return std::make_shared<CFolderBudget>(most);
}

bool CFolderBudget::CloseLeastUsed() {
  COutputFolders::Entry* oldest = nullptr;
  for (COutputFolders* tree : m_trees) {
    for (auto& [name, entry] : tree->m_entries) {
      if (entry.fd < 0 || entry.hold || name == tree->m_current) continue;
      if (oldest == nullptr || entry.used < oldest->used) oldest = &entry;
    }
  }
  if (oldest == nullptr) return false;
  ::close(oldest->fd);
  oldest->fd = -1;
  --m_open;
  return true;
}

void CFolderBudget::Trim() {
  while (m_open > m_most && CloseLeastUsed()) {
  }
}

// ---- The folders of one tree -----------------------------------------------

COutputFolders::COutputFolders(fs::path top, std::shared_ptr<CFolderBudget> budget)
    : m_top(std::move(top)), m_budget(budget ? std::move(budget) : CFolderBudget::FromLimit()) {
  m_budget->m_trees.push_back(this);
  m_topFd = OpenWithin([this] { return ::open(m_top.c_str(), kFolderFlags); });
  if (m_topFd < 0) m_topError = errno;
}

COutputFolders::~COutputFolders() {
  for (auto& [name, entry] : m_entries) {
    if (entry.fd < 0) continue;
    ::close(entry.fd);
    --m_budget->m_open;
  }
  if (m_topFd >= 0) ::close(m_topFd);
  std::erase(m_budget->m_trees, this);
}

void COutputFolders::Expect(const fs::path& name, const FolderId& id, bool hold, bool mount) {
  Entry& entry = m_entries[name];
  entry.id = id;
  entry.hold = entry.hold || hold;
  entry.mount = mount;
}

std::optional<FolderId> COutputFolders::HeldId(const fs::path& name) {
  if (name.empty() || name == ".") {
    struct stat info {};
    if (!m_topId && m_topFd >= 0 && ::fstat(m_topFd, &info) == 0) m_topId = FolderIdOfStat(info);
    return m_topId;
  }
  const auto found = m_entries.find(name);
  if (found == m_entries.end() || found->second.fd < 0) return std::nullopt;
  return found->second.id;
}

void COutputFolders::Link(const fs::path& name, const fs::path& target) {
  m_links[name] = target;
  m_entries[name].hold = true;
}

int COutputFolders::OpenWithin(const std::function<int()>& open) {
  int fd = open();
  while (fd < 0 && IsLimitOnOpenFiles(errno)) {
    const int code = errno;
    if (!m_budget->CloseLeastUsed()) {
      errno = code;
      return -1;
    }
    // The limit is lower than the budget reckoned (other files the run holds
    // open): the folders keep below it from here on.
    m_budget->m_most = std::max(CFolderBudget::kFewest, m_budget->m_open);
    fd = open();
  }
  return fd;
}

int COutputFolders::Folder(const fs::path& name) {
  m_failedAt.clear();
  if (name.empty() || name == ".") {
    if (m_topFd < 0) m_failedAt = m_top;
    if (m_topFd < 0) errno = m_topError;
    return m_topFd;
  }
  Entry& entry = m_entries[name];
  entry.used = ++m_budget->m_clock;
  if (entry.fd >= 0) {
    m_current = name;
    return entry.fd;
  }
  const int fd = Open(name, entry);
  if (fd < 0) return -1;
  Opened(name, entry, fd);
  return fd;
}

void COutputFolders::Opened(const fs::path& name, Entry& entry, int fd) {
  entry.fd = fd;
  ++m_budget->m_open;
  m_current = name;
  m_budget->Trim();
}

int COutputFolders::Open(const fs::path& name, Entry& entry) {
  // The parent stays open while it is this tree's folder in use.
  const int parent = Folder(name.parent_path());
  if (parent < 0) return -1;
  const std::string leaf = name.filename().string();
  const auto link = m_links.find(name);
  int fd = -1;
  if (link == m_links.end()) {
    // Any link where a folder is expected leads where the publish never
    // judged.
    fd = OpenWithin([&] { return ::openat(parent, leaf.c_str(), kFolderFlags | O_NOFOLLOW); });
    if (fd < 0) m_failedAt = m_top / name;
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      // A link (refused before it is followed) is not the folder judged; a
      // file there is simply not a folder.
      const int code = errno;
      struct stat own {};
      const bool isLink = ::fstatat(parent, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
      errno = isLink ? kNotTheJudgedFolder : code;
    }
  } else {
    // The folder the judged link led to, by its own path, while a link is
    // still there: a real folder put at that name since is another folder.
    struct stat own {};
    if (::fstatat(parent, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      m_failedAt = m_top / name;
      return -1;
    }
    if (!S_ISLNK(own.st_mode)) {
      errno = kNotTheJudgedFolder;
      return -1;
    }
    fd = OpenJudgedTarget(link->second);
  }
  if (fd < 0) return -1;
  struct stat now {};
  if (::fstat(fd, &now) != 0 || (entry.id && !IsJudgedFolder(name, entry, fd, FolderIdOfStat(now)))) {
    ::close(fd);
    errno = kNotTheJudgedFolder;
    return -1;
  }
  entry.id = FolderIdOfStat(now);
  return fd;
}

// Whether the folder just opened at `fd` (through its held parent by name,
// no link followed; or by a judged link's path, no link on it) is the
// folder `entry` pinned.
bool COutputFolders::IsJudgedFolder(const fs::path& name, const Entry& entry, int fd, const FolderId& now) {
  if (now == *entry.id) return true;
  // A number given anew names no other folder: the way it was reached,
  // its disk and whether a disk is mounted there are what is left to judge.
  if (now.device != entry.id->device || m_numbers.Kept(fd, now.device)) return false;
  return m_links.count(name) != 0 || (MountRootAt(fd, "") == 1) == entry.mount;
}

// The folder at `target` (its own path, links resolved when it was judged)
// reached with no link anywhere on its path: a link put on that path since
// leads elsewhere, and is not followed. The folders on the way are only
// passed through (search permission is enough); where the system opens the
// path in one call it is, else (and to tell which folder failed, and why)
// one real folder at a time from the root.
int COutputFolders::OpenJudgedTarget(const fs::path& target) {
  const std::string path = target.lexically_normal().string();
  const bool plain = target.is_absolute() && std::none_of(target.begin(), target.end(), [](const fs::path& part) {
    return part == "..";
  });
  if (plain) {
    struct open_how how {};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = OpenWithin([&] { return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)); });
    if (fd >= 0) return fd;
    if (IsLimitOnOpenFiles(errno)) return -1;
  }
  int at = OpenWithin([] { return ::open("/", kPassFlags); });
  if (at < 0) {
    m_failedAt = "/";
    return -1;
  }
  fs::path reached = "/";
  std::vector<fs::path> parts;
  for (const fs::path& part : target.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part);
  for (size_t index = 0; index < parts.size(); ++index) {
    const fs::path& part = parts[index];
    const int flags = (index + 1 == parts.size() ? kFolderFlags : kPassFlags) | O_NOFOLLOW;
    const int next = part == ".." ? -1 : OpenWithin([&] { return ::openat(at, part.c_str(), flags); });
    if (next < 0) {
      const int code = part == ".." ? kNotTheJudgedFolder : errno;
      struct stat own {};
      const bool isLink = code != kNotTheJudgedFolder && ::fstatat(at, part.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(own.st_mode);
      ::close(at);
      // A folder that may not be searched is named by itself; one that may
      // not be opened otherwise, by its own path.
      m_failedAt = code == EACCES && !isLink && ::faccessat(AT_FDCWD, reached.c_str(), X_OK, AT_EACCESS) != 0
                       ? reached
                       : reached / part;
      errno = isLink ? kNotTheJudgedFolder : code;
      return -1;
    }
    ::close(at);
    at = next;
    reached /= part;
  }
  if (parts.empty()) {
    // The root itself, to be read.
    ::close(at);
    at = OpenWithin([] { return ::open("/", kFolderFlags); });
    if (at < 0) m_failedAt = "/";
  }
  return at;
}

int COutputFolders::MakeFolder(const fs::path& name, mode_t mode) {
  const int parent = Folder(name.parent_path());
  if (parent < 0) return errno;
  const std::string leaf = name.filename().string();
  if (::mkdirat(parent, leaf.c_str(), mode) != 0) return errno;
  const int fd = OpenWithin([&] { return ::openat(parent, leaf.c_str(), kFolderFlags | O_NOFOLLOW); });
  int code = fd < 0 ? errno : SetFolderModeAt(fd, mode);
  struct stat made {};
  if (code == 0 && ::fstat(fd, &made) != 0) code = errno;
  if (code != 0) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
    return code;
  }
  Entry& entry = m_entries[name];
  if (entry.fd >= 0) {
    ::close(entry.fd);
    --m_budget->m_open;
  }
  entry = Entry{FolderIdOfStat(made), -1, ++m_budget->m_clock, false};
  Opened(name, entry, fd);
  return 0;
}

void COutputFolders::Forget(const fs::path& name) {
  const auto found = m_entries.find(name);
  if (found == m_entries.end()) return;
  if (found->second.fd >= 0) {
    ::close(found->second.fd);
    --m_budget->m_open;
  }
  if (m_current == name) m_current.reset();
  m_entries.erase(found);
}

}  // namespace Skerry
