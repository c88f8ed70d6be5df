// The update digest of the last accepted list and the mirror test of the configured server.
#include "updater/engine/mirror/upstream_hash.h"

#include <cstring>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/servers.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/updater_context.h"

namespace {

// 40 hexadecimal digits and the terminator.
constexpr uint32_t kHashTextSize = 41;

}  // namespace

bool IsMirrorUpdateUrl(const UPDATER_PARAMS* params) {
  if (params == nullptr) return false;
  char server[sizeof params->server];
  StrCopyCount(server, sizeof server, params->server, sizeof server - 1);
  // "auto" selects a server automatically, as "AUTOSELECT" does: a host that
  // names either uses the default servers, not a mirror.
  if (StrICmp(server, "AUTOSELECT") == 0 || StrICmp(server, "auto") == 0) return false;
  AppendUrlPath(server, sizeof server, "");
  AddTrailingSlash(server, sizeof server);
  CDefServersArray servers;
  (void)servers.LoadFromSettings(params, nullptr, 0);
  return !servers.Contains(server);
}

int32_t RetrieveUpdateHash(CUpdaterContext* handle, char* buffer, uint64_t* length) {
  if (handle == nullptr || length == nullptr) return UPD_ERR_ARGUMENT;
  char hash[kHashTextSize] = {};
  (void)IniProfileGetString("UP_HASH", "hash", "", hash, sizeof hash, handle->lastUpdVerPath);
  const uint64_t textLength = std::strlen(hash);
  if (textLength == 0) {
    *length = 0;
    return UPD_ERR_NO_UPDATE_HASH;
  }
  if (buffer == nullptr) {
    *length = textLength + 1;
    return UPD_ERR_ARGUMENT;
  }
  if (*length < textLength + 1) return UPD_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, hash, textLength + 1);
  *length = textLength;
  return UPD_OK;
}
