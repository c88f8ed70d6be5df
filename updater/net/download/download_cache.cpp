// CDownloadCache: partial downloads kept between attempts, indexed by cache key in "index.ini" of the cache folder.
#include "updater/net/download/download_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/text/strings.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

// Rename over the unique file, copy when renaming fails, make the folder,
// leave the source unflushed.
constexpr uint32_t kStoreMoveFlags = kMoveReplace | kMoveCopyFallback | kMoveCreateFolder |
                                     kMoveNoFlushSource;

// The "date" value: a decimal number of seconds (0 when it is not one).
int64_t DateOf(const CIniSection* section) {
  // A missing "date" reads as "0", so such an entry counts as stored at time zero. With the
  // default clock, Expire drops it on its next run.
  const char* text = section->GetValue("date", "0");
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  // No digits at all, or an out-of-range number, gives 0. Text after the digits is ignored, so
  // "12abc" reads as 12.
  if (end == text || errno == ERANGE) return 0;
  return value;
}

}  // namespace

CDownloadCache::CDownloadCache() : clock_([] { return OsTime(); }) {}

void CDownloadCache::SetClock(Clock clock) {
  // An empty function falls back to OsTime, so Store and Expire always have a clock to call.
  clock_ = clock ? std::move(clock) : Clock([] { return OsTime(); });
}

bool CDownloadCache::Open(const char* folder) {
  // The folder is kept even when the index fails to load, so CachedFile still checks paths against
  // it.
  StrCopy(folder_, sizeof folder_, folder);
  StrCopy(indexPath_, sizeof indexPath_, folder_);
  OsPathAddSlash(indexPath_, sizeof indexPath_);
  StrAppend(indexPath_, sizeof indexPath_, "index.ini");
  return index_.Load(indexPath_);
}

bool CDownloadCache::SaveIndex() const { return index_.Save(indexPath_); }

const char* CDownloadCache::CachedFile(const CIniSection* section) const {
  if (section == nullptr) return nullptr;
  const char* file = section->GetValue("file", "");
  // The index is a plain file: whatever else it names is neither read nor deleted.
  return PathIsInside(folder_, file) ? file : nullptr;
}

int32_t CDownloadCache::Store(const char* key, const char* partialPath, int64_t* size) {
  if (size != nullptr) *size = 0;
  if (key == nullptr || partialPath == nullptr) return kNetErrSourceMissing;
  // The previous section is removed and saved before the new file is checked. A previous file
  // outside the folder is not deleted; only its section goes.
  if (CIniSection* previous = index_.FindSection(key)) {
    if (const char* file = CachedFile(previous)) (void)OsFileDelete(file);
    index_.RemoveSection(key);
    (void)SaveIndex();
  }

  OsFile* partial = OsFileOpen(partialPath, kOsFileRead, kOsFileOpenExisting);
  if (partial == nullptr) return kNetErrSourceMissing;
  int64_t length = OsFileSize(partial);
  OsFileClose(partial);
  // A negative size from a failed query is reported as 0 and treated like an empty file.
  if (size != nullptr) *size = length > 0 ? length : 0;
  if (length <= 0) return kNetErrCacheEmpty;

  char pattern[4096];
  StrCopy(pattern, sizeof pattern, folder_);
  OsPathAddSlash(pattern, sizeof pattern);
  // CreateUniqueFile fills in the eight hex digits. The file it creates is the one the move then
  // replaces.
  StrAppend(pattern, sizeof pattern, "kalv%08X.kup");
  char cached[4096];
  if (!CreateUniqueFile(pattern, cached, sizeof cached)) return kNetErrCacheName;

  int32_t r = MoveFileWithOptions(partialPath, cached, kStoreMoveFlags);
  // On a failed move the unique file made above is deleted, and the move's own code is returned.
  if (r != kNetOk) {
    (void)OsFileDelete(cached);
    return r;
  }
  // Each failure after the move deletes the moved file and drops the new section, so no section is
  // left naming a deleted file.
  CIniSection* section = index_.GetOrAddSection(key);
  if (section == nullptr || !section->SetValue("file", cached)) {
    (void)OsFileDelete(cached);
    if (section != nullptr) index_.RemoveSection(key);
    return kNetErrNoMemory;
  }
  if (!section->SetInt64("date", clock_())) {
    (void)OsFileDelete(cached);
    index_.RemoveSection(key);
    return kNetErrNoMemory;
  }
  // When saving fails, the entry still stays in the in-memory index.
  return SaveIndex() ? kNetOk : kNetErrTargetCreate;
}

int32_t CDownloadCache::Lookup(const char* key, char* out, size_t size) const {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (key == nullptr) return kNetErrFileRead;
  const char* file = CachedFile(index_.FindSection(key));
  // A path that does not fit (length plus one above size) is refused rather than cut, and out
  // stays empty.
  if (file == nullptr || out == nullptr || std::strlen(file) >= size) return kNetErrFileRead;
  StrCopy(out, size, file);
  return kNetOk;
}

int32_t CDownloadCache::Remove(const char* key) {
  if (key == nullptr) return kNetOk;
  CIniSection* section = index_.FindSection(key);
  if (section == nullptr) return kNetOk;
  if (const char* file = CachedFile(section)) (void)OsFileDelete(file);
  index_.RemoveSection(key);
  (void)SaveIndex();
  return kNetOk;
}

int32_t CDownloadCache::Expire() {
  const int64_t now = clock_();
  // Walks from the last section down, so removing section i leaves the indices still to be visited
  // unchanged.
  for (uint32_t i = index_.SectionCount(); i-- > 0;) {
    const CIniSection* section = index_.SectionAt(i);
    // Nameless sections are skipped, so they never expire.
    if (section == nullptr || section->Name() == nullptr || section->Name()[0] == '\0') continue;
    const int64_t date = DateOf(section);
    int64_t age = 0;
    // A date so far off that the difference overflows is certainly old enough.
    const bool overflow = now >= date ? __builtin_sub_overflow(now, date, &age)
                                      : __builtin_sub_overflow(date, now, &age);
    // kExpireSeconds is 1209601. An entry stored exactly 1209600 seconds ago stays; one a second
    // older is removed.
    if (overflow || age >= kExpireSeconds) {
      // Remove finds the section by name: take a copy first, it is destroyed there.
      char name[4096];
      StrCopy(name, sizeof name, section->Name());
      Remove(name);
    }
  }
  return kNetOk;
}
