// Update-list component records (_COMPONENT_INFO): reading one section of an update list, the category and platform tables, packed versions, and the component listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "updater/interface/updater_api.h"

// Categories of a component section.
enum : uint32_t {
  kCategoryComponent = 1,  // program component package
  kCategoryPico = 2,       // pico update
  kCategoryEngine = 3,     // detection engine module of the main list
  kCategoryDll = 4,        // module of the "dll" list
  kCategoryDylib = 5,      // module of the "dylib" list
};

// Update channels, from the section name's prefix.
enum : uint32_t {
  kChannelNone = 0,
  kChannelContinuous = 1,   // "CONTINUOUS_"
  kChannelReverse = 2,      // "REVERSE_"
  kChannelPreliminary = 3,  // "PRELIMINARY_"
};

// The channel a section name's prefix names (case ignored); kChannelNone for
// a section of no channel.
uint32_t SectionChannel(const char* name);

// Record bits that the reader sets; the lists own the other bits.
constexpr uint32_t kInfoBuildPositive = 0x1;  // the build is above 0
constexpr uint32_t kInfoReference = 0x2;      // the section refers to a list fragment ("ver"); file holds its URL

// One component section of an update list, a Kup file's section or an
// installed module. A plain record: zero-filled when made, copied by bytes.
// Texts are cut silently at their width less one (stored lists depend on it).
struct _COMPONENT_INFO {
  uint32_t flags;
  char name[64];
  uint32_t language;
  uint32_t platform;
  char type[64];
  char version[32];
  char displayName[128];
  char setup[16];
  uint32_t category;
  int64_t build;
  char group[256];
  int32_t level;
  int32_t base;
  char file[4096];
  char filename[4096];
  char localPath[4096];
  char basePath[4096];
  int32_t size;
  uint32_t versionId;
  int32_t agreed;
  uint32_t moduleId;
  uint32_t channel;
  int32_t id;
  int32_t interval;
};

// ListComponents writes the interface record PCU_INFO of the API header.

// Reads section `section` of the update list at `path` into `record`, under
// the process-wide INI mutex. reread 0 clears the record first and reads
// "name"; otherwise the record keeps its contents and name (a reference being
// re-read from its fragment). False when the list cannot be loaded, the
// category is missing or unknown (category 0), or the platform is not in the
// category's table; the record then holds what was read so far.
[[nodiscard]] bool ReadComponentInfo(const char* path, const char* section,
                                     _COMPONENT_INFO* record, int reread);

// Fills `output` (`size` bytes, zeroed first) with one PCU_INFO per section of
// the list at `path` whose name holds '_' and whose "category" is "component"
// and that reads. Returns the count written; -count (output left zeroed) when
// the records do not fit; -1 for a null output or a list that cannot be loaded.
int ListComponents(const char* path, PCU_INFO* output, int size);

// Four numbers in C notation, each modulo 65536, separated by one character
// each: first << 48 | second << 32 | third << 16 | fourth. Parts that cannot
// be read are 0; 0 when the first cannot be read.
uint64_t ParseVersion4(const char* text);

std::optional<uint32_t> ParseCategory(const char* name);
std::optional<uint32_t> ParseEnginePlatform(const char* name);
std::optional<uint32_t> ParseComponentPlatform(const char* name);
std::optional<const char*> GetCategoryName(uint32_t category);
std::optional<const char*> GetEnginePlatformName(uint32_t platform);
std::optional<const char*> GetComponentPlatformName(uint32_t platform);

// 3, 4 or 5.
bool IsModuleCategory(uint32_t category);
// 1.
bool IsComponentCategory(uint32_t category);
// 1 or 3.
bool IsComponentOrEngineCategory(uint32_t category);
