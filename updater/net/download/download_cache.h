// CDownloadCache: partial downloads kept between attempts, indexed by cache key in "index.ini" of the cache folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/platform/settings/ini_file.h"

// The index has one section per cache key with "file" (the partial file's
// path, "kalv%08X.kup" in the cache folder) and "date" (seconds since 1970
// when it was stored). Every change saves the whole index at once. Only files
// inside the cache folder are ever read or deleted through the index: an entry
// that names anything else counts as no entry. Used by one thread at a time.
class CDownloadCache {
 public:
  // Seconds since 1970; OsTime unless a test sets another.
  using Clock = std::function<int64_t()>;
  // Entries whose date is this far or farther from now are dropped by Expire.
  static constexpr int64_t kExpireSeconds = 14 * 86400 + 1;

  CDownloadCache();
  CDownloadCache(const CDownloadCache&) = delete;
  CDownloadCache& operator=(const CDownloadCache&) = delete;

  // Remembers the folder (cut to 4095 characters) and loads "<folder>/index.ini";
  // a missing index starts empty. Returns whether a file was loaded.
  bool Open(const char* folder);

  // Moves the partial file into the cache under `key`, replacing the key's
  // previous entry (whose file is deleted first, so a failed store leaves no
  // entry). `size` (may be null) receives the partial file's size. Returns 0;
  // 4113 when the partial file cannot be opened, 4116 when it is empty, 4098
  // when no cache name can be made, the move's code (4126, 4122, 4128), 12545
  // when the index cannot take the entry, 4118 when the index cannot be saved.
  [[nodiscard]] int32_t Store(const char* key, const char* partialPath, int64_t* size);

  // 0 with the key's partial file in `out` (size bytes), or 4115 (out empty)
  // when the key has no entry, its file is empty, or it lies outside the folder.
  [[nodiscard]] int32_t Lookup(const char* key, char* out, size_t size) const;

  // Deletes the key's partial file (when it lies inside the folder), removes
  // the section and saves the index. Returns 0.
  int32_t Remove(const char* key);

  // Removes every entry whose date lies kExpireSeconds or more away from now
  // (in either direction). Returns 0.
  int32_t Expire();

  void SetClock(Clock clock);
  const char* Folder() const { return folder_; }
  const char* IndexPath() const { return indexPath_; }

 private:
  // The entry's "file" value when it is a file inside the folder, else null.
  const char* CachedFile(const CIniSection* section) const;
  bool SaveIndex() const;

  char folder_[4096] = {};
  char indexPath_[4096] = {};
  CIniFile index_;
  Clock clock_;
};
