// Whole-file read and save, copies beside a place and random names: the file steps that publishing and the run that feeds it share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Skerry {

// The whole file. Throws std::runtime_error "Reading file: <path> failed."
// (path shown with its control characters replaced) when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Writes content beside path and renames it over path once complete; the
// parent folders are created when missing, and with `mode` the file gets
// those access bits before it takes the name. On failure path is left as it
// was and a FileWriteError carries the cause; `openError`, when not empty, is
// its text when the new file cannot be started.
void SaveWholeFile(const std::string& path, const std::string& content,
                   std::optional<uint32_t> mode = std::nullopt, const std::string& openError = "");

// Copies `source` into a new file beside `destination`, with `mode`, and
// renames it over `destination` once whole, so that a reader sees the earlier
// file or the new one. Shares the blocks where the file system can (a
// reflink). 0, or the errno of the step that failed; `destination` is then
// as it was.
int CopyFileAside(const std::string& source, const std::string& destination, uint32_t mode);
// Copies the entry `sourceLeaf` of the folder open at `sourceFolder` into a
// new file `name` of the folder open at `destinationFolder`, made by this
// call (EEXIST where anything is there already), so that the copy is
// written under that one name: its bytes (shared where the file system can),
// `mode` and, with `modifiedNs`, that modification time, then synced. Unless
// `destinationLeaf` is empty, it is then renamed over that entry of the same
// folder, so that a reader sees the earlier file or the whole copy. 0, or
// the errno of the step that failed: the new file is then removed again, and
// `destinationLeaf` is as it was.
int CopyFileAsideAt(int sourceFolder, const std::string& sourceLeaf, int destinationFolder, const std::string& name,
                    const std::string& destinationLeaf, uint32_t mode,
                    std::optional<int64_t> modifiedNs = std::nullopt);

// The pattern with every '%' replaced by a random lower-case hexadecimal
// digit, for names nobody else uses. Throws std::runtime_error when the
// system's random source cannot be read.
std::string RandomHexName(const std::string& pattern);

}  // namespace Skerry
