// The TLS session layer: process-wide set-up and client sessions that exchange ciphertext through memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/net/tls/openssl_function_table.h"
#include "common/net/tls/openssl_loader.h"

// Result codes of the layer (messages in ssl_errors.h).
enum : int32_t {
  kSslOk = 0,
  kSslHandshakeContinues = 1,  // a handshake (or a new one started by the peer) needs another exchange
  kSslTargetNameMismatch = 100,
  kSslInternalError = 200,
  kSslNotImplemented = 201,
  kSslBadParameters = 202,
  kSslBadCertificateFormat = 203,
  kSslNoMemory = 204,
  kSslEmptyCredential = 205,
  kSslHandshakeFailed = 206,
  kSslEncryptFailed = 207,
  kSslDecryptFailed = 208,
  kSslIncompleteMessage = 209,
  kSslLibraryNotFound = 210,
  kSslBufferTooSmall = 211,
  kSslCredentialFlagsMismatch = 212,
  kSslVerificationFailed = 214,
};

// Protocol flags of sessions and contexts.
enum : uint32_t {
  kSslFlagSsl2 = 0x1,
  kSslFlagSsl3 = 0x2,
  kSslFlagTls10 = 0x4,
  kSslFlagTls11 = 0x8,
  kSslFlagTls12 = 0x10,
  kSslFlagTls13 = 0x20,
  kSslFlagProtocolMask = 0x3f,
  kSslFlagRefused = 0x200,
  kSslFlagSuspendOnClientCertRequest = 0x1000,
};

// OpenSSL option bits that forbid one protocol each.
enum : uint64_t {
  kSslOptionNoSsl2 = 0x01000000,
  kSslOptionNoSsl3 = 0x02000000,
  kSslOptionNoTls10 = 0x04000000,
  kSslOptionNoTls12 = 0x08000000,
  kSslOptionNoTls11 = 0x10000000,
  kSslOptionNoTls13 = 0x20000000,
};

// The caller's certificate decision: the peer's chain as a chain blob (per
// certificate a 4-byte little-endian DER length and the DER bytes, the peer's
// own certificate first), its length, the verify user data and 0. Returns 0 to
// accept the peer, anything else to refuse it.
using SslVerifyCallbackFn = int32_t (*)(const uint8_t* blob, uint64_t length, void* userData,
                                        int32_t reserved);
// Alert and error texts ("SSL: %s:%s (%s)", "SSL: %s (ERR)").
using SslLogCallbackFn = void (*)(void* userData, const char* format, ...);
// Handshake-level records: is-write 0/1, content type 20, 21 or 22, the record bytes.
using SslMessageCallbackFn = void (*)(void* userData, int32_t isWrite, int32_t contentType,
                                      const void* bytes, uint64_t length);
// Key-log lines as OpenSSL gives them.
using SslKeyLogCallbackFn = void (*)(void* userData, const char* line);

// One TLS connection. Made by SslSessionCreate, freed by SslSessionFree.
struct SslSession {
  SSL* ssl;
  SSL_CTX* context;
  uint8_t serverRole;
  uint8_t ownsContext;
  SslVerifyCallbackFn verifyCallback;
  void* verifyUserData;
  void* logUserData;
  SslLogCallbackFn logCallback;
  void* messageUserData;
  SslMessageCallbackFn messageCallback;
  void* keyLogUserData;
  SslKeyLogCallbackFn keyLogCallback;
};

// A prepared OpenSSL context that sessions can share (made by the context
// functions of the client-context code, which owns it).
struct SslContext {
  SSL_CTX* context;
  uint32_t serverCapable;  // 1: sessions made from it may take the server role
  uint32_t flags;          // the protocol flags the context was made for
  std::vector<uint8_t> protocols;  // ALPN list offered to clients, wire form
};

// ---- Process-wide set-up ------------------------------------------------

// Adds a user of the layer; the first one initialises it. The tag is not read.
// Throws std::runtime_error "SSL global init error: <code>" when the
// initialisation fails (the user count stays 0 and the next call tries again).
void SslGlobalInitAcquire(int tag = 0);

// Drops a user; the last one deinitialises the layer. The tag is not read.
void SslGlobalInitRelease(int tag = 0);

