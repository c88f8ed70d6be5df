// The build step of a mirror run: from the prepared lists to a mirror folder whose files and lists agree.
#pragma once

#include <cstdint>

struct CUpdaterContext;

// Builds the mirror of the handle's prepared lists (after the upstream lists
// were fetched and read for the mirror): scans the mirror folder and the
// update-files folder, marks what to fetch and drop, downloads (operation 2),
// places the files and writes the lists (operation 3), deletes the superseded
// files (operation 7) and removes "tempMirror". The first failure ends the
// build and is returned; after a failed download nothing is placed, written
// or deleted, and what did arrive waits in "tempMirror" for the next run.
// The handle needs its params (with a mirror record), list set, download
// manager and mirror.
[[nodiscard]] int32_t BuildMirror(CUpdaterContext* handle);
