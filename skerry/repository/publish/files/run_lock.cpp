// CRunLock: a run's advisory lock on a lock file, so that two runs never share an output or a work folder.
#include "skerry/repository/publish/files/run_lock.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <set>
#include <utility>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/files/disk_full.h"

namespace Skerry {

namespace {

// A file that keeps being replaced under the lock is someone else's game.
constexpr int kAttempts = 8;

// The locks whose files go with them, for the signal side.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<const CRunLock*>& Registered() {
  static std::set<const CRunLock*> locks;
  return locks;
}

uint64_t CreationOf(CRunLock::Kind kind) {
  switch (kind) {
    case CRunLock::Kind::kCreate: return kOsFileOpenAlways;
    case CRunLock::Kind::kNew: return kOsFileCreateNew;
    default: return kOsFileOpenExisting;
  }
}

}  // namespace

CRunLock::CRunLock(OsFile* file, std::string path, bool removeOnRelease)
    : m_file(file), m_path(std::move(path)), m_removeOnRelease(removeOnRelease) {}

CRunLock::Outcome CRunLock::Take(const std::string& path, Kind kind, std::optional<uint32_t> mode,
                                 bool removeOnRelease, std::unique_ptr<CRunLock>* lock, int* error) {
  lock->reset();
  *error = 0;
  // A read-only open takes the shared lock, the others the exclusive one.
  const uint64_t access =
      (kind == Kind::kProbe ? kOsFileRead : kOsFileReadWrite) | kOsFileLock | kOsFileNoFollow;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    OsFile* file = OsFileOpen(path.c_str(), access, CreationOf(kind));
    if (file == nullptr) {
      const int code = errno;
      if (OsGetLastError() == kOsErrTimedOut) return Outcome::kBusy;
      if (code == ENOENT && kind != Kind::kCreate && kind != Kind::kNew) return Outcome::kMissing;
      *error = code;
      return Outcome::kFailed;
    }
    // The holder before may have removed the file between our open and our
    // lock: then the lock is on a file nobody else will find.
    if (OsFileIsAt(file, path.c_str()) != 1) {
      OsFileClose(file);
      if (kind == Kind::kNew) break;
      continue;
    }
    // Another user's file keeps its mode; only our own new file needs it.
    if (mode && kind != Kind::kProbe) (void)OsFileSetMode(file, *mode);
    const std::lock_guard<std::mutex> guard(RegistryMutex());
    lock->reset(new CRunLock(file, path, removeOnRelease));
    if (removeOnRelease) Registered().insert(lock->get());
    return Outcome::kTaken;
  }
  *error = EAGAIN;
  return Outcome::kFailed;
}

CRunLock::~CRunLock() {
  const std::lock_guard<std::mutex> guard(RegistryMutex());
  Registered().erase(this);
  // Removed while still held: a run that opened it meanwhile sees it gone
  // once it has the lock, and opens the name again.
  if (m_removeOnRelease) RemoveFile();
  OsFileClose(m_file);
}

bool CRunLock::IsAt(const std::string& path) const { return OsFileIsAt(m_file, path.c_str()) == 1; }

void CRunLock::Renamed(const std::string& path) {
  const std::lock_guard<std::mutex> guard(RegistryMutex());
  m_path = path;
}

int CRunLock::Write(const std::string& bytes) {
  if (OsFileWrite(m_file, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()) ||
      OsFileFlush(m_file) != 0)
    return errno != 0 ? errno : EIO;
  return 0;
}

void CRunLock::RemoveFile() const {
  if (IsAt(m_path)) OsFileDelete(m_path.c_str());
}

void RemoveRunLockFilesForExit() {
  RegistryMutex().lock();  // kept: the process ends with no lock taken or let go any more
  for (const CRunLock* lock : Registered()) lock->RemoveFile();
}

void MakeWorkFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  // Folder by folder, so that the message names the one that could not be
  // made rather than the whole path.
  fs::path at;
  for (const fs::path& part : fs::path(folder)) {
    at /= part;
    if (part.empty() || part == "." || part == "..") continue;
    std::error_code error;
    std::error_code kind;
    if (fs::create_directory(at, error) || fs::is_directory(at, kind)) continue;
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    ThrowWriteFailure("Unable to create intermediate directory " +
                          Orm::Common::Library::GetFile::ShownText(at.string()) + " Error:" + error.message(),
                      error.value(), "intermediate directory", folder);
  }
}

std::unique_ptr<CRunLock> LockWorkFolder(const std::string& folder) {
  using Orm::Common::Library::GetFile::ShownText;
  const std::string file = (std::filesystem::path(folder) / kLockFileName).string();
  std::unique_ptr<CRunLock> lock;
  int code = 0;
  switch (CRunLock::Take(file, CRunLock::Kind::kCreate, std::nullopt, true, &lock, &code)) {
    case CRunLock::Outcome::kTaken:
      return lock;
    case CRunLock::Outcome::kBusy:
      throw std::runtime_error("The intermediate directory '" + ShownText(folder) + "' is in use by another run");
    default:
      ThrowWriteFailure("Unable to lock the intermediate directory with '" + ShownText(file) +
                            "' Error:" + ErrnoText(code),
                        code, "intermediate directory", folder);
  }
}

}  // namespace Skerry
