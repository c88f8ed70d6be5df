// Result codes that the updater's download stack produces (the updater's code space; 0 is success).
#pragma once

#include <cstdint>

enum : int32_t {
  kNetOk = 0,
  kNetErrNotImplemented = 3,         // a content decoder for the coding cannot be made
  kNetErrDecode = 4100,              // the content decoder fails or the body does not inflate
  kNetErrFileRead = 4115,            // a file read fails
  kNetErrTargetCreate = 4118,        // the target file cannot be created
  kNetErrFileWrite = 4119,           // a write to the target failed
  kNetErrResumeCopy = 4122,          // a resume file cannot be copied into the target
  kNetErrFileErrorKind93 = 4128,     // a file error of the OS layer's kind 93
  kNetErrBadUrl = 4611,              // URL not recognised, or a text that may not go on the wire
  kNetErrUnexpectedAnswer = 4612,    // an answer the stack does not handle
  kNetErrServerAuth = 8193,          // 401
  kNetErrProxyAuth = 8194,           // 407
  kNetErrForbidden = 8195,           // 403
  kNetErrConnect = 8449,             // no connection, or the request cannot be sent
  kNetErrBadResponse = 8450,         // response line or head not recognised
  kNetErrNotFound = 8451,            // 404, 410
  kNetErrServer = 8452,              // 5xx other than 503 and 511
  kNetErrInterrupted = 8453,         // connection closed or broken before the end
  kNetErrRedirect = 8454,            // a redirect with its Location
  kNetErrAborted = 8455,             // aborted by the user
  kNetErrNotModified = 8456,         // 304
  kNetErrUnavailable = 8458,         // 503
  kNetErrRangeNotSatisfiable = 8459, // 416
  kNetErrMethodNotAllowed = 8460,    // 405
  kNetErrNetworkAuth = 8461,         // 511
  kNetErrTlsMissing = 8464,          // the TLS layer is not initialised
  kNetErrTlsSession = 8465,          // a TLS session cannot be created or started
  kNetErrNoMemory = 12545,
  kNetErrHostNotFound = 12547,       // the host name does not resolve
};
