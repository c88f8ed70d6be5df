// CTLCertStoreImpl: finding, verifying, caching and serving the certificates of signed certificate trust lists.
#include "updater/net/trust/engine/ctl_cert_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/platform/os/os_file.h"
#include "updater/net/trust/engine/authenticode_http_client_interface.h"
#include "updater/net/trust/engine/cert_engine.h"
#include "updater/net/trust/x509/certificate_trust_list.h"
#include "updater/net/trust/engine/pkcs7.h"
#include "updater/net/trust/x509/x509_extension.h"

namespace {

// Thumbprints are 20 bytes, the SHA-1 size. TrustListPath and TrustListUrl refuse any other length
// before TrustListFileName reads exactly this many bytes, so the caller must supply at least 20
// readable bytes.
constexpr uint64_t kThumbprintSize = 20;

// "<hex of the 20 bytes>.stl".
std::string TrustListFileName(const uint8_t* thumbprint) {
  // Each byte becomes two lowercase hex digits, high nibble first. A first byte of 0xA7 starts the
  // name with "a7", and 20 bytes give 40 digits plus ".stl", which is the 44 characters reserved
  // below.
  static const char kDigits[] = "0123456789abcdef";
  std::string name;
  name.reserve(2 * kThumbprintSize + 4);
  for (uint64_t i = 0; i < kThumbprintSize; ++i) {
    name.push_back(kDigits[thumbprint[i] >> 4]);
    name.push_back(kDigits[thumbprint[i] & 15]);
  }
  name += ".stl";
  return name;
}

// Adds one slash unless the text already ends with one. "cache" gives "cache/", "cache/" stays as
// it is, and an empty text gives "/".
std::string WithSlash(const std::string& text) {
  return !text.empty() && text.back() == '/' ? text : text + "/";
}

}  // namespace

// ---- Configuration and the store interface -------------------------------------

