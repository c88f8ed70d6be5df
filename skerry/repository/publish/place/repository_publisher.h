// CRepositoryPublisher: the output folder check, the staging folder of a run, and publishing it inside the output folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/repository/publish/place/inside_publish.h"
#include "skerry/repository/publish/record/publish_record.h"
#include "skerry/repository/publish/place/publish_walk.h"

namespace spdlog {
class logger;
}

namespace Skerry {

// The file a run writes into its staging folder, so that a later run can tell
// a folder that a killed run left from one that only has a similar name. The
// run keeps it locked (CRunLock) while it lives, so a later run can also tell
// a killed run's folder from one that a run still builds.
inline constexpr char kStagingMarkerName[] = ".skerry-staging";

// How a staging folder's name goes on: inside the output folder its name
// begins so (".skerry-staging-<random>"), beside it the output's name comes
// first (".<name>.skerry-staging-<random>").
inline constexpr char kStagingInfix[] = ".skerry-staging-";

// The run's staging folder went, or is no longer the one it made: nothing of
// it can be published, and it is not made again.
class StagingLostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the output holds a file of the new tree already.
enum class InPlace {
  kNo,         // not at all, or not as it is
  kSameFile,   // the very file
  kSameBytes,  // another file of the same size and bytes
};

// A digest the run computed of a file (raw bytes): SHA-256, or SHA-1.
struct KnownDigest {
  bool sha256 = true;
  std::string digest;
};

class CRunLock;

// "Refused output directory '<output>': <reason>", the output shown with its
// control characters replaced, or "Refused output directory: <reason>" when
// none was given: the one form every refusal of an output folder takes.
std::string OutputRefusal(const std::string& output, const std::string& reason);

// The output (canonical, an existing folder) as a run judges it before its
// new tree is known: its top only, at the names a repository run writes
// there, and nothing below them (the new tree may lack any name there). The
// start check, the log file's check and the top of the way to each file
// found in place are judged so.
CPublishWalk OutputBeforeTheTree(const std::filesystem::path& output);

// Builds a run's tree in a staging folder and publishes it only when the
// run succeeded. The output folder is the administrator's: an existing one is
// never replaced, renamed or removed, so that its mounts (a container's
// volume, an NFS export), owner, mode, ACLs and attributes stay. The new tree
// is staged inside it and published into it file by file: the files that
// documents name first, then the documents, what the new tree lacks last; a
// file is replaced by a rename, so a reader sees the old file or the new one,
// whole. A new output is staged beside its place and renamed into it.
// Whatever way the run ends, its staging folder is removed; folders that a
// killed run left are removed by the next run for the same output. One run
// per output: the publisher holds the output's lock from LockOutput (or
// BeginStaging) until it goes.
class CRepositoryPublisher {
 public:
  // What tests hook to see the order of a publish and to stop or fail it
  // half-way. rename is called before each rename of a new file into the
  // output, of a new output into its place, and of a kept entry back, with
  // the names of both places: 0 lets it happen, -1 with errno set fails it.
  // syncFolder is called before each folder is synced, with its name: 0
  // lets it happen, an errno fails it. Neither makes the step itself, which
  // goes through the folder the publish judged. fileDigest computes the raw
  // SHA-256 (true) or SHA-1 digest of a file (without one, files are
  // compared byte for byte). Each may be empty.
  struct Operations {
    RenameCue rename;
    SyncCue syncFolder = {};
    std::function<std::string(const std::string& path, bool sha256)> fileDigest = {};
  };

  // logger may be empty.
  CRepositoryPublisher(std::string outputFolder, std::shared_ptr<spdlog::logger> logger);
  ~CRepositoryPublisher();
  CRepositoryPublisher(const CRepositoryPublisher&) = delete;
  CRepositoryPublisher& operator=(const CRepositoryPublisher&) = delete;

  void SetOperations(Operations operations);

  // The run's log file (empty: none). The publish is refused before the
  // output changes when the walk for its tree reaches the log (behind a
  // folder link it goes through, or in the output's own folders): the log
  // would go with what the tree lacks. A log behind a link at a name the
  // tree lacks stays allowed, since the publish removes only the link.
  void SetLogFile(std::string logFile) { m_logFile = std::move(logFile); }

