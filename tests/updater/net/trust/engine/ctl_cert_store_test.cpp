// CTLCertStoreImpl against a local CA host: fetching, verifying and caching trust lists, and widening a server check with them.
#include "updater/net/trust/engine/ctl_cert_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "tests/support/peers/ca_test_peer.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/pki/test_pki.h"
#include "tests/support/pki/trust_list_maker.h"
#include "tests/updater/net/trust/engine/chain_test_util.h"
#include "updater/net/trust/engine/authenticode_http_client.h"
#include "updater/net/trust/x509/certificate_trust_list.h"
#include "updater/net/trust/engine/x509_chain.h"

namespace {

using chaintest::CaSpec;
using chaintest::EnginePtr;
using chaintest::EngineTrusting;
using chaintest::LeafSpec;
using test::CaFile;
using test::CaTestPeer;
using test::MakeCertificate;
using test::TestCert;
using test::TrustListSpec;
using x509test::Bytes;

// Root A is the own root of these tests; Root C is not, and only a trust list
// can make it a trust point. Made once per test program.
struct StorePki {
  // The own root that EngineTrusting gives every verifying engine in these tests; the list signer
  // chains to it, so lists it signs can pass the store's check.
  TestCert rootA;
  TestCert signer;        // signs the lists, below Root A
  TestCert rootC;
  TestCert serverC;       // a server below Root C
  TestCert rootX;         // a root no engine trusts
  TestCert forger;        // signs lists below Root X
  TestCert extra;         // a certificate a list may carry without naming it
  std::string list;       // the list for serverC: carries Root C (and the signer)

  // Built on the first call and shared by every test in the program, so key generation runs once;
  // C++11 makes the first construction of a function-local static thread-safe.
  static const StorePki& Get() {
    static const StorePki pki;
    return pki;
  }

 private:
  // Issuers must exist before MakeCertificate takes their address, hence Root A before the signer,
  // Root C before the server and Root X before the forger. The forger reuses signerSpec with only
  // its name changed, so it is an RSA-2048 code-signing certificate like the real signer and
  // differs from it only in its root.
  StorePki() {
    rootA = MakeCertificate(CaSpec("Root A"), nullptr);
    test::CertSpec signerSpec;
    signerSpec.commonName = "Trust List Signer";
    signerSpec.keyType = test::KeyType::kRsa2048;
    signerSpec.extKeyUsageText = "codeSigning";
    signer = MakeCertificate(signerSpec, &rootA);
    rootC = MakeCertificate(CaSpec("Root C"), nullptr);
    serverC = MakeCertificate(LeafSpec("server-c.skerry.example"), &rootC);
    rootX = MakeCertificate(CaSpec("Root X"), nullptr);
    signerSpec.commonName = "Forged List Signer";
    forger = MakeCertificate(signerSpec, &rootX);
    extra = MakeCertificate(CaSpec("Unlisted CA"), nullptr);
    // Made last because ListSpec reads rootC; this is the genuine list, signed by the signer below
    // Root A.
    list = test::MakeTrustList(ListSpec(signer));
  }

 public:
  // A list naming only Root C and signed by `by`; passing the forger gives a list whose signature
  // is intact but whose signer chains to Root X.
  TrustListSpec ListSpec(const TestCert& by) const {
    TrustListSpec spec;
    spec.signer = &by;
    spec.trusted = {&rootC};
    return spec;
  }
};

// Raw SHA-1 bytes, not hex: the 20-byte form is the one the store turns into a file name, while
// RefusedQuestions shows a 32-byte SHA-256 thumbprint refused.
std::string Sha1(const TestCert& cert) { return test::Thumbprint(cert, EVP_sha1()); }

class TrustListStoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: userAgent_ before client_, which keeps its address,
  // and client_ before verifying_, whose engine gets client_ as its download client. Destruction
  // runs in reverse, so the engine is freed before the client it holds. EngineTrusting sets the
  // roots variable only for the creation call.
  TrustListStoreTest()
      : pki_(StorePki::Get()),
        userAgent_("Skerry Updater (test)"),
        client_(&userAgent_),
        verifying_(EngineTrusting({&pki_.rootA}, nullptr, &client_)) {}

