// File-system steps that publishing a repository tree shares: mounts and links in the output, folder modes, comparing, removing and syncing entries.
#include "skerry/repository/publish/files/publish_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/os/os_file.h"
#include "skerry/repository/publish/files/file_identity.h"

namespace Skerry {

namespace fs = std::filesystem;

// A missing entry or a symbolic link gives false before the mount root is asked about; only an
// answer of exactly 1 counts as a mount.
bool IsMountPoint(const fs::path& path) {
  struct stat own {};
  return ::lstat(path.c_str(), &own) == 0 && !S_ISLNK(own.st_mode) && OsPathIsMountRoot(path.c_str()) == 1;
}

// Tests the folder, then each parent, and stops before the root, which is never tested. For
// "/srv/www/site" it asks about "/srv/www/site", "/srv/www" and "/srv". A negative answer ends the
// search with none rather than going on to a higher folder.
std::optional<fs::path> DiskHolding(const fs::path& folder) {
  for (fs::path at = folder.lexically_normal(); at.has_relative_path(); at = at.parent_path()) {
    const int found = OsPathIsMountRoot(at.c_str());
    if (found < 0) return std::nullopt;
    if (found == 1) return at;
  }
  return std::nullopt;
}

bool HoldsAMount(const fs::path& path) {
  if (IsMountPoint(path)) return true;
  std::error_code error;
  // symlink_status keeps a link at `path` from being walked. The iterator is left at its default
  // options, so it does not descend through folder links, and link entries are skipped for the
  // mount test. An error while listing ends the walk with false.
  if (!fs::is_directory(fs::symlink_status(path, error))) return false;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code kind;
    if (!it->is_symlink(kind) && IsMountPoint(it->path())) return true;
  }
  return false;
}

bool IsMountPointAt(int folder, const std::string& leaf) { return MountRootAt(folder, leaf.c_str()) == 1; }

int ListFolderAt(int folder, std::vector<std::string>& names,
                 const std::function<int(const std::function<int()>&)>& within) {
  // A descriptor of its own: closedir closes it, and the caller's stays.
  const auto open = [&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  // `within` runs the open, so a caller can make room when the open-file limit is met; a negative
  // result returns the errno left by that open.
  const int own = within ? within(open) : open();
  if (own < 0) return errno;
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    // errno is saved before close, which may change it, and the descriptor is closed here because
    // closedir never gets it.
    const int code = errno;
    ::close(own);
    return code;
  }
  int code = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; errno is cleared first so the end
    // gives 0.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return code;
}

bool HoldsAMountAt(int folder, const std::string& leaf) {
  if (IsMountPointAt(folder, leaf)) return true;
  struct stat own {};
  // Only a real folder is descended into; fstatat without following and O_NOFOLLOW keep a link
  // from leading elsewhere. A folder that cannot be opened or listed counts as holding no mount.
  // The loop stops at the first mount found.
  if (::fstatat(folder, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(own.st_mode)) return false;
  const int below = ::openat(folder, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (below < 0) return false;
  std::vector<std::string> names;
  bool holds = false;
  if (ListFolderAt(below, names) == 0)
    for (const std::string& name : names)
      if ((holds = HoldsAMountAt(below, name))) break;
  ::close(below);
  return holds;
}

int SetFolderMode(const fs::path& folder, mode_t mode) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  // The setgid bit is left out of the comparison. For example, a folder at 02755 asked for 0755 is
  // left alone, and one at 02700 is chmodded to 02755.
  if ((info.st_mode & 07777 & ~S_ISGID) == mode) return 0;
  return ::chmod(folder.c_str(), mode | (info.st_mode & S_ISGID)) == 0 ? 0 : errno;
}

int MakeOpenFolder(const fs::path& folder) {
  // mkdir's mode is cut by the umask (0700 under umask 077), so the mode is set again. On a
  // failure the new folder goes, so no half-made folder stays.
  if (::mkdir(folder.c_str(), kPublishedFolderMode) != 0) return errno;
  const int code = SetFolderMode(folder, kPublishedFolderMode);
  if (code != 0) ::rmdir(folder.c_str());
  return code;
}

int MakeOpenFolders(const fs::path& folder, fs::path* failed) {
  fs::path at;
  // For "/a/b" the parts make "/" (skipped), then "/a", then "/a/b". An existing folder, or a link
  // to one, is taken as it is; anything else there gives ENOTDIR.
  for (const fs::path& part : folder) {
    at /= part;
    if (!at.has_relative_path()) continue;  // the root
    const int code = MakeOpenFolder(at);
    if (code == 0) continue;
    std::error_code kind;
    if (code == EEXIST && fs::is_directory(fs::status(at, kind))) continue;
    if (failed != nullptr) *failed = at;
    return code == EEXIST ? ENOTDIR : code;
  }
  return 0;
}

namespace {

// Reads until `size` bytes are in or the file ends; the count read, or -1.
ssize_t ReadFully(int fd, char* into, size_t size) {
  size_t have = 0;
  // Keeps reading past short reads and EINTR, so each side fills whole chunks, and the chunks of
  // both files line up for memcmp.
  while (have < size) {
    const ssize_t more = ::read(fd, into + have, size - have);
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) return -1;
    if (more == 0) break;
    have += static_cast<size_t>(more);
  }
  return static_cast<ssize_t>(have);
}

}  // namespace

