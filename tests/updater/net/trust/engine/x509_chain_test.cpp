// X509Chain: paths to trust points, CA constraints, loops, store answers, issuer download and the bounds of the search.
#include "updater/net/trust/engine/x509_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/pki/der_editor.h"
#include "tests/support/pki/fake_cert_store.h"
#include "tests/updater/net/trust/engine/chain_test_util.h"
#include "updater/net/trust/engine/chain_policy.h"

namespace {

using chaintest::CaSpec;
using chaintest::Cert;
using chaintest::ChainRun;
using chaintest::EnginePtr;
using chaintest::EngineTrusting;
using chaintest::kServerFlags;
using chaintest::LeafSpec;
using chaintest::RunChain;
using test::CertSpec;
using test::FakeCertStore;
using test::FakeDownloadClient;
using test::KeyIdForm;
using test::MakeCertificate;
using test::TestCert;
using x509test::String;

constexpr int32_t kIgnoreIssuerTime = 0x20;

struct Pki {
  TestCert rootA;
  TestCert intermediate;
  TestCert leaf;
  TestCert expiredLeaf;
};

const Pki& Certificates() {
  static const Pki pki = [] {
    Pki p;
    p.rootA = MakeCertificate(CaSpec("Root A"), nullptr);
    p.intermediate = MakeCertificate(CaSpec("Intermediate A1"), &p.rootA);
    p.leaf = MakeCertificate(LeafSpec("x.b.c"), &p.intermediate);
    CertSpec expired = LeafSpec("old.b.c");
    expired.notBefore = -30 * 86400;
    expired.notAfter = -86400;
    p.expiredLeaf = MakeCertificate(expired, &p.intermediate);
    return p;
  }();
  return pki;
}

EnginePtr RootAEngine(CertStoreInterface* store = nullptr,
                      AuthenticodeHttpClientInterface* client = nullptr) {
  return EnginePtr(EngineTrusting({&Certificates().rootA}, store, client));
}

// ---- Paths, flags 71, no store ----

TEST(X509ChainTest, LeafIntermediateRoot) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  ChainRun run = RunChain(engine.get(), {&pki.leaf, &pki.intermediate});
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run.elements, 2);
  EXPECT_EQ(X509Certificate::Compare(run.trustPoint.Get(), Cert(pki.rootA).Get()), 0);
  EXPECT_FALSE(run.inSecondSet);
  // The root may come along; it is found among the anchors all the same.
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate, &pki.rootA}).result, 0);
  // Flag 0x800 notes that the path ends in the second anchor set.
  EXPECT_TRUE(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, kServerFlags | 0x800).inSecondSet);
}

TEST(X509ChainTest, MissingIntermediateAndExpiredLeaf) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  ChainRun missing = RunChain(engine.get(), {&pki.leaf});
  EXPECT_EQ(missing.result, 42);
  EXPECT_NE(missing.status & kChainNoTrustPoint, 0u);
  EXPECT_TRUE(missing.trustPoint.IsEmpty());

  ChainRun expired = RunChain(engine.get(), {&pki.expiredLeaf, &pki.intermediate});
  EXPECT_EQ(expired.result, 8);
  EXPECT_EQ(expired.status, kChainNotTimeValid);
  // Without the time flag an expired leaf still passes.
  EXPECT_EQ(RunChain(engine.get(), {&pki.expiredLeaf, &pki.intermediate}, 0x46).result, 0);
}

TEST(X509ChainTest, IntermediatesThatAreNoProperCa) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  CertSpec noConstraints = CaSpec("No Constraints CA");
  noConstraints.basicConstraints.present = false;
  const TestCert noBc = MakeCertificate(noConstraints, &pki.rootA);
  const TestCert leafBelowNoBc = MakeCertificate(LeafSpec("x.b.c"), &noBc);
  ChainRun run = RunChain(engine.get(), {&leafBelowNoBc, &noBc});
  EXPECT_EQ(run.result, 55);
  EXPECT_NE(run.status & kChainCaViolation, 0u);

  CertSpec version1 = CaSpec("Version 1 CA");
  version1.version = 1;
  const TestCert v1 = MakeCertificate(version1, &pki.rootA);
  const TestCert leafBelowV1 = MakeCertificate(LeafSpec("x.b.c"), &v1);
  EXPECT_EQ(RunChain(engine.get(), {&leafBelowV1, &v1}).result, 55);

  // A version-1 root as trust point is fine.
  CertSpec oldRoot = CaSpec("Version 1 Root");
  oldRoot.version = 1;
  const TestCert v1Root = MakeCertificate(oldRoot, nullptr);
  const TestCert leafBelowV1Root = MakeCertificate(LeafSpec("x.b.c"), &v1Root);
  EnginePtr oldEngine(EngineTrusting({&v1Root}));
  EXPECT_EQ(RunChain(oldEngine.get(), {&leafBelowV1Root}).result, 0);

  // A CA certificate whose key usage lacks keyCertSign.
  CertSpec noCertSign = CaSpec("No CertSign CA");
  noCertSign.keyUsageText = "digitalSignature";
  const TestCert noSign = MakeCertificate(noCertSign, &pki.rootA);
  const TestCert leafBelowNoSign = MakeCertificate(LeafSpec("x.b.c"), &noSign);
  EXPECT_EQ(RunChain(engine.get(), {&leafBelowNoSign, &noSign}).result, 55);
}

