// CRunLock: a run's advisory lock on a lock file, so that two runs never share an output or a work folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct OsFile;

namespace Skerry {

// The lock file a run keeps inside a folder it works in (the intermediate
// folder, or the output folder when the output's parent cannot be written).
inline constexpr char kLockFileName[] = ".skerry-lock";

// An advisory lock (flock) on one file. The system drops it when the holder
// closes it or the process ends in any way, so a killed run holds nothing.
class CRunLock {
 public:
  enum class Outcome {
    kTaken,    // *lock holds it
    kBusy,     // someone else holds it
    kMissing,  // kExisting and there is no such file
    kFailed,   // *error holds the errno
  };
  enum class Kind {
    kCreate,    // exclusive; opens the file, or creates it
    kNew,       // exclusive; creates the file, which must not exist yet
    kExisting,  // exclusive; only an existing file
    kProbe,     // shared, read-only, of an existing file: a file whose holder
                // keeps it exclusively stays busy, and whoever cannot write it
                // can still ask
  };

  // Opens `path` (a symbolic link there is refused) and takes its lock
  // without waiting. A created file gets `mode` (when given) before the lock
  // counts. A file that went or was replaced while the lock was taken is
  // opened again by its name, so the lock held is always the one of the file
  // the path names. With `removeOnRelease` the file is removed when the lock
  // is let go (also when the process is stopped by a signal, see
  // RemoveRunLockFilesForExit): whoever opened it meanwhile finds it gone and
  // tries again, so removing it never lets two holders in.
  static Outcome Take(const std::string& path, Kind kind, std::optional<uint32_t> mode, bool removeOnRelease,
                      std::unique_ptr<CRunLock>* lock, int* error);

  // Removes the file when asked for and it is still at its name, then lets go.
  ~CRunLock();
  CRunLock(const CRunLock&) = delete;
  CRunLock& operator=(const CRunLock&) = delete;

  // True when `path` names the locked file itself.
  bool IsAt(const std::string& path) const;
  // The holder renamed the file to `path`.
  void Renamed(const std::string& path);
  // Writes the bytes into the file; 0, or the errno.
  int Write(const std::string& bytes);

 private:
  friend void RemoveRunLockFilesForExit();
  CRunLock(OsFile* file, std::string path, bool removeOnRelease);
  void RemoveFile() const;

  OsFile* m_file;
  std::string m_path;
  bool m_removeOnRelease;
};

// Makes a run's work folder with its missing parents. Throws
// (ThrowWriteFailure) "Unable to create intermediate directory <folder>
// Error:<cause>", naming the folder that could not be made.
void MakeWorkFolder(const std::string& folder);

// Locks a run's work folder (which must exist) through its lock file
// "<folder>/.skerry-lock", for as long as the returned lock lives. Throws
// std::runtime_error "The intermediate directory '<folder>' is in use by
// another run" when another run holds it, else a write failure (see
// ThrowWriteFailure) naming the lock file and the cause.
std::unique_ptr<CRunLock> LockWorkFolder(const std::string& folder);

// For a process that ends right after (a stop by signal): removes the lock
// files that locks of this process would remove on release, and lets no lock
// be taken or let go any more.
void RemoveRunLockFilesForExit();

}  // namespace Skerry
