// User-Agent text of the program's requests, and the folder of the running executable.
#pragma once

#include <cstddef>
#include <string>

// Writes the User-Agent text into buffer (capacity bytes, cut to fit, always
// terminated when capacity > 0). mirrorFlag set: the text carries "Mirror; " in
// place of the "VA 0; "/"VA 1; " part. productLineId adds "; PLID <id>"; the CDI
// and CUD pairs are added only when both halves are non-empty; location follows
// "PLOC"; proxyFlag gives "PX 1" or "PX 0". Null texts count as empty.
//
// This is the small formatter the updater's User-Agent request needs: it does
// not yet read the distribution ("UD unknown") or the machine identifier.
void BuildUserAgent(char* buffer, size_t capacity, const char* productName, const char* version,
                    const char* appToken, int mirrorFlag, const char* productLineId,
                    const char* cdiFirst, const char* cdiSecond, const char* cudFirst,
                    const char* cudSecond, const char* location, int proxyFlag);

// The folder of the running executable, without a trailing "/" (the root folder
// stays "/"). Throws std::runtime_error "Error getting name of path for current
// executable" when /proc/self/exe cannot be read.
std::string GetExecutableDirectory();
