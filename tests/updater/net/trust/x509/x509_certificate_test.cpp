// X509Certificate: fields against OpenSSL, signatures, refused and cut inputs, issuer relations, pins and collections.
#include "updater/net/trust/x509/x509_certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/pubkey/ecc.h"
#include "common/crypto/hash/hash_algorithm.h"
#include "common/crypto/pubkey/rsa.h"
#include "tests/support/pki/der_editor.h"
#include "tests/support/pki/test_pki.h"
#include "tests/updater/net/trust/x509/x509_test_util.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"

namespace {

namespace der = test::der;
using test::CertSpec;
using test::Digest;
using test::KeyIdForm;
using test::KeyType;
using test::MakeCertificate;
using test::TestCert;
using x509test::Bytes;
using x509test::Load;
using x509test::String;

// Paths into a version-3 certificate made by the builder.
constexpr int kTbs = 0;
// Indices of children of the TBS SEQUENCE in a version-3 certificate: [0] version is 0 and the
// serial is 1, so the signature algorithm is 2, issuer 3, validity 4, subject 5, key info 6 and
// the [3] extensions wrapper 7.
constexpr int kTbsSignatureAlgorithm = 2;
constexpr int kTbsKeyInfo = 6;
constexpr int kTbsExtensions = 7;

// The CA's notAfter is 3650 days given in seconds, 3650 * 86400 = 315,360,000.
CertSpec Ca(const std::string& name, KeyType key = KeyType::kP256, Digest digest = Digest::kSha256) {
  CertSpec spec;
  spec.commonName = name;
  spec.isCa = true;
  spec.notAfter = 3650 * 86400;
  spec.keyType = key;
  spec.digest = digest;
  return spec;
}

// The name is also the single DNS name; the spec does not set isCa.
CertSpec Leaf(const std::string& name, KeyType key = KeyType::kP256,
              Digest digest = Digest::kSha256) {
  CertSpec spec;
  spec.commonName = name;
  spec.dnsNames = {name};
  spec.keyType = key;
  spec.digest = digest;
  return spec;
}

// A CA and a leaf it issued, made once per test program.
struct Pair {
  TestCert ca;
  TestCert leaf;
};

// The function-local static is built once, on the first call; later tests share the same CA and
// leaf, so they must not change them.
const Pair& StandardPair() {
  static const Pair pair = [] {
    Pair p;
    p.ca = MakeCertificate(Ca("Relations CA"), nullptr);
    p.leaf = MakeCertificate(Leaf("leaf.skerry.example"), &p.ca);
    return p;
  }();
  return pair;
}

// i2d writes the whole INTEGER TLV, and Parse(...).contents removes tag and length, so the result
// can be compared with GetSerialNumber, which holds only the contents.
std::string OpenSslSerialContents(X509* cert) {
  unsigned char* out = nullptr;
  // With *out null, i2d_ASN1_INTEGER allocates the buffer, which must be released with
  // OPENSSL_free.
  const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &out);
  std::string encoded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der::Parse(encoded).contents;
}

// The broken-down time is read as UTC through timegm, giving Unix seconds that can be compared
// with GetNotBefore and GetNotAfter.
int64_t OpenSslTime(const ASN1_TIME* time) {
  struct tm parts = {};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &parts), 1);
  return static_cast<int64_t>(timegm(&parts));
}

