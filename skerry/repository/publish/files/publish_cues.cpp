// The cues a publish and its put-back call before each rename and each folder sync, and the sync that follows a cue.
#include "skerry/repository/publish/files/publish_cues.h"

#include "skerry/repository/publish/files/publish_files.h"

namespace Skerry {

int SyncAfterCue(const SyncCue& cue, const char* folder) {
  const int code = cue ? cue(folder) : 0;
  return code != 0 ? code : SyncFolder(folder);
}

int SyncOpenFolderAfterCue(const SyncCue& cue, const std::filesystem::path& shown, int fd, int reachError) {
  const int code = cue ? cue(shown.c_str()) : 0;
  if (code != 0) return code;
  return fd < 0 ? reachError : SyncOpenFolder(fd);
}

}  // namespace Skerry
