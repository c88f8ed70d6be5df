// INI files: the parsed model (CIniFile, CIniSection), its reader and writer, and the process-wide profile cache.
//
// Files are byte text, written as "[name]\r\n" headers followed by
// "key=value\r\n" lines. The reader accepts any text and drops what it cannot
// use. Section names and keys are matched without regard to ASCII case, with
// double quotes set aside. Sections and entries keep their file order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/os/os_process.h"

struct OsMutex;

// The hash used for section and key lookups: CRC-32 of the name with 'a'..'z'
// taken as upper case and every double quote left out. "" hashes to 0.
uint32_t IniNameHash(const char* name);

// True when the stored name matches the query: equal hashes, and equal text
// without regard to case after one leading double quote on each side, each
// ending at its terminator or next double quote.
bool IniNameEquals(const char* stored, uint32_t storedHash, const char* query, uint32_t queryHash);

// A growable array of owned pointers whose growth reports failure instead of throwing.
template <typename T>
class IniPtrArray {
 public:
  IniPtrArray() = default;
  ~IniPtrArray();
  IniPtrArray(const IniPtrArray&) = delete;
  IniPtrArray& operator=(const IniPtrArray&) = delete;

  uint32_t Count() const { return count_; }
  T* At(uint32_t i) const { return i < count_ ? data_[i] : nullptr; }
  // Appends and takes ownership; false (nothing taken) when the array cannot grow.
  [[nodiscard]] bool Append(T* item);
  // Removes and destroys item i, keeping the order of the rest.
  void RemoveAt(uint32_t i);
  // Destroys every item and frees the storage.
  void Clear();

 private:
  T** data_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// One "key=value" line; owns both texts (C heap).
struct CIniEntry {
  char* key = nullptr;
  char* value = nullptr;
  uint32_t keyHash = 0;
  ~CIniEntry();
};

// One section: its name as found and its entries in file order.
class CIniSection {
 public:
  // Copies the name (IsValid is false when the copy fails) and hashes it.
  explicit CIniSection(const char* name);
  ~CIniSection();
  CIniSection(const CIniSection&) = delete;
  CIniSection& operator=(const CIniSection&) = delete;

  bool IsValid() const { return name_ != nullptr; }
  const char* Name() const { return name_; }
  uint32_t NameHash() const { return nameHash_; }

  uint32_t KeyCount() const { return entries_.Count(); }
  // Key / value of entry i; null beyond the end. Owned by the section.
  const char* KeyAt(uint32_t i) const;
  const char* ValueAt(uint32_t i) const;

  // Index of the first entry whose key matches, or 0xFFFFFFFF.
  uint32_t FindKey(const char* key) const;
  // The stored value (owned by the section), or `def` when the key is missing.
  const char* GetValue(const char* key, const char* def) const;
  // The value read as a decimal number (leading blanks and a sign accepted,
  // reading stops at the first other character, 0 without digits) kept to its
  // low 32 bits; `def` when the key is missing.
  int32_t GetInt(const char* key, int32_t def) const;

  // Sets a key: a matching entry keeps its spelling and place and gets the new
  // value; otherwise a new entry is appended. Refuses (false, nothing changed)
  // keys that are empty or hold CR, LF, "=", "[" or "]", and values that hold
  // CR, LF or "[", since those would read back as other keys or sections.
  // False too when memory runs out.
  [[nodiscard]] bool SetValue(const char* key, const char* value);
  [[nodiscard]] bool SetInt64(const char* key, int64_t value);
  [[nodiscard]] bool SetUInt(const char* key, uint32_t value);

  // Removes the first matching entry; false when there is none.
  bool RemoveKey(const char* key);

  // Adds the "key=value" lines of a section body of `length` bytes (ending
  // early at a NUL); false only when memory runs out (entries added so far stay).
  [[nodiscard]] bool Parse(char* text, size_t length);

 private:
  // SetValue without the checks: the reader stores what it found.
  bool Store(const char* key, size_t keyLen, const char* value, size_t valueLen);

  char* name_;
  uint32_t nameHash_;
  IniPtrArray<CIniEntry> entries_;
};

// One parsed file.
class CIniFile {
 public:
  // An empty file object: not loaded, no path, no sections.
  CIniFile();
  // The same, then Load(path); the result stays in IsLoaded.
  explicit CIniFile(const char* path);
  ~CIniFile();
  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;