  // Throws std::runtime_error "Refused output directory '<path>': <reason>"
  // when the output folder is none, the root folder, the intermediate folder
  // or holds it, a symbolic link to nothing or into a loop of links (or has
  // such a link on its path), is not a folder, or is a non-empty folder that
  // holds nothing a repository run writes at its top (it would be emptied by
  // the run); "lost+found" and a run's lock file at its top count as nothing.
  // An existing output that holds a repository then has its top judged as a
  // publish would walk it before its tree is known (OutputBeforeTheTree):
  // two folder links or mounts at its top names into one folder, or a folder
  // there that is, holds or lies in the intermediate folder, refuse it too;
  // nothing below the top is walked. One that holds none is never walked.
  // The publish judges it again for its tree, at every depth, before the
  // output changes, with the intermediate folder named here.
  void CheckOutputFolder(const std::string& intermediateFolder);

  // Takes the output's lock for as long as the publisher lives: inside an
  // existing output folder (".skerry-lock", closed to others), which is the
  // same file under every name of the folder (a link, a bind mount), or
  // beside a new one (".<name>.skerry-lock", whose missing parents are made
  // first). A run that began before the folder was made holds the lock beside
  // it, which is asked too. Only these files are locked: a lock that a user
  // or another tool takes on the folder itself (flock(1) in a cron line) is
  // no run. Throws std::runtime_error "The output directory '<path>' is in
  // use by another run" when another run holds it, changing nothing, or
  // naming the path and the cause.
  void LockOutput();

  // True when LockOutput makes no folder: the output, or the folder that is
  // to hold it, is there.
  bool OutputLockMakesNoFolder() const;

  // Takes the output's lock unless held, then deals with the marked staging
  // folders of earlier runs of this output that no run holds any more: with
  // `putBackFirst` (a run that is to publish) it puts back what every
  // interrupted publish among them changed in the output (their records say
  // what, and through which folder links; PutBackSteps), newest change
  // first, and removes them; one whose tree stands, or whose changes were
  // put back, is only removed; one without a record (its run changed
  // nothing) goes too. An entry that cannot go back for good (its folder
  // gone or turned to another copy, another file in its place, its kept
  // copy gone) is named, with where what it held before is kept; the folder
  // that keeps those bytes stays, named by every later run until the
  // administrator removes it, and the run goes on (its publish makes the
  // served tree whole). A record that may keep such bytes (one with a
  // replaced or moved-aside step) is judged only while every disk it names
  // is mounted: where one is not, the run stops as for an interrupted
  // publish on that disk, naming the disk and, for a disk that will not be
  // mounted there again, the staging folder to remove. One whose record
  // cannot be read, or an earlier build's, stays until this run has
  // published. Without `putBackFirst`
  // only those without a record go, and an interrupted publish is named.
  // Then makes this run's staging folder and returns the folder the new tree
  // is built in. Throws OutputNotRestoredError, after logging each entry,
  // when a put-back fails for a cause that may pass (nothing is removed
  // then, and the next run tries again), else std::runtime_error naming the
  // path and the step.
  std::string BeginStaging(bool putBackFirst = true);

  // For a dry run, which stands in for the output `outputFolder` (the one
  // the command line named) with folders of its own: says what the staging
  // folders of earlier runs in and beside that output show of it, changing
  // nothing there (no lock taken, nothing removed, put back or made). One
  // whose record shows a publish that was placing its tree says that the
  // output serves a mix of two trees ("The output directory '<out>' serves
  // a mix of two trees: ..."), one whose record cannot be read that what its
  // run changed is not known; each names its folder. Without a lock the run
  // that left it cannot be told from one that publishes right now, and the
  // words say so. Says nothing when the output cannot be read. Never throws.
  static void NameInterruptedPublishes(const std::string& outputFolder,
                                       const std::shared_ptr<spdlog::logger>& logger) noexcept;

  // True when this run's put-back of an interrupted publish left entries of
  // the output changed (each named): the output is not as it was before
  // that publish, until this run publishes.
  bool PutBackLeftChanges() const { return m_putBackLeftChanges; }

