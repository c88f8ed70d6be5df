// Splitting of "host", "host:port" and "[IPv6]:port" texts of the download stack.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the host part of `text` into `host` (size bytes, cut to fit; the
// brackets of an IPv6 literal removed) and returns the port that follows the
// host's ":" (0 when there is none or it is not a decimal number of at most
// 65535). A text beginning with "[" without a closing "]" gives 0 and an empty
// host; size 0 or an empty text give 0 with nothing (size 0) or an empty host written.
uint32_t ParseHostPort(const char* text, char* host, size_t size);

// The decimal port that `text` consists of: 0 when it is empty, holds
// anything but digits or passes 65535.
uint32_t PortNumber(const char* text);