  // Frees every section and the path.
  void Clear();

  // Reads and parses `path` (null: the stored path), keeping it as the stored
  // path. A file that cannot be read loads as empty. Returns the new loaded flag.
  bool Load(const char* path);

  // Writes every section to `path` (null: the stored path; a given path does
  // not become the stored one), creating missing folders. The new content goes
  // to a temporary file that replaces the old file only once all of it is
  // written and flushed: on any failure the result is false and the old file
  // is left as it was. The object is not changed either way.
  [[nodiscard]] bool Save(const char* path) const;

  const char* Path() const { return path_; }
  bool IsLoaded() const { return loaded_; }

  uint32_t SectionCount() const { return sections_.Count(); }
  CIniSection* SectionAt(uint32_t i) const { return sections_.At(i); }
  const char* SectionNameAt(uint32_t i) const;
  // The first section whose name matches, or null.
  CIniSection* FindSection(const char* name) const;
  // The matching section, else a new empty one appended at the end. Null when
  // that fails, and for a new name that holds CR, LF, "[" or "]" (it would not
  // read back as one section).
  CIniSection* GetOrAddSection(const char* name);
  // Appends and takes ownership; false (nothing taken) for a section without a
  // name or when the array cannot grow.
  [[nodiscard]] bool AppendSection(CIniSection* section);
  // Removes and destroys the first matching section; false when there is none.
  bool RemoveSection(const char* name);

  // Section lookups that fall back to a default.
  int32_t GetInt(const char* section, const char* key, int32_t def) const;
  const char* GetString(const char* section, const char* key, const char* def) const;
  // Copies the value (or `def`) into `buffer` of `size` bytes (at least 1)
  // without its double quotes, cut to fit. False, buffer untouched, when both
  // the value and the default are missing.
  bool GetStringBuf(const char* section, const char* key, const char* def, char* buffer,
                    size_t size) const;

 private:
  bool loaded_ = false;
  char* path_ = nullptr;
  IniPtrArray<CIniSection> sections_;
};

// The whole file at `path` in a new NUL-terminated buffer (free with
// std::free) and its length in `length`; null when it cannot be opened, sized
// or fully read, or memory runs out.
char* IniReadWholeFile(const char* path, size_t* length);

// ---- The profile cache ---------------------------------------------------

// The recursive mutex that guards the cache and every file in it. It exists
// from the library's start-up to the end of the process.
OsMutex* IniProfileMutex();

// Holds IniProfileMutex for a scope: every read of a cached file runs under it.
class IniLock : public OsMutexGuard {
 public:
  IniLock() : OsMutexGuard(IniProfileMutex()) {}
};

// The cached file of `path` (paths compared without regard to ASCII case),
// loading it first when its last load failed; a file seen for the first time
// is read and added. Null for a null path or when memory runs out. The caller
// must hold IniProfileMutex while it calls this and uses the result.
CIniFile* IniCacheFind(const char* path);

// Drops and destroys the cached file of `path` / every cached file.
void IniCacheDrop(const char* path);
void IniCacheClear();

// The value of a key by CIniFile::GetInt, else `def`.
int32_t IniProfileGetInt(const char* section, const char* key, int32_t def, const char* path);

// Copies a value into `buffer` of `size` bytes and returns the characters
// placed: a value between double quotes without them when it fits, else the
// value cut to fit; the default (null: "") when the file or value is missing.
// 0, buffer untouched, for a null section or key.
uint32_t IniProfileGetString(const char* section, const char* key, const char* def,
                             char* buffer, uint32_t size, const char* path);

// Writes the entries of a section as "key=value" texts, each ended by a NUL,
// with one more NUL after the last, and returns the bytes used without that
// last NUL. When the buffer runs short it stops before the pair that does not
// fit and returns size - 2. 0 for a missing file or section.
uint32_t IniProfileGetSection(const char* section, char* buffer, uint32_t size,
                              const char* path);

// Sets a key in the cached file and saves the file at once. True when the value
// was stored and saved. With section, key and value all null it drops the
// cached file of `path` and gives true. A null value does not delete the key.
bool IniProfileWriteString(const char* section, const char* key, const char* value,
                           const char* path);
