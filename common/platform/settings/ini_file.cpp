// INI files: the parsed model (CIniFile, CIniSection), its reader and writer, and the process-wide profile cache.
#include "common/platform/settings/ini_file.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/platform/text/crc32.h"
#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"

namespace {

constexpr size_t kSavePathSize = 4096;

// A C-heap copy of n bytes plus a terminator, or null.
char* CopyText(const char* text, size_t n) {
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

char* CopyText(const char* text) { return CopyText(text, std::strlen(text)); }

bool HasAnyOf(const char* text, const char* bytes) { return std::strpbrk(text, bytes) != nullptr; }

// Names that would not read back as one section header.
bool IsWritableSectionName(const char* name) {
  return name != nullptr && !HasAnyOf(name, "\r\n[]");
}

char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsNameEnd(char c) { return c == '\0' || c == '"'; }

}  // namespace

// ---- Names ---------------------------------------------------------------

uint32_t IniNameHash(const char* name) {
  if (name == nullptr) return 0;
  uint32_t crc = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '"') continue;
    char c = ToUpper(*p);
    crc = Crc32Update(&c, 1, crc);
  }
  return crc;
}

// The hashes are compared first. After that only one leading quote is skipped on each side, and
// the walk stops at NUL or at the next quote. So "\"Foo\"bar" and "foo" count as equal.
bool IniNameEquals(const char* stored, uint32_t storedHash, const char* query, uint32_t queryHash) {
  if (stored == nullptr || query == nullptr || storedHash != queryHash) return false;
  if (*stored == '"') ++stored;
  if (*query == '"') ++query;
  for (;; ++stored, ++query) {
    if (IsNameEnd(*stored)) return IsNameEnd(*query);
    if (ToUpper(*stored) != ToUpper(*query)) return false;
  }
}

// ---- The arrays ----------------------------------------------------------

template <typename T>
IniPtrArray<T>::~IniPtrArray() {
  Clear();
}

template <typename T>
bool IniPtrArray<T>::Append(T* item) {
  if (count_ == capacity_) {
    uint32_t grown = capacity_ + capacity_ / 2;
    uint32_t want = grown > count_ + 1 ? grown : count_ + 1;
    auto** block = static_cast<T**>(std::malloc(sizeof(T*) * want));
    if (block == nullptr) return false;
    if (count_ != 0) std::memcpy(block, data_, sizeof(T*) * count_);
    std::free(data_);
    data_ = block;
    capacity_ = want;
  }
  data_[count_++] = item;
  return true;
}

template <typename T>
void IniPtrArray<T>::RemoveAt(uint32_t i) {
  if (i >= count_) return;
  delete data_[i];
  std::memmove(data_ + i, data_ + i + 1, sizeof(T*) * (count_ - i - 1));
  --count_;
}

