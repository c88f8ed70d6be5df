// The download cache of the offline repository run and its two JSON files, and the run's package-list file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "skerry/repository/publish/place/repository_top_names.h"

namespace spdlog {
class logger;
}

namespace Skerry {

// What the run remembers of one downloaded URL.
struct DownloadCacheEntry {
  std::string etag;       // the "ETag" of the last download of the URL
  std::string localFile;  // absolute path of the copy in the intermediate folder
  bool operator==(const DownloadCacheEntry&) const = default;
};

// Full URL -> entry, in byte-wise order of the URL.
using DownloadCache = std::map<std::string, DownloadCacheEntry>;

inline constexpr char kDownloadCacheFileName[] = "CachingMetada.data";
inline constexpr char kDownloadCacheBackupFileName[] = "CachingMetadaBackup.data";

// The cache file and its backup in the intermediate folder. Both hold the same
// text: {"cachedItems": [{"etag", "localFile", "url"}, ...]} as JsonCpp's
// StyledWriter writes it, or "null" and a line feed for an empty cache.
class CDownloadCacheFiles {
 public:
  // logger may be empty (then nothing is logged).
  CDownloadCacheFiles(const std::string& intermediateFolder, std::shared_ptr<spdlog::logger> logger);

  const std::string& CacheFilePath() const { return m_cacheFile; }
  const std::string& BackupFilePath() const { return m_backupFile; }

  // The cache the files describe. A missing cache file gives an empty cache.
  // When the cache file does not parse, the backup is used (with a warning)
  // if it parses; otherwise throws std::runtime_error "Unable to parse Json
  // file.". A cache file that exists but cannot be read throws "Reading
  // file: <path> failed.". Entries whose local file is gone are dropped with
  // a warning; relative local files are made absolute against the working
  // directory. A later entry of the same URL replaces an earlier one.
  DownloadCache Load() const;

  // Writes the backup file, then the cache file, each beside its target and
  // renamed over it once complete, creating the folder when needed. Throws
  // FileWriteError (disk_full.h) on failure; a file that could not be
  // written is left as it was.
  void Save(const DownloadCache& cache) const;

  // The text Save writes for a cache.
  static std::string Serialize(const DownloadCache& cache);

 private:
  std::string m_cacheFile;
  std::string m_backupFile;
  std::shared_ptr<spdlog::logger> m_logger;
};

// Writes "PackageList.data" in the output folder: every path followed by a
// line feed, sorted byte-wise; written beside the target and renamed over it.
// An empty set writes nothing. Throws FileWriteError (disk_full.h) "Failed
// to open <path> for writing" when the file cannot be opened, "Unable to
// write file <path> ..." when it cannot be written.
void WritePackageList(const std::string& outputFolder, const std::unordered_set<std::string>& paths);

}  // namespace Skerry
