// CRepositoryPublisher: the output folder check, the staging folder of a run, and publishing it inside the output folder.
#include "skerry/repository/publish/place/repository_publisher.h"

#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/safe_path.h"
#include "skerry/repository/publish/files/local_files.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/files/disk_full.h"
#include "skerry/repository/publish/files/file_identity.h"
#include "skerry/repository/publish/place/inside_publish.h"
#include "skerry/repository/publish/record/publish_record.h"
#include "skerry/repository/publish/files/publish_files.h"
#include "skerry/repository/publish/place/repository_top_names.h"
#include "skerry/repository/publish/files/run_lock.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;

constexpr char kLockSuffix[] = ".skerry-lock";
constexpr char kPendingMarkerSuffix[] = ".new";
constexpr char kMarkerText[] = "skerry repository staging folder\n";

// The staging folders of this process that are neither published nor
// abandoned, for the signal side.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& LiveStagingFolders() {
  static std::set<std::string> folders;
  return folders;
}
// What the latest run of this process did with its output (under the write lock).
StagingExit& LatestRunExit() {
  static StagingExit exit = StagingExit::kNotPublished;
  return exit;
}

// "Unable to <operation> '<path>' Error:<cause>". Everything the publisher
// writes lies on the disk of the output folder (or of its parent, for a new
// output), so a full disk is said in words naming the output folder.
[[noreturn]] void Fail(const std::string& operation, const std::string& path, int code, const std::string& output) {
  ThrowUnableTo(operation, path, code, "output directory", output);
}

void ThrowOnError(const std::error_code& error, const std::string& operation, const std::string& path,
                  const std::string& output) {
  if (error) Fail(operation, path, error.value(), output);
}

// Where a link that leads to nothing ends: its own target when that is
// missing, else the missing path that the last link of its chain names.
std::string MissingTarget(const fs::path& link) {
  std::error_code error;
  const fs::path first = fs::read_symlink(link, error);
  fs::path at = link;
  fs::path target = first;
  for (int hop = 0; !error && hop < 40; ++hop) {
    const fs::path next = target.is_absolute() ? target : at.parent_path() / target;
    if (!fs::is_symlink(fs::symlink_status(next, error)))
      return hop == 0 ? first.string() : next.lexically_normal().string();
    at = next;
    target = fs::read_symlink(at, error);
  }
  return first.string();
}

// Why the absolute path `named` reaches neither a folder nor a place where
// one can be made: a symbolic link on it (or at its end) that runs into a
// loop or leads to nothing. Empty when no link on it does.
std::string BrokenLinkOnPath(const fs::path& named) {
  fs::path prefix;
  for (const fs::path& part : named) {
    prefix /= part;
    std::error_code error;
    const fs::file_status own = fs::symlink_status(prefix, error);
    // Missing from here on (a new output), or not ours to judge: the other checks say it.
    if (!fs::exists(own)) return {};
    if (!fs::is_symlink(own)) continue;
    (void)fs::status(prefix, error);
    const std::string where = prefix == named ? "it is" : "'" + ShownText(prefix.string()) + "' on its path is";
    if (error == std::errc::too_many_symbolic_link_levels) return where + " a loop of symbolic links";
    if (error == std::errc::no_such_file_or_directory)
      return where + " a symbolic link to '" + ShownText(MissingTarget(prefix)) + "', which does not exist";
  }
  return {};
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The names of staging folders inside the output folder, and beside it.
std::string InsidePrefix() { return kStagingInfix; }
std::string BesidePrefix(const fs::path& output) {
  std::string prefix(1, '.');
  prefix += output.filename().string();
  prefix += kStagingInfix;
  return prefix;
}

// The output's lock file beside it.
fs::path BesideLockFile(const fs::path& output) {
  std::string name(1, '.');
  name += output.filename().string();
  name += kLockSuffix;
  return output.parent_path() / name;
}

// Entries at the output's top that belong to neither tree: a fresh file
// system's lost+found, and a run's lock file.
bool IsKeptTopEntry(const std::string& name) { return name == kLostAndFoundName || name == kLockFileName; }

// A staging folder is known by its name and by the marker a run wrote into
// it; a folder with only the name is someone else's and stays.
bool IsMarkedStaging(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
  return fs::is_regular_file(fs::symlink_status(folder / kStagingMarkerName, error));
}

// The marked staging folders of runs of `output` (canonical): beside it,
// and inside it. Only read.
std::vector<fs::path> MarkedStagingFolders(const fs::path& output) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& [folder, prefix] :
       {std::pair{output.parent_path(), BesidePrefix(output)}, std::pair{output, InsidePrefix()}}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
      if (StartsWith(entry.path().filename().string(), prefix) && IsMarkedStaging(entry.path()))
        found.push_back(entry.path());
    error.clear();
  }
  return found;
}

// The output's folders reached as the record's folder links led when its
// publish ran.
void FollowRecordedLinks(COutputFolders& folders, const PublishRecord& record) {
  for (const auto& [name, target] : record.links) folders.Link(name, target);
}

// Whether a record's publish may have kept bytes (what it replaced or moved
// aside) beside their places, where only its disks show them.
bool MayKeepBytes(const PublishRecord& record) {
  return std::any_of(record.steps.begin(), record.steps.end(), [](const PublishStep& step) {
    return step.kind == PublishStep::Kind::kReplaced || step.kind == PublishStep::Kind::kMovedAside;
  });
}

// Removes what the record of `staging` kept beside places in `output`: only
// a kept-beside name, in the folder of a recorded path, reached as the
// record's folder links lead.
void RemoveBesideCopies(const PublishRecord& record, const fs::path& output, std::vector<RemovalFailure>& stayed) {
  COutputFolders folders(output);
  for (const auto& [name, target] : record.links) folders.Link(name, target);
  for (const PublishStep& step : record.steps) {
    if (step.besideName.empty()) continue;
    const int folder = folders.Folder(step.path.parent_path());
    if (folder < 0) continue;
    RemoveWithinFileSystemAt(folder, step.besideName, output / step.path.parent_path() / step.besideName, stayed);
  }
}

