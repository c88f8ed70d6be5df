// PKCS #7 signed data: decoding libcrypto-made trust lists and checking their signer's signature, variant by variant.
#include "updater/net/trust/engine/pkcs7.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "tests/support/pki/der_editor.h"
#include "tests/support/pki/test_pki.h"
#include "tests/support/pki/trust_list_maker.h"
#include "tests/updater/net/trust/engine/chain_test_util.h"
#include "tests/updater/net/trust/x509/x509_test_util.h"
#include "updater/net/trust/x509/certificate_trust_list.h"
#include "updater/net/trust/x509/x509_certificate.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"
#include "updater/net/trust/engine/x509_chain.h"

namespace {

namespace der = test::der;
using test::CertSpec;
using test::MakeCertificate;
using test::MakeTrustList;
using test::TestCert;
using test::TrustListSpec;
using x509test::Bytes;
using x509test::String;

// An RSA key whose public exponent (2^64 + 1) is larger than the verifier takes.
EVP_PKEY* KeyWithHugeExponent() {
  // Asks libcrypto for a 2048-bit RSA key with e = 2^64 + 1, since BN_set_bit on bits 64 and 0
  // builds that value. If any step fails, the key stays null. The context and the bignum are freed
  // on every path; set1 keeps its own copy of e, so freeing e afterwards does not touch the
  // context.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* key = nullptr;
  if (ctx != nullptr && e != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 && BN_set_bit(e, 64) == 1 &&
      BN_set_bit(e, 0) == 1 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1) {
    EVP_PKEY_keygen(ctx, &key);
  }
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// Signers made once: below Root A, one RSA and one P-256, one whose RSA
// exponent the verifier refuses; and one below a root nobody trusts.
struct Signers {
  TestCert rootA;
  TestCert rsa;
  TestCert ec;
  TestCert other;
  // Left default-constructed when libcrypto made no such key; the exponent test checks this
  // through cert().
  TestCert hugeExponent;
  // Every list names this certificate as its one trusted subject; it is made with isCa only, not
  // with CaSpec.
  TestCert trusted;
  TestCert rootX;
  TestCert outsider;

  static const Signers& Get() {
    static const Signers signers;
    return signers;
  }

 private:
  // One spec is reused throughout: the name and key type change, while codeSigning stays for every
  // signer. Other and outsider are therefore both P-256 code signers like `ec`, and outsider
  // differs from them only in its root.
  Signers() {
    rootA = MakeCertificate(chaintest::CaSpec("Root A"), nullptr);
    const TestCert& ca = rootA;
    CertSpec spec;
    spec.commonName = "List Signer RSA";
    spec.keyType = test::KeyType::kRsa2048;
    spec.extKeyUsageText = "codeSigning";
    rsa = MakeCertificate(spec, &ca);
    spec.commonName = "List Signer EC";
    spec.keyType = test::KeyType::kP256;
    ec = MakeCertificate(spec, &ca);
    spec.commonName = "Other Signer";
    other = MakeCertificate(spec, &ca);
    // A holder of the generated key with no certificate; keyOf makes the next certificate carry
    // that key, and resetting it afterwards gives outsider its own P-256 key.
    const TestCert keyHolder(nullptr, KeyWithHugeExponent());
    if (keyHolder.key() != nullptr) {
      spec.commonName = "Signer With A Huge Exponent";
      spec.keyOf = &keyHolder;
      hugeExponent = MakeCertificate(spec, &ca);
      spec.keyOf = nullptr;
    }
    CertSpec root;
    root.commonName = "Trusted Root";
    root.isCa = true;
    trusted = MakeCertificate(root, nullptr);
    rootX = MakeCertificate(chaintest::CaSpec("Root X"), nullptr);
    spec.commonName = "Outside Signer";
    outsider = MakeCertificate(spec, &rootX);
  }
};

// Returns empty unless the outer ContentInfo decodes and names signed data; only then is its
// content parsed as SignedData.
CountedPtr<CPKCS7::SignedData> ParseList(const std::string& list) {
  CountedPtr<CPKCS7::ContentInfo> outer = CPKCS7::ContentInfo::Parse(Bytes(list), false);
  if (outer.IsEmpty() || std::string(outer->GetContentType()) != kOidPkcs7SignedData) return {};
  return CPKCS7::SignedData::Parse(outer->GetContent(), true);
}

// -1 marks a list that did not decode, so it can never match the 0 expected for a good signature.
int32_t VerifyList(const std::string& list) {
  CountedPtr<CPKCS7::SignedData> data = ParseList(list);
  if (data.IsEmpty()) return -1;
  return data->VerifySignature(kOidCertificateTrustList);
}

// Only the signer varies between test lists; the trusted subject is always Trusted Root.
TrustListSpec SpecFor(const TestCert& signer) {
  TrustListSpec spec;
  spec.signer = &signer;
  spec.trusted = {&Signers::Get().trusted};
  return spec;
}

TEST(Pkcs7Test, DecodesTheSignedDataOfATrustList) {
  const Signers& s = Signers::Get();
  const std::string list = MakeTrustList(SpecFor(s.rsa));
  CountedPtr<CPKCS7::ContentInfo> outer = CPKCS7::ContentInfo::Parse(Bytes(list), false);
  ASSERT_FALSE(outer.IsEmpty());
  EXPECT_STREQ(outer->GetContentType(), "1.2.840.113549.1.7.2");
  // The outer structure spans the whole list, with no trailing bytes.
  EXPECT_EQ(outer->GetEndPosition(), static_cast<int64_t>(list.size()));
  CountedPtr<CPKCS7::SignedData> data = CPKCS7::SignedData::Parse(outer->GetContent(), true);
  ASSERT_FALSE(data.IsEmpty());
  EXPECT_EQ(data->GetVersion(), 3);  // eContentType other than id-data
  ASSERT_EQ(data->GetDigestAlgorithms().Count(), 1);
  EXPECT_STREQ(data->GetDigestAlgorithms()[0]->GetOid(), test::kOidSha256);
  ASSERT_FALSE(data->GetContentInfo().IsEmpty());
  EXPECT_STREQ(data->GetContentInfo()->GetContentType(), kOidCertificateTrustList);
  ASSERT_FALSE(data->GetCertificates().IsEmpty());
  // Two carried certificates, the signer and Trusted Root, which the list also names as its two
  // subjects below.
  EXPECT_EQ(data->GetCertificates()->GetCount(), 2);
  EXPECT_EQ(data->GetRevocationLists().Count(), 0);
  EXPECT_TRUE(data->HasSignedAttributes());
  const CountedPtr<CPKCS7::SignerInfo>& signer = data->GetSigner();
  ASSERT_FALSE(signer.IsEmpty());
  EXPECT_EQ(signer->GetVersion(), 1);
  EXPECT_STREQ(signer->GetDigestAlgorithm(), test::kOidSha256);
  EXPECT_GE(signer->GetSignedAttributeCount(), 3);  // contentType, signingTime, messageDigest
  EXPECT_EQ(signer->GetSignedAttributesEncoding().GetAt(0), 0xA0);
  // 256 bytes: one RSA-2048 signature.
  EXPECT_EQ(signer->GetSignature().GetLength(), 256);
  ASSERT_NE(signer->GetIssuerText(), nullptr);
  EXPECT_NE(std::wstring(signer->GetIssuerText()).find(L"CN=Root A"), std::wstring::npos);
  const CountedPtr<X509Certificate> signerCert = x509test::Load(s.rsa.Der());
  // The SignerInfo names its signer by issuer and serial, and both equal the signer certificate's
  // own fields.
  EXPECT_TRUE(signer->GetSerialNumber() == signerCert->GetSerialNumber());
  EXPECT_TRUE(signer->GetIssuer() == signerCert->GetIssuer().GetEncoded());

  // The content is a trust list naming both carried certificates.
  const uint8_t* content = nullptr;
  int64_t length = 0;
  ASSERT_TRUE(FindExplicitContent(data->GetContentInfo()->GetContent(), &content, &length));
  CountedPtr<CertificateTrustList> trustList;
  CertificateTrustList::Create(trustList, data->GetContentInfo()->GetContent());
  ASSERT_FALSE(trustList.IsEmpty());
  EXPECT_EQ(trustList->GetSubjectCount(), 2);
  // Parsing alone verifies nothing and binds no signer certificate; VerifySignature sets these, as
  // the next test shows.
  EXPECT_FALSE(data->IsVerified());
  EXPECT_TRUE(data->GetSignerCertificate().IsEmpty());
}

TEST(Pkcs7Test, SignerSignatureVerifiesForRsaAndEllipticCurveSigners) {
  const Signers& s = Signers::Get();
  for (const TestCert* signer : {&s.rsa, &s.ec}) {
    CountedPtr<CPKCS7::SignedData> data = ParseList(MakeTrustList(SpecFor(*signer)));
    ASSERT_FALSE(data.IsEmpty());
    // This succeeds for both key types and binds the carried certificate whose DER equals the
    // signer's.
    EXPECT_EQ(data->VerifySignature(kOidCertificateTrustList), 0);
    ASSERT_FALSE(data->GetSignerCertificate().IsEmpty());
    EXPECT_EQ(String(data->GetSignerCertificate()->GetEncoded()), signer->Der());
  }
}

TEST(Pkcs7Test, VariantsGiveTheirResults) {
  const Signers& s = Signers::Get();
  const std::string good = MakeTrustList(SpecFor(s.rsa));
  // A generic lambda, so each case can pass its own lambda type to edit one field of the RSA spec.
  auto variant = [&](auto change) {
    TrustListSpec spec = SpecFor(s.rsa);
    change(spec);
    return MakeTrustList(spec);
  };
  struct Case {
    const char* what;
    std::string list;
    int32_t result;
  };
  // Tampered content with signed attributes kept fails the digest comparison, giving 2. Without
  // signed attributes the same tampering gives 29, which a missing signer certificate and a signer
  // named by key identifier also give. A valid second SignerInfo does not turn 29 into 0, and MD5
  // and SHA-1 both give 5.
  const Case cases[] = {
      {"as made", good, 0},
      {"content changed, signed attributes kept", test::TamperTrustListContent(good), 2},
      {"contentType attribute names plain data",
       variant([](TrustListSpec& t) { t.dataContentType = true; }), 27},
      {"signer certificate left out", variant([](TrustListSpec& t) { t.includeSigner = false; }), 29},
      {"no signed attributes: over the content digest",
       variant([](TrustListSpec& t) { t.signedAttributes = false; }), 0},
      {"no signed attributes, content changed",
       test::TamperTrustListContent(variant([](TrustListSpec& t) { t.signedAttributes = false; })),
       29},
      {"sha256WithRSAEncryption as the digest OID",
       test::ReplaceSignerDigestOid(good, test::kOidSha256WithRsa), 0},
      {"MD5 digest", variant([](TrustListSpec& t) { t.digest = test::Digest::kMd5; }), 5},
      {"SHA-1 digest", variant([](TrustListSpec& t) { t.digest = test::Digest::kSha1; }), 5},
      {"unknown digest OID", test::ReplaceSignerDigestOid(good, "2.16.840.1.101.3.4.2.99"), 17},
      {"indefinite-length wrappers", test::WithIndefiniteWrappers(good), 0},
      {"signer named by key identifier",
       variant([](TrustListSpec& t) { t.signerByKeyId = true; }), 29},
      {"second SignerInfo valid, first without its certificate",
       variant([&](TrustListSpec& t) {
         t.includeSigner = false;
         t.secondSigner = &s.other;
       }),
       29},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyList(c.list), c.result) << c.what;
}

// The trust-list store's check: a mode-4 engine on the test root, flags 71.
TEST(Pkcs7Test, VerifyChecksTheSignatureThenTheSignersChain) {
  const Signers& s = Signers::Get();
  // The engine trusts Root A alone and has no store or client, so the signer's chain must be
  // completed from Root A and the list's own certificates.
  chaintest::EnginePtr engine(chaintest::EngineTrusting({&s.rootA}));
  ASSERT_NE(engine, nullptr);
  const std::string good = MakeTrustList(SpecFor(s.rsa));
  // Unlike the lambda in the previous test, this one also chooses the signer.
  auto variant = [&](const TestCert& signer, auto change) {
    TrustListSpec spec = SpecFor(signer);
    change(spec);
    return MakeTrustList(spec);
  };
  auto same = [](TrustListSpec&) {};
  struct Case {
    const char* what;
    std::string list;
    int32_t result;
  };
  // The signature codes from the previous test (2, 27, 29, 5) come through Verify unchanged; only
  // a good signature reaches the chain step, where a signer below Root X gives 42. The case
  // swapping the SignerInfo order gives 42 too, so only the first one's signer is chained.
  const Case cases[] = {
      {"signed below Root A (RSA)", good, 0},
      {"signed below Root A (P-256)", variant(s.ec, same), 0},
      {"content changed", test::TamperTrustListContent(good), 2},
      {"contentType attribute of plain data",
       variant(s.rsa, [](TrustListSpec& t) { t.dataContentType = true; }), 27},
      {"signer certificate left out", variant(s.rsa, [](TrustListSpec& t) { t.includeSigner = false; }),
       29},
      {"no signed attributes", variant(s.rsa, [](TrustListSpec& t) { t.signedAttributes = false; }), 0},
      {"first of two SignerInfos counts",
       variant(s.rsa, [&](TrustListSpec& t) { t.secondSigner = &s.outsider; }), 0},
      {"first of two SignerInfos is below another root",
       variant(s.outsider, [&](TrustListSpec& t) { t.secondSigner = &s.rsa; }), 42},
      {"indefinite-length wrappers", test::WithIndefiniteWrappers(good), 0},
      {"sha256WithRSAEncryption as digest OID",
       test::ReplaceSignerDigestOid(good, test::kOidSha256WithRsa), 0},
      {"MD5", variant(s.rsa, [](TrustListSpec& t) { t.digest = test::Digest::kMd5; }), 5},
      {"SHA-1", variant(s.rsa, [](TrustListSpec& t) { t.digest = test::Digest::kSha1; }), 5},
      {"signer below a root nobody trusts", variant(s.outsider, same), 42},
  };
  for (const Case& c : cases) {
    CountedPtr<CPKCS7::SignedData> data = ParseList(c.list);
    ASSERT_FALSE(data.IsEmpty()) << c.what;
    const int32_t result = data->Verify(engine.get(), static_cast<int64_t>(std::time(nullptr)),
                                        chaintest::kServerFlags, kOidCertificateTrustList);
    EXPECT_EQ(result, c.result) << c.what;
    // IsVerified is true exactly when Verify returned 0.
    EXPECT_EQ(data->IsVerified(), c.result == 0) << c.what;
    // A chain is kept exactly when a signer certificate was bound, whatever the result.
    EXPECT_EQ(data->GetChain().IsEmpty(), data->GetSignerCertificate().IsEmpty()) << c.what;
  }
  // The signer's validity counts at the reference time.
  CountedPtr<CPKCS7::SignedData> data = ParseList(good);
  // A reference time 40 days ahead falls outside the signer's validity, giving 8, while the
  // signature step has already bound the signer certificate.
  EXPECT_EQ(data->Verify(engine.get(), static_cast<int64_t>(std::time(nullptr)) + 40 * 86400,
                         chaintest::kServerFlags, kOidCertificateTrustList),
            8);
  EXPECT_FALSE(data->IsVerified());
  EXPECT_FALSE(data->GetSignerCertificate().IsEmpty());
}

TEST(Pkcs7Test, OnlyTheFirstSignerInfoCounts) {
  const Signers& s = Signers::Get();
  TrustListSpec spec = SpecFor(s.rsa);
  spec.secondSigner = &s.other;
  CountedPtr<CPKCS7::SignedData> data = ParseList(MakeTrustList(spec));
  ASSERT_FALSE(data.IsEmpty());
  // Three certificates: both signers and Trusted Root.
  EXPECT_EQ(data->GetCertificates()->GetCount(), 3);
  EXPECT_EQ(data->VerifySignature(kOidCertificateTrustList), 0);
  EXPECT_EQ(String(data->GetSignerCertificate()->GetEncoded()), s.rsa.Der());
  // The other order names the other signer.
  spec = SpecFor(s.other);
  spec.secondSigner = &s.rsa;
  data = ParseList(MakeTrustList(spec));
  ASSERT_FALSE(data.IsEmpty());
  EXPECT_EQ(data->VerifySignature(kOidCertificateTrustList), 0);
  EXPECT_EQ(String(data->GetSignerCertificate()->GetEncoded()), s.other.Der());
}

TEST(Pkcs7Test, ExpectedContentTypeIsComparedOnlyWithSignedAttributes) {
  const Signers& s = Signers::Get();
  const std::string list = MakeTrustList(SpecFor(s.rsa));
  CountedPtr<CPKCS7::SignedData> data = ParseList(list);
  // With signed attributes, the expected type is compared with the contentType attribute, so
  // asking for plain data gives 27 and binds no signer.
  EXPECT_EQ(data->VerifySignature(kOidPkcs7Data), 27);
  EXPECT_TRUE(data->GetSignerCertificate().IsEmpty());
  TrustListSpec bare = SpecFor(s.rsa);
  bare.signedAttributes = false;
  data = ParseList(MakeTrustList(bare));
  EXPECT_FALSE(data->HasSignedAttributes());
  // Without signed attributes there is nothing to compare with, so the same expected type passes.
  EXPECT_EQ(data->VerifySignature(kOidPkcs7Data), 0);
}

TEST(Pkcs7Test, UnusableRsaExponentIsReportedApart) {
  const Signers& s = Signers::Get();
  // Skips when libcrypto made no key and hugeExponent stayed default.
  if (s.hugeExponent.cert() == nullptr) GTEST_SKIP() << "libcrypto made no key with a 65-bit exponent";
  // 58 keeps the refused exponent apart from the other signature failures.
  EXPECT_EQ(VerifyList(MakeTrustList(SpecFor(s.hugeExponent))), 58);
}

TEST(Pkcs7Test, SignedAttributeLookups) {
  const Signers& s = Signers::Get();
  CountedPtr<CPKCS7::SignedData> data = ParseList(MakeTrustList(SpecFor(s.rsa)));
  const CPKCS7::SignerInfo& signer = *data->GetSigner();
  ASN1 attribute;
  EXPECT_EQ(signer.FindSignedAttribute(kOidPkcs9ContentType, &attribute), 0);
  // A found attribute has two children, its OID and its value set.
  EXPECT_EQ(attribute.GetChildCount(), 2);
  // 28 for an OID that is not among the signed attributes.
  EXPECT_EQ(signer.FindSignedAttribute("1.2.3.4", &attribute), 28);
  EXPECT_EQ(signer.CheckContentType(kOidCertificateTrustList), 0);
  EXPECT_EQ(signer.CheckContentType(kOidPkcs7Data), 27);
  ByteArray wrong;
  ASSERT_TRUE(wrong.SetLength(32));
  // A 32-byte value that is not the content's digest gives 2, as tampered content does.
  EXPECT_EQ(signer.CheckMessageDigest(wrong), 2);
}

TEST(Pkcs7Test, FindExplicitContentLocatesDefiniteAndIndefiniteForms) {
  struct Case {
    const char* what;
    std::string wrapper;
    bool found;
    std::string contents;
  };
  const std::string inner = der::OctetString("abcdef");
  // For example, A0 01 04 is a [0] holding a single byte, too short for a tag and a length. 0x85
  // announces five length octets, which is refused. In the nested indefinite case the result is
  // the whole inner element, not the octets it holds.
  const Case cases[] = {
      {"definite", der::Tlv(0xA0, inner), true, "abcdef"},
      {"indefinite wrapper", "\xA0\x80" + inner + std::string(2, '\0'), true, "abcdef"},
      {"indefinite inside indefinite",
       "\xA0\x80" + std::string("\x24\x80", 2) + inner + std::string(4, '\0'), true, inner},
      {"inner tag not tested", der::Tlv(0xA0, der::Integer(5)), true, "\x05"},
      {"long-form lengths", der::Tlv(0xA0, der::OctetString(std::string(300, 'z'))), true,
       std::string(300, 'z')},
      {"not [0]", der::Tlv(0xA1, inner), false, ""},
      {"one byte", "\xA0", false, ""},
      {"wrapper longer than the bytes", der::Tlv(0xA0, inner).substr(0, 6), false, ""},
      {"inner longer than the wrapper", der::Tlv(0xA0, der::Hex("04 09 61 62")), false, ""},
      {"wrapper contents under two bytes", der::Hex("A0 01 04"), false, ""},
      {"indefinite without its end", "\xA0\x80" + inner, false, ""},
      {"five length octets", der::Hex("A0 85 00 00 00 00 02 04 00"), false, ""},
  };
  for (const Case& c : cases) {
    const uint8_t* contents = nullptr;
    // Starts at -1 so that an output left unwritten would show; it is compared only when both
    // sides report a find.
    int64_t length = -1;
    const ByteArray wrapper = Bytes(c.wrapper);
    const bool found = FindExplicitContent(wrapper, &contents, &length);
    EXPECT_EQ(found, c.found) << c.what;
    if (found && c.found) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(contents), static_cast<size_t>(length)),
                c.contents)
          << c.what;
    }
  }
}

