// The updater's own TLS pieces: layer state, session log hook, and the check of a chain against the system's trust store.
#pragma once

#include <cstdint>

#include "common/net/tls/openssl_function_table.h"
#include "common/net/tls/ssl_stream.h"

// Status bits of the system-store check (those of the updater's certificate checks).
enum : uint32_t {
  kSslStoreStatusExpired = 0x1,
  kSslStoreStatusKeyUsage = 0x8,
  kSslStoreStatusNoIssuer = 0x20,
  kSslStoreStatusInvalid = 0x400,
};

// True when the updater's TLS layer holds a function table.
bool SslIsInitialized();

// Global TLS setting that this layer does not support: returns 201.
int32_t SslGlobalSetting(uint64_t value);

// Stores the log callback and its user data in the session; null session ignored.
void SslSessionSetLogCallback(SslSession* session, void* userData, SslLogCallbackFn callback);

// Decodes the certificates of a chain blob from number `skip` on into a new
// OpenSSL certificate stack (the caller frees the certificates and the stack
// through the table), or null when none was decoded. Stops at the first
// certificate that does not decode or whose length passes the blob's end.
[[nodiscard]] OPENSSL_STACK* SslChainToStack(uint32_t skip, const uint8_t* blob, uint64_t length);

// Verifies every certificate of the chain blob, each with the certificates
// after it as intermediates, against OpenSSL's default trust store. Returns 0
// (status 0) when all reach an anchor; otherwise the code and status of the
// first failure: 16/0x400 bad signature, 8/0x1 expired, 42/0x400 self-signed
// (only when strict), 6/0x20 no local issuer or invalid CA, 13/0x400 subject
// and issuer mismatch, 1/0x8 key usage, 24/0x400 other; -1/0x20 when OpenSSL,
// the store or the first certificate is not there. status may be null.
[[nodiscard]] int32_t SslVerifyChainWithDefaultStore(const uint8_t* blob, uint64_t length, uint32_t* status,
                                       bool strict);

// SslVerifyChainWithDefaultStore with the strict flag set; `reserved` is not read.
[[nodiscard]] int32_t SslVerifyWithSystemStore(const uint8_t* blob, uint64_t length, const void* reserved,
                                 uint32_t* status);
