// The ETag and Last-Modified texts kept per update file URL in the host's settings store.
#include "updater/net/download/cache_tags.h"

#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"

namespace {

// Buffer sizes for the formatted key and for the value read back. StrFormat and the store read
// keep texts within these sizes.
constexpr size_t kKeySize = 256;
constexpr size_t kValueSize = 128;

// A null params gives no store, and both public functions then do nothing. The section text goes
// through a const_cast because the open call takes a non-const pointer.
SettingsProvider* OpenStore(const UPDATER_PARAMS* params) {
  if (params == nullptr) return nullptr;
  return SettingsProviderOpen(params->settingsPath, kSettingsStoreIni,
                              const_cast<char*>(params->settingsSection));
}

// A null out skips the read, so a caller may ask for only one of the two tags.
void ReadTag(SettingsProvider* store, const char* format, const char* host, const char* path,
             const char* fileName, std::string* out) {
  if (out == nullptr) return;
  char key[kKeySize];
  StrFormat(key, sizeof key, format, host, path, fileName);
  char value[kValueSize];
  *out = SettingsProviderGetString(store, key, value, sizeof value) == 1 ? value : "";
}

// A null or empty text deletes the key instead of storing an empty value, so a later read of that
// key gives an empty text too. The results of set and delete are ignored.
void WriteTag(SettingsProvider* store, const char* format, const char* host, const char* path,
              const char* fileName, const char* text) {
  char key[kKeySize];
  StrFormat(key, sizeof key, format, host, path, fileName);
  if (text != nullptr && text[0] != '\0') {
    (void)SettingsProviderSetString(store, key, text);
  } else {
    (void)SettingsProviderDeleteValue(store, key);
  }
}

// Null parts are formatted as empty texts. A null host with path "/a/" and file "b" gives the key
// "VerFileETAG_/a/b".
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void LoadVerFileCacheTags(const char* host, const char* path, const char* fileName,
                          const UPDATER_PARAMS* params, std::string* etag,
                          std::string* lastModified) {
  SettingsProvider* store = OpenStore(params);
  if (store == nullptr) return;
  ReadTag(store, "VerFileETAG_%s%s%s", OrEmpty(host), OrEmpty(path), OrEmpty(fileName), etag);
  ReadTag(store, "VerFileLastModified_%s%s%s", OrEmpty(host), OrEmpty(path), OrEmpty(fileName),
          lastModified);
  // The store is opened afresh on each call and closed once both reads are done.
  SettingsProviderClose(store);
}

void SaveVerFileCacheTags(const char* host, const char* path, const char* fileName,
                          const UPDATER_PARAMS* params, const char* etag,
                          const char* lastModified) {
  SettingsProvider* store = OpenStore(params);
  if (store == nullptr) return;
  WriteTag(store, "VerFileETAG_%s%s%s", OrEmpty(host), OrEmpty(path), OrEmpty(fileName), etag);
  WriteTag(store, "VerFileLastModified_%s%s%s", OrEmpty(host), OrEmpty(path), OrEmpty(fileName),
           lastModified);
  SettingsProviderClose(store);
}