  // A store as the server check configures it.
  std::unique_ptr<CTLCertStoreImpl> NewStore(const std::string& baseUrl,
                                             const std::string& cache) {
    // The store keeps the verifying engine, the current time and the server flags; the tests below
    // show that a list that does not chain to Root A under these adds nothing.
    auto store = std::make_unique<CTLCertStoreImpl>();
    EXPECT_TRUE(store->Configure(baseUrl.c_str(), cache.c_str(), verifying_.get(),
                                 static_cast<int64_t>(std::time(nullptr)), chaintest::kServerFlags));
    return store;
  }

  // The record only points into `thumbprint`, so the string must outlive the call.
  int32_t PreCheck(CTLCertStoreImpl& store, const std::string& thumbprint) {
    const CertThumbprintRecord record{reinterpret_cast<const uint8_t*>(thumbprint.data()),
                                      thumbprint.size()};
    return TrustListPreCheck(&store, &record);
  }

  // Cache files sit in the store's ctl folder, named by the hex thumbprint plus .stl, the same
  // name ListPath gives the file on the CA host.
  std::string CachePath(const TestCert& cert) const {
    return cache_ / ("ctl/" + test::ThumbprintHex(cert) + ".stl");
  }
  std::string ListPath(const TestCert& cert) const {
    return "/ctl/" + test::ThumbprintHex(cert) + ".stl";
  }
  // Counts every request the peer has seen since the fixture began; tests compare it before and
  // after a check to tell a fetch from a cache hit.
  size_t Requests() { return ca_.RequestedPaths().size(); }

  const StorePki& pki_;
  CaTestPeer ca_;
  test::TempDir cache_;
  Authenticode::ForwardingUserAgentProvider userAgent_;
  Authenticode::HttpClient client_;
  EnginePtr verifying_;
};

TEST_F(TrustListStoreTest, EmptyCacheFetchesOnceAndCaches) {
  // The peer files the list under serverC's hex thumbprint, so the store must derive that same
  // name from the raw SHA-1 bytes given to PreCheck.
  ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), pki_.list);
  auto store = NewStore(ca_.BaseUrl(), cache_.path());
  ASSERT_EQ(PreCheck(*store, Sha1(pki_.serverC)), 0);
  ASSERT_EQ(ca_.RequestedPaths(), std::vector<std::string>{ListPath(pki_.serverC)});
  const std::string request = ca_.Requests()[0];
  // The exact header text, with no space after the colon, is what the client sends from the
  // forwarding provider.
  EXPECT_NE(request.find("User-Agent:Skerry Updater (test)\r\n"), std::string::npos) << request;
  EXPECT_EQ(test::ReadFile(CachePath(pki_.serverC)), pki_.list);
  // Configuring and checking also leaves a crl folder beside ctl in the cache.
  struct stat info {};
  ASSERT_EQ(stat((cache_ / "crl").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The list's certificates are the store's: the signer and Root C.
  ASSERT_TRUE(store->HasCertificates());
  EXPECT_EQ(store->GetCertificates()->GetCount(), 2);
  EXPECT_TRUE(store->GetCertificates()->Contains(chaintest::Cert(pki_.rootC).Get()));

  // A second store on the same folder reads the cache and asks nothing.
  auto second = NewStore(ca_.BaseUrl(), cache_.path());
  ASSERT_EQ(PreCheck(*second, Sha1(pki_.serverC)), 0);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(second->GetCertificates()->GetCount(), 2);
  // No file but the list is left in "ctl" (the temporary one was renamed).
  std::vector<std::string> names;
  // The loop ends when OsFindNext returns nonzero; a null handle leaves `names` empty, which fails
  // the comparison.
  OsFind* find = OsFindFirst((cache_ / "ctl/*").c_str());
  const char* name = nullptr;
  while (find != nullptr && OsFindNext(find, &name, nullptr) == 0) names.push_back(name);
  OsFindClose(find);
  EXPECT_EQ(names, std::vector<std::string>{test::ThumbprintHex(pki_.serverC) + ".stl"});
}

TEST_F(TrustListStoreTest, BrokenCachedFilesAreReplaced) {
  ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), pki_.list);
  ASSERT_EQ(OsCreateDirectoryRecursive((cache_ / "ctl").c_str()), 0);
  std::string tooLarge = pki_.list;
  tooLarge.resize(1048577, '\0');  // a valid list followed by padding: 1 MiB + 1 byte
  std::string padded1MiB = pki_.list;
  // Example: a valid list padded with zeros to exactly 1048576 bytes is still taken from the
  // cache, while one byte more is refused and fetched again, so trailing padding alone does not
  // break a file; only the size separates these two cases.
  padded1MiB.resize(1048576, '\0');
  struct Case {
    const char* what;
    std::string cached;
    bool fetched;
  };
  const Case cases[] = {
      {"garbage", "not a trust list", true},
      {"cut short", pki_.list.substr(0, pki_.list.size() / 2), true},
      {"empty", "", true},
      {"1 MiB + 1 byte", tooLarge, true},
      {"a forged list", test::MakeTrustList(pki_.ListSpec(pki_.forger)), true},
      {"tampered", test::TamperTrustListContent(pki_.list), true},
      {"exactly 1 MiB", padded1MiB, false},
  };
  // Running request total: each case adds one when its cached file was refused and fetched, and
  // zero when it was used, and the next case compares against the updated total.
  size_t before = 0;
  for (const Case& c : cases) {
    // Each case overwrites the file the previous case may have repaired, so every case starts from
    // its own cached bytes.
    test::WriteFile(CachePath(pki_.serverC), c.cached);
    auto store = NewStore(ca_.BaseUrl(), cache_.path());
    EXPECT_EQ(PreCheck(*store, Sha1(pki_.serverC)), 0) << c.what;
    EXPECT_EQ(Requests(), before + (c.fetched ? 1 : 0)) << c.what;
    before = Requests();
    // A refused file is replaced by the download; an accepted one stays byte for byte, padding
    // included.
    EXPECT_EQ(test::ReadFile(CachePath(pki_.serverC)), c.fetched ? pki_.list : c.cached) << c.what;
    // Either way the store ends with the list's two certificates, the signer and Root C.
    EXPECT_EQ(store->GetCertificates()->GetCount(), 2) << c.what;
  }
}