  // Throws StagingLostError when the staging folder is gone or no longer the
  // one this run made and holds: writers check before they write into it.
  void CheckOwnStaging() const;

  // The folder the new tree is built in; empty before BeginStaging and after
  // Publish or Abandon.
  const std::string& TreeFolder() const { return m_tree; }

  // A file of the tree (its path relative to the tree) that names others:
  // the metadata documents and the package list. Such files are published
  // after every other file, the one noted later first (a document is fetched
  // before the files it names), so that no document a client reads names a
  // file that is not yet there.
  void NoteDocument(const std::string& relativePath);
  // A file of the tree that names none (a changelog, a licence text): it goes
  // with the packages, also where a metadata processor fetched it too.
  void NotePlainFile(const std::string& relativePath);

  // Whether the existing output holds at `relativePath` (through its folders,
  // disks mounted at them and folder links a publish goes through) what the
  // file `source` holds: the very file, or a plain file of the same size and
  // bytes. Such a file is part of the new tree as it is, needs no staging,
  // and only gets the published mode when the tree goes in, while it stays
  // the file compared in the folder it was found in (the publish checks its
  // device, inode, size, modification time and folder again, and stages the
  // source after all where one changed); otherwise kNo,
  // and whatever was noted for the path before goes. `outputFile` receives
  // the output's path of it. Always kNo for a new output. With `known` (the
  // digest the run computed of `source`) the output's file is digested
  // instead of both being read again. The answer for a source and a name is
  // remembered for the run while neither file changes, so a package that
  // many records name is compared once.
  InPlace NoteInPlace(const std::string& source, const std::string& relativePath, std::string* outputFile,
                      const KnownDigest* known = nullptr);
  // The output's file that the last NoteInPlace for relativePath found in
  // place, as it was when compared; nothing when it found none (or could not
  // stamp it).
  std::optional<OsPathStamp> ComparedInPlace(const std::string& relativePath) const {
    const auto found = m_inPlace.find(std::filesystem::path(relativePath).lexically_normal().string());
    if (found == m_inPlace.end() || !found->second.stamp.regular) return std::nullopt;
    return found->second.stamp;
  }

  // Publishes the built tree into the output folder (or renames it into the
  // place of a new one) and removes the staging folder. All or nothing until
  // the tree stands: every change is recorded in the staging folder before
  // the first (what a run killed at any moment left is put back by the next
  // run that is to publish), every step is made through the folder the
  // publish judged, every file it replaced is kept until then, and a failure
  // before puts each back and removes what it added, then throws
  // std::runtime_error naming the path and the cause (the output as it was).
  // A record that cannot be written fails before anything changes. When
  // something cannot be put back, OutputNotRestoredError: the staging folder
  // then keeps its record and what it kept, for the next run to put back. A
  // file the output holds unchanged is left as it is. Once the last document
  // is in, every file of the tree is checked to be the one placed or found,
  // reached the same way: where not (a folder relinked or unmounted while it
  // went in), the publish is taken back and PublishEntriesError kNotServed
  // names each file. Then the record says durably that the tree stands, and
  // what the new tree lacks goes, but for a file system mounted at such a
  // name (the administrator's) and bytes an earlier put-back left beside
  // their places (named as kept, with the folders on their way; a tree that
  // would replace them is refused before the output changes); entries that
  // cannot go are named in PublishEntriesError kObsoleteEntries, thrown with
  // the new tree in place. The tree is checked to be served again before
  // and after those removals: where it is not (relinked or unmounted once
  // it stood), nothing more it lacks goes and PublishEntriesError
  // kStandsNotServed names each file, the tree standing. The last look comes
  // once the staging folder and the earlier runs' folders kept until a
  // publish are gone, when nothing more of the run changes the output: the
  // same error where it no longer serves the tree then.
  // Throws StagingLostError, the output unchanged, when the staging folder is
  // not this run's any more. Every folder it changed is synced before the
  // documents go in, after them, and after the removals.
  void Publish();

  // Removes the staging folder if it is still this run's; the output stays
  // as it was. Never throws.
  void Abandon() noexcept;