// Removes a staging folder: what it holds first, with what its record names
// beside places in `output` (when given), then its record and marks, its
// marker last. A folder that cannot go whole (a file system mounted in it)
// stays known as a staging folder, and the next run tries again; until its
// record goes, it says what it said. The error says what stayed.
void RemoveStagingFolder(const fs::path& staging, std::error_code& error, const fs::path& output = {}) {
  std::vector<RemovalFailure> stayed;
  if (!output.empty()) {
    const PublishRecord record = ReadPublishRecord(staging);
    RemoveBesideCopies(record, output, stayed);
  }
  std::vector<fs::path> children;
  std::vector<fs::path> last;
  for (const fs::directory_entry& entry : fs::directory_iterator(staging, error)) {
    const fs::path name = entry.path().filename();
    if (name == kStagingMarkerName) continue;
    const bool record = name == kPublishRecordName || name == kTreeStandsName || name == kPutBackName;
    (record ? last : children).push_back(entry.path());
  }
  if (error) {
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return;
  }
  bool whole = stayed.empty();
  for (const fs::path& child : children) whole = RemoveWithinFileSystem(child, stayed) && whole;
  // The record (before its marks) only once all it names went.
  std::sort(last.begin(), last.end(), [](const fs::path& a, const fs::path& b) {
    return (a.filename() == kPublishRecordName) > (b.filename() == kPublishRecordName);
  });
  if (whole)
    for (const fs::path& child : last) whole = RemoveWithinFileSystem(child, stayed) && whole;
  if (whole) whole = RemoveWithinFileSystem(staging, stayed);
  if (!stayed.empty())
    error = stayed.front().error;
  else if (!whole)
    error = std::make_error_code(std::errc::device_or_resource_busy);
}

// True when a staging folder holds what its publish replaced.
bool HoldsKeptEntries(const fs::path& staging) {
  std::error_code error;
  const fs::path kept = staging / kKeptName;
  return fs::is_directory(fs::symlink_status(kept, error)) && !fs::is_empty(kept, error) && !error;
}

// Makes the staging folder with its marker, which the returned lock holds for
// the run's length.
std::unique_ptr<CRunLock> MakeStagingFolder(const fs::path& staging, const std::string& output, const SyncCue& cue) {
  std::error_code error;
  if (!fs::create_directory(staging, error) && !error) error = std::make_error_code(std::errc::file_exists);
  ThrowOnError(error, "create the staging folder", staging, output);
  // Closed to everyone else: a web server that serves the output folder must
  // not serve a half-built tree staged inside it. A setgid bit it took from
  // its parent stays, so that the tree made in it takes the parent's group.
  if (const int code = SetFolderMode(staging, 0700); code != 0) {
    fs::remove_all(staging, error);
    Fail("create the staging folder", staging, code, output);
  }
  // Marked before anything else lands in it, so a killed run's folder is
  // always known; the marker is locked before it takes its name, so no other
  // run ever finds this folder marked and not held.
  const fs::path marker = staging / kStagingMarkerName;
  const fs::path pending = marker.string() + kPendingMarkerSuffix;
  std::unique_ptr<CRunLock> lock;
  int markerError = 0;
  if (CRunLock::Take(pending, CRunLock::Kind::kNew, std::nullopt, false, &lock, &markerError) ==
      CRunLock::Outcome::kTaken) {
    // Its words are for whoever finds the folder; the file itself marks it.
    // A disk without a free byte still takes an empty marker, so a run with
    // nothing to stage needs no room.
    markerError = lock->Write(std::string(kMarkerText, sizeof kMarkerText - 1));
    if (IsDiskFullCode(markerError)) markerError = 0;
    if (markerError == 0 && OsFileMove(pending.c_str(), marker.c_str(), 0) != 0) markerError = errno;
  } else if (markerError == 0) {
    markerError = EAGAIN;
  }
  if (markerError != 0) {
    lock.reset();
    fs::remove_all(staging, error);
    Fail("write the marker of the staging folder", staging, markerError, output);
  }
  lock->Renamed(marker);
  // Its name is durable, marked, before anything in it is relied on: a
  // record written in a folder whose own name a power cut takes is no
  // record.
  const fs::path top = staging.parent_path();
  if (const int synced = SyncAfterCue(cue, top.c_str()); synced != 0) {
    lock.reset();
    fs::remove_all(staging, error);
    Fail("sync the directory", top, synced, output);
  }
  fs::create_directory(staging / kStagedTreeName, error);
  int code = error.value();
  if (code == 0) code = SetFolderMode(staging / kStagedTreeName, kPublishedFolderMode);
  if (code != 0) {
    fs::remove_all(staging, error);
    Fail("create the staging folder", staging / kStagedTreeName, code, output);
  }
  return lock;
}

}  // namespace

std::unique_lock<std::mutex> StagingWriteLock() { return std::unique_lock<std::mutex>(WriteMutex()); }

StagingExit RemoveStagingFoldersForExit() {
  WriteMutex().lock();  // kept: the process ends with no run writing any more
  for (const std::string& folder : LiveStagingFolders()) {
    std::error_code ignored;
    RemoveStagingFolder(folder, ignored);
  }
  LiveStagingFolders().clear();
  // The lock files beside the folders go too; the locks go with the process.
  RemoveRunLockFilesForExit();
  return LatestRunExit();
}

CRepositoryPublisher::CRepositoryPublisher(std::string outputFolder, std::shared_ptr<spdlog::logger> logger)
    : m_outputFolder(std::move(outputFolder)),
      m_logger(std::move(logger)),
      m_operations{} {}

CRepositoryPublisher::~CRepositoryPublisher() {
  Abandon();
  // The output's lock goes last: until then the staging folder is this run's.
  m_otherOutputLock.reset();
  m_outputLock.reset();
}

void CRepositoryPublisher::SetOperations(Operations operations) { m_operations = std::move(operations); }

std::string OutputRefusal(const std::string& output, const std::string& reason) {
  std::string text = "Refused output directory";
  if (!output.empty()) text += " '" + ShownText(output) + "'";
  return text + ": " + reason;
}

CPublishWalk OutputBeforeTheTree(const fs::path& output) {
  return CPublishWalk::BeforeTheTree(output, RepositoryTopNames());
}

