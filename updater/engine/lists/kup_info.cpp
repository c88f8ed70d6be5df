// Kup package files: their embedded description and payload, the package signature, and reading a folder of packages into a module list.
#include "updater/engine/lists/kup_info.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/pgp/pgp_certifier.h"
#include "common/platform/text/crc32.h"
#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/pgp_signature.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

constexpr char kInfoHeader[] = "[update_info]";  // 13 characters
constexpr size_t kInfoHeaderSize = sizeof kInfoHeader - 1;
// The marker as a NUL-terminated text: its 16 characters, then the NUL byte.
constexpr char kMarkerText[] = "[update_data]\r\n\x1A";
constexpr size_t kMarkerTextSize = sizeof kMarkerText - 1;  // 16
constexpr size_t kMarkerSize = kMarkerTextSize + 1;        // 17
constexpr size_t kDescriptionWindow = 65536;
constexpr size_t kNameSize = 4096;
constexpr char kInfoSection[] = "update_info";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `count` bytes at `bytes` equal `text` ignoring ASCII case.
bool BytesEqualNoCase(const uint8_t* bytes, const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (Lower(static_cast<char>(bytes[i])) != Lower(text[i])) return false;
  }
  return true;
}

// The info text and the payload inside a window of the file.
struct KupLayout {
  uint64_t info = 0;    // offset of "[update_info]"
  uint64_t marker = 0;  // offset of the data marker
};

// A window of an open Kup (the signed content, or the bytes read) that is
// read in large blocks through one buffer, so no part of the check holds more
// of the file than one block whatever the package's size. Offsets count from
// the window's start.
class KupWindow {
 public:
  KupWindow(FileInputStream* stream, uint64_t start, uint64_t size) : stream_(stream), start_(start), size_(size) {}

  uint64_t Size() const { return size_; }
  // False when the block buffer cannot be had.
  bool Allocate() {
    block_.reset(new (std::nothrow) uint8_t[kOsFileBlockSize + kSpanRoom]);
    return block_ != nullptr;
  }

  // Hands [from, from + count) to `consume` in blocks; 0, kKupErrRead when the
  // file could not be read, or the code `consume` returned to stop.
  int32_t ForEachBlock(uint64_t from, uint64_t count, const std::function<int32_t(const uint8_t*, size_t)>& consume) {
    while (count > 0) {
      const size_t n = count < kOsFileBlockSize ? static_cast<size_t>(count) : kOsFileBlockSize;
      if (!ReadAt(from, n)) return kKupErrRead;
      const int32_t result = consume(block_.get(), n);
      if (result != 0) return result;
      from += n;
      count -= n;
    }
    return 0;
  }

  // The first position in [from, end) at which `match` holds for the `span`
  // bytes there (the caller keeps end + span - 1 inside the window): 0 with
  // *found set, 1 when there is none, or kKupErrRead.
  template <typename Match>
  int32_t FindFirst(uint64_t from, uint64_t end, size_t span, Match match, uint64_t* found) {
    for (uint64_t pos = from; pos < end;) {
      const size_t n = end - pos < kOsFileBlockSize ? static_cast<size_t>(end - pos) : kOsFileBlockSize;
      if (!ReadAt(pos, n + span - 1)) return kKupErrRead;
      for (size_t i = 0; i < n; ++i) {
        if (match(block_.get() + i)) {
          *found = pos + i;
          return 0;
        }
      }
      pos += n;
    }
    return 1;
  }

 private:
  static constexpr size_t kSpanRoom = 32;

  bool ReadAt(uint64_t offset, size_t count) {
    uint64_t got = 0;
    return stream_->Seek(static_cast<int64_t>(start_ + offset), 0) == kStreamOk &&
           stream_->Read(block_.get(), count, &got) == kStreamOk && got == count;
  }

  FileInputStream* stream_;
  uint64_t start_;
  uint64_t size_;
  std::unique_ptr<uint8_t[]> block_;
};

// Looks for the info text and the marker behind it in the window: 0 with the
// layout, kKupErrContent when the window does not hold them (a window too
// short to hold them finds nothing; the scan bounds never wrap), or kKupErrRead.
int32_t FindLayout(KupWindow* window, KupLayout* layout) {
  const uint64_t size = window->Size();
  if (size <= 14) return kKupErrContent;
  uint64_t info = 0;
  int32_t r = window->FindFirst(0, size - 14, kInfoHeaderSize, [](const uint8_t* at) {
    return at[0] == '[' && BytesEqualNoCase(at, kInfoHeader, kInfoHeaderSize);
  }, &info);
  if (r != 0) return r == 1 ? kKupErrContent : r;
  if (size <= 18 || info >= size - 18) return kKupErrContent;
  uint64_t marker = 0;
  r = window->FindFirst(info, size - 18, kMarkerSize, [](const uint8_t* at) {
    return at[0] == '[' && BytesEqualNoCase(at, kMarkerText, kMarkerTextSize) && at[kMarkerTextSize] == 0;
  }, &marker);
  if (r != 0) return r == 1 ? kKupErrContent : r;
  layout->info = info;
  layout->marker = marker;
  return 0;
}