// Initialises the layer when it is not: loads OpenSSL through the shared
// loader (with the optional allocation hooks, all three or none), registers
// the session index and builds the Diffie-Hellman group. Returns 0, 200
// (loader refused or failed), 204 (no memory) or 210 (libraries or names missing).
int32_t SslStreamGlobalInit(Shared::Library::OpenSSL::OpenSSLAllocateFn allocate = nullptr,
                            Shared::Library::OpenSSL::OpenSSLReallocateFn reallocate = nullptr,
                            Shared::Library::OpenSSL::OpenSSLFreeFn free = nullptr);

// Releases the layer's group, index and loader user. Sessions must be freed before.
void SslStreamGlobalDeinit();

// The table the layer calls through, or null while it is not initialised.
const Shared::Library::OpenSSL::OpenSSLFunctionTable* SslStreamFunctions();

// The Diffie-Hellman group held by the layer (built from kSslDhPrime2048 and
// generator 2), or null. Owned by the layer.
const DH* SslStreamDhGroup();

// The 2048-bit MODP group prime of RFC 3526, big-endian.
extern const uint8_t kSslDhPrime2048[256];

// ---- Sessions -----------------------------------------------------------

// The OpenSSL method for the protocol flags, or null when the flags name no
// protocol that the system allows; *options (may be null) receives the option
// bits that forbid every other protocol. TLS 1.2 is the lowest protocol
// allowed and TLS 1.3 is allowed wherever TLS 1.2 is.
const SSL_METHOD* SslProtocolMethod(uint32_t flags, uint64_t* options);

// Makes a client session. host (may be null) is sent for SNI; reserved is not
// read; context (may be null) is a shared context whose flags must equal
// `flags`; serverRole non-zero asks for the server role (only with a
// server-capable context). A client session needs a verify callback: peer
// verification is never left out. On success stores a new session in *out
// (free with SslSessionFree) and returns 0; otherwise *out is null and the
// result is 201, 202, 204 or 212. *value (may be null) is set to 0.
[[nodiscard]] int32_t SslSessionCreate(const char* host, const void* reserved, const SslContext* context,
                         int32_t serverRole, uint32_t flags, SslVerifyCallbackFn verify,
                         void* verifyUserData, SslSession** out, int32_t* value);

// Frees the session and everything it owns. Null does nothing.
void SslSessionFree(SslSession* session);

// Puts the session into its role; a client writes its first handshake message
// (read it with SslSessionTakeOutput). Returns 0, or a result code.
[[nodiscard]] int32_t SslSessionStart(SslSession* session);

// True while the handshake is not finished (false for null).
bool SslSessionInHandshake(const SslSession* session);

// Maps the return value of an SSL_read/SSL_write call to a result code.
[[nodiscard]] int32_t SslSessionCheckResult(SslSession* session, int r, bool wantReadIsFine);

// Ciphertext bytes waiting to be sent (0 for null).
uint64_t SslSessionPendingOutput(SslSession* session);

// Moves up to *length waiting ciphertext bytes into buffer and sets *length to
// the count. Returns 0; 200 with *length 0 when nothing is waiting; 202 for
// null arguments.
[[nodiscard]] int32_t SslSessionTakeOutput(SslSession* session, void* buffer, uint64_t* length);

// Encrypts plaintext into the waiting ciphertext. Returns 0, 207 or 202.
[[nodiscard]] int32_t SslSessionWrite(SslSession* session, const void* plaintext, uint64_t length);

// Hands received ciphertext to the session. Returns 0 (during the handshake:
// send what is waiting and feed more), 209 (after it: a record is incomplete),
// 1 (the peer started a new handshake), 200, 205, 208 or 202.
[[nodiscard]] int32_t SslSessionFeed(SslSession* session, const void* ciphertext, uint64_t length);

// Decrypted bytes ready to be read (0 for null).
uint64_t SslSessionPendingInput(SslSession* session);

// Reads up to *length decrypted bytes into buffer and sets *length to the
// count (0 included). Returns 0; 200 with *length 0 on failure; 202 for null arguments.
[[nodiscard]] int32_t SslSessionRead(SslSession* session, void* buffer, uint64_t* length);

// True once the peer's close_notify has been processed (false for null): the
// peer ended the TLS connection in order, so no more plaintext will come.
bool SslSessionPeerClosed(SslSession* session);