template <typename T>
void IniPtrArray<T>::Clear() {
  for (uint32_t i = 0; i < count_; ++i) delete data_[i];
  std::free(data_);
  data_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

template class IniPtrArray<CIniEntry>;
template class IniPtrArray<CIniSection>;

// ---- Sections ------------------------------------------------------------

CIniEntry::~CIniEntry() {
  std::free(key);
  std::free(value);
}

// If CopyText fails, name_ stays null. The shown callers check IsValid before adding a section, so
// such a section is never appended.
CIniSection::CIniSection(const char* name)
    : name_(name != nullptr ? CopyText(name) : nullptr), nameHash_(IniNameHash(name)) {}

CIniSection::~CIniSection() { std::free(name_); }

const char* CIniSection::KeyAt(uint32_t i) const {
  const CIniEntry* e = entries_.At(i);
  return e != nullptr ? e->key : nullptr;
}

const char* CIniSection::ValueAt(uint32_t i) const {
  const CIniEntry* e = entries_.At(i);
  return e != nullptr ? e->value : nullptr;
}

// Matching is a linear scan using IniNameEquals, so case and quotes are ignored. 0xFFFFFFFF is the
// not-found index that GetValue, Store and RemoveKey test for.
uint32_t CIniSection::FindKey(const char* key) const {
  if (key == nullptr) return 0xFFFFFFFFu;
  uint32_t hash = IniNameHash(key);
  for (uint32_t i = 0; i < entries_.Count(); ++i) {
    const CIniEntry* e = entries_.At(i);
    if (IniNameEquals(e->key, e->keyHash, key, hash)) return i;
  }
  return 0xFFFFFFFFu;
}

const char* CIniSection::GetValue(const char* key, const char* def) const {
  uint32_t i = FindKey(key);
  return i == 0xFFFFFFFFu ? def : entries_.At(i)->value;
}

// Leading whitespace and one sign are skipped, then digits are read until the first non-digit.
// "-12abc" gives -12. A present value with no digits gives 0 rather than def, and results that do
// not fit wrap modulo 2^32.
int32_t CIniSection::GetInt(const char* key, int32_t def) const {
  const char* value = GetValue(key, nullptr);
  if (value == nullptr) return def;
  const char* p = value;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint64_t>(*p - '0');
  if (negative) n = 0 - n;
  return static_cast<int32_t>(static_cast<uint32_t>(n));
}

// If the key already exists, its value is replaced in place and its position is kept. An identical
// value is left alone with no allocation. A new key is appended, so entries keep first-seen order.
bool CIniSection::Store(const char* key, size_t keyLen, const char* value, size_t valueLen) {
  char* keyCopy = CopyText(key, keyLen);
  if (keyCopy == nullptr) return false;
  uint32_t hash = IniNameHash(keyCopy);
  // The lookup uses the NUL-terminated copy because key itself may point into a larger buffer, as
  // it does during Parse.
  uint32_t i = FindKey(keyCopy);
  if (i != 0xFFFFFFFFu) {
    std::free(keyCopy);
    CIniEntry* e = entries_.At(i);
    if (std::strlen(e->value) == valueLen && std::memcmp(e->value, value, valueLen) == 0) {
      return true;
    }
    char* valueCopy = CopyText(value, valueLen);
    if (valueCopy == nullptr) return false;
    std::free(e->value);
    e->value = valueCopy;
    return true;
  }
  auto* e = new (std::nothrow) CIniEntry;
  if (e == nullptr) {
    std::free(keyCopy);
    return false;
  }
  e->key = keyCopy;
  e->keyHash = hash;
  e->value = CopyText(value, valueLen);
  // Deleting the entry also frees keyCopy and any value copy through ~CIniEntry.
  if (e->value == nullptr || !entries_.Append(e)) {
    delete e;
    return false;
  }
  return true;
}

bool CIniSection::SetValue(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || *key == '\0') return false;
  // These bytes are rejected so that Save's "key=value" lines read back the same way: Parse splits
  // at the first '=', and Load takes any '[' as a new header. A value may still hold '=' or ']'.
  if (HasAnyOf(key, "\r\n=[]") || HasAnyOf(value, "\r\n[")) return false;
  return Store(key, std::strlen(key), value, std::strlen(value));
}

bool CIniSection::SetInt64(const char* key, int64_t value) {
  char text[32];
  // 32 bytes hold the longest int64 text, including sign and terminator.
  StrFormat(text, sizeof text, "%" PRId64, value);
  return SetValue(key, text);
}

bool CIniSection::SetUInt(const char* key, uint32_t value) {
  char text[16];
  StrFormat(text, sizeof text, "%u", value);
  return SetValue(key, text);
}

bool CIniSection::RemoveKey(const char* key) {
  uint32_t i = FindKey(key);
  if (i == 0xFFFFFFFFu) return false;
  entries_.RemoveAt(i);
  return true;
}