// The temporary info file: dropped from the INI cache on every path, and
// deleted unless its name was handed out after a success.
class TempInfoFile {
 public:
  TempInfoFile(char* out, size_t outSize) : out_(out), outSize_(outSize) {
    if (out_ != nullptr && outSize_ > 0) out_[0] = '\0';
  }
  ~TempInfoFile() {
    if (!created_) return;
    IniCacheDrop(name_);
    if (!keep_) {
      (void)OsFileDelete(name_);
      if (out_ != nullptr && outSize_ > 0) out_[0] = '\0';
    }
  }
  TempInfoFile(const TempInfoFile&) = delete;
  TempInfoFile& operator=(const TempInfoFile&) = delete;

  // Makes the file; the name fits the caller's buffer when one is given, so
  // a handed-out name is never cut.
  bool Create() {
    size_t room = kNameSize;
    if (out_ != nullptr && outSize_ < room) room = outSize_;
    if (room == 0 || OsCreateTempFile("QSFX", name_, room, nullptr) != 0) return false;
    created_ = true;
    if (out_ != nullptr) StrCopy(out_, outSize_, name_);
    return true;
  }
  const char* Name() const { return name_; }
  // Called once the read succeeded: a handed-out file stays for the caller.
  void Succeeded() { keep_ = out_ != nullptr; }

 private:
  char* out_;
  size_t outSize_;
  char name_[kNameSize] = {};
  bool created_ = false;
  bool keep_ = false;
};

// Writes `count` bytes of the window from `from` to a new or emptied file at
// `path`: 0, 0x1016, kKupErrRead, or 0x1017 / 0x1020 after a short write (the
// file is then deleted in every failing case).
int32_t WriteRange(const char* path, KupWindow* window, uint64_t from, uint64_t count) {
  OsFile* file = OsFileOpen(path, kOsFileWrite, kOsFileCreateAlways);
  if (file == nullptr) return kKupErrCreate;
  int32_t result = window->ForEachBlock(from, count, [file](const uint8_t* bytes, size_t size) {
    return OsFileWrite(file, bytes, size) == static_cast<int64_t>(size) ? 0 : AdjustFileError(kKupErrWrite);
  });
  if (result == 0 && OsFileFlush(file) != 0) result = AdjustFileError(kKupErrWrite);
  if (OsFileClose(file) != 0 && result == 0) result = AdjustFileError(kKupErrWrite);
  if (result != 0) (void)OsFileDelete(path);
  return result;
}

struct FileCloser {
  void operator()(OsFile* file) const { (void)OsFileClose(file); }
};

}  // namespace

int32_t VerifyKupSignature(IInputStream* stream, uint64_t* contentOffset, uint64_t* contentLength) {
  if (contentOffset != nullptr) *contentOffset = 0;
  if (contentLength != nullptr) *contentLength = 0;
  BinaryInputStream probe;
  if (stream == nullptr || probe.Attach(stream) != kStreamOk) return kPgpNoVerdict;
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!VerifyPgpSignatureStream(stream, &offset, &length, kPgpUpdateSignerName)) return kPgpNoTrustedSigner;
  if (contentOffset != nullptr) *contentOffset = offset;
  if (contentLength != nullptr) *contentLength = length;
  return 0;
}

