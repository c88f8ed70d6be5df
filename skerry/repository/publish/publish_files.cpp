// File-system steps that publishing a repository tree shares: mounts and links in the output, folder modes, comparing, removing and syncing entries.
#include "skerry/repository/publish/publish_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/os/os_file.h"
#include "skerry/repository/publish/file_identity.h"

namespace Skerry {

namespace fs = std::filesystem;

// True only when the path exists, is not itself a symlink (lstat, so a link pointing at a mount
// root is not counted) and OsPathIsMountRoot answers 1; an error from that check (a negative
// answer) counts as not a mount point.
bool IsMountPoint(const fs::path& path) {
  struct stat own {};
  return ::lstat(path.c_str(), &own) == 0 && !S_ISLNK(own.st_mode) && OsPathIsMountRoot(path.c_str()) == 1;
}

// Answers 1, 0, or -1 when statx fails. The kernel's mount-root attribute is used when the
// attribute mask says it is reported; otherwise the folder is compared with its parent "..".
// AT_NO_AUTOMOUNT keeps both lookups from triggering an automount.
int IsMountRootAt(int fd) {
  struct statx self {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_MNT_ID, &self) != 0) return -1;
  if ((self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
  struct statx up {};
  if (::statx(fd, "..", AT_NO_AUTOMOUNT, STATX_MNT_ID, &up) != 0) return -1;
  // Mount ids are compared when both results carry them, because a bind mount can share its
  // parent's device numbers; device numbers decide only when ids are missing.
  if ((self.stx_mask & up.stx_mask & STATX_MNT_ID) != 0) return self.stx_mnt_id != up.stx_mnt_id ? 1 : 0;
  return self.stx_dev_major != up.stx_dev_major || self.stx_dev_minor != up.stx_dev_minor ? 1 : 0;
}

// Walks from the lexically normalized folder upward and returns the nearest folder, itself
// included, that is a mount root. For "/srv/out/../data" it checks "/srv/data", then "/srv", and
// stops before "/". So nullopt means only the root holds it, or a check failed. Symlinks in the
// path are not resolved.
std::optional<fs::path> DiskHolding(const fs::path& folder) {
  for (fs::path at = folder.lexically_normal(); at.has_relative_path(); at = at.parent_path()) {
    const int found = OsPathIsMountRoot(at.c_str());
    if (found < 0) return std::nullopt;
    if (found == 1) return at;
  }
  return std::nullopt;
}

// True when the path, or any entry under it, is a mount point. symlink_status keeps a link to a
// folder from being walked, and a walk error ends the loop with the answer false.
bool HoldsAMount(const fs::path& path) {
  if (IsMountPoint(path)) return true;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(path, error))) return false;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code kind;
    if (!it->is_symlink(kind) && IsMountPoint(it->path())) return true;
  }
  return false;
}

// Returns 0 or an errno. The permission bits are compared without setgid, and an existing setgid
// bit is carried into chmod. Example: current 02755 and wanted 0755 match, so no chmod runs;
// current 02700 and wanted 0755 become chmod 02755.
int SetFolderMode(const fs::path& folder, mode_t mode) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  if ((info.st_mode & 07777 & ~S_ISGID) == mode) return 0;
  return ::chmod(folder.c_str(), mode | (info.st_mode & S_ISGID)) == 0 ? 0 : errno;
}

int MakeOpenFolder(const fs::path& folder) {
  // mkdir's mode is cut by the umask, so the mode is set again explicitly; an existing path
  // returns EEXIST untouched.
  if (::mkdir(folder.c_str(), kPublishedFolderMode) != 0) return errno;
  const int code = SetFolderMode(folder, kPublishedFolderMode);
  // A folder whose mode could not be set is removed, so none is left with the wrong mode.
  if (code != 0) ::rmdir(folder.c_str());
  return code;
}

