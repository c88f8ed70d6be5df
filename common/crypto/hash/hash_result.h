// Return codes shared by the hash cores (MD5, SHA-1, SHA-2, SHA-3).
#pragma once

enum : int {
  kHashOk = 0,              // done
  kHashNullArgument = 1,    // a required pointer is null
  kHashOutputTooSmall = 2,  // the output buffer is smaller than the digest
};
