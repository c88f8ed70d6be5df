// Machine identifier: a UUID-shaped text derived from the hardware address of an Ethernet interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/bytes/no_throw_array.h"

// The identifier given when no interface qualifies.
inline constexpr char kNilMachineUuid[] = "00000000-0000-0000-0000-000000000000";

// Writes the identifier into `buffer` (`size` bytes, cut and terminated; 37
// bytes hold all of it): the one of OsMachineUuidFromInterfaces, or the nil
// identifier when that finds none. Recomputed on every call. Returns 0.
int OsGetMachineUuid(char* buffer, size_t size, uint8_t priorityFlag, const char* wanted,
                     CArrayNoThrow<uint64_t>* addresses);

// Chooses an Ethernet hardware address: physical adapters score above
// addresses shorter than 3 bytes and known virtual-adapter prefixes (00:50:56,
// 00:0C:29), plus their priority byte when `priorityFlag` is set; among the
// best, all-FF and all-EE addresses are skipped and the largest address value
// wins. With `wanted`, the first candidate whose identifier equals it is
// taken instead. With `addresses`, every table entry's address value is
// appended to it. Returns 0 with the identifier written, or -1 when no
// identifier could be derived (the buffer is untouched; last error 2 when
// memory ran out).
int OsMachineUuidFromInterfaces(char* buffer, size_t size, uint8_t priorityFlag,
                                const char* wanted, CArrayNoThrow<uint64_t>* addresses);

// Writes the identifier of `addressValue`: "0100" followed by bytes 2 to 15 of
// the MD5 digest of its eight little-endian bytes, in upper-case hexadecimal
// groups of 8-4-4-4-12 characters (cut to the buffer and terminated).
void FormatMachineUuid(char* buffer, size_t size, uint64_t addressValue);
