// Kup packages for tests: the literal content of a list entry's package.
#include "tests/support/update_kit/kup_builder.h"

#include <algorithm>

#include "common/platform/text/crc32.h"

namespace kit {

// Changes are applied before omissions, so a key that is both changed and omitted ends up absent.
// SetKey replaces only the first pair with that key, while an omission removes every pair with it.
std::string KupInfoText(const ListEntry& entry) {
  KeyValues keys = {{"name", entry.section}};
  keys.insert(keys.end(), entry.keys.begin(), entry.keys.end());
  keys.emplace_back("filesize", std::to_string(entry.payload.size()));
  const uint32_t crc = Crc32Update(entry.payload.data(), entry.payload.size(), 0);
  keys.emplace_back("crc", std::to_string(crc));
  for (const auto& [key, value] : entry.kup.changed) SetKey(&keys, key, value);
  for (const std::string& key : entry.kup.omitted) {
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const auto& pair) { return pair.first == key; }),
               keys.end());
  }
  std::string text = "[update_info]\r\n";
  for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
  return text;
}

std::string KupContent(const ListEntry& entry) {
  std::string content;
  if (entry.kup.infoPast64KiB) {
    // 32768 CR LF pairs are 65536 bytes, so "[update_info]" starts at offset 65536, the first byte
    // past 64 KiB.
    for (int i = 0; i < 32768; ++i) content += "\r\n";
  }
  content += KupInfoText(entry);
  std::string marker = kKupDataMarker;
  switch (entry.kup.marker) {
    case MarkerDamage::kNone:
      break;
    case MarkerDamage::kNoNul:
      // Index 16 is the closing NUL (13 bracketed bytes, CR, LF, 0x1A), so the marker keeps its 17
      // bytes but 0x1A is followed by 'x'.
      marker[16] = 'x';
      break;
    case MarkerDamage::kMisspelt:
      // Index 11 is the last 'a' of "data".
      marker[11] = '4';
      break;
  }
  content += marker;
  content += entry.payload;
  return content;
}

}  // namespace kit
