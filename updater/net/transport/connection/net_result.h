// Result codes that the updater's download stack produces (the updater's code space; 0 is success).
#pragma once

#include <cstdint>

enum : int32_t {
  kNetOk = 0,
  kNetErrNotImplemented = 3,         // a content decoder for the coding cannot be made
  kNetErrCacheName = 4098,           // no cache file name can be created
  kNetErrDecode = 4100,              // the content decoder fails or the body does not inflate
  kNetErrSourceMissing = 4113,       // the source file (file path, or the file to be cached) is missing
  kNetErrIniMissing = 4114,          // the INI file of an INI-data URL is not available
  kNetErrFileRead = 4115,            // a file read fails; no cache entry for a key
  kNetErrCacheEmpty = 4116,          // the file to be cached is empty or its size is unreadable
  kNetErrTargetCreate = 4118,        // the target file cannot be created
  kNetErrFileWrite = 4119,           // a write to the target failed
  kNetErrBadBase64 = 4121,           // INI data that is not valid Base64
  kNetErrResumeCopy = 4122,          // a resume file cannot be copied into the target
  kNetErrFileMove = 4126,            // a file cannot be moved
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
