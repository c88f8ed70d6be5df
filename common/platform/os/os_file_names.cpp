// OS file services on files by name: delete, move, link, copy, mode, information and metadata records.
#include "common/platform/os/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file_internal.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"

// ---- Files by name -------------------------------------------------------

int OsFileDelete(const char* path) {
  // A null path is refused with the portable invalid error before any system call is made.
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  // A "/dev/fd/<n>" name stands for an open descriptor, not a directory entry, so deleting it
  // truncates that file to zero length and unlinks nothing.
  int fd = OsPathDescriptor(path);
  if (fd >= 0) {
    if (ftruncate(fd, 0) != 0) {
      OsRecordErrno();
      return -1;
    }
    return 0;
  }
  // An empty name gets EPERM in both errno and the last error, so unlink never reports its own
  // error for it.
  if (*path == '\0') {
    errno = EPERM;
    OsRecordErrno(EPERM);
    return -1;
  }
  if (unlink(path) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int OsFileMove(const char* source, const char* target, uint32_t flags) {
  if (source == nullptr || target == nullptr) {
    OsRecordErrno(EFAULT);
    return -1;
  }
  // Either side being a descriptor name makes the move fail with EXDEV, because rename cannot act
  // on such names.
  if (OsPathDescriptor(source) >= 0 || OsPathDescriptor(target) >= 0) {
    OsRecordErrno(EXDEV);
    return -1;
  }
  // rename itself replaces an existing target, so without kOsFileReplace this existence check is
  // the only thing that turns an existing target into EEXIST.
  if ((flags & kOsFileReplace) == 0 && access(target, F_OK) == 0) {
    OsRecordErrno(EEXIST);
    return -1;
  }
  if (rename(source, target) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int OsPathLink(const char* existing, const char* linkPath) {
  if (existing == nullptr || linkPath == nullptr) {
    OsRecordErrno(EFAULT);
    return -1;
  }
  if (link(existing, linkPath) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int OsPathIsMountRoot(const char* path) {
  if (path == nullptr) {
    OsRecordErrno(EFAULT);
    return -1;
  }
  struct statx self {};
  // AT_NO_AUTOMOUNT keeps an automount point from being mounted just by asking; STATX_MNT_ID asks
  // for the mount id that the fallback compares.
  if (statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, STATX_MNT_ID, &self) != 0) {
    OsRecordErrno();
    return -1;
  }
  // When the attributes mask says the kernel knows the mount-root attribute, its answer (1 or 0)
  // is final and the parent is not examined.
  if ((self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
  // A kernel that does not say so: the mount of the folder against its
  // parent's, or at the least their devices.
  const std::string parent = std::string(path) + "/..";
  struct statx up {};
  if (statx(AT_FDCWD, parent.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &up) != 0) {
    OsRecordErrno();
    return -1;
  }
  // Mount ids are compared only when both calls filled them in stx_mask; otherwise a parent on a
  // different device counts as a mount boundary.
  if ((self.stx_mask & up.stx_mask & STATX_MNT_ID) != 0) return self.stx_mnt_id != up.stx_mnt_id ? 1 : 0;
  return self.stx_dev_major != up.stx_dev_major || self.stx_dev_minor != up.stx_dev_minor ? 1 : 0;
}

namespace {

#pragma pack(push, 1)
// Packed, so its bytes form a fixed image whose size the static_assert ties to
// kOsFileMetadataSize; callers' buffers hold exactly this image.
struct MetadataRecord {
  uint32_t magic;
  uint32_t mode;
  uint32_t owner;
  uint32_t group;
  int64_t accessSeconds;
  uint32_t accessNanoseconds;
  int64_t modifySeconds;
  uint32_t modifyNanoseconds;
};
#pragma pack(pop)
static_assert(sizeof(MetadataRecord) == kOsFileMetadataSize);

// OsSetFileMetadata ignores any record that does not start with this value.
constexpr uint32_t kMetadataMagic = 0x58494E55;  // "UNIX" in memory order

// Applies a record to an open descriptor; 0, or -1 with the last error set.
int ApplyMetadata(int fd, const MetadataRecord& rec) {
  // Both mode and times are attempted; `err` keeps the errno of the last one that failed, so a
  // times failure hides a mode failure.
  int err = 0;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type
  // bits that OsGetFileMetadata stores.
  if (fchmod(fd, rec.mode & 07777) != 0) err = errno;
  struct timespec times[2] = {{rec.accessSeconds, static_cast<long>(rec.accessNanoseconds)},
                              {rec.modifySeconds, static_cast<long>(rec.modifyNanoseconds)}};
  if (futimens(fd, times) != 0) err = errno;
  if (err != 0) {
    OsRecordErrno(err);
    return -1;
  }
  // Ownership is tried only after mode and times succeeded.
  if (fchown(fd, rec.owner, rec.group) != 0) { /* an owner we may not set is no failure */ }
  return 0;
}

// Gives an open target the mode, owner and times of `source`. This does not
// decide the outcome of a copy, so its failures are not reported.
void GiveSourceMetadata(const char* source, OsFile* target) {
  MetadataRecord rec{};
  // The size starts at the record size so OsGetFileMetadata accepts the buffer; any failure simply
  // leaves the target untouched.
  uint32_t size = sizeof rec;
  if (OsGetFileMetadata(source, &rec, &size) == 0) (void)ApplyMetadata(fileno(target->stream), rec);
}

// Copies all of `source` into `target` and flushes it; false with the last error set.
bool CopyAndFlush(OsFile* source, OsFile* target) {
  return OsFileCopyData(source, target, -1) >= 0 && OsFileFlush(target) == 0;
}

}  // namespace

int OsFileCopyContents(const char* source, const char* target, uint32_t flags) {
  // Only the target is checked here; the source goes straight to OsFileOpen, whose recorded error
  // stands if it fails.
  if (target == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  OsFile* in = OsFileOpen(source, kOsFileRead, kOsFileOpenExisting);
  if (in == nullptr) return -1;
  int rc = -1;

  // Append needs an existing target.
  if ((flags & kOsFileAppend) != 0) {
    OsFile* out = OsFileOpen(target, kOsFileWrite, kOsFileOpenExisting);
    int64_t sourceSize = OsFileSize(in);
    struct stat before{};
    // `before` keeps the target's old length and times for the rollback below.
    if (out != nullptr && sourceSize >= 0 && fstat(fileno(out->stream), &before) == 0) {
      int64_t targetSize = before.st_size;
      // The target is first grown to its final length, then written from its old end. With source
      // 100 and target 40 bytes it becomes 140, the seek must return 40, and the final size must
      // be 140.
      if (OsFileResize(out, static_cast<uint64_t>(sourceSize + targetSize)) == 0 &&
          OsFileSeek(out, targetSize, 0) == targetSize && CopyAndFlush(in, out) &&
          OsFileSize(out) == sourceSize + targetSize) {
        rc = 0;
      } else {
        // Give the target back its old length and times rather than leave a
        // half-appended tail.
        uint32_t reason = OsGetLastError();
        (void)OsFileResize(out, static_cast<uint64_t>(targetSize));
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        (void)futimens(fileno(out->stream), times);
        OsSetPortableError(static_cast<int32_t>(reason));
      }
    } else if (out != nullptr && sourceSize >= 0) {
      // Reached only when fstat failed; if the open or the size query failed, the error they
      // recorded stands.
      OsRecordErrno();
    }
    if (rc == 0) GiveSourceMetadata(source, out);
    // A failed close turns the whole copy into a failure, even after a good append.
    if (OsFileClose(out) != 0) rc = -1;
  } else if ((flags & kOsFileReplace) != 0 && OsPathDescriptor(target) < 0) {
    if (OsFileSave* save = OsFileSaveBegin(target)) {
      OsFile* out = OsFileSaveHandle(save);
      if (CopyAndFlush(in, out)) {
        GiveSourceMetadata(source, out);
        // Metadata is given to the save handle before the commit, so the committed file carries
        // it; the commit's result is the result of the copy.
        rc = OsFileSaveCommit(save);
      } else {
        OsFileSaveAbort(save);
      }
    }
  } else {
    // A descriptor name with kOsFileReplace uses CreateAlways; without kOsFileReplace, CreateNew
    // makes an existing target fail.
    uint64_t kind = (flags & kOsFileReplace) != 0 ? kOsFileCreateAlways : kOsFileCreateNew;
    OsFile* out = OsFileOpen(target, kOsFileWrite, kind);
    if (out != nullptr) {
      if (CopyAndFlush(in, out)) {
        rc = 0;
        GiveSourceMetadata(source, out);
      }
      if (OsFileClose(out) != 0) rc = -1;
      // A new file that did not get its whole content is not left behind.
      if (rc != 0 && kind == kOsFileCreateNew && OsPathDescriptor(target) < 0) {
        int err = errno;
        unlink(target);
        errno = err;
      }
    }
  }
  // The source is closed on every path, and its close result does not affect `rc`.
  OsFileClose(in);
  return rc;
}

int OsFileCopy(const char* source, const char* target, uint32_t flags) {
  return OsFileCopyContents(source, target, flags);
}

int OsGetFileInfo(const char* path, uint64_t* modificationTime, uint64_t* size,
                  uint32_t* attributes) {
  OsFileInfo info{};
  // On failure OsStatPath has already recorded the error and filled `info` with "no information".
  if (OsStatPath(path, &info) != 0) return -1;
  OsCopyInfoOut(info, modificationTime, size, attributes);
  return 0;
}

int OsGetFileAttributes(const char* path, uint32_t* attributes) {
  return OsGetFileInfo(path, nullptr, nullptr, attributes);
}

int OsGetPathStamp(const char* path, bool followLinks, OsPathStamp* stamp) {
  if (path == nullptr || stamp == nullptr) {
    errno = EINVAL;
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  struct stat st{};
  // Without followLinks, lstat makes the stamp describe the link itself.
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
    OsRecordErrno();
    return -1;
  }
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  stamp->size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds since the epoch: tv_sec 2 with tv_nsec 5 gives 2000000005.
  stamp->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp->regular = S_ISREG(st.st_mode);
  stamp->blockDevice = S_ISBLK(st.st_mode);
  return 0;
}

namespace {

// Whether the process may act as the owner of any file (CAP_FOWNER in its
// effective set), as root usually may.
bool MayActAsAnyOwner() {
  // pid 0 asks capget about the caller itself.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  // If capget fails, an effective uid of 0 is taken as the answer.
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  // Each data word holds 32 capabilities; CAP_FOWNER, which is 3, is bit 3 of word 0.
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

}  // namespace

bool OsStickyFolderRefusesReplace(const char* path) {
  if (path == nullptr) return false;
  // realpath resolves links, so the folder tested is the real parent; any failure to resolve, such
  // as a missing path, answers false.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return false;
  const std::string real = resolved;
  std::free(resolved);
  const char* name = nullptr;
  const size_t folderLength = OsPathSplitName(real.c_str(), &name);
  // The folder part keeps its slash, so "/tmp/a" gives "/tmp/"; the "/" fallback covers a name
  // without any slash.
  const std::string folder = folderLength == 0 ? std::string("/") : real.substr(0, folderLength);
  struct stat entryStatus{};
  struct stat folderStatus{};
  if (stat(real.c_str(), &entryStatus) != 0 || stat(folder.c_str(), &folderStatus) != 0) return false;
  // The kernel's rule for removing or replacing a name in a sticky folder.
  if ((folderStatus.st_mode & S_ISVTX) == 0) return false;
  const uid_t user = geteuid();
  // The owner of the entry or of the folder may always replace the name.
  if (entryStatus.st_uid == user || folderStatus.st_uid == user) return false;
  return !MayActAsAnyOwner();
}

int OsPathMayWrite(const char* path) {
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  // AT_EACCESS checks with the effective ids, the ones that opening the file for writing would
  // use.
  if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int OsGetFileMode(const char* path, uint32_t* mode) {
  if (path == nullptr || mode == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  struct stat st{};
  // stat follows links, so the mode reported is that of the file the link points to; e.g. st_mode
  // 0100644 gives 0644.
  if (stat(path, &st) != 0) {
    OsRecordErrno();
    return -1;
  }
  *mode = static_cast<uint32_t>(st.st_mode) & 07777u;
  return 0;
}

int OsSetFileMode(const char* path, uint32_t mode) {
  // Only permission and special bits are accepted, so 0100644 is refused.
  if (path == nullptr || (mode & ~07777u) != 0) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (chmod(path, static_cast<mode_t>(mode)) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

int OsGetFileMetadata(const char* path, void* buffer, uint32_t* size) {
  if (path == nullptr || buffer == nullptr || size == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  uint32_t given = *size;
  *size = kOsFileMetadataSize;
  if (given < kOsFileMetadataSize) {
    OsSetPortableError(kOsErrTooLong);
    return -1;
  }
  struct stat st{};
  int fd = OsPathDescriptor(path);
  // For a descriptor name, the open descriptor is described instead of the path.
  if ((fd >= 0 ? fstat(fd, &st) : stat(path, &st)) != 0) {
    OsRecordErrno();
    return -1;
  }
  MetadataRecord rec{};
  rec.magic = kMetadataMagic;
  // The whole st_mode, type bits included, is stored; applying the record masks it to 07777.
  rec.mode = st.st_mode;
  rec.owner = st.st_uid;
  rec.group = st.st_gid;
  rec.accessSeconds = st.st_atim.tv_sec;
  rec.accessNanoseconds = static_cast<uint32_t>(st.st_atim.tv_nsec);
  rec.modifySeconds = st.st_mtim.tv_sec;
  rec.modifyNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  // memcpy writes the packed record without assuming anything about the buffer's alignment.
  std::memcpy(buffer, &rec, sizeof rec);
  return 0;
}

int OsSetFileMetadata(const char* path, const void* record, uint32_t size) {
  if (path == nullptr || record == nullptr || size != kOsFileMetadataSize) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  MetadataRecord rec{};
  std::memcpy(&rec, record, sizeof rec);
  // A record without the magic value is ignored and still reports success.
  if (rec.magic != kMetadataMagic) return 0;
  int fd = OsPathDescriptor(path);
  if (fd >= 0) return ApplyMetadata(fd, rec);

  int err = 0;
  // chmod and utimensat (flags 0) follow links, like the stat in OsGetFileMetadata.
  if (chmod(path, rec.mode & 07777) != 0) err = errno;
  struct timespec times[2] = {{rec.accessSeconds, static_cast<long>(rec.accessNanoseconds)},
                              {rec.modifySeconds, static_cast<long>(rec.modifyNanoseconds)}};
  if (utimensat(AT_FDCWD, path, times, 0) != 0) {
    if (errno == ENOSYS) {
      // On kernels without utimensat the times fall back to utimes at microsecond precision, so
      // 1500 ns becomes 1 µs.
      struct timeval tv[2] = {{rec.accessSeconds, static_cast<long>(rec.accessNanoseconds / 1000)},
                              {rec.modifySeconds, static_cast<long>(rec.modifyNanoseconds / 1000)}};
      if (utimes(path, tv) != 0) err = errno;
    } else {
      err = errno;
    }
  }
  if (err != 0) {
    OsRecordErrno(err);
    return -1;
  }
  // Ownership is tried only once mode and times have succeeded, and its failure is ignored.
  if (chown(path, rec.owner, rec.group) != 0) { /* an owner we may not set is no failure */ }
  return 0;
}
