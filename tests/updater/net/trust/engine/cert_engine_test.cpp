// CertEngine: creation modes, the own roots and their override, anchor loading, the store-extended set and revocation records.
#include "updater/net/trust/engine/cert_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/pubkey/rsa.h"
#include "tests/support/pki/der_editor.h"
#include "tests/support/pki/fake_cert_store.h"
#include "tests/updater/net/trust/engine/chain_test_util.h"
#include "updater/net/trust/engine/maker_values.h"

namespace {

using chaintest::CaSpec;
using chaintest::Cert;
using chaintest::EnginePtr;
using chaintest::EngineTrusting;
using chaintest::LeafSpec;
using chaintest::RunChain;
using chaintest::ScopedCaRoots;
using test::FakeCertStore;
using test::MakeCertificate;
using test::TestCert;
using x509test::String;

// Root A with an intermediate and a server below it, made once.
struct Pki {
  TestCert rootA;
  TestCert rootB;
  TestCert intermediate;
  TestCert leaf;
};

// The static is built once, on the first call, with thread-safe local-static initialization. Every
// test therefore shares the same keys and DER bytes.
const Pki& Certificates() {
  static const Pki pki = [] {
    Pki p;
    p.rootA = MakeCertificate(CaSpec("Root A"), nullptr);
    p.rootB = MakeCertificate(CaSpec("Root B"), nullptr);
    // Only rootA signs the intermediate, and the intermediate signs the x.b.c leaf. rootB signs
    // nothing, so trusting rootB alone cannot complete the chain.
    p.intermediate = MakeCertificate(CaSpec("Intermediate A1"), &p.rootA);
    p.leaf = MakeCertificate(LeafSpec("x.b.c"), &p.intermediate);
    return p;
  }();
  return pki;
}

// ---- Creation ----

TEST(CertEngineCreateTest, Modes) {
  // The variable is cleared so the committed roots are used and not a file named by the
  // environment.
  unsetenv(kCaRootsVariable);
  for (uint32_t mode : {0u, 3u, 5u, 6u, 7u, 8u}) {
    // Modes 0, 3, 5, 6, 7 and 8 are each refused with a null engine.
    EXPECT_EQ(CertEngineCreate(nullptr, false, mode, nullptr), nullptr) << mode;
  }
  // Mode 9 is mode 1: no anchors of its own.
  EnginePtr nine(CertEngineCreate(nullptr, false, 9, nullptr));
  ASSERT_NE(nine, nullptr);
  // In mode 9 the primary set exists but is empty, while the second set is absent. IsEmpty on the
  // CountedPtr means there is no collection object at all.
  ASSERT_FALSE(CertEngineGetCollection(nine.get(), kAnchorsPrimary).IsEmpty());
  EXPECT_EQ(CertEngineGetCollection(nine.get(), kAnchorsPrimary)->GetCount(), 0);
  EXPECT_TRUE(CertEngineGetCollection(nine.get(), kAnchorsSecond).IsEmpty());
  // Mode 12 is mode 4: the own roots in both sets.
  EnginePtr twelve(CertEngineCreate(nullptr, false, 12, nullptr));
  ASSERT_NE(twelve, nullptr);
  EXPECT_EQ(CertEngineGetCollection(twelve.get(), kAnchorsPrimary)->GetCount(), 2);
  EXPECT_EQ(CertEngineGetCollection(twelve.get(), kAnchorsSecond)->GetCount(), 2);

  // A store is required and none given.
  EXPECT_EQ(CertEngineCreate(nullptr, true, 4, nullptr), nullptr);
  FakeCertStore store;
  // When a store is both required and given, the engine keeps exactly that store pointer.
  EnginePtr withStore(CertEngineCreate(&store, true, 4, nullptr));
  ASSERT_NE(withStore, nullptr);
  EXPECT_EQ(CertEngineGetStore(withStore.get()), &store);
  // Freeing a null engine must be a no-op.
  CertEngineFree(nullptr);
}

TEST(CertEngineCreateTest, ModeFourHoldsTheCommittedRoots) {
  unsetenv(kCaRootsVariable);
  EnginePtr engine(CertEngineCreate(nullptr, false, 4, nullptr));
  ASSERT_NE(engine, nullptr);
  size_t count = 0;
  // BuiltInOwnRoots reports the count through its argument. The collection must hold those DER
  // blobs byte for byte, in the same order.
  const OwnRootCertificate* roots = BuiltInOwnRoots(&count);
  ASSERT_EQ(count, 2u);
  CountedPtr<X509CertificateCollection> primary = CertEngineGetCollection(engine.get(), 1);
  ASSERT_EQ(primary->GetCount(), 2);
  for (size_t i = 0; i < count; ++i) {
    const std::string der(reinterpret_cast<const char*>(roots[i].der), roots[i].length);
    EXPECT_EQ(String(primary->GetAt(static_cast<int64_t>(i))->GetEncoded()), der);
    // Each root is a self-signed CA whose signature verifies.
    CountedPtr<X509Certificate> root = x509test::Load(der);
    ASSERT_FALSE(root.IsEmpty());
    EXPECT_TRUE(root->IsSelfSigned());
    EXPECT_TRUE(root->VerifySignature(root.Get()));
    // This checks validity against the current clock, so the test starts failing once a committed
    // root expires.
    EXPECT_TRUE(root->IsValidAt(static_cast<int64_t>(std::time(nullptr))));
    EXPECT_TRUE(CertEngineContains(engine.get(), root.Get(), kAnchorsSecond));
  }
  // The first is RSA-4096 with SHA-256, the second P-384 with SHA-384.
  CountedPtr<X509Certificate> rsa = primary->GetAt(0);
  CountedPtr<X509Certificate> ecc = primary->GetAt(1);
  EXPECT_EQ(rsa->GetKeyKind(), kCertKeyRsa);
  EXPECT_EQ(rsa->GetRsaKey()->GetKeySize(), 4096);
  EXPECT_EQ(rsa->GetHashId(), 5);
  EXPECT_EQ(ecc->GetCurve(), kCurveP384);
  EXPECT_EQ(ecc->GetHashId(), 6);

  // A server of the test PKI is not trusted by them.
  EXPECT_EQ(RunChain(engine.get(), {&Certificates().leaf, &Certificates().intermediate}).result, 42);

  // Mode 2 trusts the second own root only (no public roots ship).
  EnginePtr publicMode(CertEngineCreate(nullptr, false, 2, nullptr));
  ASSERT_NE(publicMode, nullptr);
  ASSERT_EQ(CertEngineGetCollection(publicMode.get(), 1)->GetCount(), 1);
  // Compare returns 0 for the same certificate. In mode 2, collection 1 holds only the ECC root,
  // while collection 2 still holds both.
  EXPECT_EQ(X509Certificate::Compare(CertEngineGetCollection(publicMode.get(), 1)->GetAt(0).Get(),
                                     ecc.Get()),
            0);
  EXPECT_EQ(CertEngineGetCollection(publicMode.get(), 2)->GetCount(), 2);
}

TEST(CertEngineCreateTest, RootsFromTheSettingReplaceTheCommittedOnes) {
  const Pki& pki = Certificates();
  // EngineTrusting gives an engine whose anchors are rootA and rootB in place of the committed
  // roots. The checks below confirm that no committed root is left in the primary set.
  EnginePtr engine(EngineTrusting({&pki.rootA, &pki.rootB}));
  ASSERT_NE(engine, nullptr);
  CountedPtr<X509CertificateCollection> primary = CertEngineGetCollection(engine.get(), 1);
  ASSERT_EQ(primary->GetCount(), 2);
  EXPECT_TRUE(CertEngineContains(engine.get(), Cert(pki.rootA).Get(), kAnchorsPrimary));
  EXPECT_TRUE(CertEngineContains(engine.get(), Cert(pki.rootB).Get(), kAnchorsSecond));
  size_t count = 0;
  const OwnRootCertificate* roots = BuiltInOwnRoots(&count);
  for (size_t i = 0; i < count; ++i) {
    CountedPtr<X509Certificate> builtIn = x509test::Load(
        std::string(reinterpret_cast<const char*>(roots[i].der), roots[i].length));
    EXPECT_FALSE(CertEngineContains(engine.get(), builtIn.Get(), kAnchorsPrimary));
  }
  // Result 0 shows that the test PKI chain now verifies through rootA.
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}).result, 0);
  // The setting is read when an engine is made, not afterwards.
  EXPECT_EQ(getenv(kCaRootsVariable), nullptr);
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}).result, 0);
}

