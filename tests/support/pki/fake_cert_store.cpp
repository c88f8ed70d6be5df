// Scripted certificate store and download client for the certificate engine tests.
#include "tests/support/pki/fake_cert_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "updater/net/trust/x509/x509_extension.h"

namespace test {
namespace {

// One set for the whole process, shared by every FakeCertStore and kept across tests until
// ForgetTrustedThumbprints clears it.
std::set<std::string>& TrustedThumbprints() {
  static std::set<std::string> thumbprints;
  return thumbprints;
}

}  // namespace

void FakeCertStore::AddEntry(int32_t kind, const std::string& bytes,
                             CountedPtr<X509Extension> properties) {
  entries_.push_back({kind, bytes, std::move(properties)});
}

void FakeCertStore::AddRevocationList(const std::string& issuerName,
                                      const std::vector<std::pair<std::string, int64_t>>& revoked) {
  // A std::list element, so its address and the pointers into it stay valid when more lists are
  // added.
  RevocationList& list = revocationLists_.emplace_back();
  list.issuer = issuerName;
  // All serials are copied before any pointer is taken: pushing later would move the strings, and
  // for short strings their data moves with them, so pointers taken earlier would no longer match.
  for (const auto& [serial, time] : revoked) list.serials.push_back(serial);
  for (size_t i = 0; i < revoked.size(); ++i) {
    list.revoked.push_back({static_cast<uint32_t>(list.serials[i].size()),
                            reinterpret_cast<const uint8_t*>(list.serials[i].data()),
                            revoked[i].second});
  }
  list.parsed.issuerLength = static_cast<uint32_t>(list.issuer.size());
  list.parsed.issuer = reinterpret_cast<const uint8_t*>(list.issuer.data());
  list.parsed.revokedCount = static_cast<uint32_t>(list.revoked.size());
  // An empty list hands the engine a null array with a count of zero.
  list.parsed.revoked = list.revoked.empty() ? nullptr : list.revoked.data();
}

void FakeCertStore::ClearEntries() {
  entries_.clear();
  // Revocation lists are cleared with the entries; the shared trusted thumbprints are not.
  revocationLists_.clear();
}

bool FakeCertStore::FireChange() {
  if (changeFunction_ == nullptr) return false;
  changeFunction_(changeContext_);
  return true;
}

CertStoreFunction FakeCertStore::PreCheckFunction() {
  // The scripted answer is reached through the store the engine hands over.
  return reinterpret_cast<CertStoreFunction>(
      +[](CertStoreInterface* store, const CertThumbprintRecord* record) -> int32_t {
        // The engine passes the store it holds, so the cast reaches this fake's counter and
        // answer; a missing or empty record is counted but answers 21 without consulting the
        // script.
        auto* fake = static_cast<FakeCertStore*>(store);
        ++fake->preChecks;
        if (record == nullptr || record->bytes == nullptr || record->length == 0) return 21;
        return fake->PreCheckAnswer();
      });
}

CertStoreFunction FakeCertStore::TrustedCertificateFunction() {
  return reinterpret_cast<CertStoreFunction>(+[](CertTrustedCertificateQuery* query) -> int32_t {
    // A query whose size field is not 24, or that lacks a thumbprint, answers 18; otherwise the
    // call succeeds and the verdict goes in query->answer, 0 for a trusted thumbprint and 1 for
    // any other.
    if (query == nullptr || query->size != 24 || query->thumbprint == nullptr) return 18;
    const std::string thumbprint(reinterpret_cast<const char*>(query->thumbprint),
                                 static_cast<size_t>(query->thumbprintLength));
    query->answer = TrustedThumbprints().count(thumbprint) != 0 ? 0 : 1;
    return 0;
  });
}

void FakeCertStore::TrustThumbprint(const std::string& sha1) { TrustedThumbprints().insert(sha1); }
void FakeCertStore::ForgetTrustedThumbprints() { TrustedThumbprints().clear(); }

bool FakeCertStore::Load() {
  ++loads;
  // HasCertificates reports this result until ReleaseData clears it.
  loaded_ = loadResult_;
  return loadResult_;
}

bool FakeCertStore::ReleaseData() {
  ++releases;
  loaded_ = false;
  return true;
}

// One heap StoreEntry serves a whole walk: the first call (null previous) allocates it and counts
// a walk, each later call overwrites it in place, and the call past the end frees it and returns
// null. nextIndex holds the position plus one, so with two entries the walk returns nextIndex 1,
// then 2, then null.
StoreEntry* FakeCertStore::Walk(StoreEntry* previous, bool revocations) {
  const size_t count = revocations ? revocationLists_.size() : entries_.size();
  size_t index = 0;
  if (previous != nullptr) {
    index = static_cast<size_t>(previous->nextIndex);
  } else {
    ++(revocations ? crlWalks : certificateWalks);
  }
  // An empty store returns null on the first call; freeing a null pointer does nothing.
  if (index >= count) {
    std::free(previous);
    return nullptr;
  }
  StoreEntry* entry = previous;
  if (entry == nullptr) entry = static_cast<StoreEntry*>(std::calloc(1, sizeof(StoreEntry)));
  if (revocations) {
    auto it = revocationLists_.begin();
    // std::list has no indexing, so each call steps from the first list to the cursor.
    std::advance(it, static_cast<long>(index));
    *entry = {kStoreEntryRevocationList, nullptr, 0, &it->parsed, static_cast<int64_t>(index + 1)};
  } else {
    const Entry& e = entries_[index];
    *entry = {e.kind, reinterpret_cast<const uint8_t*>(e.bytes.data()),
              static_cast<uint32_t>(e.bytes.size()), nullptr, static_cast<int64_t>(index + 1)};
  }
  return entry;
}

StoreEntry* FakeCertStore::NextCertificateEntry(StoreEntry* previous) { return Walk(previous, false); }
StoreEntry* FakeCertStore::NextCrlEntry(StoreEntry* previous) { return Walk(previous, true); }

int32_t FakeCertStore::SetChangeCallback(int32_t kind, CertStoreChangeFn function, void* context) {
  // Only kind 1 registers a callback; other kinds are ignored and answer 0.
  if (kind != 1) return 0;
  changeFunction_ = function;
  // Clearing the function also clears the context, so FireChange never passes a stale one.
  changeContext_ = function != nullptr ? context : nullptr;
  return changeAnswer_;
}

bool FakeCertStore::QueryCallback(int32_t id, CertStoreFunction* function) {
  // Every id asked is counted, answered or not.
  ++queries[id];
  auto it = answers_.find(id);
  if (it == answers_.end()) return false;
  // A null out pointer still gets the yes or no.
  if (function != nullptr) *function = it->second;
  return true;
}

CountedPtr<X509Extension> FakeCertStore::GetEntryProperties(const StoreEntry* entry) {
  // Maps an entry back through nextIndex, which Walk sets to the index plus one, and gives an
  // empty pointer for a null or out-of-range entry.
  if (entry == nullptr || entry->nextIndex < 1 ||
      static_cast<size_t>(entry->nextIndex) > entries_.size()) {
    return {};
  }
  return entries_[static_cast<size_t>(entry->nextIndex - 1)].properties;
}

int FakeDownloadClient::Requests(const std::string& url) const {
  return static_cast<int>(std::count(urls.begin(), urls.end(), url));
}

int32_t FakeDownloadClient::Get(ByteArray& response, const char* url, uint64_t urlLength,
                                int32_t timeoutSeconds, uint64_t maximumSize,
                                const char* /*extraHeaders*/, int32_t /*userAgentKind*/) {
  // Arguments are checked before anything is recorded, so a bad call leaves urls unchanged.
  if (url == nullptr || urlLength == 0) return kCertDownloadBadArgument;
  const std::string key(url, static_cast<size_t>(urlLength));
  // The URL and limits are recorded before the script is read, so failed requests are counted too.
  urls.push_back(key);
  lastMaximumSize = maximumSize;
  lastTimeout = timeoutSeconds;
  // A scripted code wins over a served body for the same URL.
  if (auto code = codes_.find(key); code != codes_.end()) return code->second;
  auto body = bodies_.find(key);
  if (body == bodies_.end()) return kCertDownloadNotFound;
  if (body->second.size() > maximumSize) return kCertDownloadNoMemory;
  response.Clear();
  // An empty body returns success with the response left cleared; a failed copy (Assign answering
  // 0) reports no memory.
  if (!body->second.empty() &&
      response.Assign(static_cast<int64_t>(body->second.size()), body->second.data()) == 0) {
    return kCertDownloadNoMemory;
  }
  return kCertDownloadOk;
}

}  // namespace test