 private:
  // The new tree as it is to be placed: its names, by kind.
  struct TreeToPlace {
    std::set<std::filesystem::path> published;  // every name, folders included
    std::map<std::filesystem::path, CInsidePublish::FoundFile> inPlace;
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> documents;
  };
  // Places the new tree, or puts the output back as it was and throws; then
  // removes what the new tree lacks and returns a line for each entry that
  // could not go. `placed` keeps the publish for the run's last look.
  std::vector<std::string> PublishInside(std::unique_ptr<CInsidePublish>& placed);
  // Removes the staging folders of earlier runs kept until this run had
  // published, adding a line to `leftovers` for each that could not go.
  void RemoveEarlierKept(std::vector<std::string>& leftovers);
  TreeToPlace CollectTree() const;
  // Refuses the publish, the output unchanged, where its walk for the tree
  // finds two names for one folder, the run's own files, or the log.
  void JudgeOutputForTree(const CPublishWalk& walk) const;
  // Leaves in place only what is still as it was compared, reached the same
  // way; stages the rest from the run's own copy.
  void KeepInPlaceOnlyAsCompared(const CPublishWalk& walk, TreeToPlace& tree);
  // A file that names others, published after them.
  bool IsDocument(const std::filesystem::path& name) const;
  void OrderForPlacing(TreeToPlace& tree) const;
  void PublishNew(const std::filesystem::path& output);
  // The sync cue, then the folder synced: 0, or the errno.
  int Sync(const std::filesystem::path& folder) const;
  void AbandonLocked() noexcept;
  bool OwnsStaging() const;
  // The earlier runs' staging folders, as BeginStaging deals with them.
  struct EarlierRun {
    std::filesystem::path folder;
    PublishRecord record;
  };
  void DealWithEarlierRuns(const std::filesystem::path& output, bool putBackFirst);
  // The marked staging folders of earlier runs that no run holds any more.
  std::vector<EarlierRun> FindEarlierRuns(const std::filesystem::path& output) const;
  // Whether every disk the record of `earlier` names is mounted, reached
  // through `folders`; where not, each is named, with the way out where it
  // will not be mounted there again.
  bool DisksMounted(COutputFolders& folders, const EarlierRun& earlier) const;
  // Puts back each interrupted publish, newest change first; those put back
  // are moved to `done` (or kept, where bytes that could not go back stay).
  // With `disksAbsent` (an earlier record that keeps bytes names a disk not
  // mounted now) it stops as where a disk of its own is not mounted.
  void PutBackInterrupted(const std::filesystem::path& output, std::vector<EarlierRun>& interrupted,
                          std::vector<EarlierRun>& done, bool disksAbsent);
  // What putting back the interrupted publishes came to.
  struct PutBackTally {
    bool mayPass = false;     // some entry failed for a cause that may pass
    bool notMounted = false;  // a disk some record names is not mounted
    std::vector<bool> left;   // by record: entries stay changed
  };
  // Takes back the changes of each interrupted publish whose disks are all
  // mounted, newest first.
  PutBackTally PutBackEach(const std::filesystem::path& output, const std::vector<EarlierRun>& interrupted);
  // Throws OutputNotRestoredError where the tally says the output cannot be
  // judged whole yet: nothing is removed then.
  void StopUnlessPutBack(const PutBackTally& tally) const;
  // Marks each record put back, durably, and moves it to `done`, but for
  // those whose put-back left bytes named.
  void MarkPutBack(const std::filesystem::path& output, std::vector<EarlierRun>& interrupted,
                   const std::vector<bool>& left, std::vector<EarlierRun>& done);
  void RemoveEarlierRuns(const std::filesystem::path& output, const std::vector<EarlierRun>& done);
  // Names what a folder kept whose put-back left bytes there; true when it
  // holds any.
  bool NameKeptBytes(const std::filesystem::path& output, const EarlierRun& earlier);

  // `stamps`: the source (links followed) and the target (itself) as just
  // stamped, where they were.
  InPlace Compare(const std::string& source, const std::string& target, const KnownDigest* known,
                  const std::pair<OsPathStamp, OsPathStamp>* stamps = nullptr) const;
  // The folder at `path` (the output's `name`) that a file found in place
  // was compared in, held where its number would not stay otherwise.
  std::optional<FolderId> ComparedFolder(const std::filesystem::path& name, const std::filesystem::path& path);
  // Whether the folder at `path` is the one `compared` named.
  bool IsComparedFolder(const std::filesystem::path& name, const std::filesystem::path& path,
                        const FolderId& compared);