TEST(X509ChainTest, PathLengthZero) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  CertSpec limited = CaSpec("Path Length 0 CA");
  limited.pathLength = 0;
  const TestCert zero = MakeCertificate(limited, &pki.rootA);
  const TestCert leafBelowZero = MakeCertificate(LeafSpec("x.b.c"), &zero);
  EXPECT_EQ(RunChain(engine.get(), {&leafBelowZero, &zero}).result, 0);

  const TestCert lower = MakeCertificate(CaSpec("Below Path Length 0"), &zero);
  const TestCert leafTwoBelow = MakeCertificate(LeafSpec("x.b.c"), &lower);
  ChainRun run = RunChain(engine.get(), {&leafTwoBelow, &lower, &zero});
  EXPECT_EQ(run.result, 55);
  EXPECT_NE(run.status & kChainCaViolation, 0u);
}

TEST(X509ChainTest, SelfSignedLeaves) {
  EnginePtr engine = RootAEngine();
  const TestCert selfSigned = MakeCertificate(LeafSpec("x.b.c"), nullptr);
  ChainRun run = RunChain(engine.get(), {&selfSigned});
  EXPECT_EQ(run.result, 6);
  EXPECT_NE(run.status & kChainUntrustedRoot, 0u);
  EXPECT_EQ(run.elements, 1);
  EXPECT_FALSE(run.trustPoint.IsEmpty());

  // A leaf that is itself an anchor: one element, the trust point.
  ChainRun anchor = RunChain(engine.get(), {&Certificates().rootA});
  EXPECT_EQ(anchor.result, 0);
  EXPECT_EQ(anchor.elements, 1);
}

TEST(X509ChainTest, CrossSignedLoop) {
  EnginePtr engine = RootAEngine();
  // X is issued by Y and Y by X, each under its own key.
  const TestCert yFirst = MakeCertificate(CaSpec("Loop Y"), nullptr);
  const TestCert x = MakeCertificate(CaSpec("Loop X"), &yFirst);
  CertSpec ySpec = CaSpec("Loop Y");
  ySpec.keyOf = &yFirst;
  const TestCert y = MakeCertificate(ySpec, &x);
  const TestCert leaf = MakeCertificate(LeafSpec("x.b.c"), &x);
  ChainRun run = RunChain(engine.get(), {&leaf, &x, &y});
  EXPECT_EQ(run.result, 42);
  EXPECT_NE(run.status & kChainCycle, 0u);
  EXPECT_NE(run.status & kChainNoTrustPoint, 0u);
}

TEST(X509ChainTest, OfTwoIssuersWithOneSubjectTheValidPathWins) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  CertSpec validSpec = CaSpec("Twin CA");
  const TestCert valid = MakeCertificate(validSpec, &pki.rootA);
  CertSpec expiredSpec = CaSpec("Twin CA");
  expiredSpec.keyOf = &valid;
  expiredSpec.notBefore = -60 * 86400;
  expiredSpec.notAfter = -86400;
  const TestCert expired = MakeCertificate(expiredSpec, &pki.rootA);
  const TestCert leaf = MakeCertificate(LeafSpec("x.b.c"), &valid);

  // The expired twin is listed first, so it would be the first parent.
  ChainRun run = RunChain(engine.get(), {&leaf, &expired, &valid});
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.status, 0u);
  // Letting expired issuers in explores both paths; the valid one still wins.
  ChainRun both = RunChain(engine.get(), {&leaf, &expired, &valid}, kServerFlags | kIgnoreIssuerTime);
  EXPECT_EQ(both.result, 0);
  // Only the expired twin: without 0x20 it is no parent at all.
  EXPECT_EQ(RunChain(engine.get(), {&leaf, &expired}).result, 42);
  EXPECT_EQ(RunChain(engine.get(), {&leaf, &expired}, kServerFlags | kIgnoreIssuerTime).result, 8);
}