int32_t ReadKupUpdateInfo(const char* kupPath, const char* dataTarget, char* infoPath, size_t infoPathSize,
                          bool skipSignature) {
  TempInfoFile info(infoPath, infoPathSize);
  const bool descriptionOnly = dataTarget == nullptr;
  const bool checkSignature = !descriptionOnly && !skipSignature;
  if (kupPath == nullptr) return kKupErrOpen;

  std::unique_ptr<OsFile, FileCloser> file(OsFileOpen(kupPath, kOsFileRead, kOsFileOpenExisting));
  if (file == nullptr) return kKupErrOpen;
  FileInputStream stream;
  if (stream.Attach(file.get()) != kStreamOk) return descriptionOnly ? kKupErrRead : kKupErrSize;
  const uint64_t n = stream.Size();

  // The window that may describe the package: the signed content when the
  // signature is checked, else the bytes read (only the head in the
  // description mode). The check reads the file as a stream, so peak memory
  // does not grow with the package.
  uint64_t windowStart = 0;
  uint64_t windowSize = descriptionOnly && n > kDescriptionWindow ? kDescriptionWindow : n;
  if (checkSignature) {
    if (n == 0) return kKupErrSignature;
    uint64_t offset = 0;
    uint64_t length = 0;
    if (VerifyKupSignature(&stream, &offset, &length) != 0) return kKupErrSignature;
    if (offset > n || length > n - offset) return kKupErrSignature;
    windowStart = offset;
    windowSize = length;
  }
  KupWindow window(&stream, windowStart, windowSize);
  if (!window.Allocate()) return kKupErrNoMemory;

  KupLayout layout;
  int32_t result = FindLayout(&window, &layout);
  if (result != 0) return result;

  if (!info.Create()) return kKupErrTempName;
  result = WriteRange(info.Name(), &window, layout.info, layout.marker - layout.info);
  if (result != 0) return result;

  if (!descriptionOnly) {
    const uint32_t fileSize =
        static_cast<uint32_t>(IniProfileGetInt(kInfoSection, "filesize", 0, info.Name()));
    const uint32_t expectedCrc = static_cast<uint32_t>(IniProfileGetInt(kInfoSection, "crc", -1, info.Name()));
    const uint64_t dataStart = layout.marker + kMarkerSize;
    if (windowSize - dataStart < fileSize) return kKupErrContent;
    uint32_t crc = 0;
    result = window.ForEachBlock(dataStart, fileSize, [&crc](const uint8_t* bytes, size_t size) {
      crc = Crc32Update(bytes, size, crc);
      return 0;
    });
    if (result != 0) return result;
    if (crc != expectedCrc) return kKupErrContent;
    // A second pass writes the payload only once it is known good, so a bad
    // package never touches the target.
    if (dataTarget != kKupCheckOnly) {
      result = WriteRange(dataTarget, &window, dataStart, fileSize);
      if (result != 0) return result;
    }
  }
  info.Succeeded();
  return 0;
}

namespace {

// Stores `record` at `index`: over the entry there, or growing the list.
void StoreAt(CListBase* list, int64_t index, const _COMPONENT_INFO& record) {
  if (index >= list->GetCount()) list->SetSize(index + 1);
  (*list)[index] = record;
}

// Whether the temporary info file loads as an INI file. A reader refusal of a
// file that did not load says nothing about the Kup.
bool InfoFileLoads(const char* path) {
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  return file != nullptr && file->IsLoaded();
}

struct FindCloser {
  void operator()(OsFind* find) const { (void)OsFindClose(find); }
};

// Results of ReadKupUpdateInfo that condemn the Kup itself.
bool IsContentFailure(int32_t result) { return result == kKupErrContent || result == kKupErrSignature; }

}  // namespace

namespace {

// The check of one Kup of a folder scan, made ahead of the scan's own walk.
struct KupCheck {
  std::string path;
  OsFileInfo entry{};
  bool done = false;
  int32_t result = 0;
  std::exception_ptr failure;  // what the check threw, rethrown at its turn
  std::string infoPath;        // the handed-out info file after a success
};

// How far the checks may run ahead of the walk; the temporary info files of
// at most this many Kups exist at a time.
constexpr size_t kChecksAhead = 16;

// Threads besides the caller's that check Kups: reading a mirror of
// unchanged Kups again is bound by copying and summing the bytes, which
// several cores do side by side.
size_t CheckHelpers(size_t count) {
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t wanted = cores > 1 ? std::min<size_t>(cores - 1, 3) : 0;
  return count > 1 ? std::min(wanted, count - 1) : 0;
}

// Runs the full checks of a folder's Kups ahead of the walk that stores
// them in order. Helper threads take the next Kup as long as it lies within
// kChecksAhead of the walk; the walk checks a Kup itself when no helper took
// it yet (without helpers it checks them all). The CRC-only check is
// independent per file; the signature check stays on the calling thread.
class KupChecks {
 public:
  KupChecks(std::vector<KupCheck>* checks, bool skipSignature) : checks_(checks), skipSignature_(skipSignature) {
    const size_t wanted = skipSignature ? CheckHelpers(checks->size()) : 0;
    helpers_.reserve(wanted);
    try {
      for (size_t i = 0; i < wanted; ++i) helpers_.emplace_back([this] { Help(); });
    } catch (const std::system_error&) {
      // Fewer helpers: the walk does more itself.
    }
  }
  // Stops the helpers (a Kup being checked is finished) and removes the
  // info files of checks the walk did not reach, so none outlives the scan.
  ~KupChecks() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    for (size_t i = walked_; i < checks_->size(); ++i) DropInfoFile((*checks_)[i].infoPath);
  }
  KupChecks(const KupChecks&) = delete;
  KupChecks& operator=(const KupChecks&) = delete;

