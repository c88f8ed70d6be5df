// CRepositoryPublisher: the output folder check, the staging folder of a run, and publishing it by exchange or entry by entry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace Skerry {

// The file a run writes into its staging folder, so that a later run can tell
// a folder that a killed run left from one that only has a similar name.
inline constexpr char kStagingMarkerName[] = ".skerry-staging";

// Builds a run's tree beside (or, where that cannot work, inside) the output
// folder and publishes it only when the run succeeded. The published tree is
// replaced, never lost: either the two folders are exchanged in one step, or
// every new entry is renamed into place before any old entry is deleted.
// Whatever way the run ends, its staging folder is removed; folders that a
// killed run left are removed by the next run for the same output.
class CRepositoryPublisher {
 public:
  // The two steps that tests replace to show the fallback and failures half-way:
  // both take (from, to) and answer 0, or -1 with errno set.
  struct Operations {
    std::function<int(const char*, const char*)> exchange;
    std::function<int(const char*, const char*)> rename;
  };

  // logger may be empty.
  CRepositoryPublisher(std::string outputFolder, std::shared_ptr<spdlog::logger> logger);
  ~CRepositoryPublisher();
  CRepositoryPublisher(const CRepositoryPublisher&) = delete;
  CRepositoryPublisher& operator=(const CRepositoryPublisher&) = delete;

  void SetOperations(Operations operations);

  // Throws std::runtime_error "Refused output directory '<path>': <reason>"
  // when the output folder is none, the root folder, the intermediate folder
  // or holds it, is not a folder, or is a non-empty folder that holds nothing
  // a repository run writes at its top (it would be emptied by the run).
  void CheckOutputFolder(const std::string& intermediateFolder) const;

  // Removes the marked staging folders an earlier run of this output left,
  // then makes this run's staging folder and returns the folder the new tree
  // is built in. Throws std::runtime_error naming the path and the step.
  std::string BeginStaging();

  // The folder the new tree is built in; empty before BeginStaging and after
  // Publish or Abandon.
  const std::string& TreeFolder() const { return m_tree; }

  // Puts the built tree in the output folder's place and removes the staging
  // folder. Throws std::runtime_error naming the path and the operation; each
  // published file is then the old one or the new one, whole.
  void Publish();

  // Removes the staging folder; the output stays as it was. Never throws.
  void Abandon() noexcept;

 private:
  void PublishEntryByEntry();

  std::string m_outputFolder;
  std::shared_ptr<spdlog::logger> m_logger;
  Operations m_operations;
  std::string m_staging;  // the marked folder
  std::string m_tree;     // m_staging + "/tree"
  bool m_inside = false;  // staged inside the output folder
};

// While a run is stopped by a signal, its staging folder must go before the
// process ends, without racing the run's own writes into it. Writers of the
// staging tree hold StagingWriteLock() for each short file operation; the
// signal side calls RemoveStagingFolders(), which takes that lock and keeps it.
std::unique_lock<std::mutex> StagingWriteLock();
// Removes every staging folder of this process that is not yet published or
// abandoned. Keeps the write lock taken, so no run writes afterwards: for a
// process that ends right after. True when the latest run of this process had
// already published its tree (a stop that came while publishing waited for it).
bool RemoveStagingFoldersForExit();

}  // namespace Skerry
