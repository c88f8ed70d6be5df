// Channel lists and the update throttle: the two throttles of an update list's "SETUP" and "PRELIMINARY" sections, and the newest-engine test.
#pragma once

#include <cstdint>

class CListBase;

// The draw of a throttle: a value of the process-wide C generator by default.
using ThrottleRandom = int (*)();

// The throttle rule on section `section` of the list at `path`, at time `now`
// (seconds since 1970) after the last attempt `last` (-1: never). The chance
// p is "UpdateProb" (unsigned, default 0), divided by the whole hours since
// the last attempt when that lies in the past. Yes when p is 0, when the
// deadline "UpdateMaxDelay" (an absolute time, default 0) is not later than
// now, or when random() % p is 0 (a chance of 1 in p).
bool ThrottleAllows(const char* path, const char* section, int64_t last, int64_t now, ThrottleRandom random);

// Whether an update run installs modules now: the rule on "SETUP" at the
// current time with the C generator.
bool ShouldUpdateNow(const char* path, int64_t last);
// Whether the preliminary list is read in this run: the rule on "PRELIMINARY".
bool ShouldUpdatePreliminaryNow(const char* path, int64_t last);

// False when the list offers, for the highest installed engine module of this
// platform in `baseList`, a level chain that ends at its build or beyond.
bool IsInstalledEngineNewest(const char* path, const CListBase& baseList);