// X509_digest hashes the whole DER encoding, which is what a SHA-1 thumbprint must equal.
std::string OpenSslSha1(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(X509_digest(cert, EVP_sha1(), digest, &size), 1);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// The DER of `cert` with one bit of its signature flipped (the signature ends
// the encoding).
std::string WithFlippedSignatureBit(const std::string& cert) {
  return der::FlipByte(cert, cert.size() - 1, 0x01);
}

// ---- Keys and digests against OpenSSL ----

struct KeyCase {
  // The last three fields are the values expected from GetKeyKind, GetCurve and GetHashId: RSA has
  // kind 1 and curve 0, EC keys kind 2, and SHA-256/384/512 give hash ids 5, 6 and 7.
  const char* name;
  KeyType key;
  Digest digest;
  int32_t keyKind;
  int32_t curve;
  int32_t hashId;
};

class CertificateKeyTest : public testing::TestWithParam<KeyCase> {};

// Each key and digest pair is read from both DER and PEM, and every field must equal what OpenSSL
// reports for the same certificate.
TEST_P(CertificateKeyTest, FieldsEqualOpenSslsAndSignatureVerifies) {
  const KeyCase& c = GetParam();
  const TestCert ca = MakeCertificate(Ca("Key CA", c.key, c.digest), nullptr);
  const TestCert leaf = MakeCertificate(Leaf("key.skerry.example", c.key, c.digest), &ca);

  for (const std::string& input : {leaf.Der(), leaf.Pem()}) {
    CountedPtr<X509Certificate> cert = Load(input);
    ASSERT_FALSE(cert.IsEmpty());
    // X509_get_version is zero-based, so a version-3 certificate reports 2 there and 3 here.
    EXPECT_EQ(cert->GetVersion(), X509_get_version(leaf.cert()) + 1);
    EXPECT_EQ(String(cert->GetSerialNumber()), OpenSslSerialContents(leaf.cert()));
    EXPECT_EQ(cert->GetNotBefore(), OpenSslTime(X509_get0_notBefore(leaf.cert())));
    EXPECT_EQ(cert->GetNotAfter(), OpenSslTime(X509_get0_notAfter(leaf.cert())));
    ByteArray thumbprint;
    ASSERT_TRUE(cert->GetThumbprint(kHashIdSha1, thumbprint));
    EXPECT_EQ(String(thumbprint), OpenSslSha1(leaf.cert()));
    // A PEM input must still give back the DER bytes as its encoding.
    EXPECT_EQ(String(cert->GetEncoded()), leaf.Der());
    EXPECT_EQ(cert->GetKeyKind(), c.keyKind);
    EXPECT_EQ(cert->GetCurve(), c.curve);
    EXPECT_EQ(cert->GetHashId(), c.hashId);
  }

  CountedPtr<X509Certificate> issuer = Load(ca.Der());
  CountedPtr<X509Certificate> subject = Load(leaf.Der());
  ASSERT_FALSE(issuer.IsEmpty());
  ASSERT_FALSE(issuer->GetSignatureDeformatter().IsEmpty());
  EXPECT_TRUE(subject->VerifySignature(issuer.Get()));
  // The CA is self-issued, so its own key verifies its signature; the leaf's own key did not sign
  // the leaf, and a null issuer must give false instead of crashing.
  EXPECT_TRUE(issuer->VerifySignature(issuer.Get()));
  EXPECT_FALSE(subject->VerifySignature(subject.Get()));
  EXPECT_FALSE(subject->VerifySignature(nullptr));

  // The flipped bit lies in the signature value, so the certificate still decodes and only
  // verification catches the change.
  CountedPtr<X509Certificate> flipped = Load(WithFlippedSignatureBit(leaf.Der()));
  ASSERT_FALSE(flipped.IsEmpty());
  EXPECT_FALSE(flipped->VerifySignature(issuer.Get()));
}

// The case name becomes the test name suffix, for example
// Keys/CertificateKeyTest.FieldsEqualOpenSslsAndSignatureVerifies/P384Sha384.
INSTANTIATE_TEST_SUITE_P(
    Keys, CertificateKeyTest,
    testing::Values(KeyCase{"Rsa2048Sha256", KeyType::kRsa2048, Digest::kSha256, 1, 0, 5},
                    KeyCase{"P256Sha256", KeyType::kP256, Digest::kSha256, 2, kCurveP256, 5},
                    KeyCase{"P384Sha384", KeyType::kP384, Digest::kSha384, 2, kCurveP384, 6},
                    KeyCase{"P521Sha512", KeyType::kP521, Digest::kSha512, 2, kCurveP521, 7}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// 8F has its top bit set, so DER adds a 00 octet to keep the INTEGER positive; 8F0102030405 is
// stored as 00 8F 01 02 03 04 05, and that zero must not be dropped.
TEST(CertificateTest, SerialKeepsItsLeadingZero) {
  CertSpec spec = Leaf("serial.skerry.example");
  spec.serialHex = "8F0102030405";
  const TestCert leaf = MakeCertificate(spec, &StandardPair().ca);
  CountedPtr<X509Certificate> cert = Load(leaf.Der());
  ASSERT_FALSE(cert.IsEmpty());
  EXPECT_EQ(String(cert->GetSerialNumber()), der::Hex("00 8F 01 02 03 04 05"));
  EXPECT_EQ(String(cert->GetSerialNumber()), OpenSslSerialContents(leaf.cert()));
}

TEST(CertificateTest, WeakDigests) {
  const TestCert rsaCa = MakeCertificate(Ca("RSA CA", KeyType::kRsa2048), nullptr);
  CountedPtr<X509Certificate> issuer = Load(rsaCa.Der());

  // MD5: decodes, never verifies.
  const TestCert md5 = MakeCertificate(Leaf("md5.skerry.example", KeyType::kP256, Digest::kMd5),
                                       &rsaCa);
  // An MD5 signature has hash id 2 and gives no TBS digest, so verification cannot even start.
  CountedPtr<X509Certificate> md5Cert = Load(md5.Der());
  ASSERT_FALSE(md5Cert.IsEmpty());
  EXPECT_EQ(md5Cert->GetHashId(), 2);
  EXPECT_FALSE(md5Cert->VerifySignature(issuer.Get()));
  ByteArray digest;
  EXPECT_FALSE(md5Cert->GetTbsDigest(digest));

  // SHA-1 by another certificate: refused.
  const TestCert sha1 = MakeCertificate(Leaf("sha1.skerry.example", KeyType::kP256, Digest::kSha1),
                                        &rsaCa);
  CountedPtr<X509Certificate> sha1Cert = Load(sha1.Der());
  ASSERT_FALSE(sha1Cert.IsEmpty());
  EXPECT_EQ(sha1Cert->GetHashId(), kHashIdSha1);
  EXPECT_FALSE(sha1Cert->VerifySignature(issuer.Get()));

  // SHA-1 on a root's own signature: accepted, also through another copy.
  const TestCert sha1Root = MakeCertificate(Ca("SHA-1 root", KeyType::kRsa2048, Digest::kSha1),
                                            nullptr);
  // Two objects loaded from the same bytes count as the same root, so this acceptance cannot rest
  // on both pointers being the same object.
  CountedPtr<X509Certificate> root = Load(sha1Root.Der());
  CountedPtr<X509Certificate> rootCopy = Load(sha1Root.Der());
  ASSERT_FALSE(root.IsEmpty());
  EXPECT_TRUE(root->VerifySignature(root.Get()));
  EXPECT_TRUE(root->VerifySignature(rootCopy.Get()));
}

TEST(CertificateTest, EllipticKeyOnAnotherCurveDecodesWithoutAKey) {
  // Only the curve OID in the key's algorithm parameters is changed, so loading succeeds while no
  // key object or verifier can be built.
  der::Node tree = der::Parse(StandardPair().leaf.Der());
  // secp256k1 in place of P-256.
  der::Replace(tree, {kTbs, kTbsKeyInfo, 0, 1}, der::Oid("1.3.132.0.10"));
  CountedPtr<X509Certificate> cert = Load(tree.Encode());
  ASSERT_FALSE(cert.IsEmpty());
  EXPECT_TRUE(cert->IsEccKey());
  EXPECT_EQ(cert->GetCurve(), kCurveUnknown);
  EXPECT_TRUE(cert->GetEccKey().IsEmpty());
  EXPECT_TRUE(cert->GetSignatureDeformatter().IsEmpty());
}

// ---- Refused inputs ----

TEST(CertificateTest, CreateRefusesMalformedCertificates) {
  const std::string good = StandardPair().leaf.Der();
  // Each edit parses the good leaf into a tree, applies the change and encodes it again, so every
  // case differs from a valid certificate in one place only.
  auto edit = [&](auto change) {
    der::Node tree = der::Parse(good);
    change(tree);
    return tree.Encode();
  };
  const std::string pem = StandardPair().leaf.Pem();
  const std::string pemNoBreak = [&] {
    std::string text = pem;
    // Removing the first newline joins the BEGIN line and the base64 body.
    text.erase(text.find('\n'), 1);  // the body follows the BEGIN marker directly
    return text;
  }();

  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"unknown signature OID", edit([](der::Node& t) {
         // Both the outer and the TBS algorithm are replaced so they still agree; the refusal must
         // then come from the unknown OID, not from the mismatch check.
         der::Replace(t, {1}, der::Seq({der::Oid("1.2.3.4")}));
         der::Replace(t, {kTbs, kTbsSignatureAlgorithm}, der::Seq({der::Oid("1.2.3.4")}));
       })},
      {"id-ecPublicKey without a curve OID", edit([](der::Node& t) {
         der::Replace(t, {kTbs, kTbsKeyInfo, 0}, der::Seq({der::Oid("1.2.840.10045.2.1")}));
       })},
      {"critical BOOLEAN 01", edit([](der::Node& t) {
         // DER requires TRUE to be encoded as FF, so a BOOLEAN whose contents are 01 must be
         // refused.
         der::Replace(t, {kTbs, kTbsExtensions, 0, 0},
                      der::Seq({der::Oid("2.5.29.19"), der::Tlv(0x01, "\x01"),
                                der::OctetString(der::Seq({}))}));
       })},
      {"extension value that is not DER", edit([](der::Node& t) {
         // 30 80 starts an indefinite-length SEQUENCE, which DER does not allow inside an
         // extension value.
         der::Replace(t, {kTbs, kTbsExtensions, 0, 0},
                      der::Seq({der::Oid("2.5.29.19"), der::OctetString("\x30\x80\x01")}));
       })},
      {"Extension of four elements", edit([](der::Node& t) {
         der::Replace(t, {kTbs, kTbsExtensions, 0, 0},
                      der::Seq({der::Oid("2.5.29.19"), der::Boolean(true),
                                der::OctetString(der::Seq({})), der::OctetString(der::Seq({}))}));
       })},
      {"TBS signature OID unlike the outer one", edit([](der::Node& t) {
         der::Replace(t, {kTbs, kTbsSignatureAlgorithm}, der::Seq({der::Oid("1.2.840.10045.4.3.3")}));
       })},
      {"TBS signature algorithm missing", edit([](der::Node& t) {
         der::Replace(t, {kTbs, kTbsSignatureAlgorithm}, der::Integer(1));
       })},
      {"PEM body right after the BEGIN marker", pemNoBreak},
      {"PEM without END marker", pem.substr(0, pem.find("-----END"))},
      {"PEM with END before BEGIN",
       "-----END CERTIFICATE-----\n" + pem.substr(0, pem.find("-----END"))},
      {"PEM with an empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
      {"PEM with another label", "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n"},
      {"PEM with a bad character", [&] {
         std::string text = pem;
         // Position 40 lies past the 28-character BEGIN line, inside the base64 body, where '!' is
         // not a base64 character.
         text[40] = '!';
         return text;
       }()},
      {"empty input", ""},
      {"not a SEQUENCE", der::Set({der::Integer(1)})},
      {"byte after the certificate", good + std::string(1, '\0')},
      {"TBS not a SEQUENCE", edit([](der::Node& t) { der::Replace(t, {kTbs}, der::Integer(1)); })},
      {"serial not an INTEGER", edit([](der::Node& t) {
         der::Replace(t, {kTbs, 1}, der::OctetString("\x01"));
       })},
      {"validity of one time", edit([](der::Node& t) {
         der::Replace(t, {kTbs, 4}, der::Seq({der::UtcTime("250101000000Z")}));
       })},
      {"validity time malformed", edit([](der::Node& t) {
         // DER UTCTime needs seconds, so "2501010000Z" is too short, and "x" is no time at all.
         der::Replace(t, {kTbs, 4}, der::Seq({der::UtcTime("2501010000Z"), der::UtcTime("x")}));
       })},
      {"no subjectPublicKeyInfo", edit([](der::Node& t) { der::Replace(t, {kTbs, 6}, der::Integer(0)); })},
      {"key algorithm not an OID", edit([](der::Node& t) {
         der::Replace(t, {kTbs, kTbsKeyInfo, 0}, der::Seq({der::Integer(1)}));
       })},
      {"key not a BIT STRING", edit([](der::Node& t) {
         der::Replace(t, {kTbs, kTbsKeyInfo, 1}, der::OctetString("\x04"));
       })},
      {"no signature", edit([](der::Node& t) { der::Replace(t, {2}, ""); })},
      {"empty signature BIT STRING", edit([](der::Node& t) { der::Replace(t, {2}, der::Tlv(0x03, "")); })},
      {"signature algorithm not an OID", edit([](der::Node& t) {
         der::Replace(t, {1}, der::Seq({der::Integer(1)}));
       })},
      {"extensions wrapper with a bad list", edit([](der::Node& t) {
         der::Replace(t, {kTbs, kTbsExtensions}, der::Tlv(0xA3, der::Set({})));
       })},
      {"elements nested past the decoder's depth", [] {
         // Wrapping the INTEGER in 1100 SEQUENCEs nests it deeper than the decoder allows, so it
         // must refuse the input rather than recurse without bound.
         std::string nested = der::Integer(1);
         for (int i = 0; i < 1100; ++i) nested = der::Seq({nested});
         return nested;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Load(c.input).IsEmpty()) << c.what;
  }
}

TEST(CertificateTest, OptionalPartsAndVersions) {
  const std::string good = StandardPair().leaf.Der();
  auto edit = [&](auto change) {
    der::Node tree = der::Parse(good);
    change(tree);
    return tree.Encode();
  };

  // An empty [3] wrapper, or one of two elements: no extensions.
  CountedPtr<X509Certificate> emptyWrapper = Load(edit([](der::Node& t) {
    // An empty [3] wrapper and a wrapper holding a second SEQUENCE both load, with no extension
    // list instead of a refusal.
    der::Replace(t, {kTbs, kTbsExtensions}, der::Tlv(0xA3, ""));
  }));
  ASSERT_FALSE(emptyWrapper.IsEmpty());
  EXPECT_TRUE(emptyWrapper->GetExtensions().IsEmpty());
  CountedPtr<X509Certificate> twoLists = Load(edit([](der::Node& t) {
    der::Insert(t, {kTbs, kTbsExtensions}, -1, der::Seq({}));
  }));
  ASSERT_FALSE(twoLists.IsEmpty());
  EXPECT_TRUE(twoLists->GetExtensions().IsEmpty());

  // Unique identifiers before the extensions are passed over.
  CountedPtr<X509Certificate> uniqueIds = Load(edit([](der::Node& t) {
    // [1] and [2] unique identifiers are placed before the extensions, moving the [3] wrapper to
    // index 9; the extensions must still be found there.
    der::Insert(t, {kTbs}, kTbsExtensions, der::Tlv(0x81, "\x00\x01"));
    der::Insert(t, {kTbs}, kTbsExtensions + 1, der::Tlv(0x82, "\x00\x02"));
  }));
  ASSERT_FALSE(uniqueIds.IsEmpty());
  ASSERT_FALSE(uniqueIds->GetExtensions().IsEmpty());
  EXPECT_TRUE(uniqueIds->GetExtensions()->Contains("2.5.29.19"));

  // Version 1 (no [0]) and version 3.
  CertSpec v1 = Leaf("v1.skerry.example");
  v1.version = 1;
  // A version-1 certificate has no [0] element, so GetVersion must default to 1 and there can be
  // no extensions.
  CountedPtr<X509Certificate> version1 = Load(MakeCertificate(v1, &StandardPair().ca).Der());
  ASSERT_FALSE(version1.IsEmpty());
  EXPECT_EQ(version1->GetVersion(), 1);
  EXPECT_TRUE(version1->GetExtensions().IsEmpty());
  EXPECT_EQ(Load(good)->GetVersion(), 3);

  // A PEM text with lines before the block and a second block reads the first.
  const std::string pem = StandardPair().leaf.Pem();
  // The leaf's PEM comes first, so reading the joined text must give exactly the leaf's DER and
  // ignore the CA block.
  EXPECT_FALSE(Load(pem + StandardPair().ca.Pem()).IsEmpty());
  EXPECT_EQ(String(Load(pem + StandardPair().ca.Pem())->GetEncoded()), good);
  EXPECT_EQ(String(Load(test::PemOf(good))->GetEncoded()), good);
}

// No strict prefix of the DER may load; for PEM, every cut before the END marker lacks that marker
// and must be refused as well.
TEST(CertificateTest, GoodCertificateCutAtEveryLength) {
  const std::string der = StandardPair().leaf.Der();
  for (size_t n = 0; n < der.size(); ++n) {
    EXPECT_TRUE(Load(der.substr(0, n)).IsEmpty()) << "DER cut at " << n;
  }
  const std::string pem = StandardPair().leaf.Pem();
  const size_t endMarker = pem.find("-----END");
  for (size_t n = 0; n < endMarker; ++n) {
    EXPECT_TRUE(Load(pem.substr(0, n)).IsEmpty()) << "PEM cut at " << n;
  }
}

// Every byte is changed with three masks, its lowest bit (0x01), its top bit (0x80) and all bits
// (0xFF), and whatever still loads is pushed through the readers.
TEST(CertificateTest, EveryChangedByteIsReadSafely) {
  // Whatever comes out of a corrupted certificate, reading it must stay in
  // bounds; the sanitizers watch the reads.
  const std::string good = StandardPair().leaf.Der();
  CountedPtr<X509Certificate> issuer = Load(StandardPair().ca.Der());
  for (size_t offset = 0; offset < good.size(); ++offset) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      CountedPtr<X509Certificate> cert = Load(der::FlipByte(good, offset, mask));
      if (cert.IsEmpty()) continue;
      int32_t status = 0;
      // Verifying is slow under the sanitizers; once per offset is enough.
      (void)cert->MatchIssuer(issuer.Get(), mask == 0x80, &status);
      (void)cert->IsSelfSigned();
      (void)cert->GetSubjectCommonName();
      ByteArray out;
      (void)cert->GetThumbprint(kHashIdSha256, out);
      wchar_t* text = nullptr;
      (void)NameToNewText(&cert->GetSubject(), &text, false);
      std::free(text);
      if (CountedPtr<X509ExtensionCollection> list = cert->GetExtensions(); !list.IsEmpty()) {
        for (int64_t i = 0; i < list->GetCount(); ++i) {
          CountedPtr<X509Extension> extension = list->GetAt(i);
          // Every extension is decoded as every kind no matter its OID, so each decoder must cope
          // with values meant for another kind.
          BasicConstraintsExtension constraints(*extension);
          (void)constraints.DecodeValue();
          KeyUsageExtension usage(*extension);
          (void)usage.DecodeValue();
          ExtendedKeyUsageExtension purposes(*extension);
          (void)purposes.DecodeValue();
          DistributionPoint names;
          (void)names.ReadGeneralNames(extension->GetValue()[0]);
        }
      }
    }
  }
}

// ---- Fields ----

TEST(CertificateTest, SubjectCommonNameValidityAndExtendedKeyUsage) {
  CountedPtr<X509Certificate> leaf = Load(StandardPair().leaf.Der());
  ASSERT_FALSE(leaf.IsEmpty());
  const ASN1* cn = leaf->GetSubjectCommonName();
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(String(cn->GetValue()), "leaf.skerry.example");

  CertSpec noCn = Leaf("x");
  noCn.subject = {{"O", "Only Org"}};
  EXPECT_EQ(Load(MakeCertificate(noCn, &StandardPair().ca).Der())->GetSubjectCommonName(), nullptr);

  // Validity is inclusive at both ends, and one second outside either end fails.
  EXPECT_TRUE(leaf->IsValidAt(leaf->GetNotBefore()));
  EXPECT_TRUE(leaf->IsValidAt(leaf->GetNotAfter()));
  EXPECT_FALSE(leaf->IsValidAt(leaf->GetNotBefore() - 1));
  EXPECT_FALSE(leaf->IsValidAt(leaf->GetNotAfter() + 1));

  // A certificate without extensions gets a list for the extended key usage.
  CertSpec v1 = Leaf("v1.skerry.example");
  v1.version = 1;
  CountedPtr<X509Certificate> bare = Load(MakeCertificate(v1, &StandardPair().ca).Der());
  // A version-1 certificate has no extension list, so SetExtendedKeyUsage must create one, and it
  // stores the very object it was given.
  CountedPtr<X509Extension> codeSigning = X509Extension::Create(x509test::Tree(
      der::Extension("2.5.29.37", false, der::Seq({der::Oid("1.3.6.1.5.5.7.3.3")}))));
  ASSERT_TRUE(bare->SetExtendedKeyUsage(codeSigning));
  ASSERT_FALSE(bare->GetExtensions().IsEmpty());
  EXPECT_EQ(bare->GetExtensions()->Get("2.5.29.37").Get(), codeSigning.Get());
  // One with an extended key usage gets it replaced.
  const int64_t count = leaf->GetExtensions()->GetCount();
  ASSERT_TRUE(leaf->SetExtendedKeyUsage(codeSigning));
  EXPECT_EQ(leaf->GetExtensions()->GetCount(), count);
  EXPECT_EQ(leaf->GetExtensions()->Get("2.5.29.37").Get(), codeSigning.Get());
}

// Known OIDs set their hash id; the RSA signature OID here gives 5, the same id the SHA-256 key
// cases expect. Unknown OIDs return false and still overwrite the id with 0.
TEST(CertificateTest, HashIdsOfOids) {
  struct Case {
    const char* oid;
    bool known;
    int32_t id;
  };
  const Case cases[] = {
      {"1.2.840.113549.1.1.11", true, 5}, {"1.2.840.10045.4.3.4", true, 7},
      {"1.2.840.113549.1.1.4", true, 2},  {"1.2.840.10045.4.1", true, 3},
      {"2.16.840.1.101.3.4.3.16", true, 12}, {"2.16.840.1.101.3.4.2.4", false, 0},
      {"1.2.3", false, 0},
  };
  for (const Case& c : cases) {
    int32_t id = -1;
    EXPECT_EQ(HashIdFromOid(c.oid, &id), c.known) << c.oid;
    EXPECT_EQ(id, c.id) << c.oid;
  }
  int32_t id = -1;
  // A null OID must return false rather than be read.
  EXPECT_FALSE(HashIdFromOid(nullptr, &id));
}

TEST(CertificateTest, SignatureForms) {
  // ECDSA with SHA-1 decodes, but there is no verifier form for it.
  der::Node tree = der::Parse(StandardPair().leaf.Der());
  // Outer and TBS algorithms are changed together to keep them equal, so the certificate still
  // loads.
  der::Replace(tree, {1}, der::Seq({der::Oid("1.2.840.10045.4.1")}));
  der::Replace(tree, {kTbs, kTbsSignatureAlgorithm}, der::Seq({der::Oid("1.2.840.10045.4.1")}));
  CountedPtr<X509Certificate> ecdsaSha1 = Load(tree.Encode());
  ASSERT_FALSE(ecdsaSha1.IsEmpty());
  ByteArray signature;
  EXPECT_FALSE(ecdsaSha1->GetSignature(signature));

  // DSA with SHA-1: r and s become two right-aligned 20-octet halves.
  const std::string r = der::Tlv(0x02, std::string(1, '\0') + std::string(20, '\x11'));
  const std::string s = der::Tlv(0x02, "\x22\x33");
  // The tree already holds the ECDSA edits; the algorithms and the signature are replaced again,
  // so only the DSA form remains.
  der::Replace(tree, {1}, der::Seq({der::Oid("1.2.840.10040.4.3")}));
  der::Replace(tree, {kTbs, kTbsSignatureAlgorithm}, der::Seq({der::Oid("1.2.840.10040.4.3")}));
  der::Replace(tree, {2}, der::BitString(der::Seq({r, s})));
  CountedPtr<X509Certificate> dsa = Load(tree.Encode());
  ASSERT_FALSE(dsa.IsEmpty());
  ASSERT_TRUE(dsa->GetSignature(signature));
  EXPECT_EQ(String(signature), std::string(20, '\x11') + std::string(18, '\0') + "\x22\x33");
}

// Six threads verify the same leaf at once; each writes only its own slot in results, so the
// vector needs no lock.
TEST(CertificateTest, TbsDigestIsComputedOnceForConcurrentChecks) {
  CountedPtr<X509Certificate> issuer = Load(StandardPair().ca.Der());
  CountedPtr<X509Certificate> leaf = Load(StandardPair().leaf.Der());
  std::vector<std::thread> threads;
  std::vector<int> results(6, 0);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = leaf->VerifySignature(issuer.Get()) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  for (int result : results) EXPECT_EQ(result, 1);
  ByteArray first;
  ByteArray second;
  ASSERT_TRUE(leaf->GetTbsDigest(first));
  ASSERT_TRUE(leaf->GetTbsDigest(second));
  // Both calls return the same data pointer, so the digest is cached once and shared instead of
  // being computed again.
  EXPECT_EQ(first.GetData(), second.GetData());  // the cached digest is shared
}

// ---- Relations ----

TEST(CertificateRelationTest, MatchIssuerByKeyIdentifiersElseByName) {
  // With the right issuer, status is 8 when the signature is not checked and 0 when it is checked
  // and verifies; a null candidate gives false with status 0.
  const Pair& pair = StandardPair();
  CountedPtr<X509Certificate> ca = Load(pair.ca.Der());
  CountedPtr<X509Certificate> leaf = Load(pair.leaf.Der());
  int32_t status = -1;
  EXPECT_TRUE(leaf->MatchIssuer(ca.Get(), false, &status));
  EXPECT_EQ(status, 8);
  EXPECT_TRUE(leaf->MatchIssuer(ca.Get(), true, &status));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(leaf->MatchIssuer(nullptr, false, &status));
  EXPECT_EQ(status, 0);

  // Key identifiers decide when both are there: a wrong one does not match
  // even though the Names do.
  CertSpec wrongKey = Leaf("wrong-aki.skerry.example");
  wrongKey.authorityKeyId = KeyIdForm::kWrong;
  // The authority key identifier names another key, so the match fails even though the issuer Name
  // equals the CA's subject.
  EXPECT_FALSE(Load(MakeCertificate(wrongKey, &pair.ca).Der())->MatchIssuer(ca.Get(), false, &status));

  // Without them the Names decide.
  CertSpec noKey = Leaf("no-aki.skerry.example");
  noKey.authorityKeyId = KeyIdForm::kIssuerAndSerialOnly;
  EXPECT_TRUE(Load(MakeCertificate(noKey, &pair.ca).Der())->MatchIssuer(ca.Get(), false, &status));
  EXPECT_EQ(status, 8);

  // Matching key identifiers match across different Names.
  der::Node tree = der::Parse(pair.leaf.Der());
  // Index 3 of the TBS is the issuer Name; changing it also changes the signed bytes, so the CA's
  // signature no longer verifies.
  der::Replace(tree, {kTbs, 3}, der::Seq({der::Rdn("2.5.4.3", der::Utf8String("Someone Else"))}));
  CountedPtr<X509Certificate> renamed = Load(tree.Encode());
  EXPECT_TRUE(renamed->MatchIssuer(ca.Get(), false, &status));
  // A signature by the candidate that does not verify keeps status 8.
  EXPECT_TRUE(renamed->MatchIssuer(ca.Get(), true, &status));
  EXPECT_EQ(status, 8);
}

TEST(CertificateRelationTest, SelfSigned) {
  CountedPtr<X509Certificate> ca = Load(StandardPair().ca.Der());
  EXPECT_TRUE(ca->IsSelfSigned());
  CountedPtr<X509Certificate> leaf = Load(StandardPair().leaf.Der());
  EXPECT_FALSE(leaf->IsSelfSigned());

  CertSpec withOwnKeyId = Ca("Own AKI root");
  withOwnKeyId.authorityKeyId = KeyIdForm::kMatching;
  // A root whose authority key identifier matches its own key still counts as self-signed.
  EXPECT_TRUE(Load(MakeCertificate(withOwnKeyId, nullptr).Der())->IsSelfSigned());

  // Self-issued, but the authority key identifier names another key.
  CertSpec otherKeyId = Ca("Other AKI root");
  otherKeyId.authorityKeyId = KeyIdForm::kWrong;
  CountedPtr<X509Certificate> notSelfSigned = Load(MakeCertificate(otherKeyId, nullptr).Der());
  // The Names are the same but the key identifiers differ, so the certificate is neither
  // self-signed nor its own issuer.
  EXPECT_FALSE(notSelfSigned->IsSelfSigned());
  int32_t status = -1;
  EXPECT_FALSE(notSelfSigned->MatchIssuer(notSelfSigned.Get(), false, &status));
}

TEST(CertificateRelationTest, IssuerAndSerialAndCompare) {
  CertSpec first = Leaf("one.skerry.example");
  first.serialHex = "0102030405";
  CertSpec second = Leaf("two.skerry.example");
  second.serialHex = "0102030405";
  CountedPtr<X509Certificate> a = Load(MakeCertificate(first, &StandardPair().ca).Der());
  CountedPtr<X509Certificate> b = Load(MakeCertificate(second, &StandardPair().ca).Der());
  CountedPtr<X509Certificate> c = Load(StandardPair().leaf.Der());
  // Two certificates with the same issuer and serial compare equal here even though their subjects
  // differ.
  EXPECT_TRUE(a->IssuerAndSerialEquals(b.Get()));
  EXPECT_FALSE(a->IssuerAndSerialEquals(c.Get()));
  EXPECT_FALSE(a->IssuerAndSerialEquals(nullptr));

  // A null on either side gives -2, and swapping two distinct certificates flips the sign.
  EXPECT_EQ(X509Certificate::Compare(a.Get(), a.Get()), 0);
  EXPECT_EQ(X509Certificate::Compare(a.Get(), nullptr), -2);
  EXPECT_EQ(X509Certificate::Compare(nullptr, a.Get()), -2);
  const int64_t ab = X509Certificate::Compare(a.Get(), b.Get());
  EXPECT_NE(ab, 0);
  EXPECT_EQ(ab < 0, X509Certificate::Compare(b.Get(), a.Get()) > 0);
  // Shorter encodings come first.
  CountedPtr<X509Certificate> shorter = Load(StandardPair().ca.Der());
  // When the encodings differ in length, Compare returns the length difference; if the CA's DER
  // were 12 bytes shorter than the leaf's, the result would be -12.
  const int64_t lengthDifference = shorter->GetEncoded().GetLength() - c->GetEncoded().GetLength();
  if (lengthDifference != 0) {
    EXPECT_EQ(X509Certificate::Compare(shorter.Get(), c.Get()), lengthDifference);
  }
}

// ---- Pins ----

TEST(CertificatePinTest, Kinds) {
  CountedPtr<X509Certificate> leaf = Load(StandardPair().leaf.Der());
  // A null spec, or kind 1 with a null list, both give 3.
  EXPECT_EQ(leaf->MatchPins(nullptr), 3);
  CertPinSpec noList{1, nullptr};
  EXPECT_EQ(leaf->MatchPins(&noList), 3);

  // Kind 1: whole subject encodings, in a packed list.
  const std::string subject = String(leaf->GetSubject().GetEncoded());
  const std::string other = "\x30\x00";
  // The list is a uint32 count followed by packed blocks, built in a byte buffer with memcpy; the
  // count is rewritten in place between checks.
  std::vector<unsigned char> storage(sizeof(uint32_t) + 2 * sizeof(CertPinBlock));
  auto* blocks = reinterpret_cast<CertPinBlockList*>(storage.data());
  const CertPinBlock entries[2] = {
      {reinterpret_cast<const uint8_t*>(other.data()), other.size()},
      {reinterpret_cast<const uint8_t*>(subject.data()), subject.size()}};
  std::memcpy(storage.data() + sizeof(uint32_t), entries, sizeof(entries));
  uint32_t count = 0;
  std::memcpy(storage.data(), &count, sizeof(count));
  CertPinSpec kind1{1, blocks};
  // With a count of 0 or 1 (only the empty Name "30 00") the result is 1; once the count of 2
  // reaches the real subject encoding it becomes 2.
  EXPECT_EQ(leaf->MatchPins(&kind1), 1);
  count = 1;
  std::memcpy(storage.data(), &count, sizeof(count));
  EXPECT_EQ(leaf->MatchPins(&kind1), 1);
  count = 2;
  std::memcpy(storage.data(), &count, sizeof(count));
  EXPECT_EQ(leaf->MatchPins(&kind1), 2);

  // Kinds 2 and 3: attribute lists.
  auto* names = static_cast<CertPinNameList*>(
      std::calloc(1, sizeof(CertPinNameList) + 2 * sizeof(CertPinNameEntry)));
  names->count = 1;
  names->entries[0] = {L"CN", L"leaf.skerry.example"};
  CertPinSpec exactly{2, names};
  CertPinSpec contains{3, names};
  EXPECT_EQ(leaf->MatchPins(&exactly), 1);  // the subject also has O
  // Kind 2 needs the attributes to match the subject exactly, while kind 3 only needs the subject
  // to contain them.
  EXPECT_EQ(leaf->MatchPins(&contains), 2);
  names->count = 2;
  names->entries[1] = {L"O", L"Skerry Tests"};
  EXPECT_EQ(leaf->MatchPins(&exactly), 2);
  names->entries[1] = {L"O", L"Someone Else"};
  EXPECT_EQ(leaf->MatchPins(&contains), 1);
  CertPinSpec unknownKind{4, names};
  // An unknown kind 4 gives 1, the same result as no match.
  EXPECT_EQ(leaf->MatchPins(&unknownKind), 1);
  std::free(names);
}

// ---- Collections ----

std::vector<CountedPtr<X509Certificate>> SomeCertificates(int n) {
  std::vector<CountedPtr<X509Certificate>> certs;
  for (int i = 0; i < n; ++i) {
    std::string name = "c";
    name += std::to_string(i);
    name.append(static_cast<size_t>(i % 3), 'x');
    name += ".skerry.example";
    CertSpec spec = Leaf(name);
    certs.push_back(Load(MakeCertificate(spec, &StandardPair().ca).Der()));
  }
  return certs;
}

// Add reports the index it used, 11 for the twelfth element; adding the copy afterwards leaves the
// list unsorted.
TEST(CertificateCollectionTest, FindFirstWhenUnsortedAndBinaryAfterSort) {
  const std::vector<CountedPtr<X509Certificate>> certs = SomeCertificates(12);
  CountedPtr<X509Certificate> copy = Load(String(certs[5]->GetEncoded()));

  X509CertificateCollection list;
  int64_t index = -5;
  for (const auto& cert : certs) ASSERT_TRUE(list.Add(cert, &index));
  EXPECT_EQ(index, 11);
  ASSERT_TRUE(list.Add(copy));
  EXPECT_TRUE(list.IsUnsorted());
  // Unsorted: the first equal element, not the later copy.
  EXPECT_EQ(list.Find(copy.Get()).Get(), certs[5].Get());
  EXPECT_TRUE(list.Find(nullptr).IsEmpty());

  list.Sort();
  EXPECT_FALSE(list.IsUnsorted());
  // After Sort, neighbours never compare greater than zero, which the binary Find relies on.
  for (int64_t i = 1; i < list.GetCount(); ++i) {
    EXPECT_LE(X509Certificate::Compare(list.GetAt(i - 1).Get(), list.GetAt(i).Get()), 0);
  }
  for (const auto& cert : certs) {
    CountedPtr<X509Certificate> found = list.Find(cert.Get());
    ASSERT_FALSE(found.IsEmpty());
    EXPECT_EQ(X509Certificate::Compare(found.Get(), cert.Get()), 0);
  }
  CountedPtr<X509Certificate> stranger = Load(StandardPair().ca.Der());
  EXPECT_TRUE(list.Find(stranger.Get()).IsEmpty());

  // Adding marks the list unsorted again; empty elements are never found.
  ASSERT_TRUE(list.SetSize(list.GetCount() + 2));
  EXPECT_TRUE(list.IsUnsorted());
  list.Sort();
  EXPECT_TRUE(list.GetAt(0).IsEmpty());
  EXPECT_FALSE(list.Find(certs[0].Get()).IsEmpty());
  // A negative size is refused; a size of zero empties the list.
  EXPECT_FALSE(list.SetSize(-1));
  ASSERT_TRUE(list.SetSize(0));
  EXPECT_TRUE(list.IsEmpty());
}

TEST(CertificateCollectionTest, ContainsGoesByIssuerAndSerial) {
  CertSpec first = Leaf("one.skerry.example");
  first.serialHex = "0A0B0C";
  CertSpec second = Leaf("two.skerry.example");
  second.serialHex = "0A0B0C";
  CountedPtr<X509Certificate> a = Load(MakeCertificate(first, &StandardPair().ca).Der());
  CountedPtr<X509Certificate> b = Load(MakeCertificate(second, &StandardPair().ca).Der());
  X509CertificateCollection list;
  ASSERT_TRUE(list.Add(a));
  // Contains compares issuer and serial, so b is found, while Find compares whole encodings and
  // does not find it.
  EXPECT_TRUE(list.Contains(b.Get()));
  EXPECT_TRUE(list.Find(b.Get()).IsEmpty());
  EXPECT_FALSE(list.Contains(Load(StandardPair().leaf.Der()).Get()));
  EXPECT_FALSE(list.Contains(nullptr));
}

TEST(CertificateCollectionTest, AddRange) {
  const std::vector<CountedPtr<X509Certificate>> certs = SomeCertificates(3);
  X509CertificateCollection source;
  for (const auto& cert : certs) ASSERT_TRUE(source.Add(cert));
  X509CertificateCollection target;
  ASSERT_TRUE(target.Add(certs[1]));
  target.Sort();
  // A null source is refused.
  EXPECT_FALSE(target.AddRange(nullptr, false));
  // With the flag set, certs[1], already in the target, is skipped and the other two are appended
  // in source order, so the target holds 3 and is unsorted again.
  ASSERT_TRUE(target.AddRange(&source, true));
  EXPECT_TRUE(target.IsUnsorted());
  ASSERT_EQ(target.GetCount(), 3);
  EXPECT_EQ(target.GetAt(1).Get(), certs[0].Get());
  EXPECT_EQ(target.GetAt(2).Get(), certs[2].Get());
  ASSERT_TRUE(target.AddRange(&source, false));
  EXPECT_EQ(target.GetCount(), 6);
  // A collection can be added to itself: 6 elements become 12.
  ASSERT_TRUE(target.AddRange(&target, false));
  EXPECT_EQ(target.GetCount(), 12);
}

}  // namespace
