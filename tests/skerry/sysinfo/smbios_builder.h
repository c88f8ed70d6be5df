// Builds SMBIOS structure tables and entry points for the firmware reader's fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sysinfo_test {

using Bytes = std::vector<uint8_t>;

// One structure: the header (type, length 4 + formatted.size(), handle), the
// formatted bytes after the header, then the strings and the closing zero.
Bytes SmbiosStructure(uint8_t type, const Bytes& formatted, const std::vector<std::string>& strings,
                      uint16_t handle = 0);

// Formatted bytes of `length` - 4 zeros with string numbers placed at the
// given structure offsets (offset counted from the header's start).
Bytes Formatted(uint8_t length, std::initializer_list<std::pair<uint8_t, uint8_t>> numbers);

// Entry points with valid checksums.
Bytes SmbiosEntryPoint32(uint32_t tableAddress, uint16_t tableLength, uint16_t structureCount);
Bytes SmbiosEntryPoint64(uint64_t tableAddress, uint32_t tableMaximumSize);
Bytes LegacyDmiEntryPoint(uint32_t tableAddress, uint16_t tableLength, uint16_t structureCount);

// Concatenation.
Bytes Join(std::initializer_list<Bytes> parts);
std::string AsText(const Bytes& bytes);

}  // namespace sysinfo_test