// Reads "key=value" lines from a section body that is not NUL-terminated. Whitespace before the
// key is skipped. Everything up to the first '=' is the key, trailing spaces included, so "a = 1"
// stores key "a " and value " 1". Lines without '=' are ignored.
bool CIniSection::Parse(char* text, size_t length) {
  const char* key = nullptr;
  size_t keyLen = 0;
  const char* value = nullptr;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    // A NUL counts as a line end, like CR and LF. An empty line resets nothing that matters.
    if (c == '\0' || c == '\r' || c == '\n') {
      if (key != nullptr && value != nullptr &&
          !Store(key, keyLen, value, static_cast<size_t>(text + i - value))) {
        return false;
      }
      key = nullptr;
      value = nullptr;
    } else if (key == nullptr) {
      if (c != ' ' && c != '\t') key = text + i;
    } else if (value == nullptr && c == '=') {
      // A "=" that ends the body leaves the key without a value: nothing is stored.
      if (i + 1 == length) return true;
      keyLen = static_cast<size_t>(text + i - key);
      value = text + i + 1;
    }
  }
  // The last line of the body may have no line break. Its value runs to the end of the body.
  if (key != nullptr && value != nullptr) {
    return Store(key, keyLen, value, static_cast<size_t>(text + length - value));
  }
  return true;
}

// ---- Files ---------------------------------------------------------------

CIniFile::CIniFile() = default;

// A failed load still keeps the copied path, so IniCacheFind can cache the object and retry it
// later through Load(nullptr).
CIniFile::CIniFile(const char* path) { Load(path); }

CIniFile::~CIniFile() { Clear(); }

void CIniFile::Clear() {
  sections_.Clear();
  std::free(path_);
  path_ = nullptr;
}

// A null path reloads from path_. A different path replaces path_ only after its copy succeeds. In
// both cases the old sections are discarded first, and loaded_ stays false until parsing
// completes.
bool CIniFile::Load(const char* path) {
  sections_.Clear();
  loaded_ = false;
  if (path == nullptr) {
    if (path_ == nullptr) return false;
  } else if (path_ == nullptr || std::strcmp(path, path_) != 0) {
    char* copy = CopyText(path);
    if (copy == nullptr) return false;
    std::free(path_);
    path_ = copy;
  }
  size_t length = 0;
  char* data = IniReadWholeFile(path_, &length);
  if (data == nullptr) return false;
  // Any bytes after an embedded NUL are treated as absent.
  char* end = data + std::strlen(data);  // a NUL byte ends the data

  bool ok = true;
  // Text before the first '[' is ignored. Each header runs to the next ']', and its body runs to
  // the next '['. That is why SetValue forbids '[' in values.
  char* open = std::strchr(data, '[');
  while (open != nullptr) {
    char* close = std::strchr(open + 1, ']');
    if (close == nullptr) break;  // an unclosed header and what follows are ignored
    *close = '\0';
    char* body = close + 1;
    char* next = body < end ? std::strchr(body, '[') : nullptr;
    size_t bodyLen = static_cast<size_t>((next != nullptr ? next : end) - body);
    auto* section = new CIniSection(open + 1);
    // After a failure, sections already parsed are kept, but loaded_ is set to false.
    if (!section->IsValid() || !section->Parse(body, bodyLen) || !AppendSection(section)) {
      delete section;
      ok = false;
      break;
    }
    open = next;
  }
  std::free(data);
  loaded_ = ok;
  return ok;
}

