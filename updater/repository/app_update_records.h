// The application-update result records: update items (made, moved, destroyed, their EULA fields) and the recording of step results.
#pragma once

#include <cstdint>
#include <string>

#include "updater/interface/updater_api.h"

// Makes `item` a fresh update item: size 400, numbers 0, every string empty
// with the library's default table.
void InitUpdateItem(APP_UPDATE_ITEM* item);

// Moves `source` into the uninitialised `target`: the numbers are copied;
// each string of `target` gets the library's default table and takes over the
// source's text only when the source string uses that same table (the source
// string is then left empty, capacity 15). A string of another table stays
// with the source, and the target string stays empty.
void MoveUpdateItem(APP_UPDATE_ITEM* target, APP_UPDATE_ITEM* source);

// Returns the heap block of every string of `item` (capacity 16 or more)
// through that string's own table, leaving the strings empty.
void DestroyUpdateItem(APP_UPDATE_ITEM* item);

// Pushes `item` onto a vector of APP_UPDATE_ITEM at `vectorAt` (an ApiVector,
// possibly on a 4-byte boundary), moving it in as MoveUpdateItem does.
// Entries already in the vector keep their strings as they are when the
// storage moves. Returns 1, or 0 with the vector and `item` unchanged.
[[nodiscard]] int PushUpdateItem(void* vectorAt, APP_UPDATE_ITEM* item);

// Appends one step {12, result, kind} to the vector of APP_UPDATE_STEP at
// `stepsAt` for each kind bit set in `kinds`, in the order 1, 2, 4, 8. A
// step that the vector cannot take is left out; the others still go in.
void RecordStepResult(void* stepsAt, uint32_t kinds, uint32_t result);

// The EULA of an application as the repository client finds it.
struct AppEulaFields {
  std::string tag;
  std::string version;
  std::string eulaHash;
  std::string documentHash;
  std::string documentUrl;
  std::string effectiveDate;
  uint32_t state = 0;
};

// Appends the EULA texts to eulaTag, eulaVersion, eulaHash, eulaDocumentHash,
// eulaUrl and eulaEffectiveDate of `item`, then sets eulaState. False as
// soon as one append fails (the texts appended before it stay).
[[nodiscard]] bool FillUpdateItemEula(APP_UPDATE_ITEM* item, const AppEulaFields& eula);
