// Update-list component records (_COMPONENT_INFO): reading one section of an update list, the category and platform tables, packed versions, and the component listing.
#include "updater/engine/lists/component_info.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/platform/text/charset.h"
#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"

namespace {

// Each table's position gives the number: categories count from 1, so "component" is 1 and "dylib"
// 5, while both platform tables count from 0.
constexpr const char* kCategoryNames[] = {"component", "pico", "engine", "dll", "dylib"};
constexpr const char* kEnginePlatforms[] = {"x86", "x64", "arm", "arm64"};
constexpr const char* kComponentPlatforms[] = {"winnt32", "winnt64", "arm64"};

// Compares without case and returns first plus the index of the first match, so
// Lookup(kCategoryNames, "Engine", 1) gives 1 + 2 = 3; a null or unlisted name gives nullopt.
template <size_t N>
std::optional<uint32_t> Lookup(const char* const (&table)[N], const char* name, uint32_t first) {
  if (name == nullptr) return std::nullopt;
  for (size_t i = 0; i < N; ++i) {
    if (StrICmp(table[i], name) == 0) return first + static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

template <size_t N>
std::optional<const char*> NameOf(const char* const (&table)[N], uint32_t number, uint32_t first) {
  // The check number < first runs before the subtraction, so the unsigned difference cannot wrap;
  // category 0 or 6 gives nullopt.
  if (number < first || number - first >= N) return std::nullopt;
  return table[number - first];
}

// A value of the section (quotes removed) into `buffer`, or `def` when missing.
void ReadText(const CIniFile& file, const char* section, const char* key, const char* def,
              char* buffer, size_t size) {
  if (!file.GetStringBuf(section, key, def, buffer, size)) StrCopy(buffer, size, def);
}

// A component version "a.b.c.d" packed as ((a << 16 | b) << 32) | (c << 16 | d),
// each half formed in 32 bits; reading stops at the first part that is not a number.
int64_t PackComponentVersion(const char* version) {
  char text[32];
  StrCopy(text, sizeof text, version);
  StrReplaceChar(text, '.', ' ');
  uint32_t parts[4] = {0, 0, 0, 0};
  char* p = text;
  for (uint32_t& part : parts) {
    int32_t value = 0;
    char* end = nullptr;
    if (StrToInt32Ex(p, &value, &end, 10) != 0) break;
    part = static_cast<uint32_t>(value);
    p = end;
  }
  const uint32_t high = (parts[0] << 16) | parts[1];
  const uint32_t low = (parts[2] << 16) | parts[3];
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

}  // namespace

uint32_t SectionChannel(const char* name) {
  // The lengths 11, 12 and 8 are exactly the prefix lengths, so only the start of the name is
  // compared, case ignored.
  if (StrNICmp(name, "CONTINUOUS_", 11) == 0) return kChannelContinuous;
  if (StrNICmp(name, "PRELIMINARY_", 12) == 0) return kChannelPreliminary;
  if (StrNICmp(name, "REVERSE_", 8) == 0) return kChannelReverse;
  return kChannelNone;
}

std::optional<uint32_t> ParseCategory(const char* name) { return Lookup(kCategoryNames, name, 1); }
std::optional<uint32_t> ParseEnginePlatform(const char* name) {
  return Lookup(kEnginePlatforms, name, 0);
}
std::optional<uint32_t> ParseComponentPlatform(const char* name) {
  return Lookup(kComponentPlatforms, name, 0);
}
std::optional<const char*> GetCategoryName(uint32_t category) {
  return NameOf(kCategoryNames, category, 1);
}
std::optional<const char*> GetEnginePlatformName(uint32_t platform) {
  return NameOf(kEnginePlatforms, platform, 0);
}
std::optional<const char*> GetComponentPlatformName(uint32_t platform) {
  return NameOf(kComponentPlatforms, platform, 0);
}

// Any number above 2 counts, including values beyond the five known categories.
bool IsModuleCategory(uint32_t category) { return category > 2; }
bool IsComponentCategory(uint32_t category) { return category == kCategoryComponent; }
bool IsComponentOrEngineCategory(uint32_t category) {
  return category == kCategoryComponent || category == kCategoryEngine;
}

bool ReadComponentInfo(const char* path, const char* section, _COMPONENT_INFO* record,
                       int reread) {
  if (path == nullptr || section == nullptr || record == nullptr) return false;
  // The lock is held for the whole read, since the cached file pointer is used throughout.
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  if (file == nullptr || !file->IsLoaded()) return false;
  // A fresh read takes "name" with the section name as its default; a re-read keeps the stored
  // name, and the channel below comes from that name.
  if (reread == 0) {
    std::memset(record, 0, sizeof *record);
    ReadText(*file, section, "name", section, record->name, sizeof record->name);
  }
  record->channel = SectionChannel(record->name);

  // A "ver" entry marks a reference: only name, channel, file and the reference bit are filled,
  // and the rest waits for the fragment.
  ReadText(*file, section, "ver", "", record->file, sizeof record->file);
  if (record->file[0] != '\0') {
    record->flags |= kInfoReference;
    return true;
  }
  ReadText(*file, section, "group", "", record->group, sizeof record->group);

  char text[512];
  ReadText(*file, section, "category", "", text, sizeof text);
  std::optional<uint32_t> category = ParseCategory(text);
  if (!category) {
    record->category = 0;
    return false;
  }
  record->category = *category;
  record->language = static_cast<uint32_t>(file->GetInt(section, "language", 0));

  // Pico sections carry no platform; "component" uses the component table and the module
  // categories the engine table.
  if (record->category != kCategoryPico) {
    ReadText(*file, section, "platform", "", text, sizeof text);
    std::optional<uint32_t> platform = record->category == kCategoryComponent
                                           ? ParseComponentPlatform(text)
                                           : ParseEnginePlatform(text);
    if (!platform) return false;
    record->platform = *platform;
  }

  ReadText(*file, section, "type", "", record->type, sizeof record->type);
  ReadText(*file, section, "version", "", record->version, sizeof record->version);
  ReadText(*file, section, "display_name", "", text, sizeof text);
  wchar_t wide[128];
  (void)UrlDecodeToWide(text, -1, wide, sizeof wide / sizeof wide[0]);
  WideToMultiByte(wide, record->displayName, sizeof record->displayName);
  // Overwrites the empty "ver" value read above, because the reference case has already returned.
  ReadText(*file, section, "file", "", record->file, sizeof record->file);
  ReadText(*file, section, "filename", "", record->filename, sizeof record->filename);
  ReadText(*file, section, "setup", "", record->setup, sizeof record->setup);

  // Modules take the integer "build"; components pack "version", or else join "buildMS" as the
  // high and "buildLS" as the low 32 bits (1 and 2 give 0x0000000100000002); pico keeps the build
  // it had.
  if (IsModuleCategory(record->category)) {
    record->build = static_cast<uint32_t>(file->GetInt(section, "build", 0));
  } else if (record->category == kCategoryComponent) {
    if (record->version[0] != '\0') {
      record->build = PackComponentVersion(record->version);
    } else {
      const uint64_t high = static_cast<uint32_t>(file->GetInt(section, "buildMS", 0));
      const uint64_t low = static_cast<uint32_t>(file->GetInt(section, "buildLS", 0));
      record->build = static_cast<int64_t>((high << 32) | low);
    }
  }

  record->level = file->GetInt(section, "level", -1);
  record->base = file->GetInt(section, "base", -1);
  record->size = file->GetInt(section, "size", -1);
  record->versionId = static_cast<uint32_t>(file->GetInt(section, "versionid", 0));
  if (record->build > 0) record->flags |= kInfoBuildPositive;
  record->agreed = file->GetInt(section, "Agreed", 0);
  record->id = file->GetInt(section, "id", -1);
  record->interval = file->GetInt(section, "interval", -1);

  // Fallback keys: "module" for an empty type, "basepath" for an empty file, "baseindex" when
  // "base" is missing.
  if (record->type[0] == '\0') {
    ReadText(*file, section, "module", "", record->type, sizeof record->type);
  }
  if (record->file[0] == '\0') {
    ReadText(*file, section, "basepath", "", record->file, sizeof record->file);
  }
  if (record->base == -1) record->base = file->GetInt(section, "baseindex", -1);
  return true;
}

namespace {

// A section that ListComponents offers: a name holding '_' and category "component".
bool IsComponentSection(const CIniFile& file, const char* name) {
  if (name == nullptr || std::strchr(name, '_') == nullptr) return false;
  char category[64];
  // A section without a "category" key fails the read of the null default and is not offered.
  if (!file.GetStringBuf(name, "category", nullptr, category, sizeof category)) return false;
  return StrICmp(category, "component") == 0;
}

}  // namespace

int ListComponents(const char* path, PCU_INFO* output, int size) {
  if (output == nullptr) return -1;
  IniLock lock;
  // Zeroing happens before the load check, so a list that cannot be loaded still leaves the buffer
  // zeroed.
  if (size > 0) std::memset(output, 0, static_cast<size_t>(size));
  const CIniFile* file = IniCacheFind(path);
  if (file == nullptr || !file->IsLoaded()) return -1;
  // The first pass only counts, so the size test runs before anything is written; three component
  // sections in room for two records give -3.
  int64_t count = 0;
  for (uint32_t i = 0; i < file->SectionCount(); ++i) {
    if (IsComponentSection(*file, file->SectionNameAt(i))) ++count;
  }
  if (count * static_cast<int64_t>(sizeof(PCU_INFO)) > size) return static_cast<int>(-count);
  int written = 0;
  for (uint32_t i = 0; i < file->SectionCount(); ++i) {
    const char* name = file->SectionNameAt(i);
    if (!IsComponentSection(*file, name)) continue;
    // The record's four 4096-byte texts make it large, so each section gets a heap record that is
    // freed after copying.
    _COMPONENT_INFO* record = new _COMPONENT_INFO();
    // A section that was counted but fails to read is skipped, so the result can be below the
    // count and later entries stay zeroed.
    if (ReadComponentInfo(path, name, record, 0)) {
      PCU_INFO& out = output[written++];
      StrCopy(out.displayName, sizeof out.displayName, record->displayName);
      StrCopy(out.section, sizeof out.section, name);
      // The prefix is the name up to its first '_', which IsComponentSection guarantees is
      // present.
      StrCopyCount(out.sectionPrefix, sizeof out.sectionPrefix, name,
                   static_cast<size_t>(std::strchr(name, '_') - name));
      out.platform = record->platform;
      out.language = record->language;
      out.build = static_cast<uint64_t>(record->build);
    }
    delete record;
  }
  return written;
}

uint64_t ParseVersion4(const char* text) {
  if (text == nullptr) return 0;
  uint64_t parts[4] = {0, 0, 0, 0};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    // Base 0 accepts C notation: "0x10" is 16 and "010" is 8.
    unsigned long long value = std::strtoull(p, &end, 0);
    if (end == p) break;
    // Each part is kept to 16 bits, so 70000 becomes 4464.
    parts[i] = value % 65536;
    if (*end == '\0') break;
    // Exactly one separator character is skipped after each number; the loop stops at the end of
    // the text, so "1.2" gives 0x0001000200000000.
    p = end + 1;
  }
  return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}
