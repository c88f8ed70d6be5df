// Kup packages for tests: the literal content ("[update_info]" text, data marker, payload) of a list entry.
#pragma once

#include <string>

#include "tests/support/update_kit/update_list.h"

namespace kit {

// The marker between the info text and the data: "[update_data]" CR LF 0x1A NUL.
inline const std::string kKupDataMarker("[update_data]\r\n\x1A\0", 17);

// The info text of the entry's Kup: "[update_info]\r\n", "name" (the
// section), the entry's keys, "filesize" (payload length) and "crc" (CRC-32
// of the payload, unsigned decimal), each line ended by CR LF, with the
// entry's KupOptions applied to the keys.
std::string KupInfoText(const ListEntry& entry);

// The Kup's signed content: the info text, the data marker and the payload,
// with the entry's KupOptions applied (a damaged marker, filler before the
// info text).
std::string KupContent(const ListEntry& entry);

}  // namespace kit