Sameness CompareFiles(const fs::path& from, const fs::path& to) {
  return CompareFilesAt(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

Sameness CompareFilesAt(int fromFolder, const std::string& fromLeaf, int toFolder, const std::string& toLeaf) {
  struct stat source {};
  struct stat target {};
  // `from` is followed through links, while `to` is not and must be a plain file. The same inode
  // answers kSameFile without reading, and different sizes answer kDifferent.
  if (::fstatat(fromFolder, fromLeaf.c_str(), &source, 0) != 0 ||
      ::fstatat(toFolder, toLeaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(target.st_mode))
    return Sameness::kDifferent;
  if (IsSameFileNow(source, target)) return Sameness::kSameFile;
  if (source.st_size != target.st_size) return Sameness::kDifferent;
  const int a = ::openat(fromFolder, fromLeaf.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = a < 0 ? -1 : ::openat(toFolder, toLeaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool same = a >= 0 && b >= 0;
  std::vector<char> left(256 * 1024);
  std::vector<char> right(left.size());
  // For 300 KiB files the chunks are 262144, 45056, then 0 bytes. The last chunk is 0 on both
  // sides, which leaves `same` true and ends the loop.
  while (same) {
    const ssize_t got = ReadFully(a, left.data(), left.size());
    const ssize_t have = ReadFully(b, right.data(), right.size());
    same = got >= 0 && got == have && std::memcmp(left.data(), right.data(), static_cast<size_t>(got)) == 0;
    if (got <= 0) break;
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return same ? Sameness::kSameBytes : Sameness::kDifferent;
}

bool RemoveWithinFileSystem(const fs::path& path, std::vector<RemovalFailure>& failures) {
  // Relative to the working folder: the same steps as through a held folder.
  return RemoveWithinFileSystemAt(AT_FDCWD, path.string(), path, failures);
}

bool RemoveWithinFileSystemAt(int folder, const std::string& leaf, const fs::path& shown,
                              std::vector<RemovalFailure>& failures,
                              const std::function<int(const std::function<int()>&)>& within) {
  const auto stays = [&](const fs::path& path, int code) {
    failures.push_back({path, std::error_code(code, std::generic_category())});
    return false;
  };
  struct stat own {};
  if (::fstatat(folder, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? true : stays(shown, errno);
  // A mount point gives false with nothing added to `failures`, so a caller can tell a kept mount
  // from a failed removal.
  if (IsMountPointAt(folder, leaf)) return false;
  if (S_ISDIR(own.st_mode)) {
    const auto open = [&] { return ::openat(folder, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
    const int below = within ? within(open) : open();
    std::vector<std::string> names;
    const int code = below < 0 ? errno : ListFolderAt(below, names, within);
    if (code != 0) {
      if (below >= 0) ::close(below);
      return stays(shown, code);
    }
    bool whole = true;
    for (const std::string& name : names)
      whole = RemoveWithinFileSystemAt(below, name, shown / name, failures, within) && whole;
    ::close(below);
    if (!whole) return false;
  }
  // An entry already gone counts as removed.
  if (::unlinkat(folder, leaf.c_str(), S_ISDIR(own.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return true;
  return stays(shown, errno);
}

int SyncOpenFolder(int fd) {
  if (::fsync(fd) == 0) return 0;
  const int code = errno;
  // EINVAL, EROFS and ENOTSUP from fsync count as done.
  return code == EINVAL || code == EROFS || code == ENOTSUP ? 0 : code;
}

int SyncFolder(const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int code = SyncOpenFolder(fd);
  ::close(fd);
  return code;
}

}  // namespace Skerry