TEST(CertEngineCreateTest, UnusableRootsSettingFailsClosed) {
  const Pki& pki = Certificates();
  const std::string pem = pki.rootA.Pem();
  struct Case {
    const char* what;
    std::string content;
  };
  // Each content is unusable as a whole. In the good-then-bad case, even the readable first block
  // does not save the file.
  const Case cases[] = {
      {"garbage", "this is not a certificate\n"},
      {"empty file", ""},
      {"a certificate block that does not decode",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"a good block and a bad one",
       pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"a block without its end line", pem.substr(0, pem.find("-----END"))},
      {"DER instead of PEM", pki.rootA.Der()},
  };
  for (const Case& c : cases) {
    ScopedCaRoots roots(c.content);
    // Modes 4 and 2 both read the roots setting, so both refuse to create an engine.
    EXPECT_EQ(CertEngineCreate(nullptr, false, 4, nullptr), nullptr) << c.what;
    EXPECT_EQ(CertEngineCreate(nullptr, false, 2, nullptr), nullptr) << c.what;
    char error[256] = "";
    CArrayNoThrow<ByteArray> loaded;
    EXPECT_FALSE(LoadOwnRootCertificates(loaded, error, sizeof(error))) << c.what;
    // The error text must name the file that failed, taken from roots.path().
    EXPECT_NE(std::string(error).find(roots.path()), std::string::npos) << error;
    // Mode 1 reads no roots.
    EnginePtr storeOnly(CertEngineCreate(nullptr, false, 1, nullptr));
    EXPECT_NE(storeOnly, nullptr) << c.what;
  }
  {
    // When the named file does not exist, the error text starts with the variable name followed by
    // "cannot read".
    ScopedCaRoots missing = ScopedCaRoots::Missing();
    EXPECT_EQ(CertEngineCreate(nullptr, false, 4, nullptr), nullptr);
    char error[256] = "";
    CArrayNoThrow<ByteArray> loaded;
    EXPECT_FALSE(LoadOwnRootCertificates(loaded, error, sizeof(error)));
    EXPECT_NE(std::string(error).find("SKERRY_CA_ROOTS: cannot read"), std::string::npos) << error;
  }
  {
    // Comment lines around the blocks are fine.
    ScopedCaRoots commented("# test roots\n" + pem + "\n# second\n" + pki.rootB.Pem());
    EnginePtr engine(CertEngineCreate(nullptr, false, 4, nullptr));
    ASSERT_NE(engine, nullptr);
    // The two PEM blocks are found between the comment lines, giving two anchors.
    EXPECT_EQ(CertEngineGetCollection(engine.get(), 1)->GetCount(), 2);
  }
}

