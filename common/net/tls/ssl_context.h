// TLS client contexts: cipher profiles, protocol ranges and client credentials prepared once for many sessions.
#pragma once

#include <cstdint>

#include "common/net/tls/ssl_stream.h"

// Certificate and key formats of the credential functions.
enum : int32_t {
  kSslFormatDer = 0,     // certificate DER, no key
  kSslFormatPem = 1,     // certificate PEM, key PEM (encrypted keys use the password)
  kSslFormatPkcs12 = 2,  // certificate, key and authorities in a PKCS #12 container; key PEM
  kSslFormatDerRsa = 3,  // certificate DER, key DER RSA
  kSslFormatDerEc = 4,   // key DER EC (refused as a certificate format)
};

// A cipher profile: protocol byte (bit 0 TLS 1.0 .. bit 3 TLS 1.3), the
// cipher list for TLS 1.2 and below, and the TLS 1.3 suites (null-terminated).
struct SslCipherProfile {
  const char* name;
  uint8_t protocols;
  const char* cipherList;
  const char* const* tls13Suites;
};

// The profile whose name has the same 32-bit FNV-1 hash as `name`, or null
// (also for null or ""). Only "Default" exists.
const SslCipherProfile* SslCipherProfileFind(const char* name);

// `flags` with the protocol bits (0x3f) replaced by those of the profile.
uint32_t SslCipherProfileProtocols(const SslCipherProfile* profile, uint32_t flags);

// Makes a client context: with a profile name (flags must then carry no
// protocol bits) its protocols and ciphers; without one the caller's protocol
// bits and the "Default" ciphers. On success *out holds a new record (free it
// with SslContextFree) and the result is 0; otherwise *out is null and the
// result is 202 (arguments), 201 (no method or no usable cipher setting) or
// 204 (no memory). The layer must be initialised.
[[nodiscard]] int32_t SslContextCreate(const char* profileName, uint32_t flags, SslContext** out);

// SslContextCreate without a profile, then SslContextLoadCredentials. On a
// failure the record is freed, *out is null and the code is returned.
[[nodiscard]] int32_t SslContextCreateWithCredentials(const void* cert, uint32_t certLength,
                                                      int32_t certFormat, const void* key,
                                                      uint32_t keyLength, int32_t keyFormat,
                                                      const char* password, uint64_t reserved,
                                                      uint32_t flags, SslContext** out);

// Loads a client certificate (and key, and for PKCS #12 the authorities) into
// the OpenSSL context. 0; 201 for flags with 0x100 or 0x200; 202 without
// certificate data, or without key data when the key format asks for a key;
// 203 for data that does not decode or is refused (a PKCS #12 container that
// cannot be opened included); 204 when a memory BIO cannot be made.
[[nodiscard]] int32_t SslContextLoadCredentials(SSL_CTX* context, const void* cert,
                                                uint32_t certLength, int32_t certFormat,
                                                const void* key, uint32_t keyLength,
                                                int32_t keyFormat, const char* password,
                                                uint64_t reserved, uint32_t flags);

// Frees the OpenSSL context and the record. Null does nothing.
void SslContextFree(SslContext* record);

// ALPN selection over the record's protocol list (`arg`): 0 when a protocol
// was chosen, 3 (no acknowledgement) when the list is empty or nothing matches.
int SslAlpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                          const unsigned char* clientList, unsigned int clientLength, void* arg);
