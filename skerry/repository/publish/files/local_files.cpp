// Whole-file read and save, copies beside a place and random names: the file steps that publishing and the run that feeds it share.
#include "skerry/repository/publish/files/local_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/files/disk_full.h"

namespace Skerry {

namespace {

using Orm::Common::Library::GetFile::ShownText;

// The bytes of `in` into `out`, its blocks shared where the file system can
// (a reflink). 0, or the errno.
int CopyBytes(int in, int out) {
  // FICLONE makes `out` share the blocks of `in` in one call; where the file system refuses it,
  // the bytes are copied by a read and write loop instead.
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  std::vector<char> block(kOsFileBlockSize);
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    // A write may take fewer bytes than asked, so each block is written on from `put` until all of
    // it is out; a write that takes none would loop forever, so it counts as EIO.
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::write(out, block.data() + put, static_cast<size_t>(got - put));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return wrote < 0 ? errno : EIO;
      put += wrote;
    }
  }
}

// A copy's access bits and, where given, its modification time (its access
// time left as it is), then its bytes synced: what the copy bears once it is
// whole. 0, or the errno.
int FinishCopy(int out, uint32_t mode, std::optional<int64_t> modifiedNs) {
  if (::fchmod(out, mode) != 0) return errno;
  if (modifiedNs) {
    // The first entry is the access time, left as it is by UTIME_OMIT; the second splits
    // nanoseconds, e.g. 1500000000 gives 1 second and 500000000 nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(*modifiedNs / 1000000000),
                                       static_cast<long>(*modifiedNs % 1000000000)}};
    if (::futimens(out, times) != 0) return errno;
  }
  // The bytes are synced before the caller closes and renames, so the new name never comes before
  // the content.
  return ::fsync(out) != 0 ? errno : 0;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  const auto failed = [&path] { return std::runtime_error("Reading file: " + ShownText(path) + " failed."); };
  OsFile* file = OsFileOpen(path.c_str(), kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) throw failed();
  std::string content;
  const int64_t read = OsFileReadBlocks(file, -1, [&content](const uint8_t* data, size_t size) {
    content.append(reinterpret_cast<const char*>(data), size);
    return true;
  });
  // The file is closed before the result is checked, so a failed read leaves no open handle
  // behind.
  OsFileClose(file);
  if (read < 0) throw failed();
  return content;
}

void SaveWholeFile(const std::string& path, const std::string& content, std::optional<uint32_t> mode,
                   const std::string& openError) {
  const auto writeFailure = [&path](int error) {
    return FileWriteError("Unable to write file " + ShownText(path) + " Error:" + ErrnoText(error), error);
  };
  // A bare file name has no parent path, so nothing is created for it.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty() && OsCreateDirectoryRecursive(folder.c_str()) != 0) {
    const int error = errno;
    throw FileWriteError("Unable to create directory for file Error:" + ErrnoText(error), error);
  }
  OsFileSave* save = OsFileSaveBegin(path.c_str());
  if (save == nullptr) {
    // A target it refuses (a folder) is said in its last error, not in errno.
    const int error = OsGetLastErrno() != 0 ? OsGetLastErrno() : errno;
    if (!openError.empty()) throw FileWriteError(openError, error);
    throw writeFailure(error);
  }
  OsFile* file = OsFileSaveHandle(save);
  // Empty content is not written at all; errno is taken before the abort, which may change it.
  if ((!content.empty() && OsFileWrite(file, content.data(), content.size()) != static_cast<int64_t>(content.size())) ||
      (mode && OsFileSetMode(file, *mode) != 0)) {
    const int error = errno;
    OsFileSaveAbort(save);
    throw writeFailure(error);
  }
  if (OsFileSaveCommit(save) != 0) throw writeFailure(errno);
}

int CopyFileAside(const std::string& source, const std::string& destination, uint32_t mode) {
  OsFile* in = OsFileOpen(source.c_str(), kOsFileRead, kOsFileOpenExisting);
  if (in == nullptr) return errno != 0 ? errno : EIO;
  OsFileSave* save = OsFileSaveBegin(destination.c_str());
  // `code` follows errno from step to step, so whichever step fails last is what is returned.
  int code = errno;
  // A clone that fails falls back to a full copy of the data, and the mode is set before the
  // commit gives the file its name.
  bool copied = save != nullptr &&
                (OsFileCloneData(in, OsFileSaveHandle(save)) == 0 || OsFileCopyData(in, OsFileSaveHandle(save), -1) >= 0) &&
                OsFileSetMode(OsFileSaveHandle(save), mode) == 0;
  if (save != nullptr) {
    code = errno;
    if (copied) {
      // The commit's errno is read at once, before closing the source can change it.
      copied = OsFileSaveCommit(save) == 0;
      code = errno;
    } else {
      OsFileSaveAbort(save);
    }
  }
  OsFileClose(in);
  if (copied) return 0;
  // A failure whose errno is 0 is still reported, as EIO.
  return code != 0 ? code : EIO;
}

int CopyFileAsideAt(int sourceFolder, const std::string& sourceLeaf, int destinationFolder, const std::string& name,
                    const std::string& destinationLeaf, uint32_t mode, std::optional<int64_t> modifiedNs) {
  const int in = ::openat(sourceFolder, sourceLeaf.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // With O_EXCL and O_NOFOLLOW the file must be new and a link at `name` is refused. 0600 keeps
  // the partly written copy private until FinishCopy gives it `mode`.
  const int out = ::openat(destinationFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return code;
  }
  int code = CopyBytes(in, out);
  if (code == 0) code = FinishCopy(out, mode, modifiedNs);
  // An error on close counts only when every earlier step succeeded.
  if (::close(out) != 0 && code == 0) code = errno;
  ::close(in);
  if (code == 0 && !destinationLeaf.empty() &&
      ::renameat(destinationFolder, name.c_str(), destinationFolder, destinationLeaf.c_str()) != 0)
    code = errno;
  // Any failure, a failed rename included, removes the new file, so no stray copy is left beside
  // the destination.
  if (code != 0) ::unlinkat(destinationFolder, name.c_str(), 0);
  return code;
}

std::string RandomHexName(const std::string& pattern) {
  std::string name = pattern;
  // One random byte is taken for each '%', and only its low four bits are used: "tmp-%%" takes two
  // bytes, and a byte 0x3c gives 'c'.
  std::vector<uint8_t> random(static_cast<size_t>(std::count(name.begin(), name.end(), '%')));
  if (OsRandomBytes(random.data(), random.size()) != 0)
    throw std::runtime_error("Repository: the system's random source cannot be read");
  size_t next = 0;
  for (char& c : name) {
    if (c == '%') c = "0123456789abcdef"[random[next++] & 0x0F];
  }
  return name;
}

}  // namespace Skerry