bool CTLCertStoreImpl::Configure(const char* baseUrl, const char* cacheDirectory,
                                 CertEngine* verifyingEngine, int64_t referenceTime,
                                 int32_t chainFlags) noexcept {
  // The mode, engine, time and flags are set before the texts are checked. A call with a missing
  // text therefore still makes Load succeed, while hasTexts_ and the earlier texts stay unchanged.
  mode_ = kModeConfigured;
  engine_ = verifyingEngine;
  referenceTime_ = referenceTime;
  chainFlags_ = chainFlags;
  if (baseUrl == nullptr || cacheDirectory == nullptr) return false;
  try {
    // Both copies are built before either member is touched and are only swapped in afterwards. A
    // failed allocation therefore leaves both old texts in place.
    std::string url(baseUrl);
    std::string folder(cacheDirectory);
    baseUrl_.swap(url);
    cacheDirectory_.swap(folder);
    hasTexts_ = true;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CTLCertStoreImpl::Load() { return mode_ == kModeConfigured; }

bool CTLCertStoreImpl::ReleaseData() {
  certificates_.Reset();
  return true;
}

bool CTLCertStoreImpl::HasCertificates() {
  // Both the pointer and the collection it refers to must be non-empty. ReleaseData empties the
  // pointer.
  return !certificates_.IsEmpty() && !certificates_->IsEmpty();
}

StoreEntry* CTLCertStoreImpl::NextCertificateEntry(StoreEntry* previous) {
  // The caller passes null to start and then hands each returned entry back. The first call
  // allocates one zeroed entry that every later call reuses. Once nextIndex reaches the count,
  // that entry is freed and null is returned. With two certificates: null gives index 0 (nextIndex
  // 1), the next call gives index 1 (nextIndex 2), and the third call frees the entry.
  const int64_t count = certificates_.IsEmpty() ? 0 : certificates_->GetCount();
  StoreEntry* entry = previous;
  int64_t index = 0;
  if (previous != nullptr) {
    if (previous->nextIndex < 0 || previous->nextIndex >= count) {
      std::free(previous);
      return nullptr;
    }
    index = previous->nextIndex;
  } else {
    // An empty store returns null before allocating, so the caller has nothing to free.
    if (!HasCertificates()) return nullptr;
    entry = static_cast<StoreEntry*>(std::calloc(1, sizeof(StoreEntry)));
    if (entry == nullptr) return nullptr;
  }
  const CountedPtr<X509Certificate> certificate = certificates_->GetAt(index);
  entry->kind = kStoreEntryCertificate;
  entry->nextIndex = index + 1;
  entry->revocationList = nullptr;
  entry->certificate = nullptr;
  entry->certificateLength = 0;
  // A certificate without an encoding still yields an entry, with null bytes and length 0, so the
  // walk goes on past it.
  if (!certificate.IsEmpty() && !certificate->GetEncoded().IsEmpty()) {
    // The bytes stay valid while the store holds the certificate.
    entry->certificate = certificate->GetEncoded().GetData();
    entry->certificateLength = static_cast<uint32_t>(certificate->GetEncoded().GetLength());
  }
  return entry;
}

StoreEntry* CTLCertStoreImpl::NextCrlEntry(StoreEntry* /*previous*/) { return nullptr; }

int32_t CTLCertStoreImpl::SetChangeCallback(int32_t /*kind*/, CertStoreChangeFn /*function*/,
                                            void* /*context*/) {
  return 0;
}

bool CTLCertStoreImpl::QueryCallback(int32_t id, CertStoreFunction* function) {
  if (id != kStoreQueryPreCheck || function == nullptr) return false;
  *function = reinterpret_cast<CertStoreFunction>(&TrustListPreCheck);
  return true;
}

CountedPtr<X509Extension> CTLCertStoreImpl::GetEntryProperties(const StoreEntry* /*entry*/) {
  return {};
}

// ---- The pre-check -------------------------------------------------------------

int32_t TrustListPreCheck(CertStoreInterface* store, const CertThumbprintRecord* record) {
  // A null store, or a store of any other class, fails the cast and gives 21.
  auto* trustListStore = dynamic_cast<CTLCertStoreImpl*>(store);
  if (trustListStore == nullptr || record == nullptr) return kTrustListBadArgument;
  return trustListStore->PreCheck(record->bytes, record->length);
}

int32_t CTLCertStoreImpl::PreCheck(const uint8_t* thumbprint, uint64_t length) noexcept {
  if (thumbprint == nullptr || length == 0 || !hasTexts_ || cacheDirectory_.empty()) {
    return kTrustListBadArgument;
  }
  // Folders come first, then the path. The path's length check gives 12 for a thumbprint that is
  // not 20 bytes, before any file is opened or any request is made.
  int32_t result = EnsureCacheDirectories();
  if (result != 0) return result;
  std::string path;
  result = TrustListPath(thumbprint, length, path);
  if (result != 0) return result;

  CountedPtr<X509CertificateCollection> cached;
  // A cached list goes through the same parsing and signature check as a download, at the
  // configured reference time. A list whose signer no longer verifies fails here, is deleted and
  // is fetched again.
  if (LoadTrustListFile(path.c_str(), cached)) {
    result = AddCertificates(cached);
  } else {
    // Whatever is there (torn, foreign, too large, expired signer) goes; a
    // missing file is fine.
    (void)OsFileDelete(path.c_str());
    result = DownloadTrustList(thumbprint, length, path.c_str());
  }
  // Runs over every store certificate, including those added by earlier pre-checks, not only the
  // ones just loaded.
  if (result == 0) result = CheckDistributionPoints();
  return result;
}

int32_t CTLCertStoreImpl::EnsureCacheDirectories() const noexcept {
  try {
    const std::string base = WithSlash(cacheDirectory_);
    // With a cache folder "/var/c" this makes "/var/c", "/var/c/ctl" and "/var/c/crl" in that
    // order. The first folder that cannot be made stops the loop with 39.
    for (const std::string& folder : {cacheDirectory_, base + "ctl", base + "crl"}) {
      if (OsCreateDirectoryRecursive(folder.c_str()) != 0) return kTrustListNoFolder;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return kTrustListNoMemory;
  }
}

int32_t CTLCertStoreImpl::TrustListPath(const uint8_t* thumbprint, uint64_t length,
                                        std::string& path) const noexcept {
  // A wrong thumbprint length reports 12, the same code as a failed allocation.
  if (length != kThumbprintSize) return kTrustListNoMemory;
  try {
    path = WithSlash(cacheDirectory_) + "ctl/" + TrustListFileName(thumbprint);
    return 0;
  } catch (const std::bad_alloc&) {
    return kTrustListNoMemory;
  }
}

int32_t CTLCertStoreImpl::TrustListUrl(const uint8_t* thumbprint, uint64_t length,
                                       std::string& url) const noexcept {
  if (baseUrl_.size() < 2 || length != kThumbprintSize) return kTrustListNoMemory;
  try {
    url = WithSlash(baseUrl_) + "ctl/" + TrustListFileName(thumbprint);
    return 0;
  } catch (const std::bad_alloc&) {
    return kTrustListNoMemory;
  }
}

bool CTLCertStoreImpl::LoadTrustListFile(const char* path,
                                         CountedPtr<X509CertificateCollection>& out) noexcept {
  OsFile* file = OsFileOpen(path, kOsFileRead, kOsFileOpenExisting);
  if (file == nullptr) return false;
  const int64_t size = OsFileSize(file);
  ByteArray bytes;
  // The file must hold between 1 byte and 1048576 bytes and be read in full. An empty, oversized
  // or short-read file makes this false, and PreCheck then deletes it and downloads the list.
  bool ok = size > 0 && size <= kTrustListMaxCachedSize && bytes.SetLength(size) != 0 &&
            OsFileReadFull(file, bytes.GetData(), static_cast<size_t>(size)) == size;
  // The file is closed before parsing, so a parse failure leaves nothing open when PreCheck
  // deletes the file.
  OsFileClose(file);
  return ok && ParseTrustList(bytes, out);
}

int32_t CTLCertStoreImpl::DownloadTrustList(const uint8_t* thumbprint, uint64_t length,
                                            const char* path) noexcept {
  std::string url;
  // The URL is built before the client is looked up. A wrong-length thumbprint therefore reports
  // 12 rather than 57.
  const int32_t built = TrustListUrl(thumbprint, length, url);
  if (built != 0) return built;
  if (engine_ == nullptr || engine_->httpClient == nullptr) return kTrustListNoClient;
  ByteArray response;
  // Responses up to 10 MiB are accepted. One above the 1 MiB cache read limit is still saved, but
  // LoadTrustListFile refuses it, so every later pre-check downloads it again.
  const int32_t fetched =
      engine_->httpClient->Get(response, url.c_str(), url.size(), kTrustListDownloadTimeout,
                               kTrustListMaxDownloadSize, nullptr, kUserAgentUpdater);
  if (fetched != 0) return fetched;
  CountedPtr<X509CertificateCollection> certificates;
  if (!ParseTrustList(response, certificates)) return kTrustListInvalid;
  // Only a list that passed verification reaches the cache; a failed save
  // only means the next check downloads it again.
  (void)SaveTrustListFile(path, response);
  return AddCertificates(certificates);
}

// A ContentInfo of type signedData, whose SignedData encapsulates a trust
// list, verifies on the verifying engine, and carries exactly the
// certificates its subjects name.
bool CTLCertStoreImpl::ParseTrustList(const ByteArray& bytes,
                                      CountedPtr<X509CertificateCollection>& out) noexcept {
  // The outer ContentInfo is parsed without its children. Its content is the whole [0] element,
  // which SignedData::Parse then decodes with children.
  CountedPtr<CPKCS7::ContentInfo> outer = CPKCS7::ContentInfo::Parse(bytes, false);
  if (outer.IsEmpty() || outer->GetContentType() == nullptr ||
      std::strcmp(outer->GetContentType(), kOidPkcs7SignedData) != 0) {
    return false;
  }
  CountedPtr<CPKCS7::SignedData> signedData = CPKCS7::SignedData::Parse(outer->GetContent(), true);
  if (signedData.IsEmpty() || signedData->GetContentInfo().IsEmpty()) return false;
  const char* type = signedData->GetContentInfo()->GetContentType();
  if (type == nullptr || std::strcmp(type, kOidCertificateTrustList) != 0) return false;
  // The expected content type is passed down, so a signer whose content-type attribute names
  // something other than a trust list fails. The chain is built on engine_ with the configured
  // time and flags.
  if (signedData->Verify(engine_, referenceTime_, chainFlags_, kOidCertificateTrustList) != 0) {
    return false;
  }
  CountedPtr<CertificateTrustList> list;
  // Create reports only through list: an empty pointer afterwards means the encapsulated trust
  // list did not decode.
  CertificateTrustList::Create(list, signedData->GetContentInfo()->GetContent());
  if (list.IsEmpty() || signedData->GetCertificates().IsEmpty()) return false;
  if (!CheckTrustListSubjects(*list, *signedData->GetCertificates())) return false;
  // The store receives every certificate embedded in the SignedData, each of which
  // CheckTrustListSubjects has just found among the list's subjects.
  out = signedData->GetCertificates();
  return true;
}

int32_t CTLCertStoreImpl::AddCertificates(
    const CountedPtr<X509CertificateCollection>& certificates) noexcept {
  // A verified list that carries no certificates still gives 21.
  if (certificates.IsEmpty() || certificates->IsEmpty()) return kTrustListBadArgument;
  if (certificates_.IsEmpty()) {
    // The first collection is kept by reference, not copied. Every later list is appended into
    // that same collection object.
    certificates_ = certificates;
    return 0;
  }
  return certificates_->AddRange(certificates.Get(), false) ? 0 : kTrustListNoMemory;
}

// Revocation data is not fetched; a distribution-points extension must still
// be readable.
int32_t CTLCertStoreImpl::CheckDistributionPoints() const noexcept {
  // A store with no certificates passes.
  if (certificates_.IsEmpty()) return 0;
  for (int64_t i = 0, n = certificates_->GetCount(); i < n; ++i) {
    const CountedPtr<X509Certificate> certificate = certificates_->GetAt(i);
    if (certificate.IsEmpty()) continue;
    const CountedPtr<X509ExtensionCollection> extensions = certificate->GetExtensions();
    // Certificates without a CRL distribution-points extension are skipped. One that has it gives
    // 12 when the extension cannot be fetched or the distribution-points object cannot be made
    // from it.
    if (extensions.IsEmpty() || !extensions->Contains(kOidCrlDistributionPoints)) continue;
    const CountedPtr<X509Extension> extension = extensions->Get(kOidCrlDistributionPoints);
    if (extension.IsEmpty()) return kTrustListNoMemory;
    const CountedPtr<CRLDistributionPointsExtension> points =
        MakeCounted<CRLDistributionPointsExtension>(*extension);
    if (points.IsEmpty()) return kTrustListNoMemory;
  }
  return 0;
}

// ---- Helpers ---------------------------------------------------------------------

bool CheckTrustListSubjects(const CertificateTrustList& list,
                            const X509CertificateCollection& certificates) noexcept {
  // Counts are compared first: 3 subjects with 3 certificates go on to the search, while 3
  // subjects with 4 certificates fail at once.
  const int64_t count = certificates.GetCount();
  if (list.GetSubjectCount() != count) return false;
  for (int64_t i = 0; i < count; ++i) {
    const CountedPtr<X509Certificate> certificate = certificates.GetAt(i);
    ByteArray thumbprint;
    // Each certificate is hashed with the list's own subject algorithm. The result is then
    // searched for linearly among the first count subjects.
    if (certificate.IsEmpty() || !certificate->GetThumbprint(list.GetSubjectAlgorithm(), thumbprint)) {
      return false;
    }
    bool listed = false;
    for (int64_t s = 0; s < count && !listed; ++s) listed = list.GetSubject(s) == thumbprint;
    if (!listed) return false;
  }
  return true;
}

bool SaveTrustListFile(const char* path, const ByteArray& bytes) noexcept {
  if (path == nullptr || *path == '\0' || bytes.IsEmpty()) return false;
  // The save is begun on the target path, written in one call, and then committed. A short write
  // aborts the save instead of committing it.
  OsFileSave* save = OsFileSaveBegin(path);
  if (save == nullptr) return false;
  const int64_t length = bytes.GetLength();
  if (OsFileWrite(OsFileSaveHandle(save), bytes.GetData(), static_cast<size_t>(length)) != length) {
    OsFileSaveAbort(save);
    return false;
  }
  // Only a commit result of 0 counts as saved.
  return OsFileSaveCommit(save) == 0;
}