void CRepositoryPublisher::CheckOutputFolder(const std::string& intermediateFolder) {
  if (m_outputFolder.empty()) throw std::runtime_error(OutputRefusal({}, "none was given"));
  m_workFolder = intermediateFolder;
  const auto refuse = [&](const std::string& reason) { throw std::runtime_error(OutputRefusal(m_outputFolder, reason)); };
  // A link to nothing would be taken for a missing output (the new tree would
  // replace the link instead of landing where it points), and one on the way
  // would fail later in words of the library: each is said here, in ours.
  fs::path named = fs::absolute(m_outputFolder);
  while (named.has_parent_path() && named != named.root_path() && named.filename().empty())
    named = named.parent_path();
  if (const std::string broken = BrokenLinkOnPath(named); !broken.empty()) refuse(broken);

  const fs::path output = ResolvedPath(m_outputFolder);
  const fs::path intermediate = ResolvedPath(intermediateFolder);
  // Whatever the output folder holds is replaced by the run's tree: it must
  // not be a folder that holds the system, the run's own downloads, or files
  // some other program put there.
  if (output == output.root_path()) refuse("it is the root folder");
  if (output == intermediate) refuse("it is the intermediate directory");
  if (PathIsInside(output.c_str(), intermediate.c_str())) refuse("it contains the intermediate directory");
  // Downloads laid out as on the server would land in the served tree.
  if (PathIsInside(intermediate.c_str(), output.c_str())) refuse("it lies in the intermediate directory");

  std::error_code error;
  const fs::file_status status = fs::status(output, error);
  if (error && error != std::errc::no_such_file_or_directory) refuse(error.message());
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status)) refuse("it is not a directory");
  // A folder that holds no repository is refused before anything in it is
  // walked (a mistyped path: a home folder with a link to /usr).
  bool holdsRepository = false;
  bool holdsSomething = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(output, error)) {
    const std::string name = entry.path().filename().string();
    if (RepositoryTopNames().count(name) != 0) {
      holdsRepository = true;
      break;
    }
    if (IsKeptTopEntry(name)) continue;
    if (StartsWith(name, InsidePrefix()) && IsMarkedStaging(entry.path())) continue;
    holdsSomething = true;
  }
  if (error) refuse(error.message());
  if (!holdsRepository) {
    if (holdsSomething) refuse("it is not empty and holds no repository written by this program");
    return;
  }
  // Its top judged as a publish walks it, through the folder links and
  // mounts at the repository's own top names, before anything is asked of
  // the server; the publish judges it again for its tree, at every depth.
  if (const std::string why = OutputBeforeTheTree(output).Refusal(intermediate); !why.empty()) refuse(why);
}

void CRepositoryPublisher::LockOutput() {
  if (m_outputLock) return;
  const fs::path output = ResolvedPath(m_outputFolder);
  const fs::path beside = BesideLockFile(output);
  const auto inUse = [&] {
    m_otherOutputLock.reset();
    m_outputLock.reset();
    throw std::runtime_error("The output directory '" + ShownText(m_outputFolder) + "' is in use by another run");
  };
  std::error_code error;
  int code = 0;
  if (!fs::exists(fs::symlink_status(output, error))) {
    // A new output: the tree is renamed into its place, so its parent must
    // exist, and the lock lies there. Readable by all, so that a run of a
    // user who cannot write the parent can still ask. Missing parents are
    // open to the web server whatever the umask: it must reach the tree.
    fs::path failed;
    if (const int made = MakeOpenFolders(output.parent_path(), &failed); made != 0)
      Fail("create the output directory", failed.string(), made, m_outputFolder);
    switch (CRunLock::Take(beside, CRunLock::Kind::kCreate, 0644u, true, &m_outputLock, &code)) {
      case CRunLock::Outcome::kTaken: return;
      case CRunLock::Outcome::kBusy: inUse(); break;
      default: Fail("lock the output directory with", beside, code, m_outputFolder);
    }
  }
  // An existing output stays in place, so the lock file inside it is one
  // file under every name of the folder: a link, a bind mount, the folder
  // behind one. Closed to others, so a web server serving the output does not
  // serve it.
  const fs::path inside = output / kLockFileName;
  switch (CRunLock::Take(inside, CRunLock::Kind::kCreate, 0600u, true, &m_outputLock, &code)) {
    case CRunLock::Outcome::kTaken: break;
    case CRunLock::Outcome::kBusy: inUse(); break;
    default: Fail("lock the output directory with", inside, code, m_outputFolder);
  }
  // A run that began before the folder was there holds the lock beside it.
  // Asked only now that our own lock is held: of two runs that each take
  // their own place, the later one to ask finds the other's lock. One that
  // nobody holds is a killed run's, and goes with this run; one this user
  // cannot write is only asked.
  CRunLock::Outcome other =
      CRunLock::Take(beside, CRunLock::Kind::kExisting, std::nullopt, true, &m_otherOutputLock, &code);
  if (other == CRunLock::Outcome::kFailed)
    other = CRunLock::Take(beside, CRunLock::Kind::kProbe, std::nullopt, false, &m_otherOutputLock, &code);
  if (other == CRunLock::Outcome::kBusy) inUse();
}

bool CRepositoryPublisher::OutputLockMakesNoFolder() const {
  const fs::path output = ResolvedPath(m_outputFolder);
  std::error_code error;
  return fs::exists(fs::symlink_status(output, error)) || fs::exists(fs::status(output.parent_path(), error));
}

std::string CRepositoryPublisher::BeginStaging(bool putBackFirst) {
  // No other run of this output sweeps or publishes from here on.
  LockOutput();
  const fs::path output = ResolvedPath(m_outputFolder);
  const fs::path parent = output.parent_path();
  std::error_code error;
  DealWithEarlierRuns(output, putBackFirst);

  // An existing output takes the new tree inside, staged there on its own
  // disk; a new one is staged beside its place.
  m_inside = fs::exists(fs::symlink_status(output, error));
  m_outputPath = output.string();
  const std::string suffix = RandomHexName("%%%%%%%%");
  const fs::path staging =
      m_inside ? output / (InsidePrefix() + suffix) : parent / (BesidePrefix(output) + suffix);
  m_stagingLock = MakeStagingFolder(staging, m_outputFolder, m_operations.syncFolder);
  m_staging = staging.string();
  m_tree = (staging / kStagedTreeName).string();
  {
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    LiveStagingFolders().insert(m_staging);
    LatestRunExit() = m_putBackLeftChanges ? StagingExit::kNotWhole : StagingExit::kNotPublished;
  }
  return m_tree;
}

