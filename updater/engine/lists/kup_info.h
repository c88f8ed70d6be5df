// Kup package files: their embedded description and payload, the package signature, and reading a folder of packages into a module list.
#pragma once

#include <cstddef>
#include <cstdint>

class CListBase;
class IInputStream;

// A Kup file is a signed message whose content holds an INI text that begins
// with "[update_info]", the 17-byte data marker "[update_data]" CR LF 0x1A
// NUL, and "filesize" bytes of payload whose CRC-32 is "crc".

// Results of ReadKupUpdateInfo (0 is success).
enum : int32_t {
  kKupErrOpen = 0x1011,       // the Kup file cannot be opened
  kKupErrContent = 0x1012,    // no info text, no marker, short data or CRC mismatch
  kKupErrRead = 0x1013,       // reading the Kup file failed
  kKupErrSize = 0x1014,       // its size cannot be read
  kKupErrTempName = 0x1015,   // no temporary file name can be made
  kKupErrCreate = 0x1016,     // the info file or the data target cannot be created
  kKupErrWrite = 0x1017,      // a short write
  kKupErrDiskFull = 0x1020,   // a write failed for a full device
  kKupErrSignature = 0x1101,  // the signature check failed
  kKupErrNoMemory = 0x3101,   // no memory for the file contents
};

// Data target of ReadKupUpdateInfo that asks for the full check without
// writing the payload anywhere.
inline const char* const kKupCheckOnly = reinterpret_cast<const char*>(-1);

// Reads the description of the Kup at `kupPath`. `dataTarget` selects the mode:
//   null           description only: the info text and the marker must lie in
//                  the first 64 KiB; no size, CRC or signature check;
//   kKupCheckOnly  the whole file: size, CRC and (unless skipSignature) the
//                  signature are checked, nothing is written;
//   a path         the same check, then the payload is written to that path
//                  (created or emptied; deleted again after a short write).
// When the signature is checked it is checked first, and the info text, the
// marker and the payload are looked for only inside the signed content, so
// bytes outside it cannot describe the package.
// The info text goes to a new temporary file ("QSFX" prefix, TMPDIR). With
// `infoPath` (`infoPathSize` bytes; its first character is cleared on entry)
// that file stays after a success and its name is handed out: the caller
// reads it with the INI functions, then drops it from the INI cache and
// deletes it. Without `infoPath`, and after every failure, the file is gone
// and nothing of it is in the INI cache when this returns.
// Returns 0 or one of the kKupErr codes.
[[nodiscard]] int32_t ReadKupUpdateInfo(const char* kupPath, const char* dataTarget, char* infoPath,
                                        size_t infoPathSize, bool skipSignature);

// Checks the signed message in `stream` (read from its start) with the
// update-signing trust (VerifyPgpSignatureStream): the certified signer must
// carry the update lists' signer name. Returns 0 for valid content, whose
// place in the stream goes to the outputs; 9 when the stream cannot be
// attached; 2 for every message the check refuses.
[[nodiscard]] int32_t VerifyKupSignature(IInputStream* stream, uint64_t* contentOffset,
                                         uint64_t* contentLength);

// Reads every Kup of `folder` matching `pattern` (folders skipped) with the
// full check (the signature only unless skipSignature) and stores its record
// into `list`, from index `start` on: an index inside the list overwrites
// that entry, one at or past its end grows the list. Each record gets 0x200,
// `flags` and the Kup's path as `file`; one without "size" gets the file's
// size. With enginesOnly only category 3 is stored; with skipEqual a record
// equal to one of the list (CListBase::FindEqual) is left out.
// A Kup whose content is bad (no info text or marker, short data, CRC
// mismatch, failed signature, a section the record reader refuses) is
// deleted; a Kup that cannot be read for another reason (open, read, memory,
// temporary file) is left in place and skipped.
// Returns the number of records stored; 0 when the folder cannot be searched.
int64_t AddKupFilesFromFolder(const char* folder, CListBase* list, int64_t start, uint32_t flags,
                              bool enginesOnly, bool skipEqual, const char* pattern, bool skipSignature);