  std::string m_outputFolder;
  std::string m_outputPath;  // canonical, from BeginStaging on
  std::string m_workFolder;  // as CheckOutputFolder was given it
  std::string m_logFile;     // as SetLogFile was given it
  std::shared_ptr<spdlog::logger> m_logger;
  Operations m_operations;
  std::string m_staging;  // the marked folder
  std::string m_tree;     // m_staging + "/tree"
  bool m_inside = false;  // staged inside the output folder
  // The output's lock, and the other place's lock file, when there was one
  // (a run that began before the output folder was made locks beside it).
  std::unique_ptr<CRunLock> m_outputLock;
  std::unique_ptr<CRunLock> m_otherOutputLock;
  // The documents of the tree, by relative path, each with the order in
  // which it was first noted.
  std::unordered_map<std::string, size_t> m_documents;
  std::set<std::string> m_plainFiles;
  // Files of the tree that the output holds already, by relative path: the
  // file of the run that holds the same, and the output's file and the
  // folder it was reached through as they were when compared. The publish
  // leaves in place only what is still so.
  struct InPlaceFile {
    std::string source;
    OsPathStamp stamp;
    std::optional<FolderId> folder;
  };
  std::map<std::string, InPlaceFile> m_inPlace;
  // The folders those files were compared in, by relative name, held until
  // the publish judged them where the file system gives a folder a new
  // number when it reads it in again (KeepsFolderNumbers), as many as a
  // share of the limit on open files allows.
  std::map<std::filesystem::path, std::unique_ptr<CHeldFolder>> m_comparedFolders;
  CFolderNumbers m_folderNumbers;
  // How the output's top was judged when the first file was looked for in
  // it; below the top each file's own way is judged as it is noted.
  std::optional<CPublishWalk> m_startWalk;
  bool m_startWalkRefused = false;  // two names for one folder at the top: nothing is in place
  // What each comparison of a source file and a name in the output found,
  // with both files as they were then.
  struct Comparison {
    OsPathStamp source;
    OsPathStamp target;
    InPlace answer = InPlace::kNo;
  };
  std::map<std::pair<std::string, std::string>, Comparison> m_comparisons;
  // The staging folders of earlier runs that stay until this run has
  // published its tree (their records cannot be read, or an earlier build
  // left them).
  std::vector<std::string> m_earlierKept;
  // The undo of this run's publish could not put everything back: its
  // staging folder stays whole, for the next run to put back.
  bool m_keepKept = false;
  // This run's put-back of an earlier publish left entries changed.
  bool m_putBackLeftChanges = false;
  // What staging folders that keep bytes a put-back left named beside their
  // places (relative names): never removed, moved aside or replaced by the
  // publish, nor the folders on their way.
  std::set<std::filesystem::path> m_strandedBeside;
  // The staging folder's marker, locked while the run lives.
  std::unique_ptr<CRunLock> m_stagingLock;
};

// While a run is stopped by a signal, its staging folder must go before the
// process ends, without racing the run's own writes into it. Writers of the
// staging tree hold StagingWriteLock() for each short file operation; the
// signal side calls RemoveStagingFolders(), which takes that lock and keeps it.
std::unique_lock<std::mutex> StagingWriteLock();
// What the latest run of this process had done with its output when it stopped.
enum class StagingExit {
  kNotPublished,  // nothing: the output is as it was
  kPublished,     // the new tree was published before the stop
  kNotPutBack,    // its publish failed and could not put everything back
  kNotWhole,      // not published, and an earlier publish could not all be put back
};

// Removes every staging folder of this process that is not yet published or
// abandoned. Keeps the write lock taken, so no run writes afterwards: for a
// process that ends right after. Says what the latest run of this process
// had done (a stop that came while publishing waited for it).
StagingExit RemoveStagingFoldersForExit();

}  // namespace Skerry
