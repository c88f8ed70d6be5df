// Line-by-line and raw-byte file readers and the small text routines the machine probes use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Skerry {

// Called once per line, without its line feed (carriage returns are kept).
using LineHandler = std::function<void(const std::string& line)>;

// Reads `path` in 4096-byte blocks and hands every line that ends with a line
// feed to `handler`; text after the last line feed is not handed over. Lines
// longer than a block arrive in one piece. Returns true when the file was
// opened and read to its end, false when it cannot be opened or a read fails
// (lines read before the failure have been handed over). Never throws on its
// own; exceptions of the handler pass through with the file closed.
bool ForEachFileLine(const std::string& path, const LineHandler& handler);

// Buffers of the raw-byte readers, released with the C allocator's free.
struct FreeDeleter {
  void operator()(uint8_t* block) const { std::free(block); }
};
using MallocBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// Reads `path` from its start into a new buffer of `size` bytes (size in: the
// buffer size; out: the bytes read). Returns the buffer (the caller owns it),
// or null when the file cannot be opened, memory runs out or a read fails
// (`size` is then unchanged).
MallocBytes ReadWholeFile(const std::string& path, size_t* size);

// Reads exactly `size` bytes of `path` from `offset`. Returns a new buffer of
// that size (the caller owns it), or null when the file cannot be opened, the
// offset cannot be reached, a read fails or the file ends first.
MallocBytes ReadFileRange(const std::string& path, uint64_t offset, size_t size);

// Removes a leading double quote or apostrophe and then the last double quote
// or apostrophe with everything after it ("\"x\" # note" gives "x"). A text
// that does not begin with a quote character is returned unchanged.
std::string StripQuotes(std::string_view text);

// From the first character that is in `startSet`, the run of characters that
// are in `continuationSet` (empty when no character is in `startSet`, or when
// that first one is not in `continuationSet`).
std::string ExtractSpan(std::string_view text, std::string_view startSet,
                        std::string_view continuationSet);

// StripQuotes of what follows `prefix` when `line` begins with it, else empty.
std::string ValueAfterPrefix(std::string_view line, std::string_view prefix);

// The decimal number after the first `separator` of `line`, past spaces, tabs,
// form feeds, carriage returns and vertical tabs: the number when its digits
// end the conversion (a unit may follow), 0 when no digit follows, -1 when
// there is no separator or a sign stands before the digits. NumberAfter gives
// the value cut to 32 bits, NumberAfter64 the full 64-bit value.
int32_t NumberAfter(const std::string& line, char separator);
int64_t NumberAfter64(const std::string& line, char separator);

// `text` with each of `suffixes`, in order, removed from its end when the
// text ends with it and is longer than it.
std::string StripSuffixes(std::string_view text, const char* const* suffixes, size_t count);

// Every run of decimal digits of `text`, in order, as 64-bit numbers (runs
// beyond the 64-bit range give the largest 64-bit value). Signs are ignored.
std::vector<int64_t> ParseNumbers(const char* text);

}  // namespace Skerry