// ---- Anchors and collections ----

TEST(CertEngineStateTest, LoadAnchors) {
  const Pki& pki = Certificates();
  EnginePtr engine(CertEngineCreate(nullptr, false, 1, nullptr));
  // One DER block and one PEM block are passed, and both forms are accepted, giving two anchors
  // with result 1.
  const std::string a = pki.rootA.Der();
  const std::string b = pki.rootB.Pem();
  const CertAnchorBlock blocks[] = {{reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                                    {reinterpret_cast<const uint8_t*>(b.data()), b.size()}};
  ASSERT_EQ(CertEngineLoadAnchors(engine.get(), blocks, 2, false), 1);
  EXPECT_EQ(CertEngineGetCollection(engine.get(), 1)->GetCount(), 2);

  // One unreadable block keeps the previous set.
  const std::string junk = "junk";
  const CertAnchorBlock bad[] = {blocks[0], {reinterpret_cast<const uint8_t*>(junk.data()), 4}};
  // Loading replaces the set all or nothing. A junk block returns 0 and the earlier two anchors
  // stay.
  EXPECT_EQ(CertEngineLoadAnchors(engine.get(), bad, 2, false), 0);
  EXPECT_EQ(CertEngineGetCollection(engine.get(), 1)->GetCount(), 2);
  // A null block array with a nonzero count also returns 0.
  EXPECT_EQ(CertEngineLoadAnchors(engine.get(), nullptr, 2, false), 0);
  // Count 0 empties the set.
  EXPECT_EQ(CertEngineLoadAnchors(engine.get(), nullptr, 0, false), 1);
  // After count 0 there is no collection object. CertEngineCreateEmptyAnchors then makes a present
  // but empty one.
  EXPECT_TRUE(CertEngineGetCollection(engine.get(), 1).IsEmpty());
  ASSERT_TRUE(CertEngineCreateEmptyAnchors(engine.get()));
  EXPECT_EQ(CertEngineGetCollection(engine.get(), 1)->GetCount(), 0);
}

TEST(CertEngineStateTest, WithoutStoreTheExtendedSetIsTheAnchors) {
  const Pki& pki = Certificates();
  EnginePtr engine(EngineTrusting({&pki.rootB, &pki.rootA}));
  // Collection 0 is the extended set. Without a store it is the anchors in the order given, rootB
  // first, and it is marked unsorted.
  CountedPtr<X509CertificateCollection> set = CertEngineGetCollection(engine.get(), 0);
  ASSERT_EQ(set->GetCount(), 2);
  EXPECT_EQ(X509Certificate::Compare(set->GetAt(0).Get(), Cert(pki.rootB).Get()), 0);
  EXPECT_TRUE(set->IsUnsorted());
  // The set is cached.
  EXPECT_EQ(CertEngineGetCollection(engine.get(), 0).Get(), set.Get());
  // Finding with a null certificate returns nothing.
  EXPECT_TRUE(CertEngineFind(engine.get(), nullptr, 0).IsEmpty());
}

TEST(CertEngineStateTest, StoreCertificatesJoinTheSetAndChangesRebuildIt) {
  const Pki& pki = Certificates();
  FakeCertStore store;
  // An entry that is not a certificate, and an entry of the revocation-list type, are skipped when
  // the set is built. Only rootA joins.
  store.AddEntry(kStoreEntryCertificate, "not a certificate");
  store.AddEntry(kStoreEntryRevocationList, pki.rootB.Der());
  store.AddCertificate(pki.rootA.Pem());
  EnginePtr engine(CertEngineCreate(&store, true, 1, nullptr));
  ASSERT_NE(engine, nullptr);

  CountedPtr<X509CertificateCollection> set = CertEngineGetCollection(engine.get(), 0);
  ASSERT_FALSE(set.IsEmpty());
  ASSERT_EQ(set->GetCount(), 1);  // the two other entries were skipped
  // A set built from a store is sorted, unlike the anchor-only set above.
  EXPECT_FALSE(set->IsUnsorted());
  EXPECT_EQ(store.loads, 1);
  // Building the set loads the store once and registers for change callbacks.
  EXPECT_TRUE(store.HasChangeCallback());
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, 7).result, 0);

  // Cached until the store reports a change.
  store.ClearEntries();
  store.AddCertificate(pki.rootB.Der());
  EXPECT_EQ(CertEngineGetCollection(engine.get(), 0).Get(), set.Get());
  EXPECT_EQ(store.certificateWalks, 1);
  ASSERT_TRUE(store.FireChange());
  CountedPtr<X509CertificateCollection> rebuilt = CertEngineGetCollection(engine.get(), 0);
  EXPECT_EQ(store.certificateWalks, 2);
  ASSERT_EQ(rebuilt->GetCount(), 1);
  EXPECT_EQ(X509Certificate::Compare(rebuilt->GetAt(0).Get(), Cert(pki.rootB).Get()), 0);
  // The rebuilt set holds only rootB, which did not sign the intermediate, so the same chain now
  // fails with 42.
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, 7).result, 42);
  // The old set stays whole for whoever holds it.
  EXPECT_EQ(set->GetCount(), 1);

  // The engine unregisters and releases the store's data when it goes.
  engine.reset();
  // Destroying the engine removes the callback and releases the store's data at least once.
  EXPECT_FALSE(store.HasChangeCallback());
  EXPECT_GE(store.releases, 1);
}