void CRepositoryPublisher::DealWithEarlierRuns(const fs::path& output, bool putBackFirst) {
  std::vector<EarlierRun> interrupted;  // their changes are put back
  std::vector<EarlierRun> done;         // removed: nothing of them is put back
  bool disksAbsent = false;             // a record that may keep bytes waits for a disk
  for (EarlierRun& earlier : FindEarlierRuns(output)) {
    switch (earlier.record.state) {
      case PublishRecord::State::kPlacing:
        if (putBackFirst) {
          interrupted.push_back(std::move(earlier));
        } else if (m_logger) {
          // A dry run publishes nothing, and so puts nothing back either.
          m_logger->warn("The output directory '{}' serves a mix of two trees: an earlier run was stopped while it "
                         "published, and the next run that publishes puts back what it changed first. Keeping its "
                         "staging folder until then: {}",
                         ShownText(m_outputFolder), ShownText(earlier.folder.string()));
        }
        break;
      case PublishRecord::State::kPutBack:
        // What it kept beside a place on a disk not mounted now is not
        // seen below the empty mount point: taken for done, the folder
        // that names those bytes would go, and a publish then take them for
        // something its tree lacks. Nothing of it is judged until every
        // disk it names is there.
        if (putBackFirst && MayKeepBytes(earlier.record)) {
          COutputFolders folders(output);
          FollowRecordedLinks(folders, earlier.record);
          if (!DisksMounted(folders, earlier)) {
            disksAbsent = true;
            break;
          }
        }
        // Bytes that could not go back stay, named, until the administrator
        // removes the folder.
        if (NameKeptBytes(output, earlier)) break;
        [[fallthrough]];
      case PublishRecord::State::kStands:
        if (putBackFirst) done.push_back(std::move(earlier));
        break;
      case PublishRecord::State::kUnknown:
        // What it changed cannot be known: taken for neither put back
        // nor done, it stays until a run has published the whole tree.
        m_earlierKept.push_back(earlier.folder.string());
        break;
      case PublishRecord::State::kNone:
        // Its run changed nothing in the output; an earlier build's that
        // kept what its publish replaced stays until a run has published.
        if (HoldsKeptEntries(earlier.folder))
          m_earlierKept.push_back(earlier.folder.string());
        else
          done.push_back(std::move(earlier));
        break;
    }
  }
  for (const std::string& folder : m_earlierKept)
    if (m_logger)
      m_logger->info("Keeping the staging folder of an earlier run until this run has published: {}",
                     ShownText(folder));
  PutBackInterrupted(output, interrupted, done, disksAbsent);
  RemoveEarlierRuns(output, done);
}

void CRepositoryPublisher::NameInterruptedPublishes(const std::string& outputFolder,
                                                    const std::shared_ptr<spdlog::logger>& logger) noexcept {
  if (!logger || outputFolder.empty()) return;
  try {
    for (const fs::path& folder : MarkedStagingFolders(ResolvedPath(outputFolder))) {
      switch (ReadPublishRecord(folder).state) {
        case PublishRecord::State::kPlacing:
          logger->warn("The output directory '{}' serves a mix of two trees: an earlier run was stopped while it "
                       "published (unless it is still publishing), and the next run that publishes puts back what "
                       "it changed first. Its staging folder: {}",
                       ShownText(outputFolder), ShownText(folder.string()));
          break;
        case PublishRecord::State::kUnknown:
          logger->warn("The output directory '{}' holds the staging folder of an earlier run whose record cannot be "
                       "read: what that run changed in the output is not known, and the next run that publishes "
                       "keeps the folder until it has published the whole tree: {}",
                       ShownText(outputFolder), ShownText(folder.string()));
          break;
        default:
          break;
      }
    }
  } catch (...) {
    // Only words for the user, who learns the same from the next run.
  }
}

std::vector<CRepositoryPublisher::EarlierRun> CRepositoryPublisher::FindEarlierRuns(const fs::path& output) const {
  // Folders that earlier runs left, here or inside the output folder. A
  // folder whose marker is still locked belongs to a live run (of this
  // output under another name, such as a bind mount) and stays.
  std::vector<EarlierRun> found;
  for (const fs::path& folder : MarkedStagingFolders(output)) {
    std::unique_ptr<CRunLock> held;
    int code = 0;
    const CRunLock::Outcome outcome =
        CRunLock::Take(folder / kStagingMarkerName, CRunLock::Kind::kExisting, std::nullopt, false, &held, &code);
    if (outcome == CRunLock::Outcome::kBusy) {
      if (m_logger) m_logger->info("Keeping the staging folder of a run in progress: {}", ShownText(folder.string()));
      continue;
    }
    if (outcome != CRunLock::Outcome::kTaken) {
      if (outcome == CRunLock::Outcome::kFailed && m_logger)
        m_logger->warn("Unable to tell whether the staging folder '{}' is in use Error:{}", ShownText(folder.string()),
                       ErrnoText(code));
      continue;
    }
    found.push_back(EarlierRun{folder, ReadPublishRecord(folder)});
  }
  return found;
}

bool CRepositoryPublisher::DisksMounted(COutputFolders& folders, const EarlierRun& earlier) const {
  if (DisksNotMounted(folders, earlier.record.disks, m_logger).empty()) return true;
  if (m_logger)
    m_logger->error("If a disk named above will not be mounted there again (retired, its files copied into its "
                    "place, or mounted elsewhere), remove the staging folder '{}' and run again: what that folder "
                    "kept goes with it, so copy out first what it holds that is still needed",
                    ShownText(earlier.folder.string()));
  return false;
}

void CRepositoryPublisher::PutBackInterrupted(const fs::path& output, std::vector<EarlierRun>& interrupted,
                                              std::vector<EarlierRun>& done, bool disksAbsent) {
  // The output is made whole again before anything else: each change an
  // interrupted publish made is taken back, newest first, in the folder it
  // was made in. Nothing is removed while a cause that may pass stopped one.
  PutBackTally tally = PutBackEach(output, interrupted);
  tally.notMounted = tally.notMounted || disksAbsent;
  StopUnlessPutBack(tally);
  MarkPutBack(output, interrupted, tally.left, done);
}

