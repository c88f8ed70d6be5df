// The cues a publish and its put-back call before each rename and each folder sync (tests stop or fail a run there), and the sync that follows a cue.
#pragma once

#include <filesystem>
#include <functional>

namespace Skerry {

// Called before each rename with the names of both places: 0 lets it
// happen, -1 with errno set fails it (tests stop a run there).
// Likewise before each folder is synced, with its name: 0, or an errno.
using RenameCue = std::function<int(const char* from, const char* to)>;
using SyncCue = std::function<int(const char* folder)>;

// The cue with the folder's name, then the folder synced: by its path, or
// (SyncOpenFolderAfterCue) open at `fd`, with `reachError` the errno of
// opening it when `fd` is -1. 0, or the errno.
int SyncAfterCue(const SyncCue& cue, const char* folder);
int SyncOpenFolderAfterCue(const SyncCue& cue, const std::filesystem::path& shown, int fd, int reachError);

}  // namespace Skerry
