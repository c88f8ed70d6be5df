// EULA status files: the small file beside a downloaded program component that records whether its licence agreement was accepted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/interface/updater_api.h"

class CComponentList;

// Size of the status file path, terminator included.
constexpr size_t kEulaStatusPathSize = 4096;
// Most bytes of a status file that are read.
constexpr size_t kEulaStatusReadLimit = 4096;

// A status file is the component's Kup path + ".inf". Its content is
// "<name>=<number>" (the number in upper-case hexadecimal, no line end)
// passed through the byte scrambler; an even non-zero number means agreed,
// an odd one not agreed. The scrambling is part of the file format, not a
// protection: nothing secret is in it.
struct EulaStatusFile {
  char path[kEulaStatusPathSize] = {};  // empty: no file
};

// The Kup path with ".inf" appended into `out` (`size` bytes), cut silently.
void MakeEulaStatusFilePath(char* out, size_t size, const char* kupPath);

// Stores the path (cut to 4095 characters); null stores an empty text.
void EulaStatusFileSetPath(EulaStatusFile* record, const char* path);

// Writes the status for `name` with a fresh number from the C generator.
// Returns 0; 0x1011 when the path is empty or the file cannot be created;
// AdjustFileError(0x1017) when the text cannot be written completely, in
// which case no status file is left (a missing status reads as not agreed,
// while a cut number could read as an agreed one).
[[nodiscard]] int32_t EulaStatusFileWrite(const EulaStatusFile* record, const char* name,
                                          bool agreed);

// True when the file holds an agreed status and, when `name` is given, the
// stored name equals it ignoring case. A file that cannot be read counts as
// not agreed. When `nameOut` is given and the stored name is shorter than
// `nameOutSize`, the stored name is copied into it.
[[nodiscard]] bool EulaStatusFileIsAgreed(const EulaStatusFile* record, const char* name,
                                          char* nameOut, size_t nameOutSize);

// Reads the stored name. `length` holds the buffer's size on entry and the
// name's length (n) on return. Returns 0 with the name copied when n is below
// the given size; 2 when it is not (the buffer too small); 0x1301 without a
// length pointer, or without a buffer when one would be written; 0x1011 for
// an empty path or a file that cannot be opened; 0x1012 when the file is
// empty or holds no '='.
[[nodiscard]] int32_t EulaStatusFileReadName(const EulaStatusFile* record, char* nameOut,
                                             uint64_t* length);

// Rewrites the status file at `path` as agreed, keeping its name: 0, 0x1301
// without a path, 0x1017 when the name cannot be read or is empty, or the
// write's result.
[[nodiscard]] int32_t ChangeEulaStatusAsAgreed(const char* path);

// True when every component record wanted for the mirror (category 1, flag
// 0x1000 without 0x400 and 0x40000) has an agreed status file for its file
// (the local path, or `file` when that is empty) and the file's name. True
// for an empty list.
[[nodiscard]] bool AllMarkedEulasAgreed(const CComponentList& list);