// Makes each part of the path from the top down. For "/a/b" the parts are "/", "a" and "b": "/" is
// skipped, then "/a" and "/a/b" are made. Folders already there are kept as they are, and their
// modes are not changed.
int MakeOpenFolders(const fs::path& folder, fs::path* failed) {
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    if (!at.has_relative_path()) continue;  // the root
    const int code = MakeOpenFolder(at);
    if (code == 0) continue;
    std::error_code kind;
    // fs::status follows links, so a link to a folder is accepted as an existing folder.
    if (code == EEXIST && fs::is_directory(fs::status(at, kind))) continue;
    if (failed != nullptr) *failed = at;
    // A non-folder already at that name is reported as ENOTDIR, and `failed` names that part.
    return code == EEXIST ? ENOTDIR : code;
  }
  return 0;
}

namespace {

// Reads until `size` bytes are in or the file ends; the count read, or -1.
ssize_t ReadFully(int fd, char* into, size_t size) {
  size_t have = 0;
  while (have < size) {
    const ssize_t more = ::read(fd, into + have, size - have);
    // A read cut short by a signal is retried, not treated as an error.
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) return -1;
    // End of file: the short count is returned.
    if (more == 0) break;
    have += static_cast<size_t>(more);
  }
  return static_cast<ssize_t>(have);
}

}  // namespace

// The source is followed through links. The target must be a regular file that is not a link:
// lstat and S_ISREG check this, and O_NOFOLLOW keeps the open the same. Any failure to stat, open
// or read gives kDifferent.
Sameness CompareFiles(const fs::path& from, const fs::path& to) {
  struct stat source {};
  struct stat target {};
  if (::stat(from.c_str(), &source) != 0 || ::lstat(to.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
    return Sameness::kDifferent;
  if (IsSameFileNow(source, target)) return Sameness::kSameFile;
  if (source.st_size != target.st_size) return Sameness::kDifferent;
  const int a = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = a < 0 ? -1 : ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool same = a >= 0 && b >= 0;
  std::vector<char> left(256 * 1024);
  std::vector<char> right(left.size());
  while (same) {
    const ssize_t got = ReadFully(a, left.data(), left.size());
    const ssize_t have = ReadFully(b, right.data(), right.size());
    // Each chunk must have the same count and bytes. For two 300 KiB files the chunks are 256 KiB,
    // then 44 KiB, then 0; the empty chunk compares equal and ends the loop with the result same.
    same = got >= 0 && got == have && std::memcmp(left.data(), right.data(), static_cast<size_t>(got)) == 0;
    if (got <= 0) break;
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return same ? Sameness::kSameBytes : Sameness::kDifferent;
}

// Removes depth first without entering or removing any mount point; a missing path counts as
// removed. It returns false if anything is left. Errors go into `failures`, but a mount point left
// in place adds no entry.
bool RemoveWithinFileSystem(const fs::path& path, std::vector<RemovalFailure>& failures) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // not_found is tested before the error, since symlink_status also reports a missing path as an
  // error.
  if (status.type() == fs::file_type::not_found) return true;
  if (error) {
    failures.push_back({path, error});
    return false;
  }
  if (IsMountPoint(path)) return false;
  if (fs::is_directory(status)) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
      children.push_back(it->path());
    if (error) {
      failures.push_back({path, error});
      return false;
    }
    bool whole = true;
    // The recursive call comes first so every child is tried even after one fails; the folder
    // itself is kept if any child remains.
    for (const fs::path& child : children) whole = RemoveWithinFileSystem(child, failures) && whole;
    if (!whole) return false;
  }
  fs::remove(path, error);
  if (!error) return true;
  failures.push_back({path, error});
  return false;
}

int SyncOpenFolder(int fd) {
  if (::fsync(fd) == 0) return 0;
  const int code = errno;
  // These codes mean the file system cannot sync this folder, so they count as success.
  return code == EINVAL || code == EROFS || code == ENOTSUP ? 0 : code;
}

int SyncFolder(const char* folder) {
  // O_DIRECTORY makes a non-folder fail with ENOTDIR; errors from close are ignored.
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int code = SyncOpenFolder(fd);
  ::close(fd);
  return code;
}

}  // namespace Skerry