// A null path saves to the loaded path. Each section is written as "[name]" followed by
// "key=value" lines, all ending in CRLF, in stored order.
bool CIniFile::Save(const char* path) const {
  const char* target = path != nullptr ? path : path_;
  if (target == nullptr) {
    OsSetPortableError(kOsErrInvalid);
    return false;
  }
  // A path cut to fit would save somewhere else.
  if (std::strlen(target) >= kSavePathSize) {
    OsSetPortableError(kOsErrTooLong);
    return false;
  }
  const char* name = nullptr;
  size_t folderLen = OsPathSplitName(target, &name);
  if (folderLen > 1) {
    char folder[kSavePathSize];
    // Creates the folder part of the target, minus its last byte, before opening the file.
    StrCopyCount(folder, sizeof folder, target, folderLen - 1);
    if (OsCreateDirectoryRecursive(folder) != 0) return false;
  }
  // Output goes through an OsFileSave that is either committed or aborted as a whole.
  OsFileSave* save = OsFileSaveBegin(target);
  if (save == nullptr) return false;
  OsFile* file = OsFileSaveHandle(save);
  bool ok = true;
  // After the first short write, ok stays false and later writes are skipped. The whole save is
  // then aborted.
  auto put = [&](const char* text, size_t n) {
    if (ok && n != 0 && OsFileWrite(file, text, n) != static_cast<int64_t>(n)) ok = false;
  };
  auto putText = [&](const char* text) { put(text, std::strlen(text)); };
  for (uint32_t s = 0; s < sections_.Count(); ++s) {
    const CIniSection* section = sections_.At(s);
    put("[", 1);
    putText(section->Name());
    put("]\r\n", 3);
    for (uint32_t k = 0; k < section->KeyCount(); ++k) {
      putText(section->KeyAt(k));
      put("=", 1);
      putText(section->ValueAt(k));
      put("\r\n", 2);
    }
  }
  if (!ok) {
    OsFileSaveAbort(save);
    return false;
  }
  return OsFileSaveCommit(save) == 0;
}

const char* CIniFile::SectionNameAt(uint32_t i) const {
  const CIniSection* s = sections_.At(i);
  return s != nullptr ? s->Name() : nullptr;
}

CIniSection* CIniFile::FindSection(const char* name) const {
  if (name == nullptr) return nullptr;
  uint32_t hash = IniNameHash(name);
  for (uint32_t i = 0; i < sections_.Count(); ++i) {
    CIniSection* s = sections_.At(i);
    if (IniNameEquals(s->Name(), s->NameHash(), name, hash)) return s;
  }
  return nullptr;
}

CIniSection* CIniFile::GetOrAddSection(const char* name) {
  // An existing section is returned even if its name would fail IsWritableSectionName.
  if (CIniSection* found = FindSection(name)) return found;
  if (!IsWritableSectionName(name)) return nullptr;
  auto* section = new CIniSection(name);
  if (!AppendSection(section)) {
    delete section;
    return nullptr;
  }
  return section;
}

bool CIniFile::AppendSection(CIniSection* section) {
  // Ownership passes to the file only when true is returned. Otherwise the caller still owns the
  // section and must delete it.
  if (section == nullptr || !section->IsValid()) return false;
  return sections_.Append(section);
}

// Only the first matching section is removed. Load can create duplicates, and any later ones stay.
bool CIniFile::RemoveSection(const char* name) {
  if (name == nullptr) return false;
  uint32_t hash = IniNameHash(name);
  for (uint32_t i = 0; i < sections_.Count(); ++i) {
    CIniSection* s = sections_.At(i);
    if (IniNameEquals(s->Name(), s->NameHash(), name, hash)) {
      sections_.RemoveAt(i);
      return true;
    }
  }
  return false;
}

int32_t CIniFile::GetInt(const char* section, const char* key, int32_t def) const {
  const CIniSection* s = FindSection(section);
  return s != nullptr ? s->GetInt(key, def) : def;
}

const char* CIniFile::GetString(const char* section, const char* key, const char* def) const {
  const CIniSection* s = FindSection(section);
  return s != nullptr ? s->GetValue(key, def) : def;
}

// The value is copied with every '"' removed, truncated to size-1 characters. True means a value
// or default existed, even when no buffer was given.
bool CIniFile::GetStringBuf(const char* section, const char* key, const char* def, char* buffer,
                            size_t size) const {
  const char* value = GetString(section, key, def);
  if (value == nullptr) return false;
  if (buffer == nullptr || size == 0) return true;
  size_t placed = 0;
  for (const char* p = value; *p != '\0' && placed + 1 < size; ++p) {
    if (*p != '"') buffer[placed++] = *p;
  }
  buffer[placed] = '\0';
  return true;
}

