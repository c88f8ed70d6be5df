// How a publish knows a file or a folder again: what it writes down of a file it found or placed, the one test that says whether an entry is that file, and a folder's identity.
#include "skerry/repository/publish/files/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Skerry {

FileMark MarkOf(const struct stat& info) {
  return FileMark{static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                  static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool IsMarkedFile(int folder, const char* leaf, const struct stat& now, const FileMark& mark) {
  return S_ISREG(now.st_mode) && MarkOf(now) == mark && MountRootAt(folder, leaf) != 1;
}

bool IsMarkedFileAt(int folder, const char* leaf, const FileMark& mark) {
  struct statx own {};
  if (::statx(folder, leaf, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME, &own) != 0)
    return false;
  const FileMark now{own.stx_ino, own.stx_size,
                     static_cast<int64_t>(own.stx_mtime.tv_sec) * 1000000000 + own.stx_mtime.tv_nsec};
  if (!S_ISREG(own.stx_mode) || now != mark) return false;
  if ((own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
  return MountRootAt(folder, leaf) != 1;
}

bool IsSameFileNow(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int MountRootAt(int folder, const char* leaf) {
  const bool itself = leaf[0] == '\0';
  struct statx own {};
  if (::statx(folder, leaf, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (itself ? AT_EMPTY_PATH : 0),
              STATX_TYPE | STATX_MNT_ID, &own) != 0)
    return -1;
  if (S_ISLNK(own.stx_mode)) return 0;
  if ((own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
  // An older kernel: the entry's mount against the mount of the folder that
  // holds it ("..", which leaves a mount for the folder it is mounted on).
  struct statx above {};
  if (::statx(folder, itself ? ".." : "", AT_NO_AUTOMOUNT | (itself ? 0 : AT_EMPTY_PATH), STATX_TYPE | STATX_MNT_ID,
              &above) != 0)
    return -1;
  if ((own.stx_mask & above.stx_mask & STATX_MNT_ID) != 0) return own.stx_mnt_id != above.stx_mnt_id ? 1 : 0;
  // Neither sign: every folder of one file system (an overlay's too) shows
  // its device, while a file on an overlay shows its layer's; a file cannot
  // be told, and is taken as it is.
  if (!S_ISDIR(own.stx_mode)) return 0;
  return own.stx_dev_major != above.stx_dev_major || own.stx_dev_minor != above.stx_dev_minor ? 1 : 0;
}

FolderId FolderIdOfStat(const struct stat& info) {
  return FolderId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

namespace {

bool IsOverlay(const struct statfs& disk) {
  constexpr long kOverlay = 0x794c7630;
  return static_cast<long>(disk.f_type) == kOverlay;
}

}  // namespace

bool KeepsFolderNumbers(int fd) {
  struct statfs disk {};
  return ::fstatfs(fd, &disk) != 0 || !IsOverlay(disk);
}

bool CFolderNumbers::Kept(int fd, uint64_t device) {
  const auto found = m_kept.find(device);
  if (found != m_kept.end()) return found->second;
  return m_kept.emplace(device, KeepsFolderNumbers(fd)).first->second;
}

bool CFolderNumbers::KeptAt(const char* path, uint64_t device) {
  const auto found = m_kept.find(device);
  if (found != m_kept.end()) return found->second;
  struct statfs disk {};
  return m_kept.emplace(device, ::statfs(path, &disk) != 0 || !IsOverlay(disk)).first->second;
}

CHeldFolder::CHeldFolder(const char* path) : m_fd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

CHeldFolder::~CHeldFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace Skerry
