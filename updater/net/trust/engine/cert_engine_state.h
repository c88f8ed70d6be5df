// The certificate engine's state: anchor sets, the store-extended set and revocation lists, and the lookups a chain build makes in them.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/refcount.h"
#include "updater/net/trust/engine/cert_store_interface.h"
#include "updater/net/trust/x509/x509_certificate.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"

struct OsMutex;
class AuthenticodeHttpClientInterface;

// Anchor sets of CertEngineGetCollection.
enum : int32_t {
  kAnchorsStoreExtended = 0,  // any selector but 1 and 2: primary anchors plus store certificates
  kAnchorsPrimary = 1,
  kAnchorsSecond = 2,
};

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
