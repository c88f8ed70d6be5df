// OS file services on folders: recursive creation, open and close, removal, and file search by pattern.
#include "common/platform/os/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/fs.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// ---- Directories and search ----------------------------------------------

int OsCreateDirectoryRecursive(const char* path) {
  // Each level of the recursion first resets the last error to an errno of 0 before anything is
  // tried.
  OsSetLastError(kOsErrorKindErrno, 0);
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (mkdir(path, 0777) == 0) return 0;
  int err = errno;
  // EEXIST counts as success only when the entry is a folder; stat follows links, so a link to a
  // folder counts too.
  if (err == EEXIST) {
    struct stat st{};
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      OsSetPortableError(kOsErrExists);
      return 0;
    }
    // Something that is not a folder stands in the way.
    OsRecordErrno(EEXIST);
    return -1;
  }
  // ENOENT means a parent is missing; the parent is the text before the last slash, so "a/b/c"
  // with only "a" present creates "a/b" by recursion, then "a/b/c". A path whose only slash is at
  // the start, or that has no slash, is not split.
  const char* slash = std::strrchr(path, '/');
  if (err == ENOENT && slash != nullptr && slash != path) {
    std::string parent(path, static_cast<size_t>(slash - path));
    if (OsCreateDirectoryRecursive(parent.c_str()) != 0) return -1;
    // For "a/b/" the parent was "a/b"; once that exists there is nothing left to create.
    if (slash[1] == '\0') return 0;
    if (mkdir(path, 0777) != 0) {
      OsRecordErrno();
      return -1;
    }
    return 0;
  }
  OsRecordErrno(err);
  return -1;
}

struct OsDirectory {
  DIR* dir;
  std::string path;
};

OsDirectory* OsOpenDirectory(const char* path) {
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return nullptr;
  }
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    OsRecordErrno();
    return nullptr;
  }
  // When the allocation fails, the folder stream is closed and null is returned with last error
  // kOsErrNoMemory.
  auto* handle = new (std::nothrow) OsDirectory{dir, path};
  if (handle == nullptr) {
    closedir(dir);
    OsSetPortableError(kOsErrNoMemory);
  }
  return handle;
}

int OsCloseDirectory(OsDirectory* dir) {
  // The record is freed even when closedir fails; the failure shows only in the result and the
  // last error.
  if (dir == nullptr) return 0;
  int rc = closedir(dir->dir);
  if (rc != 0) OsRecordErrno();
  delete dir;
  return rc != 0 ? -1 : 0;
}

int OsRemoveDirectory(const char* path) {
  if (path == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return -1;
  }
  if (rmdir(path) != 0) {
    OsRecordErrno();
    return -1;
  }
  return 0;
}

// Zeroed by calloc in OsFindFirst, so globbed starts false and next at 0. `single` holds the one
// path of a descriptor-name search, `found` the glob matches.
struct OsFind {
  glob_t found;
  bool globbed;
  char single[32];
  size_t next;
};

OsFind* OsFindFirst(const char* pattern) {
  if (pattern == nullptr) return nullptr;
  auto* find = static_cast<OsFind*>(std::calloc(1, sizeof(OsFind)));
  if (find == nullptr) return nullptr;
  int fd = OsPathDescriptor(pattern);
  // For a descriptor name no glob runs: the search yields the single text "/dev/fd/<n>" once.
  if (fd >= 0) {
    StrFormat(find->single, sizeof find->single, "/dev/fd/%i", fd);
    return find;
  }
  int rc = glob(pattern, 0, nullptr, &find->found);
  if (rc != 0) {
    // glob has nothing to free after GLOB_NOMATCH; after any other failure its partial results are
    // released before the record.
    if (rc != GLOB_NOMATCH) globfree(&find->found);
    std::free(find);
    return nullptr;
  }
  find->globbed = true;
  return find;
}

int OsFindNext(OsFind* find, const char** name, OsFileInfo* info) {
  if (find == nullptr) return -1;
  const char* entry;
  if (find->globbed) {
    if (find->next >= find->found.gl_pathc) return -1;
    entry = find->found.gl_pathv[find->next];
  } else {
    // A descriptor-name search has exactly one match, the one taken while next is 0.
    if (find->next >= 1) return -1;
    entry = find->single;
  }
  ++find->next;
  // `name` points into the stored path, so it stays valid for as long as the search is open.
  if (name != nullptr) OsPathSplitName(entry, name);
  if (info != nullptr) OsStatPath(entry, info);
  return 0;
}

int OsFindClose(OsFind* find) {
  if (find == nullptr) return 0;
  // Only a glob search holds glob results to free; the rest of the record goes with free.
  if (find->globbed) globfree(&find->found);
  std::free(find);
  return 0;
}