TEST_F(TrustListStoreTest, InvalidDownloadsAddNothingAndCacheNothing) {
  // The good list plus one carried certificate that its subjects do not name: the counts differ by
  // one.
  TrustListSpec unlisted = pki_.ListSpec(pki_.signer);
  unlisted.unlisted = {&pki_.extra};
  TrustListSpec unsignedSubjects = pki_.ListSpec(pki_.signer);
  unsignedSubjects.includeSigner = false;  // no certificate verifies the signature
  struct Case {
    const char* what;
    std::string list;
    int32_t result;
  };
  // Every invalid download gives 40, so the result alone does not tell these causes apart.
  const Case cases[] = {
      {"one certificate more than its subjects", test::MakeTrustList(unlisted), 40},
      {"signed below a root nobody trusts", test::MakeTrustList(pki_.ListSpec(pki_.forger)), 40},
      {"content changed", test::TamperTrustListContent(pki_.list), 40},
      {"signer certificate missing", test::MakeTrustList(unsignedSubjects), 40},
      {"not a list at all", "HTTP body", 40},
  };
  for (const Case& c : cases) {
    // The peer's list is replaced for each case while the cache stays empty, so each new store
    // fetches afresh.
    ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), c.list);
    auto store = NewStore(ca_.BaseUrl(), cache_.path());
    EXPECT_EQ(PreCheck(*store, Sha1(pki_.serverC)), c.result) << c.what;
    // A refused download leaves no cache file, so a later store asks the host again instead of
    // reading it.
    EXPECT_FALSE(test::Exists(CachePath(pki_.serverC))) << c.what;
    EXPECT_FALSE(store->HasCertificates()) << c.what;
  }
}

TEST_F(TrustListStoreTest, DownloadFailuresPassThrough) {
  // One store is reused for all three replies, and each PreCheck asks the host again, because
  // neither failure was cached.
  auto store = NewStore(ca_.BaseUrl(), cache_.path());
  EXPECT_EQ(PreCheck(*store, Sha1(pki_.serverC)), 38);  // the CA host has no such list
  CaFile failing;
  failing.status = 500;
  ca_.SetFile(ListPath(pki_.serverC), failing);
  // A 500 reply gives 37, distinct from the 38 of a missing list, and neither writes a cache file.
  EXPECT_EQ(PreCheck(*store, Sha1(pki_.serverC)), 37);
  EXPECT_FALSE(test::Exists(CachePath(pki_.serverC)));
  // Larger than the download limit: refused from its announced length.
  CaFile huge;
  huge.announcedLength = kTrustListMaxDownloadSize + 1;
  ca_.SetFile(ListPath(pki_.serverC), huge);
  EXPECT_EQ(PreCheck(*store, Sha1(pki_.serverC)), 12);
  EXPECT_FALSE(store->HasCertificates());
}

