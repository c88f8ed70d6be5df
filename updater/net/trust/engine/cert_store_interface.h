// The contract between the certificate engine and a certificate store, and the revocation records the engine copies from it.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"

class X509Extension;

// Store entry kinds.
enum : int32_t {
  kStoreEntryCertificate = 1,
  kStoreEntryRevocationList = 2,
};

// Ids of the functions a store may hand out through QueryCallback.
enum : int32_t {
  kStoreQueryChangeNotice = 1,        // the store reports changes by itself
  kStoreQueryTrustedCertificate = 2,  // CertStoreTrustedCertificateFn
  kStoreQueryPreCheck = 3,            // CertStorePreCheckFn
};

// One revoked certificate of a parsed revocation list (bytes borrowed).
struct RevokedCertificate {
  uint32_t serialLength;
  const uint8_t* serial;  // contents octets of the serial number
  int64_t revocationTime;
};

// A revocation list as a store hands it out (all borrowed from the store).
struct ParsedRevocationList {
  uint32_t issuerLength;
  const uint8_t* issuer;  // the issuer Name encoding
  uint32_t revokedCount;
  const RevokedCertificate* revoked;  // null: no entries
};

// An entry of a store walk. The store allocates it, gets it back on the next
// call of the same walk, and frees it when the walk ends (a null answer).
struct StoreEntry {
  int32_t kind;
  const uint8_t* certificate;  // certificate entries: the bytes (DER or PEM)
  uint32_t certificateLength;
  const ParsedRevocationList* revocationList;  // revocation entries
  int64_t nextIndex;
};

// The SHA-1 thumbprint handed to a store's pre-check function.
struct CertThumbprintRecord {
  const uint8_t* bytes;
  uint64_t length;
};

// The question put to a store's trusted-certificate function: answer 0 (and a
// function result of 0) makes the certificate a trust point.
struct CertTrustedCertificateQuery {
  int32_t size;  // 24
  int32_t thumbprintLength;
  const uint8_t* thumbprint;
  int32_t answer;  // -1 when asked
};

// A store function as QueryCallback hands it out; cast to the type of its id.
using CertStoreFunction = void (*)();
// Id 3: 0 lets chain building go on; any other value ends it with that value.
using CertStorePreCheckFn = int32_t (*)(class CertStoreInterface* store,
                                        const CertThumbprintRecord* record);
// Id 2.
using CertStoreTrustedCertificateFn = int32_t (*)(CertTrustedCertificateQuery* query);
// What a store calls when its contents change.
using CertStoreChangeFn = void (*)(void* context);

// A source of extra certificates and revocation lists for the engine. The
// engine does not own it; it must outlive every engine it is attached to.
class CertStoreInterface {
 public:
  virtual ~CertStoreInterface() = default;

  // Makes the store's contents available; false when it cannot.
  virtual bool Load() = 0;
  // Drops what Load made available.
  virtual bool ReleaseData() = 0;
  virtual bool HasCertificates() = 0;
  // The next certificate entry after `previous` (null: the first); null at
  // the end of the walk.
  virtual StoreEntry* NextCertificateEntry(StoreEntry* previous) = 0;
  // The same for revocation entries.
  virtual StoreEntry* NextCrlEntry(StoreEntry* previous) = 0;
  // Registers (or, with a null function, removes) the change callback of
  // `kind`; the answer is the store's.
  virtual int32_t SetChangeCallback(int32_t kind, CertStoreChangeFn function, void* context) = 0;
  // The function with `id`, when the store has one.
  virtual bool QueryCallback(int32_t id, CertStoreFunction* function) = 0;
  // The extended key usage the store gives an entry's certificate; may be
  // empty.
  virtual CountedPtr<X509Extension> GetEntryProperties(const StoreEntry* entry) = 0;
};

// A revoked certificate as the engine keeps it.
struct CRLEntry {
  ByteArray serial;
  int64_t revocationTime = 0;
};

// A compact copy of one revocation list. Owns its entries.
struct CRLInfo {
  CRLInfo() noexcept = default;
  CRLInfo(const CRLInfo&) = delete;
  CRLInfo& operator=(const CRLInfo&) = delete;
  ~CRLInfo();

  // A new copy of `source` (issuer and entries in order); null for an empty
  // issuer or when memory runs out. Entries whose bytes cannot be copied are
  // left out.
  static CRLInfo* CreateCompact(const ParsedRevocationList& source) noexcept;

  ByteArray issuer;
  CArrayNoThrow<CRLEntry*, CRLEntry* const&> entries;
};

using CRLInfoList = CArrayNoThrow<CRLInfo*, CRLInfo* const&>;

// Appends a compact copy of `source` to `list`; false when no copy can be
// made or the list cannot grow.
bool AppendCompactRevocationList(CRLInfoList& list, const ParsedRevocationList& source) noexcept;
// The first entry, in list order, of a list of `issuer` whose serial equals
// `serial`: true with its time in *revocationTime (may be null).
bool FindRevocation(const CRLInfoList& list, const ByteArray& issuer, const ByteArray& serial,
                    int64_t* revocationTime) noexcept;
// Destroys every list and empties `list`.
void DestroyRevocationLists(CRLInfoList& list) noexcept;
