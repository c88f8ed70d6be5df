// Settings provider: named values of the section "Settings" of an INI store, opened from a "file://" URL.
#include "common/platform/settings/settings_provider.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"

namespace {

// Every read, write and delete of a provider works on this one section; the file's other sections
// are kept in the file object and written back unchanged on each save.
constexpr const char* kSection = "Settings";

// The provider block came from std::calloc, so it goes back with std::free, while the file object
// came from new and is deleted.
void IniClose(SettingsProvider* provider) {
  delete provider->store;
  std::free(provider);
}

// A missing key copies "" and gives 0, so only the result tells a missing value from an empty one.
int IniGetString(SettingsProvider* provider, const char* name, char* buffer, size_t size) {
  if (provider == nullptr || buffer == nullptr) return 0;
  const char* value = provider->store->GetString(kSection, name, nullptr);
  StrCopy(buffer, size, value != nullptr ? value : "");
  return value != nullptr ? 1 : 0;
}

// A whole value of optional blanks, an optional sign and digits, kept to its low 32 bits.
bool ParseNumber(const char* text, uint32_t* out) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // Example: "-1" reads n = 1, then 0 - n in 64 bits keeps the low 32 bits 0xFFFFFFFF; " 42 "
  // passes, while "" and "x" fail here.
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint64_t>(*p - '0');
  while (*p == ' ' || *p == '\t') ++p;
  // Any text after the digits other than blanks fails the whole value, where CIniSection::GetInt
  // would stop reading at it and keep the number.
  if (*p != '\0') return false;
  *out = static_cast<uint32_t>(negative ? 0 - n : n);
  return true;
}

int IniGetNumber(SettingsProvider* provider, const char* name, uint32_t* value) {
  if (provider == nullptr || name == nullptr || value == nullptr) return 0;
  const char* text = provider->store->GetString(kSection, name, nullptr);
  uint32_t n = kSettingsNoNumber;
  // A value that is not a number is as good as missing: reading it as 0 would
  // pass for a real setting.
  if (text == nullptr || !ParseNumber(text, &n)) n = kSettingsNoNumber;
  *value = n;
  // A stored 2147483647 equals the marker, so it gives 0 although the key exists.
  return n != kSettingsNoNumber ? 1 : 0;
}

int IniSetString(SettingsProvider* provider, const char* name, const char* text) {
  if (provider == nullptr) return 0;
  // The first write to an empty store creates the section; Save(nullptr) writes to the path given
  // at open.
  CIniSection* section = provider->store->GetOrAddSection(kSection);
  if (section == nullptr || !section->SetValue(name, text)) return 0;
  return provider->store->Save(nullptr) ? 1 : 0;
}

int IniSetNumber(SettingsProvider* provider, const char* name, uint32_t value) {
  // Twelve bytes hold the ten digits of the largest uint32_t plus the terminator.
  char text[12];
  StrFormat(text, sizeof text, "%u", value);
  return IniSetString(provider, name, text);
}

int IniDeleteValue(SettingsProvider* provider, const char* name) {
  if (provider == nullptr) return 0;
  // FindSection, not GetOrAddSection: deleting from a store without the section changes nothing
  // and writes nothing.
  CIniSection* section = provider->store->FindSection(kSection);
  if (section == nullptr || !section->RemoveKey(name)) return 0;
  return provider->store->Save(nullptr) ? 1 : 0;
}

int IniOpen(SettingsProvider* provider, const char* path, uint32_t kind, void* /*extra*/) {
  if (path == nullptr || kind != kSettingsStoreIni) return 0;
  // The constructor already loads the file; success rests on the stored path, not on IsLoaded, so
  // a missing file opens as an empty store.
  provider->store = new (std::nothrow) CIniFile(path);
  return provider->store != nullptr && provider->store->Path() != nullptr ? 1 : 0;
}

}  // namespace

SettingsProvider* SettingsProviderOpen(const char* url, uint32_t kind, void* extra) {
  // calloc leaves store null, so the failure path below can delete it whether or not open made
  // one.
  auto* provider = static_cast<SettingsProvider*>(std::calloc(1, sizeof(SettingsProvider)));
  if (provider == nullptr) return nullptr;
  provider->kind = kind;
  if (url == nullptr || std::strstr(url, "file://") == nullptr) {
    std::free(provider);
    return nullptr;
  }
  provider->open = IniOpen;
  provider->close = IniClose;
  provider->getString = IniGetString;
  provider->getNumber = IniGetNumber;
  provider->setNumber = IniSetNumber;
  provider->setString = IniSetString;
  provider->deleteValue = IniDeleteValue;
  const char* slash = std::strchr(url, '/');
  const char* path = slash != nullptr && slash[1] != '\0' ? slash + 2 : nullptr;
  // The store is freed here on failure because close is not called for a provider that never
  // opened.
  if (provider->open(provider, path, kind, extra) != 1) {
    delete provider->store;
    std::free(provider);
    return nullptr;
  }
  return provider;
}

void SettingsProviderClose(SettingsProvider* provider) {
  if (provider != nullptr && provider->close != nullptr) provider->close(provider);
}

int SettingsProviderGetString(SettingsProvider* provider, const char* name, char* buffer,
                              size_t size) {
  if (provider == nullptr || provider->getString == nullptr) return 0;
  return provider->getString(provider, name, buffer, size);
}

int SettingsProviderGetNumber(SettingsProvider* provider, const char* name, uint32_t* value) {
  if (provider == nullptr || provider->getNumber == nullptr) return 0;
  return provider->getNumber(provider, name, value);
}

int SettingsProviderSetNumber(SettingsProvider* provider, const char* name, uint32_t value) {
  if (provider == nullptr || provider->setNumber == nullptr) return 0;
  return provider->setNumber(provider, name, value);
}

int SettingsProviderSetString(SettingsProvider* provider, const char* name, const char* text) {
  if (provider == nullptr || provider->setString == nullptr) return 0;
  return provider->setString(provider, name, text);
}

int SettingsProviderDeleteValue(SettingsProvider* provider, const char* name) {
  if (provider == nullptr || provider->deleteValue == nullptr) return 0;
  return provider->deleteValue(provider, name);
}