TEST_F(TrustListStoreTest, BaseUrlWithSlashGetsNoSecondSlash) {
  ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), pki_.list);
  // Trailing slashes on both the URL and the folder: the request must still be /ctl/<hex>.stl and
  // the cache file the usual one, so the store joins each with a single separator.
  auto store = NewStore(ca_.BaseUrl() + "/", cache_.path() + "/");
  ASSERT_EQ(PreCheck(*store, Sha1(pki_.serverC)), 0);
  EXPECT_EQ(ca_.RequestedPaths(), std::vector<std::string>{ListPath(pki_.serverC)});
  EXPECT_EQ(test::ReadFile(CachePath(pki_.serverC)), pki_.list);
}

TEST_F(TrustListStoreTest, RefusedQuestions) {
  ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), pki_.list);
  auto store = NewStore(ca_.BaseUrl(), cache_.path());
  const std::string sha256 = test::Thumbprint(pki_.serverC, EVP_sha256());
  EXPECT_EQ(PreCheck(*store, sha256), 12);  // 32 bytes: no file name
  // An empty thumbprint, a null record, a record with null bytes, a null store and an unconfigured
  // store all give 21.
  EXPECT_EQ(PreCheck(*store, ""), 21);
  EXPECT_EQ(TrustListPreCheck(store.get(), nullptr), 21);
  const CertThumbprintRecord noBytes{nullptr, 20};
  EXPECT_EQ(TrustListPreCheck(store.get(), &noBytes), 21);
  const std::string sha1 = Sha1(pki_.serverC);
  const CertThumbprintRecord record{reinterpret_cast<const uint8_t*>(sha1.data()), sha1.size()};
  EXPECT_EQ(TrustListPreCheck(nullptr, &record), 21);
  CTLCertStoreImpl unconfigured;
  EXPECT_EQ(PreCheck(unconfigured, sha1), 21);
  // None of the refused questions reached the host.
  EXPECT_EQ(Requests(), 0u);

  // Without a download client in the verifying engine: 57.
  EnginePtr noClient(EngineTrusting({&pki_.rootA}));
  CTLCertStoreImpl clientless;
  ASSERT_TRUE(clientless.Configure(ca_.BaseUrl().c_str(), cache_.path().c_str(), noClient.get(),
                                   static_cast<int64_t>(std::time(nullptr)), chaintest::kServerFlags));
  EXPECT_EQ(PreCheck(clientless, sha1), 57);
  EXPECT_EQ(Requests(), 0u);

  // A cache folder that cannot be made (its parent is a file): 39.
  test::WriteFile(cache_ / "file", "x");
  auto blocked = NewStore(ca_.BaseUrl(), cache_ / "file/cache");
  EXPECT_EQ(PreCheck(*blocked, sha1), 39);
  // A base URL of one character builds no URL.
  auto shortUrl = NewStore("h", cache_ / "other");
  // Configure still accepts "h", since NewStore expects true; the refusal, 12, comes only at
  // PreCheck and without a request.
  EXPECT_EQ(PreCheck(*shortUrl, sha1), 12);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(TrustListStoreTest, ListsAccumulateAndTheStoreInterfaceWalksThem) {
  // A second list for another name, carrying the extra CA.
  TrustListSpec other = pki_.ListSpec(pki_.signer);
  other.trusted = {&pki_.extra};
  ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), pki_.list);
  ca_.SetTrustList(test::ThumbprintHex(pki_.rootX), test::MakeTrustList(other));
  auto store = NewStore(ca_.BaseUrl(), cache_.path());
  // Load on a fresh store succeeds yet adds nothing; certificates come only from lists a PreCheck
  // obtained.
  EXPECT_TRUE(store->Load());
  EXPECT_FALSE(store->HasCertificates());
  EXPECT_EQ(store->NextCertificateEntry(nullptr), nullptr);
  ASSERT_EQ(PreCheck(*store, Sha1(pki_.serverC)), 0);
  // rootX serves only as a second name to ask for; its list is signed by the real signer and
  // carries the extra CA, so it verifies.
  ASSERT_EQ(PreCheck(*store, Sha1(pki_.rootX)), 0);
  // Lists accumulate: each carries its signer and its trusted certificate, so two lists give 2 + 2
  // = 4, with the signer present twice.
  ASSERT_EQ(store->GetCertificates()->GetCount(), 4);

  std::vector<std::string> walked;
  // A cursor walk: null asks for the first entry, the previous entry asks for the next one, and
  // null ends the walk.
  for (StoreEntry* entry = store->NextCertificateEntry(nullptr); entry != nullptr;
       entry = store->NextCertificateEntry(entry)) {
    EXPECT_EQ(entry->kind, kStoreEntryCertificate);
    EXPECT_EQ(entry->revocationList, nullptr);
    // Each entry points at DER bytes with an explicit length, copied here into a string.
    walked.emplace_back(reinterpret_cast<const char*>(entry->certificate), entry->certificateLength);
  }
  // The walk gives the store certificates in their order (the first list's
  // first), each as its DER.
  ASSERT_EQ(walked.size(), 4u);
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i], x509test::String(store->GetCertificates()->GetAt(static_cast<int64_t>(i))
                                              ->GetEncoded()));
  }
  // The index of a certificate's first DER match in the walk, or walked.size() (4) when it is
  // absent.
  auto position = [&](const TestCert& cert) {
    return std::find(walked.begin(), walked.end(), cert.Der()) - walked.begin();
  };
  // The first list's pair occupies indexes 0 and 1; position / 2 == 1 puts the extra CA at 2 or 3,
  // in the second pair. The signer is found at 0 or 1 because find stops at its first copy.
  EXPECT_LT(position(pki_.rootC), 2);
  EXPECT_LT(position(pki_.signer), 2);
  EXPECT_EQ(position(pki_.extra) / 2, 1);
  EXPECT_EQ(store->NextCrlEntry(nullptr), nullptr);
  EXPECT_EQ(store->SetChangeCallback(1, nullptr, nullptr), 0);
  EXPECT_TRUE(store->GetEntryProperties(nullptr).IsEmpty());
  CertStoreFunction function = nullptr;
  // Of the ids 0 to 4 only 3 yields a function, and it is TrustListPreCheck itself, so a consumer
  // of the store interface reaches the pre-check through this query.
  EXPECT_TRUE(store->QueryCallback(3, &function));
  EXPECT_EQ(function, reinterpret_cast<CertStoreFunction>(&TrustListPreCheck));
  for (int32_t id : {0, 1, 2, 4}) EXPECT_FALSE(store->QueryCallback(id, &function)) << id;
  // ReleaseData drops all four certificates; the cached files are not checked afterwards.
  EXPECT_TRUE(store->ReleaseData());
  EXPECT_FALSE(store->HasCertificates());
}

