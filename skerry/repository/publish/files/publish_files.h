// File-system steps that publishing a repository tree shares: mounts and links in the output, folder modes, comparing, removing and syncing entries.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Skerry {

// The access bits of the folders a publish makes: open to the web server.
inline constexpr mode_t kPublishedFolderMode = 0755;

// True when a file system (or a bind-mounted file) is mounted at `path`
// itself. A symbolic link is never taken for a mount, wherever it points.
bool IsMountPoint(const std::filesystem::path& path);

// The root of the mounted file system that holds the folder `folder` (an
// absolute path, links resolved): the folder itself or the nearest folder
// above it that is a mount root. None where that is the system's root, or
// where it cannot be told.
std::optional<std::filesystem::path> DiskHolding(const std::filesystem::path& folder);

// True when a file system is mounted at `path` or anywhere below it; links
// are not followed.
bool HoldsAMount(const std::filesystem::path& path);

// The same two for the entry `leaf` of the folder open at `folder`, told by
// the mount's own sign (MountRootAt), never by a device number.
bool IsMountPointAt(int folder, const std::string& leaf);
bool HoldsAMountAt(int folder, const std::string& leaf);

// The names in the folder open at `folder` ("." and ".." left out), in the
// order the disk lists them, its descriptor of its own opened through
// `within` where given (see RemoveWithinFileSystemAt). 0, or the errno.
int ListFolderAt(int folder, std::vector<std::string>& names,
                 const std::function<int(const std::function<int()>&)>& within = {});

// Gives a folder `mode` unless it has it already. A setgid bit the folder
// took from its parent stays: the mode is not set at all where mkdir gave it
// (a chmod by a user outside the folder's group drops the bit), and else it
// is asked for along with `mode`. 0, or the errno.
int SetFolderMode(const std::filesystem::path& folder, mode_t mode);

// Makes the folder with kPublishedFolderMode, whatever the umask. 0 when it
// was made; the errno of mkdir (EEXIST when something is there); or the
// errno of setting its mode, the folder then removed again.
int MakeOpenFolder(const std::filesystem::path& folder);

// Makes the missing folders of `folder` and the folder itself, each with
// kPublishedFolderMode. 0, or the errno; `failed` names the folder then.
int MakeOpenFolders(const std::filesystem::path& folder, std::filesystem::path* failed);

// How the plain file at `to` stands to the file `from` (its links followed).
enum class Sameness {
  kDifferent,  // something else, or nothing, or a file that cannot be read
  kSameFile,   // the very same file
  kSameBytes,  // another file of the same size and bytes
};
// Compares streamed, a quarter of a MiB at a time, after the sizes.
Sameness CompareFiles(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for the entries `fromLeaf` of the folder open at `fromFolder`
// and `toLeaf` of the one open at `toFolder` (AT_FDCWD: paths).
Sameness CompareFilesAt(int fromFolder, const std::string& fromLeaf, int toFolder, const std::string& toLeaf);

// What stayed of an entry that was to be removed: the deepest entry that
// could not go, or a folder that could not be read, with the cause.
struct RemovalFailure {
  std::filesystem::path path;
  std::error_code error;
};

// Removes `path` with everything below it (a link itself, not what it
// points to), without ever crossing into another file system: a mount point
// met on the way stays, with what it holds and the folders that lead to it.
// Goes on past an entry that cannot go, and adds each such entry to
// `failures`. True when `path` went whole.
bool RemoveWithinFileSystem(const std::filesystem::path& path, std::vector<RemovalFailure>& failures);
// The same for the entry `leaf` of the folder open at `folder`, each step
// relative to the folder it lies in; failures are named below `shown`, the
// entry's name in messages. Each folder below is opened through `within`
// (given the open, it runs it; a caller that keeps folders open makes room
// there when the limit on open files is met), or directly without it.
bool RemoveWithinFileSystemAt(int folder, const std::string& leaf, const std::filesystem::path& shown,
                              std::vector<RemovalFailure>& failures,
                              const std::function<int(const std::function<int()>&)>& within = {});

// Makes the folder's entries durable (fsync of the folder). 0, or the errno;
// a file system that cannot sync folders counts as done.
int SyncFolder(const char* folder);
// The same for a folder open at `fd`.
int SyncOpenFolder(int fd);

}  // namespace Skerry