// Returns a malloc'd, NUL-terminated copy of the whole file that the caller frees, or null.
// Excluding SIZE_MAX keeps n+1 from overflowing.
char* IniReadWholeFile(const char* path, size_t* length) {
  OsFile* file = OsFileOpen(path, kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) return nullptr;
  char* data = nullptr;
  int64_t size = OsFileSize(file);
  if (size >= 0 && static_cast<uint64_t>(size) < SIZE_MAX) {
    auto n = static_cast<size_t>(size);
    data = static_cast<char*>(std::malloc(n + 1));
    if (data == nullptr) {
      OsSetPortableError(kOsErrNoMemory);
    } else if (OsFileReadFull(file, data, n) != size) {
      std::free(data);
      data = nullptr;
    } else {
      data[n] = '\0';
      if (length != nullptr) *length = n;
    }
  }
  OsFileClose(file);
  return data;
}

// ---- The profile cache ---------------------------------------------------

namespace {

// Wraps the profile mutex for its whole lifetime. Creation failure throws, so IniProfileMutex
// never returns null.
class ProfileMutexHolder {
 public:
  ProfileMutexHolder() : mutex_(OsMutexCreate()) {
    if (mutex_ == nullptr) throw std::runtime_error("");
  }
  ~ProfileMutexHolder() { OsMutexDestroy(mutex_); }
  ProfileMutexHolder(const ProfileMutexHolder&) = delete;
  ProfileMutexHolder& operator=(const ProfileMutexHolder&) = delete;
  OsMutex* get() const { return mutex_; }

 private:
  OsMutex* mutex_;
};

// Made with the library's start-up code rather than at first use.
OsMutex* const g_profileMutexAtStartUp = IniProfileMutex();

struct CacheNode {
  CIniFile* file;
  CacheNode* next;
};

CacheNode* g_cacheHead = nullptr;

bool PathMatches(const CIniFile* file, const char* path) {
  return file->Path() != nullptr && StrICmp(file->Path(), path) == 0;
}

}  // namespace

// The function-local static is initialized once, even when several threads call this at the same
// moment.
OsMutex* IniProfileMutex() {
  static ProfileMutexHolder holder;
  return holder.get();
}

// Does no locking of its own. Every shown caller holds an IniLock around the call and its use of
// the result. Paths are compared case-insensitively. A cached file whose last load failed is
// reloaded here. A new file is cached even if its load failed, as long as its path was copied.
CIniFile* IniCacheFind(const char* path) {
  if (path == nullptr) return nullptr;
  CacheNode** tail = &g_cacheHead;
  for (CacheNode* node = g_cacheHead; node != nullptr; node = node->next) {
    if (PathMatches(node->file, path)) {
      if (!node->file->IsLoaded()) node->file->Load(nullptr);
      return node->file;
    }
    tail = &node->next;
  }
  // The new node is linked at the tail, which the loop left pointing at the last next pointer.
  auto* file = new CIniFile(path);
  if (file->Path() == nullptr) {
    delete file;
    return nullptr;
  }
  auto* node = new (std::nothrow) CacheNode{file, nullptr};
  if (node == nullptr) {
    delete file;
    return nullptr;
  }
  *tail = node;
  return file;
}

// Deletes the cached file, so any pointer obtained from IniCacheFind for this path becomes
// invalid. The next lookup rereads the file.
void IniCacheDrop(const char* path) {
  if (path == nullptr) return;
  IniLock lock;
  for (CacheNode** link = &g_cacheHead; *link != nullptr; link = &(*link)->next) {
    CacheNode* node = *link;
    if (PathMatches(node->file, path)) {
      *link = node->next;
      delete node->file;
      delete node;
      return;
    }
  }
}

void IniCacheClear() {
  IniLock lock;
  while (g_cacheHead != nullptr) {
    CacheNode* node = g_cacheHead;
    g_cacheHead = node->next;
    delete node->file;
    delete node;
  }
}