  // The finished check of Kup `index`, the walk's next one.
  KupCheck& Await(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_ == index) {
      ++next_;
      lock.unlock();
      Run(index);
      lock.lock();
    }
    changed_.wait(lock, [&] { return (*checks_)[index].done; });
    return (*checks_)[index];
  }
  // The walk is done with Kup `index` (its info file is its own to drop).
  void Walked(size_t index) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      walked_ = index + 1;
    }
    changed_.notify_all();
  }

  static void DropInfoFile(const std::string& infoPath) {
    if (infoPath.empty()) return;
    IniCacheDrop(infoPath.c_str());
    (void)OsFileDelete(infoPath.c_str());
  }

 private:
  void Help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || next_ >= checks_->size() || next_ < walked_ + kChecksAhead; });
      if (stop_ || next_ >= checks_->size()) return;
      const size_t index = next_++;
      lock.unlock();
      Run(index);
      lock.lock();
    }
  }

  // Checks Kup `index` (outside the lock) and publishes the outcome.
  void Run(size_t index) {
    KupCheck& check = (*checks_)[index];
    int32_t result = 0;
    std::exception_ptr failure;
    std::string infoPath;
    try {
      char info[kNameSize] = {};
      result = ReadKupUpdateInfo(check.path.c_str(), kKupCheckOnly, info, sizeof info, skipSignature_);
      infoPath = info;
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      check.result = result;
      check.failure = failure;
      check.infoPath = std::move(infoPath);
      check.done = true;
    }
    changed_.notify_all();
  }

  std::vector<KupCheck>* checks_;
  const bool skipSignature_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;    // the next Kup nobody took yet
  size_t walked_ = 0;  // Kups the walk is done with
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace

int64_t AddKupFilesFromFolder(const char* folder, CListBase* list, int64_t start, uint32_t flags,
                              bool enginesOnly, bool skipEqual, const char* pattern, bool skipSignature) {
  if (folder == nullptr || list == nullptr || pattern == nullptr) return 0;
  std::string base = folder;
  if (base.empty() || base.back() != '/') base += '/';
  const std::string search = base + pattern;
  std::unique_ptr<OsFind, FindCloser> find(OsFindFirst(search.c_str()));
  if (find == nullptr) return 0;

  // The files in the order the search gives them; the records are stored in
  // that order whichever check finishes first.
  std::vector<KupCheck> checks;
  {
    const char* name = nullptr;
    OsFileInfo entry{};
    while (OsFindNext(find.get(), &name, &entry) == 0) {
      if (entry.attributes == 0xFFFFFFFFu || (entry.attributes & kOsFileAttrDirectory) != 0) continue;
      KupCheck& check = checks.emplace_back();
      check.path = base + name;
      check.entry = entry;
    }
  }
  find.reset();

  int64_t index = start < 0 ? 0 : start;
  int64_t stored = 0;
  auto record = std::make_unique<_COMPONENT_INFO>();
  KupChecks running(&checks, skipSignature);
  for (size_t i = 0; i < checks.size(); ++i) {
    KupCheck& check = running.Await(i);
    // From here the info file of this Kup is the walk's to drop.
    running.Walked(i);
    if (check.failure) std::rethrow_exception(check.failure);
    const std::string& path = check.path;
    const OsFileInfo& entry = check.entry;
    std::memset(record.get(), 0, sizeof *record);
    if (check.result != 0) {
      if (IsContentFailure(check.result)) (void)OsFileDelete(path.c_str());
      continue;
    }
    bool loaded = false;
    bool read = false;
    {
      // The info file goes whatever the record reader does.
      struct DropInfo {
        const std::string& path;
        ~DropInfo() { KupChecks::DropInfoFile(path); }
      } drop{check.infoPath};
      loaded = InfoFileLoads(check.infoPath.c_str());
      read = loaded && ReadComponentInfo(check.infoPath.c_str(), kInfoSection, record.get(), 0);
    }
    if (!read) {
      if (loaded) (void)OsFileDelete(path.c_str());
      continue;
    }

    record->flags |= kInfoLocal;
    StrCopy(record->file, sizeof record->file, path.c_str());
    if (enginesOnly && record->category != kCategoryEngine) continue;
    if (record->size == -1) record->size = static_cast<int32_t>(static_cast<uint32_t>(entry.size));
    record->flags |= flags;
    if (skipEqual && list->FindEqual(record->category, record->channel, record->type, record->platform,
                                     record->level, record->base, record->build, record->language) >= 0) {
      continue;
    }
    StoreAt(list, index, *record);
    ++index;
    ++stored;
  }
  return stored;
}
