// CRC-32 (the reflected IEEE 802.3 polynomial of zlib and gzip), continued across calls.
#pragma once

#include <cstdint>

// The CRC-32 of `length` bytes at `data`, continued from `previous` (0 for a
// fresh CRC): feeding the result of one call into the next gives the CRC of the
// joined data. A length of 0 returns `previous`; data may then be null. Runs
// carry-less-multiply folding where the processor has it (chosen once per
// process), else the byte table.
uint32_t Crc32Update(const void* data, uint64_t length, uint32_t previous);

// The same result from the byte table alone, on every processor: the form
// Crc32Update falls back to.
uint32_t Crc32UpdateTable(const void* data, uint64_t length, uint32_t previous);