TEST(Pkcs7Test, MalformedStructuresDoNotDecode) {
  const Signers& s = Signers::Get();
  const std::string good = MakeTrustList(SpecFor(s.rsa));
  // Child paths index the node tree: {1} is the outer [0] wrapper and {1, 0} the SignedData
  // SEQUENCE, whose children 0 to 4 are version, digestAlgorithms, encapsulated content,
  // certificates and signerInfos.
  der::Node root = der::Parse(good);
  const std::string signedData = root.At({1}).Encode();  // the [0] wrapper

  // Edits a fresh copy and re-encodes the [0] wrapper, so each case changes only the node at
  // `path`.
  auto edited = [&](std::initializer_list<int> path, const std::string& raw) {
    der::Node copy = der::Parse(good);
    der::Replace(copy, path, raw);
    return copy.At({1}).Encode();
  };
  // The unedited wrapper decodes, so each failure below comes from its own edit.
  ASSERT_FALSE(CPKCS7::SignedData::Parse(Bytes(signedData), true).IsEmpty());
  struct Case {
    const char* what;
    std::string wrapper;
  };
  const Case cases[] = {
      {"version not an INTEGER", edited({1, 0, 0}, der::OctetString("3"))},
      {"digestAlgorithms not a SET", edited({1, 0, 1}, der::Seq({}))},
      {"a digest algorithm without OID", edited({1, 0, 1}, der::Set({der::Seq({der::Integer(1)})}))},
      {"a certificate that does not decode", edited({1, 0, 3, 0}, der::Seq({der::Integer(1)}))},
      {"three elements only", der::Tlv(0xA0, der::Seq({der::Integer(1), der::Set({}), der::Seq({})}))},
      {"not a SEQUENCE", der::Tlv(0xA0, der::Set({der::Integer(1), der::Set({}), der::Seq({}),
                                                  der::Set({})}))},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(CPKCS7::SignedData::Parse(Bytes(c.wrapper), true).IsEmpty()) << c.what;
  }
  // A certificates member that is no SEQUENCE is skipped.
  der::Node skip = der::Parse(good);
  // Puts an empty [1] element first among the certificates.
  der::Insert(skip, {1, 0, 3}, 0, der::Tlv(0xA1, ""));
  CountedPtr<CPKCS7::SignedData> data = CPKCS7::SignedData::Parse(Bytes(skip.At({1}).Encode()), true);
  ASSERT_FALSE(data.IsEmpty());
  // Still two certificates, and the signature still verifies, so the extra element changed
  // neither.
  EXPECT_EQ(data->GetCertificates()->GetCount(), 2);
  EXPECT_EQ(data->VerifySignature(kOidCertificateTrustList), 0);
  // A SignerInfo that does not decode leaves no signer: 17.
  data = CPKCS7::SignedData::Parse(Bytes(edited({1, 0, 4, 0}, der::Seq({der::Integer(1)}))), true);
  ASSERT_FALSE(data.IsEmpty());
  EXPECT_TRUE(data->GetSigner().IsEmpty());
  EXPECT_EQ(data->VerifySignature(kOidCertificateTrustList), 17);
  // An encapsulated content that does not decode: kept empty, then 17.
  data = CPKCS7::SignedData::Parse(Bytes(edited({1, 0, 2}, der::Seq({der::Integer(1)}))), true);
  ASSERT_FALSE(data.IsEmpty());
  EXPECT_TRUE(data->GetContentInfo().IsEmpty());
  EXPECT_EQ(data->VerifySignature(kOidCertificateTrustList), 17);
  // ContentInfo shapes.
  EXPECT_TRUE(CPKCS7::ContentInfo::Parse(Bytes(der::Seq({der::Oid("1.2.3"), der::Tlv(0xA1, "")})),
                                         false).IsEmpty());
  // An INTEGER where the OID belongs is refused, as are a [1] content and two [0] contents.
  EXPECT_TRUE(CPKCS7::ContentInfo::Parse(Bytes(der::Seq({der::Integer(1)})), false).IsEmpty());
  EXPECT_TRUE(CPKCS7::ContentInfo::Parse(Bytes(der::Seq({der::Oid("1.2.3"), der::Tlv(0xA0, ""),
                                                         der::Tlv(0xA0, "")})),
                                         false).IsEmpty());
  // An OID alone decodes, with an empty content.
  CountedPtr<CPKCS7::ContentInfo> bare =
      CPKCS7::ContentInfo::Parse(Bytes(der::Seq({der::Oid("1.2.3")})), false);
  ASSERT_FALSE(bare.IsEmpty());
  EXPECT_TRUE(bare->GetContent().IsEmpty());
}

TEST(Pkcs7Test, EveryCutOfAListFailsWithoutHarm) {
  const Signers& s = Signers::Get();
  const std::string good = MakeTrustList(SpecFor(s.ec));
  // Every proper prefix, from zero bytes up to one byte short, must fail to decode or fail
  // verification; the ASSERT stops at the first cut that gives 0.
  for (size_t n = 0; n < good.size(); ++n) {
    const int32_t result = VerifyList(good.substr(0, n));
    ASSERT_NE(result, 0) << "cut at " << n;
  }
}

}  // namespace
