// Putting back what a publish changed in the output: the undo of a failed publish, and of one a killed run left.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "skerry/repository/publish/files/output_folders.h"
#include "skerry/repository/publish/files/publish_cues.h"
#include "skerry/repository/publish/record/publish_record.h"

namespace spdlog {
class logger;
}

namespace Skerry {

// A publish failed, or a killed run's publish was to be put back, and the
// put-back could not put everything back for a cause that may pass (an
// immutable file, a read-only disk, an error of the disk): each entry that
// stays changed is logged with where what it held before is kept, and stays
// there, with the record of the publish, until a run puts it back before
// its first request. what() says what failed and what to do.
class OutputNotRestoredError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a put-back could not do.
struct PutBackOutcome {
  // A line for each entry that stays changed, naming it and where what it
  // held before is kept (or that it is gone), or naming a file that stays at
  // a name the publish was adding, each logged too.
  std::vector<std::string> lines;
  // Some entry failed for a cause that may pass: trying again later may put
  // it back. Without it every entry named stays as it is for good (its
  // folder gone or turned to another copy, another file in its place, its
  // kept copy gone): what it held before stays where the line says, and the
  // output is made whole by the next publish.
  bool mayPass = false;
};

// Takes back the recorded `steps` of a publish, newest first, each in the
// folder it was made in: reached through `folders` (the output's folders as
// the publish judged them, or, in a later run, as the record's folder links
// lead now; a name that leads elsewhere now is not gone into). Each step is
// judged by what is there now, so that a put-back stopped half-way can
// simply be done again: a file is the one the publish found or placed only
// as its mark says (a copy onto another disk by the staged file's size and
// time it was given, and its bytes against the staged copy; a file whose
// mode it set also by the mark it noted it took then), never by a device
// number. A record of the build before the last names a file by its inode
// alone (see PublishStep::format): such a file is taken for it only where
// its birth time says it was there before the record was written; one the
// disk cannot date is named and stays as it is. A kept entry goes back only
// where the publish left its place (nothing there, or the file it placed);
// a file someone else put there stays, and so does one at a name it was
// adding, named ("'<path>' stays: it is not the file the interrupted
// publish placed"). A copy the publish was writing under a name its record
// gives is removed, or named where it cannot be. `staging` is that
// publish's staging folder (its record, kept/ and tree/). Every folder it
// changed is synced before it returns. Never throws.
PutBackOutcome PutBackSteps(COutputFolders& folders, const std::filesystem::path& staging,
                            const std::vector<PublishStep>& steps, const RenameCue& rename, const SyncCue& sync,
                            const std::shared_ptr<spdlog::logger>& logger) noexcept;

// The disks a record names (PublishRecord::disks) that are not mounted now:
// a line for each, naming the folder where it is to be mounted, each logged
// too. A folder of the output is reached through `folders`; one that is not
// there, or no mount root, has no disk mounted. A put-back of that record
// waits until every one is mounted: below an empty mount point lies another
// folder than the one the publish changed, and a step judged there would
// take the disk's files for gone.
std::vector<std::string> DisksNotMounted(COutputFolders& folders, const std::vector<std::filesystem::path>& disks,
                                         const std::shared_ptr<spdlog::logger>& logger);

// Where the record of `staging` says an entry's bytes were kept and are
// still there, a line for each, naming the entry and the place: what a
// put-back left there. Beside-kept places are looked for through `folders`.
std::vector<std::string> KeptEntriesLeft(COutputFolders& folders, const std::filesystem::path& staging,
                                         const std::vector<PublishStep>& steps);

}  // namespace Skerry
