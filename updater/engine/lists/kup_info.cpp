// Kup package files: their embedded description and payload, the package signature, and reading a folder of packages into a module list.
#include "updater/engine/lists/kup_info.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/crypto/input_stream.h"
#include "common/crypto/pgp_certifier.h"
#include "common/platform/crc32.h"
#include "common/platform/ini_file.h"
#include "common/platform/os_file.h"
#include "common/platform/os_process.h"
#include "common/platform/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/ini_lock.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/pgp_signature.h"
#include "updater/net/transport/file_helpers.h"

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
  size_t info = 0;    // offset of "[update_info]"
  size_t marker = 0;  // offset of the data marker
};

// Looks for the info text and the marker behind it in `size` bytes. A window
// too short to hold them finds nothing (the scan bounds never wrap).
bool FindLayout(const uint8_t* bytes, size_t size, KupLayout* layout) {
  size_t p = 0;
  for (;; ++p) {
    if (p + 14 >= size) return false;
    if (bytes[p] == '[' && BytesEqualNoCase(bytes + p, kInfoHeader, kInfoHeaderSize)) break;
  }
  for (size_t q = p; q + 18 < size; ++q) {
    if (bytes[q] == '[' && BytesEqualNoCase(bytes + q, kMarkerText, kMarkerTextSize) &&
        bytes[q + kMarkerTextSize] == 0) {
      layout->info = p;
      layout->marker = q;
      return true;
    }
  }
  return false;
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

// Writes `size` bytes to a new or emptied file at `path`: 0, 0x1016, or
// 0x1017 / 0x1020 after a short write (the file then deleted).
int32_t WriteWhole(const char* path, const uint8_t* bytes, size_t size) {
  OsFile* file = OsFileOpen(path, kOsFileWrite, kOsFileCreateAlways);
  if (file == nullptr) return kKupErrCreate;
  bool ok = size == 0 || OsFileWrite(file, bytes, size) == static_cast<int64_t>(size);
  ok = ok && OsFileFlush(file) == 0;
  int32_t result = ok ? 0 : AdjustFileError(kKupErrWrite);
  if (OsFileClose(file) != 0 && result == 0) result = AdjustFileError(kKupErrWrite);
  if (result != 0) (void)OsFileDelete(path);
  return result;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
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

  OsFile* file = OsFileOpen(kupPath, kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) return kKupErrOpen;
  size_t want = kDescriptionWindow;
  if (!descriptionOnly) {
    const int64_t size = OsFileSize(file);
    if (size < 0) {
      (void)OsFileClose(file);
      return kKupErrSize;
    }
    want = static_cast<size_t>(size);
  }
  // An empty file needs no buffer: it simply holds no description.
  std::unique_ptr<uint8_t, FreeDeleter> contents;
  if (want > 0) {
    contents.reset(static_cast<uint8_t*>(std::malloc(want)));
    if (contents == nullptr) {
      (void)OsFileClose(file);
      return kKupErrNoMemory;
    }
  }
  const int64_t got = want > 0 ? OsFileReadFull(file, contents.get(), want) : 0;
  (void)OsFileClose(file);
  if (got < 0) return kKupErrRead;
  const size_t n = static_cast<size_t>(got);

  // The window that may describe the package: the signed content when the
  // signature is checked, else the bytes read.
  const uint8_t* window = contents.get();
  size_t windowSize = n;
  if (checkSignature) {
    MemoryInputStream stream;
    if (n == 0 || stream.Open(contents.get(), n, false) != 0) return kKupErrSignature;
    uint64_t offset = 0;
    uint64_t length = 0;
    if (VerifyKupSignature(&stream, &offset, &length) != 0) return kKupErrSignature;
    if (offset > n || length > n - offset) return kKupErrSignature;
    window = contents.get() + offset;
    windowSize = static_cast<size_t>(length);
  }

  KupLayout layout;
  if (window == nullptr || !FindLayout(window, windowSize, &layout)) return kKupErrContent;

  if (!info.Create()) return kKupErrTempName;
  int32_t result = WriteWhole(info.Name(), window + layout.info, layout.marker - layout.info);
  if (result != 0) return result;

  if (!descriptionOnly) {
    const uint32_t fileSize =
        static_cast<uint32_t>(IniProfileGetInt(kInfoSection, "filesize", 0, info.Name()));
    const uint32_t expectedCrc = static_cast<uint32_t>(IniProfileGetInt(kInfoSection, "crc", -1, info.Name()));
    const size_t dataStart = layout.marker + kMarkerSize;
    if (windowSize - dataStart < fileSize) return kKupErrContent;
    const uint8_t* data = window + dataStart;
    if (Crc32Update(data, fileSize, 0) != expectedCrc) return kKupErrContent;
    if (dataTarget != kKupCheckOnly) {
      result = WriteWhole(dataTarget, data, fileSize);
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

int64_t AddKupFilesFromFolder(const char* folder, CListBase* list, int64_t start, uint32_t flags,
                              bool enginesOnly, bool skipEqual, const char* pattern, bool skipSignature) {
  if (folder == nullptr || list == nullptr || pattern == nullptr) return 0;
  std::string base = folder;
  if (base.empty() || base.back() != '/') base += '/';
  const std::string search = base + pattern;
  std::unique_ptr<OsFind, FindCloser> find(OsFindFirst(search.c_str()));
  if (find == nullptr) return 0;

  int64_t index = start < 0 ? 0 : start;
  int64_t stored = 0;
  auto record = std::make_unique<_COMPONENT_INFO>();
  const char* name = nullptr;
  OsFileInfo entry{};
  while (OsFindNext(find.get(), &name, &entry) == 0) {
    if (entry.attributes == 0xFFFFFFFFu || (entry.attributes & kOsFileAttrDirectory) != 0) continue;
    const std::string path = base + name;
    std::memset(record.get(), 0, sizeof *record);

    char infoPath[kNameSize] = {};
    const int32_t result = ReadKupUpdateInfo(path.c_str(), kKupCheckOnly, infoPath, sizeof infoPath, skipSignature);
    if (result != 0) {
      if (IsContentFailure(result)) (void)OsFileDelete(path.c_str());
      continue;
    }
    const bool loaded = InfoFileLoads(infoPath);
    const bool read = loaded && ReadComponentInfo(infoPath, kInfoSection, record.get(), 0);
    IniCacheDrop(infoPath);
    (void)OsFileDelete(infoPath);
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
