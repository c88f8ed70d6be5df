// Keyless byte scramblers that keep stored or in-memory text from casual reading.
//
// Neither is encryption: anyone with this code can undo them. Their tables and
// constants are part of the stored formats and never change.
#pragma once

#include <cstddef>

// Scrambles count bytes in place, one byte at a time independent of position.
void ByteScramblerEncode(void* bytes, size_t count);

// Undoes ByteScramblerEncode in place.
void ByteScramblerDecode(void* bytes, size_t count);

// XORs count bytes in place with a fixed keystream, starting at keystream
// position `position` for the first byte. Its own inverse; scrambling a
// buffer in pieces, each from the position where the previous one ended,
// equals scrambling it in one call.
void ScrambleMemory(void* bytes, size_t position, size_t count);