int32_t IniProfileGetInt(const char* section, const char* key, int32_t def, const char* path) {
  if (section == nullptr || key == nullptr) return def;
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  return file != nullptr ? file->GetInt(section, key, def) : def;
}

// Copies the value, or def when the file, section or key is missing, and returns the number of
// characters placed. A value wrapped in quotes has them stripped: "\"ab\"" returns 2 with buffer
// "ab".
uint32_t IniProfileGetString(const char* section, const char* key, const char* def,
                             char* buffer, uint32_t size, const char* path) {
  if (section == nullptr || key == nullptr) return 0;
  if (buffer == nullptr || size == 0) return 0;
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  const char* value = file != nullptr ? file->GetString(section, key, nullptr) : nullptr;
  if (value == nullptr) {
    return static_cast<uint32_t>(StrFormat(buffer, size, "%s", def != nullptr ? def : ""));
  }
  size_t n = std::strlen(value);
  // The quoted case needs n-1 bytes, the inner text plus a NUL. That is why size >= n-1 is
  // required here, and a quoted value that is too large falls through to plain truncation.
  if (n >= 1 && value[0] == '"' && value[n - 1] == '"' && size >= n - 1) {
    size_t inner = n >= 2 ? n - 2 : 0;
    std::memcpy(buffer, value + 1, inner);
    buffer[inner] = '\0';
    return static_cast<uint32_t>(inner);
  }
  if (n < size) {
    std::memcpy(buffer, value, n + 1);
    return static_cast<uint32_t>(n);
  }
  std::memcpy(buffer, value, size - 1);
  buffer[size - 1] = '\0';
  return size - 1;
}

// Fills buffer with NUL-separated "key=value" strings and one more NUL at the end. For a=1 and
// bc=22 it holds "a=1\0bc=22\0\0" and returns 10.
uint32_t IniProfileGetSection(const char* section, char* buffer, uint32_t size,
                              const char* path) {
  if (section == nullptr || buffer == nullptr) return 0;
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  const CIniSection* s = file != nullptr ? file->FindSection(section) : nullptr;
  if (s == nullptr) return 0;
  if (size < 2) {
    // No room for even one pair and the closing NUL.
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  size_t used = 0;
  for (uint32_t i = 0; i < s->KeyCount(); ++i) {
    size_t keyLen = std::strlen(s->KeyAt(i));
    size_t valueLen = std::strlen(s->ValueAt(i));
    // The check reserves room for '=', this pair's NUL and the final NUL. When a pair does not
    // fit, the result is size-2, and that pair and any later ones are not written.
    if (used + keyLen + valueLen + 2 >= size) return size - 2;
    used += StrFormat(buffer + used, size - used, "%s=%s", s->KeyAt(i), s->ValueAt(i)) + 1;
  }
  buffer[used] = '\0';
  return static_cast<uint32_t>(used);
}

// Every successful write saves the whole file at once. If the save fails, the change stays in the
// cached model.
bool IniProfileWriteString(const char* section, const char* key, const char* value,
                           const char* path) {
  // Passing null for all three drops the cached copy of path, so the next read goes back to disk.
  if (section == nullptr && key == nullptr && value == nullptr) {
    IniCacheDrop(path);
    return true;
  }
  if (section == nullptr || key == nullptr || value == nullptr) return false;
  IniLock lock;
  CIniFile* file = IniCacheFind(path);
  if (file == nullptr) return false;
  if (CIniSection* existing = file->FindSection(section)) {
    return existing->SetValue(key, value) && file->Save(nullptr);
  }
  if (!IsWritableSectionName(section)) return false;
  auto* added = new CIniSection(section);
  // The section is appended only after its first key is set, so a rejected key never leaves an
  // empty new section behind.
  if (!added->SetValue(key, value) || !file->AppendSection(added)) {
    delete added;
    return false;
  }
  return file->Save(nullptr);
}