TEST_F(TrustListStoreTest, ServerBelowRootCIsTrustedOnlyThroughItsList) {
  // The blob carries only the server certificate, so Root C can come only from a trust point, not
  // from the blob.
  const std::string blob = test::ChainBlob({&pki_.serverC});
  // Without the list on the CA host the check ends with the host's 38.
  {
    auto store = NewStore(ca_.BaseUrl(), cache_.path());
    // The store is the engine's certificate store, and the engine trusts only Root A, so Root C
    // can come only from a list the store fetches.
    EnginePtr engine(EngineTrusting({&pki_.rootA}, store.get()));
    int32_t status = -1;
    EXPECT_EQ(CertEngineVerifyServerChain(engine.get(), reinterpret_cast<const uint8_t*>(blob.data()),
                                          blob.size(), std::time(nullptr), chaintest::kServerFlags,
                                          nullptr, &status, "server-c.skerry.example"),
              38);
  }
  // With it, Root C becomes a trust point of this check.
  ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), pki_.list);
  {
    auto store = NewStore(ca_.BaseUrl(), cache_.path());
    EnginePtr engine(EngineTrusting({&pki_.rootA}, store.get()));
    int32_t status = -1;
    EXPECT_EQ(CertEngineVerifyServerChain(engine.get(), reinterpret_cast<const uint8_t*>(blob.data()),
                                          blob.size(), std::time(nullptr), chaintest::kServerFlags,
                                          nullptr, &status, "server-c.skerry.example"),
              0);
    EXPECT_EQ(status, 0);
  }
  // A forged list served for that name adds nothing.
  test::TempDir otherCache;
  ca_.SetTrustList(test::ThumbprintHex(pki_.serverC), test::MakeTrustList(pki_.ListSpec(pki_.forger)));
  {
    auto store = NewStore(ca_.BaseUrl(), otherCache.path());
    EnginePtr engine(EngineTrusting({&pki_.rootA}, store.get()));
    int32_t status = -1;
    EXPECT_EQ(CertEngineVerifyServerChain(engine.get(), reinterpret_cast<const uint8_t*>(blob.data()),
                                          blob.size(), std::time(nullptr), chaintest::kServerFlags,
                                          nullptr, &status, "server-c.skerry.example"),
              40);
  }
}