TEST(X509ChainTest, SecondBuildAndBadArguments) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  X509CertificateCollection extra;
  extra.Add(Cert(pki.intermediate));
  X509Chain chain(engine.get());
  chain.SetExtraCertificates(&extra);
  CountedPtr<X509Certificate> leaf = Cert(pki.leaf);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(chain.Build(leaf, kServerFlags, now, 0), 0);
  EXPECT_EQ(chain.Build(leaf, kServerFlags, now, 0), 24);
  EXPECT_EQ(chain.GetStatus(), 0u);
  EXPECT_EQ(chain.GetElements()->GetCount(), 2);

  X509Chain empty(engine.get());
  EXPECT_EQ(empty.Build(CountedPtr<X509Certificate>(), kServerFlags, now, 0), 18);
  // Without an engine nothing is trusted.
  X509Chain lonely(nullptr);
  lonely.SetExtraCertificates(&extra);
  EXPECT_EQ(lonely.Build(leaf, kServerFlags, now, 0), 42);
}

TEST(X509ChainTest, UnknownCriticalExtensionOnAnIntermediate) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  CertSpec spec = CaSpec("Critical Extension CA");
  spec.extraExtensions.push_back({"1.2.3.4.5", true, test::der::Seq({})});
  const TestCert critical = MakeCertificate(spec, &pki.rootA);
  const TestCert leaf = MakeCertificate(LeafSpec("x.b.c"), &critical);
  ChainRun run = RunChain(engine.get(), {&leaf, &critical});
  EXPECT_EQ(run.result, 42);
  EXPECT_NE(run.status & kChainBadExtension, 0u);

  // Name constraints are not enforced, so they count as unknown too.
  CertSpec constrained = CaSpec("Name Constraints CA");
  constrained.extraExtensions.push_back(
      {"2.5.29.30", true,
       test::der::Seq({test::der::Tlv(0xA0, test::der::Seq({test::der::Tlv(0xA0, test::der::Tlv(0x82, "b.c"))}))})});
  const TestCert withConstraints = MakeCertificate(constrained, &pki.rootA);
  const TestCert leafBelow = MakeCertificate(LeafSpec("x.b.c"), &withConstraints);
  EXPECT_EQ(RunChain(engine.get(), {&leafBelow, &withConstraints}).result, 42);

  // The same extension, not critical, is fine; so is a known critical one.
  CertSpec relaxed = CaSpec("Non-critical Extension CA");
  relaxed.extraExtensions.push_back({"1.2.3.4.5", false, test::der::Seq({})});
  const TestCert plain = MakeCertificate(relaxed, &pki.rootA);
  const TestCert leafBelowPlain = MakeCertificate(LeafSpec("x.b.c"), &plain);
  EXPECT_EQ(RunChain(engine.get(), {&leafBelowPlain, &plain}).result, 0);
}

TEST(X509ChainTest, CodeSigningPolicy) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  CertSpec signer = LeafSpec("signer");
  signer.extKeyUsageText = "codeSigning";
  const TestCert codeSigning = MakeCertificate(signer, &pki.intermediate);
  EXPECT_EQ(RunChain(engine.get(), {&codeSigning, &pki.intermediate}, kServerFlags, 1).result, 0);
  // A server certificate under the code-signing policy.
  ChainRun run = RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, kServerFlags, 1);
  EXPECT_EQ(run.result, 55);
  EXPECT_NE(run.status & kChainNoCodeSigning, 0u);
  // A leaf that is a CA.
  EXPECT_EQ(RunChain(engine.get(), {&pki.intermediate}, kServerFlags, 1).result, 55);
  // anyExtendedKeyUsage passes.
  CertSpec any = LeafSpec("any");
  any.extKeyUsageText = "anyExtendedKeyUsage";
  const TestCert anyUsage = MakeCertificate(any, &pki.intermediate);
  EXPECT_EQ(RunChain(engine.get(), {&anyUsage, &pki.intermediate}, kServerFlags, 1).result, 0);
}

// ---- A store in the engine ----

