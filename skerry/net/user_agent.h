// The User-Agent text that names the product and the machine in every request, and the folder of the running program.
#pragma once

#include <cstddef>
#include <string>

// Writes the User-Agent text into buffer (capacity bytes; cut to capacity - 1
// characters and always terminated when capacity > 0). The text carries the
// product name and version, the kernel's name and release, the distribution
// (the "UD" part, "unknown" when the system description cannot be had), the
// VA part ("VA 1; " when BRYG_VA_ENVIRONMENT exists, else "VA 0; ") or, with
// the mirror flag, "Mirror; " in its place, the application token, the
// machine identifier ("HWF: <id>; "), the location after "PLOC", the product
// line after "; PLID " (only when given), "PX 1" or "PX 0" by the proxy flag,
// and the CDI and CUD pairs (each only when both halves are non-empty). Only
// the low byte of the two flags counts. Null texts count as empty. Collects
// the system description on every call (the collector itself may keep it);
// exceptions of the collector or the identifier routine pass through.
void BuildUserAgent(char* buffer, size_t capacity, const char* productName, const char* version,
                    const char* appToken, int mirrorFlag, const char* productLineId,
                    const char* cdiFirst, const char* cdiSecond, const char* cudFirst,
                    const char* cudSecond, const char* location, int proxyFlag);

// The "UD" part of a system-information document: "Parsed"."Os"."Name", a
// space and the numbers of "Parsed"."Os"."Version" joined by "." ("debian
// 12.5"). "unknown" when the text is not such a document, the name is empty or
// there is no version number.
std::string UserAgentDistribution(const std::string& document);

// The folder of the running program, without a trailing "/" (a program in
// the root folder gives "/"). Throws std::runtime_error "Error getting name of
// path for current executable" when /proc/self/exe cannot be read.
std::string GetExecutableDirectory();
