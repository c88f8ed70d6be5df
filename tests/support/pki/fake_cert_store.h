// Test doubles of the certificate engine's partners: a scripted certificate store and a scripted certificate download client.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/bytes/refcount.h"
#include "updater/net/trust/engine/authenticode_http_client_interface.h"
#include "updater/net/trust/engine/cert_store_interface.h"

namespace test {

// A certificate store whose entries, revocation lists and query answers are
// set by the test, and which counts what the engine asks of it.
class FakeCertStore final : public CertStoreInterface {
 public:
  FakeCertStore() = default;
  FakeCertStore(const FakeCertStore&) = delete;
  FakeCertStore& operator=(const FakeCertStore&) = delete;

  // ---- Script ----
  // An entry of `kind` with these bytes (certificate entries: DER or PEM) and
  // the extended key usage the store gives it (may be empty).
  void AddEntry(int32_t kind, const std::string& bytes,
                CountedPtr<X509Extension> properties = CountedPtr<X509Extension>());
  void AddCertificate(const std::string& bytes) { AddEntry(kStoreEntryCertificate, bytes); }
  // A revocation list of `issuerName` (a Name encoding) revoking these
  // {serial contents, time} pairs.
  void AddRevocationList(const std::string& issuerName,
                         const std::vector<std::pair<std::string, int64_t>>& revoked);
  void ClearEntries();

  // Query ids the store answers, with the function it hands out (null is a
  // yes with no function).
  void Answer(int32_t id, CertStoreFunction function) { answers_[id] = function; }
  // What the pre-check function of PreCheckFunction() answers.
  void SetPreCheckAnswer(int32_t answer) { preCheckAnswer_ = answer; }
  int32_t PreCheckAnswer() const { return preCheckAnswer_; }
  void SetLoadResult(bool ok) { loadResult_ = ok; }
  // What SetChangeCallback answers.
  void SetChangeCallbackAnswer(int32_t answer) { changeAnswer_ = answer; }
  // Calls the registered change callback, as a store does when its contents
  // change. False when none is registered.
  bool FireChange();

  // A pre-check function (query 3) that answers SetPreCheckAnswer's value.
  static CertStoreFunction PreCheckFunction();
  // A trusted-certificate function (query 2) that trusts the SHA-1
  // thumbprints given to TrustThumbprint (shared by every fake store).
  static CertStoreFunction TrustedCertificateFunction();
  static void TrustThumbprint(const std::string& sha1);
  static void ForgetTrustedThumbprints();

  // ---- What was asked ----
  int loads = 0;
  int releases = 0;
  int certificateWalks = 0;  // walks started
  int crlWalks = 0;
  int preChecks = 0;
  std::map<int32_t, int> queries;  // id -> times asked
  bool HasChangeCallback() const { return changeFunction_ != nullptr; }

  // ---- CertStoreInterface ----
  bool Load() override;
  bool ReleaseData() override;
  bool HasCertificates() override { return loaded_; }
  StoreEntry* NextCertificateEntry(StoreEntry* previous) override;
  StoreEntry* NextCrlEntry(StoreEntry* previous) override;
  int32_t SetChangeCallback(int32_t kind, CertStoreChangeFn function, void* context) override;
  bool QueryCallback(int32_t id, CertStoreFunction* function) override;
  CountedPtr<X509Extension> GetEntryProperties(const StoreEntry* entry) override;

 private:
  struct Entry {
    int32_t kind;
    std::string bytes;
    CountedPtr<X509Extension> properties;
  };
  struct RevocationList {
    std::string issuer;
    std::vector<std::string> serials;
    std::vector<RevokedCertificate> revoked;
    ParsedRevocationList parsed{};
  };

  StoreEntry* Walk(StoreEntry* previous, bool revocations);

  std::vector<Entry> entries_;
  std::list<RevocationList> revocationLists_;  // stable addresses for the parsed records
  std::map<int32_t, CertStoreFunction> answers_;
  int32_t preCheckAnswer_ = 0;
  bool loadResult_ = true;
  bool loaded_ = false;
  int32_t changeAnswer_ = 0;
  CertStoreChangeFn changeFunction_ = nullptr;
  void* changeContext_ = nullptr;
};

// A download client that answers URLs from a script and counts requests.
class FakeDownloadClient final : public AuthenticodeHttpClientInterface {
 public:
  // The body served for `url`.
  void Serve(const std::string& url, const std::string& body) { bodies_[url] = body; }
  // The code answered for `url`.
  void FailWith(const std::string& url, int32_t code) { codes_[url] = code; }

  int Requests(const std::string& url) const;
  std::vector<std::string> urls;  // every URL asked for, in order
  uint64_t lastMaximumSize = 0;
  int32_t lastTimeout = 0;

  // Unknown URLs answer 38 (not found); bodies above the maximum size 12.
  int32_t Get(ByteArray& response, const char* url, uint64_t urlLength, int32_t timeoutSeconds,
              uint64_t maximumSize, const char* extraHeaders, int32_t userAgentKind) override;

 private:
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int32_t> codes_;
};

}  // namespace test