TEST(X509ChainStoreTest, PreCheckAnswersFirst) {
  const Pki& pki = Certificates();
  FakeCertStore store;
  store.AddCertificate(pki.rootA.Der());
  store.Answer(kStoreQueryPreCheck, FakeCertStore::PreCheckFunction());
  store.SetPreCheckAnswer(39);
  EnginePtr engine = RootAEngine(&store);
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}).result, 39);
  EXPECT_EQ(store.preChecks, 1);
  EXPECT_EQ(store.loads, 0);
  EXPECT_EQ(store.certificateWalks, 0);

  // A self-signed leaf is refused before the pre-check runs.
  const TestCert selfSigned = MakeCertificate(LeafSpec("x.b.c"), nullptr);
  EXPECT_EQ(RunChain(engine.get(), {&selfSigned}).result, 38);
  EXPECT_EQ(store.preChecks, 1);

  // A pre-check that lets the build go on.
  store.SetPreCheckAnswer(0);
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}).result, 0);
  // Flag 0x80 skips the question.
  store.SetPreCheckAnswer(39);
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, kServerFlags | 0x80).result, 0);
  // A yes without a function.
  FakeCertStore broken;
  broken.Answer(kStoreQueryPreCheck, nullptr);
  EnginePtr brokenEngine = RootAEngine(&broken);
  EXPECT_EQ(RunChain(brokenEngine.get(), {&pki.leaf, &pki.intermediate}).result, 18);
}

TEST(X509ChainStoreTest, TrustedCertificateFunctionMakesATrustPoint) {
  const Pki& pki = Certificates();
  FakeCertStore store;
  store.Answer(kStoreQueryTrustedCertificate, FakeCertStore::TrustedCertificateFunction());
  FakeCertStore::ForgetTrustedThumbprints();
  EnginePtr engine(CertEngineCreate(&store, true, 1, nullptr));
  ASSERT_NE(engine, nullptr);
  // Flags without 0x40 ask for the function. A certificate it does not
  // trust ends its path there.
  ChainRun untrusted = RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, 7);
  EXPECT_EQ(untrusted.result, 42);
  EXPECT_EQ(untrusted.elements, 1);

  ByteArray thumbprint;
  ASSERT_TRUE(Cert(pki.leaf)->GetThumbprint(3, thumbprint));
  FakeCertStore::TrustThumbprint(String(thumbprint));
  ChainRun run = RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, 7);
  EXPECT_EQ(run.result, 0);
  ASSERT_FALSE(run.trustPoint.IsEmpty());
  EXPECT_EQ(X509Certificate::Compare(run.trustPoint.Get(), Cert(pki.leaf).Get()), 0);
  EXPECT_FALSE(run.trustPoint->IsSelfSigned());
  // With 0x40 the function is not asked.
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, kServerFlags).result, 42);
  FakeCertStore::ForgetTrustedThumbprints();
}

TEST(X509ChainStoreTest, RevokedIntermediate) {
  const Pki& pki = Certificates();
  CountedPtr<X509Certificate> intermediate = Cert(pki.intermediate);
  FakeCertStore store;
  store.AddRevocationList(String(intermediate->GetIssuer().GetEncoded()),
                          {{String(intermediate->GetSerialNumber()), 1000}});
  EnginePtr engine = RootAEngine(&store);
  ChainRun revoked = RunChain(engine.get(), {&pki.leaf, &pki.intermediate});
  EXPECT_EQ(revoked.result, 42);
  EXPECT_NE(revoked.status & kChainRevoked, 0u);
  // The time bit is looked at before the others.
  EXPECT_EQ(RunChain(engine.get(), {&pki.expiredLeaf, &pki.intermediate}).result, 8);
  // Without the revocation flag the list is not consulted.
  EXPECT_EQ(RunChain(engine.get(), {&pki.leaf, &pki.intermediate}, 0x45).result, 0);
}

// ---- Issuer download ----

