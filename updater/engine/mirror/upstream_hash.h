// The update digest a mirror list carries ("UP_HASH"), and whether the handle's own server is a mirror.
#pragma once

#include <cstdint>

#include "updater/interface/updater_api.h"

struct CUpdaterContext;

// True when the record's server is neither "AUTOSELECT" (any case) nor one of
// the default servers kept in the host's settings store (compared with a
// trailing '/', ignoring case): the handle then updates from a mirror. False
// for a null record. "auto" counts as a server URL here.
bool IsMirrorUpdateUrl(const UPDATER_PARAMS* params);

// The "hash" value of section "UP_HASH" of the last accepted update list
// (at most 40 characters). `length` holds the buffer's size on entry and the
// text's length on return. 0 with the text copied; 0x1301 for a null handle
// or length, or (length set to the text length + 1) a null buffer; 2 when
// the buffer is too small (nothing written); 0x2202 when the list has no
// such value (length 0).
[[nodiscard]] int32_t RetrieveUpdateHash(CUpdaterContext* handle, char* buffer, uint64_t* length);
