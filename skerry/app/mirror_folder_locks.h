// CMirrorFolderLocks: the locks a module mirror run holds on its output folder and its work folder, so that two runs never share one.
#pragma once

#include <memory>
#include <string>

namespace Skerry {

class CRepositoryPublisher;
class CRunLock;

// Held for a module mirror run's whole length, across all its product paths.
// The output's lock is the one an offline repository run takes (the lock file
// "<output>/.skerry-lock" in an existing output folder, ".<name>.skerry-lock"
// beside a new one), so a run of either road keeps the other out of its
// output; the work folder's lock file is "<work>/.skerry-lock". Only these
// files are locked, never the folders themselves, which are the user's to
// lock (flock(1) in a cron line). The
// updater never lists, places or deletes these names: in the mirror folder it
// looks only at Kups and its lists, in the work folder only at its own
// sub-folders and files. An output that is the work folder itself holds the
// output's lock only (a second lock inside it would be refused by the first).
class CMirrorFolderLocks {
 public:
  // Takes both locks without waiting. Throws std::runtime_error "The output
  // directory '<output>' is in use by another run" or "The intermediate
  // directory '<work>' is in use by another run" when another run holds one,
  // or naming the path and the cause when a lock cannot be taken. A work
  // folder that exists is locked before anything is made, and a missing one
  // (which no run can hold) is made only after the output's lock is taken, so
  // a refused run leaves nothing behind; the missing parents of a new output
  // are made for its lock file.
  CMirrorFolderLocks(const std::string& outputFolder, const std::string& workFolder);
  // Lets both go; their lock files are removed.
  ~CMirrorFolderLocks();
  CMirrorFolderLocks(const CMirrorFolderLocks&) = delete;
  CMirrorFolderLocks& operator=(const CMirrorFolderLocks&) = delete;

 private:
  std::string m_workFolder;
  std::unique_ptr<CRunLock> m_workLock;
  // Publishes nothing: it only holds the output's lock.
  std::unique_ptr<CRepositoryPublisher> m_output;
};

}  // namespace Skerry