TEST(X509ChainDownloadTest, SecondCaIssuersLocationIsFetchedOncePerBuild) {
  const Pki& pki = Certificates();
  CertSpec spec = LeafSpec("x.b.c");
  spec.caIssuersUrls = {"http://ca.skerry.example/first.crt", "http://ca.skerry.example/second.crt"};
  spec.ocspUrls = {"http://ocsp.skerry.example/"};
  const TestCert leaf = MakeCertificate(spec, &pki.intermediate);
  FakeDownloadClient client;
  client.Serve("http://ca.skerry.example/second.crt", pki.intermediate.Der());
  EnginePtr engine = RootAEngine(nullptr, &client);

  ChainRun run = RunChain(engine.get(), {&leaf}, kServerFlags | kChainDownloadIssuers);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(client.Requests("http://ca.skerry.example/second.crt"), 1);
  EXPECT_EQ(client.Requests("http://ca.skerry.example/first.crt"), 0);
  EXPECT_EQ(client.lastMaximumSize, 51200u);
  EXPECT_EQ(client.lastTimeout, 60);
  // Nothing is kept between builds; without the flag nothing is fetched.
  EXPECT_EQ(RunChain(engine.get(), {&leaf}, kServerFlags | kChainDownloadIssuers).result, 0);
  EXPECT_EQ(client.urls.size(), 2u);
  EXPECT_EQ(RunChain(engine.get(), {&leaf}).result, 42);
  EXPECT_EQ(client.urls.size(), 2u);
  // An issuer that came with the leaf needs no download.
  EXPECT_EQ(RunChain(engine.get(), {&leaf, &pki.intermediate}, kServerFlags | kChainDownloadIssuers).result, 0);
  EXPECT_EQ(client.urls.size(), 2u);
}

TEST(X509ChainDownloadTest, WrongCertificateJoinsTheExtrasButIsNoParent) {
  const Pki& pki = Certificates();
  CertSpec spec = LeafSpec("x.b.c");
  spec.caIssuersUrls = {"http://ca.skerry.example/issuer.crt"};
  const TestCert leaf = MakeCertificate(spec, &pki.intermediate);
  const TestCert stranger = MakeCertificate(CaSpec("Stranger CA"), &pki.rootA);
  FakeDownloadClient client;
  client.Serve("http://ca.skerry.example/issuer.crt", stranger.Pem());
  EnginePtr engine = RootAEngine(nullptr, &client);

  X509CertificateCollection extra;
  extra.Add(Cert(leaf));
  X509Chain chain(engine.get());
  chain.SetExtraCertificates(&extra);
  EXPECT_EQ(chain.Build(Cert(leaf), kServerFlags | kChainDownloadIssuers,
                        static_cast<int64_t>(std::time(nullptr)), 0),
            42);
  ASSERT_EQ(chain.GetExtraCertificates()->GetCount(), 2);
  EXPECT_EQ(X509Certificate::Compare(chain.GetExtraCertificates()->GetAt(1).Get(), Cert(stranger).Get()), 0);
  EXPECT_TRUE(chain.GetTrustPoint().IsEmpty());
  EXPECT_EQ(client.urls.size(), 1u);

  // An answer that is no certificate: no parent, no failure of its own.
  client.Serve("http://ca.skerry.example/issuer.crt", "not a certificate");
  EXPECT_EQ(RunChain(engine.get(), {&leaf}, kServerFlags | kChainDownloadIssuers).result, 42);
}

TEST(X509ChainDownloadTest, ClientCodesEndTheBuild) {
  const Pki& pki = Certificates();
  CertSpec spec = LeafSpec("x.b.c");
  spec.caIssuersUrls = {"http://ca.skerry.example/big.crt"};
  const TestCert leaf = MakeCertificate(spec, &pki.intermediate);
  FakeDownloadClient client;
  client.Serve("http://ca.skerry.example/big.crt", std::string(51201, 'x'));
  EnginePtr engine = RootAEngine(nullptr, &client);
  EXPECT_EQ(RunChain(engine.get(), {&leaf}, kServerFlags | kChainDownloadIssuers).result, 12);
  client.FailWith("http://ca.skerry.example/big.crt", 38);
  EXPECT_EQ(RunChain(engine.get(), {&leaf}, kServerFlags | kChainDownloadIssuers).result, 38);

  // A location in another name form is handed over as text all the same.
  CertSpec dnsForm = LeafSpec("x.b.c");
  dnsForm.extraExtensions.push_back(
      {"1.3.6.1.5.5.7.1.1", false,
       test::der::Seq({test::der::Seq({test::der::Oid("1.3.6.1.5.5.7.48.2"),
                                       test::der::Tlv(0x82, "ca.skerry.example")})})});
  const TestCert dnsLeaf = MakeCertificate(dnsForm, &pki.intermediate);
  client.FailWith("ca.skerry.example", 36);
  EXPECT_EQ(RunChain(engine.get(), {&dnsLeaf}, kServerFlags | kChainDownloadIssuers).result, 36);

  // A description whose method is not an OID stops the download.
  CertSpec broken = LeafSpec("x.b.c");
  broken.extraExtensions.push_back(
      {"1.3.6.1.5.5.7.1.1", false,
       test::der::Seq({test::der::Seq({test::der::Utf8String("x"), test::der::Tlv(0x86, "http://a/b")})})});
  const TestCert brokenLeaf = MakeCertificate(broken, &pki.intermediate);
  const size_t before = client.urls.size();
  EXPECT_EQ(RunChain(engine.get(), {&brokenLeaf}, kServerFlags | kChainDownloadIssuers).result, 42);
  EXPECT_EQ(client.urls.size(), before);
}