CRepositoryPublisher::PutBackTally CRepositoryPublisher::PutBackEach(const fs::path& output,
                                                                     const std::vector<EarlierRun>& interrupted) {
  PutBackTally tally;
  tally.left.assign(interrupted.size(), false);
  for (size_t index = 0; index < interrupted.size(); ++index) {
    const EarlierRun& earlier = interrupted[index];
    if (m_logger)
      m_logger->info("Putting back what the interrupted publish of an earlier run replaced: {}",
                     ShownText(earlier.folder.string()));
    COutputFolders folders(output);
    FollowRecordedLinks(folders, earlier.record);
    // A disk that is not there is not a folder that is gone: nothing of the
    // publish is judged until every disk it changed is mounted again.
    if (!DisksMounted(folders, earlier)) {
      tally.mayPass = tally.notMounted = true;
      continue;
    }
    // A stop by signal waits until the put-back is done.
    const std::unique_lock<std::mutex> lock = StagingWriteLock();
    const PutBackOutcome outcome =
        PutBackSteps(folders, earlier.folder, earlier.record.steps, m_operations.rename, m_operations.syncFolder,
                     m_logger);
    tally.mayPass = tally.mayPass || outcome.mayPass;
    tally.left[index] = !outcome.lines.empty();
  }
  return tally;
}

void CRepositoryPublisher::StopUnlessPutBack(const PutBackTally& tally) const {
  if (tally.notMounted)
    throw OutputNotRestoredError(
        "Unable to put back what an interrupted publish changed in the output directory '" +
        ShownText(m_outputFolder) +
        "': nothing was removed; once the disks named above are mounted again, the next run puts back; where one "
        "will not be mounted there again, remove the staging folder named with it (copy out first what it kept "
        "that is still needed), then run again");
  if (tally.mayPass)
    throw OutputNotRestoredError(
        "Unable to put back what an interrupted publish replaced in the output directory '" +
        ShownText(m_outputFolder) +
        "': nothing was removed; once the entries named above can be changed again (an immutable attribute taken "
        "off, the disk writable again), the next run puts them back");
}

void CRepositoryPublisher::MarkPutBack(const fs::path& output, std::vector<EarlierRun>& interrupted,
                                       const std::vector<bool>& left, std::vector<EarlierRun>& done) {
  for (size_t index = 0; index < interrupted.size(); ++index) {
    EarlierRun& earlier = interrupted[index];
    // Said durably before the folder goes, so that no later run takes back
    // the same changes again once the output has changed since. The folders
    // it changed were synced first.
    if (const int code = MarkPublishRecord(
            earlier.folder, PublishRecord::State::kPutBack, [this](const char* folder) { return Sync(folder); });
        code != 0)
      Fail("write", (earlier.folder / kPutBackName).string(), code, m_outputFolder);
    earlier.record.state = PublishRecord::State::kPutBack;
    if (left[index]) {
      // What could not go back never blocks the output: this run goes on,
      // and its publish makes the served tree whole.
      m_putBackLeftChanges = true;
      if (NameKeptBytes(output, earlier)) continue;
    }
    done.push_back(std::move(earlier));
  }
}