TEST(CertEngineStateTest, StoreRegistrationThatTakesIsUndoneAfterTheBuild) {
  const Pki& pki = Certificates();
  FakeCertStore store;
  store.AddCertificate(pki.rootA.Der());
  // With the registration answer set to 1, no callback remains after the build, and the store's
  // data is released once.
  store.SetChangeCallbackAnswer(1);
  EnginePtr engine(CertEngineCreate(&store, true, 1, nullptr));
  ASSERT_FALSE(CertEngineGetCollection(engine.get(), 0).IsEmpty());
  EXPECT_FALSE(store.HasChangeCallback());
  EXPECT_EQ(store.releases, 1);

  // A store that reports changes itself (query 1) is not registered with.
  FakeCertStore noticing;
  noticing.AddCertificate(pki.rootA.Der());
  noticing.Answer(kStoreQueryChangeNotice, FakeCertStore::PreCheckFunction());
  EnginePtr second(CertEngineCreate(&noticing, true, 1, nullptr));
  ASSERT_FALSE(CertEngineGetCollection(second.get(), 0).IsEmpty());
  EXPECT_FALSE(noticing.HasChangeCallback());

  // A store that cannot load gives no set, and is asked again next time.
  FakeCertStore failing;
  failing.SetLoadResult(false);
  EnginePtr third(CertEngineCreate(&failing, true, 1, nullptr));
  EXPECT_TRUE(CertEngineGetCollection(third.get(), 0).IsEmpty());
  EXPECT_TRUE(CertEngineGetCollection(third.get(), 0).IsEmpty());
  // A failed load is not cached, so each request tries the store again: two requests make two
  // loads.
  EXPECT_EQ(failing.loads, 2);
}