// ---- Bounds of the search ----

TEST(X509ChainBoundsTest, CrossSignedCertificatesWithOneSubjectEndQuickly) {
  EnginePtr engine = RootAEngine();
  // Eight keys; forty CA certificates named "Cross", each key certified by
  // the others, so every certificate has five issuers that verify.
  std::vector<TestCert> keys;
  for (int k = 0; k < 8; ++k) {
    CertSpec spec = CaSpec("Cross");
    spec.authorityKeyId = KeyIdForm::kWrong;  // self-issued, but not self-signed
    keys.push_back(MakeCertificate(spec, nullptr));
  }
  std::vector<TestCert> cross;
  for (int i = 0; static_cast<int>(cross.size()) < 40; ++i) {
    const int subject = i % 8;
    const int issuer = (i / 8 + 1 + subject) % 8;
    if (subject == issuer) continue;
    CertSpec spec = CaSpec("Cross");
    spec.keyOf = &keys[static_cast<size_t>(subject)];
    cross.push_back(MakeCertificate(spec, &keys[static_cast<size_t>(issuer)]));
  }
  const TestCert leaf = MakeCertificate(LeafSpec("x.b.c"), &keys[0]);

  X509CertificateCollection extra;
  extra.Add(Cert(leaf));
  for (const TestCert& cert : cross) extra.Add(Cert(cert));
  X509Chain chain(engine.get());
  chain.SetExtraCertificates(&extra);
  const auto start = std::chrono::steady_clock::now();
  const int32_t result =
      chain.Build(Cert(leaf), kServerFlags, static_cast<int64_t>(std::time(nullptr)), 0);
  EXPECT_EQ(result, 42);
  EXPECT_LE(chain.GetElements()->GetCount(), kChainMaxPathCertificates);

  // The work is counted, not timed: the paths stay within their bound, and
  // each of the 41 certificates is tested once against each candidate issuer
  // and, as each names its issuer's key, has its signature verified once,
  // however many paths lead through it and however many certificates carry
  // that key.
  const X509Chain::SearchWork& work = chain.GetSearchWork();
  const int64_t certificates = 1 + static_cast<int64_t>(cross.size());
  const int64_t anchors = CertEngineGetCollection(engine.get(), kAnchorsStoreExtended)->GetCount();
  EXPECT_GT(work.paths, 1);
  EXPECT_LE(work.paths, kChainMaxCandidates);
  EXPECT_LE(work.certificatesExpanded, kChainMaxCandidates * kChainMaxPathCertificates);
  EXPECT_LE(work.issuersTried, certificates * (certificates + anchors));
  EXPECT_GT(work.signaturesChecked, 0);
  EXPECT_LE(work.signaturesChecked, certificates);
  // A backstop only, far above the normal time on any machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(X509ChainBoundsTest, PathLengthIsCapped) {
  EnginePtr engine = RootAEngine();
  const Pki& pki = Certificates();
  std::vector<TestCert> intermediates;
  intermediates.push_back(MakeCertificate(CaSpec("Level 1"), &pki.rootA));
  for (int level = 2; level <= 11; ++level) {
    intermediates.push_back(
        MakeCertificate(CaSpec("Level " + std::to_string(level)), &intermediates.back()));
  }
  auto runBelow = [&](size_t depth) {
    const TestCert leaf = MakeCertificate(LeafSpec("x.b.c"), &intermediates[depth - 1]);
    X509CertificateCollection extra;
    extra.Add(Cert(leaf));
    for (size_t i = 0; i < depth; ++i) extra.Add(Cert(intermediates[i]));
    X509Chain chain(engine.get());
    chain.SetExtraCertificates(&extra);
    return chain.Build(Cert(leaf), kServerFlags, static_cast<int64_t>(std::time(nullptr)), 0);
  };
  // Leaf, eight intermediates and the root: ten certificates.
  EXPECT_EQ(runBelow(8), 0);
  EXPECT_EQ(runBelow(9), 42);
  EXPECT_EQ(runBelow(11), 42);
}

}  // namespace
