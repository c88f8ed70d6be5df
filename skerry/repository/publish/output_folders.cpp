// COutputFolders: descriptors of the folders of an output as a publish judged them, so that every step it makes, and every step of its undo, lands in the folder it judged.
#include "skerry/repository/publish/output_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Skerry {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

FolderId IdOf(const struct stat& info) {
  return FolderId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

int SetFolderModeAt(int fd, mode_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if ((info.st_mode & 07777 & ~S_ISGID) == mode) return 0;
  return ::fchmod(fd, mode | (info.st_mode & S_ISGID)) == 0 ? 0 : errno;
}

COutputFolders::COutputFolders(fs::path top) : m_top(std::move(top)) {
  m_topFd = ::open(m_top.c_str(), kFolderFlags);
  if (m_topFd < 0) m_topError = errno;
}

COutputFolders::~COutputFolders() {
  for (auto& [name, entry] : m_entries)
    if (entry.fd >= 0) ::close(entry.fd);
  if (m_topFd >= 0) ::close(m_topFd);
}

void COutputFolders::Expect(const fs::path& name, const FolderId& id, bool hold) {
  Entry& entry = m_entries[name];
  entry.id = id;
  entry.hold = entry.hold || hold;
}

void COutputFolders::Link(const fs::path& name, const fs::path& target) {
  m_links[name] = target;
  m_entries[name].hold = true;
}

std::string COutputFolders::Through(int folder, const fs::path& leaf) {
  std::string path = "/proc/self/fd/";
  path += std::to_string(folder);
  if (!leaf.empty()) {
    path += '/';
    path += leaf.string();
  }
  return path;
}

int COutputFolders::Folder(const fs::path& name) {
  if (name.empty() || name == ".") {
    if (m_topFd < 0) errno = m_topError;
    return m_topFd;
  }
  Entry& entry = m_entries[name];
  entry.used = ++m_clock;
  if (entry.fd >= 0) return entry.fd;
  const int fd = Open(name, entry);
  if (fd < 0) return -1;
  entry.fd = fd;
  ++m_open;
  CloseLeastUsed(name);
  return fd;
}

int COutputFolders::Open(const fs::path& name, Entry& entry) {
  const int parent = Folder(name.parent_path());
  if (parent < 0) return -1;
  const auto link = m_links.find(name);
  std::error_code ignored;
  int fd = -1;
  if (link == m_links.end()) {
    // Any link where a folder is expected leads where the publish never
    // judged.
    fd = ::openat(parent, name.filename().c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      // A link (refused before it is followed) is not the folder judged; a
      // file there is simply not a folder.
      const int code = errno;
      struct stat own {};
      const bool link = ::fstatat(parent, name.filename().c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
      errno = link ? kNotTheJudgedFolder : code;
    }
  } else {
    // The folder the judged link led to, by its own path, while a link is
    // still there: a real folder put at that name since is another folder.
    struct stat own {};
    if (::fstatat(parent, name.filename().c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(own.st_mode)) {
      errno = kNotTheJudgedFolder;
      return -1;
    }
    fd = ::open(link->second.c_str(), kFolderFlags);
    // Reached by that very path: a link put on the way to it since leads
    // elsewhere.
    if (fd >= 0 && fs::read_symlink(Through(fd), ignored) != link->second) {
      ::close(fd);
      errno = kNotTheJudgedFolder;
      return -1;
    }
  }
  if (fd < 0) return -1;
  struct stat now {};
  if (::fstat(fd, &now) != 0 || (entry.id && *entry.id != IdOf(now))) {
    ::close(fd);
    errno = kNotTheJudgedFolder;
    return -1;
  }
  entry.id = IdOf(now);
  return fd;
}

int COutputFolders::MakeFolder(const fs::path& name, mode_t mode) {
  const int parent = Folder(name.parent_path());
  if (parent < 0) return errno;
  const std::string leaf = name.filename().string();
  if (::mkdirat(parent, leaf.c_str(), mode) != 0) return errno;
  const int fd = ::openat(parent, leaf.c_str(), kFolderFlags | O_NOFOLLOW);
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
    --m_open;
  }
  entry = Entry{IdOf(made), fd, ++m_clock, false};
  ++m_open;
  CloseLeastUsed(name);
  return 0;
}

void COutputFolders::Forget(const fs::path& name) {
  const auto found = m_entries.find(name);
  if (found == m_entries.end()) return;
  if (found->second.fd >= 0) {
    ::close(found->second.fd);
    --m_open;
  }
  m_entries.erase(found);
}

void COutputFolders::CloseLeastUsed(const fs::path& keep) {
  while (m_open > kMostOpen) {
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
      if (it->second.fd >= 0 && !it->second.hold && it->first != keep && (oldest == m_entries.end() || it->second.used < oldest->second.used))
        oldest = it;
    if (oldest == m_entries.end()) return;
    ::close(oldest->second.fd);
    oldest->second.fd = -1;
    --m_open;
  }
}

}  // namespace Skerry
