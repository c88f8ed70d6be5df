// CertEngine state: anchor sets, the store-extended set built under the engine mutex, store change notices and revocation lookup.
#include "updater/net/trust/engine/cert_engine_state.h"

#include <new>

#include "common/platform/os/os_process.h"

namespace {

// Holds the engine mutex for a scope.
class EngineLock {
 public:
  // The mutex pointer is copied once, and a null mutex (as left by CertEngineDestroy or a failed
  // CertEngineInit) makes locking and unlocking do nothing.
  explicit EngineLock(CertEngine* engine) : mutex_(engine->mutex) {
    if (mutex_ != nullptr) OsMutexLock(mutex_);
  }
  ~EngineLock() {
    if (mutex_ != nullptr) OsMutexUnlock(mutex_);
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  OsMutex* mutex_;
};

// Second argument of SetSize for the store-extended set, which starts with no elements.
constexpr int64_t kStoreSetGrowStep = 200;

// Makes the store's certificates available and registers for its change
// notices. *registered is whether the store took the registration.
bool EnsureStoreLoaded(CertEngine* engine, bool* registered) {
  CertStoreInterface* store = engine->store;
  *registered = false;
  // Load is called only when the store reports no certificates yet; a store that already has them
  // is used as it is.
  if (!store->HasCertificates() && !store->Load()) return false;
  CertStoreFunction notice = nullptr;
  // The engine registers its own change callback only when the store has no change-notice function
  // of its own: the query fails or hands back null.
  if (!store->QueryCallback(kStoreQueryChangeNotice, &notice) || notice == nullptr) {
    *registered = store->SetChangeCallback(1, CertEngineOnStoreChanged, engine) != 0;
  }
  return true;
}

// Primary anchors plus the store's certificates (sorted), with the store's
// revocation lists copied into the engine. Called with the mutex held.
CountedPtr<X509CertificateCollection> BuildStoreCollection(CertEngine* engine) {
  // Any failure while setting up the set or copying the primary anchors returns an empty pointer,
  // so storeSet stays unbuilt and the next CertEngineGetCollection call tries again.
  CountedPtr<X509CertificateCollection> set = MakeCounted<X509CertificateCollection>();
  if (set.IsEmpty() || !set->SetSize(0, kStoreSetGrowStep)) return {};
  if (!engine->primaryAnchors.IsEmpty() && !set->AddRange(engine->primaryAnchors.Get(), false)) {
    return {};
  }
  CertStoreInterface* store = engine->store;
  // Without a store the set is only the primary anchors, in their own order and unsorted.
  if (store == nullptr) return set;

  bool registered = false;
  if (!EnsureStoreLoaded(engine, &registered)) return {};
  for (StoreEntry* entry = store->NextCertificateEntry(nullptr); entry != nullptr;
       entry = store->NextCertificateEntry(entry)) {
    if (entry->kind != kStoreEntryCertificate || entry->certificate == nullptr ||
        entry->certificateLength == 0) {
      continue;
    }
    ByteArray bytes;
    // A store entry that cannot be copied or parsed is skipped, so one bad entry does not fail the
    // whole build. This is unlike CertEngineLoadAnchors, where any bad block fails.
    if (bytes.Assign(entry->certificateLength, entry->certificate) == 0) continue;
    CountedPtr<X509Certificate> certificate = X509Certificate::Create(bytes);
    if (certificate.IsEmpty()) continue;
    CountedPtr<X509Extension> usage = store->GetEntryProperties(entry);
    // The usage the store gives an entry replaces the certificate's own extended key usage. A
    // failure to set it is ignored.
    if (!usage.IsEmpty()) (void)certificate->SetExtendedKeyUsage(usage);
    (void)set->Add(certificate);
  }
  set->Sort();

  // The lists are the store's current ones, not added again on every rebuild.
  DestroyRevocationLists(engine->revocationLists);
  // The lists are cleared and refilled while the caller holds the mutex. CertEngineIsRevoked takes
  // the same mutex, so it sees either the old lists or the complete new ones.
  for (StoreEntry* entry = store->NextCrlEntry(nullptr); entry != nullptr;
       entry = store->NextCrlEntry(entry)) {
    if (entry->revocationList != nullptr) {
      (void)AppendCompactRevocationList(engine->revocationLists, *entry->revocationList);
    }
  }
  // Only a registration made by this call is undone here, and the store's loaded data is released
  // with it.
  if (registered) {
    (void)store->SetChangeCallback(1, nullptr, nullptr);
    (void)store->ReleaseData();
  }
  return set;
}

}  // namespace

bool CertEngineInit(CertEngine* engine) noexcept {
  if (engine == nullptr) return false;
  engine->primaryAnchors.Reset();
  engine->secondAnchors.Reset();
  engine->storeSet.Reset();
  engine->store = nullptr;
  engine->httpClient = nullptr;
  // Every field is reset before the mutex is made, so on a false result the engine holds no sets
  // and no store.
  engine->mutex = OsMutexCreate();
  return engine->mutex != nullptr;
}

void CertEngineDestroy(CertEngine* engine) noexcept {
  if (engine == nullptr) return;
  // The change callback is removed before the mutex is freed, because CertEngineOnStoreChanged
  // locks that mutex.
  if (engine->store != nullptr) {
    (void)engine->store->SetChangeCallback(1, nullptr, nullptr);
    (void)engine->store->ReleaseData();
  }
  OsMutexDestroy(engine->mutex);
  // With the mutex null, any later EngineLock on this engine skips locking.
  engine->mutex = nullptr;
  engine->storeSet.Reset();
  DestroyRevocationLists(engine->revocationLists);
  engine->secondAnchors.Reset();
  engine->primaryAnchors.Reset();
}

int CertEngineAttachStore(CertEngine* engine, CertStoreInterface* store) noexcept {
  engine->store = store;
  return 1;
}

CertStoreInterface* CertEngineGetStore(const CertEngine* engine) noexcept {
  return engine != nullptr ? engine->store : nullptr;
}

bool CertEngineCreateEmptyAnchors(CertEngine* engine) noexcept {
  CountedPtr<X509CertificateCollection> empty = MakeCounted<X509CertificateCollection>();
  if (empty.IsEmpty()) return false;
  // This differs from count 0 in CertEngineLoadAnchors, which leaves the pointer empty: here
  // selector 1 yields a collection that holds no certificates.
  engine->primaryAnchors = empty;
  return true;
}

int CertEngineLoadAnchors(CertEngine* engine, const CertAnchorBlock* blocks, uint64_t count,
                          bool second) noexcept {
  CountedPtr<X509CertificateCollection>& target =
      second ? engine->secondAnchors : engine->primaryAnchors;
  // Count 0 succeeds even with null blocks, and the set becomes an empty pointer.
  if (count == 0) {
    target.Reset();
    return 1;
  }
  if (blocks == nullptr) return 0;
  // Blocks are loaded into a separate collection, so any failure returns 0 with the target set
  // untouched.
  CountedPtr<X509CertificateCollection> loaded = MakeCounted<X509CertificateCollection>();
  if (loaded.IsEmpty()) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    ByteArray bytes;
    if (blocks[i].data == nullptr || blocks[i].length == 0 ||
        bytes.Assign(static_cast<int64_t>(blocks[i].length), blocks[i].data) == 0) {
      return 0;
    }
    CountedPtr<X509Certificate> certificate = X509Certificate::Create(bytes);
    if (certificate.IsEmpty() || !loaded->Add(certificate)) return 0;
  }
  target = loaded;
  return 1;
}