TEST(CertEngineStateTest, EntryPropertiesBecomeTheExtendedKeyUsage) {
  const Pki& pki = Certificates();
  FakeCertStore store;
  // The extended key usage extension built here is attached to the store entry.
  CountedPtr<X509Extension> codeSigning = X509Extension::Create(x509test::Tree(test::der::Extension(
      "2.5.29.37", false, test::der::Seq({test::der::Oid("1.3.6.1.5.5.7.3.3")}))));
  store.AddEntry(kStoreEntryCertificate, pki.rootA.Der(), codeSigning);
  EnginePtr engine(CertEngineCreate(&store, true, 1, nullptr));
  CountedPtr<X509CertificateCollection> set = CertEngineGetCollection(engine.get(), 0);
  ASSERT_EQ(set->GetCount(), 1);
  ASSERT_FALSE(set->GetAt(0)->GetExtensions().IsEmpty());
  // The engine hangs that very extension object, compared by pointer, on the certificate in the
  // set.
  EXPECT_EQ(set->GetAt(0)->GetExtensions()->Get("2.5.29.37").Get(), codeSigning.Get());
}

// ---- Revocation ----

TEST(CertEngineRevocationTest, ListsAreCopiedAndRefilledOnEveryRebuild) {
  const Pki& pki = Certificates();
  CountedPtr<X509Certificate> intermediate = Cert(pki.intermediate);
  const std::string issuer = String(intermediate->GetIssuer().GetEncoded());
  // The revocation list is keyed by the intermediate's issuer encoding and lists the
  // intermediate's own serial at time 1234.
  const std::string serial = String(intermediate->GetSerialNumber());
  FakeCertStore store;
  store.AddCertificate(pki.rootA.Der());
  store.AddRevocationList(issuer, {{"\x01\x02", 100}, {serial, 1234}});
  EnginePtr engine(CertEngineCreate(&store, true, 1, nullptr));
  ASSERT_FALSE(CertEngineGetCollection(engine.get(), 0).IsEmpty());

  int64_t when = 0;
  // The intermediate is found, and its revocation time is returned through when.
  EXPECT_TRUE(CertEngineIsRevoked(engine.get(), intermediate.Get(), &when));
  EXPECT_EQ(when, 1234);
  EXPECT_FALSE(CertEngineIsRevoked(engine.get(), Cert(pki.leaf).Get(), &when));
  // The leaf is not listed, and a null certificate reports false.
  EXPECT_FALSE(CertEngineIsRevoked(engine.get(), nullptr, &when));
  EXPECT_EQ(engine->revocationLists.Count(), 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.FireChange());
    ASSERT_FALSE(CertEngineGetCollection(engine.get(), 0).IsEmpty());
  }
  // Three change-triggered rebuilds still leave a single list, so each rebuild replaces the copied
  // lists instead of adding to them.
  EXPECT_EQ(engine->revocationLists.Count(), 1);
}

