// The certificate verification engine: trust anchors, the store-extended certificate set, revocation lists, and the check of a server's certificates.
#pragma once

#include <cstdint>

#include "common/crypto/refcount.h"
#include "updater/net/trust/cert_store_interface.h"
#include "updater/net/trust/x509_certificate.h"
#include "updater/net/trust/x509_certificate_collection.h"

struct OsMutex;
class AuthenticodeHttpClientInterface;

// Anchor sets of CertEngineGetCollection.
enum : int32_t {
  kAnchorsStoreExtended = 0,  // any selector but 1 and 2: primary anchors plus store certificates
  kAnchorsPrimary = 1,
  kAnchorsSecond = 2,
};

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

// One anchor certificate (DER or PEM bytes, borrowed).
struct CertAnchorBlock {
  const uint8_t* data;
  uint64_t length;
};

// The engine's state. Anchors are fixed once the engine is made; the
// store-extended set and the revocation lists change under `mutex`.
struct CertEngine {
  CountedPtr<X509CertificateCollection> primaryAnchors;
  CountedPtr<X509CertificateCollection> secondAnchors;
  CRLInfoList revocationLists;
  CountedPtr<X509CertificateCollection> storeSet;  // cached; empty until built
  CertStoreInterface* store = nullptr;             // not owned
  OsMutex* mutex = nullptr;                        // recursive
  AuthenticodeHttpClientInterface* httpClient = nullptr;  // not owned
};

// ---- State and collections ----

// Empty collections and lists, a new mutex. False when the mutex cannot be made.
bool CertEngineInit(CertEngine* engine) noexcept;
// Unregisters from the store and releases its data, then frees the mutex,
// the sets and the revocation lists. The engine record itself stays.
void CertEngineDestroy(CertEngine* engine) noexcept;
int CertEngineAttachStore(CertEngine* engine, CertStoreInterface* store) noexcept;
CertStoreInterface* CertEngineGetStore(const CertEngine* engine) noexcept;
// Replaces the primary anchors with a new empty collection.
bool CertEngineCreateEmptyAnchors(CertEngine* engine) noexcept;
// Loads `count` blocks into the primary (or, with `second`, the second)
// anchors. Count 0 empties that set. Returns 1, or 0 (the set unchanged) for
// null blocks, a block that is not a certificate, or no memory.
int CertEngineLoadAnchors(CertEngine* engine, const CertAnchorBlock* blocks, uint64_t count,
                          bool second) noexcept;
// Selector 1 or 2: that anchor set; any other: the store-extended set, built
// on first use (sorted when a store took part) and kept until the store
// reports a change. May be empty.
CountedPtr<X509CertificateCollection> CertEngineGetCollection(CertEngine* engine,
                                                              int32_t selector) noexcept;
// The selected set's certificate with the same encoding; empty when none.
CountedPtr<X509Certificate> CertEngineFind(CertEngine* engine, const X509Certificate* certificate,
                                           int32_t selector) noexcept;
bool CertEngineContains(CertEngine* engine, const X509Certificate* certificate,
                        int32_t selector) noexcept;
// True (with the time in *revocationTime, may be null) when a revocation list
// of the certificate's issuer lists its serial number.
bool CertEngineIsRevoked(CertEngine* engine, const X509Certificate* certificate,
                         int64_t* revocationTime) noexcept;
// The change callback the engine registers with its store (context: engine):
// drops the cached store-extended set.
void CertEngineOnStoreChanged(void* engine) noexcept;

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
