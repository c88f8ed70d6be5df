// The certificate verification engine: its creation (anchors by mode, the own roots) and the check of the certificates a server sent.
#pragma once

#include <cstdint>

#include "updater/net/trust/engine/cert_engine_state.h"
#include "updater/net/trust/engine/cert_store_interface.h"
#include "updater/net/trust/x509/x509_certificate.h"

// Creation modes (the low three bits must be exactly one of these).
enum : uint32_t {
  kEngineModeStoreOnly = 1,  // no built-in anchors: only the store supplies trust
  kEngineModePublic = 2,     // public roots (none ship; see CertEngineCreate)
  kEngineModeOwnRoots = 4,   // the own roots
};

// Results of the server check.
enum : int32_t {
  kServerCheckOk = 0,
  kServerCheckNoMemory = 12,
  kServerCheckPinMismatch = 13,
  kServerCheckBadArgument = 18,
  kServerCheckBadLength = 21,
  kServerCheckMalformedList = 22,
  kServerCheckBadAltNames = 24,
  kServerCheckHostMismatch = 53,
  kServerCheckWrongUsage = 55,
};

// The largest server certificate list.
inline constexpr uint64_t kServerListMaxLength = 0xFFFFFF;

// ---- Creation and the server check ----

// A new engine (free with CertEngineFree), or null: for a mode whose low three
// bits are not exactly 1, 2 or 4; without a store when `storeRequired`; when
// the own roots cannot be loaded (a SKERRY_CA_ROOTS file that cannot be read
// or holds no certificate); or when memory runs out. Mode 4 trusts the own
// roots; mode 2 the public roots, of which none ship, so only the last own
// root; mode 1 only what the store supplies. Store and client are borrowed.
CertEngine* CertEngineCreate(CertStoreInterface* store, bool storeRequired, uint32_t mode,
                             AuthenticodeHttpClientInterface* client) noexcept;
// Destroys and frees; null does nothing. No check may be running on it.
void CertEngineFree(CertEngine* engine) noexcept;

// Checks the certificates a server sent (records of a 4-byte little-endian
// length and DER or PEM bytes, the server's own first) at `time` with chain
// `flags`: the server certificate must chain to a trust point, must be meant
// for server authentication (no extended key usage, serverAuth or
// anyExtendedKeyUsage), must match one of `pins` when given, and must name
// `host` when given. Returns a kServerCheck code or the chain's result, and
// writes the chain status to *status once the chain was built (with 0x200
// added when the key usage does not allow a server).
int32_t CertEngineVerifyServerChain(CertEngine* engine, const uint8_t* list, uint64_t length,
                                    int64_t time, int32_t flags, const CertPinSpec* pins,
                                    int32_t* status, const char* host) noexcept;
// The server certificate's own tests of CertEngineVerifyServerChain, for
// checks that build the chain elsewhere: true when its usage allows a server
// (no extended key usage, serverAuth or anyExtendedKeyUsage); and whether it
// names `host` (kServerCheckOk, kServerCheckHostMismatch, or
// kServerCheckBadAltNames when its alternative names cannot be read).
bool CertEngineServerUsageAllowed(const X509Certificate& server) noexcept;
int32_t CertEngineCheckHostName(const X509Certificate& server, const char* host) noexcept;

// The same without pins and host name.
int32_t CertEngineVerifyServer(CertEngine* engine, const uint8_t* list, uint64_t length,
                               int64_t time, int32_t flags, int32_t* status) noexcept;