CountedPtr<X509CertificateCollection> CertEngineGetCollection(CertEngine* engine,
                                                              int32_t selector) noexcept {
  if (engine == nullptr) return {};
  // The anchor sets are returned without the lock, since they are fixed once the engine is made.
  if (selector == kAnchorsPrimary) return engine->primaryAnchors;
  if (selector == kAnchorsSecond) return engine->secondAnchors;
  EngineLock lock(engine);
  // The set is built lazily under the lock and cached. A failed build leaves it empty, so the next
  // call retries.
  if (engine->storeSet.IsEmpty()) engine->storeSet = BuildStoreCollection(engine);
  return engine->storeSet;
}

CountedPtr<X509Certificate> CertEngineFind(CertEngine* engine, const X509Certificate* certificate,
                                           int32_t selector) noexcept {
  if (certificate == nullptr) return {};
  // The lock is taken and released inside CertEngineGetCollection. The search then runs on the
  // returned reference-counted set, which a concurrent rebuild does not alter.
  CountedPtr<X509CertificateCollection> set = CertEngineGetCollection(engine, selector);
  if (set.IsEmpty()) return {};
  return set->Find(certificate);
}

bool CertEngineContains(CertEngine* engine, const X509Certificate* certificate,
                        int32_t selector) noexcept {
  return !CertEngineFind(engine, certificate, selector).IsEmpty();
}

bool CertEngineIsRevoked(CertEngine* engine, const X509Certificate* certificate,
                         int64_t* revocationTime) noexcept {
  if (engine == nullptr || certificate == nullptr) return false;
  EngineLock lock(engine);
  // A match needs both the issuer name encoding and the serial number bytes to be equal.
  return FindRevocation(engine->revocationLists, certificate->GetIssuer().GetEncoded(),
                        certificate->GetSerialNumber(), revocationTime);
}

void CertEngineOnStoreChanged(void* context) noexcept {
  auto* engine = static_cast<CertEngine*>(context);
  if (engine == nullptr) return;
  EngineLock lock(engine);
  // Only the cache is dropped. The next request for the store-extended set rebuilds it, and that
  // rebuild also refreshes the revocation lists.
  engine->storeSet.Reset();
}
