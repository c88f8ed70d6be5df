// Per-thread last error of the OS layer and its translation to portable codes.
#pragma once

#include <cstdint>

// Kinds of the recorded value.
enum : int32_t {
  kOsErrorKindErrno = 0,     // code is an errno value
  kOsErrorKindResolver = 1,  // code is a non-zero getaddrinfo status
  kOsErrorKindPortable = 2,  // code is already a portable code
};

// Portable codes that callers compare against.
enum : uint32_t {
  kOsErrNone = 0,
  kOsErrOther = 1,
  kOsErrNoMemory = 2,
  kOsErrIo = 3,
  kOsErrUnreadable = 5,
  kOsErrTooLong = 8,
  kOsErrInvalid = 10,
  kOsErrNotFound = 11,
  kOsErrAccess = 13,
  kOsErrTimedOut = 15,
  kOsErrWouldBlock = 16,
  kOsErrInterrupted = 17,
  kOsErrExists = 20,
  kOsErrRefused = 23,
  kOsErrLibrary = 24,
  kOsErrBrokenPipe = 25,
  kOsErrNotConnected = 26,
  kOsErrReset = 27,
};

// Records {kind, code} for the calling thread. Does nothing when no per-thread
// record can be made.
void OsSetLastError(int32_t kind, int32_t code);

// Same as OsSetLastError(kOsErrorKindErrno, err): records an errno value, the
// current errno when none is given.
void OsRecordErrno(int err);
void OsRecordErrno();

// Same as OsSetLastError(kOsErrorKindPortable, code).
void OsSetPortableError(int32_t code);

// The calling thread's last error as a portable code; 0 for a thread that
// recorded nothing, 5 when no per-thread record exists or can be made.
uint32_t OsGetLastError();

// The errno value behind the calling thread's last error, for the system's
// own text of it (strerror); 0 when the last error came from elsewhere.
int OsGetLastErrno();

// Creates the process-wide thread key; run once by the functions above.
// Returns 0 on success, the pthread error otherwise.
int OsLastErrorKeyInit();
