// Component copies to the mirror: components that waited in "tempMirrorPCU" for their licence agreement are moved into the mirror once agreed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/interface/updater_api.h"

struct CUpdaterContext;

// Result of MoveAgreedPcusToMirror.
struct PcuMoveResult {
  int32_t moved = 0;   // components moved into the mirror
  int32_t result = 0;  // 0, or the code that stopped the moves
  std::vector<std::string> names;  // the file names they got in the mirror
};

// True when every component of `folder` whose name occurs in `names`
// (ignoring case) has an agreed EULA status file. Reads the folder's Kups
// without their signature (size and CRC only); bad files are deleted.
[[nodiscard]] bool AllNamedPcusAgreed(const char* folder, const char* names);

// Moves every "*.kup" of `folder` with an agreed status into `mirrorFolder`
// under a fresh "kalv%08X.kup" name (mode 0644) and deletes its status file.
// Each one first passes the package check with its signature; a bad one is
// deleted with its status file and its code ends the moves. 0x1002 when no
// mirror name can be made, AdjustFileError(0x101A) when a move fails; the
// moves stop at the first failure, those done before stay.
[[nodiscard]] PcuMoveResult MoveAgreedPcusToMirror(const char* folder, const char* mirrorFolder);

// The worker of UpdCopyPcusToMirror: moves the agreed components of the
// update-files folder's "tempMirrorPCU" into the mirror folder, deletes that
// folder once it holds no Kup, and, when anything was moved, rewrites the
// mirror's main list from the files the published list names plus the
// components moved (files no list names stay out of it; "dll" and "dylib"
// lists stay). A moved component supersedes a listed one of the same name
// with a lower build, whose file is deleted once the new list is in place. When a component named in the selection is not agreed,
// the mirror callback gets event 5 and then event 0 with 0x3404 (without a
// mirror callback the result is 0x3404). Returns 0x3304 without params,
// 0x3303 without mirror params, else the first failure: 0x3404 as above, a
// move's code (after the list was rewritten for the components moved before
// it), or the list rewrite's code.
[[nodiscard]] int32_t CopyPcusToMirror(CUpdaterContext* handle, const UPDATER_PARAMS* params);
