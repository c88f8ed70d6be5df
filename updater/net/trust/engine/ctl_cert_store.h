// CTLCertStoreImpl: the certificate store that widens trust with signed certificate trust lists, cached in a folder and fetched from the CA host.
#pragma once

#include <cstdint>
#include <string>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/refcount.h"
#include "updater/net/trust/engine/cert_store_interface.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"

struct CertEngine;
class CertificateTrustList;

// Results of the trust-list pre-check besides 0 and the download client's codes.
enum : int32_t {
  kTrustListNoMemory = 12,        // also a thumbprint that is not 20 bytes
  kTrustListBadArgument = 21,     // no store, thumbprint or cache folder; a list without certificates
  kTrustListNoFolder = 39,        // a cache folder cannot be made
  kTrustListInvalid = 40,         // a downloaded list fails parsing or verification
  kTrustListNoClient = 57,        // the verifying engine has no download client
};

// The largest cached list that is read (a larger one is fetched again).
inline constexpr int64_t kTrustListMaxCachedSize = 1048576;
// The largest list that is downloaded.
inline constexpr uint64_t kTrustListMaxDownloadSize = 10485760;
inline constexpr int32_t kTrustListDownloadTimeout = 60;

// One store per server check. When chain building meets a certificate it
// calls the pre-check (query 3) with the certificate's SHA-1 thumbprint; the
// store then loads the list named after it from "<cache>/ctl/<hex>.stl", or
// downloads it from "<base URL>/ctl/<hex>.stl" and caches it. A list counts
// only when its signature verifies on the verifying engine (at the reference
// time, with the chain flags) and its subjects name exactly the certificates
// it carries; those certificates then become store certificates. A cached
// list is checked like a downloaded one; a cached file that fails is
// replaced. No locks: one thread uses a store.
class CTLCertStoreImpl final : public CertStoreInterface {
 public:
  enum : int32_t {
    kModeNew = 0,
    kModeConfigured = 2,
  };

  CTLCertStoreImpl() noexcept = default;
  CTLCertStoreImpl(const CTLCertStoreImpl&) = delete;
  CTLCertStoreImpl& operator=(const CTLCertStoreImpl&) = delete;
  ~CTLCertStoreImpl() override = default;

  // Sets mode 2 and stores engine (borrowed), time and flags; then copies
  // the two texts. False when either text is missing (the old texts stay) or
  // cannot be copied.
  bool Configure(const char* baseUrl, const char* cacheDirectory, CertEngine* verifyingEngine,
                 int64_t referenceTime, int32_t chainFlags) noexcept;

  // ---- CertStoreInterface ----
  // True once configured.
  bool Load() override;
  // Drops the store certificates; true.
  bool ReleaseData() override;
  bool HasCertificates() override;
  // Walks the store certificates (entries of kind 1; the bytes are the
  // certificate's DER, borrowed from the store).
  StoreEntry* NextCertificateEntry(StoreEntry* previous) override;
  // This store has no revocation lists: always null.
  StoreEntry* NextCrlEntry(StoreEntry* previous) override;
  // Nothing is registered; 0.
  int32_t SetChangeCallback(int32_t kind, CertStoreChangeFn function, void* context) override;
  // Id 3 gives TrustListPreCheck; other ids are refused.
  bool QueryCallback(int32_t id, CertStoreFunction* function) override;
  // Always empty.
  CountedPtr<X509Extension> GetEntryProperties(const StoreEntry* entry) override;

  // The pre-check for one thumbprint (see TrustListPreCheck).
  int32_t PreCheck(const uint8_t* thumbprint, uint64_t length) noexcept;

  int32_t GetMode() const noexcept { return mode_; }
  // The certificates of every list loaded so far; may be empty.
  const CountedPtr<X509CertificateCollection>& GetCertificates() const noexcept {
    return certificates_;
  }

 private:
  int32_t EnsureCacheDirectories() const noexcept;
  int32_t TrustListPath(const uint8_t* thumbprint, uint64_t length, std::string& path) const noexcept;
  int32_t TrustListUrl(const uint8_t* thumbprint, uint64_t length, std::string& url) const noexcept;
  bool LoadTrustListFile(const char* path, CountedPtr<X509CertificateCollection>& out) noexcept;
  int32_t DownloadTrustList(const uint8_t* thumbprint, uint64_t length, const char* path) noexcept;
  bool ParseTrustList(const ByteArray& bytes, CountedPtr<X509CertificateCollection>& out) noexcept;
  int32_t AddCertificates(const CountedPtr<X509CertificateCollection>& certificates) noexcept;
  int32_t CheckDistributionPoints() const noexcept;

  int32_t mode_ = kModeNew;
  CertEngine* engine_ = nullptr;
  int64_t referenceTime_ = 0;
  int32_t chainFlags_ = 0;
  std::string baseUrl_;
  std::string cacheDirectory_;
  bool hasTexts_ = false;
  CountedPtr<X509CertificateCollection> certificates_;
};

// The store's pre-check (query 3) for chain building: makes sure the list
// named after the thumbprint is loaded. 0 lets the build go on; 21 for a
// null store or record, an empty or null thumbprint or no cache folder; 39
// when a cache folder cannot be made; 12 for a thumbprint that is not 20
// bytes (nothing is read or fetched) or no memory; 57 without a download
// client; 40 for a downloaded list that is not valid; otherwise the download
// client's code (38 for a list the CA host does not have).
int32_t TrustListPreCheck(CertStoreInterface* store, const CertThumbprintRecord* record);

// True when the list's subjects are exactly the thumbprints (with the list's
// subject algorithm) of `certificates`: same count, and each certificate's
// thumbprint among the subjects. Two empty lists match.
bool CheckTrustListSubjects(const CertificateTrustList& list,
                            const X509CertificateCollection& certificates) noexcept;

// Writes `bytes` to `path` through a temporary file in the same folder and a
// rename, so that a reader never sees half a list. False for a missing path,
// empty bytes or a failed write (the old file then stays as it was).
bool SaveTrustListFile(const char* path, const ByteArray& bytes) noexcept;