TEST(SaveTrustListFile, ReplacesThroughARenameAndKeepsTheOldFileOnFailure) {
  test::TempDir folder;
  const std::string path = folder / "list.stl";
  test::WriteFile(path, "old list");
  // A second name for the old file: writing in place would change it too.
  ASSERT_EQ(link(path.c_str(), (folder / "other-name").c_str()), 0);
  // The path now holds the new bytes while other-name keeps the old ones, so the save replaced the
  // file at that path rather than writing over the shared contents.
  EXPECT_TRUE(SaveTrustListFile(path.c_str(), Bytes("new list")));
  EXPECT_EQ(test::ReadFile(path), "new list");
  EXPECT_EQ(test::ReadFile(folder / "other-name"), "old list");

  // A write that fails half way leaves the list as it was.
  const std::string big(200000, 'b');
  // A 100000-byte file-size limit stops the 200000-byte write part way; the lambda returns 3 when
  // SaveTrustListFile reports that failure, and that status is what comes back.
  const int status = test::RunWithFileSizeLimit(100000, [&] {
    return SaveTrustListFile(path.c_str(), Bytes(big)) ? 0 : 3;
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(test::ReadFile(path), "new list");
  // A null path and an empty body are both refused and leave the existing file untouched.
  EXPECT_FALSE(SaveTrustListFile(nullptr, Bytes("x")));
  EXPECT_FALSE(SaveTrustListFile(path.c_str(), ByteArray()));
  EXPECT_EQ(test::ReadFile(path), "new list");
}

TEST(CheckTrustListSubjects, CountAndThumbprintsMustMatch) {
  const StorePki& pki = StorePki::Get();
  // Builds an unsigned trust list from raw subject ids and the OID naming their hash.
  auto listOf = [](const std::vector<std::string>& ids, const char* oid) {
    test::TrustListContent content;
    content.subjectAlgorithmOid = oid;
    content.subjects = ids;
    CountedPtr<CertificateTrustList> list;
    CertificateTrustList::Create(list, Bytes(test::TrustListContentWrapper(content)));
    return list;
  };
  X509CertificateCollection two;
  two.Add(chaintest::Cert(pki.rootC));
  two.Add(chaintest::Cert(pki.signer));
  const std::string c256 = test::Thumbprint(pki.rootC, EVP_sha256());
  const std::string s256 = test::Thumbprint(pki.signer, EVP_sha256());
  // The order of subjects does not matter: ids listed signer first still match a collection
  // holding Root C first.
  EXPECT_TRUE(CheckTrustListSubjects(*listOf({s256, c256}, test::kOidSha256), two));
  // SHA-1 ids match as well when the OID names SHA-1.
  EXPECT_TRUE(CheckTrustListSubjects(
      *listOf({Sha1(pki.rootC), Sha1(pki.signer)}, test::kOidSha1), two));
  EXPECT_FALSE(CheckTrustListSubjects(*listOf({c256}, test::kOidSha256), two));
  // Three subjects for two certificates fail even though both certificates are named, because the
  // counts differ.
  EXPECT_FALSE(CheckTrustListSubjects(*listOf({c256, c256, s256}, test::kOidSha256), two));
  // The right count still fails when one 32-byte id matches no certificate.
  EXPECT_FALSE(CheckTrustListSubjects(*listOf({c256, std::string(32, 'x')}, test::kOidSha256), two));
  X509CertificateCollection none;
  // Zero subjects against zero certificates is a match.
  EXPECT_TRUE(CheckTrustListSubjects(*listOf({}, test::kOidSha256), none));
}

}  // namespace