TEST(RevocationRecordTest, CompactCopies) {
  const std::string issuer("\x30\x00", 2);
  const std::string serialA = "\x01";
  const std::string serialB = "\x02";
  const RevokedCertificate revoked[] = {
      {1, reinterpret_cast<const uint8_t*>(serialA.data()), 10},
      {0, nullptr, 11},  // cannot be copied: left out
      {1, reinterpret_cast<const uint8_t*>(serialB.data()), 12},
  };
  // The fields are the issuer length, the issuer bytes, the entry count and the entries. The entry
  // with a null serial is dropped, so three entries in gives two out.
  const ParsedRevocationList full{2, reinterpret_cast<const uint8_t*>(issuer.data()), 3, revoked};
  const ParsedRevocationList noEntries{2, reinterpret_cast<const uint8_t*>(issuer.data()), 5,
                                       nullptr};
  // With no issuer, no copy is made and CreateCompact returns null.
  const ParsedRevocationList noIssuer{0, nullptr, 3, revoked};

  CRLInfo* copy = CRLInfo::CreateCompact(full);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->entries.Count(), 2);
  delete copy;
  copy = CRLInfo::CreateCompact(noEntries);
  ASSERT_NE(copy, nullptr);
  // With null entries and a count of 5, the count is ignored and no entries are copied.
  EXPECT_EQ(copy->entries.Count(), 0);
  delete copy;
  EXPECT_EQ(CRLInfo::CreateCompact(noIssuer), nullptr);

  // Two lists of one issuer: the first that holds the serial answers.
  const RevokedCertificate later[] = {{1, reinterpret_cast<const uint8_t*>(serialB.data()), 99}};
  const ParsedRevocationList second{2, reinterpret_cast<const uint8_t*>(issuer.data()), 1, later};
  CRLInfoList lists;
  ASSERT_TRUE(AppendCompactRevocationList(lists, noEntries));
  ASSERT_TRUE(AppendCompactRevocationList(lists, second));
  ASSERT_TRUE(AppendCompactRevocationList(lists, full));
  // A list with no issuer is refused, just as CreateCompact refuses it.
  EXPECT_FALSE(AppendCompactRevocationList(lists, noIssuer));
  int64_t when = 0;
  // The lists are searched in the order appended: noEntries, second, then full. serialB is found
  // first in second, at 99, not in full at 12.
  EXPECT_TRUE(FindRevocation(lists, x509test::Bytes(issuer), x509test::Bytes(serialB), &when));
  EXPECT_EQ(when, 99);
  EXPECT_TRUE(FindRevocation(lists, x509test::Bytes(issuer), x509test::Bytes(serialA), &when));
  EXPECT_EQ(when, 10);
  // A different issuer encoding matches no list, even for a listed serial.
  EXPECT_FALSE(FindRevocation(lists, x509test::Bytes("\x30\x01"), x509test::Bytes(serialA), &when));
  DestroyRevocationLists(lists);
  // DestroyRevocationLists frees every copy and leaves the list empty.
  EXPECT_EQ(lists.Count(), 0);
}

}  // namespace