bool CRepositoryPublisher::NameKeptBytes(const fs::path& output, const EarlierRun& earlier) {
  COutputFolders folders(output);
  FollowRecordedLinks(folders, earlier.record);
  const std::vector<std::string> lines = KeptEntriesLeft(folders, earlier.folder, earlier.record.steps);
  if (lines.empty()) return false;
  // What it kept beside a place stays there through this run's publish,
  // with the folders on its way.
  for (const PublishStep& step : earlier.record.steps) {
    if (step.besideName.empty()) continue;
    const int folder = folders.Folder(step.path.parent_path());
    struct stat held {};
    if (folder >= 0 && ::fstatat(folder, step.besideName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0)
      m_strandedBeside.insert(step.path.parent_path() / step.besideName);
  }
  if (m_logger) {
    for (const std::string& line : lines) m_logger->warn("{}", line);
    m_logger->warn("Keeping the staging folder '{}', which holds what the output held before an interrupted "
                   "publish and could not be put back: remove it once those bytes are no longer needed",
                   ShownText(earlier.folder.string()));
  }
  return true;
}

void CRepositoryPublisher::RemoveEarlierRuns(const fs::path& output, const std::vector<EarlierRun>& done) {
  for (const EarlierRun& earlier : done) {
    if (m_logger) {
      const char* why = earlier.record.state == PublishRecord::State::kStands
                            ? ", whose tree was published whole"
                            : earlier.record.state == PublishRecord::State::kNone ? "" : ", whose changes were put back";
      m_logger->info("Removing the staging folder of an earlier run{}: {}", why, ShownText(earlier.folder.string()));
    }
    std::error_code removal;
    RemoveStagingFolder(earlier.folder, removal, output);
    if (removal && m_logger)
      m_logger->warn("Unable to remove '{}' Error:{}", ShownText(earlier.folder.string()), removal.message());
  }
}

bool CRepositoryPublisher::OwnsStaging() const {
  return !m_staging.empty() && m_stagingLock &&
         m_stagingLock->IsAt((fs::path(m_staging) / kStagingMarkerName).string());
}

void CRepositoryPublisher::CheckOwnStaging() const {
  if (m_staging.empty()) throw std::runtime_error("CRepositoryPublisher: nothing was staged");
  std::error_code error;
  if (!OwnsStaging() || !fs::is_directory(fs::symlink_status(m_tree, error)))
    throw StagingLostError("The staging folder '" + ShownText(m_staging) +
                           "' of this run was removed or replaced: nothing of it is published");
}

void CRepositoryPublisher::NoteDocument(const std::string& relativePath) {
  m_documents.emplace(fs::path(relativePath).lexically_normal().string(), m_documents.size());
}

void CRepositoryPublisher::NotePlainFile(const std::string& relativePath) {
  m_plainFiles.insert(fs::path(relativePath).lexically_normal().string());
}

InPlace CRepositoryPublisher::NoteInPlace(const std::string& source, const std::string& relativePath,
                                          std::string* outputFile, const KnownDigest* known) {
  const fs::path name = fs::path(relativePath).lexically_normal();
  m_inPlace.erase(name.string());
  if (!m_inside || m_outputPath.empty()) return InPlace::kNo;
  // Reached the way a publish would place it: no link that a publish would
  // replace, nothing that would give way. The output's top is judged once,
  // as at the start; an output that two names of one folder refuse there
  // holds nothing in place. Below the top only the folders on this file's
  // own way are judged: the run places this very file, so the new tree has
  // those names, while any other name may be one it lacks, whose links and
  // mounts are never looked at. The publish judges again for the tree.
  const fs::path output = m_outputPath;
  if (!m_startWalk) {
    m_startWalk.emplace(OutputBeforeTheTree(output));
    m_startWalkRefused = !m_startWalk->Refusal({}).empty();
  }
  if (m_startWalkRefused || !m_startWalk->IsFolderOnThePath(name.parent_path())) return InPlace::kNo;
  const fs::path target = output / name;
  // The same source and name again (a package that many records name): the
  // answer stands while neither file changed.
  OsPathStamp sourceNow;
  OsPathStamp targetNow;
  const bool stamped = OsGetPathStamp(source.c_str(), true, &sourceNow) == 0 &&
                       OsGetPathStamp(target.c_str(), false, &targetNow) == 0;
  const std::pair<std::string, std::string> key{source, name.string()};
  const auto remembered = m_comparisons.find(key);
  InPlace answer = InPlace::kNo;
  if (stamped && remembered != m_comparisons.end() && StampsShowSameFile(remembered->second.source, sourceNow) &&
      StampsShowSameFile(remembered->second.target, targetNow)) {
    answer = remembered->second.answer;
  } else {
    const std::pair<OsPathStamp, OsPathStamp> looked{sourceNow, targetNow};
    answer = Compare(source, target.string(), known, stamped ? &looked : nullptr);
    if (stamped)
      m_comparisons[key] = Comparison{sourceNow, targetNow, answer};
    else
      m_comparisons.erase(key);
  }
  if (answer == InPlace::kNo) return InPlace::kNo;
  // What was compared is what the publish may leave in place: the file as it
  // is now, reached through this folder (an unstamped one is never so).
  m_inPlace[name.string()] =
      InPlaceFile{source, stamped ? targetNow : OsPathStamp{}, ComparedFolder(name.parent_path(), target.parent_path())};
  if (outputFile != nullptr) *outputFile = target.string();
  return answer;
}

std::optional<FolderId> CRepositoryPublisher::ComparedFolder(const fs::path& name, const fs::path& path) {
  const std::optional<FolderId> id = FolderIdOf(path);
  if (!id || m_folderNumbers.KeptAt(path.c_str(), id->device)) return id;
  // A number given anew when the folder is read in again would name no
  // folder by the time the publish judges it: the folder is held, and the
  // number taken through the descriptor that holds it.
  auto held = m_comparedFolders.find(name);
  if (held == m_comparedFolders.end()) {
    if (m_comparedFolders.size() >= CFolderBudget::FromLimit()->Most() / 4) return id;
    auto folder = std::make_unique<CHeldFolder>(path.c_str());
    if (folder->Fd() < 0) return id;
    held = m_comparedFolders.emplace(name, std::move(folder)).first;
  }
  struct stat info {};
  if (::fstat(held->second->Fd(), &info) != 0) return id;
  // Held while its name leads to it (else the folder the file was compared
  // in is the one the name leads to now, and the held one is not it).
  const std::optional<FolderId> now = FolderIdOf(path);
  return now == FolderIdOfStat(info) ? now : id;
}

bool CRepositoryPublisher::IsComparedFolder(const fs::path& name, const fs::path& path, const FolderId& compared) {
  const std::optional<FolderId> now = FolderIdOf(path);
  if (!now) return false;
  const auto held = m_comparedFolders.find(name);
  struct stat info {};
  // Held since the comparison: the held folder, and the one the name leads
  // to, as they are now.
  if (held != m_comparedFolders.end() && ::fstat(held->second->Fd(), &info) == 0)
    return FolderIdOfStat(info) == compared && *now == compared;
  if (*now == compared) return true;
  // Not held, on a file system that gives a folder a new number: the
  // walk judged the way to it by name; it must lie on the same disk.
  return now->device == compared.device && !m_folderNumbers.KeptAt(path.c_str(), now->device);
}

InPlace CRepositoryPublisher::Compare(const std::string& source, const std::string& target,
                                      const KnownDigest* known,
                                      const std::pair<OsPathStamp, OsPathStamp>* stamps) const {
  if (known == nullptr || known->digest.empty() || !m_operations.fileDigest) {
    const Sameness same = CompareFiles(source, target);
    if (same == Sameness::kDifferent) return InPlace::kNo;
    return same == Sameness::kSameFile ? InPlace::kSameFile : InPlace::kSameBytes;
  }
  // The run read the source for its digest already: only the output's file
  // is read, for the same digest.
  OsPathStamp from;
  OsPathStamp to;
  if (stamps != nullptr) {
    std::tie(from, to) = *stamps;
  } else if (OsGetPathStamp(source.c_str(), true, &from) != 0 || OsGetPathStamp(target.c_str(), false, &to) != 0) {
    return InPlace::kNo;
  }
  if (!to.regular) return InPlace::kNo;
  if (from.device == to.device && from.inode == to.inode) return InPlace::kSameFile;
  if (from.size != to.size) return InPlace::kNo;
  try {
    return m_operations.fileDigest(target, known->sha256) == known->digest ? InPlace::kSameBytes : InPlace::kNo;
  } catch (const std::exception&) {
    return InPlace::kNo;  // unreadable: staged like any changed file
  }
}

void CRepositoryPublisher::Publish() {
  if (m_staging.empty()) throw std::runtime_error("CRepositoryPublisher: nothing was staged");
  // A stop by signal waits until the publish is done or taken back and the
  // staging folder is gone: the two never remove it at once.
  const std::unique_lock<std::mutex> lock = StagingWriteLock();
  CheckOwnStaging();
  const fs::path output = ResolvedPath(m_outputFolder);
  std::vector<std::string> leftovers;
  // The publish inside the output, kept for the last look.
  std::unique_ptr<CInsidePublish> placed;
  std::error_code error;
  if (!m_inside && !fs::exists(fs::symlink_status(output, error))) {
    PublishNew(output);
  } else {
    try {
      leftovers = PublishInside(placed);
    } catch (const OutputNotRestoredError&) {
      // The staging folder stays whole, with the record of what the publish
      // changed and what it kept, for the next run to put back; the signal
      // side no longer removes it either.
      m_keepKept = true;
      LatestRunExit() = StagingExit::kNotPutBack;
      AbandonLocked();
      throw;
    } catch (const PublishEntriesError& e) {
      // Not served: taken back, so the output is as it was; or, once the
      // tree stood, left standing where it no longer serves, and the
      // staging folders of earlier runs kept (the whole tree is not served).
      if (e.WhatFailed() == PublishEntriesError::Kind::kStandsNotServed) LatestRunExit() = StagingExit::kPublished;
      AbandonLocked();
      throw;
    }
  }
  LatestRunExit() = StagingExit::kPublished;
  // The staging folder now holds what was left of the new tree, and the
  // files it replaced.
  AbandonLocked();
  // A folder relinked or unmounted while the staging folders went leaves
  // the output serving another tree, which is never reported published;
  // what earlier runs kept then stays with it. The last look comes once
  // nothing more of the run changes the output.
  const auto lookServed = [&placed, &leftovers] {
    if (!placed) return;
    std::vector<std::string> notServed = placed->FilesNotServed();
    if (notServed.empty()) return;
    notServed.insert(notServed.end(), leftovers.begin(), leftovers.end());
    throw PublishEntriesError(PublishEntriesError::Kind::kStandsNotServed, std::move(notServed));
  };
  if (!m_earlierKept.empty()) lookServed();
  RemoveEarlierKept(leftovers);
  lookServed();
  if (!leftovers.empty()) throw PublishEntriesError(PublishEntriesError::Kind::kObsoleteEntries, leftovers);
}

void CRepositoryPublisher::RemoveEarlierKept(std::vector<std::string>& leftovers) {
  // The whole tree stands: what earlier runs left that could not be judged
  // is no longer needed.
  for (const std::string& earlier : m_earlierKept) {
    if (m_logger)
      m_logger->info("Removing the staging folder of an earlier run, now that this run has published the whole "
                     "tree: {}",
                     ShownText(earlier));
    std::error_code removal;
    RemoveStagingFolder(earlier, removal);
    if (removal) leftovers.push_back("Unable to remove '" + ShownText(earlier) + "' Error:" + removal.message());
  }
  m_earlierKept.clear();
}

int CRepositoryPublisher::Sync(const fs::path& folder) const {
  return SyncAfterCue(m_operations.syncFolder, folder.c_str());
}

void CRepositoryPublisher::PublishNew(const fs::path& output) {
  std::error_code error;
  // The tree's folders were made under the run's umask; the published ones
  // are open to the web server, whatever the umask.
  for (auto it = fs::recursive_directory_iterator(m_tree, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    if (const int code = SetFolderMode(it->path(), kPublishedFolderMode); code != 0)
      Fail("set the mode of the directory", it->path(), code, m_outputFolder);
    // Durable before it takes its name, and the name after.
    if (const int code = Sync(it->path()); code != 0) Fail("sync the directory", it->path(), code, m_outputFolder);
  }
  ThrowOnError(error, "read the staging folder", m_tree, m_outputFolder);
  if (const int code = Sync(m_tree); code != 0) Fail("sync the directory", m_tree, code, m_outputFolder);
  if ((m_operations.rename && m_operations.rename(m_tree.c_str(), output.c_str()) != 0) ||
      std::rename(m_tree.c_str(), output.c_str()) != 0)
    Fail("rename the new repository into", output, errno, m_outputFolder);
  if (const int code = Sync(output.parent_path()); code != 0 && m_logger)
    m_logger->warn("Unable to sync the directory '{}' Error:{}", ShownText(output.parent_path().string()),
                   ErrnoText(code));
}

std::vector<std::string> CRepositoryPublisher::PublishInside(std::unique_ptr<CInsidePublish>& placed) {
  const fs::path output = ResolvedPath(m_outputFolder);
  TreeToPlace tree = CollectTree();

  // The output judged for this tree, by folder identity, before anything in
  // it changes.
  std::set<fs::path> treeFolders(tree.folders.begin(), tree.folders.end());
  for (const auto& [name, found] : tree.inPlace)
    for (fs::path at = name.parent_path(); !at.empty(); at = at.parent_path()) treeFolders.insert(at);
  CPublishWalk walk(output, treeFolders);
  JudgeOutputForTree(walk);
  KeepInPlaceOnlyAsCompared(walk, tree);
  OrderForPlacing(tree);

  placed = std::make_unique<CInsidePublish>(output, m_tree, m_staging, m_outputFolder, std::move(walk),
                                            m_operations.rename, m_operations.syncFolder, m_logger);
  CInsidePublish& publish = *placed;
  publish.KeepStranded(m_strandedBeside);
  // The new tree stands and is served once this returns.
  publish.PlaceTree(tree.files, tree.folders, tree.inPlace, tree.documents);
  if (m_logger && publish.FilesLeftInPlace() + tree.inPlace.size() != 0)
    m_logger->debug("CRepositoryPublisher: {} files of the output were unchanged and left in place",
                    publish.FilesLeftInPlace() + tree.inPlace.size());

  // What it no longer holds goes now, while the output still serves it; a
  // failure does not stop the rest, and each is named. A file system
  // mounted inside the output where the new tree has a folder stays
  // mounted, with its lost+found: only what the new tree lacks goes from
  // it. One mounted at a name the new tree lacks is the administrator's and
  // stays whole. The staging folders at the top are the runs' own.
  const std::string ownName = fs::path(m_staging).filename().string();
  return publish.RemoveObsolete(tree.published, [&](const fs::path& path) {
    const std::string leaf = path.filename().string();
    return leaf == ownName || IsKeptTopEntry(leaf) || (StartsWith(leaf, InsidePrefix()) && IsMarkedStaging(path));
  });
}

CRepositoryPublisher::TreeToPlace CRepositoryPublisher::CollectTree() const {
  // The new tree's folders and files, by relative name: what was staged, and
  // what the output holds already with every folder on its way.
  TreeToPlace tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(m_tree, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path name = it->path().lexically_relative(m_tree);
    tree.published.insert(name);
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind))
      tree.folders.push_back(name);
    else
      (IsDocument(name) ? tree.documents : tree.files).push_back(name);
  }
  ThrowOnError(error, "read the staging folder", m_tree, m_outputFolder);
  for (const auto& [file, found] : m_inPlace)
    if (tree.published.count(file) == 0) tree.inPlace[file] = CInsidePublish::FoundFile{found.stamp, found.folder};
  return tree;
}

