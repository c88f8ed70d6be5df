// Interface table fill that tells its caller whether this very call found the table too small.
#pragma once

#include <cstdint>

// OsGetInterfaceTable, with *tooSmall set when this call ran out of room
// (a code 8 left in the last error by an earlier call is not mistaken for it).
int InterfaceTableFill(void* table, uint64_t* size, bool* tooSmall);
