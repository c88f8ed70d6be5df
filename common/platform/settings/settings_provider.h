// Settings provider: named values of the section "Settings" of an INI store, opened from a "file://" URL.
//
// A provider is opened, used for a few reads or writes by one thread and closed.
// Every change is saved at once; the provider holds its own copy of the file,
// outside the INI profile cache.
#pragma once

#include <cstddef>
#include <cstdint>

class CIniFile;

// The only store kind: an INI file.
constexpr uint32_t kSettingsStoreIni = 1;

// The value a number read gives when the name is missing or not a number.
constexpr uint32_t kSettingsNoNumber = 0x7FFFFFFF;

// One open store: its kind, the file and the operations of that kind. Any
// operation may be empty; its dispatcher then gives 0.
struct SettingsProvider {
  uint32_t kind;
  CIniFile* store;
  int (*open)(SettingsProvider* provider, const char* path, uint32_t kind, void* extra);
  void (*close)(SettingsProvider* provider);
  int (*getString)(SettingsProvider* provider, const char* name, char* buffer, size_t size);
  int (*getNumber)(SettingsProvider* provider, const char* name, uint32_t* value);
  int (*setNumber)(SettingsProvider* provider, const char* name, uint32_t value);
  int (*setString)(SettingsProvider* provider, const char* name, const char* text);
  int (*deleteValue)(SettingsProvider* provider, const char* name);
};

// Opens the store that `url` names: the path starts two characters after the
// URL's first "/" (so "file:///folder/s.ini" is "/folder/s.ini"). A missing or
// unreadable file opens as an empty store. `extra` is not used by the INI kind.
// Returns the provider (close with SettingsProviderClose), or null for a URL
// without "file://", a kind other than 1, or no memory.
[[nodiscard]] SettingsProvider* SettingsProviderOpen(const char* url, uint32_t kind, void* extra);

// Releases the store without saving (every change was saved when made) and the provider.
void SettingsProviderClose(SettingsProvider* provider);

// Copies the value of `name` (an empty text when missing) into `buffer` of
// `size` bytes, cut to fit. 1 when found, 0 when missing or without buffer.
int SettingsProviderGetString(SettingsProvider* provider, const char* name, char* buffer,
                              size_t size);

// Reads `name` as a decimal number (kept to 32 bits) into `value`. 1 when found;
// 0 with `value` = 0x7FFFFFFF when the name is missing, its text is not a
// number, or it is 2147483647 itself.
int SettingsProviderGetNumber(SettingsProvider* provider, const char* name, uint32_t* value);

// Store a value and save the file (creating it and its folders when missing).
// 1 when saved, 0 when the value was refused or the save failed (the old file
// then stays as it was on disk).
int SettingsProviderSetNumber(SettingsProvider* provider, const char* name, uint32_t value);
int SettingsProviderSetString(SettingsProvider* provider, const char* name, const char* text);

// Removes `name` and saves; 0 when it is missing (nothing is written) or the save failed.
int SettingsProviderDeleteValue(SettingsProvider* provider, const char* name);