bool CRepositoryPublisher::IsDocument(const fs::path& name) const {
  return m_documents.count(name.string()) != 0 && m_plainFiles.count(name.string()) == 0;
}

void CRepositoryPublisher::JudgeOutputForTree(const CPublishWalk& walk) const {
  // Two names for one folder, or the run's own files in what it walks,
  // refuse the publish with the output as it was.
  if (const std::string why = walk.Refusal(m_workFolder); !why.empty())
    throw std::runtime_error(OutputRefusal(m_outputFolder, why));
  // The log was judged at the start only at the repository's own top names;
  // a name this tree has may lead to it too.
  const std::optional<CPublishWalk::Holder> holder = m_logFile.empty() ? std::nullopt : walk.HolderOf(m_logFile);
  if (!holder) return;
  const std::string where = holder->link.empty() ? "it"
                                                 : "'" + ShownText(holder->target.string()) +
                                                       "', where its folder link '" +
                                                       ShownText(holder->link.string()) + "' leads";
  throw std::runtime_error(OutputRefusal(m_outputFolder, "the log file '" + ShownText(m_logFile) + "' lies in " +
                                                             where +
                                                             ", and a publish keeps nothing there but the repository"));
}

void CRepositoryPublisher::KeepInPlaceOnlyAsCompared(const CPublishWalk& walk, TreeToPlace& tree) {
  // A file left in place is part of the tree only where the publish reaches
  // it as it did when the file was found, and only while it is the file that
  // was compared, in the folder it was found in (the output may have been
  // relinked to another copy, or a disk in it unmounted, since): otherwise
  // it is staged after all, from the run's own copy.
  const fs::path output = ResolvedPath(m_outputFolder);
  std::error_code error;
  for (auto it = tree.inPlace.begin(); it != tree.inPlace.end();) {
    const fs::path& name = it->first;
    bool reached = true;
    fs::path at;
    for (const fs::path& part : name.parent_path()) {
      at /= part;
      if (!walk.IsFolderOnTheWay(at)) {
        reached = false;
        break;
      }
    }
    const InPlaceFile& found = m_inPlace.at(name.string());
    const fs::path path = output / name;
    OsPathStamp now;
    const bool asCompared = reached && OsGetPathStamp(path.c_str(), false, &now) == 0 &&
                            StampsShowSameFile(now, found.stamp) && found.folder &&
                            IsComparedFolder(name.parent_path(), path.parent_path(), *found.folder);
    if (asCompared) {
      ++it;
      continue;
    }
    if (reached && m_logger)
      m_logger->info("The output's file '{}' is no longer the one this run compared: it is published from the run's copy",
                     ShownText(path.string()));
    const fs::path staged = fs::path(m_tree) / name;
    fs::create_directories(staged.parent_path(), error);
    ThrowOnError(error, "create the directory", staged.parent_path(), m_outputFolder);
    if (const int code = CopyFileAside(found.source, staged.string(), kPublishedFileMode); code != 0)
      Fail("stage the file", staged, code, m_outputFolder);
    for (fs::path folder = name.parent_path(); !folder.empty(); folder = folder.parent_path())
      if (tree.published.insert(folder).second) tree.folders.push_back(folder);
    tree.published.insert(name);
    (IsDocument(name) ? tree.documents : tree.files).push_back(name);
    it = tree.inPlace.erase(it);
  }
  for (const auto& [name, found] : tree.inPlace)
    for (fs::path at = name; !at.empty(); at = at.parent_path()) tree.published.insert(at);
  // The publish holds the folders it judged from here on.
  m_comparedFolders.clear();
}

void CRepositoryPublisher::OrderForPlacing(TreeToPlace& tree) const {
  std::sort(tree.files.begin(), tree.files.end());
  // A document is fetched before the files it names, so the later one goes first.
  std::sort(tree.documents.begin(), tree.documents.end(), [this](const fs::path& a, const fs::path& b) {
    return m_documents.at(a.string()) > m_documents.at(b.string());
  });
}

void CRepositoryPublisher::Abandon() noexcept {
  if (m_staging.empty()) return;
  // Never at once with the signal side's removal of the same folder.
  const std::unique_lock<std::mutex> lock = StagingWriteLock();
  AbandonLocked();
}

void CRepositoryPublisher::AbandonLocked() noexcept {
  if (m_staging.empty()) return;
  std::error_code error;
  // A folder that is no longer this run's is not this run's to remove; one
  // whose publish could not be put back stays whole, for the next run. What
  // the publish kept beside its places went with what the tree lacks (and
  // one that could not go was named there), or was put back.
  if (OwnsStaging() && !m_keepKept) RemoveStagingFolder(m_staging, error);
  m_stagingLock.reset();
  if (m_keepKept && m_logger && HoldsKeptEntries(m_staging)) {
    try {
      m_logger->error("What the output held before is kept in '{}' until the next run that publishes puts it back, "
                      "before its first request",
                      ShownText((fs::path(m_staging) / kKeptName).string()));
    } catch (...) {
    }
  }
  if (error && m_logger) {
    try {
      m_logger->error("Unable to remove the staging folder '{}' Error:{}", ShownText(m_staging), error.message());
    } catch (...) {
    }
  }
  LiveStagingFolders().erase(m_staging);
  m_staging.clear();
  m_tree.clear();
}

}  // namespace Skerry
